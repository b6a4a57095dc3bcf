// The legacy driver task's cycle on the test thread: its states, reads, writes and retries.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "drivers/legacy/legacy_test_support.h"
#include "platform/corelib/corelib.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::LegacyTestDriver;
using test::ReadTag;
using test::TagKey;
using test::WriteTag;
using test::LegacyHeader;
using test::Tfc;

class LegacyCycleTest : public test::LegacyTaskTest {
 protected:
  LegacyTestDriver& D() { return LegacyTestDriver::Get(); }
  // A sheet of two integer rows, the tags 3 and 4, nothing queued.
  void TwoRowsHolding3And4() {
    Sheet(1, LegacyHeader("R1"), {"TLevel\tBI1\tF0\tF0", "TR2\tBI2\tF0\tF0"});
    ASSERT_TRUE(SetUpHere());
    WriteTag(u"Level", 3);
    WriteTag(u"R2", 4);
    TakeMessages();
  }
  std::vector<std::string> Reads() {
    std::vector<std::string> reads;
    for (const std::string& entry : D().journal)
      if (entry.rfind("QDrvReadGroupStart", 0) == 0) reads.push_back(entry.substr(19));
    return reads;
  }
};

TEST_F(LegacyCycleTest, AReadWaitsInItsStateWhileTheDriverIsBusyAndQueuedMessagesKeepTheirOrder) {
  Library();
  Sheet(1, LegacyHeader("R1"), {"TLevel\tBI1\tF2\tF10", "TR2\tBR2\tF0\tF0"});
  Sheet(2, LegacyHeader("R1"), {"TR2\tBI9\tF0\tF0"});
  ASSERT_TRUE(SetUpHere());
  TakeMessages();
  D().readBusy = 2;
  D().readValues = {test::DriverNumber<LegacyDrvValue>(kDrvTypeInteger, 7), test::DriverNumber<LegacyDrvValue>(kDrvTypeReal, 2.5)};
  Post(UM_DRV_READ_SHEET, 0, 0);
  Post(UM_DRV_READ_SHEET, 1, 0);
  task_->TaskMain();
  EXPECT_EQ(task_->CycleState(), kCycleReading);
  task_->TaskMain();
  EXPECT_EQ(task_->CycleState(), kCycleReading);  // the finish answered "busy" once more
  EXPECT_EQ(Reads(), (std::vector<std::string>{"A:I1"}));
  Settle();
  EXPECT_EQ(Reads(), (std::vector<std::string>{"A:I1", "A:I9"}));
  // 7 / 2 + 10 has a fraction: its text.
  char16_t text[32] = {};
  CVReadString(TagKey(u"Level"), text, 32);
  EXPECT_EQ(std::u16string(text), u"13.5");
  EXPECT_EQ(ReadTag(u"Status"), 0);
  EXPECT_EQ(ReadTag(u"Done"), 0);  // toggled twice
  // A change of the open screens is posted every time.
  task_->OnScreenChanged();
  task_->OnScreenChanged();
  const std::vector<TaskMessage> screens = TakeMessages();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[1].messageId, UM_DRV_SCREEN_CHANGED);
  EXPECT_EQ(screens[1].priority, kUrgentPriority);
  // Ids the task does not serve leave it idle.
  for (std::uint32_t id : {1031u, 1034u, 1035u, 1036u, 1037u, 1038u}) {
    EXPECT_EQ(task_->TaskProc(-1, id, 0, 0, 0), kCycleIdle) << id;
  }
}

// Reads of a sheet that wait while one of them is taken are merged into it.
TEST_F(LegacyCycleTest, WaitingReadsOfASheetAreMergedIntoTheOneTaken) {
  Library();
  TwoRowsHolding3And4();
  for (int i = 0; i < 3; ++i) Post(UM_DRV_READ_SHEET, 0, 0);
  Settle();
  EXPECT_EQ(Reads(), (std::vector<std::string>{"A:I1"}));
  EXPECT_EQ(CVGetNumMessages(task_->GetTaskId()), 0);
}

// A tag change's write (priority 2) goes ahead of the reads that were queued before it
// (priority 999), whatever their number.
TEST_F(LegacyCycleTest, AWriteGoesAheadOfTheReadsQueuedBeforeIt) {
  Library();
  Sheet(1, LegacyHeader("R1"), {"TLevel\tBI1\tF0\tF0"});
  for (int sheet = 2; sheet <= 21; ++sheet) Sheet(sheet, LegacyHeader("R1"), {"TR2\tBI9\tF0\tF0"});
  ASSERT_TRUE(SetUpHere());
  TakeMessages();
  for (std::uint16_t sheet = 0; sheet < 21; ++sheet) Post(UM_DRV_READ_SHEET, sheet, 0);
  WriteTag(u"Level", 5);
  Settle();
  const auto first = [this](const std::string& call) {
    return std::find_if(D().journal.begin(), D().journal.end(),
                        [&call](const std::string& entry) { return entry.rfind(call, 0) == 0; }) -
           D().journal.begin();
  };
  EXPECT_LT(first("QDrvWriteItemStart"), first("QDrvReadGroupStart"));
  EXPECT_EQ(Reads().size(), 21U) << "every read still ran";
}

