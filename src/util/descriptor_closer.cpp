/*
 * Moves the cost of close() from callers to one worker thread. CloseLater queues a descriptor and
 * wakes Run, which swaps the whole batch out under the mutex and closes it with the mutex free.
 * Once m_held reaches the bound, callers close their own descriptors.
 */
#include "util/descriptor_closer.h"

#include <unistd.h>

#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

DescriptorCloser::DescriptorCloser(std::size_t bound) : m_bound(bound) { m_waiting.reserve(bound); }

DescriptorCloser::~DescriptorCloser() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_one();
  if (m_thread.joinable()) m_thread.join();
  // Run returns on m_stopping without emptying the queue, so the rest is closed here, after the
  // join.
  for (int fd : m_waiting) ::close(fd);
}

DescriptorCloser& DescriptorCloser::Shared() {
  // Leaked on purpose: a thread joined by a static destructor could still be needed by another
  // static destructor's file write.
  static DescriptorCloser* const closer = new DescriptorCloser(kSharedBound);
  return *closer;
}

void DescriptorCloser::CloseLater(int fd) {
  bool logBurst = false;
  std::size_t closedInPlace = 0;
  {
    std::lock_guard lock(m_mutex);
    if (m_held < m_bound) {
      m_waiting.push_back(fd);
      ++m_held;
      // Checked under the mutex, so two first callers can't both start a thread.
      if (!m_thread.joinable()) m_thread = std::thread(&DescriptorCloser::Run, this);
      m_wake.notify_one();
      return;
    }
    closedInPlace = ++m_closedInPlace;
    logBurst = !m_inBurst;
    m_inBurst = true;
  }
  ::close(fd);
  if (logBurst)
    LogLine(LogLevel::Warning, FormatWide(u"Files: %u descriptors already wait to be closed; their writers close "
                                          u"the next ones themselves (%u so far)",
                                          m_bound, closedInPlace));
}

std::size_t DescriptorCloser::ClosedInPlace() const {
  std::lock_guard lock(m_mutex);
  return m_closedInPlace;
}

void DescriptorCloser::Run() {
  std::vector<int> closing;
  closing.reserve(m_bound);
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return m_stopping || !m_waiting.empty(); });
    if (m_stopping) return;
    // Both vectors have m_bound reserved and m_held caps the queue, so push_back never reallocates
    // under the lock.
    closing.swap(m_waiting);
    lock.unlock();
    for (int fd : closing) {
      ::close(fd);
      // A slot is freed after its descriptor is really closed: with a bound of 16 and 10 being
      // closed, 6 more may wait.
      lock.lock();
      --m_held;
      lock.unlock();
    }
    closing.clear();
    lock.lock();
    // Room again: the next full queue is a new burst.
    m_inBurst = false;
  }
}

}  // namespace zorvik
