// Objects handed out by handle: a slot index and the slot's generation, so that a handle
// kept after its object went fails every look-up instead of reaching another object.
// Thread-safe; an object found stays alive while the finder holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zorvik {

template <typename T>
class DbHandleTable {
 public:
  static constexpr std::size_t kMaxSlots = 0xFFFF;

  // 0 when the table is full.
  std::uint32_t Add(std::shared_ptr<T> item) {
    std::lock_guard guard(m_lock);
    std::size_t index = m_slots.size();
    if (!m_free.empty()) {
      index = m_free.back();
      m_free.pop_back();
    } else if (index < kMaxSlots) {
      m_slots.emplace_back();
    } else {
      return 0;
    }
    Slot& slot = m_slots[index];
    slot.generation = static_cast<std::uint16_t>(slot.generation == 0xFFFF ? 1 : slot.generation + 1);
    slot.item = std::move(item);
    return (std::uint32_t{slot.generation} << 16) | static_cast<std::uint32_t>(index + 1);
  }

  std::shared_ptr<T> Find(std::uint32_t handle) const {
    std::lock_guard guard(m_lock);
    const Slot* slot = SlotOf(handle);
    return slot ? slot->item : nullptr;
  }

  std::shared_ptr<T> Remove(std::uint32_t handle) {
    std::lock_guard guard(m_lock);
    Slot* slot = const_cast<Slot*>(SlotOf(handle));
    if (!slot) return nullptr;
    std::shared_ptr<T> item = std::move(slot->item);
    slot->item.reset();
    m_free.push_back((handle & 0xFFFF) - 1);
    return item;
  }

  // Removes every object for which `match` holds.
  template <typename Match>
  std::vector<std::shared_ptr<T>> RemoveIf(Match match) {
    std::vector<std::shared_ptr<T>> removed;
    std::lock_guard guard(m_lock);
    for (std::size_t index = 0; index < m_slots.size(); ++index)
      if (m_slots[index].item && match(*m_slots[index].item)) {
        removed.push_back(std::move(m_slots[index].item));
        m_slots[index].item.reset();
        m_free.push_back(index);
      }
    return removed;
  }

 private:
  struct Slot {
    std::uint16_t generation = 0;
    std::shared_ptr<T> item;
  };

  const Slot* SlotOf(std::uint32_t handle) const {
    const std::size_t index = handle & 0xFFFF;
    if (index == 0 || index > m_slots.size()) return nullptr;
    const Slot& slot = m_slots[index - 1];
    return slot.item && slot.generation == (handle >> 16) ? &slot : nullptr;
  }

  mutable std::mutex m_lock;
  std::vector<Slot> m_slots;
  std::vector<std::size_t> m_free;
};

}  // namespace zorvik