TEST_F(LegacyCycleTest, RetriesGoFirstAndTheLastFailureReportsOnce) {
  WriteFileText(config() / "LEG.tfc", Tfc(2));
  Library();
  Sheet(1, LegacyHeader("R1"), {"TLevel\tBI1\tF0\tF0"});
  Sheet(2, LegacyHeader("R1"), {"TR2\tBI9\tF0\tF0"});
  ASSERT_TRUE(SetUpHere());
  TakeMessages();
  WriteTag(u"Level", 4);
  D().readStartStatuses = {5, 5, 5};
  Post(UM_DRV_READ_SHEET, 0, 0);
  Post(UM_DRV_READ_SHEET, 1, 0);
  Settle();
  // Sheet 1 three times (two retries) before sheet 2's read, which was queued meanwhile.
  EXPECT_EQ(Reads(), (std::vector<std::string>{"A:I1", "A:I1", "A:I1", "A:I9"}));
  EXPECT_EQ(ReadTag(u"Status"), 0);    // the second sheet's read then succeeded
  EXPECT_EQ(ReadTag(u"Done"), 0);      // toggled by the failure and by the success
  std::uint16_t quality = 0;
  double value = 0;
  FileTime time;
  CVReadDoubleExt(TagKey(u"Level"), value, quality, time);
  EXPECT_EQ(quality, 0);  // the failed read's items are bad

  // Without retries the first failure ends the read at once.
  End();
  fs::remove(config() / "LEG.tfc");
  D().Reset();
  ASSERT_TRUE(SetUpHere());
  TakeMessages();
  D().readStartStatuses = {7};
  Post(UM_DRV_READ_SHEET, 0, 0);
  Settle();
  EXPECT_EQ(Reads(), (std::vector<std::string>{"A:I1"}));
  EXPECT_EQ(ReadTag(u"Status"), 7);
  EXPECT_EQ(ReadTag(u"Done"), 1);
}

TEST_F(LegacyCycleTest, ItemWritesScaleTheValueAndSkipWhatIsNoRequest) {
  Library({"QDrvGetType"});
  Sheet(1, LegacyHeader("R1"), {"TLevel\tBRX\tF2\tF10", "TR2\tBBY\tF0\tF0", "TR1\tBSZ\tF0\tF0", "TDone\tBNW\tF0\tF0"});
  Sheet(2, LegacyHeader("R1", "0"), {"TR2\tBIQ\tF0\tF0"});
  ASSERT_TRUE(SetUpHere());
  TakeMessages();
  WriteTag(u"Level", 13.5);
  WriteTag(u"R2", 0.3);
  CVWriteString(TagKey(u"R1"), u"42", -1);
  WriteTag(u"Done", 1);
  Settle();
  EXPECT_EQ(D().writes, (std::vector<std::string>{"A/RX=2:7.000000", "A/BY=0:1", "A/SZ=3:42"}));
  EXPECT_EQ(ReadTag(u"Count"), 0);  // Write Status
  // A write of the task's own read, and one of a sheet that does not write on change.
  D().writes.clear();
  EXPECT_EQ(task_->TaskProc(task_->GetTaskId(), UM_DRV_WRITE_ITEM, 0, 0, 0), kCycleIdle);
  EXPECT_EQ(task_->TaskProc(-1, UM_DRV_WRITE_ITEM, 0, 1, 0), kCycleIdle);
  EXPECT_EQ(task_->TaskProc(-1, UM_DRV_WRITE_ITEM, 0, 9 << 16, 0), kCycleIdle);  // no such row
  EXPECT_EQ(task_->TaskProc(-1, UM_DRV_WRITE_ITEM, 0, 0, 24), kCycleIdle);      // a quality change
  EXPECT_TRUE(D().writes.empty());
}

TEST_F(LegacyCycleTest, SheetWritesGoItemByItemWithoutAGroupWrite) {
  Library();
  TwoRowsHolding3And4();
  D().writeStartStatuses = {0, 9};
  WriteTag(u"R3", 0);
  Post(UM_DRV_WRITE_SHEET, 0, 0);
  Settle();
  EXPECT_EQ(D().writes, (std::vector<std::string>{"A/I1=1:3", "A/I2=1:4"}));
  // Write Status shows the last item's status and Write Completed toggled once.
  EXPECT_EQ(ReadTag(u"Count"), 9);
  EXPECT_EQ(ReadTag(u"R3"), 1);

  // Status 32000 of a tag-change write asks for a write of the sheet, which goes row by row.
  D().writes.clear();
  D().writeStartStatuses = {32000};
  WriteTag(u"Level", 5);
  Settle();
  EXPECT_EQ(D().writes, (std::vector<std::string>{"A/I1=1:5", "A/I1=1:5", "A/I2=1:4"}));
  EXPECT_EQ(ReadTag(u"Count"), 0);
  EXPECT_EQ(ReadTag(u"R3"), 0);
}

TEST_F(LegacyCycleTest, AGroupWriteAndItsAskForItemWrites) {
  Library({"QDrvWriteGroupStart", "QDrvWriteGroupFinish", "QDrvGetType"});
  TwoRowsHolding3And4();
  D().writes.clear();
  Post(UM_DRV_WRITE_SHEET, 0, 0);
  Settle();
  EXPECT_EQ(D().writes, (std::vector<std::string>{"group=3", "group=4"}));
  EXPECT_EQ(D().Count("QDrvWriteGroupFinish"), 1);
  // 32001 asks for the rows one by one.
  D().writes.clear();
  D().writeStartStatuses = {32001};
  Post(UM_DRV_WRITE_SHEET, 0, 0);
  Settle();
  EXPECT_EQ(D().writes, (std::vector<std::string>{"group=3", "group=4", "A/I1=1:3", "A/I2=1:4"}));
}

}  // namespace
}  // namespace zorvik
