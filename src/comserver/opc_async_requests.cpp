/*
 * Completes the asynchronous reads, writes and refreshes queued for one group. A completion takes
 * its record out of the member that holds it, looks its items up again by server handle, and
 * passes their present values or write results to the client's sink. Cancel and Cancel2 call no
 * sink: they change the pending record, and the next pass that reaches it acts on the change.
 * Sinks are fetched anew for the calls and released after them, because a client may change its
 * sinks or the lists while a call waits. The count of refusals and its burst flag are shared
 * between groups.
 */
#include "comserver/opc_async_requests.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "comserver/opc_group_object.h"
#include "comserver/opc_item_object.h"
#include "comserver/opc_server_fields.h"
#include "comserver/opc_sink_calls.h"
#include "comserver/opc_sink_payloads.h"
#include "platform/com/opc_stream.h"
#include "platform/corelib/corelib.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// One instance serves the whole process. The count is atomic, so Refused may read it while Admit
// adds to it; the flag has no such protection and must stay on the server thread.
struct RefusalState {
  std::atomic<std::uint64_t> refused{0};
  bool inBurst = false;  // server thread only
};

RefusalState& Refusals() {
  static RefusalState state;
  return state;
}

// The list must not be empty. The record is moved out and returned by value, so the caller holds
// no reference into a list that may change during a sink call.
template <typename List>
AsyncRequest TakeFront(List& list) {
  AsyncRequest taken = std::move(list.front());
  list.pop_front();
  return taken;
}

// Records without items are passed over. One already marked cancelled still matches, so cancelling
// the same id twice succeeds both times while the record is queued. The pointer returned leads
// into the list and is good only until the list changes.
template <typename List>
AsyncRequest* FirstPending(List& list, bool (*matches)(const AsyncRequest&, std::uint32_t), std::uint32_t id) {
  const auto found = std::find_if(list.begin(), list.end(), [&](const AsyncRequest& request) {
    return !request.items.empty() && matches(request, id);
  });
  return found != list.end() ? &*found : nullptr;
}

bool HasTransactionId(const AsyncRequest& request, std::uint32_t id) { return request.transactionId == id; }
bool HasCancelId(const AsyncRequest& request, std::uint32_t id) { return request.cancelId == id; }

// Calls the group's data-callback sink unless it still serves a call that timed out (the call
// not made is counted there).
void CallWhenReady(const COPCGroupObject& group, std::function<HRESULT(IOPCDataCallback&)> call) {
  // The pointer is released below, after the call or after the decision not to make it. Without a
  // sink the completion is simply not delivered, and since its record has already left the list it
  // is not tried again.
  IOPCDataCallback* sink = group.CallbackSink();
  if (sink == nullptr) return;
  if (!SinkIsBusy(sink)) CallSink<IOPCDataCallback>(sink, std::move(call));
  sink->Release();
}

void CallCancelComplete(const COPCGroupObject& group, std::uint32_t transactionId) {
  // The lambda holds copies of the two numbers, so it refers neither to the group nor to this
  // frame when it runs.
  CallWhenReady(group, [transactionId, clientGroup = group.m_clientHandle](IOPCDataCallback& target) {
    return target.OnCancelComplete(transactionId, clientGroup);
  });
}

}  // namespace

OpcAsyncRequests::OpcAsyncRequests(COPCGroupObject& group) : m_group(group) {}

std::uint64_t OpcAsyncRequests::Refused() { return Refusals().refused.load(); }

