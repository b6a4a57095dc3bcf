// Calls into a single-threaded apartment from another thread, through the proxy made from
// the interface's declaration, against the same calls made directly (the floor): one small
// call, and an IOPCDataCallback::OnDataChange of 1000 items. Read the figures as the ratio
// of proxy to direct items per second.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/com/apartment.h"
#include "platform/com/com_interface.h"
#include "platform/com/com_object.h"
#include "platform/com/com_runtime.h"
#include "platform/com/opc_da.h"
#include "testing/client_apartment.h"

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

// The sink in the STA of its own pumping thread, called through its proxy from the MTA.
void BM_CrossApartmentCall(benchmark::State& state) {
  test::ClientApartment client;
  auto [sink, proxy] = client.MakeSink<CountingSink>(Apartment::Multithreaded());
  Change(state, reinterpret_cast<IOPCDataCallback*>(proxy), static_cast<std::uint32_t>(state.range(0)));
  proxy->Release();
  client.Drop(sink);
}
BENCHMARK(BM_CrossApartmentCall)->Arg(1)->Arg(1000)->UseRealTime();

}  // namespace
}  // namespace zorvik
