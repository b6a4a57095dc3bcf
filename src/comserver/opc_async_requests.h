// The asynchronous requests of one OPC DA group: the OPC DA 1.0 lists (reads and writes) and
// refresh, the OPC DA 2.0 lists and refresh snapshot, and their completions, which the group's
// update runs in every cycle: 1.0 ones as data and write-complete streams to the data-object's
// sinks (they wait while no such sink is advised), 2.0 ones as calls of the group's
// IOPCDataCallback. Server thread only.
//
// Records keep the server handles (and the client handles at the time of the request): an
// item removed after its request was accepted is reported OPC_E_INVALIDHANDLE, VT_EMPTY,
// quality 0, and never touched. A completion takes its record out of its list before it
// calls the sink, since a client's call served while the sink's call waits may change the
// lists. Completions go through the bounded sink calls: one that is not made (its sink still
// serves a call that timed out) is dropped and counted there, as a failed one.
//
// Pending requests are bounded per group by [OPC] MaxPendingRequests (the four lists
// together, and the transaction ids a 2.0 refresh snapshot gathers): Admit refuses one more;
// refusals are counted and logged once per burst.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "platform/com/opc_da.h"

namespace zorvik {

class COPCGroupObject;
class COPCItemObject;

struct AsyncItem {
  OPCHANDLE serverHandle = 0;
  OPCHANDLE clientHandle = 0;  // at the time of the request
};

struct AsyncRequest {
  std::vector<AsyncItem> items;
  bool cancelled = false;
  std::uint32_t transactionId = 0;  // 1.0: the server's id; 2.0: the client's
  std::uint32_t cancelId = 0;       // 2.0 only
  OPCDATASOURCE source = OPC_DS_DEVICE;
};

struct AsyncRefresh2 {
  OPCDATASOURCE source = OPC_DS_CACHE;
  std::vector<AsyncItem> snapshot;
  std::vector<std::uint32_t> transactionIds;  // pending, in the order of the requests
  std::vector<std::uint32_t> cancelIds;       // in the same order
  std::vector<std::uint32_t> cancelledTransactionIds;
};

class OpcAsyncRequests {
 public:
  explicit OpcAsyncRequests(COPCGroupObject& group);

  // Room for one more request (or one more transaction id of the 2.0 snapshot); a refusal is
  // counted and, once per burst, logged.
  bool Admit(std::size_t pending);
  std::size_t Pending() const;

  // The group's active items, as a refresh snapshot.
  std::vector<AsyncItem> ActiveItems() const;

  // 1.0: a pending read, then write, then the refresh with that id is marked cancelled.
  bool Cancel(std::uint32_t transactionId);
  // 2.0: a pending read, then write, with that cancel id is marked cancelled; else the id
  // leaves the refresh snapshot and its transaction id waits for OnCancelComplete.
  bool Cancel2(std::uint32_t cancelId);

  // One cycle's completions of each kind.
  void CompleteVersion1();
  void CompleteVersion2();

  std::deque<AsyncRequest> m_reads1;
  std::deque<AsyncRequest> m_writes1;
  std::optional<AsyncRequest> m_refresh1;
  std::deque<AsyncRequest> m_reads2;
  std::deque<AsyncRequest> m_writes2;
  std::optional<AsyncRefresh2> m_refresh2;

  // Requests refused beyond the bound, by every group so far.
  static std::uint64_t Refused();

 private:
  void CompleteRefresh1();
  void CompleteReads1();
  void CompleteWrites1();
  void CompleteRefresh2();
  void CompleteReads2();
  void CompleteWrites2();
  // One pass over a 2.0 list: each request taken out and its completion call made, until a
  // cancelled one, whose OnCancelComplete ends the pass.
  template <typename Completion>
  void CompletePass2(std::deque<AsyncRequest>& list, Completion completion);
  // Both data streams (to each sink there is) of a 1.0 read or refresh.
  void SendDataStreams(const AsyncRequest& request);
  COPCItemObject* Find(const AsyncItem& item) const;
  OPCHANDLE ClientHandle(const AsyncItem& item) const;

  COPCGroupObject& m_group;
};

}  // namespace zorvik
