/*
 * Holds the targets in two maps that must change together: one finds an entry by identifier, the
 * other sorts the same identifiers by a growing number, so its first element is the next to drop.
 * Put adds and drops entries, and m_bytes follows each insert and removal. Lowering a bound
 * removes nothing by itself; the next Put does.
 */
#include "opc/ua/ua_ack_keys.h"

#include <algorithm>
#include <utility>

namespace zorvik::opcua {
namespace {
std::size_t BytesOf(const std::u16string& id, const UaAckTarget& target) {
  // Counts text only, two bytes per UTF-16 unit: an id of 10 units with texts of 4 and 6 counts as
  // 40.
  return sizeof(char16_t) * (id.size() + target.eventId.size() + target.conditionText.size());
}
}  // namespace

void UaAckKeyMap::SetByteBound(std::size_t bytes) {
  const std::lock_guard lock(m_lock);
  m_byteBound = bytes;
}

std::size_t UaAckKeyMap::Bytes() const {
  const std::lock_guard lock(m_lock);
  return m_bytes;
}

void UaAckKeyMap::SetBound(std::size_t bound) {
  const std::lock_guard lock(m_lock);
  m_bound = std::max<std::size_t>(bound, 1);
}

bool UaAckKeyMap::Put(const std::u16string& id, const UaAckTarget& target) {
  const std::lock_guard lock(m_lock);
  // The replaced entry leaves first, so its size does not push others out.
  if (const auto found = m_entries.find(id); found != m_entries.end()) {
    m_bytes -= BytesOf(found->first, found->second.target);
    m_byOrder.erase(found->second.order);
    m_entries.erase(found);
  }
  const std::size_t bytes = BytesOf(id, target);
  bool burstBegins = false;
  // An emptied map ends the loop, which keeps begin() valid below.
  while ((m_entries.size() >= m_bound || m_bytes + bytes > m_byteBound) && !m_byOrder.empty()) {
    const auto oldest = m_byOrder.begin();
    const auto entry = m_entries.find(oldest->second);
    m_bytes -= BytesOf(entry->first, entry->second.target);
    m_entries.erase(entry);
    m_byOrder.erase(oldest);
    // Only a drop that finds the count at zero begins a burst; later ones add to it until
    // TakeEndedBurst resets it.
    burstBegins = burstBegins || m_burstDrops == 0;
    ++m_burstDrops;
    ++m_droppedTotal;
  }
  const std::uint64_t order = m_nextOrder++;
  m_entries.emplace(id, Entry{target, order});
  m_byOrder.emplace(order, id);
  m_bytes += bytes;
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
  m_bytes -= BytesOf(found->first, found->second.target);
  m_byOrder.erase(found->second.order);
  m_entries.erase(found);
}

std::uint64_t UaAckKeyMap::TakeEndedBurst() {
  const std::lock_guard lock(m_lock);
  // With the default 16 MiB bound, the entries must take less than 8 MiB.
  if (m_burstDrops == 0 || m_entries.size() >= m_bound || m_bytes >= m_byteBound / 2) return 0;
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
