#include "core/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/core_test_support.h"
#include "platform/win/clock.h"
#include "platform/win/event.h"

namespace zorvik {
namespace {

// Records what the pool does with each job; the last job to finish sets `done`.
struct JobLog {
  std::mutex lock;
  std::vector<int> ran;          // job numbers in the order DoWork started
  std::vector<int> workers;      // the worker index of each run
  std::vector<int> released;
  int expected = 0;
  Event done{Event::ResetKind::Manual, false};
  // Set once `expected` jobs have entered DoWork, before any waits at its gate.
  std::atomic<int> entered{0};
  Event allEntered{Event::ResetKind::Manual, false};

  void Entered() {
    if (++entered == expected) allEntered.Set();
  }

  void Ran(int number, int worker) {
    std::lock_guard guard(lock);
    ran.push_back(number);
    workers.push_back(worker);
    if (static_cast<int>(ran.size()) == expected) done.Set();
  }
};

class TestJob : public CMyThreadPoolJob {
 public:
  TestJob(JobLog& log, int number, Event* gate = nullptr, bool throws = false)
      : CMyThreadPoolJob(&log, 1), log_(log), number_(number), gate_(gate), throws_(throws) {}

  void DoWork(std::int32_t workerIndex) override {
    log_.Entered();
    if (gate_ != nullptr) gate_->Wait(kInfinite);
    if (throws_) {
      log_.Ran(number_, workerIndex);
      throw std::runtime_error("job failed");
    }
    log_.Ran(number_, workerIndex);
  }
  void Release() override {
    std::lock_guard guard(log_.lock);
    log_.released.push_back(number_);
  }

