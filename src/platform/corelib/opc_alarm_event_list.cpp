/*
 * Holds a bounded, process-wide list of alarm events as an ordered map from position token to an
 * owned deep copy. The AL functions are thin wrappers over one OpcAlarmEventList, whose methods
 * each take its mutex. Reading, writing in place and stepping forward all go through At, which
 * runs the caller's function while the lock is held.
 */
#include "platform/corelib/opc_alarm_event_list.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "platform/corelib/corelib_log.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Copying is disabled because a memberwise copy would share the text pointers and both destructors
// would free them.
struct OwnedEvent {
  OpcAlarmEventRecord record;
  OwnedEvent() = default;
  OwnedEvent(const OwnedEvent&) = delete;
  OwnedEvent& operator=(const OwnedEvent&) = delete;
  ~OwnedEvent() { FreeOpcAlarmEventTexts(record); }
};

class OpcAlarmEventList {
 public:
  int Add(const OpcAlarmEventRecord& event) {
    std::lock_guard guard(m_lock);
    // Besides a full map, m_next == 0 refuses the add: the tokens have run out, and removing
    // entries does not bring them back.
    if (m_entries.size() >= static_cast<std::size_t>(kMaxOpcAlarmEvents) || m_next == 0) {
      ++m_drops;
      if (!m_inBurst)
        LogLine(LogLevel::Warning, FormatWide(u"ALAddOPCAlarmEvent: the list holds %d entries; further events are "
                                              u"dropped (%llu so far)",
                                              kMaxOpcAlarmEvents, static_cast<unsigned long long>(m_drops)));
      m_inBurst = true;
      return 0;
    }
    // Only a successful add ends the burst; removing entries alone does not re-arm the log line.
    m_inBurst = false;
    auto entry = std::make_unique<OwnedEvent>();
    CopyOpcAlarmEvent(entry->record, event);
    const int position = m_next;
    // Tokens are never reused: after the last one the list takes no more adds.
    m_next = m_next == kLastToken ? 0 : m_next + 1;
    m_entries.emplace(position, std::move(entry));
    return position;
  }
  int Remove(int position) {
    std::lock_guard guard(m_lock);
    return m_entries.erase(position) != 0 ? 1 : 0;
  }
  int Clear() {
    std::lock_guard guard(m_lock);
    const int removed = static_cast<int>(m_entries.size());
    m_entries.clear();
    return removed;
  }
  int Count() {
    std::lock_guard guard(m_lock);
    return static_cast<int>(m_entries.size());
  }
  int Head() {
    std::lock_guard guard(m_lock);
    // Tokens only grow and the map sorts by them, so the first key is the oldest entry.
    return m_entries.empty() ? 0 : m_entries.begin()->first;
  }
  // The mutex is not recursive, so a visit that called back into the list would lock it a second
  // time.
  template <typename Visit>
  int At(int& position, bool advance, Visit&& visit) {
    std::lock_guard guard(m_lock);
    const auto found = m_entries.find(position);
    if (found == m_entries.end()) return 0;
    visit(found->second->record);
    if (advance) {
      // Found under the same lock as the visit, so no add or remove can slip in between. With
      // entries 1 and 3 left, position 1 becomes 3, and 3 becomes 0.
      const auto next = std::next(found);
      position = next == m_entries.end() ? 0 : next->first;
    }
    return 1;
  }
  std::uint64_t Drops() {
    std::lock_guard guard(m_lock);
    return m_drops;
  }

 private:
  static constexpr int kLastToken = 0x7fffffff;
  std::mutex m_lock;
  std::map<int, std::unique_ptr<OwnedEvent>> m_entries;
  int m_next = 1;
  std::uint64_t m_drops = 0;
  bool m_inBurst = false;
};

OpcAlarmEventList& List() {
  static OpcAlarmEventList list;
  return list;
}

char16_t* CopyText(const char16_t* text) {
  if (text == nullptr) return nullptr;
  const std::size_t length = std::char_traits<char16_t>::length(text);
  auto* copy = new char16_t[length + 1];
  std::copy_n(text, length + 1, copy);
  return copy;
}

}  // namespace

void CopyOpcAlarmEvent(OpcAlarmEventRecord& destination, const OpcAlarmEventRecord& source) {
  // Without this, a self-copy would free the very texts it is about to copy.
  if (&destination == &source) return;
  FreeOpcAlarmEventTexts(destination);
  // Takes over all plain fields but also the source's text pointers, which the loop then replaces
  // with copies. The old texts must be freed before this line overwrites their pointers.
  destination = source;
  for (char16_t* OpcAlarmEventRecord::*text : kOpcAlarmEventTexts) destination.*text = CopyText(source.*text);
}

int ALAddOPCAlarmEvent(const OpcAlarmEventRecord& event) { return List().Add(event); }
int ALRemoveOPCAlarmEvent(int position) { return List().Remove(position); }
int ALClearOPCAlarmEventList() { return List().Clear(); }
int ALGetCountOPCAlarmEvent() { return List().Count(); }
int ALGetHeadPositionOPCAlarmEvent() { return List().Head(); }

int ALGetAtOPCAlarmEvent(int position, const OpcAlarmEventReader& read) {
  return List().At(position, false, [&](const OpcAlarmEventRecord& record) { read(record); });
}

int ALGetNextOPCAlarmEvent(int& position, const OpcAlarmEventReader& read) {
  return List().At(position, true, [&](const OpcAlarmEventRecord& record) { read(record); });
}

int ALPutAtOPCAlarmEvent(int position, const OpcAlarmEventWriter& write) {
  // The record is the list's own, so any text the writer puts in must be a new[] array: the
  // entry's destructor frees it with delete[].
  return List().At(position, false, [&](OpcAlarmEventRecord& record) { write(record); });
}

std::uint64_t ALGetDroppedOPCAlarmEvents() { return List().Drops(); }

}  // namespace zorvik
