/*
 * Exercises the fake server from the side of a COM client: each test connects through the registry
 * and class factory, adds a group and checks codes, deliveries and the call log. The fixture puts
 * the test thread in a single-threaded apartment, so the server's callbacks reach the sink on that
 * same thread, either inside a client call or while the test pumps messages. The sink turns both
 * callback styles into one record, which the tests compare after each call. References have to be
 * given back before the fixture closes the apartment and compares the count of live task memory
 * blocks.
 */
#include "opc/da/testing/fake_da_server.h"

#include <gtest/gtest.h>

#include "platform/com/com_object.h"
#include "platform/com/com_runtime.h"
#include "platform/com/connection_point.h"
#include "platform/com/data_object.h"
#include "platform/com/opc_stream.h"
#include "platform/com/task_memory.h"
#include "platform/win/registry.h"
#include "platform/win/thread.h"
#include "platform/win/window.h"
#include "testing/test_files.h"
#include "util/wide_text.h"

namespace zorvik::test {
namespace {

// Upper limit for a wait on a message; a callback that never arrives then fails the test rather
// than hanging it.
constexpr std::uint32_t kGenerousMs = 20000;

// What reached the client's sink, and on which thread.
struct Delivery {
  std::uint32_t transactionId = 0;
  std::vector<std::pair<OPCHANDLE, std::u16string>> values;  // client handle, value as text
  std::uint32_t threadId = 0;
  // Filled only when a 1.0 stream cannot be read; transactionId and values then keep their
  // defaults.
  std::u16string streamError;
};

// Brings a value of any type to text so that deliveries compare as strings. A value that cannot be
// converted becomes "?", which shows up as a mismatch. A true VT_BOOL comes out as "-1", the
// number behind VARIANT_TRUE.
std::u16string Text(const VARIANT& value) {
  VARIANT text;
  if (Failed(VariantChangeType(&text, &value, 0, VT_BSTR))) return u"?";
  // The copy has to be made before VariantClear frees the string it is read from.
  std::u16string result(BstrView(text.bstrVal));
  VariantClear(&text);
  return result;
}

// One object answers both the 2.0 and the 1.0 callback interface, so both kinds of test share it.
// It is reference counted, and it writes to a vector it does not own, which must outlive it.
class ClientSink final : public ComObject, public ComPart<IOPCDataCallback>, public ComPart<IAdviseSink> {
 public:
  explicit ClientSink(std::vector<Delivery>& deliveries)
      : ComPart<IOPCDataCallback>(this), ComPart<IAdviseSink>(this), m_deliveries(deliveries) {
    // The casts matter because the two interfaces are separate bases, each with its own address
    // inside the object.
    AddInterface(InterfaceId<IOPCDataCallback>::value, static_cast<IOPCDataCallback*>(this));
    AddInterface(InterfaceId<IAdviseSink>::value, static_cast<IAdviseSink*>(this));
  }
  // The arrays belong to the caller and last only for the call, so handles and values are copied
  // out here. Qualities, times and item errors are not recorded.
  HRESULT OnDataChange(std::uint32_t transactionId, OPCHANDLE, HRESULT, HRESULT, std::uint32_t count,
                       OPCHANDLE* clients, VARIANT* values, std::uint16_t*, FileTime*, HRESULT*) override {
    Delivery& delivery = m_deliveries.emplace_back();
    delivery.transactionId = transactionId;
    delivery.threadId = CurrentThreadId();
    for (std::uint32_t i = 0; i < count; ++i) delivery.values.emplace_back(clients[i], Text(values[i]));
    return kSOk;
  }
  // Recorded exactly like a data change, so a delivery does not tell which of the two callbacks
  // brought it.
  HRESULT OnReadComplete(std::uint32_t transactionId, OPCHANDLE group, HRESULT quality, HRESULT error,
                         std::uint32_t count, OPCHANDLE* clients, VARIANT* values, std::uint16_t* qualities,
                         FileTime* times, HRESULT* errors) override {
    return OnDataChange(transactionId, group, quality, error, count, clients, values, qualities, times, errors);
  }
  HRESULT OnWriteComplete(std::uint32_t, OPCHANDLE, HRESULT, std::uint32_t, OPCHANDLE*, HRESULT*) override {
    return kSOk;
  }
  HRESULT OnCancelComplete(std::uint32_t, OPCHANDLE) override { return kSOk; }

