// The driver task against a driver that blocks, throws or calls back on command: the test
// driver's library, loaded by the real task, whose cycles the test thread runs itself.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "drivers/driver_task.h"
#include "drivers/driver_task_test_support.h"
#include "drivers/drv_test_support.h"
#include "platform/win/clock.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::DriverSheet;
using test::MainSheetText;
using test::TestDriverHandle;
using test::WriteTag;

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A worksheet read on a change of Count, with read status Status, on station A.
std::vector<std::string> ReadOnCount() {
  return {"TCount", "V0", "TDone", "TStatus", "T", "V1", "T", "T", "SA", "S", "I0", "I0", "F0", "F0"};
}

class DriverFaultsConcurrency : public test::DriverTaskTest {
 protected:
  void SetUp() override {
    DriverTaskTest::SetUp();
    Options("MainDrvAlwaysTrigger=BlinkA\r\nMainDrvScreenTrigger=BlinkS\r\n");
  }
  std::string TagList() const override {
    return DriverTaskTest::TagList() + "BlinkA Boolean\r\nBlinkS Boolean\r\nshared Plc1 Integer\r\n";
  }
};

// Each write of a main-sheet line ends with the line free again: three writes reach the driver,
// and the line's block is read after them.
TEST_F(DriverFaultsConcurrency, AMainSheetLineIsWrittenEachTimeAndReadAfterItsWrites) {
  auto driver = UseTestDriver("td_task");
  WriteFileText(config() / "TDRV.QXM", MainSheetText({"R1\tA\ta1\t2\t1"}));
  CDriverTask task(u"TDRV");
  test::StartHere(task);
  for (const double value : {5.0, 6.0, 7.0}) {
    WriteTag(u"R1", value);
    test::Settle(task);
  }
  WriteTag(u"BlinkA", 1);
  test::Settle(task);
  const std::string journal = driver->Journal();
  EXPECT_EQ(Count(journal, "QDrvWriteItemStart A/i:a1;"), 3u) << journal;
  EXPECT_NE(journal.find("QDrvReadGroupStartEx2", journal.rfind("QDrvWriteItemStart")), std::string::npos) << journal;
  EXPECT_EQ(task.MainSheet().lines[0].queued, 0);
  test::EndHere(task);
}

// A read start that throws fails the read: its status is the failure's, no finish is asked.
TEST_F(DriverFaultsConcurrency, AReadStartThatThrowsFailsTheReadWithoutAFinish) {
  TestDriverConfig steer;
  steer.throwInRead = true;
  auto driver = UseTestDriver("td_task", steer);
  WriteFileText(config() / "TDRV001.drv", DriverSheet("TDRV", ReadOnCount(), {"TR1\tBREG:1\tF0\tF0"}));
  CDriverTask task(u"TDRV");
  test::StartHere(task);
  WriteTag(u"R1", 4);
  WriteTag(u"Count", 1);
  test::Settle(task);
  const std::string journal = driver->Journal();
  EXPECT_NE(journal.find("QDrvReadGroupStart;"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("QDrvReadGroupFinish"), std::string::npos) << journal;
  EXPECT_EQ(test::ReadTag(u"Status"), CDrvDLL::kCallThrew);
  double value = 0;
  std::uint16_t quality = 0xFFFF;
  FileTime stamp;
  CVReadDoubleExt(test::TagKey(u"R1"), value, quality, stamp);
  EXPECT_EQ(quality, 0) << "the line's tag is bad";
  test::EndHere(task);
}

// A stop while a read hangs in the driver: the task ends within its one bound, without calling
// into the busy host, and the call that comes back later touches nothing of the gone task.
TEST_F(DriverFaultsConcurrency, AStopWithAHangingReadEndsOnTimeAndTheReturningCallTouchesNothing) {
  auto driver = UseTestDriver("td_task");
  WriteFileText(config() / "TDRV.QXM", MainSheetText({"R2\tA\ta2\t0\t1"}));
  WriteFileText(config() / "TDRV001.drv", DriverSheet("TDRV", ReadOnCount(), {"TR1\tBREG:1\tF0\tF0"}));
  auto task = std::make_unique<CDriverTask>(u"TDRV");
  test::StartHere(*task);
  WriteTag(u"BlinkA", 1);  // the block's first read registers its group
  test::Settle(*task);
  ASSERT_NE(driver->Journal().find("QDrvAddGroup 10000:1;"), std::string::npos) << driver->Journal();
  TestDriverConfig steer;
  steer.hangInRead = true;
  driver->Configure(steer);
  driver->ClearJournal();
  WriteTag(u"Count", 1);
  task->TaskMain();
  ASSERT_TRUE(JournalGets(*driver, "QDrvReadGroupStart;"));
  const auto start = std::chrono::steady_clock::now();
  test::EndHere(*task);
  const auto took = std::chrono::steady_clock::now() - start;
  // Two bounds would mean one wait per step; below that, a loaded machine has room.
  EXPECT_LT(took, 2 * std::chrono::milliseconds(CDriverTask::kHostStopWaitMs) - std::chrono::seconds(1))
      << "one bounded wait, not one per step";
  EXPECT_TRUE(LogHas("its worker is left behind")) << RunLog();
  EXPECT_EQ(driver->Journal().find("QDrvRemoveGroup"), std::string::npos) << "no call into the busy host";
  task.reset();
  driver->LetGo();
  ASSERT_TRUE(JournalGets(*driver, "QDrvClose;")) << "the worker left behind closes its driver and ends";
  EXPECT_EQ(driver->Journal().find("QDrvReadGroupFinish"), std::string::npos) << driver->Journal();
}

// A soft-PLC write whose driver calls back into the task meanwhile: the callback is answered
// while the write runs, and the task goes on.
TEST_F(DriverFaultsConcurrency, ASoftPlcWriteWhoseDriverCallsBackDoesNotHoldTheTask) {
  TestDriverConfig steer;
  steer.callBackInWrite = true;
  auto driver = UseTestDriver("td_full", steer);
  std::string tfc = "COM1\r\n";
  for (int line = 2; line <= 39; ++line) tfc += (line == 9 ? "1" : "") + std::string("\r\n");
  WriteFileText(config() / "TDRV.tfc", tfc);
  CDriverTask task(u"TDRV");
  test::StartHere(task);
  driver->ClearJournal();
  WriteTag(u"Plc1", 3);
  test::Settle(task);
  const std::string journal = driver->Journal();
  EXPECT_NE(journal.find("QDrvWriteItemStart /Plc1;ReadItemValue "), std::string::npos) << journal;
  EXPECT_NE(journal.find("QDrvWriteItemFinish"), std::string::npos) << journal;
  test::EndHere(task);
}

}  // namespace
}  // namespace zorvik
