// An alarm-control list as the real program serves it to a viewer: while its periodic check
// reads a long day of alarm history, the viewer's subscribed tag keeps reaching it.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/history_day_files.h"
#include "remote/remote_process_fixture.h"
#include "tcp/tag_service_fixture.h"
#include "util/file_time.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using SteadyClock = std::chrono::steady_clock;

// ThreadSanitizer reads the day several times slower; a shorter day still outlasts many intervals.
#if defined(__SANITIZE_THREAD__)
constexpr int kDayLines = 20000;
#else
constexpr int kDayLines = 100000;
#endif
constexpr int kKeptRows = 1000;

// A day of `lines` alarm lines spread over the day, as the alarm task writes its day file.
void WriteAlarmDay(const std::filesystem::path& folder, FileTime day, int lines) {
  CAlarmRecord alarm;
  alarm.Flags.SetPriority(100);
  alarm.Flags.SetTypeBit(2);
  alarm.Group = 1;
  std::u16string text = u"Alarm Summary\r\n\r\n";
  std::vector<char16_t> line(kMaxAlarmLineLength + 1);
  for (int i = 0; i < lines; ++i) {
    alarm.ActivationTime = FileTime{day.ticks + static_cast<std::uint64_t>(i) * 8'640'000ULL};
    alarm.Message = FormatWide(u"line %06d", i);
    const int length = ALMergeAlarmMessage(line.data(), alarm, static_cast<int>(line.size()));
    text.append(line.data(), static_cast<std::size_t>(length));
    text += u"\r\n";
  }
  std::ofstream(folder / Utf16ToUtf8(AlarmDayFileName(day)), std::ios::binary) << "\xFF\xFE" << Utf16ToLeBytes(text);
}

// Writes Level, a new value each turn, and waits for each acknowledgement, until stopped. A
// second thread reads the program's output meanwhile, so that the traces of the writes and of
// the updates never fill its pipe.
class LevelWriter {
 public:
  LevelWriter(test::LoopbackClient& client, test::Zorvik& program)
      : m_writer([this, &client] {
          for (double value = 1; m_running.load(); ++value) {
            test::ClientPayload write;
            write.U32(1).U8(2).Str("Level").U8(2).F64(value);
            if (!client.SendFrame('2', write.Get())) break;
            std::optional<test::LoopbackFrame> frame;
            while ((frame = client.ReadFrame()) && frame->command != 'O') {
            }
            if (!frame) break;
          }
        }),
        m_reader([this, &program] {
          while (m_running.load()) program.WaitUntil([this](const std::string&) { return !m_running.load(); }, 100);
        }) {}
  ~LevelWriter() {
    m_running = false;
    m_writer.join();
    m_reader.join();
  }
  LevelWriter(const LevelWriter&) = delete;
  LevelWriter& operator=(const LevelWriter&) = delete;

 private:
  std::atomic<bool> m_running{true};
  std::thread m_writer;
  std::thread m_reader;
};

// A viewer client (screen client: it gets the periodic checks) at protocol 2, version 25.
::testing::AssertionResult JoinViewer(test::LoopbackClient& viewer, test::RemoteProcess& process,
                                      std::uint16_t port) {
  if (!viewer.Connect(port) || !viewer.SendGreeting('3') || viewer.ReadGreetingAnswer().empty() ||
      !viewer.SendFrame('P', "2"))
    return ::testing::AssertionFailure() << "no greeting\n" << process.Program().Output();
  viewer.Modes().protocolVersion = 2;
  if (!viewer.SendFrame('V', "25")) return ::testing::AssertionFailure() << "no version sent";
  // The periodic frames of a screen client may come before the version answer.
  std::optional<test::LoopbackFrame> frame;
  while ((frame = viewer.ReadFrame()) && frame->command != 'V') {
  }
  if (!frame) return ::testing::AssertionFailure() << "no version answer\n" << process.Program().Output();
  return ::testing::AssertionSuccess();
}

// What the viewer saw of list 7 and of its tag updates while the list was built.
struct ListBuild {
  std::vector<SteadyClock::time_point> updatesDuringRead;
  SteadyClock::time_point start{};
  SteadyClock::time_point firstRows{};
  int rows = 0;
  std::string lastRow;
};

bool IsListFrame(const test::LoopbackFrame& frame, char letter) {
  return frame.command == 'A' && frame.payload.size() >= 6 && frame.payload[0] == 'C' && frame.payload[1] == letter &&
         frame.payload[2] == 7;
}

