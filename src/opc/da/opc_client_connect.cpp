// Group n on its server: the shared connection, the wait for a starting server, the OPC group
// with its interfaces, the OPC DA 1.0 streams or 2.0 callbacks, the items and the messages
// that keep them in step; and the teardown that undoes it in a fixed order.
#include <algorithm>
#include <array>

#include "core/resource_strings.h"
#include "opc/da/opc_client_sheet_layout.h"
#include "opc/da/opc_client_task.h"
#include "platform/com/com_runtime.h"
#include "platform/com/opc_stream.h"
#include "platform/corelib/corelib.h"
#include "platform/win/clock.h"
#include "platform/win/wait.h"
#include "util/wide_text.h"

namespace zorvik {
using namespace opc_sheet;

namespace {

// Ids of message texts, loaded with LoadResourceString or handed to TraceOpc. The arguments at
// each use fill the text's placeholders in order, so an id and its argument list have to change
// together.
constexpr std::uint32_t kItemAddedText = 305;
constexpr std::uint32_t kConnectFailedText = 306;
constexpr std::uint32_t kConnectTimeoutText = 307;
constexpr std::uint32_t kRevisedRateText = 308;
constexpr std::uint32_t kAddGroupFailedText = 309;
constexpr std::uint32_t kItemMgtFailedText = 310;
constexpr std::uint32_t kSyncIoFailedText = 311;
constexpr std::uint32_t kAsyncIoFailedText = 312;
constexpr std::uint32_t kConnectedText = 313;
constexpr std::uint32_t kDataObjectFailedText = 314;
constexpr std::uint32_t kAdviseSinkFailedText = 315;
constexpr std::uint32_t kDataAdviseFailedText = 316;
constexpr std::uint32_t kWriteAdviseFailedText = 317;
constexpr std::uint32_t kContainerFailedText = 318;
constexpr std::uint32_t kFindPointFailedText = 319;
constexpr std::uint32_t kCallbackFailedText = 320;
constexpr std::uint32_t kAdviseFailedText = 321;
constexpr std::uint32_t kAddItemsFailedText = 322;
constexpr std::uint32_t kGroupErrorText = 323;
constexpr std::uint32_t kRemoveItemsFailedText = 659;
constexpr std::uint32_t kRemoveItemFailedText = 660;
constexpr std::uint32_t kRemoveGroupFailedText = 661;
constexpr std::uint32_t kSetStateFailedText = 672;

// Pause in milliseconds after each GetStatus call, the last one included, so even a server that is
// already running costs one pause.
constexpr std::uint32_t kServerPollMs = 50;
// Group names are the one-based number cut to this many characters; numbers up to 9999 fit whole.
constexpr std::size_t kGroupNameLength = 4;
constexpr int kItemMessagePriority = 2;
constexpr int kGroupMessagePriority = 999;
constexpr int kItemEventFlag = 1;

// Releases an interface the group holds and forgets it.
template <typename Interface>
void ReleaseHeld(Interface*& held) {
  // Null is accepted and the pointer is cleared afterwards, so teardown can name interfaces that a
  // failed set-up never reached, and a second call does nothing.
  if (held != nullptr) held->Release();
  held = nullptr;
}

// The interface id comes from the type of the pointer passed in, so id and pointer cannot
// disagree. Success leaves a reference in out that the group or connection must give back.
template <typename Interface>
HRESULT Ask(IUnknown* object, Interface*& out) {
  return object->QueryInterface(InterfaceId<Interface>::value, reinterpret_cast<void**>(&out));
}

// The OPC DA 2.0 callback's connection, in the order it was made.
void ReleaseCallbackInterfaces(OpcClientGroup& group) {
  ReleaseHeld(group.pDataCallback);
  ReleaseHeld(group.pConnectionPoint);
  ReleaseHeld(group.pConnectionPointContainer);
}

// The group's own interfaces, the group object last.
void ReleaseGroupInterfaces(OpcClientGroup& group) {
  ReleaseHeld(group.pAsyncIO2);
  ReleaseHeld(group.pAsyncIO);
  ReleaseHeld(group.pSyncIO);
  ReleaseHeld(group.pItemMgt);
  ReleaseHeld(group.pGroupStateMgt);
}

// A server in test mode counts as running. Any other state that lasts until the wait ends makes
// ConnectGroup give up with the timeout text.
bool IsRunningState(OPCSERVERSTATE state) { return state == OPC_STATUS_RUNNING || state == OPC_STATUS_TEST; }

}  // namespace

// --- The connection object -------------------------------------------------------------------

HRESULT COPCCmdTarget::ConnectServer(const Ole32Functions& ole32) {
  // ProgID to class id, class id to class factory, factory to instance, instance to OPC server
  // interface: the first step that fails ends the chain and its code is returned. Interfaces
  // obtained up to then stay in the members.
  CLSID clsid{};
  HRESULT result = ole32.CLSIDFromProgID(progId.c_str(), &clsid);
  if (Failed(result)) {
    CVTrace(FormatWide(u"%s => CLSIDFromProgID failed: %ld", progId, result));
    return result;
  }
  // Without a node name COM may use an in-process, local or remote registration of the class; with
  // one, only a remote server on that node is asked for.
  if (nodeName.empty()) {
    result = ole32.CoGetClassObject(clsid, kClsctxInprocServer | kClsctxLocalServer | kClsctxRemoteServer, nullptr,
                                    kIidIClassFactory, reinterpret_cast<void**>(&pClassFactory));
  } else {
    ServerInfo server;
    server.name = nodeName.c_str();
    result = ole32.CoGetClassObject(clsid, kClsctxRemoteServer, &server, kIidIClassFactory,
                                    reinterpret_cast<void**>(&pClassFactory));
  }
  if (Failed(result)) {
    CVTrace(FormatWide(u"CoGetClassObject failed: %ld", result));
    return result;
  }
  result = pClassFactory->CreateInstance(nullptr, kIidIUnknown, reinterpret_cast<void**>(&pInstance));
  if (Failed(result)) {
    CVTrace(FormatWide(u"CreateInstance failed(1): %ld", result));
    return result;
  }
  // The factory has served once it has made the one instance, so it is not held for the life of
  // the connection.
  ReleaseHeld(pClassFactory);
  // This second query gives the same object another reference: pInstance and pServer each hold
  // one.
  result = Ask(pInstance, pServer);
  if (Failed(result)) {
    CVTrace(FormatWide(u"CreateInstance failed(2): %ld", result));
    return result;
  }
  return kSOk;
}

// --- Set-up ------------------------------------------------------------------------------------

COPCClientTask::AddItemsReply::~AddItemsReply() {
  // Each result may own a blob allocated by the server. The blobs go first, because their pointers
  // are lost once the array itself is freed.
  if (results != nullptr) {
    for (std::size_t i = 0; i < count; ++i) task.FreeTaskMemory(results[i].pBlob);
  }
  task.FreeTaskMemory(results);
  task.FreeTaskMemory(errors);
}

// What the set-up of one group holds while it runs; the server's blocks go back with it.
struct COPCClientTask::GroupSetUp {
  // Lives on ConnectGroup's stack, so each early return there also frees the server's arrays
  // through the reply.
  explicit GroupSetUp(const COPCClientTask& owner) : reply(owner) {}

