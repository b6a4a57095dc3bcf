// The bytes waiting to leave through one socket.
//
// Contract:
// - Append takes one frame whole, from any thread; the frames of concurrent appenders follow
//   each other and never interleave.
// - The queue never holds more than its byte bound: a frame that does not fit is refused and
//   counted, and the first refusal of a burst (until a frame fits again) writes one log line.
// - Flush writes everything queued with one send call and keeps what the socket did not take;
//   the socket's reactor calls it again when the socket turns writable. No call waits for
//   the peer: a full socket leaves the bytes queued.
// - OverBoundMs tells how long the queue has had no room for what was offered: the time (on
//   the process clock) since a frame was last refused after the queue was last under its
//   bound; 0 while frames fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zorvik {

inline constexpr std::size_t kDefaultSendQueueBound = 4 * 1024 * 1024;

class SendQueue {
 public:
  explicit SendQueue(std::size_t byteBound = kDefaultSendQueueBound);
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // `name` labels the log line of a refused frame (the socket's peer, say).
  void SetName(std::u16string name);

  // False when the frame does not fit (see the contract); an empty frame is accepted as is.
  bool Append(const void* data, std::size_t size);

  struct FlushResult {
    std::size_t written = 0;
    int error = 0;  // a socket error code; kSocketWouldBlock is not reported here
  };
  // Writes to the socket `handle` (MSG_NOSIGNAL: a closed peer is an error, not a signal).
  FlushResult Flush(int handle);

  std::size_t QueuedBytes() const;
  std::size_t Bound() const { return m_bound; }
  std::uint32_t OverBoundMs() const;
  std::uint64_t Refused() const;
  // Send calls made by Flush; one per flush that found bytes queued.
  std::uint64_t Writes() const;
  // Drops what waits (the socket closed).
  void Clear();

 private:
  void NoteRoomLocked();

  const std::size_t m_bound;
  mutable std::mutex m_lock;
  std::vector<std::uint8_t> m_bytes;
  std::size_t m_head = 0;  // bytes before it have left
  std::u16string m_name;
  std::uint64_t m_refused = 0;
  std::uint64_t m_writes = 0;
  bool m_overBound = false;
  std::uint32_t m_lastUnderTick = 0;
};

}  // namespace zorvik
