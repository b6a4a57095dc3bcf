#include "core/task_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/core_test_support.h"
#include "platform/corelib/corelib.h"
#include "platform/win/clock.h"
#include "platform/win/event.h"
#include "platform/win/wait.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// A task without worksheets whose handlers record what reaches them.
class RecordingTask : public KTTaskExt {
 public:
  explicit RecordingTask(std::u16string name, bool sheetsLoad = true) : sheetsLoad_(sheetsLoad) {
    m_name = std::move(name);
  }
  ~RecordingTask() override { StopThread(true); }

  using KTTaskExt::TaskProc;
  std::intptr_t TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                         std::intptr_t lParam) override {
    Record(FormatWide(u"4:%u,%u,%d", messageId, wParam, lParam));
    if (onMessage) onMessage(messageId);
    return KTTaskExt::TaskProc(window, messageId, wParam, lParam);
  }
  std::intptr_t TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                         std::intptr_t lParam, std::uint32_t extra) override {
    Record(FormatWide(u"5:%u,%u", messageId, extra));
    return KTTaskExt::TaskProc(window, messageId, wParam, lParam, extra);
  }
  void Finish() override {
    StopThread(true);
    FinishTask();
  }
  bool LoadSheets() override { return sheetsLoad_; }
  bool OnThreadStart() override {
    Record(u"start");
    const bool started = startSucceeds && KTTaskExt::OnThreadStart();
    registeredId = GetTaskId();
    return started;
  }
  void OnThreadEnd() override {
    Record(u"end");
    KTTaskExt::OnThreadEnd();
  }
  bool TaskWindowProc(std::uint32_t message, std::uint16_t wParam, std::intptr_t lParam) override {
    Record(FormatWide(u"window:%u,%u,%d", message, wParam, lParam));
    windowMessage.Set();
    return true;
  }
  void TaskMain() override {
    KTTaskExt::TaskMain();
    cycle.Set();
  }

  std::vector<std::u16string> Calls() {
    std::lock_guard guard(lock_);
    return calls_;
  }
  void Record(std::u16string call) {
    std::lock_guard guard(lock_);
    calls_.push_back(std::move(call));
  }

  bool startSucceeds = true;
  std::atomic<int> registeredId{-1};  // as OnThreadStart left it
  std::function<void(std::uint32_t)> onMessage;
  Event cycle{Event::ResetKind::Auto, false};
  Event windowMessage{Event::ResetKind::Auto, false};

 private:
  bool sheetsLoad_;
  std::mutex lock_;
  std::vector<std::u16string> calls_;
};

int Post(int taskId, std::uint32_t messageId, std::intptr_t lParam = 0, std::uint32_t detail = 0) {
  TaskMessage message;
  CVMakeMessageEx(message, taskId, messageId, 7, lParam, 0, 0, detail);
  return CVGenerateMessage(message, taskId);
}

class TaskBaseTest : public CoreTaskTest {
 protected:
  void SetSetting(const char16_t* section, const char16_t* key, const char16_t* value) {
    ASSERT_NE(CVWritePrivateProfileString(section, key, value, APCorvane32INI().c_str()), 0);
  }
};

TEST_F(TaskBaseTest, ACycleTakesOnlyTheMessagesCountedAtItsStartSlotTwoFirst) {
  RecordingTask task(u"Cycle");
  ASSERT_TRUE(task.Start(false, false));
  ASSERT_GE(task.GetTaskId(), 0);
  for (std::uint32_t id = 1024; id < 1027; ++id) ASSERT_EQ(Post(task.GetTaskId(), id, id - 1000, id + 1), 1);
  // The first message posts two more during the cycle.
  task.onMessage = [&](std::uint32_t id) {
    if (id != 1024) return;
    Post(task.GetTaskId(), 2000);
    Post(task.GetTaskId(), 2001);
  };

  task.TaskMain();
  EXPECT_EQ(task.Calls(), (std::vector<std::u16string>{u"4:1024,7,24", u"5:1024,1025", u"4:1025,7,25",
                                                       u"5:1025,1026", u"4:1026,7,26", u"5:1026,1027"}));
  EXPECT_EQ(CVGetNumMessages(task.GetTaskId()), 2);
  task.Finish();
  EXPECT_EQ(task.GetTaskId(), -1);
}

