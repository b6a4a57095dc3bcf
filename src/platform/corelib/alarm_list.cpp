/*
 * Keeps live alarms in order of arrival and finds them by position, key or rank; beside them it
 * holds the alarm groups, the source definitions and two bounded queues. Each added item gets a
 * growing number that ties its slot to the key index and the rank set. A removal only empties the
 * slot, and positions count the live slots. The free calls work on the running library's list and
 * report failure or nothing when none runs. Item pointers are good only until the item is removed,
 * so callers hold AlarmListLock while using them.
 */
#include "platform/corelib/alarm_list.h"

#include "platform/corelib/alarm_watchers.h"

#include <algorithm>

#include "platform/corelib/core_library.h"
#include "platform/corelib/opc_alarm_event_list.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

// --- Groups -----------------------------------------------------------------------------------

std::u16string CAlarmGroupRecord::Name() const {
  // Returns a copy made under the lock, so a SetName on another thread cannot change the text
  // while the caller reads it.
  std::lock_guard guard(m_nameLock);
  return m_name;
}

void CAlarmGroupRecord::SetName(std::u16string_view name) {
  std::lock_guard guard(m_nameLock);
  m_name = name;
}

// The name is cleared under its lock and the colours one by one, so the reset is not a single step
// for a thread that reads the group meanwhile.
void CAlarmGroupRecord::Reset() {
  SetName({});
  ColoursOn.store(0);
  for (auto& colour : FirstColours) colour.store(0);
  for (auto& colour : SecondColours) colour.store(0);
}

// --- Bounded queues ---------------------------------------------------------------------------

template <typename Record>
void BoundedRecordQueue<Record>::SetCapacity(std::size_t capacity) {
  std::lock_guard guard(m_lock);
  // At least 1, so that a queue can always take a record when empty. Lowering the capacity below
  // the present count discards nothing: pushes are refused until enough records are popped.
  m_capacity = std::max<std::size_t>(capacity, 1);
}

// The ring grows only when needed, up to the capacity, and reuses popped slots before that. A full
// queue refuses the new record and keeps the old ones.
template <typename Record>
bool BoundedRecordQueue<Record>::Push(Record record) {
  std::uint64_t drops = 0;
  {
    std::lock_guard guard(m_lock);
    if (m_count < m_capacity) {
      if (m_count < m_slots.size()) {
        m_slots[(m_head + m_count) % m_slots.size()] = std::move(record);
      } else {
        // All slots are in use and the ring may have wrapped, so the oldest record is turned to
        // the front before the vector grows. With 4 slots and the head at 1, slots 1, 2, 3, 0
        // become 0 to 3 and the new record takes slot 4; appending without this would put it in
        // the middle of the order.
        std::rotate(m_slots.begin(), m_slots.begin() + static_cast<std::ptrdiff_t>(m_head), m_slots.end());
        m_head = 0;
        m_slots.push_back(std::move(record));
      }
      ++m_count;
      m_inBurst = false;
      return true;
    }
    ++m_drops;
    // One log line per burst: later drops are only counted until a push succeeds and ends the
    // burst. The line itself is written after the lock is released, so logging does not hold up
    // the queue.
    if (m_inBurst) return false;
    m_inBurst = true;
    drops = m_drops;
  }
  LogLine(LogLevel::Warning, FormatWide(u"The %s queue is full (%d): records are dropped, %d so far",
                                        m_name, static_cast<int>(m_capacity), static_cast<int>(drops)));
  return false;
}

template <typename Record>
bool BoundedRecordQueue<Record>::Pop(Record& record) {
  std::lock_guard guard(m_lock);
  // Besides reporting an empty queue, this keeps the modulo below from dividing by zero while no
  // slot exists yet.
  if (m_count == 0) return false;
  record = std::move(m_slots[m_head]);
  m_head = (m_head + 1) % m_slots.size();
  --m_count;
  return true;
}