  // Each entry points into an item id string in m_groupItems, so it is usable only while that
  // group's items are neither moved nor cleared.
  std::vector<OPCITEMDEF> definitions;
  AddItemsReply reply;
  // Text of the failure, kept so that FailGroup can repeat it together with the group number and
  // node.
  std::u16string errorText;
};

// Both arrays land in the reply before the result is judged, so they are freed on failure too.
// S_FALSE, with which OPC reports that some items were refused, passes as success;
// ApplyAddItemsResults then looks at each item's own code.
HRESULT COPCClientTask::AddItems(int n, std::vector<OPCITEMDEF>& definitions, AddItemsReply& reply) {
  OpcClientGroup& group = CheckedAt(m_groups, n, "group");
  HRESULT result = group.pItemMgt->AddItems(static_cast<std::uint32_t>(definitions.size()), definitions.data(),
                                            &reply.results, &reply.errors);
  reply.count = reply.results != nullptr ? definitions.size() : 0;
  // A server that answers success without its arrays has added nothing.
  if (Succeeded(result) && !definitions.empty() && (reply.results == nullptr || reply.errors == nullptr))
    result = kEPointer;
  return result;
}

// One tag carries both server states and error codes. They stay apart by sign: a running server
// gives 1, while a failed HRESULT such as E_FAIL is negative. Groups without a status tag are
// passed over.
void COPCClientTask::WriteStatus(const OpcClientGroup& group, std::int32_t code) const {
  if (group.HasStatusTag()) CVWriteInt(group.statusTag, code, GetTaskId());
}

// Polls until the server runs, GetStatus fails or the timeout is used up, and returns the last
// state seen. That state may come from an earlier poll than the one that failed; the result is
// empty if no poll delivered one. A timeout of 0 still polls once.
std::optional<OPCSERVERSTATE> COPCClientTask::WaitForServer(COPCCmdTarget& connection) const {
  std::optional<OPCSERVERSTATE> state;
  const std::uint32_t start = TickCount();
  for (;;) {
    OPCSERVERSTATUS* status = nullptr;
    const HRESULT result = connection.pServer->GetStatus(&status);
    if (Succeeded(result) && status != nullptr) state = status->dwServerState;
    if (status != nullptr) {
      // The vendor text is a block of its own, and its pointer sits inside the status block, so it
      // has to go first.
      FreeTaskMemory(status->szVendorInfo);
      FreeTaskMemory(status);
    }
    SleepFor(kServerPollMs);
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to
    // 0x00000010 it gives 32 ms.
    if (TickCount() - start >= m_connectTimeout || Failed(result) || (state && IsRunningState(*state))) return state;
  }
}

// Either the group ends complete with its messages armed, or FailGroup takes it back and clears
// serverProgId, which makes ExitSheet pass it over. serverProgId must hold a value on entry, as
// the connected trace reads it directly.
void COPCClientTask::ConnectGroup(int n) {
  OpcClientGroup& group = CheckedAt(m_groups, n, "group");
  GroupSetUp setUp(*this);
  // FailGroup may drop the last reference to the server and erase its entry, so the references
  // entry and connection must not be used after this call; callers return at once.
  const auto fail = [&](std::uint32_t id, const std::vector<FormatArg>& args) {
    setUp.errorText = FormatWideArgs(LoadResourceString(id), args);
    CVTrace(setUp.errorText);
    FailGroup(n, setUp);
  };
  // Also puts the code into the status tag. The timeout below uses plain fail instead, so that the
  // tag keeps the server state just written.
  const auto failWith = [&](std::uint32_t id, HRESULT result) {
    WriteStatus(group, result);
    fail(id, {result});
  };

  // Groups with the same serverKey share one connection; the object is created for the first of
  // them.
  auto [found, created] = m_servers.try_emplace(group.serverKey);
  if (created) {
    auto* connection = new COPCCmdTarget(group.serverProgId.value_or(std::u16string()), group.nodeName);
    found->second = OpcServerEntry(connection);
  }
  OpcServerEntry& entry = found->second;
  COPCCmdTarget& connection = *entry.connection();
  // The first group connects and waits, later ones reuse the result. If the first group fails,
  // ReleaseServer takes the count from 1 to 0 and erases the entry, so the next group with this
  // key connects afresh; a count above 1 therefore means the connection stands.
  if (++entry.references == 1) {
    entry.connectResult = connection.ConnectServer(m_ole32);
    if (Failed(entry.connectResult)) return failWith(kConnectFailedText, entry.connectResult);
    const std::optional<OPCSERVERSTATE> state = WaitForServer(connection);
    // No state at all is not an error here: set-up goes on and AddGroup decides.
    if (state) WriteStatus(group, static_cast<std::int32_t>(*state));
    if (state && !IsRunningState(*state)) return fail(kConnectTimeoutText, {});
  }

  // The cell says "disable", the server wants "active", hence the inversion: 0 gives 1, anything
  // else gives 0.
  const int active = CellNumber(group.disable) == 0 ? 1 : 0;
  const std::uint32_t requestedRate = CellRate(group.updateRate);
  float percentDeadband = CellDeadband(group.deadband);
  const std::u16string name = GroupName(n);
  std::uint32_t revisedRate = 0;
  HRESULT result = connection.pServer->AddGroup(
      name.c_str(), active, requestedRate, 0, nullptr, &percentDeadband, 0, &group.hServerGroup, &revisedRate,
      InterfaceId<IOPCGroupStateMgt>::value, reinterpret_cast<IUnknown**>(&group.pGroupStateMgt));
  // The server may grant another rate than the one asked for. That is traced and accepted.
  if (revisedRate != requestedRate)
    CVTrace(FormatWide(LoadResourceString(kRevisedRateText), requestedRate, revisedRate, n + 1));
  // Success without an interface is turned into -1, so that the status tag and the text show an
  // error and not 0.
  if (Failed(result) || group.pGroupStateMgt == nullptr) {
    const HRESULT code = Failed(result) ? result : -1;
    return failWith(kAddGroupFailedText, code);
  }
  // From here on a RemoveGroup is owed to the server; FailGroup and ExitSheet go by this flag.
  group.groupAdded = true;
  if (result = Ask(group.pGroupStateMgt, group.pItemMgt); Failed(result)) return failWith(kItemMgtFailedText, result);
  if (result = Ask(group.pItemMgt, group.pSyncIO); Failed(result)) return failWith(kSyncIoFailedText, result);
  // The 2.0 interface is preferred. Lacking it is no failure, and the 1.0 interface is tried next;
  // only when both are missing does the set-up end.
  if (Succeeded(Ask(group.pItemMgt, group.pAsyncIO2))) {
    group.specVersion = 2.0F;
  } else {
    // Cleared so that the later release finds null, whatever the refused query left behind.
    group.pAsyncIO2 = nullptr;
    if (result = Ask(group.pItemMgt, group.pAsyncIO); Failed(result)) return failWith(kAsyncIoFailedText, result);
    group.specVersion = 1.0F;
  }
  TraceOpc(kConnectedText, {*group.serverProgId, group.nodeName, static_cast<double>(group.specVersion)});

  if (group.specVersion == 1.0F) {
    if (result = Ask(group.pGroupStateMgt, group.pDataObject); Failed(result) || group.pDataObject == nullptr)
      return failWith(kDataObjectFailedText, result);
    // The sink belongs to the shared connection, so notifications for the groups of one server
    // arrive at one object. The reference obtained here is the group's own and is released with
    // it.
    result = connection.QueryObject(InterfaceId<IAdviseSink>::value, reinterpret_cast<void**>(&group.pAdviseSink));
    if (Failed(result) || group.pAdviseSink == nullptr) return failWith(kAdviseSinkFailedText, result);
    FORMATETC format;
    // Two advises on the same data object, one for values with timestamps and one for completed
    // writes. Each returns its own number, and ExitSheet needs both to undo them.
    format.cfFormat = static_cast<CLIPFORMAT>(RegisterClipboardFormat(u"OPCSTMFORMATDATATIME"));
    result = group.pDataObject->DAdvise(&format, 0, group.pAdviseSink, &group.adviseConnection);
    if (Failed(result)) return failWith(kDataAdviseFailedText, result);
    format.cfFormat = static_cast<CLIPFORMAT>(RegisterClipboardFormat(u"OPCSTMFORMATWRITECOMPLETE"));
    result = group.pDataObject->DAdvise(&format, 0, group.pAdviseSink, &group.writeAdviseConnection);
    if (Failed(result)) return failWith(kWriteAdviseFailedText, result);
  } else {
    result = Ask(group.pGroupStateMgt, group.pConnectionPointContainer);
    if (Failed(result) || group.pConnectionPointContainer == nullptr) return failWith(kContainerFailedText, result);
    result = group.pConnectionPointContainer->FindConnectionPoint(InterfaceId<IOPCDataCallback>::value,
                                                                  &group.pConnectionPoint);
    if (Failed(result) || group.pConnectionPoint == nullptr) return failWith(kFindPointFailedText, result);
    result =
        connection.QueryObject(InterfaceId<IOPCDataCallback>::value, reinterpret_cast<void**>(&group.pDataCallback));
    if (Failed(result) || group.pDataCallback == nullptr) return failWith(kCallbackFailedText, result);
    group.adviseConnection = 0;
    result = group.pConnectionPoint->Advise(group.pDataCallback, &group.adviseConnection);
    if (Failed(result)) return failWith(kAdviseFailedText, result);
    // A 2.0 group has no second connection: IOPCDataCallback reports completed writes as well as
    // data.
    group.writeAdviseConnection = 0;
  }

  std::vector<OpcClientItem>& items = m_groupItems[static_cast<std::size_t>(n)];
  // A negative item count is treated as 0, which would otherwise become a huge unsigned size.
  const auto count = static_cast<std::size_t>(std::max(m_itemCount[static_cast<std::size_t>(n)], 0));
  setUp.definitions = ItemDefinitions(n, 0, count);

  // Items go into an inactive group, so that no value comes before all of them are known.
  OpcGroupState state;
  result = GetGroupState(*group.pGroupStateMgt, state);
  if (Failed(result)) WriteStatus(group, result);
  // Works on a copy of the state read above, so only the active flag differs in what is sent. A
  // failure is reported, but the set-up goes on.
  const auto setActive = [&](int wanted) {
    OpcGroupState changed = state;
    changed.active = wanted;
    std::uint32_t revised = 0;
    if (const HRESULT set = SetGroupState(*group.pGroupStateMgt, changed, revised); Failed(set)) {
      WriteStatus(group, set);
      TraceOpc(kSetStateFailedText, {n + 1});
    }
  };
  // A group that was created disabled, or whose state could not be read, is neither stopped here
  // nor started at the end.
  const bool wasActive = Succeeded(result) && state.active != 0;
  if (wasActive) setActive(0);

  result = AddItems(n, setUp.definitions, setUp.reply);
  if (Failed(result)) {
    WriteStatus(group, result);
    // Has to run before fail, because FailGroup clears the item list. Items wanted only on screen
    // are left alone while their tag is not shown.
    for (const OpcClientItem& item : items) {
      if (item.onScreenOnly != 0 && CVIsVarOnScreen(item.tag) == 0) continue;
      CVSetQuality(item.tag, 0, GetTaskId());
    }
    return fail(kAddItemsFailedText, {result});
  }
  ApplyAddItemsResults(static_cast<int>(count), n, setUp.definitions.data(), setUp.reply.results, setUp.reply.errors);
  // The server handles are stored by now, so values that arrive once the group is active meet
  // known items.
  if (wasActive) setActive(1);
  // Armed last: a set-up that fails earlier has none of these messages to disarm.
  ArmGroupMessages(n, true);
}

// The server allocates the name for the caller. It is not needed, but must be freed.
HRESULT COPCClientTask::GetGroupState(IOPCGroupStateMgt& stateMgt, OpcGroupState& state) const {
  char16_t* name = nullptr;
  const HRESULT result = stateMgt.GetState(&state.rate, &state.active, &name, &state.timeBias, &state.deadband,
                                           &state.locale, &state.clientGroup, &state.serverGroup);
  FreeTaskMemory(name);
  return result;
}

std::u16string COPCClientTask::GroupName(int n) { return FormatWide(u"%d", n + 1).substr(0, kGroupNameLength); }

// The definition holds pointers, not copies: the item id stays in m_groupItems, and the empty
// access path is static so that it outlives the call. VT_EMPTY asks the server for the item's own
// data type.
OPCITEMDEF COPCClientTask::ItemDefinition(int n, int i) {
  static char16_t noAccessPath[] = u"";
  OPCITEMDEF definition;
  definition.szAccessPath = noAccessPath;
  definition.szItemID = CheckedAt(CheckedAt(m_groupItems, n, "group"), i, "item").itemId.data();
  definition.bActive = 1;
  definition.hClient = OpcClientHandle(n, i);
  definition.vtRequestedDataType = VT_EMPTY;
  return definition;
}

// The result has exactly count entries. With 3 items, first 2 and count 4, entry 0 describes item
// 2 and the other three keep their default values.
std::vector<OPCITEMDEF> COPCClientTask::ItemDefinitions(int n, std::size_t first, std::size_t count) {
  const std::size_t size = CheckedAt(m_groupItems, n, "group").size();
  std::vector<OPCITEMDEF> definitions(count);
  for (std::size_t k = 0; k < count && first + k < size; ++k)
    definitions[k] = ItemDefinition(n, static_cast<int>(first + k));
  return definitions;
}

// definitions, results and errors run in parallel and must each hold count entries. One refused
// item does not stop the others.
void COPCClientTask::ApplyAddItemsResults(int count, int n, const OPCITEMDEF* definitions,
                                          const OPCITEMRESULT* results, const HRESULT* errors) {
  std::vector<OpcClientItem>& items = CheckedAt(m_groupItems, n, "group");
  for (int k = 0; k < count; ++k) {
    // The item's index is the high half of the client handle: 0x00050002 gives 5. Position k in
    // the batch differs from it whenever the batch starts past item 0.
    const int i = static_cast<int>(definitions[k].hClient >> 16);
    OpcClientItem& item = CheckedAt(items, i, "item");
    if (Failed(errors[k])) {
      RefuseItem(n, i, errors[k], errors[k]);
      if (item.onScreenOnly != 0 && CVIsVarOnScreen(item.tag) == 0) continue;
      // Queued for another attempt. The index fits 16 bits because it came from the upper half of
      // the handle.
      AddRetryItem(n, static_cast<std::uint16_t>(i));
      CVSetQuality(item.tag, 0, GetTaskId());
      continue;
    }
    StoreAddedItem(item, results[k]);
    TraceOpc(kItemAddedText, {n + 1, i + 1, item.itemId, static_cast<int>(item.canonicalType)});
  }
}

// Takes back a set-up that stopped at some step, so each part may be absent. The server's group is
// removed while the connection still exists, and the reference to the connection is given up last.
void COPCClientTask::FailGroup(int n, GroupSetUp& setUp) {
  OpcClientGroup& group = m_groups[static_cast<std::size_t>(n)];
  CVTrace(FormatWide(LoadResourceString(kGroupErrorText), n + 1, setUp.errorText, group.nodeName));
  const auto found = m_servers.find(group.serverKey);
  COPCCmdTarget* connection = found != m_servers.end() ? found->second.connection() : nullptr;
  // pServer is null if connecting itself failed, and groupAdded is false if AddGroup did; in both
  // cases there is no group to remove.
  if (group.groupAdded && connection != nullptr && connection->pServer != nullptr && group.hServerGroup != 0) {
    group.groupAdded = false;
    const HRESULT removed = connection->pServer->RemoveGroup(group.hServerGroup, 0);
    if (Failed(removed)) TraceOpc(kRemoveGroupFailedText, {n + 1, static_cast<std::uint32_t>(removed)});
  }
  group.pRetryItems.reset();
  ReleaseHeld(group.pAdviseSink);
  ReleaseHeld(group.pDataObject);
  m_groupItems[static_cast<std::size_t>(n)].clear();
  ReleaseCallbackInterfaces(group);
  ReleaseGroupInterfaces(group);
  // The URL tags and virtual groups stay: they are the scan's, which empties them itself.
  group.serverProgId.reset();
  ReleaseServer(group.serverKey);
}

// An unknown key is ignored. With two groups on a server the first release leaves the count at 1
// and the connection open; the second reaches 0 and erases it.
void COPCClientTask::ReleaseServer(const std::u16string& serverKey) {
  const auto found = m_servers.find(serverKey);
  if (found == m_servers.end()) return;
  if (--found->second.references <= 0) m_servers.erase(found);
}

// --- Change messages ---------------------------------------------------------------------------

void COPCClientTask::ArmGroupMessages(int n, bool arm) {
  // Arming and disarming walk the same cells and items and build the same messages, differing in
  // the flag given to CVPrepareEvent. Disarming therefore needs the items and write records still
  // in place.
  OpcClientGroup& group = CheckedAt(m_groups, n, "group");
  const int taskId = GetTaskId();
  const std::intptr_t window = MainWindow();
  TaskMessage message;
  // Update rate and deadband share one message id, while disable has its own.
  const std::array<std::pair<const CSheetCellValue*, std::uint32_t>, 3> cells = {
      {{&group.disable, UM_OPC_GROUP_STATE}, {&group.updateRate, UM_OPC_GROUP_STATE + 1},
       {&group.deadband, UM_OPC_GROUP_STATE + 1}}};
  for (const auto& [cell, id] : cells) {
    // A cell with a fixed value has no tag whose change could be reported.
    if (!cell->IsTag()) continue;
    CVMakeMessage(message, taskId, id, static_cast<std::uint16_t>(n), 0, kGroupMessagePriority, window);
    CVPrepareEvent(arm ? 1 : 0, cell->tag, message, 0);
  }
  std::vector<OpcClientItem>& items = m_groupItems[static_cast<std::size_t>(n)];
  std::vector<WriteStateRecord>* records = nullptr;
  if (m_driverAndOpc != 0) {
    // Only arming rebuilds the records. Disarming leaves them alone, so its messages carry the
    // same addresses as the armed ones.
    records = &CheckedAt(m_writeStates, n, "group");
    if (arm) {
      // One record per item, in place while armed: the core library posts copies of it.
      records->assign(items.size(), WriteStateRecord{});
      for (std::size_t i = 0; i < items.size(); ++i) {
        (*records)[i].value.type = kNoValue;
        (*records)[i].identity = OpcClientHandle(n, static_cast<int>(i));
      }
    }
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].tag.tag == 0) continue;
    // With records the message carries the address of the item's record, whose identity names
    // group and item; without them it carries the group and item indexes directly.
    if (records != nullptr && i < records->size()) {
      CVMakeMessage(message, taskId, UM_OPC_WRITE_ITEM_STATE, 0, reinterpret_cast<std::intptr_t>(&(*records)[i]),
                    kItemMessagePriority, window);
    } else {
      CVMakeMessage(message, taskId, UM_OPC_WRITE_ITEM, static_cast<std::uint16_t>(n), static_cast<std::intptr_t>(i),
                    kItemMessagePriority, window);
    }
    CVPrepareEvent(arm ? 1 : 0, items[i].tag, message, kItemEventFlag);
  }
}

