/*
 * Sizes the parameter array by its own growth steps: SetSize and Add reserve through Grow before
 * they change the element count.
 */
#include "platform/db/db_records.h"

#include <algorithm>

namespace zorvik {

void CDbParameterArray::Grow(std::size_t size) {
  if (size <= m_items.capacity()) return;
  // With no step set, 80 elements in a full array give a step of 10, so room for 90 is requested.
  std::size_t step = m_growBy > 0 ? static_cast<std::size_t>(m_growBy)
                                  : std::clamp<std::size_t>(m_items.size() / 8, 4, 1024);
  m_items.reserve(std::max(size, m_items.capacity() + step));
}

void CDbParameterArray::SetSize(int size, int growBy) {
  if (growBy > 0) m_growBy = growBy;
  const auto wanted = static_cast<std::size_t>(std::max(size, 0));
  Grow(wanted);
  m_items.resize(wanted);
}

int CDbParameterArray::Add(const CDbParameter& parameter) {
  CDbParameter copy(parameter);  // `parameter` may be an element that growing moves
  Grow(m_items.size() + 1);
  m_items.push_back(copy);
  return GetSize() - 1;
}

}  // namespace zorvik
