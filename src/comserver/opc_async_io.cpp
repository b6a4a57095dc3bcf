/*
 * Turns a client's asynchronous calls on a group into records in the group's OpcAsyncRequests,
 * which holds them until they are completed or cancelled. Reads and writes take one path in both
 * versions: argument checks, AcceptItems, for a write WriteAll, then an id from the server's
 * counter and a push onto the list for that call and version. A refresh has one slot per version
 * instead of a list, filled with the items active at that moment. The interface objects hold no
 * state but a reference to the group, so both versions work on the same requests and server.
 */
#include "comserver/opc_async_io.h"

#include <deque>

#include "comserver/opc_async_requests.h"
#include "comserver/opc_error_text.h"
#include "comserver/opc_group_object.h"
#include "comserver/opc_item_value.h"
#include "comserver/opc_server_object.h"
#include "platform/com/connection_point.h"

namespace zorvik {
namespace {

// What the four read and write calls share after their argument checks: the bound, the
// server, the error array and each handle. S_OK: `request` holds every item (`found` in the
// same order); S_FALSE: a handle no item has (the errors are handed out all the same).
HRESULT AcceptItems(COPCGroupObject& group, std::uint32_t count, const OPCHANDLE* handles, HRESULT** errors,
                    AsyncRequest& request, std::vector<COPCItemObject*>& found) {
  // Tested first because callers use group.Server() unchecked to draw an id once they have kSOk.
  if (group.Server() == nullptr) return kEFail;
  // The bound is tested before anything is allocated or written, so a refused write leaves the
  // tags as they were.
  if (!group.Requests().Admit(group.Requests().Pending())) return kEOutOfMemory;
  HRESULT* made = TaskMemoryArray<HRESULT>(count);
  if (made == nullptr) return kEOutOfMemory;
  bool failed = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    COPCItemObject* item = group.FindItem(handles[i]);
    // The loop goes on past a bad handle so that each position gets its own result: good, unknown,
    // good gives kSOk, OPC_E_INVALIDHANDLE, kSOk.
    made[i] = item != nullptr ? kSOk : OPC_E_INVALIDHANDLE;
    failed |= item == nullptr;
    // An unknown handle leaves a null entry here, so `found` may be dereferenced only after kSOk.
    found.push_back(item);
    // The request keeps the two handles and not the item's pointer, since the item can be removed
    // before the completion.
    if (item != nullptr) request.items.push_back({item->ServerHandle(), item->m_clientHandle});
  }
  *errors = made;
  return failed ? kSFalse : kSOk;
}

// Needs a `found` list accepted with kSOk, as each pointer is dereferenced. The result is stored
// on the item and not in the request, so a later write of the same item replaces what an earlier
// pending write will report.
void WriteAll(const std::vector<COPCItemObject*>& items, const VARIANT* values) {
  for (std::size_t i = 0; i < items.size(); ++i) items[i]->m_lastWriteResult = WriteItemValue(*items[i], &values[i]);
}

bool ActiveItemsPresent(COPCGroupObject& group) {
  // In an inactive group no item counts as active, whatever the items' own flags say.
  if (!group.m_active) return false;
  for (const COPCItemObject* item : group.Items())
    if (item->m_active) return true;
  return false;
}

}  // namespace

// --- IOPCAsyncIO -------------------------------------------------------------------------

OpcAsyncIO::OpcAsyncIO(COPCGroupObject& group) : ComPart<IOPCAsyncIO>(&group), m_group(group) {}

