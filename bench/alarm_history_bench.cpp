// Alarm events recorded to the day file: a burst of activations and normalizations over
// 50,000 tags with a one-field message, next to its floor: the same lines written with one
// write() each to a file opened for appending. Both flush to the disk once per 5,000 events,
// about one cycle's time slice at the goal's rate (goal: at least 50,000 events/s and within
// 5x of the floor). Every line is counted in the file afterwards, untimed.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "alarms/alarm_history_files.h"
#include "alarms/alarm_task.h"
#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/tag_alarm_settings.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Each tag gives two events per iteration, so one iteration writes 2 * 50,000 = 100,000 lines.
constexpr int kTags = 50000;
// It divides the 100,000 events evenly: the loops flush 20 times, and the flush after each loop is
// there for a remainder, should the counts change.
constexpr int kEventsPerCycle = 5000;

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The lines of a file in UTF-16LE with CR LF line ends, header included.
std::size_t CountLines(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The length is given because the literal holds NUL bytes; without it the string would end after
  // "\r".
  const std::string lineEnd("\r\0\n\0", 4);
  std::size_t lines = 0;
  // Steps of two bytes keep the comparison on whole UTF-16 units, and the start at 2 passes over
  // the first unit of the file.
  for (std::size_t at = 2; at + lineEnd.size() <= bytes.size(); at += 2)
    if (bytes.compare(at, lineEnd.size(), lineEnd) == 0) ++lines;
  return lines;
}

// A project in a temporary folder, with the tag keys and records looked up beforehand so that the
// timed loops do no search by name. Entry i of keys and of records belongs to tag T followed by i.
struct Project {
  Project() {
    char folder[] = "/tmp/zorvik-alarm-history-bench-XXXXXX";
    root = mkdtemp(folder);
    std::string tags;
    // Every tag has a Hi limit of 80 in group 1 and a message with one field that names the tag
    // itself, such as "High {T7}" for T7.
    for (int i = 0; i < kTags; ++i)
      tags += "T" + std::to_string(i) + " Real \"\" alarm.hi=80 alarm.hi.group=1 alarm.hi.message=\"High {T" +
              std::to_string(i) + "}\"\r\n";
    tags += "Count Integer\r\n";
    WriteFile(root / "project" / "Bench.app", "[Options]\r\nCorvaneVersion=1\r\n");
    WriteFile(root / "project" / "Database" / "tagl.txt", tags);
    WriteFile(root / "project" / "Config" / "alarm001.alr",
              "Bench\r\nalarm\r\n0\r\n0\r\nSTanks\r\nR0\r\nR1\r\nR1\r\nR0\r\nR1\r\nR1\r\nTCount\r\n;\r\n");
    SetCoreFolders({Utf8ToUtf16((root / "bin").string()), Utf8ToUtf16((root / "bin" / "Corvane32.ini").string())});
    OpenProject(Utf8ToUtf16((root / "project" / "Bench.app").string()));
    // The tags must be loaded before the loop below can look up their keys.
    library.LoadTagList(root / "project" / "Database" / "tagl.txt");
    task.Start(false, false);
    for (int i = 0; i < kTags; ++i) {
      TagAddressKey key;
      DBGetVar(key, Utf8ToUtf16("T" + std::to_string(i)));
      keys.push_back(key);
      records.emplace_back();
      // The pointer to the new record is used at once, because the next emplace_back may move the
      // vector's elements.
      CVFindVar(key, nullptr, &records.back(), 0);
    }
  }
  // The task finishes while its project is still open, and the folder goes last. The error_code
  // form keeps a failed removal from throwing out of the destructor.
  ~Project() {
    task.Finish();
    CloseProject();
    std::error_code error;
    fs::remove_all(root, error);
  }
  void ClearHistory() {
    // Counts down from the last position, so a removal does not shift the items still to be
    // removed: a list of 3 goes 2, 1, 0.
    for (int position = ALGetListAlarmSize(); position-- > 0;) task.RemoveAlarmItem(position);
    std::error_code error;
    fs::remove_all(root / "project" / "Alarm", error);
    // The folder is made again at once because the iterator in DayFile throws if it does not
    // exist.
    fs::create_directories(root / "project" / "Alarm");
  }
  // Takes the first entry, so it relies on ClearHistory having left the folder empty before the
  // run. With no file the path is empty, CountLines gives 0 and the benchmark reports an error.
  fs::path DayFile() const {
    for (const auto& entry : fs::directory_iterator(root / "project" / "Alarm")) return entry.path();
    return {};
  }

