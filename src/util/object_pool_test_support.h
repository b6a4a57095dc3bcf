// For the tests only: the items that the threads of a test hold, so that an item handed to
// two holders at once shows.
#pragma once

#include <mutex>
#include <unordered_set>

namespace zorvik::test {

class LiveItems {
 public:
  // False when the item is held already.
  bool Add(const void* item) {
    std::lock_guard guard(m_lock);
    return m_items.insert(item).second;
  }
  // False when the item was not held.
  bool Remove(const void* item) {
    std::lock_guard guard(m_lock);
    return m_items.erase(item) == 1;
  }

 private:
  std::mutex m_lock;
  std::unordered_set<const void*> m_items;
};

}  // namespace zorvik::test
