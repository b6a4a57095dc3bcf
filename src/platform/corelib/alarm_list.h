// The core library's alarm engine: the active-alarm list, the alarm groups' records, and the
// queues of external alarms and of OPC acknowledgements.
//
// Contract:
// - The list holds owned copies, by position (0 the oldest) and by key text. ALAddAlarmItem
//   copies the record and stores the key text in the copy; the caller keeps its own record.
//   Several items may share a key: the key finds the newest of them.
// - Items belong to the list. Only the alarm task changes items in place or removes them, and
//   it does so holding AlarmListLock, as every other thread does while it reads an item it got
//   from ALGetAlarmItem or ALGetAlarmItemByKey: a pointer is valid only while that lock is
//   held (or, for the alarm task, until it removes the item). The AL* calls take the lock
//   themselves; it is recursive.
// - The list keeps its items ranked by (unacknowledged, priority) so that the item to show as
//   the last alarm is found without a walk. An item whose rank falls in place (an
//   acknowledgement) needs nothing; one whose rank rises in place (an external report that
//   makes it unacknowledged again or raises its priority) MUST be told with ALRerankAlarmItem
//   before the next ALChooseLastAlarm.
// - Group records live as long as the library; their words are atomic and their names locked,
//   so readers need no lock.
// - The external-alarm and OPC-acknowledgement queues are bounded ([Alarm] MaxExternalAlarms
//   and MaxOpcAcks of the core settings): a record that does not fit is dropped, counted, and
//   the first drop of a burst (until a record gets in again) writes one log line.
// - Thread-safe: every call may come from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/records/alarm_event_records.h"
#include "util/live_slot_index.h"

namespace zorvik {

// The core library's record of one alarm group, filled by the alarm task from its worksheet.
class CAlarmGroupRecord {
 public:
  enum Colour { kActive, kAcknowledged, kNormalized };

  explicit CAlarmGroupRecord(int number) : m_number(number) {}
  int Number() const { return m_number; }
  std::u16string Name() const;
  void SetName(std::u16string_view name);
  // 1 when the group's colours are on.
  std::atomic<std::uint32_t> ColoursOn{0};
  std::array<std::atomic<std::uint32_t>, 3> FirstColours{};
  std::array<std::atomic<std::uint32_t>, 3> SecondColours{};
  // Back to a new record: no name, colours off and 0.
  void Reset();

 private:
  const int m_number;
  mutable std::mutex m_nameLock;
  std::u16string m_name;
};

// The settings of an external alarm source, which its records name by handle (from 1) in
// place of a group worksheet.
struct CAlarmSourceDefinition {
  bool Beep = false;
  bool Save = true;
  bool List = true;
  bool RecordAck = true;
  bool RecordNorm = true;
  // The counter tags of its listed and of its listed unacknowledged items (unset: none).
  TagAddressKey CountTag{};
  TagAddressKey UnackedTag{};
  // Set once an alarm of the source has been acknowledged.
  bool Acknowledged = false;
};
inline constexpr std::size_t kMaxSourceDefinitions = 4096;

// A queue of records that never grows past its capacity; see the contract above.
template <typename Record>
class BoundedRecordQueue {
 public:
  explicit BoundedRecordQueue(std::u16string_view name, std::size_t capacity) : m_name(name), m_capacity(capacity) {}
  void SetCapacity(std::size_t capacity);
  bool Push(Record record);
  bool Pop(Record& record);
  std::uint64_t Drops() const;
  void Clear();

 private:
  const std::u16string m_name;
  mutable std::mutex m_lock;
  // A ring that grows up to the capacity and keeps its slots: a record costs no allocation.
  std::vector<Record> m_slots;
  std::size_t m_head = 0;
  std::size_t m_count = 0;
  std::size_t m_capacity;
  std::uint64_t m_drops = 0;
  bool m_inBurst = false;
};

// An OPC alarm acknowledgement on its way to the OPC client that raised the alarm.
struct OpcAlarmAck {
  std::u16string key;
  std::u16string comment;
};

inline constexpr int kDefaultMaxExternalAlarms = 10000;
inline constexpr int kDefaultMaxOpcAcks = 1000;

class AlarmList {
 public:
  AlarmList();

