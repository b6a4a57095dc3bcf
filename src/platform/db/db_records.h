// The records exchanged with the database library: the connection record that a connection
// sheet fills, statement parameters, and the description of a result column.
//
// Contract:
// - CDbConnectionSettings starts with its defaults (below); the library fills it from a
//   connection sheet. Texts 1-4: provider, database, user, host; number 1 the port, number 2
//   the statement time-out and number 5 the connect time-out in seconds; numbers 3, 4 and 6
//   are kept for the callers.
// - A parameter's name is matched without regard to case; kind 255 means "not declared".
// - CDbParameterArray grows, when no step is set, by a size/8 step of at least 4 and at most
//   1024 elements, so that building a statement of n parameters costs few moves.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/db/db_value.h"
#include "util/wide_string_holder.h"

namespace zorvik {

inline constexpr char16_t kDefaultDbHost[] = u"127.0.0.1";

struct CDbConnectionSettings {
  CWideStringHolder<64> text1;  // provider
  CWideStringHolder<64> text2;  // database
  CWideStringHolder<64> text3;  // user
  CWideStringHolder<64> text4{kDefaultDbHost};
  std::int32_t number1 = 3997;  // port
  std::int32_t number2 = 120;   // statement time-out, s
  std::int32_t number3 = 0;
  std::int32_t number4 = 2;
  std::int32_t number5 = 5;  // connect time-out, s
  std::int32_t number6 = 180;
};

inline constexpr std::uint8_t kDbKindNotSet = 255;

struct CDbParameter {
  CWideStringHolder<64> name;
  std::uint8_t kind = kDbKindNotSet;
  CDbValue value;
};

class CDbParameterArray {
 public:
  int GetSize() const { return static_cast<int>(m_items.size()); }
  CDbParameter* GetData() { return m_items.empty() ? nullptr : m_items.data(); }
  const CDbParameter* GetData() const { return m_items.empty() ? nullptr : m_items.data(); }
  CDbParameter& operator[](int index) { return m_items[static_cast<std::size_t>(index)]; }
  const CDbParameter& operator[](int index) const { return m_items[static_cast<std::size_t>(index)]; }

  // growBy 0: the size/8 rule.
  void SetSize(int size, int growBy = 0);
  // Index of the new element.
  int Add(const CDbParameter& parameter);
  void RemoveAll() { m_items.clear(); }
  std::size_t GetCapacity() const { return m_items.capacity(); }

 private:
  void Grow(std::size_t size);

  std::vector<CDbParameter> m_items;
  int m_growBy = 0;
};

struct CDbColumnInfo {
  CWideStringHolder<64> name;
  std::uint8_t kind = static_cast<std::uint8_t>(DbValueKind::String);
  std::int32_t size = 256;
  std::uint8_t flag = 0;
};

}  // namespace zorvik
