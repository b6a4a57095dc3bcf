// The legacy driver task's virtual groups, write-state messages, unsolicited messages, force
// writes and trace lines, on the test thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "drivers/legacy/legacy_test_support.h"
#include "platform/corelib/corelib.h"
#include "platform/win/clock.h"
#include "testing/sleep_skipping_clock.h"

namespace zorvik {
namespace {

using test::LegacyHeader;
using test::LegacyTestDriver;
using test::ReadTag;
using test::TagKey;
using test::Tfc;
using test::WriteTag;

LegacyDrvValue LegacyNumber(std::int32_t type, double number) {
  return test::DriverNumber<LegacyDrvValue>(type, number);
}

// The sheet data: Read Completed Done, Read Status Status, Write Completed R3, Write Status
// Count, no scaling; `rows` as "tag\tstation\taddress\taccess\tread mode[\tA\tB]".
std::string SheetDataText(const std::string& disable, const std::vector<std::string>& rows) {
  std::string text = "0\r\nmain\r\n" + disable + "\r\nDone\r\nStatus\r\nR3\r\nCount\r\n0\r\n0\r\n0\r\n" +
                     std::to_string(rows.size()) + "\r\n";
  for (const std::string& row : rows) text += row + "\r\n";
  return text;
}

class LegacyVirtualTest : public test::LegacyTaskTest {
 protected:
  std::string TagList() const override { return test::LegacyTaskTest::TagList() + "Text String\r\n"; }
  LegacyTestDriver& D() { return LegacyTestDriver::Get(); }
  void LogCategories(bool on) {
    WriteFileText(coreSettings(), on ? "[LogDebug]\r\nCategory1=1\r\nCategory2=1\r\n" : "[LogDebug]\r\n");
    Options("");
  }
  // The driver with virtual groups that it registers and reads by number.
  void GroupLibrary() {
    Library({"QDrvGetHeaderAddress", "QDrvCompareAddress", "QDrvSetGroupHeaders", "QDrvRemoveGroup", "QDrvAddGroup",
             "QDrvReadGroupStartEx2", "QDrvGetType", "QDrvProcessUnsolicitedReadMessage",
             "QDrvProcessUnsolicitedWriteMessage", "QDrvExecuteMessage"});
  }
  std::u16string TextOf(std::u16string_view tag) {
    char16_t text[96] = {};
    CVReadString(TagKey(tag), text, 96);
    return text;
  }
  std::uint16_t QualityOf(std::u16string_view tag) {
    std::uint16_t quality = 0;
    double value = 0;
    FileTime time;
    CVReadDoubleExt(TagKey(tag), value, quality, time);
    return quality;
  }
};

TEST_F(LegacyVirtualTest, AReadGroupIsRegisteredOnceReadByNumberAndStoppedByTheDisableExpression) {
  LogCategories(true);
  GroupLibrary();
  SheetData(SheetDataText("R1", {"Level\tA\ta1\t2\t1", "R2\tA\ta2\t2\t1"}));
  ASSERT_TRUE(SetUpHere());
  TakeMessages();
  ASSERT_EQ(task_->VirtualGroups().size(), 2u);
  D().readValues = {LegacyNumber(kDrvTypeInteger, 7), LegacyNumber(kDrvTypeReal, 2.5)};
  for (int read = 0; read < 2; ++read) {
    Post(UM_DRV_READ_BLOCK, 1, 0);
    Settle();
  }
  EXPECT_EQ(D().Count("QDrvAddGroup 1000 A:i:a1+2"), 1);
  EXPECT_EQ(D().Count("QDrvReadGroupStartEx2 1000"), 2);
  EXPECT_EQ(ReadTag(u"Level"), 7);
  EXPECT_EQ(ReadTag(u"R2"), 2.5);
  EXPECT_EQ(ReadTag(u"Status"), 0);
  EXPECT_EQ(ReadTag(u"Done"), 0);  // toggled by each read
  EXPECT_TRUE(LogHas("LEG  Read Block - Station: A, Address: a1 to a2 > Status: 0"));
  // No such group, or the write group: nothing is asked of the driver.
  const std::size_t asked = D().journal.size();
  EXPECT_EQ(task_->TaskProc(-1, UM_DRV_READ_BLOCK, 7, 0, 0), kCycleIdle);
  EXPECT_EQ(task_->TaskProc(-1, UM_DRV_READ_BLOCK, 0, 0, 0), kCycleIdle);
  EXPECT_EQ(D().journal.size(), asked);

  // While the disable expression holds, reads and writes of the virtual rows stop.
  WriteTag(u"R1", 1);
  EXPECT_TRUE(task_->VirtualGroupsDisabled());
  Post(UM_DRV_READ_BLOCK, 1, 0);
  WriteTag(u"Level", 12);
  Settle();
  EXPECT_EQ(D().Count("QDrvReadGroupStartEx2"), 2);
  EXPECT_TRUE(D().writes.empty());
  WriteTag(u"R1", 0);
  WriteTag(u"Level", 13);
  Settle();
  EXPECT_EQ(D().writes, (std::vector<std::string>{"A/i:a1=1:13"}));

  // Open screens changed: the read groups go (removed from the driver) and come again, to be
  // registered anew.
  Post(UM_DRV_READ_BLOCK, 1, 0);
  EXPECT_EQ(task_->TaskProc(-1, UM_DRV_SCREEN_CHANGED, 0, 0, 0), kCycleIdle);
  EXPECT_EQ(CVGetNumMessages(task_->GetTaskId()), 0);  // the queued read went with its group
  EXPECT_EQ(D().Count("QDrvRemoveGroup 1000"), 1);
  EXPECT_TRUE(LogHas("Driver LEG regenerated read blocks in"));
  Post(UM_DRV_READ_BLOCK, 1, 0);
  Settle();
  EXPECT_EQ(D().Count("QDrvAddGroup 1000"), 2);
}

TEST_F(LegacyVirtualTest, TheEndRemovesTheRegisteredGroupsBeforeItClosesTheDriver) {
  GroupLibrary();
  SheetData(SheetDataText("R1", {"Level\tA\ta1\t2\t1", "R2\tA\ta2\t2\t1"}));
  ASSERT_TRUE(SetUpHere());
  TakeMessages();
  Post(UM_DRV_READ_BLOCK, 1, 0);
  Settle();
  ASSERT_EQ(D().Count("QDrvAddGroup 1000"), 1);
  End();
  const std::vector<std::string> journal = D().journal;
  const auto removed = std::find_if(journal.begin(), journal.end(),
                                    [](const std::string& e) { return e.rfind("QDrvRemoveGroup 1000", 0) == 0; });
  const auto closed = std::find(journal.begin(), journal.end(), "QDrvClose");
  ASSERT_NE(removed, journal.end());
  ASSERT_NE(closed, journal.end());
  EXPECT_LT(removed, closed);
}

TEST_F(LegacyVirtualTest, AReadGroupWithoutRegistrationFailsAndTurnsItsTagsBad) {
  LogCategories(true);
  WriteFileText(config() / "LEG.tfc", Tfc(1));
  GroupLibrary();
  SheetData(SheetDataText("", {"Level\tA\ta1\t2\t1"}));
  ASSERT_TRUE(SetUpHere());
  TakeMessages();
  WriteTag(u"Level", 4);
  D().addGroupResult = 0;
  D().readStartStatuses = {6, 6};
  Post(UM_DRV_READ_BLOCK, 1, 0);
  Settle();
  // Not registered: the read goes by station, header and addresses, twice (one retry).
  EXPECT_EQ(D().Count("QDrvReadGroupStart A:i:a1"), 2);
  EXPECT_EQ(D().Count("QDrvReadGroupStartEx2"), 0);
  EXPECT_EQ(ReadTag(u"Status"), 6);
  EXPECT_EQ(ReadTag(u"Done"), 1);
  EXPECT_EQ(QualityOf(u"Level"), 0);
  EXPECT_TRUE(LogHas("LEG  Read Item - Station: A, Address: a1 > Status: 6"));
  EXPECT_TRUE(LogHas("LEG  Read Item - Station: A, Address: a1 (Retry 1) > Status: 6"));
}

TEST_F(LegacyVirtualTest, AVirtualRowIsWrittenToItsItemAddressAndRetriedUntilItsStatusIsReported) {
  LogCategories(true);
  WriteFileText(config() / "LEG.tfc", Tfc(1));
  GroupLibrary();
  SheetData(SheetDataText("", {"Level\tA\ta1\t2\t1", "R2\tA\ta2\t0\t1", "R1\tA\ta3\t1\t0\t2\t10"}));
  ASSERT_TRUE(SetUpHere());
  TakeMessages();
  D().writeFinishStatuses = {5, 5};
  WriteTag(u"Level", 12);
  WriteTag(u"R2", 3);  // read only: no write
  Settle();
  EXPECT_EQ(D().writes, (std::vector<std::string>{"A/i:a1=1:12", "A/i:a1=1:12"}));
  EXPECT_EQ(ReadTag(u"Count"), 5);
  EXPECT_EQ(ReadTag(u"R3"), 1);
  EXPECT_TRUE(LogHas("LEG  Write Item - Station: A, Address: a1, Value: 12 > Status: 5"));
  EXPECT_TRUE(LogHas("LEG  Write Item - Station: A, Address: a1, Value: 12 (Retry 1) > Status: 5"));
  // The row's scaling: (v - B) * A.
  D().writes.clear();
  WriteTag(u"R1", 13);
  Settle();
  EXPECT_EQ(D().writes, (std::vector<std::string>{"A/i:a3=1:6"}));
  EXPECT_EQ(ReadTag(u"Count"), 0);
  // Out of range: another group, a row beyond the group.
  EXPECT_EQ(task_->TaskProc(-1, UM_DRV_WRITE_MAIN_ITEM, 0, 1, 0), kCycleIdle);
  EXPECT_EQ(task_->TaskProc(-1, UM_DRV_WRITE_MAIN_ITEM, 0, 9 << 16, 0), kCycleIdle);
  EXPECT_EQ(D().writes.size(), 1u);
  // A forced write traces string 284 before its retry and keeps its status for itself.
  D().writeStartStatuses = {5, 7};
  EXPECT_EQ(task_->TaskProc(-1, UM_DRV_WRITE_MAIN_ITEM, 1, 0, 0), kCycleIdle);
  Settle();
  EXPECT_EQ(CountInLog("Write Item Error. Trying next retry."), 1);
  EXPECT_EQ(task_->LastForcedStatus(), 7);
  EXPECT_EQ(ReadTag(u"Count"), 0);
}

TEST_F(LegacyVirtualTest, AStationTextTagRebuildsEveryGroup) {
  GroupLibrary();
  SheetData(SheetDataText("", {"Level\t{Count}\ta1\t2\t1"}));
  ASSERT_TRUE(SetUpHere());
  TakeMessages();
  WriteTag(u"Count", 5);
  const std::vector<TaskMessage> messages = TakeMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].messageId, UM_DRV_STATION_CHANGED);
  EXPECT_EQ(messages[0].priority, kWritePriority);
  EXPECT_EQ(task_->TaskProc(-1, UM_DRV_STATION_CHANGED, 0, 0, 0), kCycleIdle);
  ASSERT_EQ(task_->VirtualGroups().size(), 2u);
  EXPECT_EQ(task_->VirtualGroups().front().entries[0].station, u"5");
  EXPECT_EQ(task_->VirtualGroups().back().station, u"5");
}

