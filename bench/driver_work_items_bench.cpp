// Tag values per second from the simulator driver into the tags database through the whole
// work-item path (a read item per host: start, finish, transfer with its locks), with 1 and 4
// hosts, next to its floor: the same number of plain tag writes.
#include <benchmark/benchmark.h>

#include <deque>
#include <string>
#include <vector>

#include "core/sheet_cell.h"
#include "drivers/drv_work_items.h"
#include "drivers/drv_work_task.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/tag_list.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Times how fast simulator values land in tags. A shared Setup loads a core library with one tag
// array, builds a minimal driver task that answers the work items' questions, and opens four
// driver hosts bound to that task. The read benchmark posts one read item to each host in use and
// then waits for them, while the floor writes the same keys straight from the calling thread.
// Setup is built once, before either timed loop starts.
constexpr int kLines = 64;
constexpr int kMaxHosts = 4;

// A driver task with one worksheet per host, each of kLines lines.
class BenchTask : public IDrvWorkTask {
 public:
  std::u16string DriverName() const override { return u"SIM"; }
  int TaskId() const override { return 1; }
  std::uintptr_t DriverWindow() const override { return 0; }
  CSizeClassAllocator& Allocator() override { return allocator_; }
  const DrvCommParameters& CommParameters() const override { return parameters_; }
  const DrvConnectionBlock& ConnectionSettings() const override { return connection_; }
  bool AllowLongStrings() const override { return false; }
  bool IsStandardDriver() const override { return false; }
  void (*FreeStringPointers() const)() override { return nullptr; }
  IDriverTaskInterface* TaskInterface() override { return nullptr; }
  void SetDriverPriority() override {}
  std::u16string_view Prefix() const override { return u"SIM"; }
  // All hosts get this same lock, so whatever their items do under it runs one worker at a time.
  CriticalSection& TaskLock() override { return lock_; }
  int WorksheetCount() const override { return kMaxHosts; }
  const DriverSheetRecord* SheetRecord(int group) const override { return &records_[static_cast<std::size_t>(group)]; }
  const DriverSheetItem* SheetItems(int group) const override { return items_[static_cast<std::size_t>(group)].data(); }
  std::uint16_t SheetLineCount(int) const override { return kLines; }
  const CDriverMainSheet& MainSheet() const override { return mainSheet_; }
  const DriverMessageMap& Messages() const override { return messages_; }
  bool DumpDriverSheets() const override { return false; }
  bool IsWritePending(int, int) override { return false; }
  void ReleaseInProgress(const TaskMessage*) override {}

  void AddSheet(int group, std::vector<TagAddressKey>& keys) {
    records_[static_cast<std::size_t>(group)].fields.fill(&emptyCell_);
    for (int i = 0; i < kLines; ++i) {
      CSheetCellValue& address = cells_.emplace_back();
      address.text = FormatWide(u"REG:%d", i + 1);
      items_[static_cast<std::size_t>(group)].push_back(
          DriverSheetItem{&keys[static_cast<std::size_t>(group * kLines + i)], &address, 0, 0});
    }
  }

 private:
  CSizeClassAllocator allocator_;
  DrvCommParameters parameters_{};
  DrvConnectionBlock connection_{};
  CriticalSection lock_;
  CSheetCellValue emptyCell_;
  // A deque, because sheet items point at its elements and emplace_back must not move the earlier
  // ones.
  std::deque<CSheetCellValue> cells_;
  DriverSheetRecord records_[kMaxHosts];
  std::vector<DriverSheetItem> items_[kMaxHosts];
  CDriverMainSheet mainSheet_;
  DriverMessageMap messages_;
};

// Member order matters: destruction runs backwards, so the hosts go before the task and keys they
// use, and the library goes last.
struct Setup {
  CoreLibrary library;
  std::vector<TagAddressKey> keys;
  BenchTask task;
  std::vector<CDrvDLL::Ptr> hosts;

  Setup() {
    library.LoadTagList(ParseTagList(u"Values Real[255]\n"));
    TagAddressKey key;
    DBGetVar(key, u"Values");
    for (int i = 0; i < kMaxHosts * kLines; ++i) {
      // One look-up by name serves all 256 keys; only the index differs, stored negated from 0
      // down to -255.
      key.index = static_cast<std::int16_t>(-i);
      keys.push_back(key);
    }
    const std::u16string sim = Utf8ToUtf16(ZORVIK_DRIVER_FOLDER "/SIM.so");
    for (int group = 0; group < kMaxHosts; ++group) {
      task.AddSheet(group, keys);
      // Each host on its own copy of the library, as a driver task makes them.
      const bool copy = group > 0;
      // Loading one path twice would give the same library image with shared globals, so groups 1
      // to 3 load copies.
      hosts.emplace_back(new CDrvDLL(copy ? MakeDriverTemporaryCopy(sim, u"SIM") : sim, &task, copy));
    }
  }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void BM_PlainTagWritesFloor(benchmark::State& state) {
  Setup& setup = Shared();
  const auto values = static_cast<std::size_t>(state.range(0) * kLines);
  double value = 0;
  for (auto _ : state) {
    value += 1;
    for (std::size_t i = 0; i < values; ++i) CVWriteDoubleEx(setup.keys[i], value, 192, FileTime{}, 1);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values));
}
BENCHMARK(BM_PlainTagWritesFloor)->Arg(1)->Arg(4)->UseRealTime();

void BM_ReadItemsIntoTags(benchmark::State& state) {
  Setup& setup = Shared();
  const auto hosts = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Every host is started before any is waited for; waiting inside this loop would make the
    // hosts take turns.
    for (int group = 0; group < hosts; ++group) {
      CDrvDLL& host = *setup.hosts[static_cast<std::size_t>(group)];
      host.Acquire(60000);
      host.StartWork(CDrvReadGroupWork(u"S", u"", group, kLines, setup.task.SheetRecord(group),
                                       setup.task.SheetItems(group)));
    }
    for (int group = 0; group < hosts; ++group)
      setup.hosts[static_cast<std::size_t>(group)]->WaitForFinishWork(CDrvDLL::kTimeoutInfinite);
  }
  state.SetItemsProcessed(state.iterations() * hosts * kLines);
}
// Real time, because the work runs on the hosts' threads and the calling thread's CPU time would
// miss it.
BENCHMARK(BM_ReadItemsIntoTags)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace
}  // namespace zorvik
