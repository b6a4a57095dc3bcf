// The tags database behind the DB*/CV* tag functions: immutable definitions, one value slot
// per element and member, and the records armed on them.
//
// Each slot has its own lock, so writers on different elements never meet; a slot fills one
// cache line, so they do not even share one. Tag-change messages are posted under the slot
// lock, which keeps the posts of one element in the order of its changes (slot lock, then
// queue lock: nothing takes them the other way round).
#pragma once

#include <atomic>
#include <cstddef>
#include <array>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/spin_lock.h"
#include "platform/corelib/tag_alarm_settings.h"
#include "platform/corelib/tag_list.h"
#include "platform/corelib/task_queues.h"
#include "util/no_case_hash.h"

namespace zorvik {

// Evaluates an array index that is not a number ("Tank[Line+1]"); empty when it cannot.
using IndexEvaluator = std::function<std::optional<int>(std::u16string_view expression)>;

// The fields of an element besides its value and quality, as numbers: 2 to 12 reals (11 and 12
// the range low and high), 13 to 23, 58 and 68 to 72 integers (14 and 16 the alarm fields).
// The index of a field's storage, -1 for a field that does not exist.
inline constexpr std::size_t kStoredFieldCount = 28;
int StoredFieldIndex(std::uint32_t field);
// The type a field reads and writes as.
TagType FieldType(std::uint32_t field);

// A value to write, as the writer gave it: a number or a text.
struct WriteInput {
  bool isText = false;
  double number = 0;
  std::u16string_view text;
};

// Quality and time stamp of a write: given by the Ex forms; otherwise the quality is kept and
// the time of a change is stamped.
// `force`: an unchanged write posts too, its message id marked with kForcedWriteBit.
struct WriteStamp {
  std::optional<std::uint16_t> quality;
  std::optional<FileTime> time;
  bool force = false;
};

// The text form of a number value ("%.15g": integers without a fraction).
std::u16string NumberToTagText(double value);
// A whole text (blanks around allowed) read as a number; empty when it is none.
std::optional<double> TagTextToNumber(std::u16string_view text);

// How an armed record posts: coalesced (see kEventCoalesce), and whether a change that the
// record's own target task wrote posts at all (see kEventSkipOwnWrites).
struct EventArmOptions {
  bool coalesce = false;
  bool skipOwnWrites = false;
};

class TagDatabase {
 public:
  TagDatabase(const TagListSpec& spec, TaskQueues& queues);
  ~TagDatabase();
  TagDatabase(const TagDatabase&) = delete;
  TagDatabase& operator=(const TagDatabase&) = delete;

  // `operation` names the calling function in the log line of a failure; empty: no line.
  // With `reason`, a failure is not logged but described there ("'Levl': no such tag").
  std::optional<TagAddressKey> Lookup(std::u16string_view name, const IndexEvaluator& evaluator,
                                      std::u16string_view operation, std::u16string* reason = nullptr) const;
  std::optional<std::u16string> NameOf(const TagAddressKey& key,
                                       std::u16string_view operation) const;
  // The same name into `name`, whose room is reused: false when there is no such element.
  bool NameOf(const TagAddressKey& key, std::u16string& name, std::u16string_view operation) const;

  const TagDefinition* Definition(int tagNumber) const;  // null when there is no such tag
  // The setting of an existing element: its member line's (of a class tag), else its tag line's;
  // null when neither has one.
  const std::u16string* ElementSetting(const TagAddressKey& key, std::u16string_view settingName) const;
  // What the tag's setting "used" says (kTagUsed... in corelib_tags.h); 0 for no such tag.
  int Usage(int tagNumber) const;
  // Replaces that for the run (a client marking a tag); false for no such tag or another value.
  bool SetUsage(int tagNumber, int usage);
  const TagClassSpec* Class(int classNumber) const;      // null when there is no such class
  int ClassCount() const { return static_cast<int>(m_classes.size()); }
  int FindClass(std::u16string_view name) const;         // 0 when none
  int TotalCount() const { return static_cast<int>(m_tags.size()) - 1; }
  int SharedCount() const { return m_sharedCount; }

