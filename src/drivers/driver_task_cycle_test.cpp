// The driver task's triggers, pending list and dispatcher on real driver libraries and a real
// core library. The test thread plays the task thread: the task is registered and initialised
// as its thread would do it, and each test runs its cycles itself, so nothing runs between
// two steps but the hosts' workers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "drivers/driver_task.h"
#include "drivers/driver_task_test_support.h"
#include "drivers/drv_test_support.h"
#include "platform/corelib/math_value.h"
#include "platform/win/clock.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::DriverSheet;
using test::TestDriverHandle;

// An unknown name fails the test with that name in the output, but the test goes on with the key
// as it is.
TagAddressKey Key(std::u16string_view name) {
  TagAddressKey key;
  EXPECT_NE(DBGetVar(key, name), 0) << Utf16ToUtf8(name);
  return key;
}

// Source -1 stands for a writer other than the task, so the write counts as a change the task must
// send on.
void Write(std::u16string_view name, double value) { CVWriteDouble(Key(name), value, -1); }

// A worksheet header: read trigger, write trigger, write enable, station and priority flag.
std::vector<std::string> SheetHeader(const std::string& station, const std::string& readTrigger = "",
                                     const std::string& writeTrigger = "", const std::string& writeEnable = "V1",
                                     const std::string& urgent = "I0") {
  // Fourteen fields, the number at which the arming test separates the header from the lines. An
  // empty trigger leaves a bare "T".
  return {"T" + readTrigger, "V0", "TDone", "TStatus", "T" + writeTrigger, writeEnable, "T", "T", "S" + station,
          "S", urgent, "I0", "F0", "F0"};
}

// A ".tfc" file: "COM1" and the given lines (1-based), the others empty.
std::string Tfc(const std::map<int, std::string>& lines) {
  std::string text = "COM1\r\n";
  for (int line = 2; line <= 39; ++line) {
    const auto found = lines.find(line);
    text += (found != lines.end() ? found->second : "") + "\r\n";
  }
  return text;
}

// The parts of a queued message that a test compares. Source task and detail are left out.
struct Expected {
  std::uint32_t id;
  std::uint16_t wParam;
  std::uint32_t lParam;  // for a write state: the identity of its record
  std::uint16_t priority;
};

class DriverCycleConcurrency : public test::DriverTaskTest {
 protected:
  std::string TagList() const override {
    // The order of Pump's members matters: Running is member 1 and Speed member 2, the numbers
    // that the class tag cases expect in wParam.
    return DriverTaskTest::TagList() +
           "class Pump\r\nPump.Running Boolean\r\nPump.Speed Real\r\nP1 Pump\r\nSt Integer\r\nSt2 Integer\r\n"
           "Dial Boolean\r\nHang Boolean\r\nIpA Integer\r\nIpB Integer\r\nshared Plc1 Integer\r\n";
  }
  // Registers the task (its thread stays parked) and initialises it on this thread.
  void Start(CDriverTask& task) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(task.StartTask(false));
    ASSERT_TRUE(task.OnThreadStart()) << RunLog();
    ASSERT_TRUE(task.IsReady());
  }
  // OnThreadEnd disarms the task's triggers and comes before Finish, as in the arming test, which
  // checks for silence between the two.
  void End(CDriverTask& task) {
    task.OnThreadEnd();
    task.Finish();
  }
  static double Read(std::u16string_view name) {
    double value = -1;
    CVReadDouble(Key(name), value);
    return value;
  }
  // Takes what waits in the task's core queue (write-state copies are freed after a look).
  static std::vector<Expected> TakeQueue(const CDriverTask& task) {
    // Empties the queue as well as reporting it, so a test can also call this just to start from a
    // clean state.
    std::vector<Expected> taken;
    TaskMessage message;
    while (CVGetMessage(message, task.GetTaskId()) != 0) {
      std::uint32_t lParam = static_cast<std::uint32_t>(message.lParam);
      if (const WriteStateRecord* record = WriteStateOf(message.messageId, message.lParam)) {
        // The identity replaces the record's address, which differs from run to run and could not
        // be written into a table of expected values.
        lParam = record->identity;
        // Once the message has left the queue, the receiver owns the record; here that is the
        // test.
        delete record;
      }
      taken.push_back({message.messageId, message.wParam, lParam, message.priority});
    }
    return taken;
  }
  // Copies the messages under the list's lock. The copies of write states still point at records
  // that belong to the list, so they must be read before the list is cleared.
  static std::vector<TaskMessage> Pending(const CSendEveryStateBuffer& list) {
    std::lock_guard guard(CSendEveryStateBuffer::Lock());
    std::vector<TaskMessage> messages;
    for (auto* node = list.GetHeadPosition(); node != nullptr;) messages.push_back(*list.GetNext(node));
    return messages;
  }
  static void WaitIdle(const CDriverTask& task) { test::WaitHostsIdle(task); }
  // Builds a message addressed to the task without sending it. Tests put it into the pending list
  // directly or pass it to CVGenerateMessage.
  static TaskMessage Own(const CDriverTask& task, std::uint32_t id, std::uint16_t wParam, std::intptr_t lParam,
                         int priority) {
    TaskMessage message;
    CVMakeMessageEx(message, task.GetTaskId(), id, wParam, lParam, priority, 0, 0);
    return message;
  }
};

