#include "core/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "core/exception_record.h"
#include "core/job_queue.h"
#include "platform/corelib/spin_lock.h"
#include "platform/com/ole32_functions.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {
constexpr int kExceptionBufferSize = 256;
constexpr char16_t kJobExceptionText[] = u"CMyThreadPool::Do work function exception";
// A worker takes its share of the jobs waiting, up to this many, in one step: workers that
// hand the queue's position back and forth per short job spend their time on that, not on
// the jobs.
constexpr std::size_t kMostJobsPerRun = 32;
// But no more than a worker would need this long for, by the time its last run took per job:
// jobs taken behind a long one would wait for it while other workers could have run them.
constexpr std::chrono::nanoseconds kRunBudget = std::chrono::microseconds(20);
}  // namespace

struct CMyThreadPool::Shared {
  // Rung once by whoever takes its worker off the idle list. One per cache line, so that a
  // worker falling asleep does not disturb the next one's.
  struct alignas(64) Bell {
    std::binary_semaphore ring{0};
  };

  explicit Shared(std::int32_t workers) : workerCount(workers), bells(static_cast<std::size_t>(workers)) {
    idle.reserve(bells.size());
  }

  enum class Ring { kUnlessOneIsOnItsWay, kEvenIfOneIsOnItsWay };

  // Wakes a sleeping worker, by default only when no other is on its way already: a burst of
  // jobs costs a wake, not one per job, and while every worker is busy nobody is rung. A
  // backlog rings even so, so that the wakes double instead of coming one after the other.
  //
  // The caller changed the queue before; `sleeping`, `waking` and the queue's size are
  // sequentially consistent, so either a worker falling asleep sees the job, or this sees it
  // asleep; and a worker on its way clears `waking` before it looks at the queue, so a job
  // this leaves to it is seen.
  void RingASleeper(Ring when) {
    if (sleeping.load(std::memory_order_seq_cst) == 0) return;
    const bool throttled = when == Ring::kUnlessOneIsOnItsWay;
    if (throttled && (waking.load(std::memory_order_seq_cst) || waking.exchange(true, std::memory_order_seq_cst))) {
      return;
    }
    Bell* sleeper = nullptr;
    {
      std::lock_guard guard(idleLock);
      if (idle.empty()) {
        // Every worker is awake and looks at the queue before it sleeps.
        if (throttled) waking.store(false, std::memory_order_seq_cst);
        return;
      }
      sleeper = idle.back();
      idle.pop_back();
      sleeping.store(static_cast<std::int32_t>(idle.size()), std::memory_order_seq_cst);
    }
    sleeper->ring.release();
  }

  // How many jobs a worker takes in one step: its share of those waiting, as many as fit in
  // the run budget at `perJob` each.
  std::size_t RunLength(std::chrono::nanoseconds perJob) const {
    const std::size_t share = queue.ApproximateSize() / static_cast<std::size_t>(workerCount);
    const auto fit = static_cast<std::size_t>(kRunBudget / std::max(perJob, std::chrono::nanoseconds(1)));
    return std::clamp<std::size_t>(std::min(share, fit), 1, kMostJobsPerRun);
  }

  const std::int32_t workerCount;
  JobQueue queue;
  // Guards the idle list only; it is taken to fall asleep or to ring, never per job.
  alignas(64) SpinLock idleLock;
  // Workers asleep on their bell and not rung yet; the last to fall asleep is rung first.
  std::vector<Bell*> idle;
  // The size of `idle`, for a look without the lock.
  std::atomic<std::int32_t> sleeping{0};
  // A worker rung by a ring that waits for it has not reached the queue yet.
  alignas(64) std::atomic<bool> waking{false};
  alignas(64) std::atomic<bool> stopping{false};
  std::vector<Bell> bells;
  // Stored by Create once every worker runs; read by each worker as it ends.
  std::atomic<ExitCallback> exitCallback{nullptr};
};

CMyThreadPool::CMyThreadPool() { LoadOle32Functions(); }

CMyThreadPool::~CMyThreadPool() = default;

int CMyThreadPool::Create(std::int32_t threadCount, ExitCallback exitCallback) {
  if (m_shared != nullptr) {
    LogLine(LogLevel::Error, u"CMyThreadPool: Create called on a pool that runs");
    return 0;
  }
  if (threadCount < 0) {
    LogLine(LogLevel::Error, FormatWide(u"CMyThreadPool: cannot create %d threads", threadCount));
    return 0;
  }
  m_shared = std::make_shared<Shared>(threadCount);
  m_threads.clear();
  m_threads.reserve(static_cast<std::size_t>(threadCount));
  for (std::int32_t i = 0; i < threadCount; ++i) {
    std::unique_ptr<Thread> thread =
        Thread::CreateSuspended([shared = m_shared, i] { return Worker(shared, i); });
    if (thread == nullptr) {
      m_threadCount = i;
      Destroy();
      return 0;
    }
    thread->Resume();
    m_threads.push_back(std::move(thread));
    m_threadCount = i + 1;
  }
  if (exitCallback != nullptr) m_shared->exitCallback = exitCallback;
  return 1;
}

bool CMyThreadPool::QueueJob(CMyThreadPoolJob* job) {
  if (m_shared == nullptr) {
    LogLine(LogLevel::Error, u"CMyThreadPool: a job was queued on a pool that does not run");
    return false;
  }
  m_shared->queue.Push(job);
  m_shared->RingASleeper(Shared::Ring::kUnlessOneIsOnItsWay);
  return true;
}

