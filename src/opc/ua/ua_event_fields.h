// The event fields a library connection asks for, and the UaEvent made of what a server
// sends: kind 1 (an alarm) when a ConditionId comes, else 2 (an event); text 1 the Message,
// flag 2 ActiveState/Id, flag 3 AckedState/Id, text 4 ConditionName, text 5 SourceName, the
// EventId in hexadecimal digits, the ConditionId as a node id text, the Severity as level, the
// Time and the BranchId as a node id text (empty when null). A field that is missing or of
// another type reads as empty, false or 0.
#pragma once

#include <vector>

#include "opc/ua/ua_connection.h"
#include "platform/opcua/ua_services.h"

namespace zorvik::opcua {

// The select clauses, in the order ServerEvent reads the fields.
EventFilter MakeEventFilter();

class ServerEvent final : public UaEvent {
 public:
  explicit ServerEvent(const std::vector<Variant>& fields);

  std::int32_t GetKind() const override;
  void GetText1(std::u16string& text) const override;
  bool GetFlag2() const override;
  bool GetFlag3() const override;
  void GetText4(std::u16string& text) const override;
  void GetText5(std::u16string& text) const override;
  void GetEventId(std::u16string& text) const override;
  void GetConditionText(std::u16string& text) const override;
  std::int32_t GetLevel() const override;
  void GetTime(FileTime& time) const override;
  void GetBranchText(std::u16string& text) const override;

 private:
  const Variant* Field(std::size_t index, BuiltinType type) const;
  std::u16string Text(std::size_t index) const;
  // Empty for a missing or null node id.
  std::u16string NodeIdText(std::size_t index) const;

  const std::vector<Variant>& m_fields;
};

}  // namespace zorvik::opcua
