// Work items built as the dispatcher builds them, posted to a host running the simulator
// driver, with real tags in a real core library.
#include <gtest/gtest.h>

#include "drivers/drv_work_items.h"
#include "drivers/drv_work_test_support.h"
#include "platform/win/corcomm_module.h"

namespace zorvik {
namespace {

using test::CountLines;
using test::ReadNumber;
using test::ReadQuality;
using test::Tag;
using test::TestWorkTask;

// Runs work items of several kinds on a driver host and checks what they leave in the tags, the
// log, the item pools and the task's list of released entries. A test fills the task's sheets or
// main sheet, builds an item on the stack and hands it to Run, which returns once the host is
// idle, so effects can be read without locking. The log grows through a test and the pools outlive
// it, so counts are totals since the test began or differences from an earlier reading. Tags whose
// values must not change are first set to a marker such as -5 or 55.
constexpr std::u16string_view kWorkItemTags =
    u"A Real\nB Real\nC Real\nD Real\nE Real\nT String\nRS Integer\nRC Integer\nWS Integer\nWC Integer\n"
    u"ItemStatus Integer\nItemDone Integer\nclass Motor\nMotor.Speed Real\nMotor.Load Real\nPump Motor\n";

// Members are destroyed in reverse order, so the hosts go before the task they point to, and the
// task before the library. Keep that order when adding a member.
class DrvWorkItemsConcurrency : public test::DriverProjectTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin());
    WriteFileText(coreSettings(), "[LogDebug]\r\nCategory1=1\r\nCategory2=1\r\n");
    DriverProjectTest::SetUp();
    library_.LoadTagList(ParseTagList(kWorkItemTags));
  }
  void TearDown() override {
    // The hosts must go before the base class tears the project down; left to the member
    // destructors, they would outlive it.
    hosts_.clear();
    DriverProjectTest::TearDown();
  }
  // The fixture owns the host. The reference stays valid when a later call grows the vector,
  // because the vector holds pointers. The error code is checked with EXPECT because ASSERT cannot
  // be used in a function that returns a value.
  CDrvDLL& Host(const char* driver = "SIM") {
    hosts_.emplace_back(new CDrvDLL(test::SimPath(driver), &task_, false));
    EXPECT_EQ(hosts_.back()->ErrorCode(), 0);
    return *hosts_.back();
  }
  // Posts one item and waits until the host has finished with it. The caller's item may be a
  // temporary holding pointers to locals, since both live until this returns. A failed ASSERT
  // leaves only this helper, and the calling test goes on.
  static void Run(CDrvDLL& host, const CDrvWorkItem& item) {
    ASSERT_TRUE(host.Acquire(60000));
    ASSERT_TRUE(host.RunWork(item));
    // The wait may end on the copy's done flag; the copy is back in its pool once busy drops.
    for (int i = 0; i < 60000 && host.IsBusy(); ++i) SleepFor(1);
    ASSERT_FALSE(host.IsBusy());
  }
  // `group` is the zero-based index in the task's sheets; the driver and the log show it one
  // higher. The item points into the sheet, so the sheets may be changed only between calls.
  void Read(CDrvDLL& host, int group) {
    const TestWorkTask::Sheet& sheet = task_.sheets[static_cast<std::size_t>(group)];
    Run(host, CDrvReadGroupWork(u"S1", u"", group, static_cast<std::int32_t>(sheet.items.size()), &sheet.record,
                                sheet.items.data()));
  }
  // The three keys are locals passed by address, which works only because Run waits for the item
  // to end. With the defaults the write belongs to no worksheet line; a group and line tie it to
  // one, and `virtualLine` marks it as a main-sheet write.
  void WriteValue(CDrvDLL& host, std::u16string address, const CDrvValue& value, const TaskMessage* entry = nullptr,
                  CDriverSheetLine* virtualLine = nullptr, int group = -1, int line = -1) {
    const TagAddressKey status = Tag(u"ItemStatus");
    const TagAddressKey completed = Tag(u"ItemDone");
    const TagAddressKey tag = Tag(u"A");
    Run(host, CDrvWriteItemWork(u"S1", u"", address.c_str(), group, line, virtualLine, value, &status, &completed, &tag,
                                entry));
  }
  // A quality other than good lets a later read show whether the tag got the driver's quality or a
  // fixed one.
  CDrvValue Value(double number, std::uint16_t quality = kDrvQualityGood) {
    CDrvValue value = test::RealValue(number);
    value.quality = quality;
    return value;
  }

  CoreLibrary library_;
  TestWorkTask task_;
  std::vector<CDrvDLL::Ptr> hosts_;
};