int CMyThreadPool::Worker(std::shared_ptr<Shared> shared, std::int32_t index) {
  const bool comInitialized = Ole32().CoInitialize(nullptr) >= 0;
  Shared::Bell& bell = shared->bells[static_cast<std::size_t>(index)];
  CMyThreadPoolJob* run[kMostJobsPerRun];
  // What a job of this worker's last run took; until it has run one, a job could take long.
  std::chrono::nanoseconds perJob = kRunBudget;
  bool rung = false;
  while (!shared->stopping.load(std::memory_order_relaxed)) {
    if (rung) {
      shared->waking.store(false, std::memory_order_seq_cst);
      rung = false;
    }
    if (const std::size_t taken = shared->queue.PopRun(run, shared->RunLength(perJob)); taken != 0) {
      const auto start = std::chrono::steady_clock::now();
      // Jobs left behind get a worker of their own while this one runs its share; more than
      // this worker would run in its run budget are a backlog.
      if (const std::size_t left = shared->queue.ApproximateSize(); left != 0) {
        shared->RingASleeper(left * perJob >= kRunBudget ? Shared::Ring::kEvenIfOneIsOnItsWay
                                                         : Shared::Ring::kUnlessOneIsOnItsWay);
      }
      // Jobs of the run this worker will not start go back to their owners like queued ones.
      const auto releaseFrom = [&](std::size_t first) {
        for (std::size_t j = first; j < taken; ++j) run[j]->Release();
      };
      for (std::size_t i = 0; i < taken; ++i) {
        // No job starts once Destroy began.
        if (shared->stopping.load(std::memory_order_relaxed)) {
          releaseFrom(i);
          break;
        }
        try {
          run[i]->DoWork(index);
        } catch (...) {
          if (RecordCaughtException(kJobExceptionText, kExceptionBufferSize)) continue;
          // The exception ends this worker.
          releaseFrom(i + 1);
          throw;
        }
      }
      perJob = (std::chrono::steady_clock::now() - start) / taken;
      continue;
    }
    bool sleep = false;
    {
      std::lock_guard guard(shared->idleLock);
      shared->idle.push_back(&bell);
      // A job queued meanwhile is seen here, or whoever queued it sees this worker asleep.
      shared->sleeping.store(static_cast<std::int32_t>(shared->idle.size()), std::memory_order_seq_cst);
      sleep = !shared->stopping.load(std::memory_order_relaxed) && shared->queue.ApproximateSize() == 0;
      if (!sleep) {
        shared->idle.pop_back();
        shared->sleeping.store(static_cast<std::int32_t>(shared->idle.size()), std::memory_order_relaxed);
      }
    }
    if (sleep) {
      bell.ring.acquire();
      rung = true;
    }
  }
  if (ExitCallback callback = shared->exitCallback.load(); callback != nullptr) callback();
  if (comInitialized) Ole32().CoUninitialize();
  return 0;
}

void CMyThreadPool::Destroy() {
  if (m_shared == nullptr) return;
  std::vector<Shared::Bell*> sleepers;
  m_shared->stopping = true;
  {
    std::lock_guard guard(m_shared->idleLock);
    sleepers.swap(m_shared->idle);
    m_shared->sleeping.store(0, std::memory_order_relaxed);
  }
  for (Shared::Bell* sleeper : sleepers) sleeper->ring.release();
  for (std::int32_t i = 0; i < m_threadCount; ++i) {
    if (m_threads[static_cast<std::size_t>(i)]->Join(kWorkerStopTimeoutMs)) continue;
    LogLine(LogLevel::Warning,
            FormatWide(u"CMyThreadPool: worker %d is still in a job after %u ms; it is left to end on its own",
                       i, kWorkerStopTimeoutMs));
    m_threads[static_cast<std::size_t>(i)]->Abandon();
  }
  // Released outside the lock: a job's Release may give it back to a pool of its owner.
  while (CMyThreadPoolJob* job = m_shared->queue.Pop()) job->Release();
  m_shared.reset();
  m_threads.clear();
  m_threadCount = 0;
}

CMyThreadPool* TaskStartPool() {
  // Never destroyed: its workers sleep until the process ends.
  static CMyThreadPool* const pool = [] {
    constexpr int kMostWorkers = 8;
    auto made = std::make_unique<CMyThreadPool>();
    const int workers = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMostWorkers);
    if (made->Create(workers, nullptr) == 0) {
      LogLine(LogLevel::Error, u"CMyThreadPool: the pool of task starts cannot be made; starts run on one thread");
      return static_cast<CMyThreadPool*>(nullptr);
    }
    return made.release();
  }();
  return pool;
}

void RunOnWorkers(CMyThreadPool& pool, int count, const std::function<void(int item, int worker)>& work) {
  class Item final : public CMyThreadPoolJob {
   public:
    Item(const std::function<void(int, int)>& work, int item, std::latch& done)
        : CMyThreadPoolJob(nullptr, 0), m_work(work), m_item(item), m_done(done) {}
    void DoWork(std::int32_t worker) override {
      ran = true;
      m_work(m_item, worker);
      m_done.count_down();
    }
    void Release() override { m_done.count_down(); }
    bool ran = false;

   private:
    const std::function<void(int, int)>& m_work;
    int m_item;
    std::latch& m_done;
  };
  if (count <= 0) return;
  std::latch done(count);
  std::vector<std::unique_ptr<Item>> items;
  items.reserve(static_cast<std::size_t>(count));
  for (int item = 0; item < count; ++item) {
    items.push_back(std::make_unique<Item>(work, item, done));
    if (!pool.QueueJob(items.back().get())) items.back()->Release();
  }
  done.wait();
  for (int item = 0; item < count; ++item)
    if (!items[static_cast<std::size_t>(item)]->ran) work(item, 0);
}

}  // namespace zorvik
