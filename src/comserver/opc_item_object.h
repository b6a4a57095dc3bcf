// One item of an OPC DA group: the tag it is bound to and the client's settings for it. While
// it is in its group it has one reference and a tag-change message armed on its tag. The
// message carries the item's message id, never its address: the task looks the id up, so a
// message that arrives after the item went finds nothing.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/com_object.h"
#include "platform/com/opc_da.h"
#include "util/tag_address_key.h"

namespace zorvik {

class COPCGroupObject;

// The change-mask bits: what has not yet been sent of the item's value.
inline constexpr std::uint16_t kChangedForCallback = 1;
inline constexpr std::uint16_t kChangedForDataStream = 2;
inline constexpr std::uint16_t kChangedForTimeStream = 4;
inline constexpr std::uint16_t kChangedForAll = 7;

// The message id of the items' tag-change messages in the OPC server task's queue.
inline constexpr std::uint32_t kItemChangedMessage = 1024;

class COPCItemObject final : public ComObject, public ComPart<IUnknown> {
 public:
  COPCItemObject(COPCGroupObject* group, OPCHANDLE serverHandle);

  // Arms the tag-change message on the tag (the result is the armed flag); disarming also
  // drops the messages of the item that still wait in the task's queue.
  void Arm();
  void Disarm();

  // The item whose messages carry `messageId`, or null once it has gone.
  static COPCItemObject* FindByMessageId(std::intptr_t messageId);

  COPCGroupObject* Group() const { return m_group; }
  OPCHANDLE ServerHandle() const { return m_serverHandle; }
  std::intptr_t MessageId() const { return m_messageId; }
  bool IsArmed() const { return m_armed; }

  TagAddressKey m_tag;
  VARTYPE m_canonicalType = VT_EMPTY;
  OPCHANDLE m_clientHandle = 0;
  std::u16string m_itemId;
  std::u16string m_accessPath;
  VARTYPE m_requestedType = VT_EMPTY;
  bool m_active = false;
  HRESULT m_lastWriteResult = kSOk;
  std::uint16_t m_changeMask = 0;

 protected:
  ~COPCItemObject() override;

 private:
  COPCGroupObject* const m_group;
  const OPCHANDLE m_serverHandle;
  const std::intptr_t m_messageId;
  bool m_armed = false;
};

}  // namespace zorvik