  std::recursive_mutex& Lock() { return m_lock; }

  int Add(std::u16string_view keyText, const CAlarmRecord& record);
  CAlarmRecord* Get(int position);
  CAlarmRecord* GetByKey(std::u16string_view keyText);
  bool Remove(int position);
  bool RemoveByKey(std::u16string_view keyText);
  int Count();
  void Clear();
  // See ALChooseLastAlarm and ALRerankAlarmItem.
  int ChooseLast();
  void RerankByKey(std::u16string_view keyText);
  void SetChanged() { m_changes.fetch_add(1, std::memory_order_acq_rel); }
  std::uint64_t Changes() const { return m_changes.load(std::memory_order_acquire); }

  CAlarmGroupRecord* Group(int number, bool create);
  // The highest group number that has a record; 0 for none.
  int GroupCount();

  std::uint32_t AddSourceDefinition(const CAlarmSourceDefinition& definition);
  bool GetSourceDefinition(std::uint32_t handle, CAlarmSourceDefinition& definition);
  bool MarkSourceDefinitionAcknowledged(std::uint32_t handle);

  BoundedRecordQueue<CAlarmRecord>& External() { return m_external; }
  BoundedRecordQueue<OpcAlarmAck>& OpcAcks() { return m_opcAcks; }

 private:
  // Items keep the order of their adds, so their add numbers find their slots by halving. A
  // removed item leaves its slot retired (no item) until retired slots outnumber live ones.
  struct Entry {
    std::uint64_t number;
    std::unique_ptr<CAlarmRecord> item;
    std::uint32_t rank;  // as last ranked: never below the item's, unless it was told
  };
  static constexpr std::size_t kNoSlot = SIZE_MAX;
  static std::uint32_t RankOf(const CAlarmRecord& item) {
    return item.Flags.Unacknowledged() << 10 | item.Flags.Priority();
  }
  // The slot of the listed item added as `number`; kNoSlot when there is none.
  std::size_t SlotOfNumber(std::uint64_t number) const;
  // The slot of the item at `position` (< Count()).
  std::size_t SlotAt(std::size_t position);
  // Takes the item out of the lists; the caller holds the lock.
  std::unique_ptr<CAlarmRecord> TakeSlot(std::size_t slot);
  void Rerank(Entry& entry);
  struct Indexed {
    std::uint64_t number;
    CAlarmRecord* item;
  };
  void Unindex(const Entry& entry);

  std::recursive_mutex m_lock;
  std::vector<Entry> m_items;  // by slot
  LiveSlotIndex m_slots;
  // The last position read and its slot, so a walk in order costs no search per item.
  std::size_t m_readPosition = kNoSlot;
  std::size_t m_readSlot = 0;
  std::uint64_t m_added = 0;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::u16string_view key) const { return std::hash<std::u16string_view>{}(key); }
  };
  // By key text; the newest item of a key last.
  std::unordered_map<std::u16string, std::vector<Indexed>, KeyHash, std::equal_to<>> m_byKey;
  // (rank, add number): the last is the item to show, once its rank is confirmed.
  std::set<std::pair<std::uint32_t, std::uint64_t>> m_ranks;
  std::atomic<std::uint64_t> m_changes{0};

  std::mutex m_groupLock;
  std::map<int, std::unique_ptr<CAlarmGroupRecord>> m_groups;

  std::mutex m_definitionLock;
  std::vector<CAlarmSourceDefinition> m_definitions;

  BoundedRecordQueue<CAlarmRecord> m_external;
  BoundedRecordQueue<OpcAlarmAck> m_opcAcks;
};

// Holds the running library's list lock for a scope (see the contract).
class AlarmListLock {
 public:
  AlarmListLock();
  ~AlarmListLock();
  AlarmListLock(const AlarmListLock&) = delete;
  AlarmListLock& operator=(const AlarmListLock&) = delete;

 private:
  std::recursive_mutex* m_lock = nullptr;
};