// The bound is read at every call, so a changed setting applies to the next request. With a bound
// of 2, requests arriving at 0 and 1 pending are admitted and one at 2 is refused; a bound of 0
// refuses them all.
bool OpcAsyncRequests::Admit(std::size_t pending) {
  RefusalState& state = Refusals();
  const std::uint32_t bound = OpcServer().maxPendingRequests.load();
  if (pending < bound) {
    // The flag is common to the groups: an admission in any of them ends the burst, and the next
    // refusal is logged again.
    state.inBurst = false;
    return true;
  }
  const std::uint64_t refused = ++state.refused;
  // Sets the flag and tests its former value in one step, so only the first refusal of a burst
  // writes the line, while the counter above goes up at each.
  if (!std::exchange(state.inBurst, true)) {
    CVTrace(FormatWide(u"OPCServer: a group already holds %u pending asynchronous requests ([OPC] "
                       u"MaxPendingRequests): further ones are refused, %llu so far",
                       bound, static_cast<unsigned long long>(refused)));
  }
  return false;
}

std::size_t OpcAsyncRequests::Pending() const {
  return m_reads1.size() + m_writes1.size() + m_reads2.size() + m_writes2.size();
}

std::vector<AsyncItem> OpcAsyncRequests::ActiveItems() const {
  std::vector<AsyncItem> items;
  for (const COPCItemObject* item : m_group.Items()) {
    // Handles are stored rather than item pointers, so an item removed before the completion is
    // found missing instead of being reached through a stale pointer.
    if (item->m_active) items.push_back({item->ServerHandle(), item->m_clientHandle});
  }
  return items;
}

bool OpcAsyncRequests::Cancel(std::uint32_t transactionId) {
  AsyncRequest* found = FirstPending(m_reads1, HasTransactionId, transactionId);
  if (found == nullptr) found = FirstPending(m_writes1, HasTransactionId, transactionId);
  if (found == nullptr && m_refresh1.has_value() && m_refresh1->transactionId == transactionId) found = &*m_refresh1;
  if (found == nullptr) return false;
  // The record stays where it is and still counts in Pending until a completion pass takes it out.
  found->cancelled = true;
  return true;
}

bool OpcAsyncRequests::Cancel2(std::uint32_t cancelId) {
  AsyncRequest* found = FirstPending(m_reads2, HasCancelId, cancelId);
  if (found == nullptr) found = FirstPending(m_writes2, HasCancelId, cancelId);
  if (found != nullptr) {
    found->cancelled = true;
    return true;
  }
  if (!m_refresh2.has_value()) return false;
  AsyncRefresh2& refresh = *m_refresh2;
  const auto at = std::find(refresh.cancelIds.begin(), refresh.cancelIds.end(), cancelId);
  if (at == refresh.cancelIds.end()) return false;
  // transactionIds and cancelIds run in parallel, so the position of the cancel id gives the
  // transaction id. With transaction ids 7, 8 and cancel ids 21, 22, cancelling 22 gives index 1:
  // 8 goes to the cancelled ids, and 7 with 21 remains.
  const auto index = at - refresh.cancelIds.begin();
  refresh.cancelledTransactionIds.push_back(refresh.transactionIds[static_cast<std::size_t>(index)]);
  // The transaction id has been copied above before it is erased here. Both vectors must lose the
  // same position, or later cancel ids would point at the wrong transactions.
  refresh.transactionIds.erase(refresh.transactionIds.begin() + index);
  refresh.cancelIds.erase(at);
  return true;
}

COPCItemObject* OpcAsyncRequests::Find(const AsyncItem& item) const {
  return m_group.FindItem(item.serverHandle);
}

// A handle that the client has changed since the request is reported in its new value; the stored
// one serves only for an item that is gone.
OPCHANDLE OpcAsyncRequests::ClientHandle(const AsyncItem& item) const {
  const COPCItemObject* found = Find(item);
  return found != nullptr ? found->m_clientHandle : item.clientHandle;
}

// --- OPC DA 1.0 --------------------------------------------------------------------------

void OpcAsyncRequests::CompleteVersion1() {
  const AdviseDataObject& data = m_group.DataObject();
  // One data sink of either format is enough to start the refresh and the reads. With neither,
  // they stay queued; writes depend on their own sink alone.
  if (data.HasSink(OpcStreamClipboardFormat(OpcStreamFormat::kData)) ||
      data.HasSink(OpcStreamClipboardFormat(OpcStreamFormat::kDataTime))) {
    CompleteRefresh1();
    CompleteReads1();
  }
  if (data.HasSink(OpcStreamClipboardFormat(OpcStreamFormat::kWriteComplete))) CompleteWrites1();
}