template <typename Record>
std::uint64_t BoundedRecordQueue<Record>::Drops() const {
  std::lock_guard guard(m_lock);
  return m_drops;
}

// The drop count and the burst state stay as they are, so Drops still counts from the start.
template <typename Record>
void BoundedRecordQueue<Record>::Clear() {
  std::lock_guard guard(m_lock);
  m_slots.clear();
  m_head = 0;
  m_count = 0;
}

// The member templates are defined in this source file, so a queue of another record type needs
// its own line here to link.
template class BoundedRecordQueue<CAlarmRecord>;
template class BoundedRecordQueue<OpcAlarmAck>;

// --- The list ---------------------------------------------------------------------------------

AlarmList::AlarmList()
    : m_external(u"external alarm", kDefaultMaxExternalAlarms), m_opcAcks(u"OPC alarm acknowledgement", kDefaultMaxOpcAcks) {}

// Items are appended with ever larger numbers, which keeps m_items sorted by number for
// SlotOfNumber. A key may be added twice: both items stay, and calls by key mean the newest. The
// new item is the last live one, so its position is the live count less one.
int AlarmList::Add(std::u16string_view keyText, const CAlarmRecord& record) {
  auto item = std::make_unique<CAlarmRecord>(record);
  item->KeyText = keyText;
  std::lock_guard guard(m_lock);
  const std::uint64_t number = ++m_added;
  m_byKey[std::u16string(keyText)].push_back(Indexed{number, item.get()});
  const std::uint32_t rank = RankOf(*item);
  m_ranks.emplace(rank, number);
  m_items.push_back(Entry{number, std::move(item), rank});
  m_slots.Append();
  SetChanged();
  return static_cast<int>(m_slots.Live()) - 1;
}

// Turns a position among live items into a slot; the caller holds the lock and has checked that
// the position is below the live count. A walk in order goes on from the slot read last, and other
// positions are looked up in m_slots.
std::size_t AlarmList::SlotAt(std::size_t position) {
  std::size_t slot = 0;
  if (position == m_readPosition) {
    slot = m_readSlot;
  } else if (m_readPosition != kNoSlot && position == m_readPosition + 1) {
    // The position is known to be live, so a filled slot follows and the search for it ends within
    // the vector. An Add in between does no harm, as it only appends.
    slot = m_readSlot + 1;
    while (!m_items[slot].item) ++slot;
  } else {
    slot = m_slots.SlotOf(position);
  }
  m_readPosition = position;
  m_readSlot = slot;
  return slot;
}

CAlarmRecord* AlarmList::Get(int position) {
  std::lock_guard guard(m_lock);
  if (position < 0 || static_cast<std::size_t>(position) >= m_slots.Live()) return nullptr;
  return m_items[SlotAt(static_cast<std::size_t>(position))].item.get();
}

CAlarmRecord* AlarmList::GetByKey(std::u16string_view keyText) {
  std::lock_guard guard(m_lock);
  auto found = m_byKey.find(keyText);
  return found != m_byKey.end() ? found->second.back().item : nullptr;
}

// Must run while the item is still in its entry and bears the key it was added under. The number
// picks the right item among several with one key, and a key without items is erased because
// GetByKey and RemoveByKey read the last element without checking.
void AlarmList::Unindex(const Entry& entry) {
  auto found = m_byKey.find(entry.item->KeyText.view());
  if (found == m_byKey.end()) return;
  std::erase_if(found->second, [&](const Indexed& indexed) { return indexed.number == entry.number; });
  if (found->second.empty()) m_byKey.erase(found);
}

