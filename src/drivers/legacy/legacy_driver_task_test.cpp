// The legacy driver task's set-up, run on the test thread: its settings, registration,
// entry points, communication parameters, open, worksheets, sheet data and virtual groups,
// and its end.
#include "drivers/legacy/legacy_driver_task.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/zorvik_app.h"
#include "drivers/legacy/legacy_test_support.h"
#include "platform/corelib/corelib.h"
#include "platform/win/corcomm_module.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::DriverSheet;
using test::LegacyTaskTest;
using test::LegacyTestDriver;
using test::MainSheetText;
using test::TagKey;
using test::Tfc;
using test::WriteTag;

// Runs the task's set-up without a second thread and checks each stage by its effects. A test
// first writes the files the set-up reads, such as options, ini, .tfc, worksheets and main sheet,
// then calls Library, SetUpHere and, where the end matters, End. Arming is checked by writing tags
// and collecting the posted messages with TakeMessages, called once beforehand to drop those left
// by the set-up. The test driver is one shared object, so tests with several cases reset it.
// SheetHeader supplies a worksheet's fourteen typed fields, of which only the two triggers and the
// priority vary.
std::vector<std::string> SheetHeader(const std::string& readTrigger, const std::string& writeTrigger,
                                     const std::string& priority) {
  return {"T" + readTrigger, "V0", "TDone", "TStatus", "T" + writeTrigger, "V1", "T", "T", "SA", "Shead",
          "I" + priority, "I0", "F0", "F0"};
}

TEST_F(LegacyTaskTest, ConstructionReadsItsOptionsAndStartRegistersTheBareName) {
  struct Case {
    std::string options;
    bool driverAndOpc, unsorted;
  };
  // The options are read as numbers and any non-zero value switches them on: " 3x" gives 3 and so
  // true, while "no" has no digits and gives false.
  const std::vector<Case> cases = {{"", false, false},
                                   {"DriverAndOPC=1\r\nUnsortedQXM=2\r\n", true, true},
                                   {"DriverAndOPC= 3x\r\nUnsortedQXM=0\r\n", true, false},
                                   {"DriverAndOPC=no\r\n", false, false}};
  for (const Case& c : cases) {
    Options(c.options);
    // The options and blink tags are available with no library at all, because the constructor
    // reads them; only the start needs the module.
    CLegacyDriverTask task(u"simulator", nullptr);
    EXPECT_EQ(task.DriverAndOpc(), c.driverAndOpc) << c.options;
    EXPECT_EQ(task.UnsortedQxm(), c.unsorted) << c.options;
    EXPECT_EQ(task.BlinkSlow(), TagKey(u"BlinkSlow"));
    EXPECT_EQ(task.BlinkFast(), TagKey(u"BlinkFast"));
    // No driver library: nothing is registered.
    EXPECT_FALSE(task.StartTask(true));
    EXPECT_EQ(task.GetTaskId(), -1);
  }
  Library();
  CLegacyDriverTask& task = Make();
  // The queue carries the bare task name, so a lookup with a "Driver" prefix must fail.
  EXPECT_EQ(library_.Queues().FindByName(u"LEG"), task.GetTaskId());
  EXPECT_LT(library_.Queues().FindByName(u"DriverLEG"), 0);
  EXPECT_EQ(task.CycleState(), 0);
  // Without the drivers' class the task manager gets no task.
  SetLegacyDriverTaskFactory(nullptr);
  EXPECT_EQ(MakeLegacyDriverTask(u"LEG", module_.get()), nullptr);
  // The factory is shared by the whole program, so it is installed again for whatever runs
  // afterwards.
  InstallLegacyDriverTasks();
  // The cast checks the concrete class, not merely that some task came back.
  EXPECT_NE(dynamic_cast<CLegacyDriverTask*>(MakeLegacyDriverTask(u"LEG", module_.get()).get()), nullptr);
}

