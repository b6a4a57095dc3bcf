// The driver's callbacks into its task, on a real driver task with SIM and a real core library.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "drivers/driver_task.h"
#include "drivers/driver_task_test_support.h"
#include "platform/win/clock.h"
#include "util/file_time.h"

namespace zorvik {
namespace {

using test::MainSheetText;
using test::ReadTag;
using test::TagKey;
using test::WriteTag;

// Worksheet 1 (group 0): R1 on REG:1 with scale 1 = 2, R2 on REG:2; the main sheet: R3 in
// read block 1 (group 10000).
class DriverCallbacksConcurrency : public test::DriverTaskTest {
 protected:
  // All files are written before a test creates its task, since the task reads its sheets from
  // them.
  void SetUp() override {
    DriverTaskTest::SetUp();
    // EnterCallback reports a timeout only with debug category 1 or 2 switched on, and the timeout
    // test looks for that text in the log.
    WriteFileText(coreSettings(), "[LogDebug]\r\nCategory1=1\r\n");
    Options("MainDrvAlwaysTrigger=Done\r\n");
    WriteFileText(config() / "SIM001.drv",
                  test::DriverSheet("SIM", {"TCount", "V0", "T", "T", "T", "V1", "T", "T", "SA", "S", "I0", "I0", "F0", "F0"},
                                    Lines()));
    WriteFileText(config() / "SIM.QXM", MainSheetText({"R3\tA\tREG:3\t2\t1"}));
  }
  // Called from SetUp, not from a constructor, so a derived fixture's override takes effect and
  // changes the worksheet.
  virtual std::vector<std::string> Lines() const { return {"TR1\tBREG:1\tF2\tF0", "TR2\tBREG:2\tF0\tF0"}; }
  IDriverTaskInterface& Callbacks(CDriverTask& task) { return *task.TaskInterface(); }
  // The time stamp stays zero, which makes WriteItemValue fill in the current time.
  static CDrvValue Real(double v) {
    CDrvValue value{};
    value.type = kDrvTypeReal;
    value.value.real = v;
    value.quality = kDrvQualityGood;
    return value;
  }
};

// One address a driver could name, with the tag it must reach.
struct Address {
  std::int32_t group;
  std::int32_t item;
  const char16_t* tag;  // null: the callback fails
};

TEST_F(DriverCallbacksConcurrency, GroupsAndItemsNameWorksheetLinesAndBlockLines) {
  CDriverTask task(u"SIM");
  test::StartHere(task);
  IDriverTaskInterface& callbacks = Callbacks(task);
  // Besides the three lines that exist, the rows try one item past the end, negative numbers, a
  // worksheet that is not there, the gap just below 10000 and a block after the last one.
  const Address table[] = {{0, 0, u"R1"},       {0, 1, u"R2"},       {0, 2, nullptr},     {0, -1, nullptr},
                           {1, 0, nullptr},     {9998, 0, nullptr},  {9999, 0, nullptr},  {10000, 0, u"R3"},
                           {10000, 1, nullptr}, {10001, 0, nullptr}, {-1, 0, nullptr}};
  double v = 10;
  for (const Address& a : table) {
    SCOPED_TRACE(testing::Message() << "group " << a.group << ", item " << a.item);
    // Each row writes a new value, so a read that returned the previous row's value would fail.
    // Rows without a tag write to Level, which no row addresses.
    WriteTag(a.tag != nullptr ? a.tag : u"Level", ++v);
    CDrvValue value{};
    EXPECT_EQ(callbacks.table->ReadItemValue(&callbacks, a.group, a.item, &value), a.tag != nullptr ? 1 : 0);
    if (a.tag != nullptr) {
      EXPECT_EQ(value.value.real, v);
    }
    EXPECT_EQ(callbacks.table->SetItemQuality(&callbacks, a.group, a.item, 0x18), a.tag != nullptr ? 1 : 0);
    const DrvFileTime stamp{1234, 30000000};
    EXPECT_EQ(callbacks.table->SetItemTimeStamp(&callbacks, a.group, a.item, &stamp), a.tag != nullptr ? 1 : 0);
    if (a.tag == nullptr) continue;
    std::uint16_t quality = 0;
    FileTime time;
    double read = 0;
    // Reads the tag directly from the core library, so the check does not depend on the callbacks
    // under test.
    CVReadDoubleExt(TagKey(a.tag), read, quality, time);
    EXPECT_EQ(quality, 0x18);
    EXPECT_EQ(time, FileTime::FromParts(1234, 30000000)) << "the stamp is passed unchanged";
  }
  EXPECT_EQ(callbacks.table->ReadItemValue(&callbacks, 0, 0, nullptr), 0);
  EXPECT_EQ(callbacks.table->SetItemTimeStamp(&callbacks, 0, 0, nullptr), 0);
  test::EndHere(task);
}

// The tag is written with a known quality and a UTC stamp, and the callback must return that stamp
// converted to local time.
TEST_F(DriverCallbacksConcurrency, ReadGivesTypeQualityAndLocalTimeStamp) {
  CDriverTask task(u"SIM");
  test::StartHere(task);
  const FileTime utc = FileTime::FromParts(0x12345678, 0x01D00000);
  CVWriteDoubleEx(TagKey(u"R2"), 4.5, 0x40, utc, -1);
  CDrvValue value{};
  ASSERT_EQ(task.ReadItemValue(0, 1, &value), 1);
  EXPECT_EQ(value.type, kDrvTypeReal);
  EXPECT_EQ(value.value.real, 4.5);
  EXPECT_EQ(value.quality, 0x40);
  FileTime local;
  ASSERT_TRUE(FileTimeToLocalFileTime(utc, local));
  EXPECT_EQ(FileTime::FromParts(value.timeStamp.lowDateTime, value.timeStamp.highDateTime), local);
  test::EndHere(task);
}

TEST_F(DriverCallbacksConcurrency, WriteScalesByTheLineStampsNowAndAnswersZero) {
  CDriverTask task(u"SIM");
  test::StartHere(task);
  CDrvValue value = Real(10);
  // The tag's own stamp must lie between these two system times, which are UTC, although the
  // driver's value receives local time.
  const FileTime before = GetSystemTimeAsFileTime();
  EXPECT_EQ(task.WriteItemValue(0, 0, &value), 0);
  const FileTime after = GetSystemTimeAsFileTime();
  // The line's scale 1 is 2, so the driver's 10 is stored as 10 / 2 = 5.
  EXPECT_EQ(ReadTag(u"R1"), 5) << "scale 1 of the line divides";
  std::uint16_t quality = 0;
  FileTime time;
  double read = 0;
  CVReadDoubleExt(TagKey(u"R1"), read, quality, time);
  EXPECT_GE(time, before);
  EXPECT_LE(time, after);
  EXPECT_NE(value.timeStamp.highDateTime, 0u) << "the driver's value got the local time";

  // A fresh value, because the first write left its stamp in the old one. R3 has no scale in the
  // main sheet and takes the 7 as it is.
  value = Real(7);
  EXPECT_EQ(task.WriteItemValue(10000, 0, &value), 0);
  EXPECT_EQ(ReadTag(u"R3"), 7);
  EXPECT_EQ(task.WriteItemValue(-1, 0, &value), 0);
  EXPECT_EQ(task.WriteItemValue(0, 0, nullptr), 0);
  test::EndHere(task);
}

TEST_F(DriverCallbacksConcurrency, RefusedDuringStartRestartAndAfterFinish) {
  CDriverTask task(u"SIM");
  ASSERT_TRUE(task.StartTask(false));
  CDrvValue value{};
  EXPECT_TRUE(task.CallbacksRefused()) << "until the task thread is ready";
  // Starting the task alone is not enough; this step, run here on the test's thread, ends the
  // refusal.
  ASSERT_TRUE(task.OnThreadStart());
  EXPECT_EQ(task.ReadItemValue(0, 0, &value), 1);
  // True, because no callback is running that it would have to wait for.
  EXPECT_TRUE(task.StopCallbacks());
  EXPECT_EQ(task.ReadItemValue(0, 0, &value), 0);
  // A restart accepts them again when it is done.
  TaskMessage restart;
  // Queues the restart; it is carried out by the TaskMain calls below, as no task thread runs
  // here.
  CVMakeMessageEx(restart, task.GetTaskId(), UM_DRV_RESTART_COMM, kRestartAll, 0, 999, 0, 0);
  CVGenerateMessage(restart, -1);
  // The restart waits while a host still works on the start's reads, so it may take cycles.
  test::Eventually([&] {
    if (!task.CallbacksRefused()) return true;
    task.TaskMain();
    return false;
  });
  EXPECT_EQ(task.ReadItemValue(0, 0, &value), 1);
  test::EndHere(task);
  // The task object still exists after its end, so the call is valid and must simply be refused.
  EXPECT_EQ(task.ReadItemValue(0, 0, &value), 0);
}

// A callback that holds the busy flag (it waits for the task lock, which this thread holds)
// keeps a second caller waiting for 60 s and a finish for 120 s, both on the test's clock.
TEST_F(DriverCallbacksConcurrency, OneAtATimeASecondWaitsSixtySecondsAFinishTwoMinutes) {
  CDriverTask task(u"SIM");
  test::StartHere(task);
  ManualClock clock(1000);
  // Holding this lock stops the first callback after it has set the busy flag and before it reads
  // the tag.
  std::unique_lock taskLock(task.TaskLock());
  std::thread first([&] {
    CDrvValue value{};
    EXPECT_EQ(task.ReadItemValue(0, 0, &value), 1);
  });
  while (!task.CallbackBusy()) std::this_thread::yield();
  {
    // The test's clock is put in only once the first callback is inside, so the waiting that
    // follows is measured on it from 1000.
    ScopedClock scoped(clock);
    std::atomic<bool> done{false};
    std::thread second([&] {
      CDrvValue value{};
      EXPECT_EQ(task.ReadItemValue(0, 1, &value), 0);
      EXPECT_FALSE(task.StopCallbacks());
      done = true;
    });
    while (!done) {
      // The second thread sleeps on this clock, so its waits end only because time is moved on
      // here, 10 ms at a time.
      clock.Advance(10);
      std::this_thread::yield();
    }
    second.join();
    EXPECT_GE(clock.TickCount(), 1000u + 60000u + 120000u);
  }
  // Must come before the join, as the first thread cannot finish without this lock. Its read then
  // still succeeds.
  taskLock.unlock();
  first.join();
  EXPECT_FALSE(task.CallbackBusy());
  // The texts count from one: group 0, item 1 of the second caller appears as group 1, item 2.
  EXPECT_TRUE(LogHas("Driver: Timeout to process callback (ReadItemValue (group:1, item:2))"));
  EXPECT_TRUE(LogHas("Driver: Timeout to process callback (Blocking callback error)"));
  test::EndHere(task);
}

// SIM reads and writes through the callbacks on its worker thread: ECHO:0:0 is worksheet
// line 1's tag.
class DriverCallbacksFromSimConcurrency : public DriverCallbacksConcurrency {
 protected:
  // ECHO:10000:0 points at the main sheet's R3 through the first virtual group. No line has a
  // scale here, so values pass through undivided.
  std::vector<std::string> Lines() const override {
    return {"TR1\tBRAMP:100:200:1\tF0\tF0", "TR2\tBECHO:0:0\tF0\tF0", "TLevel\tBECHO:10000:0\tF0\tF0"};
  }
};

TEST_F(DriverCallbacksFromSimConcurrency, SimCallsBackFromItsWorker) {
  CDriverTask task(u"SIM");
  test::StartHere(task);
  // R1 keeps this 4 until the ramp's result is stored, which is what lets the echo line read 4
  // while R1 itself ends at 100.
  WriteTag(u"R1", 4);  // its ramp refuses the write
  WriteTag(u"R3", 8);
  test::Settle(task);
  WriteTag(u"Count", 1);  // the read of worksheet 1
  test::Settle(task);
  EXPECT_EQ(ReadTag(u"R1"), 100) << "the ramp";
  EXPECT_EQ(ReadTag(u"R2"), 4) << "R1 as the task had it while the driver read";
  EXPECT_EQ(ReadTag(u"Level"), 8) << "block 1's line, read back";
  // The write travels through WriteItemValue, so this also covers a callback made while the driver
  // is writing.
  WriteTag(u"R2", 9);  // written to ECHO:0:0: into R1
  test::Settle(task);
  EXPECT_EQ(ReadTag(u"R1"), 9);
  test::EndHere(task);
}

}  // namespace
}  // namespace zorvik