  fs::path root;
  CoreLibrary library;
  CAlarmTask task;
  std::vector<TagAddressKey> keys;
  std::vector<TagRecord> records;
};

// Built on the first call and kept until the program ends, so both benchmarks use one project and
// the 50,000 tags are set up once.
Project& Shared() {
  static Project project;
  return project;
}

// Holds just what both benchmarks need; the floor adds the message and times itself, since it
// calls no RecordAlarmEvent.
CAlarmRecord Activation(const TagAddressKey& key) {
  CAlarmRecord record;
  record.Key = key;
  record.Flags.SetTypeBit(kAlarmHi);
  record.Flags.SetActive(1);
  record.Group = 1;
  return record;
}

void BM_RecordActivationsAndNormalizations(benchmark::State& state) {
  Project& project = Shared();
  std::size_t expected = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Untimed. It also lets the count at the end stand for one iteration, since no lines of
    // earlier ones remain.
    project.ClearHistory();
    state.ResumeTiming();
    int events = 0;
    for (const int kind : {kAlarmActivation, kAlarmNormalization}) {
      for (int i = 0; i < kTags; ++i) {
        // A new record for each event, so nothing set during one call carries over to the next.
        CAlarmRecord record = Activation(project.keys[static_cast<std::size_t>(i)]);
        project.task.RecordAlarmEvent(record, kind, kAlarmHi, 90, project.records[static_cast<std::size_t>(i)]);
        if (++events % kEventsPerCycle == 0) project.task.EndHistoryCycle();
      }
    }
    project.task.EndHistoryCycle();
    // Two header lines and two lines per tag: 2 + 2 * 50,000 = 100,002.
    expected = 2 + 2 * static_cast<std::size_t>(kTags);
  }
  if (CountLines(project.DayFile()) != expected) state.SkipWithError("a line is missing from the day file");
  state.SetItemsProcessed(state.iterations() * 2 * kTags);
}
BENCHMARK(BM_RecordActivationsAndNormalizations)->Unit(benchmark::kMillisecond);

// The floor: the same lines, made beforehand, each with one write().
void BM_PlainWritesFloor(benchmark::State& state) {
  Project& project = Shared();
  std::vector<std::string> lines;
  for (const int kind : {kAlarmActivation, kAlarmNormalization}) {
    for (int i = 0; i < kTags; ++i) {
      CAlarmRecord record = Activation(project.keys[static_cast<std::size_t>(i)]);
      // Plain text in place of the field, so the floor pays nothing for filling it in.
      record.Message = u"High 0";
      record.ActivationTime = project.records[static_cast<std::size_t>(i)].timeStamp;
      // Only the lines of the second round carry a normalization time, as a normalization follows
      // its activation.
      if (kind == kAlarmNormalization) record.NormTime = record.ActivationTime;
      std::vector<char16_t> line(16384);
      const int length = ALMergeAlarmMessage(line.data(), record, 16384);
      // CountLines looks for CR LF, so the line feed added here has to come out of the encoding as
      // that pair.
      lines.push_back(EncodeHistoryText(std::u16string(line.data(), static_cast<std::size_t>(length)) + u"\n", false));
    }
  }
  const fs::path path = project.root / "floor.alh";
  for (auto _ : state) {
    state.PauseTiming();
    // The file is opened for appending, so without this a second iteration would leave 200,000
    // lines and the count below would fail.
    fs::remove(path);
    state.ResumeTiming();
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    int events = 0;
    for (const std::string& line : lines) {
      benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
      if (++events % kEventsPerCycle == 0) ::fdatasync(fd);
    }
    ::fdatasync(fd);
    ::close(fd);
  }
  // No header is written here, so the count is exactly the 100,000 lines, from the last iteration
  // alone.
  if (CountLines(path) != lines.size()) state.SkipWithError("a line is missing from the floor's file");
  state.SetItemsProcessed(state.iterations() * 2 * kTags);
}
BENCHMARK(BM_PlainWritesFloor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvik
