// The alarm task and the core library's alarm and event engines in the real zorvik program on
// a copy of the demo project.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/demo_process_fixture.h"
#include "alarms/alarm_test_support.h"
#include "platform/db/sqlite/sqlite_file.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::ReadFileText;
using test::WriteFileText;
using test::MissingInOrder;
using test::Zorvik;

class AlarmProcessConcurrency : public test::DemoProcessTest {
 protected:
  std::string RunLog() const {
    std::string text;
    for (const auto& entry : fs::directory_iterator(project() / "Log")) text += ReadFileText(entry.path());
    return text;
  }
};

TEST_F(AlarmProcessConcurrency, TheDemoAlarmTaskStartsWithItsGroupAndFinishesInOrder) {
  CopyDemo({}, "[OEM]\r\nSplashWndTime=0\r\n");
  std::unique_ptr<Zorvik> instance = Run({(project() / "Demo.app").string(), "/start:BGTASK"});
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
  ASSERT_TRUE(instance->WaitFor("Task 'Alarm': alarm group 1 is \"Tanks\"")) << instance->Output();
  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0);
  const std::string& output = instance->Output();
  EXPECT_EQ(MissingInOrder(output, {"Task 'Alarm': alarm group 1 is \"Tanks\"", "Finishing all tasks...",
                                    "Task 'Sched' is finishing", "Task 'Alarm' is finishing",
                                    "Task 'Alarm' was finished sucessfully!", "Task 'Trend' is finishing",
                                    "All tasks was finished."}),
            "")
      << output;
  EXPECT_EQ(output.find("could not be disarmed"), std::string::npos) << output;
}

// The demo's tank levels start at 0, below their Lo limits: the start-up scan raises both Lo
// alarms, which the day file records; field 14 of one element and the acknowledge-all tag,
// set from the terminal, acknowledge them. Without the scheduler and the math the levels stay where they start.
TEST_F(AlarmProcessConcurrency, TheDemoRaisesBothLoAlarmsAtStartUpAndTheTerminalAcknowledgesThem) {
  CopyDemo({"sched", "math"}, "[OEM]\r\nSplashWndTime=0\r\n");
  std::unique_ptr<Zorvik> instance = Run({(project() / "Demo.app").string(), "/start:BGTASK"});
  ASSERT_TRUE(instance->WaitFor("Task 'Alarm': alarm group 1 is \"Tanks\"")) << instance->Output();
  std::unique_ptr<Zorvik> watch = Run({"get", "AlarmUnacked", "AlarmLastMessage", "--every", "100"}, false);
  ASSERT_TRUE(watch->WaitFor("AlarmUnacked = 2")) << watch->Output();
  EXPECT_TRUE(watch->WaitFor("Tank level low")) << watch->Output();
  EXPECT_EQ(Terminal({"set", "Level[1]->14", "0"}).first, 0);
  EXPECT_TRUE(watch->WaitFor("AlarmUnacked = 1")) << watch->Output();
  EXPECT_EQ(Terminal({"set", "AlarmAckAll", "1"}).first, 0);
  EXPECT_TRUE(watch->WaitFor("AlarmUnacked = 0")) << watch->Output();
  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0) << instance->Output();

  // Every day file's lines (a run across midnight writes two).
  const std::vector<CAlarmRecord> lines = AlarmHistoryRecords(project() / "Alarm");
  std::vector<std::pair<std::int16_t, bool>> seen;  // element, acknowledged
  for (const CAlarmRecord& line : lines) {
    EXPECT_EQ(line.Message.view(), u"Tank level low");
    EXPECT_EQ(line.Flags.TypeBit(), 4U);
    seen.emplace_back(line.Key.index, line.Flags.Unacknowledged() == 0);
  }
  std::sort(seen.begin(), seen.end());
  const std::vector<std::pair<std::int16_t, bool>> expected = {{-1, false}, {-1, true}, {0, false}, {0, true}};
  EXPECT_EQ(seen, expected) << "Level[0] and Level[1]: raised at start-up, then acknowledged";
}

// Start-up reads the queue bounds of the core settings and the event logger settings of the
// project: the simulator raises an external alarm at every read, which the alarm task merges
// into its list and stores in the alarm database (format 1); a recipe save is an event of
// type 3, which the logger stores.
TEST_F(AlarmProcessConcurrency, StartUpAppliesTheQueueBoundsAndTheAlarmTaskStoresTheDriversAlarms) {
  CopyDemo({"math", "sched"},
           "[OEM]\r\nSplashWndTime=0\r\n[Alarm]\r\nMaxExternalAlarms=2\r\nMaxOpcAcks=0\r\n");
  InstallSimDriver();
  WriteFileText(temp_ / "bin" / "recipe.xsl", "<xsl/>");
  WriteFileText(project() / "Config" / "SIM001.drv",
                "Alarms\r\nSIM\r\n0\r\n1\r\nTBlinkSlow\r\nV0\r\nT\r\nT\r\nT\r\nV0\r\nT\r\nT\r\nSPlant\r\nS\r\nI0\r\n"
                "I0\r\nF0\r\nF0\r\n\fTSimRamp\tBALARM:Level\tF\tF\r\n");
  fs::remove(project() / "Config" / "SIM002.drv");
  const std::string settings = ReadFileText(project() / "Demo.app");
  WriteFileText(project() / "Demo.app", settings + "\r\n[History]\r\nEventLogger=1\r\nEventTypes=4\r\nFormat=1\r\n");

  std::unique_ptr<Zorvik> instance = Run({(project() / "Demo.app").string()});
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
  EXPECT_EQ(Terminal({"recipe", "save", "BATCH"}), std::make_pair(0, std::string("OK\n")));
  // Two reads of the simulator: its alarm is listed, then updated, each report a row.
  const auto driverRows = [&] {
    const fs::path file = project() / "Database" / "AlarmHistory.db";
    SqliteFile alarms;
    if (!fs::exists(file) || !alarms.Open(file)) return std::vector<std::vector<SqliteValue>>{};
    auto rows =
        alarms.Query("SELECT Message, KeyText, Flags FROM Alarms WHERE SourceKind = 2 ORDER BY ActivationTime");
    return rows ? *rows : std::vector<std::vector<SqliteValue>>{};
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (driverRows().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0);
  const std::string& output = instance->Output();
  EXPECT_NE(output.find("[Alarm] MaxOpcAcks=0 is not a record count: 1000 is used"), std::string::npos) << output;
  EXPECT_EQ(output.find("MaxExternalAlarms=2 is not"), std::string::npos) << output;
  const auto driverAlarms = driverRows();
  ASSERT_GE(driverAlarms.size(), 2U) << RunLog();
  for (const auto& row : driverAlarms) {
    EXPECT_EQ(std::get<std::u16string>(row[0]), u"Simulated alarm");
    EXPECT_EQ(std::get<std::u16string>(row[1]).substr(std::get<std::u16string>(row[1]).find(u':')), u":0:0:1")
        << "the key the host makes of Level, element 0, and the driver's type field 1";
    CAlarmFlags flags{static_cast<std::uint32_t>(std::get<std::int64_t>(row[2]))};
    EXPECT_EQ(flags.Active(), 0U);
    EXPECT_EQ(flags.Unacknowledged(), 1U);
  }

  SqliteFile events;
  ASSERT_TRUE(events.Open(project() / "Database" / "EventHistory.db"));
  const auto rows = events.Query("SELECT EventType, Message FROM Events");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1U) << "only the type that EventTypes lets through";
  EXPECT_EQ(std::get<std::int64_t>(rows->front()[0]), 3);
  EXPECT_NE(std::get<std::u16string>(rows->front()[1]).find(u"Save:"), std::u16string::npos);
}

}  // namespace
}  // namespace zorvik
