// The OPC UA client task's frame: settings, start, the routing of item writes, the retry
// timers on the injectable clock and their guard.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/zorvik_app.h"
#include "opc/ua/ua_client_task_test_fixture.h"
#include "platform/win/clock.h"

namespace zorvik::opcua {
namespace {

using Calls = std::vector<std::string>;

// Each case runs a whole task life on the test's thread and compares the getters, the library's
// recorded calls and the run-time log. A 0 turns off the two retry timers, while the redundancy
// check falls back to 1000.
TEST_F(UaClientTaskTest, TheOpcSettingsDecideTheTimersAndTheTraceFile) {
  const std::string unopenable = (projectFolder() / "no such folder" / "ua.log").string();
  struct Case {
    const char* what;
    std::vector<std::pair<const char16_t*, std::string>> settings;
    std::int32_t retryAdd, forceRetry, redundancy;
    Calls traceFileCalls;  // the library's trace file calls from start to end
    std::string logLine;   // a line the run-time log must hold ("" for none)
  };
  const Case cases[] = {
      {"defaults", {}, 10000, 1000, 1000, {}, ""},
      {"retry add disabled", {{u"TimeRetryAddItems", "0"}}, 0, 1000, 1000, {},
       "Warning: OPC UA Client: Warning: Retry add invalid items disabled"},
      {"force retry disabled", {{u"TimeForceRetryFailedItems", "0"}}, 10000, 0, 1000, {},
       "Warning: OPC UA Client: Warning: Retry failed groups disabled"},
      {"redundancy check 0 becomes 1000", {{u"TimeCheckRedundancy", "0"}}, 10000, 1000, 1000, {}, ""},
      {"a trace file at the default level",
       {{u"UaLogPath", "ua.log"}},
       10000, 1000, 1000,
       {"OpenUALogFile ua.log 2", "CloseUALogFile"},
       ""},
      {"the trace level handed on",
       {{u"UaLogPath", "ua.log"}, {u"UaTraceLevel", "3"}},
       10000, 1000, 1000,
       {"OpenUALogFile ua.log 3", "CloseUALogFile"},
       ""},
      {"a trace file that cannot be opened",
       {{u"UaLogPath", unopenable}},
       10000, 1000, 1000,
       {"OpenUALogFile " + unopenable + " 2"},
       "Error: OPC UA Client: UA file trace Failed"},
  };
  Sheet(1, UaSheetSpec());
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case reads a project without these keys; the others write them all.
    if (!first) {
      // Settings stay in the project from case to case, so each later case first returns to the
      // defaults. Without this, the 0 that the second case writes for TimeRetryAddItems would
      // still stand in the third, which expects 10000.
      for (const auto& [key, value] : {std::pair{u"TimeRetryAddItems", u"10000"}, {u"TimeForceRetryFailedItems", u"1000"},
                                      {u"TimeCheckRedundancy", u"1000"}, {u"UaLogPath", u""}, {u"UaTraceLevel", u"2"}})
        Setting(u"OPC", key, value);
    }
    first = false;
    for (const auto& [key, value] : c.settings) Setting(u"OPC", key, Utf8ToUtf16(value).c_str());
    // The expected calls decide how the library answers: an open and a close (2) mean that the
    // open succeeds, a lone open means that it fails and no close may follow.
    uaLibrary_.openResult = c.traceFileCalls.size() == 2 ? 1 : 0;
    uaLibrary_.ClearCalls();

    RecordingUaTask& task = Start();
    EXPECT_EQ(task.TimeRetryAddItems(), c.retryAdd);
    EXPECT_EQ(task.TimeForceRetryFailedItems(), c.forceRetry);
    EXPECT_EQ(task.TimeCheckRedundancy(), c.redundancy);
    {
      // A timer that is on runs in the task's first cycle, so one cycle on a clock standing still
      // tells an enabled timer from a disabled one.
      ManualClock clock(100000);
      const ScopedClock installed(clock);
      task.TaskMain();
    }
    EXPECT_EQ(uaLibrary_.Called("RetryAddItems"), c.retryAdd != 0);
    EXPECT_EQ(uaLibrary_.Called("ForceRetryFailedItems"), c.forceRetry != 0);
    // The thread end comes before the calls are read, since the expected CloseUALogFile must
    // already be among them. Clearing threadStarted_ keeps TearDown from ending the thread a
    // second time.
    task.OnThreadEnd();
    threadStarted_ = false;
    Calls traceFileCalls;
    for (const std::string& call : uaLibrary_.Calls())
      if (call.find("UALogFile") != std::string::npos) traceFileCalls.push_back(call);
    EXPECT_EQ(traceFileCalls, c.traceFileCalls);
    if (!c.logLine.empty()) {
      EXPECT_TRUE(LogHas(c.logLine)) << RunLog();
    }
    task.Finish();
    task_.reset();
  }
}

TEST_F(UaClientTaskTest, WithoutTheLibraryTheTaskRunsWithoutTraceFileOrConnection) {
  Setting(u"OPC", u"UaLogPath", u"ua.log");
  Sheet(1, UaSheetSpec());
  UaLibraryBinding absent([] { return nullptr; });
  // This task has its own binding and is not made by Start, so task_ stays null, TearDown does
  // nothing for it and the test has to call OnThreadEnd and Finish itself.
  RecordingUaTask task(absent);
  ASSERT_TRUE(task.StartTask(false));
  ASSERT_TRUE(task.OnThreadStart());
  EXPECT_FALSE(task.TraceFileOpen());
  EXPECT_EQ(task.ConnectionCount(), 0u);
  EXPECT_TRUE(LogHas("Error: OPC UA Client: UA file trace Failed")) << RunLog();
  task.TaskMain();
  task.OnThreadEnd();
  task.Finish();
  EXPECT_TRUE(uaLibrary_.Calls().empty());
}

TEST_F(UaClientTaskTest, TheCycleSettingsAreReadUnderTheTaskName) {
  ASSERT_EQ(APCorvaneSetStr(u"TimeSlice", u"OPCUACLIENT", u"40"), 1);
  ASSERT_EQ(APCorvaneSetStr(u"Period", u"OPCUACLIENT", u"75"), 1);
  Sheet(1, UaSheetSpec());
  const RecordingUaTask& task = Start(false);
  EXPECT_EQ(task.GetTaskName(), u"OPCUACLIENT");
  EXPECT_EQ(task.GetTimeSlice(), 40);
  EXPECT_EQ(task.GetPeriod(), 75);
  EXPECT_EQ(task.GroupCount(), 1);
}

TEST_F(UaClientTaskTest, WithNeitherWorksheetNorOpcUaTagTheTaskManagerDeletesTheTask) {
  SetOpcUaClientTaskFactory([]() -> std::unique_ptr<COpcUaClientTaskBase> { return std::make_unique<COpcUaClientTask>(); });
  CZorvikApp app;
  // StartTask returns true even though no task remains; only the null pointer and the log line
  // show that the task was given up.
  EXPECT_TRUE(app.StartTask(u"OPCUACLIENT", false));
  SetOpcUaClientTaskFactory(nullptr);
  EXPECT_EQ(app.m_opcUaClientTask, nullptr);
  EXPECT_TRUE(LogHas("OPC UA Client: no worksheet UaCl001.ua could be read and no tag names an OPC UA node")) << RunLog();
}

// Groups 0 to 3: write-enabled, disabled, write-disabled, and without a connection.
class UaClientRoutingTest : public UaClientTaskTest {
 protected:
  // The base SetUp goes first because it creates the folder the sheets are written to. Sheets
  // count from 1 and groups from 0, so sheet 3 becomes group 2.
  void SetUp() override {
    UaClientTaskTest::SetUp();
    Sheet(1, UaSheetSpec());
    UaSheetSpec disabled;
    disabled.fields[5] = "Disable + 1";
    Sheet(2, disabled);
    UaSheetSpec writeDisabled;
    writeDisabled.fields[15] = "0";
    Sheet(3, writeDisabled);
    UaSheetSpec unconnected;
    unconnected.fields[1] = "";
    Sheet(4, unconnected);
    // Room for the two writes that the routing table leaves in group 0, yet small enough for the
    // burst test's six to overflow it.
    Setting(u"OPC", u"UaWriteQueueSize", u"3");
  }