HRESULT OpcAsyncIO::Read(std::uint32_t /*connection*/, OPCDATASOURCE source, std::uint32_t count,
                         OPCHANDLE* serverHandles, std::uint32_t* transactionId, HRESULT** errors) {
  m_group.EndQuarantine();
  if (errors != nullptr) *errors = nullptr;
  if (count == 0 || serverHandles == nullptr || transactionId == nullptr || errors == nullptr) return kEInvalidArg;
  AsyncRequest request;
  std::vector<COPCItemObject*> found;
  const HRESULT accepted = AcceptItems(m_group, count, serverHandles, errors, request, found);
  // Version 1.0 turns the S_FALSE into a failure code, yet `*errors` stays set and the caller has
  // to free it.
  if (accepted == kSFalse) return OPC_E_INVALIDHANDLE;
  if (accepted != kSOk) return accepted;
  request.transactionId = m_group.Server()->NextTransactionId();
  request.source = source;
  *transactionId = request.transactionId;
  m_group.Requests().m_reads1.push_back(std::move(request));
  return kSOk;
}

HRESULT OpcAsyncIO::Write(std::uint32_t /*connection*/, std::uint32_t count, OPCHANDLE* serverHandles,
                          VARIANT* values, std::uint32_t* transactionId, HRESULT** errors) {
  m_group.EndQuarantine();
  if (errors != nullptr) *errors = nullptr;
  if (count == 0 || serverHandles == nullptr || values == nullptr || transactionId == nullptr || errors == nullptr)
    return kEInvalidArg;
  AsyncRequest request;
  std::vector<COPCItemObject*> found;
  const HRESULT accepted = AcceptItems(m_group, count, serverHandles, errors, request, found);
  if (accepted == kSFalse) return OPC_E_INVALIDHANDLE;
  if (accepted != kSOk) return accepted;
  // Runs only once every handle is known to be good, so one bad handle in a call means that no tag
  // is written.
  WriteAll(found, values);
  request.transactionId = m_group.Server()->NextTransactionId();
  *transactionId = request.transactionId;
  m_group.Requests().m_writes1.push_back(std::move(request));
  return kSOk;
}

HRESULT OpcAsyncIO::Refresh(std::uint32_t /*connection*/, OPCDATASOURCE source, std::uint32_t* transactionId) {
  m_group.EndQuarantine();
  if (transactionId == nullptr) return kEInvalidArg;
  OpcAsyncRequests& requests = m_group.Requests();
  // The pending refresh keeps its own items and source; the `source` of this call is not used.
  if (requests.m_refresh1.has_value()) {
    *transactionId = requests.m_refresh1->transactionId;
    return kSOk;
  }
  if (m_group.Server() == nullptr || !ActiveItemsPresent(m_group)) return kEFail;
  AsyncRequest refresh;
  // The list of items is fixed here, at the time of the call.
  refresh.items = requests.ActiveItems();
  refresh.transactionId = m_group.Server()->NextTransactionId();
  refresh.source = source;
  *transactionId = refresh.transactionId;
  requests.m_refresh1 = std::move(refresh);
  return kSOk;
}

HRESULT OpcAsyncIO::Cancel(std::uint32_t transactionId) {
  return m_group.Requests().Cancel(transactionId) ? kSOk : kEFail;
}

// --- IOPCAsyncIO2 ------------------------------------------------------------------------

OpcAsyncIO2::OpcAsyncIO2(COPCGroupObject& group) : ComPart<IOPCAsyncIO2>(&group), m_group(group) {}

HRESULT OpcAsyncIO2::Read(std::uint32_t count, OPCHANDLE* serverHandles, std::uint32_t transactionId,
                          std::uint32_t* cancelId, HRESULT** errors) {
  m_group.EndQuarantine();
  if (errors != nullptr) *errors = nullptr;
  if (count == 0 || serverHandles == nullptr || cancelId == nullptr || errors == nullptr) return kEInvalidArg;
  if (!m_group.HasCallbackSink()) return kConnectENoConnection;
  AsyncRequest request;
  std::vector<COPCItemObject*> found;
  const HRESULT accepted = AcceptItems(m_group, count, serverHandles, errors, request, found);
  // S_FALSE goes back unchanged, with the error array set but no cancel id and nothing queued.
  if (accepted != kSOk) return accepted;
  request.transactionId = transactionId;
  // A 2.0 request carries two ids: the client's own transaction id, which comes back in the
  // completion, and this one, by which Cancel2 finds the request.
  request.cancelId = m_group.Server()->NextTransactionId();
  *cancelId = request.cancelId;
  m_group.Requests().m_reads2.push_back(std::move(request));
  return kSOk;
}