// Lets EXPECT_EQ compare whole vectors, so the order and the number of messages are checked along
// with their contents.
bool operator==(const Expected& a, const Expected& b) {
  return a.id == b.id && a.wParam == b.wParam && a.lParam == b.lParam && a.priority == b.priority;
}
void PrintTo(const Expected& e, std::ostream* out) {
  *out << "{" << e.id << ", " << e.wParam << ", 0x" << std::hex << e.lParam << std::dec << ", " << e.priority << "}";
}

// One row of the table: the project files to write, the change to make, and the messages expected
// after the start and after the change.
struct ArmingCase {
  const char* name;
  std::string options;                  // project sections after [Options]
  std::map<int, std::string> tfc;       // none: no ".tfc"
  std::vector<std::string> sheet;       // SIM001.drv: header fields then lines
  std::string qxm;                      // lines of SIM.QXM
  std::string ini;                      // replaces "RequiresGroupInitialization=0" in SIM.ini
  std::function<void(CDriverTask&)> change;
  std::vector<Expected> atStart;
  std::vector<Expected> afterChange;
  bool armed = true;                    // the change reaches the task through an armed record
};

class DriverArmingConcurrency : public DriverCycleConcurrency, public ::testing::WithParamInterface<ArmingCase> {};

// Writes the row's files, starts the task, compares the queue before and after the change, then
// ends the task and repeats the change, which must now post nothing.
TEST_P(DriverArmingConcurrency, ArmsWhatTheTableSaysAndExitDisarmsIt) {
  const ArmingCase& c = GetParam();
  // The options and files have to be in place before the task starts, because it arms its triggers
  // from them at that point.
  Options(c.options);
  if (!c.tfc.empty()) WriteFileText(config() / "SIM.tfc", Tfc(c.tfc));
  if (!c.sheet.empty()) {
    const std::vector<std::string> header(c.sheet.begin(), c.sheet.begin() + 14);
    const std::vector<std::string> lines(c.sheet.begin() + 14, c.sheet.end());
    WriteFileText(config() / "SIM001.drv", DriverSheet("SIM", header, lines));
  }
  // Ten fixed lines come before the row's own text, which begins with the number of main sheet
  // lines.
  if (!c.qxm.empty()) WriteFileText(config() / "SIM.QXM", "0\r\nmain\r\n\r\n\r\n\r\n\r\n\r\n0\r\n0\r\n0\r\n" + c.qxm);
  if (!c.ini.empty()) {
    std::string ini = ReadFileText(drv() / "SIM.ini");
    // 29 is the length of "RequiresGroupInitialization=0", so exactly that setting is replaced.
    ini.replace(ini.find("RequiresGroupInitialization=0"), 29, c.ini);
    WriteFileText(drv() / "SIM.ini", ini);
  }
  CDriverTask task(u"SIM");
  Start(task);
  EXPECT_EQ(TakeQueue(task), c.atStart);
  if (c.change) c.change(task);
  EXPECT_EQ(TakeQueue(task), c.afterChange);

  task.OnThreadEnd();
  // Drops what ending the task may have left in the queue, so that the check below sees only new
  // messages.
  TakeQueue(task);
  if (c.change && c.armed) {
    c.change(task);
    EXPECT_TRUE(TakeQueue(task).empty()) << "still armed after the end";
  }
  // Finish comes last because the check above still needs the task's queue.
  task.Finish();
}

// Joins header and lines into the single list that a row carries; the test splits it again after
// field 14.
std::vector<std::string> Sheet(std::vector<std::string> header, const std::vector<std::string>& lines) {
  header.insert(header.end(), lines.begin(), lines.end());
  return header;
}

