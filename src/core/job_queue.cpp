#include "core/job_queue.h"

#include <bit>

namespace zorvik {

JobQueue::JobQueue(std::size_t ringCells)
    : m_mask(std::bit_ceil(ringCells < 2 ? std::size_t{2} : ringCells) - 1),
      m_cells(std::make_unique<Cell[]>(m_mask + 1)) {
  for (std::size_t i = 0; i <= m_mask; ++i) m_cells[i].sequence.store(i, std::memory_order_relaxed);
}

// A cell whose sequence equals the push position is free for that push; one whose sequence
// is the position plus one holds the job for the pop at that position.
bool JobQueue::TryPushRing(CMyThreadPoolJob* job) {
  std::size_t position = m_pushPosition.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = m_cells[position & m_mask];
    const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
    const auto lead = static_cast<std::ptrdiff_t>(sequence - position);
    if (lead == 0) {
      if (m_pushPosition.compare_exchange_weak(position, position + 1, std::memory_order_seq_cst,
                                               std::memory_order_relaxed)) {
        cell.job = job;
        cell.sequence.store(position + 1, std::memory_order_release);
        return true;
      }
    } else if (lead < 0) {
      return false;  // the cell still holds a job one lap behind: full
    } else {
      position = m_pushPosition.load(std::memory_order_relaxed);
    }
  }
}

CMyThreadPoolJob* JobQueue::TryPopRing() {
  std::size_t position = m_popPosition.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = m_cells[position & m_mask];
    const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
    const auto lead = static_cast<std::ptrdiff_t>(sequence - (position + 1));
    if (lead == 0) {
      if (m_popPosition.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
        CMyThreadPoolJob* job = cell.job;
        cell.sequence.store(position + m_mask + 1, std::memory_order_release);
        return job;
      }
    } else if (lead < 0) {
      return nullptr;  // empty, or its push is still writing the cell
    } else {
      position = m_popPosition.load(std::memory_order_relaxed);
    }
  }
}

void JobQueue::MoveOverflowLocked() {
  while (!m_overflow.empty() && TryPushRing(m_overflow.front())) m_overflow.pop_front();
  m_overflowCount.store(m_overflow.size(), std::memory_order_seq_cst);
}

void JobQueue::Push(CMyThreadPoolJob* job) {
  // While older jobs wait in the overflow, this one must queue behind them.
  if (m_overflowCount.load(std::memory_order_acquire) == 0 && TryPushRing(job)) return;
  std::lock_guard guard(m_overflowLock);
  MoveOverflowLocked();
  if (m_overflow.empty() && TryPushRing(job)) return;
  m_overflow.push_back(job);
  m_overflowCount.store(m_overflow.size(), std::memory_order_seq_cst);
}

CMyThreadPoolJob* JobQueue::Pop() {
  if (CMyThreadPoolJob* job = TryPopRing()) return job;
  if (m_overflowCount.load(std::memory_order_acquire) == 0) return nullptr;
  {
    std::lock_guard guard(m_overflowLock);
    MoveOverflowLocked();
  }
  return TryPopRing();
}

std::size_t JobQueue::ApproximateSize() const {
  const std::size_t popped = m_popPosition.load(std::memory_order_relaxed);
  const std::size_t pushed = m_pushPosition.load(std::memory_order_seq_cst);
  const std::size_t inRing = pushed > popped ? pushed - popped : 0;
  return inRing + m_overflowCount.load(std::memory_order_seq_cst);
}

}  // namespace zorvik