TEST_F(LegacyVirtualTest, WriteStateMessagesWriteEveryStateInOrderAndRetryWithTheirOwnValue) {
  Options("DriverAndOPC=1\r\n");
  WriteFileText(config() / "LEG.tfc", Tfc(1));
  GroupLibrary();
  Sheet(1, LegacyHeader("R1"), {"TLevel\tBI1\tF0\tF0"});
  SheetData(SheetDataText("", {"R2\tA\ta1\t2\t1"}));
  ASSERT_TRUE(SetUpHere());
  ASSERT_TRUE(task_->DriverAndOpc());
  TakeMessages();
  D().writeStartStatuses = {5};
  for (double value : {1.0, 2.0, 3.0}) WriteTag(u"Level", value);
  WriteTag(u"R2", 8);
  WriteTag(u"R2", 9);
  Settle();
  // The failed first state goes again, with its own value, before the later states.
  EXPECT_EQ(D().writes, (std::vector<std::string>{"A/I1=1:1", "A/I1=1:1", "A/I1=1:2", "A/I1=1:3", "A/i:a1=1:8",
                                                  "A/i:a1=1:9"}));
  EXPECT_EQ(ReadTag(u"Count"), 0);

  // lParam 0, a record without a value, an index outside the sheets: nothing is written, and
  // every posted record is freed.
  D().writes.clear();
  constexpr auto kReal = static_cast<std::int32_t>(TagType::Real);
  EXPECT_EQ(task_->TaskProc(-1, kWriteStateMessage, 0, 0, 0), kCycleIdle);
  for (const auto& [type, identity] : {std::pair<std::int32_t, std::uint32_t>{kNoValue, 0},
                                       {kReal, 7}, {kReal, 5u << 16}, {kReal, 9u << 16}}) {
    auto* record = new WriteStateRecord;
    record->value.type = type;
    record->value.value.real = 4;
    record->identity = identity;
    const std::uint16_t wParam = identity == (9u << 16) ? kLegacyVirtualWrite : 0;
    EXPECT_EQ(task_->TaskProc(-1, kWriteStateMessage, wParam, reinterpret_cast<std::intptr_t>(record), 0),
              kCycleIdle);
  }
  EXPECT_TRUE(D().writes.empty());
}