// Takes an item out of every index and hands it to the caller, who can free it after unlocking.
// The caller holds the lock.
std::unique_ptr<CAlarmRecord> AlarmList::TakeSlot(std::size_t slot) {
  Entry& entry = m_items[slot];
  Unindex(entry);
  // Erased by the rank stored in the entry, not by a fresh RankOf: the item may have changed since
  // it was ranked, and the set holds the stored pair.
  m_ranks.erase({entry.rank, entry.number});
  std::unique_ptr<CAlarmRecord> removed = std::move(entry.item);
  m_slots.Retire(slot);
  // The remembered slot no longer matches its position after a removal.
  m_readPosition = kNoSlot;
  // Retired slots are dropped once they outnumber the live ones: a removal moves no item
  // behind it, and a walk in order skips at most as many slots as it reads.
  const std::size_t retired = m_items.size() - m_slots.Live();
  // From 100 items without removals, the 65th removal compacts (65 retired, 35 live); from 200 it
  // is the 101st (101 against 99). The minimum of 64 spares short lists frequent compacting.
  // Erasing keeps the order by number, and the remembered slot was already dropped above.
  if (retired > 64 && retired > m_slots.Live()) {
    std::erase_if(m_items, [](const Entry& kept) { return !kept.item; });
    m_slots.Reset(m_items.size());
  }
  SetChanged();
  return removed;
}

bool AlarmList::Remove(int position) {
  std::unique_ptr<CAlarmRecord> removed;
  {
    std::lock_guard guard(m_lock);
    if (position < 0 || static_cast<std::size_t>(position) >= m_slots.Live()) return false;
    removed = TakeSlot(SlotAt(static_cast<std::size_t>(position)));
  }
  return true;  // the item is freed here, outside the lock
}

bool AlarmList::RemoveByKey(std::u16string_view keyText) {
  std::unique_ptr<CAlarmRecord> removed;
  {
    std::lock_guard guard(m_lock);
    auto found = m_byKey.find(keyText);
    if (found == m_byKey.end()) return false;
    removed = TakeSlot(SlotOfNumber(found->second.back().number));
  }
  return true;
}

// Binary search over the numbers. Retired entries keep theirs, so the order holds, but their
// missing item makes them count as not found.
std::size_t AlarmList::SlotOfNumber(std::uint64_t number) const {
  const auto at = std::lower_bound(m_items.begin(), m_items.end(), number,
                                   [](const Entry& entry, std::uint64_t wanted) { return entry.number < wanted; });
  if (at == m_items.end() || at->number != number || !at->item) return kNoSlot;
  return static_cast<std::size_t>(at - m_items.begin());
}

// The set is ordered by rank, so a rank cannot be changed inside it: the old pair goes and a new
// one comes in. The entry's copy has to change with it, or a later erase would miss the pair.
void AlarmList::Rerank(Entry& entry) {
  const std::uint32_t rank = RankOf(*entry.item);
  if (rank == entry.rank) return;
  m_ranks.erase({entry.rank, entry.number});
  entry.rank = rank;
  m_ranks.emplace(rank, entry.number);
}

// Returns the position of the item with the highest rank, the newest among equals, or -1 for an
// empty list. Only ranks that fell are noticed here; an item whose rank rose in place stays hidden
// further down until RerankByKey is called for it.
int AlarmList::ChooseLast() {
  std::lock_guard guard(m_lock);
  // An entry ranked above its item fell in place: ranked anew until the best one holds.
  while (!m_ranks.empty()) {
    const auto best = std::prev(m_ranks.end());
    // Found without a check, since the rank set holds live items only: TakeSlot and Clear remove
    // the pairs along with the items.
    const std::size_t slot = SlotOfNumber(best->second);
    Entry& entry = m_items[slot];
    if (RankOf(*entry.item) == best->first) return static_cast<int>(m_slots.PositionOf(slot));
    Rerank(entry);
  }
  return -1;
}

void AlarmList::RerankByKey(std::u16string_view keyText) {
  std::lock_guard guard(m_lock);
  const auto found = m_byKey.find(keyText);
  if (found == m_byKey.end()) return;
  const std::size_t slot = SlotOfNumber(found->second.back().number);
  if (slot != kNoSlot) Rerank(m_items[slot]);
}