TEST_F(LegacyTaskTest, SetUpReadsItsCycleSettingsAndOpensTheDriver) {
  // The key is spelled DRIVER in one section and Driver in the other, and both must be found.
  WriteFileText(coreSettings(), "[TimeSlice]\r\nDRIVER=7\r\n[Period]\r\nDriver=77\r\n");
  // Much longer than the text the task keeps, so the cut to 63 characters is really exercised.
  LegacyTestDriver::Get().info = std::u16string(1000, u'i');
  Library({"QDrvPortOpen", "QDrvLoadCommunicationParameters", "QDrvSetGroupHeaders"});
  Sheet(1, SheetHeader("R2", "", "0"), {"TLevel\tBREG:1\tF0\tF0"});
  // The header is an expression that evaluates to XY, and the sheet has no rows; its header must
  // reach the driver all the same.
  Sheet(2, {"T", "V0", "T", "T", "T", "V0", "T", "T", "SA", "S{\"X\" + \"Y\"}", "I0", "I0", "F0", "F0"}, {});
  ASSERT_TRUE(SetUpHere());
  CLegacyDriverTask& task = *task_;
  EXPECT_EQ(task.GetTimeSlice(), 7);
  EXPECT_EQ(task.GetPeriod(), 77);
  EXPECT_EQ(task.CycleState(), 1);
  EXPECT_TRUE(task.DriverOpened());
  EXPECT_NE(task.DriverWindowHandle(), 0u);
  EXPECT_TRUE(LogHas("Driver window created successful!"));
  // The port form opened: the plain open is not called.
  LegacyTestDriver& driver = LegacyTestDriver::Get();
  // With the load entry present the driver loads its parameters once, before the port form of open
  // is used.
  EXPECT_EQ(driver.Count("QDrvLoadCommunicationParameters"), 1);
  EXPECT_EQ(driver.Count("QDrvPortOpen"), 1);
  EXPECT_EQ(driver.Count("QDrvOpen"), 0);
  // 63 characters of the driver's text are kept.
  EXPECT_TRUE(LogHas("Driver LEG " + std::string(63, 'i') + " initialized !"));
  // The headers arrive in sheet order and already evaluated.
  EXPECT_EQ(driver.groupHeaders, (std::vector<std::u16string>{u"head", u"XY"}));
  End();
  EXPECT_EQ(driver.Count("QDrvClose"), 1);

  // The defaults of the legacy task's own keys.
  WriteFileText(coreSettings(), "");
  // Setting up again with an empty settings file shows that 7 and 77 came from the file and do not
  // linger.
  ASSERT_TRUE(SetUpHere());
  EXPECT_EQ(task_->GetTimeSlice(), 100);
  EXPECT_EQ(task_->GetPeriod(), 200);
}