TEST_F(TaskBaseTest, PeriodAndTimeSliceComeFromTheCoreSettings) {
  struct Case {
    const char16_t* name;
    const char16_t* period;     // null: no entry
    const char16_t* timeSlice;
    int expectedPeriod;
    int expectedTimeSlice;
  };
  const Case cases[] = {{u"NoEntry", nullptr, nullptr, 200, 100},
                        {u"Both", u"50", u"30", 50, 30},
                        {u"OnlyPeriod", u"1500", nullptr, 1500, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    if (c.period != nullptr) SetSetting(u"Period", c.name, c.period);
    if (c.timeSlice != nullptr) SetSetting(u"TimeSlice", c.name, c.timeSlice);
    RecordingTask task(c.name);
    EXPECT_EQ(task.GetPeriod(), 1000);
    EXPECT_EQ(task.GetTimeSlice(), 100);
    ASSERT_TRUE(task.Start(false, false));
    EXPECT_EQ(task.GetPeriod(), c.expectedPeriod);
    EXPECT_EQ(task.GetTimeSlice(), c.expectedTimeSlice);
    task.Finish();
  }
}

TEST_F(TaskBaseTest, FinishTaskWithoutRegistrationStillTracesAndFreesTheSheets) {
  RecordingTask task(u"NeverRegistered");
  task.FinishTask();
  EXPECT_EQ(task.GetTaskId(), -1);
  EXPECT_TRUE(LogHas("Task 'NeverRegistered' is finishing ..."));
  EXPECT_TRUE(LogHas("Task 'NeverRegistered' was finished sucessfully!"));
}

TEST_F(TaskBaseTest, ThreadProcedureWithoutTaskReturnsMinusOne) { EXPECT_EQ(KTTaskExt::Thread(nullptr), -1); }

TEST_F(TaskBaseTest, DataLogTextGoesToTheDataLogOnlyWhenEnabledForItsLevel) {
  SetSetting(u"DataLog", u"Logged", u"1");
  RecordingTask task(u"Logged");
  ASSERT_TRUE(task.Start(false, false));
  task.TraceDataLog(u"checkpoint 1", 1);
  task.TraceDataLog(u"checkpoint 2", 2);
  task.TraceDataLog(nullptr, 0);
  std::string dataLog;
  for (const auto& entry : std::filesystem::directory_iterator(projectFolder() / "Log"))
    if (entry.path().filename().string().starts_with("DataLog")) dataLog += ReadFileText(entry.path());
  EXPECT_NE(dataLog.find("Logged"), std::string::npos) << dataLog;
  EXPECT_EQ(std::count(dataLog.begin(), dataLog.end(), '\n'), 1) << dataLog;
  task.Finish();
}

class TaskThreadConcurrency : public TaskBaseTest {
 protected:
  void SetUp() override {
    TaskBaseTest::SetUp();
    SetSetting(u"Period", u"Worker", u"1");
  }
};

// The failed start stops the thread for every task: only the Viewer keeps its registration,
// also when its window made it register on its thread during that stop.
TEST_F(TaskThreadConcurrency, AFailedSheetLoadEndsTheRegistrationExceptForTheViewer) {
  struct Case {
    const char16_t* name;
    bool window;
    bool keepsRegistration;
  };
  for (const Case& c : {Case{u"vIEWer", false, true}, Case{u"Viewer", true, true}, Case{u"Alarm", false, false},
                        Case{u"Alarm", true, false}}) {
    SCOPED_TRACE(Utf16ToUtf8(c.name) + (c.window ? " with a window" : ""));
    RecordingTask task(c.name, false);
    EXPECT_FALSE(task.Start(true, c.window));
    const int id = task.GetTaskId();
    EXPECT_EQ(id >= 0, c.keepsRegistration);
    if (c.window) {
      ASSERT_GE(task.registeredId.load(), 0);  // registered on its thread
    }
    // A queue whose task has ended refuses posts.
    const int registered = c.window ? task.registeredId.load() : id;
    if (registered >= 0) {
      EXPECT_EQ(Post(registered, 1024), c.keepsRegistration ? 1 : 0);
    }
    // Resumed so that it sees the stop flag, then gone before its loop.
    EXPECT_EQ(task.Calls(), (std::vector<std::u16string>{u"start"}));
    EXPECT_TRUE(LogHas("Thread '" + Utf16ToUtf8(c.name) + "' is finishing..."));
    EXPECT_TRUE(LogHas("Thread '" + Utf16ToUtf8(c.name) + "' was finished successfully"));
    task.FinishTask();
  }
}

TEST_F(TaskThreadConcurrency, AThreadStoppedBeforeItRanEndsWithoutOnThreadEnd) {
  RecordingTask task(u"Worker");
  ASSERT_TRUE(task.Start(true, false));
  task.StopThread(true);
  EXPECT_EQ(task.Calls(), (std::vector<std::u16string>{u"start"}));
  EXPECT_TRUE(task.HasStarted());
  EXPECT_FALSE(LogHas("KTTaskExt::Thread 'Worker' exited!"));
  EXPECT_TRUE(LogHas("Thread 'Worker' was finished successfully"));
  task.FinishTask();
}

TEST_F(TaskThreadConcurrency, AThreadThatNeverRanIsDroppedAtOnce) {
  auto task = std::make_unique<RecordingTask>(u"Worker");
  ASSERT_TRUE(task->Start(true, false));
  task->StopThread(false);
  EXPECT_TRUE(task->Calls().empty());
  task->FinishTask();
}

TEST_F(TaskThreadConcurrency, ARunningTaskHandlesItsQueueAndEndsInOrder) {
  RecordingTask task(u"Worker");
  ASSERT_TRUE(task.Start(true, false));
  task.ResumeAndWait();
  EXPECT_TRUE(task.HasStarted());
  ASSERT_EQ(Post(task.GetTaskId(), 1100), 1);
  while (CVGetNumMessages(task.GetTaskId()) != 0) task.cycle.Wait(kInfinite);
  task.cycle.Wait(kInfinite);  // the cycle that took it has ended
  task.Finish();
  const auto calls = task.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1], u"4:1100,7,0");
  EXPECT_EQ(calls.back(), u"end");
  EXPECT_TRUE(LogHas("KTTaskExt::Thread 'Worker' exited!"));
}

