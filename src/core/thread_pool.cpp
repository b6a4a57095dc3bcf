#include "core/thread_pool.h"

#include <atomic>

#include "core/exception_record.h"
#include "platform/win/critical_section.h"
#include "platform/win/event.h"
#include "platform/win/ole32_functions.h"
#include "platform/win/semaphore.h"
#include "util/diagnostic_log.h"
#include "util/sentinel_ptr_list.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {
constexpr int kExceptionBufferSize = 256;
constexpr char16_t kJobExceptionText[] = u"CMyThreadPool::Do work function exception";
}  // namespace

struct CMyThreadPool::Shared {
  Event stopEvent{Event::ResetKind::Manual, false};
  Semaphore jobSemaphore{0, Semaphore::kLargestMaximum};
  CriticalSection lock;
  CSentinelPtrList queue;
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
  m_shared = std::make_shared<Shared>();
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
  m_shared->lock.Enter();
  m_shared->queue.AddTail(job);
  m_shared->lock.Leave();
  m_shared->jobSemaphore.Release(1);
  return true;
}

int CMyThreadPool::Worker(std::shared_ptr<Shared> shared, std::int32_t index) {
  const bool comInitialized = Ole32().CoInitialize(nullptr) >= 0;
  for (;;) {
    const auto signalled = WaitForAny({&shared->stopEvent, &shared->jobSemaphore}, kInfinite);
    if (signalled != 1u) break;
    shared->lock.Enter();
    auto* job = static_cast<CMyThreadPoolJob*>(shared->queue.RemoveFirst());
    shared->lock.Leave();
    if (job == nullptr) continue;
    try {
      job->DoWork(index);
    } catch (...) {
      if (!RecordCaughtException(kJobExceptionText, kExceptionBufferSize)) throw;
    }
  }
  if (ExitCallback callback = shared->exitCallback.load(); callback != nullptr) callback();
  if (comInitialized) Ole32().CoUninitialize();
  return 0;
}

void CMyThreadPool::Destroy() {
  if (m_shared == nullptr) return;
  m_shared->stopEvent.Set();
  for (std::int32_t i = 0; i < m_threadCount; ++i) {
    if (m_threads[static_cast<std::size_t>(i)]->Join(kWorkerStopTimeoutMs)) continue;
    LogLine(LogLevel::Warning,
            FormatWide(u"CMyThreadPool: worker %d is still in a job after %u ms; it is left to end on its own",
                       i, kWorkerStopTimeoutMs));
    m_threads[static_cast<std::size_t>(i)]->Abandon();
  }
  m_shared->lock.Enter();
  while (!m_shared->queue.IsEmpty())
    static_cast<CMyThreadPoolJob*>(m_shared->queue.RemoveFirst())->Release();
  m_shared->lock.Leave();
  m_shared.reset();
  m_threads.clear();
  m_threadCount = 0;
}

}  // namespace zorvik
