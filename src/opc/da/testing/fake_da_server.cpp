/*
 * Plays an OPC DA server on a thread of its own, with items, failures and offered interfaces set
 * by a script. Start registers the class and runs a message loop; the factory then makes server
 * objects, these make groups, and all of them share one State with the test's thread. Values are
 * kept as text with a version number, and a group compares that number with the one it last sent
 * to find what changed. Nothing is sent on a timer: PostDataChanges posts a message, and the
 * server thread then lets each group send. Calls are logged in order, and live objects are
 * counted.
 */
#include "opc/da/testing/fake_da_server.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>

#include "platform/com/com_object.h"
#include "platform/com/com_runtime.h"
#include "platform/com/connection_point.h"
#include "platform/com/data_object.h"
#include "platform/com/guid_functions.h"
#include "platform/com/opc_stream.h"
#include "platform/com/safe_array.h"
#include "platform/com/task_memory.h"
#include "platform/win/registry.h"
#include "platform/win/thread.h"
#include "platform/win/window.h"

namespace zorvik::test {

namespace {

constexpr char16_t kControlClass[] = u"ZorvikFakeDaControl";
// Posted to the control window by PostDataChanges; its handler makes the groups send on the
// server's thread.
constexpr std::uint32_t kDataChangeMessage = WM_USER + 1;

// Makes an array in COM task memory, which the receiver of an out parameter frees with
// CoTaskMemFree. A count of 0 still allocates one element, so the block has a nonzero size. The
// elements are constructed in place, because the raw memory would otherwise hold no valid VARIANT
// or null pointer.
template <typename T>
T* TaskArray(std::size_t count) {
  auto* array = static_cast<T*>(CoTaskMemAlloc(sizeof(T) * std::max<std::size_t>(count, 1)));
  for (std::size_t i = 0; i < count; ++i) new (&array[i]) T();
  return array;
}

// Copies text into task memory with its terminator: u"AB" takes three units, six bytes.
char16_t* TaskText(std::u16string_view text) {
  auto* copy = static_cast<char16_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
  std::copy(text.begin(), text.end(), copy);
  copy[text.size()] = u'\0';
  return copy;
}

// An array of `vt` holding the one value that `text` gives.
HRESULT ArrayOfOne(const VARIANT& text, VARTYPE vt, VARIANT* value) {
  // The element type is the array type without its flags: VT_ARRAY | VT_I4 converts the text to
  // VT_I4 and makes a vector of VT_I4.
  VARIANT element;
  const HRESULT converted = VariantChangeType(&element, &text, 0, vt & VT_TYPEMASK);
  if (Failed(converted)) return converted;
  SAFEARRAY* array = SafeArrayCreateVector(vt & VT_TYPEMASK, 0, 1);
  const std::int32_t index = 0;
  // SafeArrayPutElement takes a BSTR itself but a pointer to any other value; the union's members
  // share one address, so the address of llVal serves for the other types. The array gets its own
  // copy, so the element is cleared afterwards.
  SafeArrayPutElement(array, &index, element.vt == VT_BSTR ? static_cast<const void*>(element.bstrVal) : &element.llVal);
  VariantClear(&element);
  value->vt = vt;
  // The array now belongs to the VARIANT, and clearing that frees it.
  value->parray = array;
  return kSOk;
}

// True unless the script lists this interface's IID as missing.
template <typename Interface>
bool Has(const FakeDaScript& script) {
  return std::none_of(script.missingInterfaces.begin(), script.missingInterfaces.end(),
                      [](const IID& iid) { return iid == InterfaceId<Interface>::value; });
}

}  // namespace

// What the server's objects share with the test's thread. The objects hold it through a
// shared_ptr, so it outlives whichever of them is released last. The lock is not recursive and the
// methods below take it themselves, so none of them may be called while it is held.
struct FakeDaServer::State {
  mutable std::mutex lock;
  FakeDaScript script;
  std::vector<FakeDaItem> items;
  std::vector<std::uint64_t> versions;  // per item, raised by each change
  std::vector<std::string> log;
  int live = 0;
  std::uint32_t nextCancelId = 0;
  std::vector<class FakeGroup*> groups;  // server thread only

  // Gives a copy, so one call works with one consistent script even if a test replaces it
  // meanwhile.
  FakeDaScript Script() {
    std::lock_guard guard(lock);
    return script;
  }
  void Log(std::string call) {
    std::lock_guard guard(lock);
    log.push_back(std::move(call));
  }
  void Live(int change) {
    std::lock_guard guard(lock);
    live += change;
  }
  // Gives the item's index, or nothing for a null, refused or unknown ID. The refusal list is
  // checked first, so a script can hide an item that exists. The index stays valid, since no item
  // is added or removed after construction.
  std::optional<std::size_t> FindItem(const char16_t* itemId) {
    if (itemId == nullptr) return std::nullopt;
    std::lock_guard guard(lock);
    if (std::count(script.refusedItemIds.begin(), script.refusedItemIds.end(), std::u16string(itemId)) > 0) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].itemId == itemId) return i;
    }
    return std::nullopt;
  }
  // The item's value in `type` (its canonical type for VT_EMPTY), its quality and version.
  HRESULT Value(std::size_t index, VARTYPE type, VARIANT* value, std::uint16_t* quality, std::uint64_t* version) {
    // One lock covers the whole method, so the value, quality and version belong to the same state
    // of the item.
    std::lock_guard guard(lock);
    const FakeDaItem& item = items[index];
    VARIANT text;
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(std::u16string_view(item.value));
    // An item of canonical type VT_R8 gives VT_R8 for VT_EMPTY, but VT_I4 when VT_I4 is asked for.
    const VARTYPE wanted = type == VT_EMPTY ? item.canonicalType : type;
    const HRESULT result = (wanted & VT_ARRAY) != 0 ? ArrayOfOne(text, wanted, value)
                                                    : VariantChangeType(value, &text, 0, wanted);
    VariantClear(&text);
    if (quality != nullptr) *quality = item.quality;
    // The version is given even when the conversion failed, so a sender marks that version as sent
    // and reports the error once, not on each round.
    if (version != nullptr) *version = versions[index];
    return result;
  }
  // Gives the number and then raises it, so the first call returns the script's firstCancelId.
  // IOPCAsyncIO::Refresh draws its transaction IDs from the same counter.
  std::uint32_t NextCancelId() {
    std::lock_guard guard(lock);
    return nextCancelId++;
  }
};

