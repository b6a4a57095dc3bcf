/*
 * Looks a code up by a linear search over the codes in use, and shares the list between threads by
 * copying it whole under its lock.
 */
#include "tcp/client_tag_state.h"

#include <algorithm>

namespace zorvik {

bool FieldCodes::Holds(int code) const {
  const std::span<const std::int32_t> list = List();
  return std::find(list.begin(), list.end(), code) != list.end();
}

void FieldList::Set(const FieldCodes& codes) {
  std::lock_guard guard(m_lock);
  m_codes = codes;
}

FieldCodes FieldList::Get() const {
  std::lock_guard guard(m_lock);
  return m_codes;
}

bool FieldList::Holds(int code) const {
  std::lock_guard guard(m_lock);
  return m_codes.Holds(code);
}

}  // namespace zorvik
