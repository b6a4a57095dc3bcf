// The road of a value through a running driver task: SIM's values per second into the tags
// database through the task's cycle, pending list, dispatcher and hosts, with 1, 4 and 16
// worksheets of 100 lines read back to back (idle reads), one station each, served by as many
// hosts or half as many; and the latency from a trigger tag's change to the read value's change. The
// floor is the same number of plain tag writes; the latency reads against the task's Period.
// Also the cost of a screen change, the compilation of 10 000 main-sheet lines into read
// blocks, against its floor of the 10 000 driver calls it cannot do without; and unsolicited
// values per second into tags against the plain tag writes of 100 lines. The legacy driver
// task's reads of one worksheet of 100 lines stand beside the driver task's.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drivers/driver_task.h"
#include "drivers/legacy/legacy_driver_task.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "platform/win/module_loader.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

constexpr int kLines = 100;
constexpr int kMaxSheets = 16;

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A project in a folder of its own with SIM in its driver folder; the driver task's cycle
// settings as given.
class BenchProject {
 public:
  BenchProject(int period, int timeSlice) : m_root(fs::temp_directory_path() / ("zorvik_dispatch_bench_" +
                                                                                std::to_string(::getpid()))) {
    fs::remove_all(m_root);
    WriteText(m_root / "bin" / "Corvane32.ini", "[Period]\r\nDRIVER=" + std::to_string(period) +
                                                    "\r\n[TimeSlice]\r\nDRIVER=" + std::to_string(timeSlice) + "\r\n");
    for (const char* name : {"SIM.so", "SIM.ini", "SIM.msg"}) {
      fs::create_directories(m_root / "bin" / "Drv");
      fs::copy_file(fs::path(ZORVIK_DRIVER_FOLDER) / name, m_root / "bin" / "Drv" / name);
    }
    WriteText(m_root / "project" / "Bench.app", "[Options]\r\nCorvaneVersion=1\r\n");
    SetCoreFolders({Utf8ToUtf16((m_root / "bin").string()), Utf8ToUtf16((m_root / "bin" / "Corvane32.ini").string())});
  }
  ~BenchProject() {
    CloseProject();
    ResetCoreFolders();
    fs::remove_all(m_root);
  }
  fs::path Config() const { return m_root / "project" / "Config"; }
  fs::path Drv() const { return m_root / "bin" / "Drv"; }
  bool Open(const std::string& tagList) {
    WriteText(m_root / "project" / "Database" / "tagl.txt", tagList);
    return OpenProject(Utf8ToUtf16((m_root / "project" / "Bench.app").string())) &&
           m_library.LoadTagList(m_root / "project" / "Database" / "tagl.txt");
  }

 private:
  fs::path m_root;
  CoreLibrary m_library;
};