  void OnDataChange(FORMATETC* format, STGMEDIUM* medium) override {
    // Added before the stream is parsed, so an unreadable stream still counts as a delivery; the
    // malformed stream check relies on that.
    Delivery& delivery = m_deliveries.emplace_back();
    delivery.threadId = CurrentThreadId();
    const std::optional<OpcStreamFormat> kind = OpcStreamFormatOf(format->cfFormat);
    OpcStreamReadResult read = ReadOpcStream(kind.value_or(OpcStreamFormat::kData), medium->hGlobal);
    if (!read.stream) {
      delivery.streamError = read.error;
      return;
    }
    delivery.transactionId = read.stream->transactionId;
    for (const OpcStreamItem& item : read.stream->items) delivery.values.emplace_back(item.clientHandle, Text(item.value));
  }
  void OnViewChange(std::uint32_t, std::int32_t) override {}
  void OnRename(IUnknown*) override {}
  void OnSave() override {}
  void OnClose() override {}

 private:
  std::vector<Delivery>& m_deliveries;
};

// The returned pointer carries a reference that the caller has to release. When a refusal is
// expected the result is null and may be dropped.
template <typename Interface>
Interface* Ask(IUnknown* object, HRESULT expected = kSOk) {
  Interface* asked = nullptr;
  EXPECT_EQ(object->QueryInterface(InterfaceId<Interface>::value, reinterpret_cast<void**>(&asked)), expected);
  return asked;
}

// One floating point, one boolean and one string item, so that conversion from text to the
// canonical type is tried for each.
std::vector<FakeDaItem> Items() {
  return {{u"Tank.Level", VT_R8, u"12.5"}, {u"Pump.Running", VT_BOOL, u"True"}, {u"Batch.Name", VT_BSTR, u"B-17"}};
}

// The client's side of one connection, made in the calling thread's apartment.
struct Connection {
  IOPCServer* server = nullptr;
  IOPCGroupStateMgt* group = nullptr;
  OPCHANDLE serverGroup = 0;
  std::uint32_t revisedRate = 0;

  // Goes from ProgID to CLSID, class factory, instance, IOPCServer and group, and returns the
  // first failure. Otherwise the result is AddGroup's own, which may be a success code other than
  // kSOk, such as OPC_S_UNSUPPORTEDRATE.
  HRESULT Connect(std::uint32_t rate = 1000) {
    CLSID clsid;
    if (HRESULT result = CLSIDFromProgID(FakeDaServer::kProgId, &clsid); Failed(result)) return result;
    IClassFactory* factory = nullptr;
    HRESULT result = CoGetClassObject(clsid, kClsctxLocalServer, nullptr, kIidIClassFactory,
                                      reinterpret_cast<void**>(&factory));
    if (Failed(result)) return result;
    // Created as plain IUnknown and asked for IOPCServer afterwards, so a server scripted to lack
    // that interface is refused at the QueryInterface step.
    IUnknown* instance = nullptr;
    result = factory->CreateInstance(nullptr, kIidIUnknown, reinterpret_cast<void**>(&instance));
    // Released before the result is looked at, so the failure path gives the factory back too.
    factory->Release();
    if (Failed(result)) return result;
    result = instance->QueryInterface(InterfaceId<IOPCServer>::value, reinterpret_cast<void**>(&server));
    instance->Release();
    if (Failed(result)) return result;
    // The group is created active, which PostDataChanges depends on, since only active groups send
    // their changes.
    return server->AddGroup(u"1", 1, rate, 0, nullptr, nullptr, 0, &serverGroup, &revisedRate,
                            InterfaceId<IOPCGroupStateMgt>::value, reinterpret_cast<IUnknown**>(&group));
  }
  // Returns the code for the whole call; kSFalse means that at least one item was refused, and
  // errors then tells which. The vector is left alone if the server hands back no error array.
  HRESULT AddItems(std::vector<std::u16string> ids, std::vector<HRESULT>* errors = nullptr) {
    IOPCItemMgt* items = Ask<IOPCItemMgt>(group);
    std::vector<OPCITEMDEF> definitions(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Borrowed from ids, which is this function's own copy and lives past the call.
      definitions[i].szItemID = ids[i].data();
      definitions[i].bActive = 1;
      // Handles are 0, 65536, 131072 and so on. All differ only above the low 16 bits, so a handle
      // cut to 16 bits would arrive as 0 and be noticed.
      definitions[i].hClient = static_cast<OPCHANDLE>(i << 16);
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* itemErrors = nullptr;
    const HRESULT result =
        items->AddItems(static_cast<std::uint32_t>(ids.size()), definitions.data(), &results, &itemErrors);
    if (errors != nullptr && itemErrors != nullptr) errors->assign(itemErrors, itemErrors + ids.size());
    // Both arrays are allocated by the callee and owned by the client. CoTaskMemFree accepts null,
    // so a call that failed whole needs no separate path.
    CoTaskMemFree(results);
    CoTaskMemFree(itemErrors);
    items->Release();
    return result;
  }
  // Connect can stop at any step, hence the null checks. As a local of the test body, a connection
  // is gone before TearDown closes the apartment its pointers belong to.
  ~Connection() {
    if (group != nullptr) group->Release();
    if (server != nullptr) server->Release();
  }
};

class FakeDaServerConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClassesRegistry(&registry);
    ASSERT_EQ(CoInitializeEx(nullptr, kCoinitApartmentThreaded), kSOk);
    blocksBefore = TaskMemoryLiveBlocks();
  }
  void TearDown() override {
    // The server goes first, while the registry it refers to and the client's apartment still
    // exist.
    fake.reset();
    CoUninitialize();
    SetClassesRegistry(nullptr);
    // Catches any array or string that a test received from the server and did not free.
    EXPECT_EQ(TaskMemoryLiveBlocks(), blocksBefore);
  }
  // Replaces the server of an earlier call, so a reference returned before is no longer valid
  // afterwards.
  FakeDaServer& Start(FakeDaScript script = {}) {
    fake = std::make_unique<FakeDaServer>(registry, Items(), std::move(script));
    EXPECT_TRUE(fake->Start());
    return *fake;
  }