TEST_F(LegacyTaskTest, AFailingSetUpShowsItsMessage) {
  // One way for the set-up to fail. The lists add or remove entry points, `tfc` and `messages`
  // become files, the three numbers are what the test driver answers, and `shown` is the text
  // expected in the message box.
  struct Case {
    const char* name;
    std::vector<std::string> without;
    std::vector<std::string> with;
    std::string tfc;
    std::string messages;
    std::int32_t loadStatus, openResult, openStatus;
    std::string shown;
  };
  // An open result of 1 is success, so all rows but the last fail for another reason. Status 5 is
  // looked up in the .msg file and becomes "Bad port"; status 300 has no entry there, so the
  // number itself is shown.
  const std::vector<Case> cases = {
      {"no close", {"QDrvClose"}, {}, "", "", 0, 1, 0, "Cannot find function qdrv_close in DLL."},
      {"group start alone", {}, {"QDrvWriteGroupStart"}, "", "", 0, 1, 0,
       "Cannot find function qdrv_write_group_finish in DLL."},
      {"short .tfc", {}, {}, "CO\r\n", "", 0, 1, 0, "Error loading configuration file."},
      {"load status", {}, {"QDrvLoadCommunicationParameters"}, "", "5;Bad port\r\n", 5, 1, 0,
       "Error initializing driver LEG : Bad port"},  // no driver has given a text yet
      {"open fails", {}, {}, "", "", 0, 0, 300, "Error initializing driver LEG Legacy test driver: Status: 300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LegacyTestDriver& driver = LegacyTestDriver::Get();
    // Clears the answers of the case before, which would otherwise make this one fail for the
    // wrong reason.
    driver.Reset();
    driver.loadStatus = c.loadStatus;
    driver.openResult = c.openResult;
    driver.openStatus = c.openStatus;
    // The cut-off .tfc of one case must not be read by the next ones, which expect none.
    fs::remove(config() / "LEG.tfc");
    if (!c.tfc.empty()) WriteFileText(config() / "LEG.tfc", c.tfc);
    // Written even when empty, so that the "Bad port" text does not survive into the last case.
    WriteFileText(drv() / "LEG.msg", c.messages);
    Library(c.with, c.without);
    EXPECT_FALSE(SetUpHere());
    EXPECT_TRUE(LogHas("CEMessageBox (16) - " + c.shown)) << RunLog();
    EXPECT_EQ(task_->CycleState(), 0);
    // The end is run after a failed set-up as well, before the next case makes its own task.
    End();
  }
}

TEST_F(LegacyTaskTest, CommunicationParametersFromTheIniAsTextsOrTheTfc) {
  Options("DriverAndOPC=1\r\n");
  // The numbers are given with blanks and trailing text to show how they are parsed: " 19200baud"
  // gives 19200 and "12x" gives 12.
  WriteFileText(drv() / "LEG.ini",
                "[Info]\r\nDriverType=0\r\n[CommParamDefault]\r\nCOM=COM4\r\nBaudRate= 19200baud\r\nStation=St1\r\n"
                "Long1=12x\r\nSimultaneousRequestsMaximum=4\r\n");
  Library();
  ClearCorcommCalls();
  ASSERT_TRUE(SetUpHere());
  const DrvCommParameters& parameters = task_->CommParameters();
  // The port index counts from zero, so COM4 becomes 3.
  EXPECT_EQ(parameters.portIndex, 3);
  EXPECT_EQ(parameters.BaudRate, 19200);
  // Data bits, stop bits and parity are not in the ini; 8, 1 and 2 are the defaults.
  EXPECT_EQ(parameters.DataBits, 8);
  EXPECT_EQ(parameters.StopBits, 1);
  EXPECT_EQ(parameters.Parity, 2);
  EXPECT_EQ(std::u16string(parameters.Station), u"St1");
  EXPECT_EQ(parameters.Long1, 12);
  EXPECT_EQ(parameters.retryAndFlags, 0u);
  EXPECT_EQ(task_->ConnectionSettings().connectionKind, 0u);
  // The 4 given in the ini does not reach this field.
  EXPECT_EQ(task_->CommSettings().simultaneousRequestsMaximum, 1);
  EXPECT_EQ(std::u16string(task_->ConnectionSettings().NetworkIP), u"255.255.255.255");
  EXPECT_EQ(task_->ConnectionSettings().NetworkPort, 10001u);
  // Without a ".tfc" no DriverAndOPC, whatever [Options] says.
  EXPECT_FALSE(task_->DriverAndOpc());
  // A standard driver (DriverType 0) hands the modem library the connection block.
  std::vector<CorcommCall> calls = CorcommCalls();
  // Asserted first because the next lines index the list.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].entry, "SCSetConnInfo");
  EXPECT_EQ(calls[0].taskId, task_->GetTaskId());
  // A resolved entry shows that the modem library was loaded; the DriverType 1 set-up below leaves
  // the same entry null.
  EXPECT_NE(task_->ModemEntries().SCDialOut, nullptr);
  End();
  calls = CorcommCalls();
  // The end adds exactly one call to the one made by the set-up.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].entry, "SCCleanUp");

  // With a ".tfc": its retries and DriverAndOPC; DriverType 1 loads no modem library.
  WriteFileText(config() / "LEG.tfc", Tfc(3));
  WriteFileText(drv() / "LEG.ini", "[Info]\r\nDriverType=1\r\n");
  ClearCorcommCalls();
  ASSERT_TRUE(SetUpHere());
  // The field holds flags beside the retry count, so the mask takes out the count before it is
  // compared with the 3 given to Tfc.
  EXPECT_EQ(task_->CommParameters().retryAndFlags & kDrvRetryCountMask, 3u);
  EXPECT_TRUE(task_->DriverAndOpc());
  EXPECT_EQ(task_->ModemEntries().SCDialOut, nullptr);
  EXPECT_TRUE(CorcommCalls().empty());
}

TEST_F(LegacyTaskTest, WorksheetsArmTheirTriggersAndRowsAndDisarmThemExactly) {
  Library();
  // The third row has an address but no tag: it counts as an item of the sheet, yet there is
  // nothing to arm for it.
  Sheet(1, SheetHeader("R2", "Count", "1"), {"TLevel\tBREG:1\tF0\tF0", "TR1\tBREG:22\tF2\tF3", "T\tBX\tF0\tF0"});
  Sheet(2, SheetHeader("R3", "", "0"), {});
  ASSERT_TRUE(SetUpHere());
  CLegacyDriverTask& task = *task_;
  // Drops what the set-up itself posted, so that each later write can be matched to exactly one
  // message.
  TakeMessages();
  ASSERT_EQ(task.SheetRecords().size(), 2u);
  ASSERT_EQ(task.SheetItems()[0].size(), 3u);
  EXPECT_EQ(task.SheetItems()[0][1].address, u"REG:22");
  EXPECT_EQ(task.SheetItems()[0][1].numberA, 2);
  EXPECT_EQ(task.SheetItems()[0][1].numberB, 3);
  EXPECT_EQ(task.SheetRecords()[0].header, u"head");
  EXPECT_EQ(task.SheetRecords()[0].writeCompleted.tag, 0);
  // Sized for the largest sheet: 3 rows, "REG:22", "Level" ... "Status".
  EXPECT_EQ(task.LargestItemCount(), 3u);
  // One entry more than the largest item count, here 3 + 1.
  EXPECT_EQ(task.CallBuffers().Entries(), 4u);
  EXPECT_EQ(task.ValueBufferSize(), 4u);
  // "REG:22" has six characters.
  EXPECT_EQ(task.LongestAddress(), 6u);
  EXPECT_EQ(task.LongestTagName(), 5u);

  // Worksheet messages name the driver's own window as their sender; those of the virtual rows
  // name the main window.
  const auto sender = static_cast<std::intptr_t>(task.DriverWindowHandle());
  // The message expected from a write of one tag. `wParam` is the sheet's index and the high half
  // of `lParam` is the row's.
  struct Case {
    const char16_t* tag;
    std::uint32_t id;
    std::uint16_t wParam;
    std::intptr_t lParam;
    std::uint16_t priority;
  };
  // R2 and Count are the first sheet's read and write triggers, and Level and R1 its rows: R1 is
  // row 1, so lParam is 1 << 16 = 65536. R3 triggers the second sheet, so wParam is 1. A trigger's
  // message takes the header's priority, where 0 becomes 999; a row's message has 2.
  const std::vector<Case> cases = {
      {u"R2", 1024, 0, 0, 1},        {u"Count", 1028, 0, 0, 1}, {u"Level", 1026, 0, 0, 2},
      {u"R1", 1026, 0, 1 << 16, 2},  {u"R3", 1024, 1, 0, 999},
  };
  for (const Case& c : cases) {
    WriteTag(c.tag, 42);
    const std::vector<TaskMessage> messages = TakeMessages();
    ASSERT_EQ(messages.size(), 1u) << Utf16ToUtf8(c.tag);
    EXPECT_EQ(messages[0].messageId, c.id);
    EXPECT_EQ(messages[0].wParam, c.wParam);
    EXPECT_EQ(messages[0].lParam, c.lParam);
    EXPECT_EQ(messages[0].priority, c.priority);
    EXPECT_EQ(messages[0].senderWindow, sender);
  }
  // Leaving the sheets must disarm their triggers as well as their rows.
  task.ExitSheet(0);
  task.ExitSheet(1);
  // A value other than the 42 written before, so each write is a real change and silence proves
  // the disarming.
  for (const Case& c : cases) WriteTag(c.tag, 7);
  EXPECT_TRUE(TakeMessages().empty());
}

TEST_F(LegacyTaskTest, DriverAndOpcRowsPostTheirWriteStatesAndClassTagsAreArmedWhole) {
  Options("DriverAndOPC=1\r\n");
  // DriverAndOPC takes effect only when a .tfc is present, so the option alone would not be enough
  // here.
  WriteFileText(config() / "LEG.tfc", Tfc());
  Library();
  Sheet(1, SheetHeader("", "", "0"), {"TPump\tBREG:1\tF0\tF0", "TLevel\tBREG:2\tF0\tF0"});
  ASSERT_TRUE(SetUpHere());
  TakeMessages();
  // The class tag is armed as one element: its members' changes post nothing of their own.
  CVWriteDouble(TagKey(u"Pump.Speed"), 3, -1);
  EXPECT_TRUE(TakeMessages().empty());
  WriteTag(u"Level", 5.5);
  std::vector<TaskMessage> messages = TakeMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].messageId, kWriteStateMessage);
  // The index of the sheet, as in the plain row messages.
  EXPECT_EQ(messages[0].wParam, 0);
  EXPECT_EQ(messages[0].priority, 2);
  // The message carries a pointer to a heap record that whoever takes the message must free; the
  // unique_ptr does that here.
  std::unique_ptr<WriteStateRecord> state(reinterpret_cast<WriteStateRecord*>(messages[0].lParam));
  ASSERT_NE(state, nullptr);
  // Row 1 in the high half, since Level is the sheet's second row.
  EXPECT_EQ(state->identity, 1u << 16);
  EXPECT_EQ(state->value.type, static_cast<std::int32_t>(TagType::Real));
  task_->ExitSheet(0);
  WriteTag(u"Level", 6.5);
  EXPECT_TRUE(TakeMessages().empty());
}