// One group of the server: its items, its state and the ways its data reaches the client. It
// implements the 1.0 and the 2.0 interfaces together, but a client can obtain just those that the
// constructor registers. The server object holds one reference and the client its own, so the
// group can outlive its removal. Its members are used on the server's thread, and the shared data
// goes through State.
class FakeGroup final : public ComObject,
                        public ComPart<IOPCGroupStateMgt>,
                        public ComPart<IOPCItemMgt>,
                        public ComPart<IOPCSyncIO>,
                        public ComPart<IOPCAsyncIO2>,
                        public ComPart<IOPCAsyncIO> {
 public:
  FakeGroup(std::shared_ptr<FakeDaServer::State> state, std::u16string name, int active, std::uint32_t rate,
            OPCHANDLE clientHandle, OPCHANDLE serverHandle)
      : ComPart<IOPCGroupStateMgt>(this),
        ComPart<IOPCItemMgt>(this),
        ComPart<IOPCSyncIO>(this),
        ComPart<IOPCAsyncIO2>(this),
        ComPart<IOPCAsyncIO>(this),
        m_state(std::move(state)),
        m_points(this, {{InterfaceId<IOPCDataCallback>::value, 1}}),
        m_dataObject(this, {OpcStreamClipboardFormat(OpcStreamFormat::kDataTime),
                            OpcStreamClipboardFormat(OpcStreamFormat::kData),
                            OpcStreamClipboardFormat(OpcStreamFormat::kWriteComplete)}),
        m_name(std::move(name)),
        m_active(active),
        m_rate(rate),
        m_clientHandle(clientHandle),
        m_serverHandle(serverHandle) {
    // The script is read once here, so a later SetScript changes the interfaces of new groups but
    // not of this one.
    const FakeDaScript script = m_state->Script();
    if (Has<IOPCGroupStateMgt>(script)) AddInterface(InterfaceId<IOPCGroupStateMgt>::value, static_cast<IOPCGroupStateMgt*>(this));
    if (Has<IOPCItemMgt>(script)) AddInterface(InterfaceId<IOPCItemMgt>::value, static_cast<IOPCItemMgt*>(this));
    if (Has<IOPCSyncIO>(script)) AddInterface(InterfaceId<IOPCSyncIO>::value, static_cast<IOPCSyncIO*>(this));
    // A group offers either the 2.0 pair (IOPCAsyncIO2 with connection points) or the 1.0 pair
    // (IOPCAsyncIO with a data object), so a client cannot subscribe both ways.
    if (script.version2) {
      if (Has<IOPCAsyncIO2>(script)) AddInterface(InterfaceId<IOPCAsyncIO2>::value, static_cast<IOPCAsyncIO2*>(this));
      if (Has<IConnectionPointContainer>(script)) AddInterface(InterfaceId<IConnectionPointContainer>::value, &m_points);
    } else {
      if (Has<IOPCAsyncIO>(script)) AddInterface(InterfaceId<IOPCAsyncIO>::value, static_cast<IOPCAsyncIO*>(this));
      if (Has<IDataObject>(script)) AddInterface(InterfaceId<IDataObject>::value, &m_dataObject);
    }
    m_state->Live(1);
    m_state->groups.push_back(this);
  }
  ~FakeGroup() override {
    // Leaving the list here is how the control window's handler learns that a group is gone.
    std::erase(m_state->groups, this);
    m_state->Live(-1);
  }

  // Every reference the client gives back, with the sinks still advised at that moment.
  void OnReleased(std::uint32_t) override {
    // The sinks come with a reference each, so they are released again once they are counted.
    const std::vector<IUnknown*> advised = Sinks();
    int sinks = static_cast<int>(advised.size());
    for (IUnknown* sink : advised) sink->Release();
    // A 1.0 client that still has both of these streams advised is logged as "sinks=2"; one that
    // has unadvised both gives "sinks=0".
    for (const OpcStreamFormat format : {OpcStreamFormat::kDataTime, OpcStreamFormat::kWriteComplete}) {
      if (IAdviseSink* sink = m_dataObject.Sink(OpcStreamClipboardFormat(format))) {
        ++sinks;
        sink->Release();
      }
    }
    m_state->Log("FakeGroup::Release sinks=" + std::to_string(sinks));
  }

  OPCHANDLE ServerHandle() const { return m_serverHandle; }
  const std::u16string& Name() const { return m_name; }

  // IOPCGroupStateMgt
  HRESULT GetState(std::uint32_t* rate, int* active, char16_t** name, std::int32_t* timeBias, float* deadband,
                   LCID* lcid, OPCHANDLE* clientHandle, OPCHANDLE* serverHandle) override {
    m_state->Log("IOPCGroupStateMgt::GetState");
    if (!rate || !active || !name || !timeBias || !deadband || !lcid || !clientHandle || !serverHandle) {
      return kEPointer;
    }
    *rate = m_rate;
    *active = m_active;
    *name = TaskText(m_name);
    *timeBias = m_timeBias;
    *deadband = m_deadband;
    *lcid = m_lcid;
    *clientHandle = m_clientHandle;
    *serverHandle = m_serverHandle;
    return kSOk;
  }
  HRESULT SetState(std::uint32_t* requestedRate, std::uint32_t* revisedRate, int* active, std::int32_t* timeBias,
                   float* deadband, LCID* lcid, OPCHANDLE* clientHandle) override {
    m_state->Log("IOPCGroupStateMgt::SetState");
    const FakeDaScript script = m_state->Script();
    // A scripted failure comes before any change, so the group keeps its old state.
    if (Failed(script.setStateFailure)) return script.setStateFailure;
    // A null argument leaves its property as it was. A rate set in the script beats the requested
    // one: a request for 100 with a scripted 250 gives 250, and with a scripted 0 gives 100.
    if (requestedRate != nullptr) m_rate = script.revisedRate != 0 ? script.revisedRate : *requestedRate;
    // The rate in force is reported even when the caller asked for no new one.
    if (revisedRate != nullptr) *revisedRate = m_rate;
    if (active != nullptr) m_active = *active;
    if (timeBias != nullptr) m_timeBias = *timeBias;
    if (deadband != nullptr) m_deadband = *deadband;
    if (lcid != nullptr) m_lcid = *lcid;
    if (clientHandle != nullptr) m_clientHandle = *clientHandle;
    return kSOk;
  }
  HRESULT SetName(const char16_t*) override { return kENotImpl; }
  HRESULT CloneGroup(const char16_t*, const IID&, IUnknown**) override { return kENotImpl; }

  // IOPCItemMgt
  HRESULT AddItems(std::uint32_t count, OPCITEMDEF* definitions, OPCITEMRESULT** results, HRESULT** errors) override {
    m_state->Log("IOPCItemMgt::AddItems");
    if (results == nullptr || errors == nullptr) return kEPointer;
    *results = nullptr;
    *errors = nullptr;
    const FakeDaScript script = m_state->Script();
    if (Failed(script.addItemsFailure)) return script.addItemsFailure;
    if (count == 0 || definitions == nullptr) return kEInvalidArg;
    *results = TaskArray<OPCITEMRESULT>(count);
    *errors = TaskArray<HRESULT>(count);
    // One refused item does not stop the others. With the second of three IDs unknown in a new
    // group, the first and third get handles 1 and 2, the second error is OPC_E_UNKNOWNITEMID and
    // the call returns S_FALSE.
    HRESULT overall = kSOk;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::optional<std::size_t> index = m_state->FindItem(definitions[i].szItemID);
      if (!index) {
        (*errors)[i] = OPC_E_UNKNOWNITEMID;
        overall = kSFalse;
        continue;
      }
      // Handles count up from 1 and are not given out again after RemoveItems, so a stale handle
      // cannot reach a newer item.
      const OPCHANDLE serverHandle = m_nextItemHandle++;
      // The last field, sentVersion, starts at 0 while item versions start at 1, so a new active
      // item is sent in the next round of changes.
      m_items.push_back({serverHandle, definitions[i].hClient, *index, definitions[i].bActive != 0,
                         definitions[i].vtRequestedDataType, 0});
      (*results)[i].hServer = serverHandle;
      (*results)[i].vtCanonicalDataType = m_state->items[*index].canonicalType;
      (*results)[i].dwAccessRights = OPC_READABLE | OPC_WRITEABLE;
    }
    return overall;
  }
  HRESULT ValidateItems(std::uint32_t, OPCITEMDEF*, int, OPCITEMRESULT**, HRESULT**) override { return kENotImpl; }
  HRESULT RemoveItems(std::uint32_t count, OPCHANDLE* handles, HRESULT** errors) override {
    m_state->Log("IOPCItemMgt::RemoveItems");
    // Erasing shifts the later positions, which is harmless because PerItem searches anew for each
    // handle. A handle listed twice is removed the first time and gets OPC_E_INVALIDHANDLE the
    // second time.
    return PerItem(count, handles, errors, [&](std::uint32_t, std::size_t at) {
      m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(at));
      return kSOk;
    });
  }
  HRESULT SetActiveState(std::uint32_t count, OPCHANDLE* handles, int active, HRESULT** errors) override {
    m_state->Log("IOPCItemMgt::SetActiveState");
    return PerItem(count, handles, errors, [&](std::uint32_t, std::size_t at) {
      m_items[at].active = active != 0;
      // Forgetting the sent version makes a reactivated item deliver its current value again,
      // changed or not.
      m_items[at].sentVersion = 0;
      return kSOk;
    });
  }
  HRESULT SetClientHandles(std::uint32_t, OPCHANDLE*, OPCHANDLE*, HRESULT**) override { return kENotImpl; }
  HRESULT SetDatatypes(std::uint32_t, OPCHANDLE*, VARTYPE*, HRESULT**) override { return kENotImpl; }
  HRESULT CreateEnumerator(const IID&, IUnknown**) override { return kENotImpl; }

  // IOPCSyncIO
  HRESULT Read(OPCDATASOURCE, std::uint32_t count, OPCHANDLE* handles, OPCITEMSTATE** states,
               HRESULT** errors) override {
    m_state->Log("IOPCSyncIO::Read");
    if (states == nullptr) return kEPointer;
    *states = TaskArray<OPCITEMSTATE>(count);
    FileTime now;
    CoFileTimeNow(&now);
    // A failed conversion becomes that item's error and turns the result into S_FALSE. The version
    // is not asked for, so a synchronous read does not count as delivery and a pending change is
    // still sent.
    return PerItem(count, handles, errors, [&](std::uint32_t i, std::size_t at) {
      OPCITEMSTATE& state = (*states)[i];
      state.hClient = m_items[at].clientHandle;
      state.ftTimeStamp = now;
      return m_state->Value(m_items[at].itemIndex, m_items[at].requestedType, &state.vDataValue, &state.wQuality,
                            nullptr);
    });
  }
  HRESULT Write(std::uint32_t count, OPCHANDLE* handles, VARIANT* values, HRESULT** errors) override {
    m_state->Log("IOPCSyncIO::Write");
    // The scripted write failure refuses the whole call before any item is touched; the
    // asynchronous Write does not look at it.
    if (const HRESULT failure = m_state->Script().writeFailure; Failed(failure)) return failure;
    return WriteValues(count, handles, values, errors);
  }

  // IOPCAsyncIO2: answered through the callback during the call.
  HRESULT Read(std::uint32_t count, OPCHANDLE* handles, std::uint32_t transactionId, std::uint32_t* cancelId,
               HRESULT** errors) override {
    m_state->Log("IOPCAsyncIO2::Read");
    if (cancelId == nullptr) return kEPointer;
    // Positions of the items whose handles were found. Unknown handles get their error in the
    // array and are left out of the reply, and with no valid handle there is no reply at all.
    std::vector<std::size_t> chosen;
    const HRESULT result = PerItem(count, handles, errors, [&](std::uint32_t, std::size_t at) {
      chosen.push_back(at);
      return kSOk;
    });
    if (Failed(result)) return result;
    *cancelId = m_state->NextCancelId();
    // The cancel ID is written first, because OnReadComplete arrives before this call returns. The
    // reply also marks the versions as sent, so the next round of changes does not repeat them.
    Callback(transactionId, chosen, &IOPCDataCallback::OnReadComplete);
    return result;
  }
  HRESULT Write(std::uint32_t count, OPCHANDLE* handles, VARIANT* values, std::uint32_t transactionId,
                std::uint32_t* cancelId, HRESULT** errors) override {
    m_state->Log("IOPCAsyncIO2::Write");
    if (cancelId == nullptr) return kEPointer;
    // The values are stored before the sinks hear of it. The result, S_OK or S_FALSE, then serves
    // both as the callback's master error and as this call's return value.
    const HRESULT result = WriteValues(count, handles, values, errors);
    if (Failed(result)) return result;
    *cancelId = m_state->NextCancelId();
    for (IUnknown* sink : Sinks()) {
      std::vector<OPCHANDLE> clients;
      // The callback speaks in the client's handles, so the server handles are translated; an
      // unknown one becomes 0, with its error at the same index.
      for (std::uint32_t i = 0; i < count; ++i) clients.push_back(ClientOf(handles[i]));
      reinterpret_cast<IOPCDataCallback*>(sink)->OnWriteComplete(transactionId, m_clientHandle, result, count,
                                                                 clients.data(), *errors);
      sink->Release();
    }
    return result;
  }
  HRESULT Refresh2(OPCDATASOURCE, std::uint32_t transactionId, std::uint32_t* cancelId) override {
    m_state->Log("IOPCAsyncIO2::Refresh2");
    if (cancelId == nullptr) return kEPointer;
    if (!m_active) return kEFail;
    *cancelId = m_state->NextCancelId();
    // A refresh sends the active items whatever their versions. With none active the call succeeds
    // without a callback.
    Callback(transactionId, ActiveItems(), &IOPCDataCallback::OnDataChange);
    return kSOk;
  }
  HRESULT Cancel2(std::uint32_t) override {
    m_state->Log("IOPCAsyncIO2::Cancel2");
    return kEFail;  // every request is done before its call returns
  }
  HRESULT SetEnable(int enable) override {
    m_state->Log("IOPCAsyncIO2::SetEnable");
    m_enabled = enable != 0;
    return kSOk;
  }
  HRESULT GetEnable(int* enable) override {
    if (enable == nullptr) return kEPointer;
    *enable = m_enabled;
    return kSOk;
  }

  // IOPCAsyncIO: answered through the streams during the call.
  HRESULT Read(std::uint32_t, OPCDATASOURCE, std::uint32_t, OPCHANDLE*, std::uint32_t*, HRESULT**) override {
    return kENotImpl;
  }
  HRESULT Write(std::uint32_t, std::uint32_t, OPCHANDLE*, VARIANT*, std::uint32_t*, HRESULT**) override {
    return kENotImpl;
  }
  HRESULT Refresh(std::uint32_t connection, OPCDATASOURCE, std::uint32_t* transactionId) override {
    m_state->Log("IOPCAsyncIO::Refresh");
    if (transactionId == nullptr) return kEPointer;
    // The connection number is used as a clipboard format here: it looks up the sink and then
    // selects the stream's format.
    IAdviseSink* sink = m_dataObject.Sink(connection);
    if (sink == nullptr) return kEInvalidArg;
    // This lookup just tests that a sink exists; Stream fetches its own reference.
    sink->Release();
    *transactionId = m_state->NextCancelId();
    // The transaction ID is stored before the stream goes out, since the data reaches the sink
    // during this call.
    Stream(*transactionId, ActiveItems(), connection);
    return kSOk;
  }
  HRESULT Cancel(std::uint32_t) override { return kEFail; }

  // The changed values of the active items, to every sink; on the server's thread.
  void SendChanges() {
    if (!m_active) return;
    std::vector<std::size_t> changed;
    for (std::size_t at = 0; at < m_items.size(); ++at) {
      std::uint64_t version = 0;
      VARIANT ignored;
      // Called for the version; the value itself is dropped, as the senders below read it again in
      // the requested type.
      m_state->Value(m_items[at].itemIndex, VT_EMPTY, &ignored, nullptr, &version);
      VariantClear(&ignored);
      // A new item has sent version 0 against version 1 and is sent, which sets 1. It then stays
      // quiet until SetValue or a write raises the version to 2.
      if (m_items[at].active && version != m_items[at].sentVersion) changed.push_back(at);
    }
    if (changed.empty()) return;
    // While the server waits in a callback it runs the client's releases, so this group may be gone after it.
    const std::weak_ptr<bool> alive = m_alive;
    // Transaction ID 0 tells the client that this is a subscription's data and not the answer to a
    // request.
    Callback(0, changed, &IOPCDataCallback::OnDataChange);
    if (alive.expired()) return;
    // Both ways are tried, and each returns without sending when it has no sink.
    Stream(0, changed, OpcStreamClipboardFormat(OpcStreamFormat::kDataTime));
  }

 private:
  // An item as this group sees it. itemIndex points into the shared item list, a requestedType of
  // VT_EMPTY means the item's canonical type, and a sentVersion of 0 means that nothing counts as
  // sent.
  struct GroupItem {
    OPCHANDLE serverHandle;
    OPCHANDLE clientHandle;
    std::size_t itemIndex;
    bool active;
    VARTYPE requestedType;
    std::uint64_t sentVersion;
  };
  using CallbackMethod = HRESULT (IOPCDataCallback::*)(std::uint32_t, OPCHANDLE, HRESULT, HRESULT, std::uint32_t,
                                                      OPCHANDLE*, VARIANT*, std::uint16_t*, FileTime*, HRESULT*);

  // Runs the action for each handle with the handle's index and the item's current position, and
  // collects the results in a task-memory array for the caller. An unknown handle gets
  // OPC_E_INVALIDHANDLE and the rest go on: handles {1, 9} with just 1 known give {S_OK,
  // OPC_E_INVALIDHANDLE} and S_FALSE. Null arguments or a count of 0 fail the call before the
  // array is made.
  template <typename Action>
  HRESULT PerItem(std::uint32_t count, OPCHANDLE* handles, HRESULT** errors, Action action) {
    if (errors == nullptr || handles == nullptr) return kEPointer;
    if (count == 0) return kEInvalidArg;
    *errors = TaskArray<HRESULT>(count);
    HRESULT overall = kSOk;
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto found = std::find_if(m_items.begin(), m_items.end(),
                                      [&](const GroupItem& item) { return item.serverHandle == handles[i]; });
      (*errors)[i] = found == m_items.end() ? OPC_E_INVALIDHANDLE : action(i, found - m_items.begin());
      if ((*errors)[i] != kSOk) overall = kSFalse;
    }
    return overall;
  }
  // Stores client values into the shared items, so a write through one group is a change for every
  // group that holds the item.
  HRESULT WriteValues(std::uint32_t count, OPCHANDLE* handles, VARIANT* values, HRESULT** errors) {
    if (values == nullptr) return kEPointer;
    return PerItem(count, handles, errors, [&](std::uint32_t i, std::size_t at) {
      VARIANT text;
      // Items keep their value as text, so whatever type was written is turned into a string
      // first; a value without a string form gets OPC_E_BADTYPE and changes nothing.
      const HRESULT changed = VariantChangeType(&text, &values[i], 0, VT_BSTR);
      if (Failed(changed)) return OPC_E_BADTYPE;
      // Taken after the conversion and held until the value, its type and its version have changed
      // together, so no reader sees a new value under an old version.
      std::lock_guard guard(m_state->lock);
      m_state->items[m_items[at].itemIndex].value = std::u16string(BstrView(text.bstrVal));
      // Keeps the type the client sent, which the stored text no longer shows; a test reads it
      // through Item.
      m_state->items[m_items[at].itemIndex].writtenType = values[i].vt;
      // The raised version makes the next round of changes report the written value, to the
      // writing group as well.
      ++m_state->versions[m_items[at].itemIndex];
      VariantClear(&text);
      return kSOk;
    });
  }
  OPCHANDLE ClientOf(OPCHANDLE serverHandle) const {
    for (const GroupItem& item : m_items) {
      if (item.serverHandle == serverHandle) return item.clientHandle;
    }
    return 0;
  }
  // Positions into m_items, to be used before an item is removed, as a removal shifts them.
  std::vector<std::size_t> ActiveItems() const {
    std::vector<std::size_t> active;
    for (std::size_t at = 0; at < m_items.size(); ++at) {
      if (m_items[at].active) active.push_back(at);
    }
    return active;
  }
  // The advised 2.0 sinks, each with a reference that the caller must release.
  std::vector<IUnknown*> Sinks() const {
    const ConnectionPoint* point = m_points.Point(InterfaceId<IOPCDataCallback>::value);
    return point != nullptr ? point->Sinks() : std::vector<IUnknown*>{};
  }
  // Sends the chosen items to each 2.0 sink in one call. OnDataChange and OnReadComplete have the
  // same signature, so the method pointer decides which of them the client sees.
  void Callback(std::uint32_t transactionId, const std::vector<std::size_t>& chosen, CallbackMethod method) {
    const std::vector<IUnknown*> sinks = Sinks();
    // Without a sink nothing is marked as sent, so the changes wait for a client that advises
    // later. The references are given back on this path too.
    if (sinks.empty() || chosen.empty()) {
      for (IUnknown* sink : sinks) sink->Release();
      return;
    }
    const std::size_t count = chosen.size();
    std::vector<OPCHANDLE> clients(count);
    std::vector<VARIANT> values(count);
    std::vector<std::uint16_t> qualities(count);
    std::vector<FileTime> times(count);
    std::vector<HRESULT> errors(count);
    HRESULT masterQuality = kSOk;
    HRESULT masterError = kSOk;
    const OPCHANDLE clientGroup = m_clientHandle;  // the group may be released during the first call
    FileTime now;
    CoFileTimeNow(&now);
    // All that the calls need is gathered into locals before the first one, so the loop over the
    // sinks does not touch the group.
    for (std::size_t k = 0; k < count; ++k) {
      GroupItem& item = m_items[chosen[k]];
      clients[k] = item.clientHandle;
      // Also records the version now being sent, which keeps SendChanges from sending it again.
      errors[k] = m_state->Value(item.itemIndex, item.requestedType, &values[k], &qualities[k], &item.sentVersion);
      times[k] = now;
      if (errors[k] != kSOk) masterError = kSFalse;
      // The mask keeps the two main quality bits: 0xD8 becomes 0xC0 and counts as good, while
      // 0x40, uncertain, makes the master quality S_FALSE.
      if ((qualities[k] & OPC_QUALITY_MASK) != OPC_QUALITY_GOOD) masterQuality = kSFalse;
    }
    for (IUnknown* sink : sinks) {
      (reinterpret_cast<IOPCDataCallback*>(sink)->*method)(transactionId, clientGroup, masterQuality, masterError,
                                                           static_cast<std::uint32_t>(count), clients.data(),
                                                           values.data(), qualities.data(), times.data(),
                                                           errors.data());
      sink->Release();
    }
    // The values stay the server's during the calls and are freed after the last sink, so a sink
    // that wants to keep one must copy it.
    for (VARIANT& value : values) VariantClear(&value);
  }
  // Sends the chosen items to the 1.0 sink of this clipboard format as one memory block. As in
  // Callback, without a sink the versions stay unsent.
  void Stream(std::uint32_t transactionId, const std::vector<std::size_t>& chosen, std::uint32_t format) {
    if (chosen.empty()) return;
    IAdviseSink* sink = m_dataObject.Sink(format);
    if (sink == nullptr) return;
    sink->Release();
    OpcStream stream;
    stream.clientGroup = m_clientHandle;
    stream.transactionId = transactionId;
    FileTime now;
    CoFileTimeNow(&now);
    for (const std::size_t at : chosen) {
      GroupItem& item = m_items[at];
      OpcStreamItem& entry = stream.items.emplace_back();
      entry.clientHandle = item.clientHandle;
      entry.timeStamp = now;
      m_state->Value(item.itemIndex, item.requestedType, &entry.value, &entry.quality, &item.sentVersion);
      // The type is taken from the converted value, so it describes what the entry really holds.
      entry.type = entry.value.vt;
    }
    // A format that is none of the OPC streams is written in the layout with time stamps.
    const std::optional<OpcStreamFormat> kind = OpcStreamFormatOf(format);
    HGLOBAL block = WriteOpcStream(kind.value_or(OpcStreamFormat::kDataTime), stream);
    if (block == nullptr) return;
    // Two items, stored as 02 00 00 00, become FF FF 00 00, a count of 65535 in a block that keeps
    // its size. A client's stream reader can be tested against that.
    if (m_state->Script().malformedStream) {
      auto* bytes = static_cast<std::uint8_t*>(GlobalLock(block));
      bytes[4] = 0xFF;  // an item count that does not fit
      bytes[5] = 0xFF;
    }
    m_dataObject.Send(format, block);
    // The block is still owned here after Send, so it is freed once the sink has been served.
    GlobalFree(block);
  }

  const std::shared_ptr<FakeDaServer::State> m_state;
  // Its value is never read; its lifetime is what counts. It goes with the group, so the weak_ptr
  // in SendChanges expires exactly when the group has been destroyed.
  const std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
  ConnectionPointContainer m_points;
  AdviseDataObject m_dataObject;
  std::u16string m_name;
  int m_active;
  std::uint32_t m_rate;
  OPCHANDLE m_clientHandle;
  const OPCHANDLE m_serverHandle;
  std::int32_t m_timeBias = 0;
  float m_deadband = 0;
  LCID m_lcid = 0;
  bool m_enabled = true;
  OPCHANDLE m_nextItemHandle = 1;
  std::vector<GroupItem> m_items;
};