// Expected messages read as id, wParam, lParam, priority. For sheet lines, lParam holds the sheet
// in its low half and the line in its high half, both from 0, so R1 on the second line gives
// 0x10000. In these rows priority 1 is urgent, 2 is used for line writes and 999 for ordinary
// triggers.
INSTANTIATE_TEST_SUITE_P(
    Table, DriverArmingConcurrency,
    ::testing::Values(
        ArmingCase{"UrgentReadTrigger", "", {}, Sheet(SheetHeader("A", "Count", "", "V1", "I1"), {}), "", "",
                   [](CDriverTask&) { Write(u"Count", 1); }, {}, {{1024, 0, 0, 1}}},
        ArmingCase{"ReadAndWriteTriggers", "", {}, Sheet(SheetHeader("A", "Count", "Level"), {}), "", "",
                   [](CDriverTask&) {
                     // Both triggers belong to sheet 0 and differ only in the message id: 1024
                     // asks for the read, 1028 for the write.
                     Write(u"Count", 2);
                     Write(u"Level", 3);
                   },
                   {},
                   {{1024, 0, 0, 999}, {1028, 0, 0, 999}}},
        ArmingCase{"LineWrite", "", {}, Sheet(SheetHeader("A"), {"TR2\tBREG:2\tF0\tF0", "TR1\tBREG:1\tF0\tF0"}), "",
                   "", [](CDriverTask&) { Write(u"R1", 4); }, {}, {{1026, 0, 0x10000, 2}}},
        // The task's own writes into a line's tag post nothing; into a trigger they do.
        ArmingCase{"OwnLineWritesPostNothing", "", {}, Sheet(SheetHeader("A", "Count"), {"TR1\tBREG:1\tF0\tF0"}), "",
                   "",
                   [](CDriverTask& task) {
                     CVWriteDouble(Key(u"R1"), 7, task.GetTaskId());
                     CVWriteDouble(Key(u"Count"), 7, task.GetTaskId());
                   },
                   {},
                   {{1024, 0, 0, 999}}},
        ArmingCase{"OwnStateWritesPostNothing", "DriverAndOPC=1\r\n", {},
                   Sheet(SheetHeader("A"), {"TR1\tBREG:1\tF0\tF0"}), "", "",
                   [](CDriverTask& task) {
                     // Of the two writes only the second, from source -1, leaves a state; the
                     // task's own value 8 is not queued to be sent back.
                     CVWriteDouble(Key(u"R1"), 8, task.GetTaskId());
                     CVWriteDouble(Key(u"R1"), 9, -1);
                   },
                   {},
                   {{1434, 0, 0, 2}}},
        ArmingCase{"ClassTagPerMember", "", {}, Sheet(SheetHeader("A"), {"TP1\tBREG:1\tF0\tF0"}), "", "",
                   [](CDriverTask&) {
                     // One line holds the whole class tag, yet each member is armed separately:
                     // Speed arrives with wParam 2, Running with wParam 1.
                     Write(u"P1.Speed", 5);
                     Write(u"P1.Running", 1);
                   },
                   {},
                   {{1026, 2, 0, 2}, {1026, 1, 0, 2}}},
        ArmingCase{"SendEveryState", "DriverAndOPC=1\r\n", {},
                   Sheet(SheetHeader("A"), {"TR2\tBREG:2\tF0\tF0", "TR1\tBREG:1\tF0\tF0"}), "", "",
                   [](CDriverTask&) { Write(u"R1", 6); }, {}, {{1434, 0, 0x10000, 2}}},
        ArmingCase{"ModemTags", "", {{22, "1"}, {27, "Dial"}, {28, "Hang"}}, {}, "", "",
                   [](CDriverTask&) {
                     Write(u"Dial", 1);
                     Write(u"Hang", 1);
                   },
                   {},
                   {{1042, 0, 0, 999}, {1043, 0, 0, 999}}},
        ArmingCase{"NetworkTags", "", {{22, "2"}, {34, "{IpA}.{IpB}"}}, {}, "", "",
                   [](CDriverTask&) {
                     // Both tags sit in one text, "{IpA}.{IpB}", and a change of either posts the
                     // same message 1044.
                     Write(u"IpA", 1);
                     Write(u"IpB", 1);
                   },
                   {},
                   {{1044, 0, 0, 999}, {1044, 0, 0, 999}}},
        ArmingCase{"StationTagsOnceEach", "", {}, {}, "3\r\nR1\t{St}\tREG:1\r\nR2\tx{St}\tREG:2\r\nR3\t{St2}\tREG:3\r\n",
                   "",
                   [](CDriverTask&) {
                     // St appears in the station texts of two lines but is armed once, so the two
                     // writes give two messages and not three.
                     Write(u"St", 1);
                     Write(u"St2", 1);
                   },
                   {},
                   {{1045, 0, 0, 2}, {1045, 0, 0, 2}}},
        ArmingCase{"GroupInitialisation", "", {}, Sheet(SheetHeader("A"), {"TR1\tBREG:1\tF0\tF0"}), "",
                   "RequiresGroupInitialization=1", nullptr, {{1046, 0, 0, 999}}, {}},
        ArmingCase{"ScreenChange", "", {}, {}, "1\r\nR1\tA\tREG:1\r\n", "",
                   [](CDriverTask& task) {
                     // Putting the tag on the screen posts nothing by itself; the single message
                     // comes from OnScreenChanged. That call goes straight to the task, which is
                     // why the row is marked as not armed.
                     CVSetVarOnScreen(Key(u"R1"), 1);
                     task.OnScreenChanged();
                     CVSetVarOnScreen(Key(u"R1"), 0);
                   },
                   {},
                   {{UM_DRV_SCREEN_CHANGED, 0, 0, 1}},
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// Of the four lines only R2 and P1 may post: R1 has no write access and R3 has no address. Both
// ways of sending writes are run.
TEST_F(DriverCycleConcurrency, TheLineIndexArmsItsWritableLinesAndDisarmsThem) {
  for (const bool sendEveryState : {false, true}) {
    SCOPED_TRACE(sendEveryState);
    Options(sendEveryState ? "DriverAndOPC=1\r\n" : "");
    CDriverTask task(u"SIM");
    Start(task);
    // Sized once, because the index keeps pointers to these elements. They must stay where they
    // are until DisarmBlockEvents has run.
    std::vector<CDriverSheetLine> lines(4);
    lines[0].tag = Key(u"R1");  // read only
    lines[0].address = u"REG:1";
    lines[1].tag = Key(u"R2");
    lines[1].access = kAccessReadWrite;
    lines[1].address = u"REG:2";
    lines[2].tag = Key(u"P1");
    lines[2].access = kAccessWrite;
    lines[2].address = u"REG:3";
    lines[3].tag = Key(u"R3");  // no address
    lines[3].access = kAccessWrite;
    CDriverReadBlock index;
    index.readBlock = 0;
    for (CDriverSheetLine& line : lines) index.lines.push_back(&line);
    task.ArmBlockEvents(0, index);
    Write(u"R1", 1);
    Write(u"R2", 2);
    Write(u"P1.Speed", 3);
    Write(u"R3", 4);
    // Plain writes carry the member in wParam and the line's index in lParam. In send-every-state
    // mode wParam is -1 minus the member: 0 gives 0xFFFF and member 2 gives 0xFFFD, negative as a
    // 16-bit number, which tells a block item from a sheet line.
    const std::vector<Expected> expected =
        sendEveryState ? std::vector<Expected>{{1434, 0xFFFF, 1, 2}, {1434, 0xFFFF - 2, 2, 2}}
                       : std::vector<Expected>{{1039, 0, 1, 2}, {1039, 2, 2, 2}};
    EXPECT_EQ(TakeQueue(task), expected);
    // Disarming takes the same block number and index as arming; afterwards neither the plain tag
    // nor the class member may post.
    task.DisarmBlockEvents(0, index);
    Write(u"R2", 5);
    Write(u"P1.Speed", 6);
    EXPECT_TRUE(TakeQueue(task).empty());
    End(task);
  }
}

// Covers the two rules of the pending list: where a new message is placed, and when it counts as a
// repeat of one already waiting.
TEST_F(DriverCycleConcurrency, PendingListPlacesByPriorityAndDropsRepeatedRequests) {
  CDriverTask task(u"SIM");
  Start(task);
  // wParam serves as a label here. The six values differ, so none of the messages is dropped as a
  // repeat.
  for (const auto& [wParam, priority] : std::vector<std::pair<int, int>>{{1, 999}, {2, 2}, {3, 1}, {4, 2}, {5, 1},
                                                                          {6, 999}})
    task.AddMessageToToDoList(Own(task, priority == 2 ? 1026 : 1024, static_cast<std::uint16_t>(wParam), 0, priority));
  std::vector<int> order;
  for (const TaskMessage& message : Pending(task.ToDoList())) order.push_back(message.wParam);
  // Lower numbers come first. Priorities 2 and 999 keep their order of arrival (2 before 4, 1
  // before 6), while an urgent message goes to the very front, so 5 stands ahead of the earlier 3.
  EXPECT_EQ(order, (std::vector<int>{5, 3, 2, 4, 1, 6}));
  task.ClearToDoList();

  // The second message starts as a copy of the first and is changed in one respect. A count of 1
  // means it was dropped, 2 that it was kept.
  struct Case {
    const char* what;
    std::function<void(TaskMessage&)> second;
    int count;
  };
  const std::vector<Case> cases = {
      {"the same request", [](TaskMessage&) {}, 1},
      {"written by another task", [](TaskMessage& m) { m.sourceTask = 9; }, 2},
      {"about another field", [](TaskMessage& m) { m.detail = 24; }, 2},
      {"another line", [](TaskMessage& m) { m.lParam = 0x20000; }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskMessage first = Own(task, 1026, 0, 0x10000, 2);
    first.sourceTask = 4;
    TaskMessage second = first;
    c.second(second);
    task.AddMessageToToDoList(first);
    task.AddMessageToToDoList(second);
    EXPECT_EQ(task.ToDoList().GetCount(), c.count);
    // Emptied after each case, so the next count covers its own pair alone.
    task.ClearToDoList();
  }
  // Every state of a send-every-state write stays, and is found by its line.
  for (int i = 0; i < 2; ++i) {
    // Allocated on the heap because the record goes over to the list together with its message;
    // the test does not delete it.
    auto* record = new WriteStateRecord;
    record->identity = 0x10000;
    task.AddMessageToToDoList(Own(task, 1434, 0, reinterpret_cast<std::intptr_t>(record), 2));
  }
  EXPECT_EQ(task.ToDoList().GetCount(), 2);
  // A record on the stack will do here, since the probe is only looked up and never added. The
  // match is by identity, not by the record's address.
  WriteStateRecord probeRecord;
  probeRecord.identity = 0x10000;
  EXPECT_TRUE(task.IsInToDoList(Own(task, 1434, 0, reinterpret_cast<std::intptr_t>(&probeRecord), 2)));
  probeRecord.identity = 0x20000;
  EXPECT_FALSE(task.IsInToDoList(Own(task, 1434, 0, reinterpret_cast<std::intptr_t>(&probeRecord), 2)));
  End(task);
}

// Follows a write from the core queue to the driver and checks that IsWritePending holds at both
// stages, for a plain tag and for a member of a class tag.
TEST_F(DriverCycleConcurrency, AWriteIsPendingWhileItWaitsOrRunsForEveryMemberOfAClassTag) {
  for (const bool sendEveryState : {false, true}) {
    SCOPED_TRACE(sendEveryState);
    Options(sendEveryState ? "DriverAndOPC=1\r\n" : "");
    // The last flag makes a write hang in the driver until LetGo, so the running stage can be
    // observed.
    auto driver = UseTestDriver("td_full", TestDriverConfig{0, 1, 1, false, false, false, true});
    WriteFileText(config() / "TDRV001.drv",
                  DriverSheet("TDRV", SheetHeader("A"), {"TR1\tBREG:1\tF0\tF0", "TP1\tBREG:2\tF0\tF0"}));
    CDriverTask task(u"TDRV");
    Start(task);
    // The project was opened again: this thread's first cycle asks for a restart.
    task.TaskMain();
    // Removes the restart request, which would otherwise be a control message in the cycles below
    // and end them early.
    TakeQueue(task);
    for (const auto& [line, tag] : std::vector<std::pair<int, const char16_t*>>{{0, u"R1"}, {1, u"P1.Speed"}}) {
      SCOPED_TRACE(line);
      EXPECT_FALSE(task.IsWritePending(0, line));
      // The two rounds use different values, 10 and 11, then 20 and 21, so no write repeats the
      // value its tag already has.
      Write(tag, sendEveryState ? 20 + line : 10 + line);
      EXPECT_TRUE(task.IsWritePending(0, line)) << "waiting in the core queue";
      // The cycle takes the write from the queue and hands it to the host, where it hangs; the
      // in-progress list now accounts for it.
      task.TaskMain();
      EXPECT_EQ(task.InProgressList().GetCount(), 1);
      EXPECT_TRUE(task.IsWritePending(0, line)) << "running";
      // The other line must not be reported, which shows that the answer goes by line and not by
      // sheet.
      EXPECT_FALSE(task.IsWritePending(0, 1 - line));
      driver->LetGo();
      WaitIdle(task);
      EXPECT_EQ(task.InProgressList().GetCount(), 0);
      EXPECT_FALSE(task.IsWritePending(0, line));
      // LetGo ended the hang, so it is set up again for the next line.
      driver->Configure(TestDriverConfig{0, 1, 1, false, false, false, true});
    }
    // What the task wrote itself (a value it read) comes back as a change, not as a write.
    CVWriteDouble(Key(u"R1"), sendEveryState ? 31 : 30, task.GetTaskId());
    EXPECT_FALSE(task.IsWritePending(0, 0));
    TakeQueue(task);
    // A release that finds nothing says so with the list's count.
    TaskMessage unknown = Own(task, 1026, 0, 5, 2);
    // The message was never started, and the list is empty at this point, hence the count of 0 in
    // the expected log text.
    task.ReleaseInProgress(&unknown);
    EXPECT_TRUE(LogHas("Driver: Remove from list of pending writes failed, the message could not be found on the list "
                       "(List count: 0, Message: 1026, wParam: 0, lParam: 5)"))
        << RunLog();
    End(task);
    // The handle is given up and the library removed after the task has ended, so the next round
    // can install its driver anew.
    driver.reset();
    fs::remove(drv() / "TDRV.so");
  }
}

TEST_F(DriverCycleConcurrency, TrimmingKeepsEachStationToItsLimitOldestFirst) {
  // With this time set to 0, a collection that directly follows another one still trims.
  Options("DriverAndOPC=1\r\n[Driver]\r\nTimeGCOfWriteExtended=0\r\n");
  WriteFileText(config() / "SIM001.drv", DriverSheet("SIM", SheetHeader("A"), {}));
  WriteFileText(config() / "SIM002.drv", DriverSheet("SIM", SheetHeader("B"), {}));
  CDriverTask task(u"SIM");
  Start(task);
  // Queues one write state for each line from first on, each with its own record, so no two
  // messages share an identity.
  const auto add = [&](int sheet, int first, int count) {
    for (int line = first; line < first + count; ++line) {
      auto* record = new WriteStateRecord;
      record->identity = SheetLineIdentity(sheet, line);
      task.AddMessageToToDoList(Own(task, 1434, 0, reinterpret_cast<std::intptr_t>(record), 2));
    }
  };
  // Returns the waiting line numbers of one sheet in list order, which shows which writes were
  // dropped and whether the rest kept their order.
  const auto lines = [&](int sheet) {
    std::vector<int> found;
    for (const TaskMessage& message : Pending(task.ToDoList())) {
      const std::uint32_t identity = WriteStateOf(message.messageId, message.lParam)->identity;
      if (static_cast<int>(identity & 0xFFFF) == sheet) found.push_back(static_cast<int>(identity >> 16));
    }
    return found;
  };
  // 6000 writes wait in total, but each station has 3000, below its limit of 5000. Nothing may go,
  // because the limit is not shared.
  add(0, 0, 3000);
  add(1, 0, 3000);
  task.CollectWriteStates();
  EXPECT_EQ(lines(0).size(), 3000u);
  EXPECT_EQ(lines(1).size(), 3000u);
  add(0, 3000, 2500);
  task.CollectWriteStates();
  const std::vector<int> a = lines(0);
  ASSERT_EQ(a.size(), 5000u);
  EXPECT_EQ(a.front(), 500);
  EXPECT_EQ(a.back(), 5499);
  EXPECT_EQ(lines(1).size(), 3000u);
  EXPECT_TRUE(LogHas("Driver SIM: 500 of the 5500 waiting send-every-state writes of station 'A' dropped")) << RunLog();
  End(task);
}

// A read that meets a running read of its sheet is dropped, but one that meets a running write
// group stays in the list until the group is done.
TEST_F(DriverCycleConcurrency, AReadIsDroppedWhileItRunsAndHeldWhileItsWriteGroupRuns) {
  auto driver = UseTestDriver("td_with_groups", TestDriverConfig{0, 1, 1, false, false, true, false});
  // A second host lets the dispatcher look at the request while the first one is busy.
  WriteFileText(config() / "TDRV.tfc", Tfc({{38, "2"}, {39, "2"}}));
  WriteFileText(config() / "TDRV001.drv", DriverSheet("TDRV", SheetHeader("A", "Count", "Level"),
                                                      {"TR1\tBREG:1\tF0\tF0"}));
  CDriverTask task(u"TDRV");
  Start(task);
  Write(u"Count", 1);
  task.TaskMain();
  EXPECT_TRUE(task.Hosts()[0]->IsBusy());
  // The first read still hangs in the driver, so this second trigger asks for values that are
  // already on their way.
  Write(u"Count", 2);
  task.TaskMain();
  EXPECT_EQ(task.ToDoList().GetCount(), 0) << "the running read brings the values";
  driver->LetGo();
  WaitIdle(task);

  // Switches the hang from reads to writes. The hosts are idle here, so no running call is
  // affected.
  driver->Configure(TestDriverConfig{0, 1, 1, false, false, false, true});
  Write(u"Level", 1);
  task.TaskMain();
  ASSERT_TRUE(task.Hosts()[0]->IsBusy());
  EXPECT_TRUE(JournalGets(*driver, "QDrvWriteGroupStartExt")) << driver->Journal();
  Write(u"Count", 3);
  task.TaskMain();
  EXPECT_EQ(task.ToDoList().GetCount(), 1) << "the read waits for the write group";
  driver->LetGo();
  WaitIdle(task);
  // Cleared so that the read found below can only be the one that was held back.
  driver->ClearJournal();
  task.TaskMain();
  EXPECT_EQ(task.ToDoList().GetCount(), 0);
  EXPECT_TRUE(JournalGets(*driver, "QDrvReadGroupStart"));
  WaitIdle(task);
  End(task);
}

// Three writes for two stations on two hosts: one write of each station starts, and the second
// write of station A has to wait although a host is free.
TEST_F(DriverCycleConcurrency, WritesOfOneStationWaitWhileAnotherStationRunsOnAnotherHost) {
  auto driver = UseTestDriver("td_full", TestDriverConfig{0, 1, 1, false, false, false, true});
  WriteFileText(config() / "TDRV.tfc", Tfc({{38, "2"}, {39, "1"}}));
  WriteFileText(config() / "TDRV001.drv",
                DriverSheet("TDRV", SheetHeader("A"), {"TR1\tBREG:1\tF0\tF0", "TR2\tBREG:2\tF0\tF0"}));
  WriteFileText(config() / "TDRV002.drv", DriverSheet("TDRV", SheetHeader("B"), {"TR3\tBREG:3\tF0\tF0"}));
  CDriverTask task(u"TDRV");
  Start(task);
  ASSERT_EQ(task.Hosts().size(), 2u);
  Write(u"R1", 1);
  Write(u"R2", 2);
  Write(u"R3", 3);
  // A slow machine may end a cycle's time slice early: the next cycles go on.
  EXPECT_TRUE(test::Eventually([&] {
    // Of three writes, one is left in the pending list or the core queue once the other two have
    // started. Counting both places covers a cycle that ended before its intake was complete.
    if (task.ToDoList().GetCount() + CVGetNumMessages(task.GetTaskId()) == 1) return true;
    task.TaskMain();
    return false;
  }));
  // The first host hangs in station A's first write; the second, its own library copy, ran B.
  EXPECT_TRUE(JournalGets(*driver, "QDrvWriteItemStart A/REG:1;"));
  EXPECT_EQ(driver->Journal().find("REG:2"), std::string::npos);
  EXPECT_EQ(driver->Journal().find("B/"), std::string::npos);
  const std::vector<TaskMessage> waiting = Pending(task.ToDoList());
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].lParam, 0x10000) << "A's second write keeps its place";
  // Neither host had a station when A came up, and a tie goes to the first host.
  EXPECT_EQ(task.Hosts()[0]->Stations().size(), 1u);
  EXPECT_EQ(task.Hosts()[0]->Stations()[0].view(), u"A");
  ASSERT_EQ(task.Hosts()[1]->Stations().size(), 1u);
  EXPECT_EQ(task.Hosts()[1]->Stations()[0].view(), u"B") << "bound to the host with fewer stations";
  // Station A is free again after this, so the next cycle can start its second write.
  driver->LetGo();
  WaitIdle(task);
  task.TaskMain();
  WaitIdle(task);
  EXPECT_NE(driver->Journal().find("QDrvWriteItemStart A/REG:2;"), std::string::npos);
  End(task);
}

// First the messages that must vanish without a driver call, then a request without a station,
// which must wait but not be lost.
TEST_F(DriverCycleConcurrency, DroppedWritesAndRequestsWithoutStation) {
  auto driver = UseTestDriver("td_with_groups");
  WriteFileText(config() / "TDRV.tfc", Tfc({{9, "1"}}));
  WriteFileText(config() / "TDRV001.drv", DriverSheet("TDRV", SheetHeader("A", "Count"), {"TR1\tBREG:1\tF0\tF0"}));
  // The write enable "V0" makes this second sheet, index 1, the one that may not be written.
  WriteFileText(config() / "TDRV002.drv",
                DriverSheet("TDRV", SheetHeader("A", "", "", "V0"), {"TR2\tBREG:2\tF0\tF0"}));
  CDriverTask task(u"TDRV");
  Start(task);
  // The start has already used the queue and the driver, so both records are emptied; the cases
  // below expect an empty journal.
  TakeQueue(task);
  driver->ClearJournal();
  struct Case {
    const char* what;
    TaskMessage message;
  };
  TaskMessage own = Own(task, 1026, 0, 0, 2);
  own.sourceTask = static_cast<std::int16_t>(task.GetTaskId());
  TaskMessage otherField = Own(task, 1026, 0, 0, 2);
  otherField.detail = kFieldQuality;
  const std::vector<Case> cases = {
      {"the task's own write", own},
      {"a change of another field", otherField},
      {"a sheet that may not be written", Own(task, 1026, 0, 1, 2)},
      {"no such sheet", Own(task, 1024, 77, 0, 999)},
      {"no such line", Own(task, 1026, 0, 0x500000, 2)},
      {"a write state without record", Own(task, 1434, 0, 0, 2)},
      {"not a driver request", Own(task, 2000, 0, 0, 999)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    task.AddMessageToToDoList(c.message);
    // A slow machine may end a cycle's time slice before the message comes up.
    test::CyclesUntil(task, [&] { return task.ToDoList().GetCount() == 0; });
    EXPECT_EQ(task.ToDoList().GetCount(), 0);
    // An empty list alone would also fit a write that was carried out; the empty journal shows
    // that the driver was not called.
    EXPECT_EQ(driver->Journal(), "");
  }
  EXPECT_TRUE(LogHas("Driver TDRV: message 2000 (wParam 0, lParam 0) is not a driver request; discarded"));

  // A soft-PLC write has no station: it waits until it is the last message.
  Write(u"Plc1", 5);
  // Written after Plc1, yet its read must start first: the dispatcher passes over messages without
  // a station and takes one only when no other can be chosen.
  Write(u"Count", 1);
  test::CyclesUntil(task, [&] { return driver->Journal().find("/Plc1") != std::string::npos; });
  const std::string journal = driver->Journal();
  ASSERT_NE(journal.find("QDrvWriteItemStart /Plc1;"), std::string::npos) << journal;
  EXPECT_LT(journal.find("QDrvReadGroupStart"), journal.find("/Plc1")) << journal;
  EXPECT_EQ(task.ToDoList().GetCount(), 0);
  End(task);
}

// Checks both forms of restart, one worksheet and the whole task, and that a restart ends the
// intake as well as the dispatcher's call.
TEST_F(DriverCycleConcurrency, ARestartEndsTheCallAndDiscardsWhatItReplaces) {
  WriteFileText(config() / "SIM001.drv", DriverSheet("SIM", SheetHeader("A", "Count"), {"TR1\tBREG:1\tF0\tF0"}));
  WriteFileText(config() / "SIM.QXM", "0\r\nmain\r\n\r\n\r\n\r\n\r\n\r\n0\r\n0\r\n0\r\n1\r\nR1\tA\tREG:1\r\n");
  CDriverTask task(u"SIM");
  Start(task);
  // A waiting write of the sheet, then the restart of worksheet 1 and a read behind it.
  task.AddMessageToToDoList(Own(task, 1026, 0, 0, 2));
  WriteFileText(config() / "SIM001.drv",
                DriverSheet("SIM", SheetHeader("A", "Count"), {"TR1\tBREG:1\tF0\tF0", "TR2\tBREG:2\tF0\tF0"}));
  // wParam counts worksheets from 1, so 1 is sheet index 0. The priority 999 does not hold it
  // back, because the intake raises control messages to urgent.
  CVGenerateMessage(Own(task, 1031, 1, 0, 999), -1);
  // Stays in the core queue, since the intake stops at the control message ahead of it.
  CVGenerateMessage(Own(task, 1024, 0, 0, 999), -1);
  task.TaskMain();
  EXPECT_EQ(task.SheetLineCount(0), 2) << "worksheet 1 was loaded again";
  EXPECT_EQ(task.ToDoList().GetCount(), 0) << "its waiting write is discarded";
  EXPECT_EQ(CVGetNumMessages(task.GetTaskId()), 1) << "the read behind the restart was not taken";
  // R2 exists only in the reloaded sheet, so a message for this write shows that the restart armed
  // the new line.
  Write(u"R2", 1);
  EXPECT_EQ(TakeQueue(task).size(), 2u) << "the read and the new line's write";

  // The main sheet grows from one line to two, which makes the reload visible in lineCount.
  WriteFileText(config() / "SIM.QXM",
                "0\r\nmain\r\n\r\n\r\n\r\n\r\n\r\n0\r\n0\r\n0\r\n2\r\nR1\tA\tREG:1\r\nR2\tA\tREG:2\r\n");
  CVGenerateMessage(Own(task, 1031, kRestartAll, 0, 999), -1);
  task.TaskMain();
  EXPECT_EQ(task.MainSheet().lineCount, 2) << "the main sheet was read again";
  EXPECT_FALSE(task.CallbacksRefused());
  End(task);
}

TEST_F(DriverCycleConcurrency, AReplacedTagsDatabaseAsksForARestart) {
  CDriverTask task(u"SIM");
  Start(task);
  // A cycle without a replaced database posts nothing, so the request found later comes from the
  // reload.
  task.TaskMain();
  EXPECT_TRUE(TakeQueue(task).empty());
  ASSERT_TRUE(library_.LoadTagList(projectFolder() / "Database" / "tagl.txt"));
  task.TaskMain();
  // The request is still in the queue because CheckRestartRequest runs after the intake and the
  // dispatcher; the next cycle would carry it out. 0xFFFF is kRestartAll.
  EXPECT_EQ(TakeQueue(task), (std::vector<Expected>{{1031, 0xFFFF, 0, 999}}));
  End(task);
}

TEST_F(DriverCycleConcurrency, TheConnectionCheckPreparesTheSoftPlcTagsAgain) {
  auto driver = UseTestDriver("td_full");
  WriteFileText(config() / "TDRV.tfc", Tfc({{9, "1"}}));
  CDriverTask task(u"TDRV");
  Start(task);
  EXPECT_NE(driver->Journal().find("QDrvReadGroupStart"), std::string::npos) << "the soft-PLC read at start";
  // The start has already read the soft-PLC group, so the journal is emptied to show only what the
  // cycle does.
  driver->ClearJournal();
  task.TaskMain();
  // Not connected: the soft-PLC tags are read again (the driver has no reset).
  const std::string journal = driver->Journal();
  // Searching backwards from position 0 tests for a prefix: the connection check has to be the
  // first driver call of the cycle.
  EXPECT_EQ(journal.rfind("QDrvIsGroupConnectedA;", 0), 0u) << journal;
  EXPECT_NE(journal.find("QDrvReadGroupStart"), std::string::npos) << journal;
  // The tags have now been prepared twice, at the start and by the check. If the second time added
  // to the first, this one write would post two messages.
  Write(u"Plc1", 3);
  EXPECT_EQ(TakeQueue(task), (std::vector<Expected>{{1035, Key(u"Plc1").tag, 0, 2}})) << "armed once, not twice";
  End(task);
}

// A window message for a busy first host is answered at once and waits as the host's request;
// the task's cycles go on, and the message reaches the driver once the host is free.
TEST_F(DriverCycleConcurrency, AWindowMessageForABusyFirstHostWaitsAsItsRequestWithoutHoldingTheTask) {
  // The sixth value makes the read hang until LetGo, which keeps the only host busy.
  auto driver = UseTestDriver("td_task", TestDriverConfig{0, 1, 1, false, false, true, false});
  WriteFileText(config() / "TDRV001.drv", DriverSheet("TDRV", SheetHeader("A", "Count"), {"TR1\tBREG:1\tF0\tF0"}));
  CDriverTask task(u"TDRV");
  Start(task);
  Write(u"Count", 1);
  task.TaskMain();  // the read hangs on the only host
  ASSERT_TRUE(task.Hosts()[0]->IsBusy());
  // Returns 0 without waiting for the driver, and the message is counted as a waiting host
  // request.
  EXPECT_EQ(task.ExecuteWindowMessage(1100, 7, 9), 0);
  EXPECT_EQ(task.WaitingHostRequests(), 1u);
  // This cycle tries the waiting request again, finds the host still busy and has to return with
  // the request kept.
  task.TaskMain();
  EXPECT_EQ(task.WaitingHostRequests(), 1u) << "the host is still busy";
  driver->LetGo();
  WaitIdle(task);
  // The host is free now, and host requests run ahead of the dispatcher in a cycle, so this one
  // delivers the message.
  task.TaskMain();
  EXPECT_EQ(task.WaitingHostRequests(), 0u);
  EXPECT_TRUE(JournalGets(*driver, "QDrvExecuteMessage 1100 7 9;")) << driver->Journal();
  End(task);
}

// A send-every-state write hands the driver the state of its record, not the tag's value now.
TEST_F(DriverCycleConcurrency, AWriteStateWritesItsRecordsValue) {
  Options("DriverAndOPC=1\r\n");
  // Both lines use BREG:1, so what is written for R1 comes back in R2 as well, a tag that nothing
  // else in the test writes.
  WriteFileText(config() / "SIM001.drv",
                DriverSheet("SIM", SheetHeader("A", "Count"), {"TR1\tBREG:1\tF0\tF0", "TR2\tBREG:1\tF0\tF0"}));
  CDriverTask task(u"SIM");
  Start(task);
  auto* record = new WriteStateRecord;
  // The value is set in the record alone. Tag R1 is not written, so 42.5 can reach the driver only
  // from here.
  record->value.type = 2;
  record->value.value.real = 42.5;
  record->value.stateQuality = kQualityGood;
  record->identity = SheetLineIdentity(0, 0);
  task.AddMessageToToDoList(Own(task, 1434, 0, reinterpret_cast<std::intptr_t>(record), 2));
  task.TaskMain();
  WaitIdle(task);
  // The write has to be finished before the trigger below, so that the read brings back the
  // written value.
  EXPECT_EQ(task.InProgressList().GetCount(), 0);
  Write(u"Count", 1);
  // The trigger's read may start a cycle later on a loaded machine.
  test::CyclesUntil(task, [&] { return Read(u"R1") == 42.5 && Read(u"R2") == 42.5; });
  EXPECT_EQ(Read(u"R2"), 42.5);
  EXPECT_EQ(Read(u"R1"), 42.5);
  End(task);
}

}  // namespace
}  // namespace zorvik
