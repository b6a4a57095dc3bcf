// What a client's queued frames wait in: one received frame, and the receive job that holds a
// client's frames in arrival order until a worker runs them.
#pragma once

#include <cstdint>
#include <deque>

#include "util/byte_buffer.h"

namespace zorvik {

class CClientSocket;

struct CReceivedMessage {
  CByteBuffer frame;  // command byte and payload, four uncounted zero bytes behind
  std::uint16_t counter = 0;
};
inline void ResetPooledObject(CReceivedMessage& message) {
  ResetPooledObject(message.frame);
  message.counter = 0;
}

struct CReceiveJob {
  CClientSocket* client = nullptr;
  std::deque<CReceivedMessage*> messages;
};
inline void ResetPooledObject(CReceiveJob& job) {
  job.client = nullptr;
  job.messages.clear();
}

}  // namespace zorvik
