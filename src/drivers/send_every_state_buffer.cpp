/*
 * Keeps task messages in a linked list for their order, a hash multimap for finding them, and a
 * tally of waiting write states per line. An insertion first runs CountWrite, which may evict
 * older messages through RemoveAt, then links the message and enters its node in the index;
 * RemoveAt undoes all three. Lookups narrow the candidates by hash and then compare fields. Hash
 * and tally key are computed again from the message at removal, so the fields behind them must not
 * change while it waits.
 */
#include "drivers/send_every_state_buffer.h"

#include <atomic>
#include <mutex>

#include "platform/corelib/corelib_log.h"
#include "platform/corelib/math_value.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Shared by all buffers and atomic, because ResetOverflowWarning writes it without taking the
// lock.
std::atomic<bool> g_overflowWarned{false};

const WriteStateRecord* RecordOf(const TaskMessage& message) {
  return WriteStateOf(message.messageId, message.lParam);
}

// Messages that Lookup may treat as equal must hash alike, so extra, where 0 matches anything,
// stays out. A write state uses its record's identity instead of the record's address: with wParam
// 1 and identity 7 it gives 1434 + 1 + 7 = 1442, whichever record carries it.
std::uint32_t HashOf(const TaskMessage& message) {
  std::uint32_t hash = message.wParam + message.messageId;
  if (const WriteStateRecord* record = RecordOf(message))
    hash += record->identity;
  else if (message.messageId != kWriteStateMessage)
    hash += static_cast<std::uint32_t>(message.lParam);
  return hash;
}

// Not transitive: 0 matches both 5 and 6, yet 5 does not match 6.
bool ExtraWordsMatch(const TaskMessage& a, const TaskMessage& b) {
  return a.extra == b.extra || a.extra == 0 || b.extra == 0;
}

// Two messages without records do not count as the same line; Lookup then falls back to comparing
// lParam.
bool SameIdentity(const TaskMessage& a, const TaskMessage& b) {
  const WriteStateRecord* first = RecordOf(a);
  const WriteStateRecord* second = RecordOf(b);
  return first != nullptr && second != nullptr && first->identity == second->identity;
}

}  // namespace

CSendEveryStateBuffer::CSendEveryStateBuffer(MessagePool* pool, bool countWrites, std::u16string owner)
    : m_pool(pool), m_countWrites(countWrites), m_owner(std::move(owner)) {}

CSendEveryStateBuffer::~CSendEveryStateBuffer() {
  std::lock_guard guard(Lock());
  while (Node* node = m_list.GetFirst()) FreeMessage(RemoveAt(node));
  m_index.clear();
  m_writeCounts.clear();
}

// Must be recursive: an insertion holds it while CountWrite calls RemoveAt, which takes it again.
CriticalSection& CSendEveryStateBuffer::Lock() {
  static CriticalSection lock;
  return lock;
}

void CSendEveryStateBuffer::ResetOverflowWarning() { g_overflowWarned = false; }

// Target, priority and extra are left to operator==; keys that differ only there collide but stay
// separate lines.
std::size_t CSendEveryStateBuffer::WriteKeyHash::operator()(const WriteKey& key) const {
  return (static_cast<std::size_t>(key.identity) * 31 + key.wParam) * 31 + key.id + key.detail;
}

bool CSendEveryStateBuffer::Counted(const TaskMessage& message) {
  return message.messageId == kWriteStateMessage && RecordOf(message) != nullptr;
}

// Runs after linking, since the index stores the node that the list made.
CSendEveryStateBuffer::Node* CSendEveryStateBuffer::Index(Node* node) {
  m_index.emplace(HashOf(*GetAt(node)), node);
  ++m_count;
  return node;
}

CSendEveryStateBuffer::Node* CSendEveryStateBuffer::AddHead(TaskMessage* message) {
  std::lock_guard guard(Lock());
  // New messages enter at the front here, so the oldest are sought from the back.
  CountWrite(*message, true);
  return Index(m_list.AddHead(message));
}

