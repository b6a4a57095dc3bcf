/*
 * Hands out the lowest free client slot from a bit set under a lock; one table serves the whole
 * process.
 */
#include "tcp/client_slots.h"

#include "platform/corelib/corelib_log.h"

namespace zorvik {

std::uint16_t ClientSlotTable::Take() {
  std::lock_guard guard(m_lock);
  // Starts at 1 because 0 is the answer when the table is full, which is also why Free ignores 0.
  for (std::uint16_t slot = 1; slot < kClientSlotCount; ++slot) {
    if (m_used.test(slot)) continue;
    m_used.set(slot);
    // A successful take re-arms the message, so each new shortage is logged once.
    m_fullLogged = false;
    return slot;
  }
  if (!m_fullLogged) {
    m_fullLogged = true;
    CVTrace(u"TCPServer: all 1023 client slots are in use: new clients get slot 0 and their writer ids collide");
  }
  return 0;
}

void ClientSlotTable::Free(std::uint16_t slot) {
  if (slot == 0 || slot >= kClientSlotCount) return;
  std::lock_guard guard(m_lock);
  m_used.reset(slot);
}

int ClientSlotTable::InUse() const {
  std::lock_guard guard(m_lock);
  return static_cast<int>(m_used.count());
}

ClientSlotTable& ClientSlots() {
  static ClientSlotTable table;
  return table;
}

}  // namespace zorvik