  // An existing element: the tag's definition and, for a value element, a snapshot.
  bool Find(const TagAddressKey& key, const TagDefinition** definition, TagRecord* record,
            std::u16string_view operation) const;
  std::optional<TagType> TypeOf(const TagAddressKey& key, std::u16string_view operation) const;
  bool Read(const TagAddressKey& key, TagRecord& record, std::u16string_view operation) const;
  // The number that Read's record gives (a text value converted, 0 when it is no number),
  // without copying the record.
  bool ReadNumber(const TagAddressKey& key, double& value, std::u16string_view operation) const;
  // ReadNumber of keys[i] into values[i] (spans of one length; 0 for a key that names nothing),
  // the keys looked up in one pass; the number of keys that named an element.
  int ReadNumbers(std::span<const TagAddressKey> keys, std::span<double> values, std::u16string_view operation) const;
  bool Write(const TagAddressKey& key, const WriteInput& input, const WriteStamp& stamp,
             int writerTask, std::u16string_view operation);
  bool SetQuality(const TagAddressKey& key, std::uint16_t quality, int writerTask,
                  std::u16string_view operation);
  bool SetTimeStamp(const TagAddressKey& key, FileTime time, std::u16string_view operation);

  bool Arm(const TagAddressKey& key, const TaskMessage& record, std::u16string_view operation,
           EventArmOptions options = {});
  // Arm for each pair in order, with each one's success in it; the number armed.
  int Arm(std::span<EventToArm> events, std::u16string_view operation, EventArmOptions options = {});
  bool Disarm(const TagAddressKey& key, const TaskMessage& record, std::u16string_view operation);
  // Removes every record that a task of that generation had armed for its queue.
  void DisarmTask(int taskId, MessageQueue::Generation generation);

  bool SetOnScreen(const TagAddressKey& key, bool on, std::u16string_view operation);
  bool IsOnScreen(const TagAddressKey& key, std::u16string_view operation) const;

 private:
  struct ArmedEvent {
    TaskMessage record;
    std::uint32_t field;
    MessageQueue::Generation generation;  // of the target task when it was armed
    EventArmOptions options;
  };
  // What few elements need, kept apart so that a slot stays one cache line: the records
  // armed on the element and the fields of the element.
  struct ElementExtras {
    std::vector<ArmedEvent> events;
    std::array<double, kStoredFieldCount> fields{};
  };
  struct alignas(64) Slot {
    SpinLock lock;
    std::uint16_t quality = kQualityGood;
    // Written under the lock; a read of the number alone needs no lock, so that samplers
    // reading many elements neither wait for writers nor dirty each element's line.
    std::atomic<double> number = 0;
    FileTime timeStamp;
    std::unique_ptr<ElementExtras> extras;  // null until a record is armed or a field written
    std::u16string text;

    bool HasEvents() const { return extras && !extras->events.empty(); }
    ElementExtras& Extras() {
      if (!extras) extras = std::make_unique<ElementExtras>();
      return *extras;
    }
  };
  struct Tag {
    TagDefinition definition;
    const TagClassSpec* cls = nullptr;
    std::size_t firstSlot = 0;
    std::size_t slotsPerPosition = 1;
    // Of the tag, or of each member for a class tag: read once from the tag-list settings.
    std::vector<ParsedTagSettings> settings;
    std::atomic<int> usage{kTagUsedByTasks};
    mutable std::atomic<int> screenMarks{0};
  };
  // What a key must name: a value (field 0), a value with any field (events), or any
  // existing element (names, definitions; a class tag's whole element included).
  enum class Need { Value, ValueOrField, Element };
  struct Element {
    Tag* tag = nullptr;
    Slot* slot = nullptr;  // null for a whole class element
    TagType type = TagType::Integer;  // of what the key names: the value or a field
    std::uint32_t field = 0;
  };