CSendEveryStateBuffer::Node* CSendEveryStateBuffer::AddTail(TaskMessage* message) {
  std::lock_guard guard(Lock());
  CountWrite(*message, false);
  return Index(m_list.AddTail(message));
}

CSendEveryStateBuffer::Node* CSendEveryStateBuffer::InsertBefore(Node* node, TaskMessage* message) {
  std::lock_guard guard(Lock());
  CountWrite(*message, false);
  // The limit may have dropped the node itself: then the message goes to the back.
  if (GetAt(node) == nullptr) return Index(m_list.AddTail(message));
  return Index(m_list.InsertBefore(node, message));
}

CSendEveryStateBuffer::Node* CSendEveryStateBuffer::InsertAfter(Node* node, TaskMessage* message) {
  std::lock_guard guard(Lock());
  CountWrite(*message, false);
  // As in InsertBefore, CountWrite may have emptied the node, so it is checked only after the
  // count.
  if (GetAt(node) == nullptr) return Index(m_list.AddTail(message));
  return Index(m_list.InsertAfter(node, message));
}

TaskMessage* CSendEveryStateBuffer::RemoveAt(Node* node) {
  std::lock_guard guard(Lock());
  TaskMessage* message = GetAt(node);
  if (message == nullptr || m_list.IsDummy(node)) return nullptr;
  auto [first, last] = m_index.equal_range(HashOf(*message));
  // Several nodes can share one hash, so the entry is picked by its node; erasing by key would
  // hide the others from every lookup.
  for (auto entry = first; entry != last; ++entry) {
    if (entry->second == node) {
      m_index.erase(entry);
      break;
    }
  }
  m_list.RemoveAt(node);
  --m_count;
  UncountWrite(*message);
  return message;
}

TaskMessage* CSendEveryStateBuffer::GetNext(Node*& node) const {
  TaskMessage* message = GetAt(node);
  if (node) node = node->Next();
  return message;
}

// When several messages match, which one comes back is unspecified, as the multimap does not
// follow list order.
CSendEveryStateBuffer::Node* CSendEveryStateBuffer::Lookup(const TaskMessage& message, Match match,
                                                          int exceptWriter) const {
  std::lock_guard guard(Lock());
  auto [first, last] = m_index.equal_range(HashOf(message));
  for (auto entry = first; entry != last; ++entry) {
    const TaskMessage& waiting = *GetAt(entry->second);
    if (waiting.sourceTask == exceptWriter) continue;
    if (waiting.messageId != message.messageId || waiting.targetTask != message.targetTask ||
        waiting.wParam != message.wParam || waiting.priority != message.priority || !ExtraWordsMatch(waiting, message))
      continue;
    // Two records of one line have different addresses in lParam, so only Match::Identity lets
    // them match; the other modes need the same lParam.
    const bool sameLine = match == Match::Identity && SameIdentity(waiting, message);
    if (!sameLine && waiting.lParam != message.lParam) continue;
    if (match == Match::Request && (waiting.sourceTask != message.sourceTask || waiting.detail != message.detail))
      continue;
    return entry->second;
  }
  return nullptr;
}

CSendEveryStateBuffer::Node* CSendEveryStateBuffer::Find(const TaskMessage& message, bool byIdentity) const {
  return Lookup(message, byIdentity ? Match::Identity : Match::Message);
}

CSendEveryStateBuffer::Node* CSendEveryStateBuffer::FindNotFrom(const TaskMessage& message, int writerTask) const {
  return Lookup(message, Match::Identity, writerTask);
}

CSendEveryStateBuffer::Node* CSendEveryStateBuffer::FindRequest(const TaskMessage& message) const {
  return Lookup(message, Match::Request);
}