TEST_F(DrvWorkItemsConcurrency, ReadGroupWritesScaledValuesStatusAndReusesItsPoolBlock) {
  CDrvDLL& host = Host();
  // Line A's 10 turns the register's 1234 into 123.4. Line C adds 5 to a register this test does
  // not write, giving 5. The third line has an address but no tag.
  task_.AddSheet(u"RS", u"RC", u"", u"",
                 {{u"A", u"REG:1", 10, 0}, {u"B", u"REG:2", 0, 0}, {u"", u"REG:3", 0, 0}, {u"C", u"REG:4", 0, 5}});
  WriteValue(host, u"REG:1", test::IntegerValue(1234));
  // Checked before the next write, because each completed write toggles ItemDone and a second one
  // would bring it back to 0.
  EXPECT_EQ(ReadNumber(u"ItemStatus"), 0);
  EXPECT_EQ(ReadNumber(u"ItemDone"), 1);
  WriteValue(host, u"REG:2", Value(7, 64));
  auto& pool = CDrvReadGroupWork::Pool();
  const std::int32_t freeBefore = pool.GetFreeListCount();
  Read(host, 0);
  const std::int32_t blocks = pool.GetBlockListCount();
  const std::int32_t free = pool.GetFreeListCount();
  // With no free item beforehand the read has to add a block, so at least 10 are free once its
  // item returns. Otherwise the count must be no lower than before.
  EXPECT_GE(free, freeBefore == 0 ? kItemsPerPoolBlock : freeBefore) << "a block of 10 at first, the item back in it";
  // The pool is the process's: earlier tests' items may still come back to it meanwhile, so only
  // what these reads add is looked at (no block, no item kept).
  for (int i = 0; i < 5; ++i) Read(host, 0);
  EXPECT_EQ(pool.GetBlockListCount(), blocks) << "one read after another keeps using the same block";
  EXPECT_GE(pool.GetFreeListCount(), free) << "every read's item is back";
  const std::int32_t freeBeforeWrite = pool.GetFreeListCount();
  WriteValue(host, u"REG:9", Value(1));
  EXPECT_GE(pool.GetFreeListCount(), freeBeforeWrite) << "classes never share a pool";
  EXPECT_GE(CDrvWriteItemWork::Pool().GetFreeListCount(), kItemsPerPoolBlock);
  EXPECT_DOUBLE_EQ(ReadNumber(u"A"), 123.4);
  EXPECT_EQ(ReadNumber(u"B"), 7);
  EXPECT_EQ(ReadQuality(u"B"), 64) << "the driver's own quality";
  EXPECT_EQ(ReadNumber(u"C"), 5);
  EXPECT_EQ(ReadNumber(u"RS"), 0);
  // One read plus five more make six toggles, which bring the tag from 0 back to 0.
  EXPECT_EQ(ReadNumber(u"RC"), 0) << "toggled six times";
  EXPECT_EQ(CountLines(LogText(), "SIM  Read group: S1"), 6) << "one finish line per read";
  EXPECT_EQ(CountLines(LogText(), " > OK (Group number: 1)"), 6);
}