TEST_F(LegacyVirtualTest, StatusTextsAndTraceLinesOfWorksheetSteps) {
  WriteFileText(drv() / "LEG.msg", "5;Driver five\r\n5;Driver five again\r\n");
  WriteFileText(bin() / "corcomm.msg", "2;Common two\r\n");
  LogCategories(true);
  Library({"QDrvGetType"});
  Sheet(1, LegacyHeader("R1"), {"TLevel\tBI1\tF0\tF0"});
  ASSERT_TRUE(SetUpHere());
  TakeMessages();
  D().readStartStatuses = {5, 300, -2};
  D().readValues = {LegacyNumber(kDrvTypeInteger, 7)};
  // Reads of a sheet that wait together are merged: each one here waits for the one before.
  for (int read = 0; read < 4; ++read) {
    Post(UM_DRV_READ_SHEET, 0, 0);
    Settle();
  }
  D().writeStartStatuses = {4};
  WriteTag(u"Level", 9);
  Settle();
  EXPECT_EQ(CountInLog("LEG  Read group: A,head > Driver five again (Group number: 1)"), 1);
  EXPECT_EQ(CountInLog("LEG  Read group: A,head > Status: 300 (Group number: 1)"), 1);
  EXPECT_EQ(CountInLog("LEG  Read group: A,head > Common two (Group number: 1)"), 1);
  // A start that succeeded is not traced; its finish is.
  EXPECT_EQ(CountInLog("LEG  Read group: A,head > Status: 0 (Group number: 1)"), 1);
  EXPECT_EQ(CountInLog("LEG  Write item: A,head,I1 Value: 9 > Status: 4 (Group number: 1)"), 1);

  // Both categories off: no line.
  End();
  LogCategories(false);
  const int before = CountInLog("Read group:");
  ASSERT_TRUE(SetUpHere());
  TakeMessages();
  D().readStartStatuses = {5};
  Post(UM_DRV_READ_SHEET, 0, 0);
  Settle();
  EXPECT_EQ(CountInLog("Read group:"), before);
}