// A Period of ten minutes: only a wake brings the next cycle, and only the stop's own wake
// lets the stop end within its time-out.
TEST_F(TaskThreadConcurrency, AWakeEndsTheSleepBetweenCyclesAndAStopDoesNotWaitForThePeriod) {
  SetSetting(u"Period", u"Sleeper", u"600000");
  RecordingTask task(u"Sleeper");
  ASSERT_TRUE(task.Start(true, false));
  task.ResumeAndWait();
  task.cycle.Wait(kInfinite);
  for (int wake = 0; wake < 3; ++wake) {
    task.WakeCycle();
    ASSERT_TRUE(task.cycle.Wait(20000)) << "wake " << wake;
  }
  task.SetStopTimeout(20000);
  task.Finish();
  EXPECT_TRUE(LogHas("Thread 'Sleeper' was finished successfully"));
  EXPECT_TRUE(LogHas("KTTaskExt::Thread 'Sleeper' exited!"));
}

TEST_F(TaskThreadConcurrency, AStartThatFailsOnTheThreadEndsTheWait) {
  RecordingTask task(u"Worker");
  task.startSucceeds = false;
  ASSERT_TRUE(task.Start(true, false));
  task.ResumeAndWait();
  EXPECT_TRUE(task.HasStartFailed());
  EXPECT_FALSE(task.HasStarted());
  task.cycle.Wait(kInfinite);  // the loop runs all the same until it is stopped
  task.Finish();
}