// The simulator answers a FAIL address with the number after the colon. A group with one failing
// line fails as a whole, so A gets bad quality although its own register is readable.
TEST_F(DrvWorkItemsConcurrency, FailedReadsRetryWriteTheLastErrorAndBadQuality) {
  struct Case {
    std::uint32_t retries;
    const char16_t* address;
    int attempts;
  };
  // Attempts are the retry count plus one: 2 retries give 3 log lines, 0 give 1 and 4 give 5.
  const Case cases[] = {{2, u"FAIL:9", 3}, {0, u"FAIL:9", 1}, {4, u"FAIL:-3", 5}};
  CDrvDLL& host = Host();
  for (const Case& c : cases) {
    // Dropping the previous case's sheet makes the new one group 0 again, which is the group read
    // below.
    task_.sheets.clear();
    task_.AddSheet(u"RS", u"RC", u"", u"", {{u"A", u"REG:1", 0, 0}, {u"B", c.address, 0, 0}});
    task_.parameters.retryAndFlags = c.retries;
    CVWriteDouble(Tag(u"A"), 55, 0);
    CVWriteInt(Tag(u"RC"), 0, 0);
    const int before = CountLines(LogText(), "SIM  Read group: S1");
    Read(host, 0);
    SCOPED_TRACE(Utf16ToUtf8(c.address));
    EXPECT_EQ(CountLines(LogText(), "SIM  Read group: S1") - before, c.attempts);
    // Skips the five characters of "FAIL:", so "FAIL:-3" must leave -3 in the status tag.
    EXPECT_EQ(ReadNumber(u"RS"), WideAtol(std::u16string_view(c.address).substr(5)));
    EXPECT_EQ(ReadNumber(u"RC"), 1) << "the completed tag changes once";
    EXPECT_EQ(ReadNumber(u"A"), 55) << "a failed read writes no value";
    EXPECT_EQ(ReadQuality(u"A"), 0);
    EXPECT_EQ(ReadQuality(u"B"), 0);
  }
  // Counted over all three cases: only the one with 4 retries gets as far as a fourth.
  EXPECT_EQ(CountLines(LogText(), " (Retry 4) > "), 1);
}

// The stop is requested before the item is posted, so the read has to end without touching the
// task. Good quality on A tells this apart from a failed read, which would have set it to 0. Run's
// idle check shows that the item still completed.
TEST_F(DrvWorkItemsConcurrency, AStopRequestWritesNoStatusAndNoValuesButCompletes) {
  CDrvDLL& host = Host();
  task_.AddSheet(u"RS", u"RC", u"", u"", {{u"A", u"REG:1", 0, 0}});
  CVWriteInt(Tag(u"RS"), -5, 0);
  CVWriteDouble(Tag(u"A"), 55, 0);
  host.RequestStop();
  Read(host, 0);
  EXPECT_EQ(ReadNumber(u"RS"), -5);
  EXPECT_EQ(ReadNumber(u"RC"), 0);
  EXPECT_EQ(ReadNumber(u"A"), 55);
  EXPECT_EQ(ReadQuality(u"A"), kQualityGood);
}

// Unlike a driver error, an unknown address type leaves both the status and the completed tag
// alone. The pending entry must still be released exactly once, and is recognised by its address.
TEST_F(DrvWorkItemsConcurrency, WriteItemOfAnUnknownTypeWritesNothingAndReleasesItsEntry) {
  CDrvDLL& host = Host();
  CVWriteInt(Tag(u"ItemStatus"), -5, 0);
  TaskMessage entry;
  WriteValue(host, u"NOPE", Value(1), &entry);
  EXPECT_EQ(ReadNumber(u"ItemStatus"), -5);
  EXPECT_EQ(ReadNumber(u"ItemDone"), 0);
  ASSERT_EQ(task_.released.size(), 1u);
  EXPECT_EQ(task_.released[0], &entry);
}