// The sheet data's rows: tag, station, address, access, read mode (numbers A and B left out).
std::string Rows(const std::vector<std::string>& rows) { return MainSheetText(rows); }

TEST_F(LegacyTaskTest, SheetDataBuildsTheWriteGroupAndTheReadGroups) {
  // A main sheet and the read groups it must produce. `before` runs once the sheet is written but
  // ahead of the set-up, for state that the grouping looks at.
  struct Case {
    std::string name;
    std::string options;
    std::vector<std::string> rows;
    std::function<void()> before;
    // Per read group: header, trigger ("S" slow, "F" fast), the item addresses.
    std::vector<std::tuple<std::u16string, char, std::vector<std::u16string>>> groups;
    int compares;  // -1: some
  };
  // R2 is write only and R3 has read mode 0, which is read only while its tag is on a screen, so
  // neither joins a group in the first two cases. In the third R3 is on screen: b1 joins station
  // A's group and moves it to the fast trigger. UnsortedQXM=1 is the setting that sorts, putting
  // a1 before a9; without it the file's order stays.
  const std::vector<Case> cases = {
      {"file order",
       "",
       {"R1\tA\ta9\t2\t1", "R2\tA\ta2\t1\t1", "R3\tB\tb1\t0\t0", "Level\tA\ta1\t2\t2", "Count\tB\tb2\t2\t3"},
       nullptr,
       {{u"HA", 'S', {u"i:a9", u"i:a1"}}, {u"HB", 'S', {u"i:b2"}}},
       0},
      {"sorted",
       "UnsortedQXM=1\r\n",
       {"R1\tA\ta9\t2\t1", "R2\tA\ta2\t1\t1", "R3\tB\tb1\t0\t0", "Level\tA\ta1\t2\t2", "Count\tB\tb2\t2\t3"},
       nullptr,
       {{u"HA", 'S', {u"i:a1", u"i:a9"}}, {u"HB", 'S', {u"i:b2"}}},
       -1},
      {"a screen-only row shown",
       "",
       {"R1\tA\ta9\t2\t1", "R3\tA\tb1\t0\t0", "Count\t{\"B\"}\tb2\t2\t1"},
       [] { CVSetVarOnScreen(TagKey(u"R3"), 1); },
       {{u"HA", 'F', {u"i:a9", u"i:b1"}}, {u"HB", 'S', {u"i:b2"}}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileText(coreSettings(), "[LogDebug]\r\nCategory1=1\r\n");
    Options(c.options);
    // Sets the compare counter back to zero along with the driver's other records.
    LegacyTestDriver::Get().Reset();
    SheetData(Rows(c.rows));
    if (c.before) c.before();
    Library();
    ASSERT_TRUE(SetUpHere());
    const CLegacyDriverTask& task = *task_;
    EXPECT_EQ(task.SheetData().loaded, 1);
    EXPECT_TRUE(LogHas("Driver LEG => " + std::to_string(c.rows.size()) + " Point(s) in 'main'!"));
    if (c.compares == 0) {
      EXPECT_EQ(LegacyTestDriver::Get().compareCalls, 0);
    }
    // Sorting goes through the driver's own compare entry. How often it is called depends on the
    // algorithm, so only some calls are required.
    if (c.compares < 0) {
      EXPECT_GT(LegacyTestDriver::Get().compareCalls, 0);
    }
    const auto& groups = task.VirtualGroups();
    // The write group comes on top of the expected read groups and stands first.
    ASSERT_EQ(groups.size(), c.groups.size() + 1);
    const LegacyVirtualGroup& write = groups.front();
    EXPECT_EQ(write.kind, LegacyVirtualGroup::kWriteGroup);
    // The write group has an entry for every row, the read-only and screen-only ones included.
    ASSERT_EQ(write.entries.size(), c.rows.size());
    for (const LegacyVirtualGroup::WriteEntry& entry : write.entries) {
      // An entry refers to its sheet row by index, so the check holds whatever order the entries
      // are in.
      const CThreeStringRecord& row = task.SheetData().rows[static_cast<std::size_t>(entry.row)];
      // The station evaluated; header and item address as the driver gave them.
      EXPECT_EQ(entry.station.find(u'{'), std::u16string::npos);
      if (!row.address.empty()) {
        EXPECT_EQ(entry.header, u"H" + entry.station);
        EXPECT_EQ(entry.itemAddress, u"i:" + row.address);
      }
    }
    for (std::size_t g = 0; g < c.groups.size(); ++g) {
      const LegacyVirtualGroup& group = groups[g + 1];
      // A read group's number equals its place in the list, because the write group takes place 0.
      EXPECT_EQ(group.number, static_cast<std::int32_t>(g + 1));
      EXPECT_EQ(group.header, std::get<0>(c.groups[g]));
      EXPECT_EQ(group.trigger, std::get<1>(c.groups[g]) == 'S' ? TagKey(u"BlinkSlow") : TagKey(u"BlinkFast"));
      EXPECT_EQ(group.itemAddresses, std::get<2>(c.groups[g]));
    }
    End();
    // The on-screen mark belongs to the tag and not to the task, so End does not clear it.
    CVSetVarOnScreen(TagKey(u"R3"), 0);
  }
}

TEST_F(LegacyTaskTest, VirtualRowsArmTheirMessagesByAccessAndMode) {
  // The plain form runs first, while no .tfc exists; the second round writes one.
  for (const bool driverAndOpc : {false, true}) {
    SCOPED_TRACE(driverAndOpc);
    Options(driverAndOpc ? "DriverAndOPC=1\r\n" : "");
    if (driverAndOpc) WriteFileText(config() / "LEG.tfc", Tfc());
    // Read only, write only, both.
    SheetData(Rows({"R1\tA\ta1\t0\t1", "R2\tA\ta2\t1\t1", "R3\tA\ta3\t2\t1"}));
    Library();
    ASSERT_TRUE(SetUpHere());
    TakeMessages();
    for (const char16_t* tag : {u"R1", u"R2", u"R3"}) WriteTag(tag, 9);
    const std::vector<TaskMessage> messages = TakeMessages();
    // Three writes but two messages: R1 is read only and arms nothing.
    ASSERT_EQ(messages.size(), 2u);
    const auto main = static_cast<std::intptr_t>(CZorvikApp::MainWindowHandle());
    for (std::size_t k = 0; k < 2; ++k) {
      const TaskMessage& message = messages[k];
      EXPECT_EQ(message.senderWindow, main);
      EXPECT_EQ(message.priority, 2);
      const std::uint32_t identity = static_cast<std::uint32_t>(k + 1) << 16;  // rows R2 and R3
      if (driverAndOpc) {
        EXPECT_EQ(message.messageId, kWriteStateMessage);
        // This value stands where a worksheet row has its sheet index, so a receiver can tell the
        // two kinds of write apart.
        EXPECT_EQ(message.wParam, kLegacyVirtualWrite);
        // Takes over the record, which would otherwise leak.
        std::unique_ptr<WriteStateRecord> state(reinterpret_cast<WriteStateRecord*>(message.lParam));
        EXPECT_EQ(state->identity, identity);
      } else {
        EXPECT_EQ(message.messageId, UM_DRV_WRITE_MAIN_ITEM);
        EXPECT_EQ(message.lParam, static_cast<std::intptr_t>(identity));
      }
    }
    // The read group holds R1 and R3: the write-only row is never read.
    ASSERT_EQ(task_->VirtualGroups().size(), 2u);
    // Indices into the sheet's rows, not into the group: R1 is row 0 and R3 is row 2.
    EXPECT_EQ(task_->VirtualGroups()[1].rows, (std::vector<std::int32_t>{0, 2}));
    // With false the write group goes too, which disarms the rows' tags.
    task_->RemoveVirtualGroups(false);
    // Differs from the 9 written before, so a row still armed would post.
    for (const char16_t* tag : {u"R1", u"R2", u"R3"}) WriteTag(tag, 10);
    EXPECT_TRUE(TakeMessages().empty());
    End();
  }
}

TEST_F(LegacyTaskTest, ReadGroupsAreCutAt4096RowsAndRebuildsSizeTheBuffersAgain) {
  std::vector<std::string> rows;
  // Read only: the rows are read, and none arms a write of the one tag they share.
  for (int i = 0; i < 5000; ++i) rows.push_back("R1\tA\tREG:" + std::to_string(i) + "\t0\t1");
  SheetData(Rows(rows));
  Library();
  ASSERT_TRUE(SetUpHere());
  CLegacyDriverTask& task = *task_;
  ASSERT_EQ(task.VirtualGroups().size(), 3u);
  // The 5000 rows share one station and header, so only the limit splits them: 4096 in the first
  // group and 5000 - 4096 = 904 in the second.
  EXPECT_EQ(task.VirtualGroups()[1].rows.size(), 4096u);
  EXPECT_EQ(task.VirtualGroups()[2].rows.size(), 904u);
  EXPECT_EQ(task.LargestItemCount(), 4096u);
  // Sized for the largest group plus one entry, not for the 5000 rows of the sheet.
  EXPECT_EQ(task.CallBuffers().Entries(), 4097u);
  // Measured on the item address the driver returned, with its "i:" in front: ten characters for
  // the last row.
  EXPECT_EQ(task.LongestAddress(), std::string("i:REG:4999").size());

  // With true only the read groups are removed and the write group stays.
  task.RemoveVirtualGroups(true);
  ASSERT_EQ(task.VirtualGroups().size(), 1u);
  // Builds the read groups behind the write group that was kept; a second write group would make
  // the count 4.
  task.BuildVirtualGroups(CLegacyDriverTask::VirtualBuild::kReadGroupsAgain);
  EXPECT_EQ(task.VirtualGroups().size(), 3u);
  EXPECT_EQ(task.CallBuffers().Entries(), 4097u);
  // Removing all groups builds the write group again, first in the list.
  task.RemoveVirtualGroups(false);
  EXPECT_TRUE(task.VirtualGroups().empty());
  task.BuildVirtualGroups(CLegacyDriverTask::VirtualBuild::kAllAgain);
  ASSERT_EQ(task.VirtualGroups().size(), 3u);
  EXPECT_EQ(task.VirtualGroups()[0].kind, LegacyVirtualGroup::kWriteGroup);
  EXPECT_EQ(task.VirtualGroups()[0].entries.size(), 5000u);
}

TEST_F(LegacyTaskTest, RemovingGroupsCleansOnlyTheirMessages) {
  SheetData(Rows({"R1\tA\ta1\t2\t1"}));
  Library();
  ASSERT_TRUE(SetUpHere());
  const int id = task_->GetTaskId();
  TakeMessages();
  // Puts a message straight into the task's queue, so the test decides what is waiting when the
  // groups are removed.
  const auto post = [id](std::uint32_t messageId, std::uint16_t wParam, std::intptr_t lParam) {
    TaskMessage message;
    CVMakeMessage(message, id, messageId, wParam, lParam, 2, 0);
    CVGenerateMessage(message, -1);
  };
  post(UM_DRV_READ_BLOCK, 1, 0);
  post(UM_DRV_WRITE_MAIN_ITEM, 0, 0);
  post(UM_DRV_WRITE_ITEM, 0, 0);
  // Removing the read groups takes their waiting block reads along; the writes must stay, since
  // the write group still exists.
  task_->RemoveVirtualGroups(true);
  std::vector<TaskMessage> left = TakeMessages();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].messageId, UM_DRV_WRITE_MAIN_ITEM);
  EXPECT_EQ(left[1].messageId, UM_DRV_WRITE_ITEM);
  // A driver that gives longer item addresses on a rebuild: the buffers grow with them.
  LegacyTestDriver::Get().itemSuffix = std::u16string(2000, u'z');
  task_->BuildVirtualGroups(CLegacyDriverTask::VirtualBuild::kReadGroupsAgain);
  // "i:a1" and 2000 more characters make 2004, which is cut to the 1025 that fit.
  EXPECT_EQ(task_->LongestAddress(), 1025u);  // all the driver's room holds
  // One row in the group plus the extra entry.
  EXPECT_EQ(task_->CallBuffers().Entries(), 2u);
  EXPECT_EQ(task_->VirtualGroups()[1].itemAddresses[0].size(), 1025u);
  post(UM_DRV_READ_BLOCK, 1, 0);
  post(UM_DRV_WRITE_MAIN_ITEM, 0, 0);
  post(UM_DRV_WRITE_ITEM, 0, 0);
  // Now the write group goes as well, and its main item message with it. The worksheet's write
  // belongs to no virtual group and has to survive.
  task_->RemoveVirtualGroups(false);
  left = TakeMessages();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].messageId, UM_DRV_WRITE_ITEM);
  // No group was registered with the driver: none is removed from it.
  EXPECT_EQ(LegacyTestDriver::Get().Count("QDrvRemoveGroup"), 0);
}

TEST_F(LegacyTaskTest, WithoutHeaderAddressesOrSheetDataThereAreNoVirtualGroups) {
  SheetData(Rows({"R1\tA\ta1\t2\t1"}));
  // The empty list leaves out the optional entries that the default library offers, among them the
  // header addresses the groups are built from.
  Library({});
  ASSERT_TRUE(SetUpHere());
  EXPECT_TRUE(task_->VirtualGroups().empty());
  // The sheet itself is still loaded; only the grouping is skipped.
  EXPECT_EQ(task_->SheetData().RowCount(), 1);
  End();
  fs::remove(config() / "LEG.QXM");
  // The default entry points are back, so the missing main sheet is now the only reason for having
  // no groups.
  Library();
  // A missing main sheet is no error: the set-up succeeds and reports nothing loaded.
  ASSERT_TRUE(SetUpHere());
  EXPECT_TRUE(task_->VirtualGroups().empty());
  EXPECT_EQ(task_->SheetData().loaded, 0);
}

}  // namespace
}  // namespace zorvik
