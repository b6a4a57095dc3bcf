// Window messages between two threads: the rate of posts dispatched by the owner thread,
// and the round trip of a send.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <thread>

#include "platform/win/event.h"
#include "platform/win/window.h"

namespace zorvik {
namespace {

constexpr std::u16string_view kClass = u"ZorvikBenchClass";

// A thread that owns one window and runs its message loop until it is destroyed.
class Owner {
 public:
  explicit Owner(WindowProcedure procedure) {
    if (!WindowClass::IsRegistered(kClass)) WindowClass::Register(kClass);
    Event ready(Event::ResetKind::Manual, false);
    thread_ = std::thread([&] {
      window_ = Window::Create(kClass, u"", std::move(procedure));
      ready.Set();
      RunMessageLoop();
      window_->Destroy();
    });
    ready.Wait(kInfinite);
  }
  ~Owner() {
    window_->Post(WM_QUIT);
    thread_.join();
  }
  Window& window() { return *window_; }

 private:
  std::shared_ptr<Window> window_;
  std::thread thread_;
};

void BM_PostDispatchBetweenThreads(benchmark::State& state) {
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  Event batchDone(Event::ResetKind::Auto, false);
  std::uint64_t dispatched = 0;  // owner thread only
  Owner owner([&](Window&, std::uint32_t message, std::uintptr_t, std::intptr_t) {
    if (message == WM_USER && ++dispatched % batch == 0) batchDone.Set();
    return std::intptr_t{0};
  });
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < batch; ++i) owner.window().Post(WM_USER, i);
    batchDone.Wait(kInfinite);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_PostDispatchBetweenThreads)->Arg(1)->Arg(1000)->UseRealTime();

void BM_SendRoundTrip(benchmark::State& state) {
  Owner owner([](Window&, std::uint32_t, std::uintptr_t wParam, std::intptr_t lParam) {
    return static_cast<std::intptr_t>(wParam) + lParam;
  });
  std::intptr_t sum = 0;
  for (auto _ : state) sum += owner.window().Send(WM_USER, 1, 2);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendRoundTrip)->UseRealTime();

}  // namespace
}  // namespace zorvik