TEST_F(TaskThreadConcurrency, TheTaskWindowRegistersOnItsThreadAndPassesUserMessages) {
  RecordingTask task(u"Worker");
  EXPECT_FALSE(task.Start(false, true));  // a window needs a thread of its own
  ASSERT_TRUE(task.Start(true, true));
  EXPECT_EQ(task.GetTaskId(), -1);
  task.ResumeAndWait();
  ASSERT_TRUE(task.HasStarted());
  EXPECT_GE(task.GetTaskId(), 0);
  const std::shared_ptr<Window> window = task.GetTaskWindow().GetWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->Title(), u"ZorvikWorkerWnd");
  ASSERT_TRUE(window->Post(WM_TIMER + 1));  // below WM_USER: not the task's
  ASSERT_TRUE(window->Post(WM_USER + 5, 0x12345, -9));
  task.windowMessage.Wait(kInfinite);
  task.Finish();
  EXPECT_FALSE(window->IsAlive());
  const auto calls = task.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), u"window:1029,9029,-9"), 1);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::u16string& c) { return c.starts_with(u"window"); }),
            1);
}

// Throws from the cycle itself on its first run.
class ThrowingTask : public RecordingTask {
 public:
  using RecordingTask::RecordingTask;
  void TaskMain() override {
    if (++cycles_ == 1) throw std::runtime_error("cycle failed");
    if (cycles_ == 2) secondCycle.Set();
  }
  Event secondCycle{Event::ResetKind::Manual, false};

 private:
  int cycles_ = 0;
};

TEST_F(TaskThreadConcurrency, AnExceptionInTheCycleIsRecordedAndTheNextCycleRuns) {
  ThrowingTask task(u"Worker");
  ASSERT_TRUE(task.Start(true, false));
  task.ResumeAndWait();
  ASSERT_TRUE(task.secondCycle.Wait(kInfinite));
  task.Finish();
  EXPECT_TRUE(LogHas("===>>> KTTaskExt::Exception in Worker => "));
  EXPECT_TRUE(LogHas("Event 6: ===>>> KTTaskExt::Exception in Worker"));
}

TEST_F(TaskBaseTest, AnExceptionInAHandlerLeavesTheRestQueuedForTheNextCycle) {
  RecordingTask task(u"Handler");
  ASSERT_TRUE(task.Start(false, false));
  task.onMessage = [](std::uint32_t id) {
    if (id == 1025) throw std::runtime_error("handler failed");
  };
  for (std::uint32_t id = 1024; id < 1027; ++id) Post(task.GetTaskId(), id);
  task.TaskMain();
  EXPECT_TRUE(LogHas("===>>> KTTask::Exception in Handler => "));
  EXPECT_TRUE(LogHas("Event 6: ===>>> KTTask::Exception in Handler"));
  EXPECT_EQ(CVGetNumMessages(task.GetTaskId()), 1);
  task.onMessage = nullptr;
  task.TaskMain();
  EXPECT_EQ(task.Calls().back(), u"5:1026,0");
  task.Finish();
}

// Its cycle waits for a gate and touches nothing of the task after it.
class StuckTask : public RecordingTask {
 public:
  using RecordingTask::RecordingTask;
  void TaskMain() override {
    const std::shared_ptr<Event> gate = gate_;
    const std::shared_ptr<Event> left = left_;
    entered.Set();
    gate->Wait(kInfinite);
    left->Set();
  }
  Event entered{Event::ResetKind::Manual, false};
  std::shared_ptr<Event> gate_ = std::make_shared<Event>(Event::ResetKind::Manual, false);
  std::shared_ptr<Event> left_ = std::make_shared<Event>(Event::ResetKind::Manual, false);
};

TEST_F(TaskThreadConcurrency, AThreadThatWillNotEndIsAbandonedAfterTheTimeOut) {
  auto task = std::make_unique<StuckTask>(u"Worker");
  const std::shared_ptr<Event> gate = task->gate_;
  const std::shared_ptr<Event> left = task->left_;
  ASSERT_TRUE(task->Start(true, false));
  task->ResumeAndWait();
  ASSERT_TRUE(task->entered.Wait(kInfinite));
  {
    ManualClock clock(5000);
    ScopedClock scoped(clock);
    std::thread stopper([&] { task->StopThread(false); });
    clock.WaitForSleepers(1);
    clock.Advance(KTTaskExt::kDefaultStopTimeoutMs);
    stopper.join();
  }
  EXPECT_TRUE(LogHas("Error to finish script thread, time out happened waiting for thread to exit"));
  EXPECT_TRUE(LogHas("Thread 'Worker' was finished abnormally (60000 ms)!"));
  task->FinishTask();
  task.reset();
  // The cycle ends after the task is gone; the thread then leaves without touching it.
  gate->Set();
  ASSERT_TRUE(left->Wait(kInfinite));
  EXPECT_FALSE(LogHas("KTTaskExt::Thread 'Worker' exited!"));
}