// The address makes the driver answer 32000, which is kWriteWholeSheet. The same answer leads to a
// sheet write for a worksheet line but counts as an ordinary error for a line of the main sheet.
TEST_F(DrvWorkItemsConcurrency, AskedForTheWholeSheetAWorksheetLineWritesItOnceAVirtualLineRetries) {
  CDrvDLL& host = Host();
  task_.AddSheet(u"RS", u"RC", u"WS", u"WC", {{u"B", u"REG:1", 0, 0}, {u"C", u"REG:2", 0, 0}, {u"A", u"FAIL:32000", 0, 0}});
  task_.AddSheet(u"", u"", u"", u"", {{u"D", u"REG:1", 0, 0}, {u"E", u"REG:2", 0, 0}});
  task_.parameters.retryAndFlags = 0;
  CVWriteDouble(Tag(u"B"), 5, 0);
  CVWriteDouble(Tag(u"C"), 6, 0);
  CVWriteInt(Tag(u"ItemStatus"), -5, 0);
  TaskMessage entry;
  WriteValue(host, u"FAIL:32000", Value(1), &entry, nullptr, 0, 2);
  EXPECT_EQ(CountLines(LogText(), "SIM  Write group: S1"), 1) << "one write of the whole sheet";
  EXPECT_EQ(ReadNumber(u"WS"), 32000) << "the sheet's write, whose last line fails";
  EXPECT_EQ(ReadNumber(u"WC"), 1);
  EXPECT_EQ(ReadNumber(u"ItemStatus"), -5) << "the item's own status is not written";
  ASSERT_EQ(task_.released.size(), 1u);
  // The second sheet maps other tags to the same registers, so reading it back proves that lines B
  // and C reached the driver before the last line failed.
  Read(host, 1);
  EXPECT_EQ(ReadNumber(u"D"), 5);
  EXPECT_EQ(ReadNumber(u"E"), 6);

  // With a virtual line the answer is retried instead and ends up in the item's own status. The
  // sheet-write count stays at 1 from the first half, the queued flag is cleared and the entry is
  // released a second time.
  CDriverSheetLine line;
  line.queued = 1;
  task_.parameters.retryAndFlags = 2;
  WriteValue(host, u"FAIL:32000", Value(1), &entry, &line, 0, 2);
  EXPECT_EQ(CountLines(LogText(), "SIM  Write group: S1"), 1) << "no sheet write for a main-sheet line";
  EXPECT_EQ(ReadNumber(u"ItemStatus"), 32000);
  EXPECT_EQ(line.queued, 0);
  EXPECT_EQ(task_.released.size(), 2u);
}

// The driver's 32001 is kWriteLinesOneByOne, which splits the group into write items. Pump is a
// class tag, so its single line becomes two writes to REG:5, Speed with 11 and Load with 22. One
// retry gives the failing line two attempts.
TEST_F(DrvWorkItemsConcurrency, AskedForLinesOneByOneAGroupWritesEachLineAndEachMember) {
  CDrvDLL& host = Host();
  task_.AddSheet(u"", u"", u"WS", u"WC", {{u"A", u"REG:1", 0, 0}, {u"Pump", u"REG:5", 0, 0}, {u"B", u"FAIL:32001", 0, 0}});
  task_.parameters.retryAndFlags = 1;
  CVWriteDouble(Tag(u"A"), 3, 0);
  CVWriteDouble(Tag(u"Pump.Speed"), 11, 0);
  CVWriteDouble(Tag(u"Pump.Load"), 22, 0);
  const TestWorkTask::Sheet& sheet = task_.sheets[0];
  Run(host, CDrvWriteGroupWork(u"S1", u"", 0, 3, &sheet.record, sheet.items.data()));
  const std::string log = LogText();
  EXPECT_EQ(CountLines(log, "Write item: S1,REG:1 Value: 3.000000 > OK"), 1);
  EXPECT_EQ(CountLines(log, "Write item: S1,REG:5 Value: 11.000000 > OK"), 1);
  EXPECT_EQ(CountLines(log, "Write item: S1,REG:5 Value: 22.000000 > OK"), 1);
  EXPECT_EQ(CountLines(log, "Write item: S1,FAIL:32001"), 2) << "an error of one line is retried";
  EXPECT_EQ(ReadNumber(u"WS"), 32001) << "the last error";
  EXPECT_EQ(ReadNumber(u"WC"), 1);
}

