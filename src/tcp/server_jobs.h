// The TCP server's jobs on its worker pool, and the pooled records they carry. A job works
// for one client: running its received frames (kind 1), sending its tag updates (2), its
// periodic checks (3) and its write acknowledgements (4).
//
// Contract:
// - Jobs, received frames and acknowledgement entries come from the server's pools and go
//   back to them at the end of DoWork or Release: steady traffic allocates nothing.
// - A job is in the server's pending list (server lock) until the dispatch hands it to the
//   worker pool; from then on the client's busy flag is set, and the job clears it as it
//   ends, after which it never touches the client again (it may be deleted at once). A
//   waiting job holds its client as well: a client is deleted only after its waiting jobs
//   were released under the server lock (CTCPServerTask::ReleaseIdleClient).
// - The server's stop waits for every job handed to the pool to end or come back unrun,
//   however long the pool waited for its workers: the job's last touch of the server is
//   CTCPServerTask::JobEnded.
// - Release gives a job back unrun. Only a job that was handed to the pool clears the busy
//   flag then: a waiting job's client may have another job running, whose flag it is.
// - An exception in one frame or check never skips the next or leaves the client busy.
#pragma once

#include <cstdint>
#include <optional>

#include "core/thread_pool.h"
#include "util/byte_buffer.h"
#include "util/client_memory.h"

namespace zorvik {

class CClientSocket;
class CTCPServerTask;

enum class JobKind : std::int32_t { Receive = 1, TagUpdate = 2, Periodic = 3, WriteAck = 4 };

// How long a job that waits for its client's socket stays pending before it looks again.
inline constexpr std::uint32_t kDeferredJobRetryMs = 20;
inline constexpr int kJobKindSlots = 5;

// A first-in first-out chain of pooled records linked through their own `next`.
template <class T>
class RecordChain {
 public:
  void PushBack(T* record) {
    record->next = nullptr;
    if (m_tail != nullptr) {
      m_tail->next = record;
    } else {
      m_head = record;
    }
    m_tail = record;
    ++m_count;
  }
  T* PopFront() {
    T* record = m_head;
    if (record == nullptr) return nullptr;
    m_head = record->next;
    if (m_head == nullptr) m_tail = nullptr;
    record->next = nullptr;
    --m_count;
    return record;
  }
  // The other chain's records follow this one's; the other chain is empty afterwards.
  void Splice(RecordChain& other) {
    if (other.m_head == nullptr) return;
    if (m_tail != nullptr) {
      m_tail->next = other.m_head;
    } else {
      m_head = other.m_head;
    }
    m_tail = other.m_tail;
    m_count += other.m_count;
    other = RecordChain{};
  }
  T* Front() const { return m_head; }
  int Count() const { return m_count; }
  bool Empty() const { return m_head == nullptr; }

 private:
  T* m_head = nullptr;
  T* m_tail = nullptr;
  int m_count = 0;
};

// One received frame: its command byte and payload, four zero bytes behind, and its number.
// Its bytes count against its client's memory bounds until it has run or is dropped.
struct CReceivedMessage {
  CByteBuffer frame;
  std::uint16_t counter = 0;
  ClientMemoryHold hold;
  CReceivedMessage* next = nullptr;
};
inline void ResetPooledObject(CReceivedMessage& message) {
  ResetPooledObject(message.frame);
  message.counter = 0;
  message.hold.Clear();
  message.next = nullptr;
}

// The number of one processed write frame.
struct CWriteAckEntry {
  std::uint16_t counter = 0;
  CWriteAckEntry* next = nullptr;
};

class CServerJob : public CMyThreadPoolJob {
 public:
  explicit CServerJob(JobKind kind) : CMyThreadPoolJob(nullptr, static_cast<std::int32_t>(kind)) {}

  // A job fresh from its pool, for the client.
  void Init(CTCPServerTask* server, CClientSocket* client);
  CClientSocket* Client() const { return static_cast<CClientSocket*>(m_argument); }
  JobKind Kind() const { return static_cast<JobKind>(m_kind); }

  // Run by the pool, which passes its worker's number: the job runs on a worker whatever it is.
  void DoWork(std::int32_t worker) final;
  void Release() final;

  // The dispatch hands it to the worker pool: the server's stop waits for it from now on.
  void MarkDispatched();

  // The server's pending list (server lock).
  CServerJob* m_prev = nullptr;
  CServerJob* m_next = nullptr;
  // Set when the job waits for its client to take bytes again: the dispatch leaves it pending
  // until kDeferredJobRetryMs have passed, so that it is not run again at once and for ever.
  std::optional<std::uint32_t> m_deferredSince;

 protected:
  virtual void Work(int context) = 0;
  // Gives what the job holds back to its pools.
  virtual void Clear() {}
  virtual void GiveBack() = 0;
  CTCPServerTask* m_server = nullptr;

 private:
  void End(bool clearBusy);
  bool m_dispatched = false;
};

class CReceiveJob final : public CServerJob {
 public:
  CReceiveJob() : CServerJob(JobKind::Receive) {}
  RecordChain<CReceivedMessage> m_messages;

 private:
  void Work(int context) override;
  void Clear() override;
  void GiveBack() override;
};

class CTagUpdateJob final : public CServerJob {
 public:
  CTagUpdateJob() : CServerJob(JobKind::TagUpdate) {}

 private:
  void Work(int context) override;
  void GiveBack() override;
};

class CPeriodicClientJob final : public CServerJob {
 public:
  CPeriodicClientJob() : CServerJob(JobKind::Periodic) {}

 private:
  void Work(int context) override;
  void GiveBack() override;
};

class CWriteAckJob final : public CServerJob {
 public:
  CWriteAckJob() : CServerJob(JobKind::WriteAck) {}
  RecordChain<CWriteAckEntry> m_entries;

 private:
  void Work(int context) override;
  void Clear() override;
  void GiveBack() override;
};

// A receive job yields its worker for this long after this much work.
inline constexpr std::uint32_t kReceiveJobSliceMs = 100;
inline constexpr std::uint32_t kReceiveJobYieldMs = 20;

}  // namespace zorvik