// Compares addresses, so an equal copy is not found. The message is read for its hash and must
// still be alive.
CSendEveryStateBuffer::Node* CSendEveryStateBuffer::FindEntry(const TaskMessage* message) const {
  if (message == nullptr) return nullptr;
  std::lock_guard guard(Lock());
  auto [first, last] = m_index.equal_range(HashOf(*message));
  for (auto entry = first; entry != last; ++entry)
    if (GetAt(entry->second) == message) return entry->second;
  return nullptr;
}

void CSendEveryStateBuffer::FreeMessage(TaskMessage* message) {
  if (message == nullptr) return;
  // The record is reached through the message, so it goes first. The message must already be
  // unlinked, because RemoveAt reads both.
  delete RecordOf(*message);
  if (m_pool != nullptr)
    m_pool->Release(message);
  else
    CVFreeMessage(message);
}

int CSendEveryStateBuffer::WriteCount(const TaskMessage& message) const {
  std::lock_guard guard(Lock());
  const WriteStateRecord* record = RecordOf(message);
  if (record == nullptr) return 0;
  const auto found = m_writeCounts.find({message.targetTask, message.messageId, message.wParam, record->identity,
                                         message.priority, message.detail, message.extra});
  return found == m_writeCounts.end() ? 0 : found->second;
}

// Called before the message is linked, so the walk cannot drop the message being added.
void CSendEveryStateBuffer::CountWrite(const TaskMessage& message, bool fromBack) {
  if (!m_countWrites || !Counted(message)) return;
  const std::uint32_t identity = RecordOf(message)->identity;
  // The tally already includes the new message: with ten waiting it becomes 11, and six removals
  // of the same key bring it to 5, four old states and the new one.
  std::int32_t& count = m_writeCounts[{message.targetTask, message.messageId, message.wParam, identity,
                                       message.priority, message.detail, message.extra}];
  if (++count <= kWritesPerLine) {
    // Any counted insertion within its limit, even for another line, ends the burst, so the next
    // drop is logged again.
    m_inDropBurst = false;
    return;
  }
  if (!g_overflowWarned.exchange(true))
    CVTraceDebug(FormatWide(u"Warning: Buffer for send every state was exceeded (internal data: 0x%X)", identity));
  int dropped = 0;
  Node* node = fromBack ? m_list.GetLast() : m_list.GetFirst();
  while (node != nullptr && !m_list.IsDummy(node) && dropped < kWritesDroppedAtOnce) {
    // Fetched before RemoveAt unlinks the node.
    Node* next = fromBack ? node->Prev() : node->Next();
    const TaskMessage& waiting = *GetAt(node);
    if (waiting.messageId == message.messageId && waiting.targetTask == message.targetTask &&
        waiting.wParam == message.wParam && waiting.priority == message.priority && waiting.detail == message.detail &&
        ExtraWordsMatch(waiting, message) && SameIdentity(waiting, message)) {
      FreeMessage(RemoveAt(node));
      ++dropped;
    }
    node = next;
  }
  m_droppedWrites += static_cast<std::uint64_t>(dropped);
  if (dropped > 0 && !m_inDropBurst) {
    m_inDropBurst = true;
    LogLine(LogLevel::Warning,
            FormatWide(u"%s: %d older states of one line (0x%X) dropped, more than %d waited to be written "
                       u"(%llu dropped so far)",
                       m_owner, dropped, identity, kWritesPerLine, static_cast<unsigned long long>(m_droppedWrites)));
  }
}

void CSendEveryStateBuffer::UncountWrite(const TaskMessage& message) {
  if (!m_countWrites || !Counted(message)) return;
  const auto found = m_writeCounts.find({message.targetTask, message.messageId, message.wParam,
                                         RecordOf(message)->identity, message.priority, message.detail, message.extra});
  if (found == m_writeCounts.end()) return;
  // Dropping the entry at zero keeps the map to lines that still have messages waiting.
  if (--found->second <= 0) m_writeCounts.erase(found);
}

}  // namespace zorvik