  TempFolder folder;
  // Has to stay after folder, whose path it uses, and before fake, which holds a reference to it;
  // members are destroyed in reverse order.
  RegistryStore registry{folder / "registry.ini"};
  std::unique_ptr<FakeDaServer> fake;
  std::size_t blocksBefore = 0;
};

TEST_F(FakeDaServerConcurrency, CallbacksComeDuringTheClientsCallOrOnePerPumpOnTheClientsThread) {
  FakeDaServer& server = Start();
  std::vector<Delivery> deliveries;
  auto* sink = new ClientSink(deliveries);
  // The test's own reference keeps the sink alive whatever the server does with the one it took in
  // Advise.
  sink->AddRefObject();
  {
    Connection connection;
    ASSERT_EQ(connection.Connect(), kSOk);
    IConnectionPointContainer* container = Ask<IConnectionPointContainer>(connection.group);
    IConnectionPoint* point = nullptr;
    ASSERT_EQ(container->FindConnectionPoint(InterfaceId<IOPCDataCallback>::value, &point), kSOk);
    std::uint32_t cookie = 0;
    ASSERT_EQ(point->Advise(static_cast<IOPCDataCallback*>(sink), &cookie), kSOk);
    EXPECT_EQ(cookie, 1u);
    std::vector<HRESULT> errors;
    // The middle ID is unknown, so the call succeeds only in part. The refresh below then delivers
    // handles 0 and 2 << 16, with 1 << 16 absent.
    EXPECT_EQ(connection.AddItems({u"Tank.Level", u"Nowhere", u"Batch.Name"}, &errors), kSFalse);
    EXPECT_EQ(errors, (std::vector<HRESULT>{kSOk, OPC_E_UNKNOWNITEMID, kSOk}));

    // The server answers through the sink while the client waits in its own call.
    IOPCAsyncIO2* async = Ask<IOPCAsyncIO2>(connection.group);
    std::uint32_t cancelId = 0;
    ASSERT_EQ(async->Refresh2(OPC_DS_CACHE, 1, &cancelId), kSOk);
    EXPECT_EQ(cancelId, 1000u);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].transactionId, 1u);
    EXPECT_EQ(deliveries[0].values,
              (std::vector<std::pair<OPCHANDLE, std::u16string>>{{0, u"12.5"}, {2 << 16, u"B-17"}}));
    EXPECT_EQ(deliveries[0].threadId, CurrentThreadId());
    EXPECT_NE(deliveries[0].threadId, server.ThreadId());

