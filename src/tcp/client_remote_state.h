// What the remote services keep per client (alarm and alarm-control lists, grid requests,
// trend sources), seen from the server: the client owns it and deletes it with itself, and
// the server task reaches it only to flag the alarm-control lists when the alarm or event
// database changed.
//
// Contract:
// - Set, read and deleted under the client's second lock (CClientSocket::SecondLock), which
//   the remote services also hold while they change their lists.
// - FlagAlarmControlLists runs on the server task thread under that lock; it only marks the
//   lists (their change masks): the client's periodic job does the work.
#pragma once

#include <cstdint>

namespace zorvik {

class ClientRemoteState {
 public:
  virtual ~ClientRemoteState() = default;
  // ORs the bit (2: the alarm database changed, 1: the event database) into the change mask
  // of each alarm-control list of the client.
  virtual void FlagAlarmControlLists(std::uint32_t bit) = 0;
};

// What a remote service holds for a client and that the server never reaches (database
// cursors; grid requests and trend sources): owned by the client under its second lock and
// deleted, closing what it holds, before the client's own parts, since a trend source sends
// through its client.
class ClientServiceObjects {
 public:
  virtual ~ClientServiceObjects() = default;
};

}  // namespace zorvik