int AlarmList::Count() {
  std::lock_guard guard(m_lock);
  return static_cast<int>(m_slots.Live());
}

// m_added is not reset, so a number is not given out again after a clear.
void AlarmList::Clear() {
  std::lock_guard guard(m_lock);
  m_items.clear();
  m_slots.Reset(0);
  m_readPosition = kNoSlot;
  m_byKey.clear();
  m_ranks.clear();
  SetChanged();
}

// The highest group number in use, not how many groups exist: with groups 2 and 7 alone it returns
// 7.
int AlarmList::GroupCount() {
  std::lock_guard guard(m_groupLock);
  return m_groups.empty() ? 0 : m_groups.rbegin()->first;
}

CAlarmGroupRecord* AlarmList::Group(int number, bool create) {
  if (number < 1 || number > 4095) return nullptr;
  std::lock_guard guard(m_groupLock);
  auto found = m_groups.find(number);
  if (found != m_groups.end()) return found->second.get();
  if (!create) return nullptr;
  // Each record has its own allocation, so pointers handed out earlier stay valid when more groups
  // are added.
  return m_groups.emplace(number, std::make_unique<CAlarmGroupRecord>(number)).first->second.get();
}

std::uint32_t AlarmList::AddSourceDefinition(const CAlarmSourceDefinition& definition) {
  std::lock_guard guard(m_definitionLock);
  if (m_definitions.size() >= kMaxSourceDefinitions) {
    LogLine(LogLevel::Error, FormatWide(u"The alarm source definitions are full (%d): one more is refused",
                                        static_cast<int>(kMaxSourceDefinitions)));
    return 0;
  }
  m_definitions.push_back(definition);
  // The handle is the index plus one, which leaves 0 free to mean refused: the first definition
  // gets 1 and is read back from index 0.
  return static_cast<std::uint32_t>(m_definitions.size());
}

bool AlarmList::GetSourceDefinition(std::uint32_t handle, CAlarmSourceDefinition& definition) {
  std::lock_guard guard(m_definitionLock);
  if (handle == 0 || handle > m_definitions.size()) return false;
  definition = m_definitions[handle - 1];
  return true;
}

bool AlarmList::MarkSourceDefinitionAcknowledged(std::uint32_t handle) {
  std::lock_guard guard(m_definitionLock);
  if (handle == 0 || handle > m_definitions.size()) return false;
  m_definitions[handle - 1].Acknowledged = true;
  return true;
}

// Without a running library nothing is locked and the destructor has nothing to release; calls
// made under the lock must then still cope with a null item.
AlarmListLock::AlarmListLock() {
  if (CoreLibrary* library = RunningCoreLibrary(u"AlarmListLock")) {
    m_lock = &library->Alarms().Lock();
    m_lock->lock();
  }
}

AlarmListLock::~AlarmListLock() {
  if (m_lock != nullptr) m_lock->unlock();
}

// --- The calls --------------------------------------------------------------------------------

namespace {

AlarmList* Alarms(std::u16string_view operation) {
  CoreLibrary* library = RunningCoreLibrary(operation);
  return library != nullptr ? &library->Alarms() : nullptr;
}

}  // namespace

int ALAddAlarmItem(std::u16string_view keyText, const CAlarmRecord& record) {
  AlarmList* list = Alarms(u"ALAddAlarmItem");
  if (list == nullptr) return -1;
  const int position = list->Add(keyText, record);
  // Watchers are told after Add has returned, and they get the caller's record, not the stored
  // copy whose KeyText was set to `keyText`.
  NotifyAlarmWatchers(record);
  return position;
}

CAlarmRecord* ALGetAlarmItem(int position) {
  AlarmList* list = Alarms(u"ALGetAlarmItem");
  return list != nullptr ? list->Get(position) : nullptr;
}

