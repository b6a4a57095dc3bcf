// CSendEveryStateBuffer: an ordered list of task messages with an index from message to node,
// the driver task's pending list and its list of writes in progress.
//
// Contract:
// - The buffer owns the messages in it. RemoveAt hands the message back to the caller, who
//   frees it (FreeMessage) or moves it on; the destructor frees what is left.
// - Find is a hash lookup, never a walk of the list. A write-state message (1434) is indexed
//   by the identity of its line, so the lookups by record and by line meet in one place.
// - With counting on, each write-state line may have at most ten messages waiting: inserting
//   an eleventh drops the six oldest of that line (the newest states go to the device). A
//   removal lowers only its own line's count. The first overflow of the process writes a
//   debug warning; every burst of drops writes one log line with the number dropped.
// - One process-wide recursive lock guards every buffer; callers that walk the list
//   (GetHeadPosition, GetNext) hold it, or their task's lock, around the walk.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/corelib/corelib_queues.h"
#include "platform/win/critical_section.h"
#include "util/object_pool.h"
#include "util/sentinel_ptr_list.h"

namespace zorvik {

class CSendEveryStateBuffer {
 public:
  using Node = CSentinelPtrList::Node;
  using MessagePool = CObjectPool<TaskMessage>;

  static constexpr int kWritesPerLine = 10;
  static constexpr int kWritesDroppedAtOnce = 6;
  static constexpr int kNodesPerBlock = 10;

  // `pool` receives the freed messages (null: they were made with new and go to
  // CVFreeMessage). `owner` names the buffer in the log.
  CSendEveryStateBuffer(MessagePool* pool, bool countWrites, std::u16string owner);
  ~CSendEveryStateBuffer();
  CSendEveryStateBuffer(const CSendEveryStateBuffer&) = delete;
  CSendEveryStateBuffer& operator=(const CSendEveryStateBuffer&) = delete;

  Node* AddHead(TaskMessage* message);
  Node* AddTail(TaskMessage* message);
  Node* InsertBefore(Node* node, TaskMessage* message);
  Node* InsertAfter(Node* node, TaskMessage* message);
  // Unlinks the node and answers its message; null (nothing done) for a null or emptied node.
  TaskMessage* RemoveAt(Node* node);
  TaskMessage* GetAt(const Node* node) const { return node ? static_cast<TaskMessage*>(node->Data()) : nullptr; }
  Node* GetHeadPosition() const { return m_list.GetFirst(); }
  Node* GetTailPosition() const { return m_list.GetLast(); }
  // The node's message; the node moves on to the next one (null after the last).
  TaskMessage* GetNext(Node*& node) const;
  // A waiting message equal to `message`: same target, id, wParam and priority, the extra words
  // equal unless one is 0, and the same lParam, or with `byIdentity` for a write-state message
  // the same line.
  Node* Find(const TaskMessage& message, bool byIdentity) const;
  // As Find by identity, leaving out the messages of changes written by task `writerTask`.
  Node* FindNotFrom(const TaskMessage& message, int writerTask) const;
  // As Find, and the waiting message also came from the same task about the same field: the
  // same request, which needs no second run.
  Node* FindRequest(const TaskMessage& message) const;
  // The node that holds this very message; null when it is not in the buffer.
  Node* FindEntry(const TaskMessage* message) const;
  // Frees a write-state message's record, then the message.
  void FreeMessage(TaskMessage* message);
  int GetCount() const { return m_count; }
  // The write-state messages of the message's line counted as waiting.
  int WriteCount(const TaskMessage& message) const;
  std::uint64_t DroppedWrites() const { return m_droppedWrites; }

  // The lock of every buffer.
  static CriticalSection& Lock();
  // The next overflow warns again, as in a new process (for tests of a fresh run-time).
  static void ResetOverflowWarning();

 private:
  struct WriteKey {
    std::int16_t target;
    std::uint32_t id;
    std::uint16_t wParam;
    std::uint32_t identity;
    std::uint16_t priority;
    std::uint32_t detail;
    std::uint32_t extra;
    friend bool operator==(const WriteKey&, const WriteKey&) = default;
  };
  struct WriteKeyHash {
    std::size_t operator()(const WriteKey& key) const;
  };
  enum class Match { Message, Identity, Request };

  Node* Index(Node* node);
  Node* Lookup(const TaskMessage& message, Match match, int exceptWriter = kAnyWriter) const;
  static constexpr int kAnyWriter = -0x10000;
  // Before an insertion: counts a write-state message and applies the per-line limit,
  // walking from the back when `fromBack`.
  void CountWrite(const TaskMessage& message, bool fromBack);
  void UncountWrite(const TaskMessage& message);
  static bool Counted(const TaskMessage& message);

  CSentinelPtrList m_list{kNodesPerBlock};
  std::unordered_multimap<std::uint32_t, Node*> m_index;
  MessagePool* const m_pool;
  const bool m_countWrites;
  std::unordered_map<WriteKey, std::int32_t, WriteKeyHash> m_writeCounts;
  const std::u16string m_owner;
  int m_count = 0;
  std::uint64_t m_droppedWrites = 0;
  bool m_inDropBurst = false;
};

}  // namespace zorvik