void OpcAsyncRequests::SendDataStreams(const AsyncRequest& request) {
  for (const OpcStreamFormat format : {OpcStreamFormat::kData, OpcStreamFormat::kDataTime}) {
    // Sink is asked again for each format, since the call for the first format may have let the
    // client withdraw the second.
    IAdviseSink* sink = m_group.DataObject().Sink(OpcStreamClipboardFormat(format));
    if (sink == nullptr) continue;
    if (!SinkIsBusy(sink)) {
      // Values as they are now: an earlier stream's sink call may have changed them.
      OpcStream stream;
      stream.clientGroup = m_group.m_clientHandle;
      stream.transactionId = request.transactionId;
      for (const AsyncItem& item : request.items)
        ReadStreamItem(stream, Find(item), ClientHandle(item), m_group.m_active, request.source);
      SendOpcStream(sink, format, stream);
    }
    sink->Release();
  }
}

void OpcAsyncRequests::CompleteRefresh1() {
  if (!m_refresh1.has_value()) return;
  const AsyncRequest refresh = std::move(*m_refresh1);
  // A moved-from optional still has a value, so it must be reset. Doing this before the send keeps
  // a refresh that the client requests during the call from being erased.
  m_refresh1.reset();
  if (!refresh.cancelled) SendDataStreams(refresh);
}

void OpcAsyncRequests::CompleteReads1() {
  // Requests that a client adds while a sink's call waits are left for the next cycle.
  for (std::size_t left = m_reads1.size(); left > 0 && !m_reads1.empty(); --left) {
    const AsyncRequest read = TakeFront(m_reads1);
    // A cancelled read is dropped without a stream and ends the pass. With A, B cancelled and C
    // queued, A is sent, B is removed and C waits for the next cycle.
    if (read.cancelled) break;
    SendDataStreams(read);
  }
}

void OpcAsyncRequests::CompleteWrites1() {
  for (std::size_t left = m_writes1.size(); left > 0 && !m_writes1.empty(); --left) {
    // A client may have withdrawn the sink while an earlier call waited: the rest then waits.
    IAdviseSink* sink = m_group.DataObject().Sink(OpcStreamClipboardFormat(OpcStreamFormat::kWriteComplete));
    // The sink is looked up before the request is taken, so a write that finds no sink remains in
    // the list.
    if (sink == nullptr) return;
    const AsyncRequest write = TakeFront(m_writes1);
    // Unlike a cancelled read, a cancelled write does not end the pass. Its sink reference is
    // given back before going on.
    if (write.cancelled) {
      sink->Release();
      continue;
    }
    if (!SinkIsBusy(sink)) {
      OpcStream stream;
      stream.clientGroup = m_group.m_clientHandle;
      stream.transactionId = write.transactionId;
      for (const AsyncItem& item : write.items) {
        OpcStreamItem& entry = stream.items.emplace_back();
        const COPCItemObject* found = Find(item);
        entry.clientHandle = ClientHandle(item);
        // The result is the one the item holds now, so a later write to the same item that has
        // already finished shows here too.
        entry.error = found != nullptr ? found->m_lastWriteResult : OPC_E_INVALIDHANDLE;
      }
      SendOpcStream(sink, OpcStreamFormat::kWriteComplete, stream);
    }
    sink->Release();
  }
}

// --- OPC DA 2.0 --------------------------------------------------------------------------

void OpcAsyncRequests::CompleteVersion2() {
  // There is no check for a sink as in CompleteVersion1: requests are taken out even when the
  // group has no callback, and CallWhenReady then does nothing.
  CompleteRefresh2();
  CompleteReads2();
  CompleteWrites2();
}