    // Otherwise a callback waits for the client's pump, and one pump runs one call.
    for (const char16_t* level : {u"13", u"14"}) {
      // Only this item is marked changed, so the delivery holds one value although the group has
      // two items.
      server.SetValue(u"Tank.Level", level);
      server.PostDataChanges();
      ASSERT_TRUE(WaitForMessage(kGenerousMs));
      // Read after the wait, so the growth by one is the work of the pump alone.
      const std::size_t before = deliveries.size();
      EXPECT_TRUE(PumpOneMessage());
      ASSERT_EQ(deliveries.size(), before + 1);
      EXPECT_EQ(deliveries.back().values, (std::vector<std::pair<OPCHANDLE, std::u16string>>{{0, level}}));
      EXPECT_EQ(deliveries.back().threadId, CurrentThreadId());
    }

    EXPECT_EQ(point->Unadvise(cookie), kSOk);
    EXPECT_EQ(point->Unadvise(cookie), kConnectENoConnection);
    EXPECT_EQ(point->Advise(nullptr, &cookie), kEPointer);
    Ask<IOPCAsyncIO>(connection.group, kENoInterface);  // a 2.0 group has no 1.0 calls

    // A stopped server looks like a dead one, and its objects are gone.
    server.Stop();
    // Holds even though the client still has its proxies, which from here on only answer that they
    // are disconnected.
    EXPECT_EQ(server.LiveObjects(), 0);
    OPCSERVERSTATUS* status = nullptr;
    EXPECT_EQ(connection.server->GetStatus(&status), kRpcEDisconnected);
    EXPECT_EQ(async->Refresh2(OPC_DS_CACHE, 1, &cancelId), kRpcEDisconnected);
    EXPECT_EQ(point->Unadvise(cookie), kRpcEDisconnected);
    async->Release();
    point->Release();
    container->Release();
  }
  PumpAllMessages();  // the releases the server posted on its way out
  sink->ReleaseObject();

  // Started again, it serves a new connection.
  ASSERT_TRUE(server.Start());
  Connection again;
  EXPECT_EQ(again.Connect(), kSOk);
}

TEST_F(FakeDaServerConcurrency, Version1DeliversStreamsThroughTheDataObject) {
  FakeDaScript script;
  script.version2 = false;
  FakeDaServer& server = Start(script);
  std::vector<Delivery> deliveries;
  auto* sink = new ClientSink(deliveries);
  sink->AddRefObject();
  {
    Connection connection;
    ASSERT_EQ(connection.Connect(), kSOk);
    Ask<IOPCAsyncIO2>(connection.group, kENoInterface);
    IDataObject* data = Ask<IDataObject>(connection.group);
    FORMATETC format{static_cast<CLIPFORMAT>(OpcStreamClipboardFormat(OpcStreamFormat::kDataTime))};
    format.tymed = TYMED_ISTREAM;
    std::uint32_t connectionId = 0;
    // The same format is refused or accepted by its medium alone: a stream object is turned down,
    // global memory is taken.
    EXPECT_EQ(data->DAdvise(&format, 0, static_cast<IAdviseSink*>(sink), &connectionId), kDvETymed);
    format.tymed = TYMED_HGLOBAL;
    ASSERT_EQ(data->DAdvise(&format, 0, static_cast<IAdviseSink*>(sink), &connectionId), kSOk);
    EXPECT_EQ(connectionId, format.cfFormat);
    ASSERT_EQ(connection.AddItems({u"Pump.Running", u"Batch.Name"}), kSOk);

    IOPCAsyncIO* async = Ask<IOPCAsyncIO>(connection.group);
    std::uint32_t transaction = 0;
    ASSERT_EQ(async->Refresh(connectionId, OPC_DS_CACHE, &transaction), kSOk);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].transactionId, transaction);
    EXPECT_EQ(deliveries[0].values,
              (std::vector<std::pair<OPCHANDLE, std::u16string>>{{0, u"-1"}, {1 << 16, u"B-17"}}));

    // Copied from the first script to keep version2 false; a default script would switch it back
    // to true.
    FakeDaScript malformed = script;
    malformed.malformedStream = true;
    server.SetScript(malformed);
    ASSERT_EQ(async->Refresh(connectionId, OPC_DS_CACHE, &transaction), kSOk);
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_NE(deliveries[1].streamError.find(u"do not fit"), std::u16string::npos) << Utf16ToUtf8(deliveries[1].streamError);

    EXPECT_EQ(data->DUnadvise(connectionId), kSOk);
    EXPECT_EQ(data->DUnadvise(connectionId), kOleENoConnection);
    async->Release();
    data->Release();
  }
  sink->ReleaseObject();
  // An absolute count, not a difference: the memory of both streams, the malformed one included,
  // must have been freed.
  EXPECT_EQ(GlobalLiveBlocks(), 0u);
}

