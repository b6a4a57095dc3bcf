// The history reader of alarm-control lists over one day of 100,000 alarm and 100,000 event
// lines, with a filter expression that every row passes, keeping the last 1000 rows.
// BM_ReadHistoryDay counts accepted rows per second and prints "of_unpack": its rate as a
// share of unpacking the same lines alone (ALSplitAlarmMessage, EVStringToEvent) in the same
// run, the floor that reading, merging, filtering and keeping rows add to (goal: at least 0.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bench_project.h"
#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/history_day_files.h"
#include "platform/corelib/history_engine.h"
#include "platform/win/file_search.h"
#include "remote/alarm_history_reader.h"
#include "util/wide_text.h"

namespace {

using namespace zorvik;

// Spread evenly over 24 hours: 86,400 s / 100,000 is 0.864 s between two lines of a file.
constexpr int kLinesPerFile = 100000;
constexpr int kKeptRows = 1000;

// The query needs a connection; this one never reports that it is closing and does nothing when
// asked to serve tag updates.
class OpenConnection final : public AlarmListConnection {
 public:
  bool IsClosing() const override { return false; }
  void ServeTagUpdates() override {}
};

// Writes the two day files and keeps the same lines in memory, without line ends, so that
// UnpackSeconds works on exactly the text that the reader finds on the disk.
struct Day {
  bench::BenchProject project{u"Level Real\n"};
  FileTime day;
  std::vector<std::u16string> alarmLines;
  std::vector<std::u16string> eventLines;

  Day() {
    SystemTime date{.wYear = 2026, .wMonth = 12, .wDay = 1};
    // The hour and smaller fields are zero, so the day starts at midnight.
    SystemTimeToFileTime(date, day);
    CAlarmRecord alarm;
    DBGetVar(alarm.Key, u"Level");
    alarm.Message = u"Tank level high";
    alarm.Flags.SetPriority(100);
    alarm.Flags.SetTypeBit(2);
    alarm.Group = 1;
    CEventRecord event;
    event.EventType = 7;
    event.TagName = u"Level";
    event.Message = u"Level changed";
    std::vector<char16_t> line(kMaxAlarmLineLength + 1);
    for (int i = 0; i < kLinesPerFile; ++i) {
      // A FileTime tick is 100 ns, so 8,640,000 ticks are 0.864 s. The last line is at 99,999 *
      // 0.864 = 86,399.136 s, still within the day.
      const FileTime at{day.ticks + static_cast<std::uint64_t>(i) * 8640000ULL};
      alarm.ActivationTime = at;
      alarmLines.emplace_back(line.data(),
                              static_cast<std::size_t>(ALMergeAlarmMessage(line.data(), alarm, static_cast<int>(line.size()))));
      // One tick after the alarm of the same step, so no two lines share a time and a merge by
      // time has to alternate between the files.
      event.EventTime = FileTime{at.ticks + 1};
      eventLines.push_back(EventHistoryLine(event));
    }
    Write(AlarmDayFileName(day), u"Alarm Summary\r\n\r\n", alarmLines);
    Write(EventDayFileName(day), u"Event Summary\r\n\r\n", eventLines);
  }

  // Takes the text by value because it starts as the header and grows by the lines.
  static void Write(const std::u16string& name, std::u16string text, const std::vector<std::u16string>& lines) {
    for (const std::u16string& line : lines) text += line + u"\r\n";
    const std::filesystem::path file = Utf16ToUtf8(NormalizeSeparators(APAppAlarmPath(name)));
    std::filesystem::create_directories(file.parent_path());
    // FF FE is the byte order mark of UTF-16LE, followed by the text in that encoding.
    std::ofstream(file, std::ios::binary) << "\xFF\xFE" << Utf16ToLeBytes(text);
  }
};

// The files are written once, on the first call, before any timing starts.
Day& Shared() {
  static Day day;
  return day;
}

using Clock = std::chrono::steady_clock;

// Seconds to unpack every line of the day once.
double UnpackSeconds(const Day& day) {
  const Clock::time_point start = Clock::now();
  CAlarmRecord alarm;
  CEventRecord event;
  // The results are summed and handed to DoNotOptimize so that the compiler cannot drop the
  // unpacking.
  int unpacked = 0;
  for (const std::u16string& line : day.alarmLines) unpacked += ALSplitAlarmMessage(line, alarm);
  for (const std::u16string& line : day.eventLines) unpacked += EVStringToEvent(line, event);
  benchmark::DoNotOptimize(unpacked);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ReadHistoryDay(benchmark::State& state) {
  Day& day = Shared();
  // Declared before the query, which keeps a pointer to it, and so destroyed after it.
  OpenConnection connection;
  CAlarmControlQuery query;
  query.ListKind = 2;
  query.UseTimeWindow = 0;
  query.GroupSelected[0] = 1;
  query.MaxPriority = 1023;
  query.Connection = &connection;
  // The alarms have priority 100, below 500. The tag is "Level", so the upper-case pattern matches
  // only if case is ignored.
  SetAlarmFilterText(query, u"[Priority] < 500 AND [Tag Name] LIKE 'LEV*'");
  std::vector<CClientAlarmItem> rows;
  double readSeconds = 0;
  double unpackSeconds = 0;
  for (auto _ : state) {
    // Rows, row count, positions and write times all start afresh, so each iteration reads the day
    // from the beginning and takes nothing over from the one before.
    rows.clear();
    query.RowCount = 0;
    std::int64_t alarmPosition = -1;
    std::int64_t eventPosition = -1;
    FileTime alarmWritten;
    FileTime eventWritten;
    const Clock::time_point start = Clock::now();
    ReadHistoryDay(query, day.day, rows, alarmPosition, eventPosition, alarmWritten, eventWritten, kKeptRows, true);
    readSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    // Far more rows pass than are kept, so a full read ends with exactly 1000.
    if (rows.size() != static_cast<std::size_t>(kKeptRows)) state.SkipWithError("the day did not read whole");
    state.PauseTiming();
    // Run once per read, outside the benchmark's own time, so both sums cover the same number of
    // passes under similar conditions.
    unpackSeconds += UnpackSeconds(day);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 2 * kLinesPerFile);
  // Both sides handle the same lines equally often, so the ratio of rates is the inverse ratio of
  // times: 0.3 s of unpacking against 0.5 s of reading gives 0.6. The check avoids a division by
  // zero.
  if (readSeconds > 0) state.counters["of_unpack"] = unpackSeconds / readSeconds;
}
BENCHMARK(BM_ReadHistoryDay)->Unit(benchmark::kMillisecond);

}  // namespace