// --- The calls of the running library -----------------------------------------------------
// The position of the new item (the last), -1 without a running library.
int ALAddAlarmItem(std::u16string_view keyText, const CAlarmRecord& record);
// Null when there is no such item.
CAlarmRecord* ALGetAlarmItem(int position);
// `flags` is accepted for the callers' form.
CAlarmRecord* ALGetAlarmItemByKey(std::u16string_view keyText, int flags = 0);
int ALGetListAlarmSize();
// A copy of the item at `position` made under the list's lock, for threads other than the
// alarm task; nonzero when there is one.
int ALGetAlarmItemSafe(int position, CAlarmRecord& copy);
// Nonzero when an item was removed.
int ALRemoveAlarmItem(int position);
int ALRemoveAlarmItemByKey(std::u16string_view keyText);
// The position of the item to show as the last alarm, -1 for an empty list: the last of the
// unacknowledged items of the highest priority; without unacknowledged items the last of the
// highest priority.
int ALChooseLastAlarm();
// The newest item of the key rose in rank in place (see the contract).
void ALRerankAlarmItem(std::u16string_view keyText);
// Tells the list's readers that items changed in place; they compare ALGetAlarmChanges.
void ALSetAlarmChanged();
std::uint64_t ALGetAlarmChanges();
// The change tick of the list: another value after every add, removal or change in place.
// Never 0xFFFFFFFF, which a reader keeps for "not seen yet".
std::uint32_t ALListAlarmChanged();
// A remote acknowledgement's user (and comment, when given) go into the first item of the
// tag `key` (its ten bytes), with bit 24 of its flags set so that the acknowledgement keeps
// them; with `unacknowledgedOnly` only an unacknowledged item is taken. Done under the list's
// lock; nonzero when an item was found.
int ALSetRemoteAckUser(const TagAddressKey& key, bool unacknowledgedOnly, std::u16string_view user,
                       const std::u16string_view* comment);

// Frees the message and selection of a record the caller owns.
void ALFreeMessageAndSelection(CAlarmRecord& record);
void ALSetAlrItemMessage(CAlarmRecord& record, std::u16string_view text);

// The group's record (1 to 4095); ALSetGroup makes it when it does not exist, ALGetGroup
// answers null then.
CAlarmGroupRecord* ALSetGroup(int group);
CAlarmGroupRecord* ALGetGroup(int group);
// The highest group number that has a record (groups below it may have none).
int ALGetGroupCount();
// Nonzero when the group has a record (made if needed).
int ALSetGroupName(int group, std::u16string_view name);
void ALInitAlarmGroup(CAlarmGroupRecord* record);

// The handle of a new source definition; 0 when kMaxSourceDefinitions are made (logged).
std::uint32_t ALAddSourceDefinition(const CAlarmSourceDefinition& definition);
// Nonzero, with the definition copied, for a handle that names one.
int ALGetSourceDefinition(std::uint32_t handle, CAlarmSourceDefinition& definition);
// Nonzero when the handle names a definition, which is then marked acknowledged.
int ALMarkSourceDefinitionAcknowledged(std::uint32_t handle);

// External alarms, queued by ALEnqueueExternalAlarm (alarm_event_engine.h) for the alarm
// task: nonzero when one was taken. The reserved arguments are accepted for the callers' form.
int ALDequeueExternalAlarm(CAlarmRecord& record, int reserved1 = 0, int reserved2 = 0);
// OPC acknowledgements for the OPC client: nonzero when queued / taken; the texts go into the
// caller's buffers of `size` characters each.
int ALEnqueueOpcAlarmAck(std::u16string_view keyText, std::u16string_view comment);
int ALDequeueOpcAlarmAck(char16_t* keyText, char16_t* comment, int size);
// The same, the texts whole.
int ALDequeueOpcAlarmAck(std::u16string& keyText, std::u16string& comment);
// Removes every OPC alarm item (source kind 1) from the list, drops the waiting OPC
// acknowledgements and empties the list of OPC alarms and events (opc_alarm_event_list.h);
// the number of alarm items removed.
int ALRemoveAllOPCAlarmEvent();

}  // namespace zorvik