// The object a client gets for the server's class. It keeps one reference to each group that was
// added and not removed, and finds groups by their server handle.
class FakeServerObject final : public ComObject, public ComPart<IOPCServer>, public ComPart<IOPCCommon> {
 public:
  explicit FakeServerObject(std::shared_ptr<FakeDaServer::State> state)
      : ComPart<IOPCServer>(this), ComPart<IOPCCommon>(this), m_state(std::move(state)) {
    const FakeDaScript script = m_state->Script();
    if (Has<IOPCServer>(script)) AddInterface(InterfaceId<IOPCServer>::value, static_cast<IOPCServer*>(this));
    if (Has<IOPCCommon>(script)) AddInterface(InterfaceId<IOPCCommon>::value, static_cast<IOPCCommon*>(this));
    CoFileTimeNow(&m_startTime);
    m_state->Live(1);
  }
  ~FakeServerObject() override {
    // Gives up the server's references; a group that the client still holds lives on until the
    // client releases it.
    for (FakeGroup* group : m_groups) group->ReleaseObject();
    m_state->Live(-1);
  }

  HRESULT AddGroup(const char16_t* name, int active, std::uint32_t requestedRate, OPCHANDLE clientGroup,
                   std::int32_t*, float*, LCID, OPCHANDLE* serverGroup, std::uint32_t* revisedRate, const IID& iid,
                   IUnknown** group) override {
    m_state->Log("IOPCServer::AddGroup");
    if (serverGroup == nullptr || revisedRate == nullptr || group == nullptr) return kEPointer;
    *group = nullptr;
    const FakeDaScript script = m_state->Script();
    // A request for 100 with a scripted 250 makes a group at 250, and the call then returns
    // OPC_S_UNSUPPORTEDRATE, which is still a success code; a scripted 0 accepts the request as it
    // is.
    const std::uint32_t rate = script.revisedRate != 0 ? script.revisedRate : requestedRate;
    auto* made = new FakeGroup(m_state, name != nullptr ? name : u"", active, rate, clientGroup, m_nextGroup++);
    // This reference is the server's own and is dropped by RemoveGroup or the destructor. It is
    // taken before the query, which adds the client's reference on success.
    made->AddRefObject();
    const HRESULT result = made->QueryObject(iid, reinterpret_cast<void**>(group));
    if (Failed(result)) {
      // The requested interface is not offered, so the only reference goes and the group with it;
      // its handle number stays used up.
      made->ReleaseObject();
      return result;
    }
    m_groups.push_back(made);
    *serverGroup = made->ServerHandle();
    *revisedRate = rate;
    return rate == requestedRate ? kSOk : OPC_S_UNSUPPORTEDRATE;
  }
  HRESULT GetErrorString(HRESULT, LCID, char16_t**) override { return kENotImpl; }
  HRESULT GetGroupByName(const char16_t*, const IID&, IUnknown**) override { return kENotImpl; }
  HRESULT GetStatus(OPCSERVERSTATUS** status) override {
    m_state->Log("IOPCServer::GetStatus");
    if (status == nullptr) return kEPointer;
    *status = nullptr;
    OPCSERVERSTATE state = OPC_STATUS_RUNNING;
    {
      // Works on the shared script and not on a copy, because the counters must go down for the
      // next call.
      std::lock_guard guard(m_state->lock);
      FakeDaScript& script = m_state->script;
      // Failures are used up before the not-running answers: with getStatusFailures 2 and
      // notRunningCalls 1, the first two calls fail, the third reports notRunningState and the
      // fourth reports a running server.
      if (script.getStatusFailures > 0) {
        --script.getStatusFailures;
        return script.getStatusFailure;
      }
      if (script.notRunningCalls > 0) {
        --script.notRunningCalls;
        state = script.notRunningState;
      }
    }
    *status = TaskArray<OPCSERVERSTATUS>(1);
    (*status)->ftStartTime = m_startTime;
    CoFileTimeNow(&(*status)->ftCurrentTime);
    (*status)->dwServerState = state;
    (*status)->dwGroupCount = static_cast<std::uint32_t>(m_groups.size());
    (*status)->wMajorVersion = 2;
    (*status)->szVendorInfo = TaskText(u"Zorvik test server");
    return kSOk;
  }
  HRESULT RemoveGroup(OPCHANDLE serverGroup, int force) override {
    m_state->Log("IOPCServer::RemoveGroup force=" + std::to_string(force));
    const auto found = std::find_if(m_groups.begin(), m_groups.end(),
                                    [&](FakeGroup* group) { return group->ServerHandle() == serverGroup; });
    if (found == m_groups.end()) return kEInvalidArg;
    // The pointer is saved first, since erasing invalidates the iterator.
    FakeGroup* group = *found;
    m_groups.erase(found);
    // Drops just the server's reference, so a client that still holds the group can go on using it
    // whatever the value of force, which is merely logged.
    group->ReleaseObject();
    return kSOk;
  }
  HRESULT CreateGroupEnumerator(OPCENUMSCOPE, const IID&, IUnknown**) override { return kENotImpl; }

