/*
 * Holds outgoing frames in one byte vector whose unsent part runs from m_head to the end. Append
 * adds at the back, and Flush sends from the head and advances it by what the socket took. One
 * mutex covers both, including the send call itself, so concurrent flushes cannot send the same
 * bytes twice.
 */
#include "platform/net/send_queue.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/net/socket_errors.h"
#include "platform/win/clock.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

SendQueue::SendQueue(std::size_t byteBound) : m_bound(byteBound), m_lastUnderTick(TickCount()) {}

void SendQueue::SetName(std::u16string name) {
  std::lock_guard guard(m_lock);
  m_name = std::move(name);
}

// The caller must already hold m_lock; the mutex is not recursive, so locking here would deadlock.
void SendQueue::NoteRoomLocked() {
  m_overBound = false;
  m_lastUnderTick = TickCount();
}

bool SendQueue::Append(const void* data, std::size_t size) {
  std::unique_lock guard(m_lock);
  const std::size_t queued = m_bytes.size() - m_head;
  // Subtracting avoids the overflow that adding a huge size could cause, and cannot wrap because
  // queued never exceeds the bound. With a bound of 10 and 8 queued, a frame of 3 is refused and
  // one of 2 fits.
  if (size > m_bound - queued) {
    ++m_refused;
    if (m_overBound) return false;
    m_overBound = true;
    const std::u16string line =
        FormatWide(u"Socket %s: send queue full (%u of %u bytes), a frame of %u bytes refused; %u refused so far",
                   m_name, queued, m_bound, size, static_cast<unsigned long long>(m_refused));
    // The text is built under the lock because it reads guarded fields; the logging runs without
    // it.
    guard.unlock();
    LogLine(LogLevel::Warning, line);
    return false;
  }
  // Waiting until half has left means that no more bytes are moved than were sent: with 100 stored
  // and 60 sent, 40 move.
  if (m_head > 0 && m_head >= m_bytes.size() / 2) {  // reuse the front instead of growing
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_head));
    m_head = 0;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  m_bytes.insert(m_bytes.end(), bytes, bytes + size);
  NoteRoomLocked();
  return true;
}

SendQueue::FlushResult SendQueue::Flush(int handle) {
  std::lock_guard guard(m_lock);
  FlushResult result;
  const std::size_t queued = m_bytes.size() - m_head;
  if (queued == 0) return result;
  ++m_writes;
  const ssize_t sent = ::send(handle, m_bytes.data() + m_head, queued, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) {
    const int code = SocketErrorFromErrno(errno);
    // A full socket leaves error at 0 and written at 0; the bytes stay queued on either outcome.
    if (code != kSocketWouldBlock) result.error = code;
    return result;
  }
  result.written = static_cast<std::size_t>(sent);
  m_head += result.written;
  if (m_head == m_bytes.size()) {
    m_bytes.clear();
    m_head = 0;
  }
  if (result.written > 0) NoteRoomLocked();
  return result;
}

std::size_t SendQueue::QueuedBytes() const {
  std::lock_guard guard(m_lock);
  return m_bytes.size() - m_head;
}

std::uint32_t SendQueue::OverBoundMs() const {
  std::lock_guard guard(m_lock);
  return m_overBound ? TicksBetween(m_lastUnderTick, TickCount()) : 0;
}

std::uint64_t SendQueue::Refused() const {
  std::lock_guard guard(m_lock);
  return m_refused;
}

std::uint64_t SendQueue::Writes() const {
  std::lock_guard guard(m_lock);
  return m_writes;
}

void SendQueue::Clear() {
  std::lock_guard guard(m_lock);
  m_bytes.clear();
  m_head = 0;
  NoteRoomLocked();
}

}  // namespace zorvik
