// The slot numbers of the server's connections, 1 to 1023: a client's writes carry its slot
// in the high 16 bits of the writer id.
//
// Contract:
// - Take hands out the lowest free slot; when all 1023 are in use it answers 0, and the first
//   0 of a burst (until a slot is free again) writes one log line: the writer ids of the
//   clients with slot 0 then collide.
// - Free(0) does nothing. Thread-safe; ClientSlots() is the table of the process.
#pragma once

#include <bitset>
#include <cstdint>
#include <mutex>

namespace zorvik {

inline constexpr std::uint16_t kClientSlotCount = 1024;

class ClientSlotTable {
 public:
  std::uint16_t Take();
  void Free(std::uint16_t slot);
  int InUse() const;

 private:
  mutable std::mutex m_lock;
  std::bitset<kClientSlotCount> m_used;
  bool m_fullLogged = false;
};

ClientSlotTable& ClientSlots();

}  // namespace zorvik
