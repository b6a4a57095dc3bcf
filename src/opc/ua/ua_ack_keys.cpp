#include "opc/ua/ua_ack_keys.h"

#include <algorithm>
#include <utility>

namespace zorvik::opcua {

void UaAckKeyMap::SetBound(std::size_t bound) {
  const std::lock_guard lock(m_lock);
  m_bound = std::max<std::size_t>(bound, 1);
}

bool UaAckKeyMap::Put(const std::u16string& id, const UaAckTarget& target) {
  const std::lock_guard lock(m_lock);
  if (const auto found = m_entries.find(id); found != m_entries.end()) {
    m_byOrder.erase(found->second.order);
    m_entries.erase(found);
  }
  bool burstBegins = false;
  while (m_entries.size() >= m_bound && !m_byOrder.empty()) {
    const auto oldest = m_byOrder.begin();
    m_entries.erase(oldest->second);
    m_byOrder.erase(oldest);
    burstBegins = burstBegins || m_burstDrops == 0;
    ++m_burstDrops;
    ++m_droppedTotal;
  }
  const std::uint64_t order = m_nextOrder++;
  m_entries.emplace(id, Entry{target, order});
  m_byOrder.emplace(order, id);
  return burstBegins;
}

std::optional<UaAckTarget> UaAckKeyMap::Find(std::u16string_view id) const {
  const std::lock_guard lock(m_lock);
  const auto found = m_entries.find(id);
  if (found == m_entries.end()) return std::nullopt;
  return found->second.target;
}

void UaAckKeyMap::Erase(std::u16string_view id) {
  const std::lock_guard lock(m_lock);
  const auto found = m_entries.find(id);
  if (found == m_entries.end()) return;
  m_byOrder.erase(found->second.order);
  m_entries.erase(found);
}

std::uint64_t UaAckKeyMap::TakeEndedBurst() {
  const std::lock_guard lock(m_lock);
  if (m_burstDrops == 0 || m_entries.size() >= m_bound) return 0;
  return std::exchange(m_burstDrops, 0);
}

std::size_t UaAckKeyMap::Size() const {
  const std::lock_guard lock(m_lock);
  return m_entries.size();
}

std::uint64_t UaAckKeyMap::DroppedTotal() const {
  const std::lock_guard lock(m_lock);
  return m_droppedTotal;
}

}  // namespace zorvik::opcua