  // Why a key names no element of the kind needed.
  enum class KeyFault { None, NoTag, PastArray, NoMember, NotClass, NoField, FieldNotValue, WholeClass };

  void AddTag(int number, TagDefinition definition, const TagClassSpec* cls);
  // The element a key names, or empty with a log line. The search and its report are apart so
  // that the search stays small enough to inline into every read and write.
  std::optional<Element> Resolve(const TagAddressKey& key, Need need,
                                 std::u16string_view operation) const;
  KeyFault Locate(const TagAddressKey& key, Need need, Element& element) const;
  [[gnu::cold]] void ReportFault(KeyFault fault, const TagAddressKey& key,
                                 std::u16string_view operation) const;
  // Under the slot's lock, after the value: the quality and time stamp of a write, and its posts.
  void Stamp(Slot& slot, TagType type, bool valueChanged, const WriteStamp& stamp, int writerTask);
  // Under the slot's lock: posts the armed records that a change concerns. `field` is what
  // changed: the value (the quality perhaps with it), the quality alone, or another field.
  void PostChange(const Slot& slot, TagType type, std::uint32_t field, bool qualityChanged,
                  int writerTask, bool forced = false);
  bool WriteField(const TagAddressKey& key, const Element& element, const WriteInput& input,
                  int writerTask, std::u16string_view operation);
  bool SetQuality(Slot& slot, TagType type, std::uint16_t quality, int writerTask);
  // The settings of the member (or the tag) an element belongs to.
  static const ParsedTagSettings& SettingsOf(const Tag& tag, const TagAddressKey& key);
  AlarmElementState* AlarmStateOf(const Slot& slot) const {
    return m_alarmStates[static_cast<std::size_t>(&slot - m_slots.get())].get();
  }
  // Under the slot's lock: the number of the value or of another field of the element.
  double NumberOf(const Slot& slot, std::uint32_t field) const;
  // ReadNumber's value of an element.
  double NumberOf(const Element& element) const;
  // The alarm fields 14 and 16 of an element with alarms live in its alarm state.
  static std::optional<double> ReadAlarmField(const AlarmElementState& state, std::uint32_t field);
  bool WriteAlarmField(const TagAddressKey& key, Slot& slot, AlarmElementState& state, std::uint32_t field,
                       double number, TagType valueType, int writerTask, std::u16string_view operation);
  // A write of 0 to field 14 from anyone but the alarm task: its request to acknowledge.
  bool RequestAcknowledgement(const TagAddressKey& key, std::u16string_view operation);

  TaskQueues& m_queues;
  std::vector<TagClassSpec> m_classes;
  std::vector<std::unique_ptr<Tag>> m_tags;  // by tag number; null where no tag has it
  std::unordered_map<std::u16string, int, NoCaseHash, NoCaseEqual> m_byName;
  std::unique_ptr<Slot[]> m_slots;
  std::unique_ptr<std::unique_ptr<AlarmElementState>[]> m_alarmStates;  // by slot; null: no alarms
  std::size_t m_slotCount = 0;
  int m_sharedCount = 0;
  // The slots on which records were armed for one target task, so that its end finds them. A
  // slot may stand in the list more than once; the list is made unique whenever it has doubled
  // (a set with a node per slot cost more than the rest of a set-up that arms thousands).
  struct ArmedSlots {
    std::vector<Slot*> slots;
    std::size_t sorted = 0;  // slots before this one are in order and unique
    std::size_t compactAt = 64;
    void Add(Slot* slot) { slots.push_back(slot); }
    // Called once a batch is listed: only the slots added since the last time are sorted.
    void CompactIfDue();
  };
  std::mutex m_armedLock;
  std::unordered_map<int, ArmedSlots> m_armedByTask;
};

}  // namespace zorvik