  // Posts a write message for group g as the task `sender` wrote the tag; 1434 with its record.
  void PostWrite(std::uint32_t id, int g, int row, int sender) const {
    TaskMessage message;
    // The group sits in the upper 16 bits and the row in the lower: group 2, row 1 gives 0x20001.
    // The group counts from 0 here, though the log counts from 1.
    std::intptr_t lParam = (g << 16) | row;
    if (id == UM_UA_WRITE_RECORD) {
      // The record travels as a raw pointer in lParam and its receiver must free it, so the test
      // keeps no owner. Its identity takes over the packed group and row that a plain message
      // holds in lParam.
      auto* record = new UaWriteRecord;
      record->identity = static_cast<std::uint32_t>(lParam);
      lParam = reinterpret_cast<std::intptr_t>(record);
    }
    CVMakeMessage(message, task_->GetTaskId(), id, 0, lParam, 999, 0);
    message.sourceTask = static_cast<std::int16_t>(sender);
    ASSERT_EQ(CVGenerateMessage(message, -1), 1);
  }
  std::size_t Queued(int g) const { return task_->Group(g)->m_writeQueue.size(); }
};

TEST_F(UaClientRoutingTest, WritesGoToTheQueueOfAStandingWriteEnabledGroupAndEveryOtherPathFreesTheRecord) {
  RecordingUaTask& task = Start();
  task.sendWrites = false;
  const int own = task.GetTaskId();
  struct Case {
    const char* what;
    std::uint32_t id;
    int group;
    int sender;
    int queuedIn;          // -1: dropped
    const char* trace702;  // the group number traced, or null
  };
  const Case cases[] = {
      {"an item write", UM_UA_WRITE_ITEM, 0, -1, 0, nullptr},
      {"an item write with its record", UM_UA_WRITE_RECORD, 0, 5, 0, nullptr},
      {"the task's own write", UM_UA_WRITE_ITEM, 0, own, -1, nullptr},
      {"the task's own write with its record", UM_UA_WRITE_RECORD, 0, own, -1, nullptr},
      {"a disabled group", UM_UA_WRITE_ITEM, 1, -1, -1, nullptr},
      {"a write-disabled group", UM_UA_WRITE_RECORD, 2, -1, -1, nullptr},
      {"a group without connection", UM_UA_WRITE_ITEM, 3, -1, -1, nullptr},
      {"a group that does not exist", UM_UA_WRITE_ITEM, 7, -1, -1, "group 8 does not exist"},
      {"a record of a group that does not exist", UM_UA_WRITE_RECORD, 41, -1, -1, "group 42 does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The queues are not emptied between cases, so each case checks growth: the second takes group
    // 0 from 1 to 2. A queuedIn of -1 matches no group, so all four sizes must stay.
    std::vector<std::size_t> before;
    for (int g = 0; g < 4; ++g) before.push_back(Queued(g));
    PostWrite(c.id, c.group, 1, c.sender);
    task.TaskMain();
    for (int g = 0; g < 4; ++g) EXPECT_EQ(Queued(g), before[static_cast<std::size_t>(g)] + (g == c.queuedIn ? 1 : 0));
    if (c.trace702 != nullptr) {
      EXPECT_TRUE(LogHas(std::string("Error: OPC UA Client: Received invalid write message, ") + c.trace702));
    }
  }
  EXPECT_TRUE(task.handled.empty());
  EXPECT_EQ(task.Group(0)->m_writeQueue.back().messageId, UM_UA_WRITE_RECORD);
  EXPECT_EQ(task.Group(0)->m_writeQueue.back().sourceTask, 5);
  // Still waiting at the finish: the queue's clean frees its record.
  PostWrite(UM_UA_WRITE_RECORD, 0, 2, -1);
}

TEST_F(UaClientRoutingTest, AFullQueueDropsItsOldestWriteCountsItAndSaysSoOncePerBurst) {
  RecordingUaTask& task = Start();
  task.sendWrites = false;
  for (int row = 0; row < 6; ++row) PostWrite(row % 2 == 0 ? UM_UA_WRITE_RECORD : UM_UA_WRITE_ITEM, 0, row, -1);
  task.TaskMain();
  const UaGroup& group = *task.Group(0);
  ASSERT_EQ(group.m_writeQueue.size(), 3u);
  // Row 3 is odd and so a plain message, whose lParam is the packed number itself, (0 << 16) | 3.
  // A message with a record would hold a pointer here.
  EXPECT_EQ(group.m_writeQueue.front().lParam, 3);  // rows 0 to 2 went
  EXPECT_EQ(group.m_droppedWrites, 3u);
  const std::string full = "Warning: OPC UA Client: Group 1: the write queue is full (3 messages)";
  EXPECT_TRUE(LogHas(full)) << RunLog();
  // Nothing has left the queue, so this write pushes out one more and belongs to the same burst:
  // the count rises to 4 but no second line is logged.
  PostWrite(UM_UA_WRITE_ITEM, 0, 9, -1);
  task.TaskMain();
  EXPECT_EQ(group.m_droppedWrites, 4u);
  const std::string log = RunLog();
  // First and last match at the same place means exactly one line; the LogHas check above has
  // ruled out none at all.
  EXPECT_EQ(log.find(full), log.rfind(full)) << "one line per burst";
}

TEST_F(UaClientRoutingTest, OtherMessagesReachTaskProcWithTheirSender) {
  RecordingUaTask& task = Start();
  task.sendWrites = false;
  ManualClock clock(100000);
  const ScopedClock installed(clock);
  TaskMessage message;
  CVMakeMessage(message, task.GetTaskId(), 1031, 0, 0, 999, 0);
  message.sourceTask = 12;
  ASSERT_EQ(CVGenerateMessage(message, -1), 1);
  task.RequestScreenItemsUpdate();
  task.TaskMain();
  EXPECT_EQ(task.handled, (std::vector<RecordingUaTask::Handled>{{12, 1031}, {-1, UM_UA_SCREEN_ITEMS}}));
  EXPECT_EQ(task.cycleWork,
            (Calls{"PerformWriteItems", "ProcessAlarmAcknowledgements", "CheckTimedRequests", "CheckRedundancyGroups"}));
}

TEST_F(UaClientRoutingTest, ACycleThatThrowsLeavesTheNextCycleFreeToRun) {
  RecordingUaTask& task = Start();
  task.sendWrites = false;
  task.throwInCycle = true;
  EXPECT_THROW(task.TaskMain(), std::runtime_error);
  task.throwInCycle = false;
  // The failed cycle had already recorded PerformWriteItems before it threw. Without the clear,
  // the last check would pass even if the next cycle did nothing.
  task.cycleWork.clear();
  PostWrite(UM_UA_WRITE_ITEM, 0, 1, -1);
  task.TaskMain();
  EXPECT_EQ(task.Group(0)->m_writeQueue.size(), 1u);
  EXPECT_FALSE(task.cycleWork.empty());
}

// A clock that moves on by `step` at every read: a cycle's reads run it across a wrap.
class SteppingClock final : public Clock {
 public:
  SteppingClock(std::uint32_t tick, std::uint32_t step) : tick_(tick), step_(step) {}
  // Returns the tick before the step, and the unsigned add wraps past 0xFFFFFFFF. The tick is
  // mutable because this const method changes it, and atomic so that reads from several threads
  // each take their own step.
  std::uint32_t TickCount() const override { return tick_.fetch_add(step_); }
  std::chrono::system_clock::time_point WallTime() const override { return {}; }

 private:
  mutable std::atomic<std::uint32_t> tick_;
  const std::uint32_t step_;
};

class UaClientTimerTest : public UaClientTaskTest {
 protected:
  void SetUp() override {
    UaClientTaskTest::SetUp();
    Sheet(1, UaSheetSpec());
  }
  // The timers that ran in one cycle, in order.
  Calls Cycle(RecordingUaTask& task) {
    // Clears what the start or an earlier cycle left, so the result holds one cycle only. Two
    // records are joined below, so CheckRedundancyGroups is listed last whenever it ran.
    uaLibrary_.ClearCalls();
    task.cycleWork.clear();
    task.TaskMain();
    Calls ran;
    for (const std::string& call : uaLibrary_.Calls()) ran.push_back(call);
    for (const std::string& work : task.cycleWork)
      if (work == "CheckRedundancyGroups") ran.push_back(work);
    return ran;
  }
};

TEST_F(UaClientTimerTest, EachTimerRunsInTheFirstCycleThenByItsPeriodAndAtOnceAfterAWrap) {
  Setting(u"OPC", u"TimeRetryAddItems", u"5000");
  Setting(u"OPC", u"TimeForceRetryFailedItems", u"2000");
  RecordingUaTask& task = Start();
  ManualClock clock(0xFFFF0000u);
  const ScopedClock installed(clock);
  EXPECT_EQ(Cycle(task), (Calls{"RetryAddItems", "ForceRetryFailedItems", "CheckRedundancyGroups"}));
  clock.Advance(999);
  EXPECT_EQ(Cycle(task), Calls{});
  clock.Advance(1);
  EXPECT_EQ(Cycle(task), Calls{"CheckRedundancyGroups"});
  // Now 2000 ms after the first cycle: the force retry period is reached, the 5000 of the retry
  // add is not, and the redundancy check is due again.
  clock.Advance(1000);
  EXPECT_EQ(Cycle(task), (Calls{"ForceRetryFailedItems", "CheckRedundancyGroups"}));
  // 0xFFFF0000 + 2000 + 0x10000: past the wrap, each runs at once.
  clock.Advance(0x10000);
  EXPECT_EQ(Cycle(task), (Calls{"RetryAddItems", "ForceRetryFailedItems", "CheckRedundancyGroups"}));
  // The wrapped tick was 2000 and is now 3000. Only the 1000 ms check is due, which shows that the
  // cycle past the wrap started the periods afresh from its own tick.
  clock.Advance(1000);
  EXPECT_EQ(Cycle(task), Calls{"CheckRedundancyGroups"});
}

TEST_F(UaClientTimerTest, AWrapOfTheTickCounterEndsTheMessageLoop) {
  RecordingUaTask& task = Start();
  for (int i = 0; i < 5; ++i) {
    TaskMessage message;
    CVMakeMessage(message, task.GetTaskId(), 1031, 0, i, 999, 0);
    ASSERT_EQ(CVGenerateMessage(message, -1), 1);
  }
  // The reads give 0xFFFFFFF0, 0xFFFFFFF8 and then 0, which is less than where the cycle began.
  // The loop must stop with one message handled and leave the other four waiting.
  SteppingClock clock(0xFFFFFFF0u, 8);
  {
    const ScopedClock installed(clock);
    task.TaskMain();
  }
  EXPECT_EQ(task.handled.size(), 1u);
  EXPECT_EQ(CVGetNumMessages(task.GetTaskId()), 4);
}

TEST_F(UaClientTimerTest, AnExceptionInRetryAddItemsIsRecordedAndTheNextCycleRuns) {
  RecordingUaTask& task = Start();
  ManualClock clock(100000);
  const ScopedClock installed(clock);
  // The library still lists the call that throws, and the other two timers must run in the same
  // cycle all the same.
  uaLibrary_.throwOnRetry = true;
  EXPECT_EQ(Cycle(task), (Calls{"RetryAddItems", "ForceRetryFailedItems", "CheckRedundancyGroups"}));
  const std::string text = "COpcUaClientTask::RetryAddItems Exception";
  EXPECT_TRUE(LogHas("Debug: " + text + " => ")) << RunLog();
  EXPECT_TRUE(LogHas("Event 6: " + text)) << RunLog();
  EXPECT_TRUE(std::filesystem::exists(projectFolder() / "Web" / "Dump")) << "the dump file";
  uaLibrary_.throwOnRetry = false;
  // The default retry add period is 10000, so at tick 110000 all three timers are due again.
  clock.Advance(10000);
  EXPECT_EQ(Cycle(task), (Calls{"RetryAddItems", "ForceRetryFailedItems", "CheckRedundancyGroups"}));
}

}  // namespace
}  // namespace zorvik::opcua
