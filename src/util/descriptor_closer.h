// Closes file descriptors on a thread of its own. Closing the last reference to a replaced
// file frees its blocks, and on a disk that discards freed blocks that waits on the device:
// a caller that only wants the file gone hands the descriptor here instead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace zorvik {

class DescriptorCloser {
 public:
  // At most `bound` descriptors are held; the thread starts with the first one.
  explicit DescriptorCloser(std::size_t bound);
  DescriptorCloser(const DescriptorCloser&) = delete;
  DescriptorCloser& operator=(const DescriptorCloser&) = delete;
  // Closes what still waits.
  ~DescriptorCloser();

  // The process's own, never destroyed: what waits at exit is closed by the exit.
  static DescriptorCloser& Shared();
  static constexpr std::size_t kSharedBound = 16;

  // Takes the descriptor. When `bound` are already held it is closed here and then, counted,
  // and the first of a burst logged.
  void CloseLater(int fd);
  // Descriptors closed by the caller as the queue was full.
  std::size_t ClosedInPlace() const;

 private:
  void Run();

  const std::size_t m_bound;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::vector<int> m_waiting;
  // Waiting or being closed: the bound holds for both.
  std::size_t m_held = 0;
  std::size_t m_closedInPlace = 0;
  bool m_inBurst = false;
  bool m_stopping = false;
  std::thread m_thread;
};

}  // namespace zorvik