 private:
  JobLog& log_;
  int number_;
  Event* gate_;
  bool throws_;
};

std::atomic<int> g_exitCalls{0};
Event g_workerLeft(Event::ResetKind::Manual, false);
void CountExit() {
  ++g_exitCalls;
  g_workerLeft.Set();
}

class ThreadPoolConcurrency : public CoreTaskTest {};

TEST_F(ThreadPoolConcurrency, JobsStartInQueueOrderAndEveryWorkerCallsTheExitCallback) {
  JobLog log;
  log.expected = 4;
  Event gate(Event::ResetKind::Manual, false);
  std::vector<std::unique_ptr<TestJob>> jobs;
  jobs.push_back(std::make_unique<TestJob>(log, 0, &gate));
  for (int i = 1; i < 4; ++i) jobs.push_back(std::make_unique<TestJob>(log, i));

  g_exitCalls = 0;
  CMyThreadPool pool;
  ASSERT_EQ(pool.Create(1, &CountExit), 1);
  for (auto& job : jobs) ASSERT_TRUE(pool.QueueJob(job.get()));
  gate.Set();
  ASSERT_TRUE(log.done.Wait(kInfinite));
  pool.Destroy();

  EXPECT_EQ(log.ran, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(log.released.empty());
  EXPECT_EQ(g_exitCalls.load(), 1);
}

// Short jobs are taken in runs; each worker still starts those it took in the order they were
// queued, so one worker runs the whole stream in that order.
TEST_F(ThreadPoolConcurrency, WorkersRunEveryJobOnceAndEachStartsItsJobsInQueueOrder) {
  constexpr int kJobs = 2000;
  for (const std::int32_t workers : {1, 4, 8}) {
    SCOPED_TRACE(workers);
    JobLog log;
    log.expected = kJobs;
    std::vector<std::unique_ptr<TestJob>> jobs;
    for (int i = 0; i < kJobs; ++i) jobs.push_back(std::make_unique<TestJob>(log, i));
    CMyThreadPool pool;
    ASSERT_EQ(pool.Create(workers, nullptr), 1);
    EXPECT_EQ(pool.GetThreadCount(), workers);
    for (auto& job : jobs) ASSERT_TRUE(pool.QueueJob(job.get()));
    ASSERT_TRUE(log.done.Wait(kInfinite));
    pool.Destroy();

    std::vector<int> lastOfWorker(static_cast<std::size_t>(workers), -1);
    for (std::size_t i = 0; i < log.ran.size(); ++i) {
      const int worker = log.workers[i];
      ASSERT_TRUE(worker >= 0 && worker < workers) << worker;
      ASSERT_GT(log.ran[i], lastOfWorker[static_cast<std::size_t>(worker)]) << i;
      lastOfWorker[static_cast<std::size_t>(worker)] = log.ran[i];
    }
    std::vector<int> ran = log.ran;
    std::sort(ran.begin(), ran.end());
    ASSERT_EQ(ran.size(), static_cast<std::size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(ran[static_cast<std::size_t>(i)], i);
  }
}

TEST_F(ThreadPoolConcurrency, DestroyReleasesQueuedJobsWithoutRunningThem) {
  JobLog log;
  std::vector<std::unique_ptr<TestJob>> jobs;
  for (int i = 0; i < 3; ++i) jobs.push_back(std::make_unique<TestJob>(log, i));
  CMyThreadPool pool;
  ASSERT_EQ(pool.Create(0, nullptr), 1);
  for (auto& job : jobs) pool.QueueJob(job.get());
  pool.Destroy();

  EXPECT_TRUE(log.ran.empty());
  EXPECT_EQ(log.released, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(pool.QueueJob(jobs[0].get()));  // nothing to queue on any more
  pool.Destroy();                              // a second Destroy does nothing
  EXPECT_EQ(log.released.size(), 3u);
}

TEST_F(ThreadPoolConcurrency, AnExceptionInAJobIsRecordedAndTheWorkerGoesOn) {
  JobLog log;
  log.expected = 2;
  TestJob failing(log, 0, nullptr, true);
  TestJob next(log, 1);
  CMyThreadPool pool;
  ASSERT_EQ(pool.Create(1, nullptr), 1);
  pool.QueueJob(&failing);
  pool.QueueJob(&next);
  ASSERT_TRUE(log.done.Wait(kInfinite));
  pool.Destroy();

  EXPECT_EQ(log.ran, (std::vector<int>{0, 1}));
  EXPECT_EQ(log.workers, (std::vector<int>{0, 0}));
  const std::string text = RunLog();
  EXPECT_NE(text.find("CMyThreadPool::Do work function exception => "), std::string::npos) << text;
  EXPECT_NE(text.find("Event 6: CMyThreadPool::Do work function exception"), std::string::npos) << text;
}

TEST_F(ThreadPoolConcurrency, AWorkerStillInAJobAfterTheWaitIsLeftAndNeverTouchesReleasedState) {
  JobLog log;
  log.expected = 1;
  Event gate(Event::ResetKind::Manual, false);
  Event entered(Event::ResetKind::Manual, false);
  struct EnteringJob : TestJob {
    EnteringJob(JobLog& log, Event& gate, Event& entered) : TestJob(log, 0, &gate), entered_(entered) {}
    void DoWork(std::int32_t worker) override {
      entered_.Set();
      TestJob::DoWork(worker);
    }
    Event& entered_;
  } stuck(log, gate, entered);
  TestJob queued(log, 1);

  g_exitCalls = 0;
  g_workerLeft.Reset();
  auto pool = std::make_unique<CMyThreadPool>();
  ASSERT_EQ(pool->Create(1, &CountExit), 1);
  pool->QueueJob(&stuck);
  ASSERT_TRUE(entered.Wait(kInfinite));
  pool->QueueJob(&queued);
  {
    ManualClock clock;
    ScopedClock scoped(clock);
    std::thread destroyer([&] { pool->Destroy(); });
    clock.WaitForSleepers(1);
    clock.Advance(CMyThreadPool::kWorkerStopTimeoutMs);
    destroyer.join();
  }
  pool.reset();
  EXPECT_EQ(log.released, (std::vector<int>{1}));

  // The worker finishes its job after the pool is gone, then leaves through the stop event.
  gate.Set();
  ASSERT_TRUE(log.done.Wait(kInfinite));
  ASSERT_TRUE(g_workerLeft.Wait(kInfinite));
  EXPECT_EQ(log.ran, (std::vector<int>{0}));
}

// Counts how often the pool runs and releases it; the last of a batch to run sets `done`.
struct CountedJob : CMyThreadPoolJob {
  struct Batch {
    std::atomic<int> toRun{0};
    Event done{Event::ResetKind::Manual, false};
  };
  explicit CountedJob(Batch& batch) : CMyThreadPoolJob(&batch, 1), batch(batch) {}
  void DoWork(std::int32_t) override {
    ++runs;
    if (--batch.toRun == 0) batch.done.Set();
  }
  void Release() override { ++releases; }

  Batch& batch;
  std::atomic<int> runs{0};
  std::atomic<int> releases{0};
};

// Eight threads queue their share of the jobs at the same time.
void QueueFromEightThreads(CMyThreadPool& pool, std::vector<std::unique_ptr<CountedJob>>& jobs) {
  constexpr std::size_t kProducers = 8;
  std::vector<std::thread> producers;
  for (std::size_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (std::size_t i = p; i < jobs.size(); i += kProducers) EXPECT_TRUE(pool.QueueJob(jobs[i].get()));
    });
  }
  for (std::thread& producer : producers) producer.join();
}

std::vector<std::unique_ptr<CountedJob>> MakeCountedJobs(CountedJob::Batch& batch, int count) {
  std::vector<std::unique_ptr<CountedJob>> jobs;
  for (int i = 0; i < count; ++i) jobs.push_back(std::make_unique<CountedJob>(batch));
  return jobs;
}

TEST_F(ThreadPoolConcurrency, EightThreadsQueueingToEightWorkersRunEveryJobOnce) {
  constexpr int kJobs = 4000;
  CountedJob::Batch batch;
  batch.toRun = kJobs;
  auto jobs = MakeCountedJobs(batch, kJobs);
  CMyThreadPool pool;
  ASSERT_EQ(pool.Create(8, nullptr), 1);
  QueueFromEightThreads(pool, jobs);
  ASSERT_TRUE(batch.done.Wait(kInfinite));
  pool.Destroy();

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    ASSERT_EQ(jobs[i]->runs.load(), 1) << i;
    ASSERT_EQ(jobs[i]->releases.load(), 0) << i;
  }
}

TEST_F(ThreadPoolConcurrency, DestroyReleasesEveryJobThatEightThreadsQueuedOnce) {
  constexpr int kWorkers = 8;
  JobLog log;
  log.expected = kWorkers;
  Event gate(Event::ResetKind::Manual, false);
  std::vector<std::unique_ptr<TestJob>> blockers;
  for (int i = 0; i < kWorkers; ++i) blockers.push_back(std::make_unique<TestJob>(log, i, &gate));
  CountedJob::Batch batch;
  auto queued = MakeCountedJobs(batch, 1600);

  CMyThreadPool pool;
  ASSERT_EQ(pool.Create(kWorkers, nullptr), 1);
  for (auto& blocker : blockers) pool.QueueJob(blocker.get());
  QueueFromEightThreads(pool, queued);
  ASSERT_TRUE(log.allEntered.Wait(20000));
  {
    // Each worker holds a blocker until Destroy has stopped the pool and waits for them.
    ManualClock clock;
    ScopedClock scoped(clock);
    std::thread destroyer([&] { pool.Destroy(); });
    clock.WaitForSleepers(1);
    gate.Set();
    destroyer.join();
  }

  ASSERT_TRUE(log.done.Wait(0));
  EXPECT_TRUE(log.released.empty());
  for (std::size_t i = 0; i < queued.size(); ++i) {
    ASSERT_EQ(queued[i]->runs.load(), 0) << i;
    ASSERT_EQ(queued[i]->releases.load(), 1) << i;
  }
}

// Destroy comes while eight workers stream through short jobs, some holding a run they have
// not finished: every job is run or released, once.
TEST_F(ThreadPoolConcurrency, DestroyAmidAStreamRunsOrReleasesEveryJobOnce) {
  constexpr int kJobs = 16000;
  CountedJob::Batch batch;
  auto jobs = MakeCountedJobs(batch, kJobs);
  CMyThreadPool pool;
  ASSERT_EQ(pool.Create(8, nullptr), 1);
  QueueFromEightThreads(pool, jobs);
  pool.Destroy();

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    ASSERT_EQ(jobs[i]->runs.load() + jobs[i]->releases.load(), 1) << i;
  }
}

// Each job of the burst waits until all are running, so it ends only if every sleeping worker
// was woken for it.
TEST_F(ThreadPoolConcurrency, ABurstWakesEveryWorkerItNeeds) {
  constexpr int kWorkers = 8;
  struct MeetingJob : CMyThreadPoolJob {
    MeetingJob(std::atomic<int>& arrived, Event& allThere, std::atomic<int>& met)
        : CMyThreadPoolJob(nullptr, 1), arrived(arrived), allThere(allThere), met(met) {}
    void DoWork(std::int32_t) override {
      if (++arrived == kWorkers) allThere.Set();
      if (allThere.Wait(60000)) ++met;
    }
    void Release() override {}
    std::atomic<int>& arrived;
    Event& allThere;
    std::atomic<int>& met;
  };
  std::atomic<int> arrived{0};
  std::atomic<int> met{0};
  Event allThere(Event::ResetKind::Manual, false);
  std::vector<std::unique_ptr<MeetingJob>> jobs;
  for (int i = 0; i < kWorkers; ++i) jobs.push_back(std::make_unique<MeetingJob>(arrived, allThere, met));

  CMyThreadPool pool;
  ASSERT_EQ(pool.Create(kWorkers, nullptr), 1);
  // Let every worker fall asleep first, so the burst has to wake them all.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto& job : jobs) pool.QueueJob(job.get());
  EXPECT_TRUE(allThere.Wait(60000));
  pool.Destroy();  // waits for the jobs to end
  EXPECT_EQ(met.load(), kWorkers);
}

}  // namespace
}  // namespace zorvik