class LegacyUnsolicitedTest : public LegacyVirtualTest {
 protected:
  void SetUp() override {
    LegacyVirtualTest::SetUp();
    LogCategories(true);
    GroupLibrary();
    std::vector<std::string> second = LegacyHeader("R1");
    second[8] = "SB";
    Sheet(1, LegacyHeader("R1"), {"TLevel\tBI1\tF0\tF0", "TR2\tBSZ\tF0\tF0"});
    Sheet(2, second, {"TR1\tBI7\tF0\tF0"});
    ASSERT_TRUE(SetUpHere());
    TakeMessages();
  }
};

TEST_F(LegacyUnsolicitedTest, AReadFindsItsSheetByTheRawHeaderAndStationTexts) {
  D().readValues = {LegacyNumber(kDrvTypeInteger, 7), LegacyNumber(kDrvTypeBoolean, 1)};
  std::u16string text = u"HEAD\tb";
  task_->OnUnsolicitedRead(3, reinterpret_cast<std::intptr_t>(text.data()));
  EXPECT_EQ(D().Count("UnsolicitedRead 3 HEAD/b+1"), 1);
  EXPECT_EQ(ReadTag(u"R1"), 7);
  EXPECT_EQ(ReadTag(u"Level"), 0);
  // The header alone: the first sheet with it. A queued write of a row keeps its tag.
  WriteTag(u"Level", 2);
  TakeMessages();
  Post(UM_DRV_WRITE_ITEM, 0, 0);
  text = u"head";
  task_->OnUnsolicitedRead(0, reinterpret_cast<std::intptr_t>(text.data()));
  EXPECT_EQ(D().Count("UnsolicitedRead 0 head/(none)+2"), 1);
  EXPECT_EQ(ReadTag(u"Level"), 2);
  EXPECT_EQ(ReadTag(u"R2"), 1);  // a Boolean as 1
  EXPECT_EQ(ReadTag(u"Done"), 0);  // toggled by both reads
  // A status: the sheet's tags turn bad, and Read Completed still toggles.
  D().unsolicitedStatus = 4;
  task_->OnUnsolicitedRead(0, reinterpret_cast<std::intptr_t>(text.data()));
  EXPECT_EQ(QualityOf(u"Level"), 0);
  EXPECT_EQ(QualityOf(u"R2"), 0);
  EXPECT_EQ(ReadTag(u"Status"), 4);
  EXPECT_EQ(ReadTag(u"Done"), 1);
  // Refused by the driver: traced, the status tags still set.
  D().unsolicitedResult = 0;
  D().unsolicitedStatus = 8;
  task_->OnUnsolicitedRead(0, reinterpret_cast<std::intptr_t>(text.data()));
  EXPECT_TRUE(LogHas("Error processing unsolicited read message: header = head, code = 8"));
  EXPECT_EQ(ReadTag(u"Status"), 8);
  // No such sheet: traced, handed back without rows; the status tags stay.
  text = u"nope\tA";
  task_->OnUnsolicitedRead(0, reinterpret_cast<std::intptr_t>(text.data()));
  EXPECT_EQ(D().Count("UnsolicitedRead 0 nope/A+0"), 1);
  EXPECT_TRUE(LogHas("Unsolicited read message handler: couldn't find a sheet with header: nope"));
  EXPECT_EQ(ReadTag(u"Status"), 8);
  // No text: nothing.
  task_->OnUnsolicitedRead(0, 0);
  EXPECT_EQ(D().Count("UnsolicitedRead"), 5);
}