struct FaultCase {
  const char* name;
  FakeDaScript script;
  HRESULT connect;            // of AddGroup (or of the step before it)
  HRESULT addItems;
  std::uint32_t revisedRate;  // 0: not looked at
};

TEST_F(FakeDaServerConcurrency, ScriptedFaultsReachTheClientAsTheirCodes) {
  const auto with = [](auto change) {
    FakeDaScript script;
    change(script);
    return script;
  };
  // In the first case Connect asks for 1000 and is given 250 with a success code, so items can
  // still be added. The last two cases end without a group, so their addItems value is never
  // compared.
  const FaultCase cases[] = {
      {"revised rate", with([](FakeDaScript& s) { s.revisedRate = 250; }), OPC_S_UNSUPPORTEDRATE, kSOk, 250},
      {"AddItems fails whole", with([](FakeDaScript& s) { s.addItemsFailure = kEOutOfMemory; }), kSOk, kEOutOfMemory, 0},
      {"refused item", with([](FakeDaScript& s) { s.refusedItemIds = {u"Tank.Level"}; }), kSOk, kSFalse, 0},
      {"group without IOPCGroupStateMgt",
       with([](FakeDaScript& s) { s.missingInterfaces = {InterfaceId<IOPCGroupStateMgt>::value}; }), kENoInterface,
       kSOk, 0},
      {"server without IOPCServer",
       with([](FakeDaScript& s) { s.missingInterfaces = {InterfaceId<IOPCServer>::value}; }), kENoInterface, kSOk,
       0},
  };
  for (const FaultCase& fault : cases) {
    SCOPED_TRACE(fault.name);
    Start(fault.script);
    Connection connection;
    EXPECT_EQ(connection.Connect(), fault.connect);
    if (fault.revisedRate != 0) {
      EXPECT_EQ(connection.revisedRate, fault.revisedRate);
    }
    if (connection.group != nullptr) {
      EXPECT_EQ(connection.AddItems({u"Tank.Level"}), fault.addItems);
    }
    // Stopped while the connection is still open, so its pointers are released against a server
    // that has already gone.
    fake->Stop();
  }
}

TEST_F(FakeDaServerConcurrency, GetStatusAndSetStateFailAsScriptedAndTheCallLogKeepsOrder) {
  FakeDaScript script;
  script.getStatusFailures = 2;
  script.notRunningCalls = 1;
  script.setStateFailure = kEFail;
  FakeDaServer& server = Start(script);
  Connection connection;
  ASSERT_EQ(connection.Connect(), kSOk);
  // The two scripted failures are used up first and do not consume the not-running count: calls 1
  // and 2 fail, call 3 reports NOCONFIG, call 4 reports RUNNING. A null status is noted as 0.
  std::vector<std::pair<HRESULT, std::uint32_t>> answers;
  for (int call = 0; call < 4; ++call) {
    OPCSERVERSTATUS* status = nullptr;
    const HRESULT result = connection.server->GetStatus(&status);
    answers.emplace_back(result, status != nullptr ? static_cast<std::uint32_t>(status->dwServerState) : 0u);
    if (status != nullptr) {
      // The vendor string is a separate allocation reached through the structure, so it must be
      // freed first.
      CoTaskMemFree(status->szVendorInfo);
      CoTaskMemFree(status);
    }
  }
  EXPECT_EQ(answers, (std::vector<std::pair<HRESULT, std::uint32_t>>{
                         {kEFail, 0}, {kEFail, 0}, {kSOk, OPC_STATUS_NOCONFIG}, {kSOk, OPC_STATUS_RUNNING}}));
  int active = 0;
  EXPECT_EQ(connection.group->SetState(nullptr, nullptr, &active, nullptr, nullptr, nullptr, nullptr), kEFail);
  const std::vector<std::string> log = server.CallLog();
  ASSERT_GE(log.size(), 3u);
  // The two entries are adjacent, so the QueryInterface for IOPCServer that Connect makes between
  // them leaves no entry in the log.
  EXPECT_EQ(log[0], "IClassFactory::CreateInstance");
  EXPECT_EQ(log[1], "IOPCServer::AddGroup");
  EXPECT_EQ(log.back(), "IOPCGroupStateMgt::SetState");
}

}  // namespace
}  // namespace zorvik::test