  HRESULT SetLocaleID(LCID lcid) override {
    m_lcid = lcid;
    return kSOk;
  }
  HRESULT GetLocaleID(LCID* lcid) override {
    if (lcid == nullptr) return kEPointer;
    *lcid = m_lcid;
    return kSOk;
  }
  HRESULT QueryAvailableLocaleIDs(std::uint32_t*, LCID**) override { return kENotImpl; }
  HRESULT GetErrorString(HRESULT, char16_t**) override { return kENotImpl; }
  HRESULT SetClientName(const char16_t*) override {
    m_state->Log("IOPCCommon::SetClientName");
    return kSOk;
  }

 private:
  const std::shared_ptr<FakeDaServer::State> m_state;
  FileTime m_startTime;
  LCID m_lcid = 0;
  OPCHANDLE m_nextGroup = 1;
  std::vector<FakeGroup*> m_groups;
};

// Makes a new server object for each CreateInstance call; all of them work on the same State, so
// they share items, script and log.
class FakeFactory final : public ComObject, public ComPart<IClassFactory> {
 public:
  explicit FakeFactory(std::shared_ptr<FakeDaServer::State> state)
      : ComPart<IClassFactory>(this), m_state(std::move(state)) {
    AddInterface(kIidIClassFactory, static_cast<IClassFactory*>(this));
  }
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override {
    m_state->Log("IClassFactory::CreateInstance");
    if (outer != nullptr) return kClassENoAggregation;
    return Hand(new FakeServerObject(m_state), iid, object);
  }
  HRESULT LockServer(int) override { return kSOk; }

