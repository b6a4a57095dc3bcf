// The thread pool's queue of jobs: first in, first out, for any number of threads on either
// side, and never full.
//
// Jobs sit in a ring of cells, each with a sequence number that says whose turn it is, so a
// push, or a pop of a run of jobs, is one compare-and-swap and nobody waits on a lock held by a descheduled
// thread. When the ring is full, jobs wait in an overflow list under a mutex; while anything
// waits there every later push goes there too, and the list moves into the ring as the ring
// drains, so the order stays that of the pushes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace zorvik {

class CMyThreadPoolJob;

class JobQueue {
 public:
  static constexpr std::size_t kDefaultRingCells = 4096;

  // `ringCells` is rounded up to a power of two.
  explicit JobQueue(std::size_t ringCells = kDefaultRingCells);
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  void Push(CMyThreadPoolJob* job);
  // The oldest job, or null when none is queued.
  CMyThreadPoolJob* Pop();
  // Takes up to `most` of the oldest jobs in one step, oldest first, into `jobs`; how many
  // it took (0 when none is queued). One taker's run is consecutive in the queue.
  std::size_t PopRun(CMyThreadPoolJob** jobs, std::size_t most);
  // How many jobs wait; exact only while nobody pushes or pops. What a push stores and what
  // this reads are sequentially consistent, so whoever stores a flag and then looks here
  // sees a job pushed before anyone who pushed reads that flag back: a sleeper is never
  // missed.
  std::size_t ApproximateSize() const;

 private:
  struct Cell {
    std::atomic<std::size_t> sequence;
    CMyThreadPoolJob* job;
  };

  bool TryPushRing(CMyThreadPoolJob* job);
  std::size_t TryPopRunRing(CMyThreadPoolJob** jobs, std::size_t most);
  // With m_overflowLock held: moves waiting jobs into the ring, oldest first, while it has room.
  void MoveOverflowLocked();

  const std::size_t m_mask;
  std::unique_ptr<Cell[]> m_cells;
  // Apart, so that whoever pushes and whoever pops do not fight over one cache line.
  alignas(64) std::atomic<std::size_t> m_pushPosition{0};
  alignas(64) std::atomic<std::size_t> m_popPosition{0};
  alignas(64) std::atomic<std::size_t> m_overflowCount{0};
  std::mutex m_overflowLock;
  std::deque<CMyThreadPoolJob*> m_overflow;
};

}  // namespace zorvik