HRESULT OpcAsyncIO2::Write(std::uint32_t count, OPCHANDLE* serverHandles, VARIANT* values,
                           std::uint32_t transactionId, std::uint32_t* cancelId, HRESULT** errors) {
  m_group.EndQuarantine();
  if (errors != nullptr) *errors = nullptr;
  if (count == 0 || serverHandles == nullptr || values == nullptr || cancelId == nullptr || errors == nullptr)
    return kEInvalidArg;
  if (!m_group.HasCallbackSink()) return kConnectENoConnection;
  AsyncRequest request;
  std::vector<COPCItemObject*> found;
  const HRESULT accepted = AcceptItems(m_group, count, serverHandles, errors, request, found);
  if (accepted != kSOk) return accepted;
  WriteAll(found, values);
  request.transactionId = transactionId;
  request.cancelId = m_group.Server()->NextTransactionId();
  *cancelId = request.cancelId;
  m_group.Requests().m_writes2.push_back(std::move(request));
  return kSOk;
}

HRESULT OpcAsyncIO2::Refresh2(OPCDATASOURCE source, std::uint32_t transactionId, std::uint32_t* cancelId) {
  m_group.EndQuarantine();
  if (cancelId == nullptr) return kEInvalidArg;
  OpcAsyncRequests& requests = m_group.Requests();
  if (requests.m_refresh2.has_value()) {
    // Joining adds one entry to both id lists, which must grow together: calls with transaction
    // ids 11 and 12 leave 11 and 12 in one list and their two cancel ids at the same positions in
    // the other.
    AsyncRefresh2& refresh = *requests.m_refresh2;
    if (m_group.Server() == nullptr) return kEFail;
    // The ids joined to one snapshot are measured on their own against the bound, apart from the
    // queued reads and writes. With a bound of 2 the third Refresh2 is refused.
    if (!requests.Admit(refresh.transactionIds.size())) return kEOutOfMemory;
    refresh.transactionIds.push_back(transactionId);
    refresh.cancelIds.push_back(m_group.Server()->NextTransactionId());
    *cancelId = refresh.cancelIds.back();
    return kSOk;
  }
  if (!m_group.HasCallbackSink()) return kConnectENoConnection;
  if (m_group.Server() == nullptr || !ActiveItemsPresent(m_group)) return kEFail;
  AsyncRefresh2 refresh;
  refresh.source = source;
  refresh.snapshot = requests.ActiveItems();
  refresh.transactionIds.push_back(transactionId);
  refresh.cancelIds.push_back(m_group.Server()->NextTransactionId());
  *cancelId = refresh.cancelIds.back();
  requests.m_refresh2 = std::move(refresh);
  return kSOk;
}

HRESULT OpcAsyncIO2::Cancel2(std::uint32_t cancelId) {
  return m_group.Requests().Cancel2(cancelId) ? kSOk : kEFail;
}

HRESULT OpcAsyncIO2::SetEnable(int enable) {
  m_group.EndQuarantine();
  if (!m_group.HasCallbackSink()) return kConnectENoConnection;
  m_group.m_callbackEnable = enable != 0;
  // Marks every active item as changed, when switching off as well as on, so that the first update
  // after callbacks are on again sends all values and not just those that moved.
  for (COPCItemObject* item : m_group.Items()) {
    if (item->m_active) item->m_changeMask = kChangedForAll;
  }
  // Forgetting the last update makes the next one due without waiting for the group's rate.
  m_group.m_lastUpdateTick = 0;
  return kSOk;
}

HRESULT OpcAsyncIO2::GetEnable(int* enable) {
  m_group.EndQuarantine();
  if (enable == nullptr) return kEPointer;
  if (!m_group.HasCallbackSink()) return kConnectENoConnection;
  *enable = m_group.m_callbackEnable ? 1 : 0;
  return kSOk;
}

}  // namespace zorvik
