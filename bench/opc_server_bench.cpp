// The OPC DA server's data paths for one active group of 1,000 Real and 1,000 Integer items,
// in the server's apartment: IOPCSyncIO::Read of all items, and data-change callbacks with
// every tag changed (tag writes outside the timing; the task's messages, the update and the
// callback inside), to a sink in the same apartment and to one in a client's apartment. The floor is the raw reads of the same tags through the core library
// (CVReadDoubleExt, CVReadIntExt). Read the figures as items per second against the floor.
#include <benchmark/benchmark.h>

#include <future>
#include <thread>
#include <vector>

#include "comserver/opc_group_object.h"
#include "comserver/opc_server_fields.h"
#include "comserver/opc_server_object.h"
#include "comserver/opc_server_task.h"
#include "platform/com/com_runtime.h"
#include "platform/com/task_memory.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "platform/win/thread.h"
#include "platform/win/window.h"
#include "testing/client_apartment.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Also the offset between the two halves of keys and handles: 0 to 999 are the Real items, 1000 to
// 1999 the Integer ones.
constexpr int kPerType = 1000;

class ValueSink final : public ComObject, public ComPart<IOPCDataCallback> {
 public:
  ValueSink() : ComPart<IOPCDataCallback>(this) {
    AddInterface(InterfaceId<IOPCDataCallback>::value, static_cast<IOPCDataCallback*>(this));
  }
  HRESULT OnDataChange(std::uint32_t, OPCHANDLE, HRESULT, HRESULT, std::uint32_t count, OPCHANDLE*, VARIANT* values,
                       std::uint16_t*, FileTime*, HRESULT*) override {
    // A plain counter without a lock. When the sink lives in another apartment, it is read back
    // through a call into that apartment.
    delivered += count;
    for (std::uint32_t i = 0; i < count; ++i) benchmark::DoNotOptimize(values[i].dblVal);
    return kSOk;
  }
  HRESULT OnReadComplete(std::uint32_t, OPCHANDLE, HRESULT, HRESULT, std::uint32_t, OPCHANDLE*, VARIANT*,
                         std::uint16_t*, FileTime*, HRESULT*) override {
    return kSOk;
  }
  HRESULT OnWriteComplete(std::uint32_t, OPCHANDLE, HRESULT, std::uint32_t, OPCHANDLE*, HRESULT*) override {
    return kSOk;
  }
  HRESULT OnCancelComplete(std::uint32_t, OPCHANDLE) override { return kSOk; }
  std::uint64_t delivered = 0;
};

// The core library with the tags, the task's queue, and a server object with the group.
class ServerSetup {
 public:
  // COM is initialized first, and the tags and the task's queue exist before the group's items are
  // added, as the items refer to the tags by name.
  ServerSetup() {
    CoInitializeEx(nullptr, kCoinitApartmentThreaded);
    // The number in brackets is the highest index, not the count: Real[999] gives R[0] to R[999],
    // which is 1000 tags.
    m_library.LoadTagList(ParseTagList(FormatWide(u"R Real[%d]\nI Integer[%d]\n", kPerType - 1, kPerType - 1)));
    m_taskId = CVTaskInit(u"OPCSERVER", 0, CurrentThreadId());
    OpcServer().taskId = m_taskId;
    OpcServer().period = 200;
    auto* factory = new COPCServerClassFactory();
    // The factory is held only for the creation of the server object; m_server carries its own
    // reference afterwards.
    factory->AddRef();
    factory->CreateInstance(nullptr, InterfaceId<IOPCServer>::value, reinterpret_cast<void**>(&m_server));
    factory->Release();
    OPCHANDLE groupHandle = 0;
    // The group is created active with an asked update rate of 200, the same figure as the
    // server's period and the argument of UpdateServerObjects below.
    m_server->AddGroup(u"Bench", 1, 200, 1, nullptr, nullptr, 1033, &groupHandle, nullptr, kIidIUnknown, &m_group);
    std::vector<std::u16string> ids;
    for (const char16_t* tag : {u"R", u"I"}) {
      for (int i = 0; i < kPerType; ++i) ids.push_back(FormatWide(u"%s[%d]", tag, i));
    }
    std::vector<OPCITEMDEF> definitions(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The definitions point into the strings of ids, so ids must be complete before this loop,
      // as a growing vector would move them, and must stay alive until AddItems returns.
      definitions[i].szItemID = ids[i].data();
      definitions[i].bActive = 1;
      definitions[i].hClient = static_cast<OPCHANDLE>(i);
      TagAddressKey key;
      DBGetVar(key, ids[i]);
      keys.push_back(key);
    }
    void* asked = nullptr;
    m_group->QueryInterface(InterfaceId<IOPCItemMgt>::value, &asked);
    auto* items = static_cast<IOPCItemMgt*>(asked);
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    items->AddItems(static_cast<std::uint32_t>(definitions.size()), definitions.data(), &results, &errors);
    // The server handles are copied out before the result array is freed. They keep the order of
    // ids, so handles[i] and keys[i] name the same tag.
    for (std::size_t i = 0; i < definitions.size(); ++i) handles.push_back(results[i].hServer);
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    items->Release();
    // This reference is kept for the whole run and released in the destructor, unlike the
    // IOPCItemMgt one above.
    m_group->QueryInterface(InterfaceId<IOPCSyncIO>::value, &asked);
    io = static_cast<IOPCSyncIO*>(asked);
  }
  // Every interface is released before CoUninitialize closes the apartment. The shared task id is
  // set to -1 before the queue ends, so it does not go on naming an ended task.
  ~ServerSetup() {
    io->Release();
    m_group->Release();
    m_server->Release();
    OpcServer().taskId = -1;
    CVTaskEnd(m_taskId);
    CoUninitialize();
  }
  // The casts hold only because m_group is the object's own IUnknown in this apartment; a proxy
  // pointer could not be cast this way. No reference is added, so the result must not outlive the
  // setup.
  COPCGroupObject& Group() const {
    return *static_cast<COPCGroupObject*>(static_cast<ComPart<IUnknown>*>(m_group));
  }
  IUnknown* GroupUnknown() const { return m_group; }
  int TaskId() const { return m_taskId; }