TEST_F(LegacyUnsolicitedTest, AWriteHandsTheSheetsValuesToTheDriver) {
  WriteTag(u"Level", 12);
  CVWriteString(TagKey(u"R2"), u"41", -1);
  std::u16string text = u"head\ta";
  task_->OnUnsolicitedWrite(2, reinterpret_cast<std::intptr_t>(text.data()));
  EXPECT_EQ(D().Count("UnsolicitedWrite 2 head/a+2"), 1);
  EXPECT_EQ(D().writes, (std::vector<std::string>{"unsolicited I1=1:12", "unsolicited SZ=3:41"}));
  EXPECT_EQ(ReadTag(u"Count"), 0);
  EXPECT_EQ(ReadTag(u"R3"), 1);
  D().writes.clear();
  D().unsolicitedResult = 0;
  D().unsolicitedStatus = 3;
  task_->OnUnsolicitedWrite(2, reinterpret_cast<std::intptr_t>(text.data()));
  EXPECT_TRUE(LogHas("Error processing unsolicited write message: header = head, code = 3"));
  EXPECT_EQ(ReadTag(u"Count"), 3);
  text = u"other";
  task_->OnUnsolicitedWrite(2, reinterpret_cast<std::intptr_t>(text.data()));
  EXPECT_TRUE(LogHas("Unsolicited write message handler: couldn't find a sheet with header: other"));
  EXPECT_EQ(D().Count("UnsolicitedWrite 2 other/(none)+0"), 1);
  // Driver-range window messages go to the driver.
  EXPECT_EQ(task_->OnDriverWindowMessage(1100, 0, 0), 1101);
}

