// Calls into a single-threaded apartment from another thread, through the proxy made from
// the interface's declaration, against the same calls made directly (the floor): one small
// call, and an IOPCDataCallback::OnDataChange of 1000 items. Read the figures as the ratio
// of proxy to direct items per second.
#include <benchmark/benchmark.h>

#include <future>
#include <thread>
#include <vector>

#include "platform/com/com_interface.h"
#include "platform/com/com_object.h"
#include "platform/com/com_runtime.h"
#include "platform/com/opc_da.h"
#include "platform/win/window.h"

namespace zorvik {
namespace {

class CountingSink final : public ComObject, public ComPart<IOPCDataCallback> {
 public:
  CountingSink() : ComPart<IOPCDataCallback>(this) {
    AddInterface(InterfaceId<IOPCDataCallback>::value, static_cast<IOPCDataCallback*>(this));
  }
  HRESULT OnDataChange(std::uint32_t, OPCHANDLE, HRESULT, HRESULT, std::uint32_t count, OPCHANDLE* handles,
                       VARIANT* values, std::uint16_t*, FileTime*, HRESULT*) override {
    for (std::uint32_t i = 0; i < count; ++i) sum += handles[i] + static_cast<std::uint64_t>(values[i].lVal);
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
  std::uint64_t sum = 0;
};

constexpr char16_t kControlClass[] = u"ZorvikBenchApartment";

// A sink living in the STA of its own pumping thread, and a proxy to it for the MTA.
class SinkApartment {
 public:
  SinkApartment() {
    if (!WindowClass::IsRegistered(kControlClass)) WindowClass::Register(kControlClass);
    std::promise<void> ready;
    m_thread = std::thread([&] {
      CoInitializeEx(nullptr, kCoinitApartmentThreaded);
      auto* sink = new CountingSink();
      sink->AddRefObject();
      MarshalInterface(InterfaceId<IOPCDataCallback>::value, static_cast<IOPCDataCallback*>(sink),
                       Apartment::Current(), Apartment::Multithreaded(), reinterpret_cast<IUnknown**>(&m_proxy));
      sink->ReleaseObject();
      m_control = Window::Create(kControlClass, u"", nullptr);
      ready.set_value();
      RunMessageLoop();
      m_control->Destroy();
      CoUninitialize();
    });
    ready.get_future().wait();
  }
  ~SinkApartment() {
    m_proxy->Release();
    m_control->Post(WM_QUIT);
    m_thread.join();
  }
  IOPCDataCallback* proxy() { return m_proxy; }

 private:
  std::thread m_thread;
  std::shared_ptr<Window> m_control;
  IOPCDataCallback* m_proxy = nullptr;
};

void Change(benchmark::State& state, IOPCDataCallback* sink, std::uint32_t count) {
  std::vector<OPCHANDLE> handles(count);
  std::vector<VARIANT> values(count);
  std::vector<std::uint16_t> qualities(count, 0xC0);
  std::vector<FileTime> times(count);
  std::vector<HRESULT> errors(count, kSOk);
  for (std::uint32_t i = 0; i < count; ++i) {
    handles[i] = i << 16;
    values[i].vt = VT_I4;
    values[i].lVal = static_cast<std::int32_t>(i);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(sink->OnDataChange(0, 0, kSOk, kSOk, count, handles.data(), values.data(),
                                                qualities.data(), times.data(), errors.data()));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}

void BM_DirectCall_Floor(benchmark::State& state) {
  auto* sink = new CountingSink();
  sink->AddRefObject();
  Change(state, sink, static_cast<std::uint32_t>(state.range(0)));
  sink->ReleaseObject();
}
BENCHMARK(BM_DirectCall_Floor)->Arg(1)->Arg(1000);

void BM_CrossApartmentCall(benchmark::State& state) {
  SinkApartment apartment;
  Change(state, apartment.proxy(), static_cast<std::uint32_t>(state.range(0)));
}
BENCHMARK(BM_CrossApartmentCall)->Arg(1)->Arg(1000)->UseRealTime();

}  // namespace
}  // namespace zorvik