// Counts its cycles without any ordering (relaxed), and touches nothing of the task: the test
// learns that a cycle ran without synchronising with the task thread, so that only the stop
// itself can order the thread's uses of the task before the delete.
std::atomic<int> g_quietCycles{0};

class QuietTask : public KTTaskExt {
 public:
  explicit QuietTask(std::u16string name) { m_name = std::move(name); }
  void TaskMain() override { g_quietCycles.fetch_add(1, std::memory_order_relaxed); }
  void Finish() override {
    StopThread(true);
    FinishTask();
  }
  bool LoadSheets() override { return true; }
  std::uint32_t ThreadId() const { return m_thread->Id(); }
};

// The thread is given up while it sleeps between two cycles and the task goes at once; the
// thread must leave it alone when it wakes (under ThreadSanitizer: no race with the delete).
TEST_F(TaskThreadConcurrency, ATaskDeletedRightAfterAStopWithoutTimeOutIsNotTouchedAgain) {
  SetSetting(u"Period", u"Sleeper", u"1000");
  auto task = std::make_unique<QuietTask>(u"Sleeper");
  ASSERT_TRUE(task->Start(true, false));
  const std::uint32_t threadId = task->ThreadId();
  const int taskId = task->GetTaskId();
  const int cycles = g_quietCycles.load(std::memory_order_relaxed);
  task->ResumeAndWait();
  while (g_quietCycles.load(std::memory_order_relaxed) == cycles) std::this_thread::yield();
  task->SetStopTimeout(0);
  task->StopThread(false);
  task.reset();
  CVTaskEnd(taskId);
  EXPECT_TRUE(LogHas("Thread 'Sleeper' was finished abnormally"));
  // The thread wakes, finds itself given up and ends; nothing of it outlives the test.
  const std::filesystem::path thread = "/proc/self/task/" + std::to_string(threadId);
  while (std::filesystem::exists(thread)) SleepFor(1);
  EXPECT_FALSE(LogHas("KTTaskExt::Thread 'Sleeper' exited!"));
}

// The start wait gives up after its time-out while OnThreadStart still runs; the UI thread
// reads the id that the task thread writes when it registers its window.
class SlowStartTask : public RecordingTask {
 public:
  using RecordingTask::RecordingTask;
  bool OnThreadStart() override {
    gate.wait(false);  // not an Event: its wait would read the test's clock, which goes first
    return RecordingTask::OnThreadStart();
  }
  void Open() {
    gate = true;
    gate.notify_all();
  }

 private:
  std::atomic<bool> gate{false};
};

TEST_F(TaskThreadConcurrency, TheTaskIdCanBeReadWhileTheThreadRegistersAfterTheStartWaitGaveUp) {
  SlowStartTask task(u"Worker");
  ASSERT_TRUE(task.Start(true, true));
  {
    ManualClock clock(100);
    ScopedClock scoped(clock);
    std::thread waiter([&] { task.ResumeAndWait(); });
    clock.WaitForSleepers(1);
    clock.Advance(KTTaskExt::kStartWaitMs);
    waiter.join();
  }
  EXPECT_FALSE(task.HasStarted());
  EXPECT_EQ(task.GetTaskId(), -1);
  task.Open();
  while (task.GetTaskId() < 0) std::this_thread::yield();
  while (!task.HasStarted()) std::this_thread::yield();
  EXPECT_EQ(task.GetTaskId(), task.registeredId.load());
  task.Finish();
  EXPECT_EQ(task.GetTaskId(), -1);
}

}  // namespace
}  // namespace zorvik