// A worksheet: read trigger, idle read, read completed, station; then its lines.
std::string Sheet(const std::string& trigger, bool idle, const std::string& done, const std::string& station,
                  const std::vector<std::string>& lines) {
  std::string text = "Bench\r\nSIM\r\n0\r\n" + std::to_string(lines.size()) + "\r\nT" + trigger + "\r\nV" +
                     (idle ? "1" : "0") + "\r\nT" + done + "\r\nT\r\nT\r\nV0\r\nT\r\nT\r\nS" + station +
                     "\r\nS\r\nI0\r\nI0\r\nF0\r\nF0\r\n\f";
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// The ".tfc" asking for `hosts` hosts, one request per station.
std::string Tfc(int hosts) {
  std::string text = "COM1\r\n";
  for (int line = 2; line <= 37; ++line) text += "\r\n";
  return text + std::to_string(hosts) + "\r\n1\r\n";
}

// The measuring thread looks again after a pause shorter than any figure it measures, so that
// it does not take a core from the hosts it measures.
void Pause() { std::this_thread::sleep_for(std::chrono::microseconds(20)); }

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A started driver task on its own thread, as the task manager starts it.
std::unique_ptr<CDriverTask> StartTask() {
  auto task = std::make_unique<CDriverTask>(u"SIM");
  if (!task->StartTask(false)) return nullptr;
  task->ResumeAndWait();
  return task->IsReady() ? std::move(task) : nullptr;
}

void BM_PlainTagWritesFloor(benchmark::State& state) {
  const int sheets = static_cast<int>(state.range(0));
  BenchProject project(1, 10);
  if (!project.Open("V Real[" + std::to_string(kMaxSheets * kLines) + "]\r\n")) {
    state.SkipWithError("no project");
    return;
  }
  std::vector<TagAddressKey> keys(static_cast<std::size_t>(sheets * kLines));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    DBGetVar(keys[i], u"V");
    keys[i].index = static_cast<std::int16_t>(-static_cast<int>(i));
  }
  double value = 0;
  for (auto _ : state) {
    value += 1;
    for (const TagAddressKey& key : keys) CVWriteDoubleEx(key, value, kQualityGood, FileTime{}, 1);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
}
BENCHMARK(BM_PlainTagWritesFloor)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

// Each line of a worksheet reads the same ramp, which SIM steps once per line: the last line
// of a sheet counts the reads of it so far.
constexpr char kCountingRamp[] = "RAMP:0:1000000000:1";

int ReadsOf(const TagAddressKey& lastLine) {
  double value = -1;
  CVReadDoubleUnblock(lastLine, value);
  return static_cast<int>((value + 1) / kLines);
}

void BM_DispatchedReadsIntoTags(benchmark::State& state) {
  const int sheets = static_cast<int>(state.range(0));
  // A host is a thread that mostly waits for its station: up to one per station, whatever the
  // cores.
  const int hosts = static_cast<int>(state.range(1));
  constexpr int kPeriod = 1;
  constexpr int kTimeSlice = 10;
  BenchProject project(kPeriod, kTimeSlice);
  if (!project.Open("V Real[" + std::to_string(kMaxSheets * kLines) + "]\r\n")) {
    state.SkipWithError("no project");
    return;
  }
  WriteText(project.Config() / "SIM.tfc", Tfc(hosts));
  for (int sheet = 0; sheet < sheets; ++sheet) {
    std::vector<std::string> lines;
    for (int line = 0; line < kLines; ++line)
      lines.push_back("TV[" + std::to_string(sheet * kLines + line) + "]\tB" + kCountingRamp + "\tF0\tF0");
    WriteText(project.Config() / ("SIM" + std::to_string(1000 + sheet + 1).substr(1) + ".drv"),
              Sheet("", true, "", "S" + std::to_string(sheet), lines));
  }
  std::unique_ptr<CDriverTask> task = StartTask();
  if (!task) {
    state.SkipWithError("the driver task did not start");
    return;
  }
  std::vector<TagAddressKey> lastLines(static_cast<std::size_t>(sheets));
  for (int sheet = 0; sheet < sheets; ++sheet) {
    DBGetVar(lastLines[static_cast<std::size_t>(sheet)], u"V");
    lastLines[static_cast<std::size_t>(sheet)].index = static_cast<std::int16_t>(-(sheet * kLines + kLines - 1));
  }
  const auto totalReads = [&] {
    std::int64_t reads = 0;
    for (const TagAddressKey& last : lastLines) reads += ReadsOf(last);
    return reads;
  };
  // One round: every worksheet read once more. The values counted are those of every read
  // that reached the tags meanwhile, the hosts' own pace, whether or not a round saw it.
  std::vector<int> last(static_cast<std::size_t>(sheets));
  const std::int64_t readsBefore = totalReads();
  const double cpuStart = ProcessCpuSeconds();
  for (auto _ : state) {
    for (std::size_t i = 0; i < lastLines.size(); ++i) last[i] = ReadsOf(lastLines[i]);
    for (std::size_t i = 0; i < lastLines.size(); ++i)
      while (ReadsOf(lastLines[i]) == last[i]) Pause();
  }
  const std::int64_t values = (totalReads() - readsBefore) * kLines;
  state.SetItemsProcessed(values);
  // What a value costs every thread of the process together: unlike the rate, it does not
  // change with what else the machine runs.
  state.counters["cpu_ns_per_value"] =
      (ProcessCpuSeconds() - cpuStart) * 1e9 / static_cast<double>(std::max<std::int64_t>(values, 1));
  state.SetLabel("hosts " + std::to_string(task->Hosts().size()) + ", Period " + std::to_string(task->GetPeriod()) +
                 " ms, TimeSlice " + std::to_string(task->GetTimeSlice()) + " ms");
  task->Finish();
}
BENCHMARK(BM_DispatchedReadsIntoTags)
    ->ArgNames({"sheets", "hosts"})
    ->Args({1, 1})
    ->Args({4, 4})
    ->Args({16, 8})
    ->Args({16, 16})
    ->UseRealTime()
    ->MinTime(2);

// One worksheet of 100 lines read back to back (idle reads) by the legacy driver task: one
// operation at a time on its own thread, its finish polled once per Period.
void BM_LegacyReadsIntoTags(benchmark::State& state) {
  constexpr int kPeriod = 1;
  constexpr int kTimeSlice = 10;
  BenchProject project(kPeriod, kTimeSlice);
  if (!project.Open("V Real[" + std::to_string(kLines) + "]\r\nDone Boolean\r\n")) {
    state.SkipWithError("no project");
    return;
  }
  std::vector<std::string> lines;
  for (int line = 0; line < kLines; ++line)
    lines.push_back("TV[" + std::to_string(line) + "]\tBRAMP:0:1000:1\tF0\tF0");
  WriteText(project.Config() / "SIM001.drv", Sheet("", true, "Done", "S0", lines));
  const std::unique_ptr<LoadedModule> module = LoadModule(Utf8ToUtf16((project.Drv() / "SIM.so").string()));
  auto task = std::make_unique<CLegacyDriverTask>(u"SIM", module.get());
  if (module == nullptr || !task->StartTask(true)) {
    state.SkipWithError("the legacy driver task did not start");
    return;
  }
  TagAddressKey done;
  DBGetVar(done, u"Done");
  for (auto _ : state) {
    const int last = CVReadIntUnblock(done);
    while (CVReadIntUnblock(done) == last) Pause();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetLabel("Period " + std::to_string(task->GetPeriod()) + " ms, TimeSlice " +
                 std::to_string(task->GetTimeSlice()) + " ms");
  task->Finish();
}
BENCHMARK(BM_LegacyReadsIntoTags)->UseRealTime()->MinTime(2);

// From a change of the trigger tag to the change of the value read on it, with the driver
// task's default cycle.
void BM_TriggerToTagLatency(benchmark::State& state) {
  BenchProject project(CDriverTask::kDefaultPeriodMs, CDriverTask::kDefaultTimeSliceMs);
  if (!project.Open("Trig Integer\r\nOut Real\r\n")) {
    state.SkipWithError("no project");
    return;
  }
  WriteText(project.Config() / "SIM001.drv", Sheet("Trig", false, "", "S", {"TOut\tBRAMP:1:1000000:1\tF0\tF0"}));
  std::unique_ptr<CDriverTask> task = StartTask();
  if (!task) {
    state.SkipWithError("the driver task did not start");
    return;
  }
  TagAddressKey trigger, out;
  DBGetVar(trigger, u"Trig");
  DBGetVar(out, u"Out");
  std::vector<double> samples;
  int count = 0;
  for (auto _ : state) {
    double before = 0;
    CVReadDoubleUnblock(out, before);
    const auto start = std::chrono::steady_clock::now();
    CVWriteInt(trigger, ++count, -1);
    double now = before;
    while (now == before) {
      Pause();
      CVReadDoubleUnblock(out, now);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    samples.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double share) {
    return samples.empty() ? 0 : samples[std::min(samples.size() - 1, static_cast<std::size_t>(share * samples.size()))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["period_ms"] = task->GetPeriod();
  state.SetLabel("hosts " + std::to_string(task->Hosts().size()) + ", Period " + std::to_string(task->GetPeriod()) +
                 " ms, TimeSlice " + std::to_string(task->GetTimeSlice()) + " ms");
  task->Finish();
}
BENCHMARK(BM_TriggerToTagLatency)->UseManualTime()->Iterations(200);

constexpr int kMainLines = 10000;
constexpr int kStations = 10;

// A driver task initialised on the calling thread (its own stays parked), as the tests run it.
std::unique_ptr<CDriverTask> StartTaskHere() {
  auto task = std::make_unique<CDriverTask>(u"SIM");
  if (!task->StartTask(false) || !task->OnThreadStart()) return nullptr;
  return task;
}

// 10 000 lines on 10 stations, one after the other, registers that SIM reads in one request
// per station.
bool OpenMainSheetProject(BenchProject& project) {
  if (!project.Open("V Real[" + std::to_string(kMainLines) + "]\r\n")) return false;
  std::string text = "0\r\nmain\r\n\r\n\r\n\r\n\r\n\r\n0\r\n0\r\n0\r\n" + std::to_string(kMainLines) + "\r\n";
  for (int i = 0; i < kMainLines; ++i)
    text += "V[" + std::to_string(i) + "]\tS" + std::to_string(i / (kMainLines / kStations)) + "\tREG:" +
            std::to_string(i % (kMainLines / kStations)) + "\t0\t1\r\n";
  WriteText(project.Config() / "SIM.QXM", text);
  return true;
}

// The task on that main sheet; null (the benchmark skipped) when it does not start.
std::unique_ptr<CDriverTask> MainSheetTask(BenchProject& project, benchmark::State& state) {
  std::unique_ptr<CDriverTask> task;
  if (!OpenMainSheetProject(project) || !(task = StartTaskHere())) state.SkipWithError("the driver task did not start");
  return task;
}

void BM_HeaderAddressCallsFloor(benchmark::State& state) {
  BenchProject project(CDriverTask::kDefaultPeriodMs, CDriverTask::kDefaultTimeSliceMs);
  std::unique_ptr<CDriverTask> task = MainSheetTask(project, state);
  if (!task) return;
  CDrvDLL& host = *task->Hosts().front();
  std::u16string header, item;
  const std::u16string station = u"S1";
  std::vector<std::u16string> addresses;
  for (int i = 0; i < kMainLines; ++i) addresses.push_back(u"REG:" + Utf8ToUtf16(std::to_string(i % 1000)));
  for (auto _ : state)
    for (const std::u16string& address : addresses)
      benchmark::DoNotOptimize(host.DrvGetHeaderAddress(station, addresses.front(), station, address, header, item));
  state.SetItemsProcessed(state.iterations() * kMainLines);
  task->OnThreadEnd();
  task->Finish();
}
BENCHMARK(BM_HeaderAddressCallsFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a change of the open screens costs: the read blocks go and come again behind the index.
void BM_CompileMainSheetIntoReadBlocks(benchmark::State& state) {
  BenchProject project(CDriverTask::kDefaultPeriodMs, CDriverTask::kDefaultTimeSliceMs);
  std::unique_ptr<CDriverTask> task = MainSheetTask(project, state);
  if (!task) return;
  for (auto _ : state) {
    task->DestroyReadBlocks(true);
    task->CompileReadBlocks(false);
  }
  state.SetItemsProcessed(state.iterations() * kMainLines);
  state.SetLabel(std::to_string(task->ReadBlocks().size() - 1) + " blocks");
  task->OnThreadEnd();
  task->Finish();
}
BENCHMARK(BM_CompileMainSheetIntoReadBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

// An unsolicited read of a worksheet of 100 ramps through the driver window's handler: the
// item on the host, SIM's samples and the tag writes. Items are values; the floor is
// BM_PlainTagWritesFloor/1 (100 plain tag writes).
void BM_UnsolicitedValuesIntoTags(benchmark::State& state) {
  BenchProject project(CDriverTask::kDefaultPeriodMs, CDriverTask::kDefaultTimeSliceMs);
  if (!project.Open("V Real[" + std::to_string(kLines) + "]\r\n")) {
    state.SkipWithError("no project");
    return;
  }
  std::vector<std::string> lines;
  for (int line = 0; line < kLines; ++line) lines.push_back("TV[" + std::to_string(line) + "]\tBRAMP:0:1000:1\tF0\tF0");
  std::string sheet = Sheet("", false, "", "A", lines);
  sheet.replace(sheet.find("\r\nSA\r\nS\r\n"), 12, "\r\nSA\r\nSPUSHED\r\n");
  WriteText(project.Config() / "SIM001.drv", sheet);
  std::unique_ptr<CDriverTask> task = StartTaskHere();
  if (!task) {
    state.SkipWithError("the driver task did not start");
    return;
  }
  const std::u16string text = u"pushed\tA";
  for (auto _ : state) task->ProcessUnsolicitedRead(0, text.c_str());
  TagAddressKey last;
  DBGetVar(last, u"V");
  last.index = static_cast<std::int16_t>(-(kLines - 1));
  double value = 0;
  CVReadDouble(last, value);
  if (value == 0) state.SkipWithError("the reports did not reach the tags");
  state.SetItemsProcessed(state.iterations() * kLines);
  task->OnThreadEnd();
  task->Finish();
}
BENCHMARK(BM_UnsolicitedValuesIntoTags)->UseRealTime();

}  // namespace
}  // namespace zorvik
