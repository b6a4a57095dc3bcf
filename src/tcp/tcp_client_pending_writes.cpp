/*
 * Keeps two views of the same unacknowledged writes: groups of keys by frame number, and a count
 * by key. Register adds to both; Acknowledge takes a group's keys back out of the counts, and
 * Expire releases old groups through it, so the two stay in step.
 */
#include "tcp/tcp_client_pending_writes.h"

#include <algorithm>

#include "platform/win/clock.h"

namespace zorvik {

std::list<PendingWrites::Group>::iterator PendingWrites::Find(std::uint16_t frame) {
  if (m_current != m_groups.end() && m_current->frame == frame) return m_current;
  return std::find_if(m_groups.begin(), m_groups.end(), [frame](const Group& group) { return group.frame == frame; });
}

void PendingWrites::Register(std::uint16_t frame, const TagAddressKey& key, std::uint32_t now) {
  auto group = Find(frame);
  if (group == m_groups.end()) group = m_groups.insert(m_groups.end(), Group{now, frame, {}});
  // Caches the group so that further keys of the same frame skip the search.
  m_current = group;
  group->tick = now;
  group->keys.push_back(key);
  m_tags[key] += 1;
}

void PendingWrites::Acknowledge(std::uint16_t frame) {
  const auto group = Find(frame);
  if (group == m_groups.end()) return;
  for (const TagAddressKey& key : group->keys) {
    std::int32_t& count = m_tags[key];
    // A key is removed at zero, so its mere presence tells InFlight that a write is pending.
    if (--count <= 0) m_tags.RemoveKey(key);
  }
  // Must come before the erase, which would leave m_current dangling.
  if (m_current == group) m_current = m_groups.end();
  m_groups.erase(group);
}

void PendingWrites::Expire(std::uint32_t now) {
  std::vector<std::uint16_t> old;
  for (Group& group : m_groups) {
    if (TicksBetween(group.tick, now) > 0x7FFF'FFFFu) group.tick = now;
    if (TicksBetween(group.tick, now) > kPendingWriteLimitMs) old.push_back(group.frame);
  }
  // Released after the loop, because Acknowledge erases from the list being walked.
  for (const std::uint16_t frame : old) Acknowledge(frame);
}

void PendingWrites::Clear() {
  m_groups.clear();
  m_current = m_groups.end();
  m_tags.RemoveAll();
}

bool PendingWrites::InFlight(const TagAddressKey& key) const {
  std::int32_t count = 0;
  return m_tags.Lookup(key, count);
}

}  // namespace zorvik
