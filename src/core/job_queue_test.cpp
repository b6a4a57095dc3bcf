#include "core/job_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "core/thread_pool.h"

namespace zorvik {
namespace {

struct NumberedJob : CMyThreadPoolJob {
  explicit NumberedJob(int number) : CMyThreadPoolJob(nullptr, number) {}
  void DoWork(std::int32_t) override {}
  void Release() override {}
};

// A deque: jobs cannot move.
std::deque<NumberedJob> MakeJobs(int count) {
  std::deque<NumberedJob> jobs;
  for (int i = 0; i < count; ++i) jobs.emplace_back(i);
  return jobs;
}

// A ring of four cells overflows at once, so the order must survive the move back into it,
// whether jobs are taken one by one or in runs shorter or longer than the ring.
TEST(JobQueue, KeepsTheOrderOfPushesThroughTheOverflow) {
  for (const std::size_t runLength : {1u, 3u, 7u}) {
    SCOPED_TRACE(runLength);
    JobQueue queue(4);
    auto jobs = MakeJobs(40);
    std::vector<int> popped;
    CMyThreadPoolJob* run[7] = {};
    const auto takeRun = [&] {
      const std::size_t taken = queue.PopRun(run, runLength);
      EXPECT_LE(taken, runLength);
      for (std::size_t i = 0; i < taken; ++i) popped.push_back(run[i]->m_kind);
      return taken;
    };
    for (int i = 0; i < 40; ++i) {
      queue.Push(&jobs[static_cast<std::size_t>(i)]);
      // Take some now and then while the overflow is full, so pushes meet a ring with room.
      if (i % 3 == 0) {
        EXPECT_NE(takeRun(), 0u);
      }
    }
    EXPECT_EQ(queue.ApproximateSize(), 40 - popped.size());
    while (takeRun() != 0) {
    }
    ASSERT_EQ(popped.size(), 40u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(popped[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(queue.Pop(), nullptr);
    EXPECT_EQ(queue.ApproximateSize(), 0u);
  }
}

// Four threads push through a ring of eight cells while four pop, in runs of one to four jobs:
// each job comes out once, and one thread's jobs come out in the order it pushed them.
TEST(JobQueueConcurrency, FourPushersAndFourPoppersLoseAndRepeatNothing) {
  constexpr int kPushers = 4;
  constexpr int kPerPusher = 20000;
  JobQueue queue(8);
  auto jobs = MakeJobs(kPushers * kPerPusher);
  std::vector<std::atomic<int>> seen(jobs.size());
  std::atomic<int> taken{0};
  std::atomic<bool> outOfOrder{false};

  std::vector<std::thread> threads;
  for (int p = 0; p < kPushers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerPusher; ++i) queue.Push(&jobs[static_cast<std::size_t>(p * kPerPusher + i)]);
    });
  }
  for (std::size_t c = 0; c < 4; ++c) {
    threads.emplace_back([&, runLength = c + 1] {
      // The last number of each pusher this popper took; the queue hands a pusher's jobs out
      // in order, so a popper never sees one of them go back.
      std::vector<int> last(kPushers, -1);
      CMyThreadPoolJob* run[4] = {};
      while (taken.load() < kPushers * kPerPusher) {
        const std::size_t count = queue.PopRun(run, runLength);
        if (count == 0) {
          std::this_thread::yield();
          continue;
        }
        for (std::size_t i = 0; i < count; ++i) {
          const int number = run[i]->m_kind;
          seen[static_cast<std::size_t>(number)].fetch_add(1);
          int& previous = last[static_cast<std::size_t>(number / kPerPusher)];
          if (number <= previous) outOfOrder = true;
          previous = number;
        }
        taken.fetch_add(static_cast<int>(count));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_FALSE(outOfOrder.load());
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  EXPECT_EQ(queue.Pop(), nullptr);
}

}  // namespace
}  // namespace zorvik
