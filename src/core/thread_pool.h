// A fixed set of worker threads fed from one queue. The owner queues a job; a worker takes
// the oldest jobs and runs their DoWork with its own worker index. Jobs are handed out in
// queue order, and a worker starts those it took in that order.
//
// The queue takes no lock per job (see job_queue.h). A worker takes its share of the jobs
// waiting in one step (one job while there are no more jobs than workers), but no more than
// its last jobs say it would run in a few microseconds, so short jobs do not make the workers
// fight over the queue and a long one holds back few others. A worker that finds the queue
// empty sleeps at once. Queueing wakes a sleeping worker only when no other is on its way to
// the queue, and a worker that leaves jobs behind wakes the next, without waiting for one on
// its way when they would keep it busy for longer than a run; busy workers take the next jobs
// when they are done. So a burst of jobs costs one wake, not one per job, and an idle
// pool uses no CPU.
//
// The queue, the idle list and the stop flag live in a block that every worker shares, so a
// worker still inside a job when Destroy gives up waiting for it keeps them alive until it
// ends: it never touches released state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/win/thread.h"

namespace zorvik {

class CMyThreadPoolJob {
 public:
  CMyThreadPoolJob(void* argument, std::int32_t kind) : m_argument(argument), m_kind(kind) {}
  virtual ~CMyThreadPoolJob() = default;
  CMyThreadPoolJob(const CMyThreadPoolJob&) = delete;
  CMyThreadPoolJob& operator=(const CMyThreadPoolJob&) = delete;

  // Does the job. The pool never touches the job afterwards: the job gives itself back to
  // its owner or deletes itself here.
  virtual void DoWork(std::int32_t workerIndex) = 0;
  // Gives the job back to its owner without running it.
  virtual void Release() = 0;

  // The owner's object the job works for.
  void* m_argument;
  std::int32_t m_kind;
};

class CMyThreadPool {
 public:
  using ExitCallback = void (*)();

  static constexpr std::uint32_t kWorkerStopTimeoutMs = 5000;

  // Binds the ole32 entry points so that workers can initialise COM.
  CMyThreadPool();
  // Does not stop the workers: the owner calls Destroy first.
  virtual ~CMyThreadPool();
  CMyThreadPool(const CMyThreadPool&) = delete;
  CMyThreadPool& operator=(const CMyThreadPool&) = delete;

  // Starts n workers; `exitCallback`, when not null, is called by each worker as it ends.
  // 1 on success; 0 on failure, with nothing left open or running.
  int Create(std::int32_t threadCount, ExitCallback exitCallback);
  // Appends the job to the queue and wakes a sleeping worker if there is one and none is on
  // its way to the queue already.
  // False (logged) when the pool has no queue (not created, or destroyed).
  bool QueueJob(CMyThreadPoolJob* job);
  // Stops the workers (at most 5000 ms each), releases every job not started yet (still
  // queued, or taken by a worker that had not come to it) without running it, and closes
  // everything.
  void Destroy();

  std::int32_t GetThreadCount() const { return m_threadCount; }

 private:
  struct Shared;
  static int Worker(std::shared_ptr<Shared> shared, std::int32_t index);

  std::vector<std::unique_ptr<Thread>> m_threads;
  std::int32_t m_threadCount = 0;
  std::shared_ptr<Shared> m_shared;
};

// The pool over which a task splits the independent parts of its start: made at its first
// use with a worker per core (at most 8), never stopped, since its idle workers take no CPU.
// Null (logged) when it cannot be made.
CMyThreadPool* TaskStartPool();

// Runs `work(item, worker)` for items 0 to count - 1 on the pool's workers and returns once
// all are done; `worker` is below the pool's thread count, so a caller can give each worker
// its own room. `work` must not throw. Items the pool gives back unrun (it does so only when
// it stops) run on the calling thread as worker 0.
void RunOnWorkers(CMyThreadPool& pool, int count, const std::function<void(int item, int worker)>& work);

}  // namespace zorvik