CAlarmRecord* ALGetAlarmItemByKey(std::u16string_view keyText, int) {
  AlarmList* list = Alarms(u"ALGetAlarmItemByKey");
  return list != nullptr ? list->GetByKey(keyText) : nullptr;
}

int ALGetListAlarmSize() {
  AlarmList* list = Alarms(u"ALGetListAlarmSize");
  return list != nullptr ? list->Count() : 0;
}

// Holds the lock from lookup to copy, so the caller needs no lock of its own and the copy outlives
// the item's removal. On 0 `copy` is unchanged.
int ALGetAlarmItemSafe(int position, CAlarmRecord& copy) {
  AlarmList* list = Alarms(u"ALGetAlarmItemSafe");
  if (list == nullptr) return 0;
  std::lock_guard guard(list->Lock());
  const CAlarmRecord* item = list->Get(position);
  if (item == nullptr) return 0;
  copy = *item;
  return 1;
}

int ALRemoveAlarmItem(int position) {
  AlarmList* list = Alarms(u"ALRemoveAlarmItem");
  return list != nullptr && list->Remove(position) ? 1 : 0;
}

int ALRemoveAlarmItemByKey(std::u16string_view keyText) {
  AlarmList* list = Alarms(u"ALRemoveAlarmItemByKey");
  return list != nullptr && list->RemoveByKey(keyText) ? 1 : 0;
}

int ALChooseLastAlarm() {
  AlarmList* list = Alarms(u"ALChooseLastAlarm");
  return list != nullptr ? list->ChooseLast() : -1;
}

void ALRerankAlarmItem(std::u16string_view keyText) {
  if (AlarmList* list = Alarms(u"ALRerankAlarmItem")) list->RerankByKey(keyText);
}

// For changes made in place through an item pointer, which the list cannot see; adding, removing
// and clearing mark the change themselves.
void ALSetAlarmChanged() {
  if (AlarmList* list = Alarms(u"ALSetAlarmChanged")) list->SetChanged();
}

std::uint64_t ALGetAlarmChanges() {
  AlarmList* list = Alarms(u"ALGetAlarmChanges");
  return list != nullptr ? list->Changes() : 0;
}

std::uint32_t ALListAlarmChanged() {
  // The remainder runs from 0 to 0xFFFFFFFE, so 0xFFFFFFFF is never returned: a count of
  // 4294967295 gives 0, where plain truncation would give 0xFFFFFFFF.
  return static_cast<std::uint32_t>(ALGetAlarmChanges() % 0xFFFFFFFFu);
}

// Changes only the first match in list order and returns 1. The lock covers the whole walk, so the
// count and positions hold. A null `comment` leaves the item's comment alone, while an empty one
// overwrites it.
int ALSetRemoteAckUser(const TagAddressKey& key, bool unacknowledgedOnly, std::u16string_view user,
                       const std::u16string_view* comment) {
  AlarmList* list = Alarms(u"ALSetRemoteAckUser");
  if (list == nullptr) return 0;
  std::lock_guard guard(list->Lock());
  const int count = list->Count();
  for (int i = 0; i < count; ++i) {
    CAlarmRecord* item = list->Get(i);
    if (item == nullptr || !(item->Key == key)) continue;
    if (unacknowledgedOnly && item->Flags.Unacknowledged() == 0) continue;
    item->Flags.SetKeepUser(1);
    item->User = user;
    if (comment != nullptr) item->Comment = *comment;
    list->SetChanged();
    return 1;
  }
  return 0;
}

void ALFreeMessageAndSelection(CAlarmRecord& record) {
  record.Message.FreeBuffer();
  record.Message = u"";
  record.SetSelection({});
}

void ALSetAlrItemMessage(CAlarmRecord& record, std::u16string_view text) { record.Message = text; }

CAlarmGroupRecord* ALSetGroup(int group) {
  AlarmList* list = Alarms(u"ALSetGroup");
  return list != nullptr ? list->Group(group, true) : nullptr;
}