// Block 3 is item group 10003, which the driver sees as 10002. The block remembers the hosts it is
// registered with, so the second round must not add to the list: it stays at two entries after
// four reads.
TEST_F(DrvWorkItemsConcurrency, AVirtualGroupIsRegisteredOncePerHostThenReadByNumber) {
  CDrvDLL& first = Host();
  CDrvDLL& second = Host();
  WriteValue(first, u"REG:7", Value(42));
  WriteValue(second, u"REG:7", Value(43));
  CDriverMainSheet& main = task_.mainSheet;
  main.readStatus = Tag(u"RS");
  main.readCompleted = Tag(u"RC");
  // Sized before the loop below takes the lines' addresses; growing the vector later would leave
  // the block with dangling pointers.
  main.lines.resize(2);
  main.lines[0].tag = Tag(u"B");
  main.lines[0].address = u"REG:7";
  main.lines[1].tag = Tag(u"C");
  main.lines[1].address = u"REG:7";
  main.lines[1].access = kAccessWrite;
  CDriverReadBlock block;
  block.number = 3;
  for (CDriverSheetLine& line : main.lines) {
    line.queued = 1;
    block.lines.push_back(&line);
    block.itemAddresses.emplace_back(line.address);
  }
  for (int i = 0; i < 2; ++i) {
    Run(first, CDrvReadVirtualGroupWork(u"S1", u"", kFirstVirtualGroup + 3, 2, &block));
    Run(second, CDrvReadVirtualGroupWork(u"S1", u"", kFirstVirtualGroup + 3, 2, &block));
  }
  ASSERT_EQ(block.hosts.size(), 2u);
  EXPECT_EQ(block.hosts[0], &first);
  EXPECT_EQ(block.hosts[1], &second);
  EXPECT_EQ(ReadNumber(u"RS"), 0);
  // The second host reads last in each round, so its 43 is the value that stays.
  EXPECT_EQ(ReadNumber(u"B"), 43);
  EXPECT_EQ(ReadNumber(u"C"), 0) << "a write-only line is not read";
  EXPECT_EQ(main.lines[0].queued, 0);
  // Two rounds on two hosts make four successful reads.
  EXPECT_EQ(CountLines(LogText(), "SIM Read Block - Station: , Address: REG:7 to REG:7 > OK"), 4);
}

// The exception comes from the task while it takes over values the driver has already read. Line
// indexes start at 0, so A and B are updated, C throws and D is not reached; both keep their 1.
TEST_F(DrvWorkItemsConcurrency, AnExceptionInTheTransferLeavesTheRestOfTheGroup) {
  CDrvDLL& host = Host();
  task_.AddSheet(u"RS", u"", u"", u"",
                 {{u"A", u"REG:1", 0, 0}, {u"B", u"REG:1", 0, 0}, {u"C", u"REG:1", 0, 0}, {u"D", u"REG:1", 0, 0}});
  WriteValue(host, u"REG:1", Value(8));
  for (const char16_t* name : {u"A", u"B", u"C", u"D"}) CVWriteDouble(Tag(name), 1, 0);
  task_.throwAtLine = 2;
  Read(host, 0);
  EXPECT_EQ(ReadNumber(u"A"), 8);
  EXPECT_EQ(ReadNumber(u"B"), 8);
  EXPECT_EQ(ReadNumber(u"C"), 1);
  EXPECT_EQ(ReadNumber(u"D"), 1);
  const std::string log = LogText();
  // This text also matches the dump line, which is counted separately below.
  EXPECT_EQ(CountLines(log, "Exception in Driver 'SIM' :: RdUpdateValues :: Group '1'"), 3);
  EXPECT_EQ(CountLines(log, "Debug: Exception in Driver 'SIM' :: RdUpdateValues :: Group '1' => "), 1) << "one dump";
  EXPECT_EQ(CountLines(log, "Event 6: Exception in Driver 'SIM' :: RdUpdateValues"), 1) << "one event";
}