 private:
  const std::shared_ptr<FakeDaServer::State> m_state;
};

// What exists while the server runs. The server thread fills in the window and thread ID before it
// reports ready, and Start waits for that report, so other methods can read them afterwards.
struct FakeDaServer::Runner {
  std::thread thread;
  std::shared_ptr<Window> control;
  std::uint32_t threadId = 0;
};

FakeDaServer::FakeDaServer(RegistryStore& registry, std::vector<FakeDaItem> items, FakeDaScript script)
    : m_registry(registry), m_state(std::make_shared<State>()) {
  m_state->items = std::move(items);
  // Versions start at 1, which leaves 0 free to mean that a group has sent nothing yet.
  m_state->versions.assign(m_state->items.size(), 1);
  // Read before the script is moved away on the next line. A later SetScript does not reset this
  // counter.
  m_state->nextCancelId = script.firstCancelId;
  m_state->script = std::move(script);
}

FakeDaServer::~FakeDaServer() { Stop(); }

// Brings the server up and returns once its thread has reported whether the class is registered
// and the window exists. A call while it is running changes nothing and gives true.
bool FakeDaServer::Start() {
  if (m_runner) return true;
  // A GUID in braces takes 38 characters, and the terminator makes 39.
  char16_t clsidText[39];
  StringFromGUID2(kClsid, clsidText, 39);
  // Lets a client find the class ID from the ProgID. Stop leaves the entry in place.
  m_registry.SetString(std::u16string(u"HKEY_CLASSES_ROOT\\") + kProgId + u"\\CLSID", u"", clsidText);
  // The window class stays registered after Stop, so another start or a second fake server finds
  // it there.
  if (!WindowClass::IsRegistered(kControlClass)) WindowClass::Register(kControlClass);
  auto runner = std::make_unique<Runner>();
  std::promise<bool> ready;
  std::future<bool> started = ready.get_future();
  // Moving the unique_ptr into m_runner later does not move the Runner itself, so the thread can
  // keep this pointer.
  Runner* shared = runner.get();
  // The promise is a local of Start and is captured by reference; that holds because Start waits
  // for its value and the thread does not use it after setting it.
  runner->thread = std::thread([this, shared, &ready] {
    // In a single-threaded apartment the clients' calls are delivered through this thread's
    // message loop, so the groups need no lock for their own members.
    CoInitializeEx(nullptr, kCoinitApartmentThreaded);
    auto* factory = new FakeFactory(m_state);
    factory->AddRefObject();
    std::uint32_t cookie = 0;
    const HRESULT registered =
        CoRegisterClassObject(kClsid, static_cast<IClassFactory*>(factory), kClsctxLocalServer, 0, &cookie);
    shared->threadId = CurrentThreadId();
    // Created on this thread, so that posted messages are handled here, where the groups live.
    shared->control = Window::Create(kControlClass, u"fake DA server",
                                     [this](Window&, std::uint32_t message, std::uintptr_t, std::intptr_t) {
                                       if (message == kDataChangeMessage) {
                                         // A callback of one group may release the others.
                                         for (FakeGroup* group : std::vector(m_state->groups)) {
                                           // The loop runs over a copy, which may still name a
                                           // destroyed group. Just the pointer is compared, and it
                                           // is followed only while the live list contains it.
                                           if (std::ranges::find(m_state->groups, group) != m_state->groups.end())
                                             group->SendChanges();
                                         }
                                       }
                                       return std::intptr_t{0};
                                     });
    ready.set_value(Succeeded(registered) && shared->control != nullptr);
    if (Succeeded(registered)) {
      RunMessageLoop();
      // Revoked after the loop has ended and before the factory is released, so no new client is
      // directed to an object on its way out.
      CoRevokeClassObject(cookie);
    }
    factory->ReleaseObject();
    shared->control->Destroy();
    CoUninitialize();
  });
  const bool ok = started.get();
  m_runner = std::move(runner);
  if (!ok) Stop();
  return ok;
}