  std::vector<TagAddressKey> keys;
  std::vector<OPCHANDLE> handles;
  IOPCSyncIO* io = nullptr;

 private:
  CoreLibrary m_library;
  int m_taskId = -1;
  IOPCServer* m_server = nullptr;
  IUnknown* m_group = nullptr;
};

void BM_RawReads_Floor(benchmark::State& state) {
  ServerSetup setup;
  for (auto _ : state) {
    for (int i = 0; i < kPerType; ++i) {
      double real = 0;
      int integer = 0;
      std::uint16_t quality = 0;
      FileTime time;
      CVReadDoubleExt(setup.keys[i], real, quality, time);
      CVReadIntExt(setup.keys[kPerType + i], integer, quality, time);
      // Using both results keeps the compiler from dropping either read. One pass of the outer
      // loop makes 2000 reads.
      benchmark::DoNotOptimize(real + integer);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kPerType);
}
BENCHMARK(BM_RawReads_Floor);

void BM_SyncRead(benchmark::State& state) {
  ServerSetup setup;
  const auto count = static_cast<std::uint32_t>(setup.handles.size());
  for (auto _ : state) {
    OPCITEMSTATE* values = nullptr;
    HRESULT* errors = nullptr;
    setup.io->Read(OPC_DS_CACHE, count, setup.handles.data(), &values, &errors);
    // Each value is cleared before the array goes, as a VARIANT can own memory that freeing the
    // array alone would leak.
    for (std::uint32_t i = 0; i < count; ++i) VariantClear(&values[i].vDataValue);
    CoTaskMemFree(values);
    CoTaskMemFree(errors);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_SyncRead);

// Every tag changed, the task's messages handled and the update sent to `callback`.
void ChangeEveryTagAndUpdate(benchmark::State& state, ServerSetup& setup, IOPCDataCallback* callback) {
  COPCServerTask task;
  void* asked = nullptr;
  setup.GroupUnknown()->QueryInterface(InterfaceId<IConnectionPointContainer>::value, &asked);
  auto* container = static_cast<IConnectionPointContainer*>(asked);
  IConnectionPoint* point = nullptr;
  container->FindConnectionPoint(InterfaceId<IOPCDataCallback>::value, &point);
  std::uint32_t cookie = 0;
  // From here the connection point holds the callback until Unadvise is called with this cookie.
  point->Advise(callback, &cookie);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (int i = 0; i < kPerType; ++i) {
      // Every tag moves by one per round: for i = 4 the Real tag goes from 3 to 4 and the Integer
      // tag from 5 to 6 between rounds 1 and 2. No tag keeps its value.
      CVWriteDouble(setup.keys[i], round + i * 0.5, -1);
      CVWriteInt(setup.keys[kPerType + i], round + i, -1);
    }
    // Rounds can follow each other much faster than the group's rate of 200, so the tick left by
    // the previous update is cleared before each one.
    setup.Group().m_lastUpdateTick = 0;
    state.ResumeTiming();
    TaskMessage message;
    // The queue is emptied before the update, so that all the writes of this round have been
    // handled when the callback is sent.
    while (CVGetMessage(message, setup.TaskId()) != 0)
      task.TaskProc(message.sourceTask, message.messageId, message.wParam, message.lParam);
    UpdateServerObjects(200);
  }
  point->Unadvise(cookie);
  point->Release();
  container->Release();
}

void BM_DataChangeCallback(benchmark::State& state) {
  ServerSetup setup;
  auto* sink = new ValueSink();
  // The benchmark's own reference keeps the sink alive after Unadvise, so delivered can still be
  // read.
  sink->AddRefObject();
  ChangeEveryTagAndUpdate(state, setup, sink);
  // Counts the values that really arrived, not an assumed 2000 per round, so a missed callback
  // lowers the figure.
  state.SetItemsProcessed(static_cast<std::int64_t>(sink->delivered));
  sink->ReleaseObject();
}
BENCHMARK(BM_DataChangeCallback);

// The sink in a client's own apartment: every callback is a call across apartments.
void BM_DataChangeCallbackToAnotherApartment(benchmark::State& state) {
  ServerSetup setup;
  // Declared after setup and therefore destroyed before it, so the server's objects outlast the
  // client's apartment.
  test::ClientApartment client;
  auto [sink, proxy] = client.MakeSink<ValueSink>(Apartment::Current());
  ChangeEveryTagAndUpdate(state, setup, reinterpret_cast<IOPCDataCallback*>(proxy));
  proxy->Release();
  std::uint64_t delivered = 0;
  // The count is read in the sink's own apartment, where the callbacks change it. The lambda
  // writes to a local by reference, so the call has to be complete before the value is used. The
  // sink is dropped only after that.
  client.Get()->Run([&, sink = sink] {
    delivered = sink->delivered;
    return kSOk;
  });
  state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
  client.Drop(sink);
}
BENCHMARK(BM_DataChangeCallbackToAnotherApartment);

}  // namespace
}  // namespace zorvik