void OpcAsyncRequests::CompleteRefresh2() {
  if (!m_refresh2.has_value()) return;
  const AsyncRefresh2 refresh = std::move(*m_refresh2);
  m_refresh2.reset();
  // Cancelled ids are answered first, even if no other id is left. The loop runs over the local
  // copy, so a request arriving during a call cannot disturb it.
  for (const std::uint32_t transactionId : refresh.cancelledTransactionIds) CallCancelComplete(m_group, transactionId);
  if (refresh.transactionIds.empty()) return;
  // The items are read once and the result is shared, so each remaining transaction id receives
  // the same values. Shared ownership keeps them alive for as long as any of the calls holds them.
  auto values = std::make_shared<OpcCallbackValues>();
  for (const AsyncItem& item : refresh.snapshot) {
    COPCItemObject* found = Find(item);
    values->Read(found, ClientHandle(item), m_group.m_active, refresh.source);
    // A refresh counts as the item's last callback.
    if (found != nullptr) found->m_changeMask &= static_cast<std::uint16_t>(~kChangedForCallback);
  }
  for (const std::uint32_t transactionId : refresh.transactionIds)
    CallWhenReady(m_group, [values, transactionId, clientGroup = m_group.m_clientHandle](IOPCDataCallback& target) {
      return values->HandTo(target, false, transactionId, clientGroup);
    });
}

void OpcAsyncRequests::CompleteReads2() {
  // The items are read here, before the sink call, and the returned lambda only passes the result
  // on. The source is the device whatever the record's source field says.
  CompletePass2(m_reads2, [this](const AsyncRequest& read) {
    auto values = std::make_shared<OpcCallbackValues>();
    for (const AsyncItem& item : read.items)
      values->Read(Find(item), ClientHandle(item), m_group.m_active, OPC_DS_DEVICE);
    return [values, transactionId = read.transactionId, clientGroup = m_group.m_clientHandle](IOPCDataCallback& target) {
      return values->HandTo(target, true, transactionId, clientGroup);
    };
  });
}

void OpcAsyncRequests::CompleteWrites2() {
  CompletePass2(m_writes2, [this](const AsyncRequest& write) {
    std::vector<OPCHANDLE> clientHandles;
    std::vector<HRESULT> errors;
    HRESULT masterError = kSOk;
    for (const AsyncItem& item : write.items) {
      const COPCItemObject* found = Find(item);
      clientHandles.push_back(ClientHandle(item));
      errors.push_back(found != nullptr ? found->m_lastWriteResult : OPC_E_INVALIDHANDLE);
      // One item whose result is not exactly kSOk turns the master error into kSFalse, success
      // codes other than kSOk included. Results kSOk and OPC_E_INVALIDHANDLE therefore give
      // kSFalse.
      if (errors.back() != kSOk) masterError = kSFalse;
    }
    // The arrays are moved into the lambda so that they live as long as the call. It is mutable
    // because the callback takes pointers to non-const elements.
    return [transactionId = write.transactionId, clientGroup = m_group.m_clientHandle, masterError,
            clientHandles = std::move(clientHandles), errors = std::move(errors)](IOPCDataCallback& target) mutable {
      return target.OnWriteComplete(transactionId, clientGroup, masterError,
                                    static_cast<std::uint32_t>(clientHandles.size()), clientHandles.data(),
                                    errors.data());
    };
  });
}

// The completion turns a request into the function that makes its sink call. It runs on the
// calling thread and may use the group; the function it returns should hold its own data.
template <typename Completion>
void OpcAsyncRequests::CompletePass2(std::deque<AsyncRequest>& list, Completion completion) {
  // The count is fixed at the start, so requests added during a sink call wait for the next cycle;
  // the test for an empty list covers a list that became shorter meanwhile.
  for (std::size_t left = list.size(); left > 0 && !list.empty(); --left) {
    const AsyncRequest request = TakeFront(list);
    if (request.cancelled) {
      CallCancelComplete(m_group, request.transactionId);
      break;
    }
    CallWhenReady(m_group, completion(request));
  }
}

}  // namespace zorvik