TEST(AlarmControlProcessConcurrency, TagUpdatesKeepComingWhileALongHistoryDayIsRead) {
  test::RemoteProcess process;
  SystemTime date{.wYear = 2026, .wMonth = 12, .wDay = 1};
  FileTime day;
  ASSERT_TRUE(SystemTimeToFileTime(date, day));
  ASSERT_TRUE(process.Start("Level Real\r\n", "ClientWaitResponse=1\r\n")) << process.Program().Output();
  WriteAlarmDay(process.Project() / "Alarm", day, kDayLines);
  test::Zorvik& zorvik = process.Program();

  test::LoopbackClient viewer;
  ASSERT_TRUE(JoinViewer(viewer, process, process.Port()));
  ASSERT_TRUE(viewer.SendFrame('0', test::ClientPayload().U32(1).U8(2).Str("Level").Str("").Get()));
  std::optional<test::LoopbackFrame> frame;
  while ((frame = viewer.ReadFrame()) && frame->command != '0') {
  }
  ASSERT_TRUE(frame) << zorvik.Output();

  test::LoopbackClient tcp;
  ASSERT_TRUE(process.Join(tcp)) << zorvik.Output();
  ListBuild build;
  {
    LevelWriter writer(tcp, zorvik);
    while ((frame = viewer.ReadFrame()) && frame->command != '1') {
    }
    ASSERT_TRUE(frame) << "the writes reach the viewer";
    // The last 1000 rows of every day, alarms only.
    ASSERT_TRUE(viewer.SendFrame(
        'A', std::string_view("CS7\t1000\t0\t111\t222\t0\t0\t\r\t0\t1023\t\r\t\r\t\r\t\r\t0\t1000\t\r\t\r\t0\t1\t1\t\r")));
    ASSERT_TRUE(viewer.SendFrame('A', std::string_view("G")));
    bool started = false;
    bool rowsCame = false;
    while ((frame = viewer.ReadFrame()) && !IsListFrame(*frame, 'E')) {
      const SteadyClock::time_point now = SteadyClock::now();
      if (IsListFrame(*frame, 'S')) {
        started = true;
        build.start = now;
      } else if (IsListFrame(*frame, 'L')) {
        if (!rowsCame) build.firstRows = now;
        rowsCame = true;
        build.rows += static_cast<int>(frame->payload[6] | frame->payload[7] << 8 | frame->payload[8] << 16);
        build.lastRow.assign(frame->payload.begin(), frame->payload.end());
      } else if (frame->command == '1' && started && !rowsCame) {
        build.updatesDuringRead.push_back(now);
      }
    }
    ASSERT_TRUE(frame) << "the list ends; " << build.updatesDuringRead.size() << " updates came during the read";
    ASSERT_TRUE(rowsCame);
  }

  // The read went through the whole day: its last rows, the newest last.
  EXPECT_EQ(build.rows, kKeptRows);
  EXPECT_NE(build.lastRow.find(Utf16ToUtf8(FormatWide(u"line %06d", kDayLines - 1))), std::string::npos);
  // The rows go out once the day is read; meanwhile the viewer's tag kept coming. A server that
  // held the updates for the read would show one gap as long as the read; the bound, half the
  // read and at least 3 s, leaves room for a loaded machine (the update interval is 2 ms).
  EXPECT_GE(build.updatesDuringRead.size(), 3u);
  std::vector<SteadyClock::time_point> arrivals = {build.start};
  arrivals.insert(arrivals.end(), build.updatesDuringRead.begin(), build.updatesDuringRead.end());
  arrivals.push_back(build.firstRows);
  SteadyClock::duration longest{};
  for (std::size_t i = 1; i < arrivals.size(); ++i) longest = std::max(longest, arrivals[i] - arrivals[i - 1]);
  using std::chrono::milliseconds;
  const auto readMs = std::chrono::duration_cast<milliseconds>(build.firstRows - build.start).count();
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(longest).count(), std::max<long long>(3000, readMs / 2))
      << build.updatesDuringRead.size() << " updates in a read of " << readMs << " ms";

  viewer.Close();
  tcp.Close();
  zorvik.Signal(SIGTERM);
  EXPECT_EQ(zorvik.Wait(), 0);
  EXPECT_EQ(zorvik.Output().find("Exception"), std::string::npos);
}

}  // namespace
}  // namespace zorvik
