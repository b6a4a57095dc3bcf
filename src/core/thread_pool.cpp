#include "core/thread_pool.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "core/exception_record.h"
#include "core/job_queue.h"
#include "platform/corelib/spin_lock.h"
#include "platform/win/ole32_functions.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {
constexpr int kExceptionBufferSize = 256;
constexpr char16_t kJobExceptionText[] = u"CMyThreadPool::Do work function exception";
// How long a worker that found the queue empty keeps looking, giving its core away in
// between, before it goes to sleep: jobs that come in a stream then need no wake.
constexpr std::chrono::microseconds kLookBeforeSleep{50};
// Once this many workers are on their way to the queue, another that finds it empty sleeps at
// once: a second looker only takes the core of a worker or of whoever queues.
constexpr std::int32_t kMostWorkersLooking = 1;
// A worker that takes a job rings one more sleeper only while more than this many jobs wait
// per worker already on its way: a worker reaches the queue again long before a woken one
// gets there, so short jobs are run by the workers already awake, and only a deep queue (or
// one with nobody on the way to it) spreads over more workers.
constexpr std::int32_t kJobsPerWake = 16;
}  // namespace

struct CMyThreadPool::Shared {
  // Rung once by whoever takes its worker off the idle list.
  struct Bell {
    std::binary_semaphore ring{0};
  };

  explicit Shared(std::int32_t workers) : bells(static_cast<std::size_t>(workers)) {
    idle.reserve(bells.size());
  }

  // After a job was queued or taken: the sleeping worker to ring, or null. Whoever queues
  // rings only when no worker is on its way to the queue, so a burst of jobs costs its
  // producer one wake at most; a worker that has just taken a job rings one more while jobs
  // wait and nobody is on the way, or more than kJobsPerWake wait per worker on the way, so a
  // deep queue spreads over the workers (the wakes double each round) while a stream of short
  // jobs stays with the workers awake. Busy workers are never rung.
  //
  // The caller changed the queue before. `sleeping` and the queue's size are sequentially
  // consistent, so either a worker falling asleep sees the job, or this sees it asleep.
  Bell* SleeperToRing(bool byWorker) {
    if (sleeping.load(std::memory_order_seq_cst) == 0 || !RingWanted(byWorker)) return nullptr;
    std::lock_guard guard(idleLock);
    if (idle.empty() || !RingWanted(byWorker)) return nullptr;
    Bell* sleeper = idle.back();
    idle.pop_back();
    sleeping.store(static_cast<std::int32_t>(idle.size()), std::memory_order_relaxed);
    onTheWay.fetch_add(1, std::memory_order_relaxed);
    return sleeper;
  }

  // Whether the waiting jobs want one more worker on the way. Looked at first without the
  // lock, so that while workers stream through the queue nobody takes it per job.
  bool RingWanted(bool byWorker) const {
    const auto waiting = static_cast<std::int32_t>(queue.ApproximateSize());
    const std::int32_t coming = onTheWay.load(std::memory_order_relaxed);
    return waiting != 0 && coming < (byWorker ? (waiting + kJobsPerWake - 1) / kJobsPerWake : 1);
  }

  JobQueue queue;
  // Guards the idle list only; it is taken to fall asleep or to ring, never per job while
  // every worker is busy.
  alignas(64) SpinLock idleLock;
  // Workers asleep on their bell and not rung yet; the last to fall asleep is rung first.
  std::vector<Bell*> idle;
  // The size of `idle`, for a look without the lock.
  std::atomic<std::int32_t> sleeping{0};
  // Workers on their way to the queue: rung and not back yet, or looking for a while.
  alignas(64) std::atomic<std::int32_t> onTheWay{0};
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
  if (Shared::Bell* sleeper = m_shared->SleeperToRing(false)) sleeper->ring.release();
  return true;
}

int CMyThreadPool::Worker(std::shared_ptr<Shared> shared, std::int32_t index) {
  const bool comInitialized = Ole32().CoInitialize(nullptr) >= 0;
  Shared::Bell& bell = shared->bells[static_cast<std::size_t>(index)];
  // Counted in shared->onTheWay.
  bool onTheWay = false;
  const auto arrived = [&] {
    if (onTheWay) shared->onTheWay.fetch_sub(1, std::memory_order_relaxed);
    onTheWay = false;
  };
  std::optional<std::chrono::steady_clock::time_point> lookUntil;
  while (!shared->stopping.load(std::memory_order_relaxed)) {
    if (CMyThreadPoolJob* job = shared->queue.Pop()) {
      arrived();
      lookUntil.reset();
      // No job starts once Destroy began; this one goes back to its owner like the queued ones.
      if (shared->stopping.load(std::memory_order_relaxed)) {
        job->Release();
        break;
      }
      if (Shared::Bell* next = shared->SleeperToRing(true)) next->ring.release();
      try {
        job->DoWork(index);
      } catch (...) {
        if (!RecordCaughtException(kJobExceptionText, kExceptionBufferSize)) throw;
      }
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!lookUntil && !onTheWay && shared->onTheWay.load(std::memory_order_relaxed) >= kMostWorkersLooking) {
      lookUntil = now;
    }
    if (!lookUntil) {
      lookUntil = now + kLookBeforeSleep;
      if (!onTheWay) shared->onTheWay.fetch_add(1, std::memory_order_relaxed);
      onTheWay = true;
    }
    if (now < *lookUntil) {
      std::this_thread::yield();
      continue;
    }
    lookUntil.reset();
    bool sleep = false;
    {
      std::lock_guard guard(shared->idleLock);
      arrived();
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
      onTheWay = true;  // counted by whoever rang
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
    m_shared->onTheWay.fetch_add(static_cast<std::int32_t>(sleepers.size()), std::memory_order_relaxed);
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

}  // namespace zorvik