// --- Teardown ------------------------------------------------------------------------------------

void COPCClientTask::ExitSheet(int n) {
  OpcClientGroup& group = CheckedAt(m_groups, n, "group");
  // Never connected, failed or already closed: nothing to undo. The reset at the end makes a
  // second call stop here.
  if (!group.serverProgId.has_value()) return;
  ArmSheetTags(n, group, false);
  group.pRetryItems.reset();
  ArmGroupMessages(n, false);
  // Cleared after the disarming above, since the armed messages refer to these records by address.
  if (m_driverAndOpc != 0) CheckedAt(m_writeStates, n, "group").clear();

  std::vector<OpcClientItem>& items = m_groupItems[static_cast<std::size_t>(n)];
  // Handles are copied out before the items are cleared, for items the server accepted. rows runs
  // in parallel, so that a refused removal can be traced with its row.
  std::vector<OPCHANDLE> handles;
  std::vector<std::int32_t> rows;
  for (const OpcClientItem& item : items) {
    if (!item.valid) continue;
    handles.push_back(item.hServer);
    rows.push_back(item.row);
  }
  items.clear();

  const auto found = m_servers.find(group.serverKey);
  COPCCmdTarget* connection = found != m_servers.end() ? found->second.connection() : nullptr;
  if (connection != nullptr) {
    if (group.pItemMgt != nullptr && !handles.empty()) {
      HRESULT* errors = nullptr;
      const HRESULT removed =
          group.pItemMgt->RemoveItems(static_cast<std::uint32_t>(handles.size()), handles.data(), &errors);
      if (Failed(removed)) {
        TraceOpc(kRemoveItemsFailedText, {static_cast<std::uint32_t>(removed)});
      } else if (errors != nullptr) {
        // errors[k] belongs to handles[k] and rows[k]. Numbers are traced from 1: group 0, row 4
        // appears as 1 and 5.
        for (std::size_t k = handles.size(); k-- > 0;) {
          if (Failed(errors[k]))
            TraceOpc(kRemoveItemFailedText, {n + 1, rows[k] + 1, static_cast<std::uint32_t>(errors[k])});
        }
      }
      FreeTaskMemory(errors);
    }
    if (group.pGroupStateMgt != nullptr) {
      // The pointers themselves tell the versions apart: a data object exists for 1.0 groups, a
      // connection point for 2.0 groups. Each notification is cancelled before the interface
      // needed to cancel it is released.
      if (group.pDataObject != nullptr) {
        group.pDataObject->DUnadvise(group.writeAdviseConnection);
        group.pDataObject->DUnadvise(group.adviseConnection);
        ReleaseHeld(group.pAdviseSink);
        ReleaseHeld(group.pDataObject);
      }
      if (group.pConnectionPoint != nullptr) group.pConnectionPoint->Unadvise(group.adviseConnection);
      ReleaseCallbackInterfaces(group);
    }
    ReleaseGroupInterfaces(group);
    // Needs pServer, so it comes before ReleaseServer, which may end the connection.
    if (group.groupAdded && connection->pServer != nullptr) {
      const HRESULT removed = connection->pServer->RemoveGroup(group.hServerGroup, 0);
      if (Failed(removed)) TraceOpc(kRemoveGroupFailedText, {n + 1, static_cast<std::uint32_t>(removed)});
    }
    // The URL tags and virtual groups stay: they are the scan's, which empties them itself.
    ReleaseServer(group.serverKey);
  }
  // Last, because the steps above still read serverKey, hServerGroup and the advise numbers from
  // the group.
  group = OpcClientGroup{};
}

}  // namespace zorvik