// Both drivers are given a value of quality 64. SIM hands it back with the value, while SIMP
// returns plain values, which get good quality and a time stamp when the read finishes.
TEST_F(DrvWorkItemsConcurrency, PlainValuesGetGoodQualityExtValuesKeepTheDriversOwn) {
  for (const char* driver : {"SIM", "SIMP"}) {
    CDrvDLL& host = Host(driver);
    task_.sheets.clear();
    task_.AddSheet(u"", u"", u"", u"", {{u"B", u"REG:1", 0, 0}});
    WriteValue(host, u"REG:1", Value(4, 64));
    const FileTime before = GetSystemTimeAsFileTime();
    Read(host, 0);
    double value = 0;
    std::uint16_t quality = 0;
    FileTime time;
    CVReadDoubleExt(Tag(u"B"), value, quality, time);
    EXPECT_EQ(value, 4) << driver;
    if (std::string(driver) == "SIMP") {
      EXPECT_EQ(quality, kQualityGood);
      // File time runs in 100 ns ticks, so the stamp may lie up to one second before the time
      // taken ahead of the read.
      EXPECT_GE(time.ticks + 10'000'000, before.ticks) << "the time of the finish";
    } else {
      EXPECT_EQ(quality, 64);
    }
  }
}

// The host's result belongs to the item run last, so it has to be read before the next Run. The
// simulator answers a message with its running count, hence 1 and then 2. For the modem command
// only completion is checked.
TEST_F(DrvWorkItemsConcurrency, SmallItemsReachTheDriver) {
  CDrvDLL& host = Host();
  CDrvIsGroupConnectedWork connected(u"S1", u"");
  Run(host, connected);
  EXPECT_EQ(host.Result(), 1);
  Run(host, CDrvExecuteMessageWork(kDrvMessageFirst + 1, 0, 0));
  EXPECT_EQ(host.Result(), 1) << "the first message the driver counts";
  Run(host, CDrvExecuteMessageWork(kDrvMessageFirst + 2, 0, 0));
  EXPECT_EQ(host.Result(), 2);
  Run(host, CDrvModemCommandWork(CDrvModemCommandWork::kCleanUp));
  Run(host, CDrvOnIdleWork());
  EXPECT_EQ(host.Result(), 0);
}

// A standard driver's host has the modem library: each sub-command reaches its entry, in order.
TEST_F(DrvWorkItemsConcurrency, ModemCommandsReachTheModemLibraryOfAStandardDriver) {
  // Set before the host is built, so that the flag is already in place when the constructor
  // receives the task.
  task_.standardDriver = true;
  CDrvDLL& host = Host();
  // Cleared after the host is built, so calls made while loading do not count.
  ClearCorcommCalls();
  // The final 4 is no known sub-command. Its item must complete without a modem call, so five
  // commands give four entries.
  const std::initializer_list<std::int32_t> commands{CDrvModemCommandWork::kDialOut, CDrvModemCommandWork::kHangUp,
                                                     CDrvModemCommandWork::kReconnect, CDrvModemCommandWork::kCleanUp,
                                                     4};
  for (std::int32_t command : commands) Run(host, CDrvModemCommandWork(command));
  std::vector<std::string> entries;
  for (const CorcommCall& call : CorcommCalls()) entries.push_back(call.entry);
  EXPECT_EQ(entries, (std::vector<std::string>{"SCDialOut", "SCHangUp", "SCReconnect", "SCCleanUp"}));
}

}  // namespace
}  // namespace zorvik
