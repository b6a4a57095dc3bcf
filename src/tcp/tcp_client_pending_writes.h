// The writes our TCP client sent and the server has not acknowledged yet: per frame number the
// tags it wrote, per tag the number of frames in flight. While a tag is in flight the server's
// updates of it are dropped, so an update sent before the server had the write does not undo it.
//
// Contract:
// - Used on the task thread only.
// - A frame acknowledged twice, or never registered, changes nothing.
// - A frame not acknowledged within kPendingWriteLimitMs is released; a tick in the future
//   (the counter wrapped) counts from now.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "tcp/tag_address_map.h"
#include "util/tag_address_key.h"

namespace zorvik {

inline constexpr std::uint32_t kPendingWriteLimitMs = 60000;

class PendingWrites {
 public:
  void Register(std::uint16_t frame, const TagAddressKey& key, std::uint32_t now);
  void Acknowledge(std::uint16_t frame);
  void Expire(std::uint32_t now);
  void Clear();
  bool InFlight(const TagAddressKey& key) const;
  std::size_t FrameCount() const { return m_groups.size(); }
  std::uint32_t TagCount() const { return m_tags.GetCount(); }

 private:
  struct Group {
    std::uint32_t tick = 0;
    std::uint16_t frame = 0;
    std::vector<TagAddressKey> keys;
  };
  std::list<Group>::iterator Find(std::uint16_t frame);

  CTagAddressMap m_tags;  // key -> frames in flight
  std::list<Group> m_groups;
  std::list<Group>::iterator m_current = m_groups.end();
};

}  // namespace zorvik
