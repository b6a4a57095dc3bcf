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

// The cells from the pop position on that already hold their job are claimed together by
// moving the position past them: no other taker can claim them once it has moved, and no push
// reuses a cell before its taker hands it back.
std::size_t JobQueue::TryPopRunRing(CMyThreadPoolJob** jobs, std::size_t most) {
  std::size_t position = m_popPosition.load(std::memory_order_relaxed);
  for (;;) {
    std::size_t ready = 0;
    while (ready < most && m_cells[(position + ready) & m_mask].sequence.load(std::memory_order_acquire) ==
                               position + ready + 1) {
      ++ready;
    }
    if (ready == 0) {
      const std::size_t sequence = m_cells[position & m_mask].sequence.load(std::memory_order_acquire);
      if (static_cast<std::ptrdiff_t>(sequence - (position + 1)) < 0) {
        return 0;  // empty, or its push is still writing the cell
      }
      position = m_popPosition.load(std::memory_order_relaxed);
      continue;
    }
    if (m_popPosition.compare_exchange_weak(position, position + ready, std::memory_order_relaxed)) {
      for (std::size_t i = 0; i < ready; ++i) {
        Cell& cell = m_cells[(position + i) & m_mask];
        jobs[i] = cell.job;
        cell.sequence.store(position + i + m_mask + 1, std::memory_order_release);
      }
      return ready;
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
  CMyThreadPoolJob* job = nullptr;
  return PopRun(&job, 1) == 1 ? job : nullptr;
}

std::size_t JobQueue::PopRun(CMyThreadPoolJob** jobs, std::size_t most) {
  if (const std::size_t taken = TryPopRunRing(jobs, most); taken != 0) return taken;
  if (m_overflowCount.load(std::memory_order_acquire) == 0) return 0;
  {
    std::lock_guard guard(m_overflowLock);
    MoveOverflowLocked();
  }
  return TryPopRunRing(jobs, most);
}

std::size_t JobQueue::ApproximateSize() const {
  const std::size_t popped = m_popPosition.load(std::memory_order_relaxed);
  const std::size_t pushed = m_pushPosition.load(std::memory_order_seq_cst);
  const std::size_t inRing = pushed > popped ? pushed - popped : 0;
  return inRing + m_overflowCount.load(std::memory_order_seq_cst);
}

}  // namespace zorvik