TEST_F(LegacyVirtualTest, AForceWriteConvertsItsTextAndWritesTheResultTag) {
  LogCategories(true);
  Library({"QDrvGetType"});
  Sheet(1, LegacyHeader("R1"), {"TLevel\tBI1\tF0\tF0"});
  ASSERT_TRUE(SetUpHere());
  TakeMessages();
  struct Case {
    CLegacyDriverTask::ForceWriteTexts texts;
    std::int32_t finishStatus;
    std::int32_t result;
    std::string written;
  };
  const Case cases[] = {
      {{u"A", u"head", u"S1", u"hello world", u"Text"}, 0, 0, "A/S1=3:hello world"},
      {{u"A", u"head", u"I5", u"12.7", u""}, 0, 0, "A/I5=1:12"},
      {{u"A", u"head", u"B5", u"5", u""}, 0, 0, "A/B5=0:1"},
      {{u"A", u"head", u"R5", u"2.5", u"Text"}, 9, 9, "A/R5=2:2.500000"},
      {{u"A", u"head", u"N5", u"1", u"Text"}, 0, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test::legacy_driver::Narrow(c.texts[2].c_str()));
    D().writes.clear();
    D().writeFinishStatuses = {c.finishStatus};
    EXPECT_EQ(task_->ProcessForcePLC(c.texts), c.result);
    EXPECT_EQ(D().writes, c.written.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.written});
  }
  // Only the successful text write reached the result tag.
  EXPECT_EQ(TextOf(u"Text"), u"hello world");
  EXPECT_TRUE(LogHas("LEG  Write item: A, head, S1, Value: hello world > Status: 0"));
  EXPECT_TRUE(LogHas("LEG  Write item: A, head, I5, Value: 12 > Status: 0"));
}

TEST_F(LegacyVirtualTest, AForceWriteGivesUpOnAnOperationOrAFinishThatDoesNotEnd) {
  Library();
  Sheet(1, LegacyHeader("R1"), {"TLevel\tBI1\tF0\tF0"});
  ASSERT_TRUE(SetUpHere());
  TakeMessages();
  test::SleepSkippingClock clock(1000);
  ScopedClock scoped(clock);
  const CLegacyDriverTask::ForceWriteTexts texts{u"A", u"head", u"I3", u"1", u""};
  // A read the driver never finishes: polled for 10000 ms, then -1; the read stays.
  D().readBusy = 1 << 30;
  Post(UM_DRV_READ_SHEET, 0, 0);
  task_->TaskMain();
  ASSERT_EQ(task_->CycleState(), kCycleReading);
  const std::uint32_t start = clock.Elapsed();
  EXPECT_EQ(task_->ProcessForcePLC(texts), -1);
  EXPECT_GE(clock.Elapsed() - start, CLegacyDriverTask::kForceWriteWaitMs);
  EXPECT_EQ(task_->CycleState(), kCycleReading);
  EXPECT_TRUE(D().writes.empty());
  // Once it finishes, the write goes; a finish that never comes gives -1 after 10000 ms.
  D().readBusy = 0;
  D().writeBusy = 1 << 30;
  EXPECT_EQ(task_->ProcessForcePLC(texts), -1);
  EXPECT_EQ(task_->CycleState(), kCycleIdle);
  EXPECT_EQ(D().writes, (std::vector<std::string>{"A/I3=1:1"}));
  // A finish that throws is caught by its guard and called again in the next cycle.
  D().writeBusy = 0;
  D().writeFinishThrows = 1;
  WriteTag(u"Level", 6);
  task_->TaskMain();
  task_->TaskMain();
  EXPECT_TRUE(LogHas("Driver LEG :: CV_DRV_WRITEM_FINISH :: Exception"));
  Settle();
  EXPECT_EQ(task_->CycleState(), kCycleIdle);
  EXPECT_EQ(ReadTag(u"Count"), 0);

  // A caller that the task does not answer gets nothing after its wait, and the withdrawn
  // request is not carried out later.
  D().writes.clear();
  EXPECT_EQ(task_->RequestForceWrite(texts, 30000), std::nullopt);
  Settle();
  EXPECT_TRUE(D().writes.empty());
}

}  // namespace
}  // namespace zorvik