CAlarmGroupRecord* ALGetGroup(int group) {
  AlarmList* list = Alarms(u"ALGetGroup");
  return list != nullptr ? list->Group(group, false) : nullptr;
}

int ALGetGroupCount() {
  AlarmList* list = Alarms(u"ALGetGroupCount");
  return list != nullptr ? list->GroupCount() : 0;
}

// Creates the group if it does not exist yet; 0 means a number outside 1 to 4095 or no running
// library.
int ALSetGroupName(int group, std::u16string_view name) {
  CAlarmGroupRecord* record = ALSetGroup(group);
  if (record == nullptr) return 0;
  record->SetName(name);
  return 1;
}

void ALInitAlarmGroup(CAlarmGroupRecord* record) {
  if (record != nullptr) record->Reset();
}

std::uint32_t ALAddSourceDefinition(const CAlarmSourceDefinition& definition) {
  AlarmList* list = Alarms(u"ALAddSourceDefinition");
  return list != nullptr ? list->AddSourceDefinition(definition) : 0;
}

int ALGetSourceDefinition(std::uint32_t handle, CAlarmSourceDefinition& definition) {
  AlarmList* list = Alarms(u"ALGetSourceDefinition");
  return list != nullptr && list->GetSourceDefinition(handle, definition) ? 1 : 0;
}

int ALMarkSourceDefinitionAcknowledged(std::uint32_t handle) {
  AlarmList* list = Alarms(u"ALMarkSourceDefinitionAcknowledged");
  return list != nullptr && list->MarkSourceDefinitionAcknowledged(handle) ? 1 : 0;
}

int ALDequeueExternalAlarm(CAlarmRecord& record, int, int) {
  AlarmList* list = Alarms(u"ALDequeueExternalAlarm");
  return list != nullptr && list->External().Pop(record) ? 1 : 0;
}

int ALEnqueueOpcAlarmAck(std::u16string_view keyText, std::u16string_view comment) {
  AlarmList* list = Alarms(u"ALEnqueueOpcAlarmAck");
  return list != nullptr && list->OpcAcks().Push(OpcAlarmAck{std::u16string(keyText), std::u16string(comment)}) ? 1
                                                                                                                : 0;
}

// Both buffers must have room for `size` characters. The acknowledgement has left the queue before
// it is copied, so it cannot be fetched again with a larger buffer.
int ALDequeueOpcAlarmAck(char16_t* keyText, char16_t* comment, int size) {
  std::u16string key;
  std::u16string text;
  if (ALDequeueOpcAlarmAck(key, text) == 0) return 0;
  CopyToBuffer(key, keyText, size);
  CopyToBuffer(text, comment, size);
  return 1;
}

int ALDequeueOpcAlarmAck(std::u16string& keyText, std::u16string& comment) {
  AlarmList* list = Alarms(u"ALDequeueOpcAlarmAck");
  OpcAlarmAck ack;
  if (list == nullptr || !list->OpcAcks().Pop(ack)) return 0;
  keyText = std::move(ack.key);
  comment = std::move(ack.comment);
  return 1;
}

// Clears the OPC event list even when no library runs. The result counts only the alarm items
// removed, not the events or the waiting acknowledgements.
int ALRemoveAllOPCAlarmEvent() {
  ALClearOPCAlarmEventList();
  AlarmList* list = Alarms(u"ALRemoveAllOPCAlarmEvent");
  if (list == nullptr) return 0;
  list->OpcAcks().Clear();
  std::lock_guard guard(list->Lock());
  int removed = 0;
  // Backwards, because a removal moves down the positions behind it: with OPC items at 1 and 3,
  // taking out 3 first leaves 1 where it was. Under the lock each position stays below the count,
  // so Get returns an item.
  for (int position = list->Count(); position-- > 0;) {
    if (list->Get(position)->SourceKind != kAlarmSourceOpc) continue;
    list->Remove(position);
    ++removed;
  }
  return removed;
}

}  // namespace zorvik
