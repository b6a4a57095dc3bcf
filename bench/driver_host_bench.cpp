// Read-group calls through a driver host on SIM (start and finish on the host's worker, the
// task thread posting and waiting), next to the floor: the same two entry points called
// directly on the calling thread. Read the host's figure as a multiple of the floor.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

#include "drivers/drv_dll.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

const std::u16string kSim = Utf8ToUtf16(std::string(ZORVIK_DRIVER_FOLDER) + "/SIM.so");

struct ReadGroup {
  std::vector<std::u16string> texts;
  std::vector<const char16_t*> addresses;
  std::vector<CDrvValue> values;

  explicit ReadGroup(int count) {
    for (int i = 0; i < count; ++i) texts.push_back(u"REG:" + Utf8ToUtf16(std::to_string(i)));
    for (const auto& text : texts) addresses.push_back(text.c_str());
    values.resize(texts.size());
  }
  std::int32_t Run(QDrvReadGroupStartFn* start, QDrvReadGroupFinishExtFn* finish) {
    std::int32_t status = 0;
    const auto count = static_cast<std::int32_t>(addresses.size());
    start(u"1", u"", addresses.data(), count, &status);
    while (!finish(values.data(), nullptr, count, &status)) {
    }
    return status;
  }
};

// Its one posted copy is made once and reused, as an item pool would.
class ReadItem : public CDrvWorkItem {
 public:
  explicit ReadItem(ReadGroup& group) : group_(group) {}
  CDrvWorkItem* Create() const override {
    if (!copy_) copy_ = std::make_unique<ReadItem>(group_);
    return copy_.get();
  }
  void Execute(int) override {
    const DrvEntryPoints& e = host->EntryPoints();
    Complete(group_.Run(e.QDrvReadGroupStart, e.QDrvReadGroupFinishExt));
  }
  void Destroy() override {}

 private:
  ReadGroup& group_;
  mutable std::unique_ptr<ReadItem> copy_;
};

void BM_DirectReadGroupFloor(benchmark::State& state) {
  void* sim = dlopen(Utf16ToUtf8(kSim).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!sim) {
    state.SkipWithError("SIM.so is not built");
    return;
  }
  auto open = reinterpret_cast<QDrvOpenFn*>(dlsym(sim, "QDrvOpen"));
  auto start = reinterpret_cast<QDrvReadGroupStartFn*>(dlsym(sim, "QDrvReadGroupStart"));
  auto finish = reinterpret_cast<QDrvReadGroupFinishExtFn*>(dlsym(sim, "QDrvReadGroupFinishExt"));
  DrvCommParameters parameters{};
  char16_t info[1025] = {};
  std::int32_t status = 0;
  open(0, &parameters, info, &status);
  ReadGroup group(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(group.Run(start, finish));
  state.SetItemsProcessed(state.iterations());
  dlclose(sim);
}
BENCHMARK(BM_DirectReadGroupFloor)->Arg(1)->Arg(10)->Arg(100);

void BM_HostReadGroup(benchmark::State& state) {
  CDrvDLL::Ptr host(new CDrvDLL(kSim, nullptr, false));
  if (host->ErrorCode() != 0) {
    state.SkipWithError("SIM.so does not load");
    return;
  }
  ReadGroup group(static_cast<int>(state.range(0)));
  ReadItem item(group);
  for (auto _ : state) {
    host->Acquire(60000);
    benchmark::DoNotOptimize(host->RunWork(item));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostReadGroup)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

}  // namespace
}  // namespace zorvik