// Ends the message loop and waits for the thread. Calling it again, or without a start, does
// nothing.
void FakeDaServer::Stop() {
  if (!m_runner) return;
  // WM_QUIT goes to the queue of the thread that owns the window, which ends RunMessageLoop there.
  if (m_runner->control) m_runner->control->Post(WM_QUIT);
  // Must come before the reset: the thread uses the Runner until it ends, and destroying a
  // joinable std::thread terminates the program.
  m_runner->thread.join();
  m_runner.reset();
}

bool FakeDaServer::IsRunning() const { return m_runner != nullptr; }

std::uint32_t FakeDaServer::ThreadId() const { return m_runner ? m_runner->threadId : 0; }

// Replaces the whole script, including what is left of the failure counters. Calls see it from
// then on, but objects that already exist keep the interfaces they registered.
void FakeDaServer::SetScript(FakeDaScript script) {
  std::lock_guard guard(m_state->lock);
  m_state->script = std::move(script);
}

// Raises the version even when the text stays the same, so setting an equal value also counts as a
// change. Nothing is sent until PostDataChanges, and an unknown ID is ignored.
void FakeDaServer::SetValue(std::u16string_view itemId, std::u16string_view value) {
  std::lock_guard guard(m_state->lock);
  for (std::size_t i = 0; i < m_state->items.size(); ++i) {
    if (m_state->items[i].itemId == itemId) {
      m_state->items[i].value = value;
      ++m_state->versions[i];
    }
  }
}

// Gives a copy taken under the lock, or a default item for an unknown ID.
FakeDaItem FakeDaServer::Item(std::u16string_view itemId) const {
  std::lock_guard guard(m_state->lock);
  for (const FakeDaItem& item : m_state->items) {
    if (item.itemId == itemId) return item;
  }
  return {};
}

// Returns at once; the groups send later on the server's thread, so a test has to wait for the
// data. Without a running server nothing happens.
void FakeDaServer::PostDataChanges() {
  if (m_runner && m_runner->control) m_runner->control->Post(kDataChangeMessage);
}

std::vector<std::string> FakeDaServer::CallLog() const {
  std::lock_guard guard(m_state->lock);
  return m_state->log;
}

// Counts server objects and groups, not the factory: one server with one group gives 2, and 0
// means that the client has released everything.
int FakeDaServer::LiveObjects() const {
  std::lock_guard guard(m_state->lock);
  return m_state->live;
}

}  // namespace zorvik::test
