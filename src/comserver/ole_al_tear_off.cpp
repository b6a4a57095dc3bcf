/*
 * Turns the alarm calls of a COM client into calls of the core library, and the answers into
 * memory the client then owns. A typical read checks its out-pointers, zeroes the found flag,
 * makes the block, lets the export fill a record of the core library's own type and converts that
 * into the block; a write converts the other way. GroupRead, Merge and OpcEventRead keep that
 * order for the slots that share it. The class has no fields, so what two calls have in common,
 * such as the rows of a query or an open history file, is kept by the core library.
 */
#include "comserver/ole_al_tear_off.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>

#include "comserver/ole_call.h"
#include "comserver/ole_history_calls.h"
#include "platform/com/task_memory.h"
#include "platform/corelib/alarm_event_client_calls.h"
#include "platform/corelib/alarm_event_engine.h"
#include "platform/corelib/alarm_list.h"
#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/history_day_files.h"
#include "platform/corelib/history_engine.h"
#include "platform/corelib/opc_alarm_event_list.h"
#include "util/file_time.h"

namespace zorvik {
namespace {

using std::int32_t;

constexpr int32_t kSaveFolderChars = 256;
// Room for the longest packed line with its line end.
constexpr int32_t kMostPackedChars = kMaxAlarmLineLength + 3;

// A zeroed record block into `out`, or E_OUTOFMEMORY.
template <typename Record>
HRESULT RecordBlock(Record** out) {
  *out = NewTaskRecord<Record>();
  // On failure the client's pointer has already been set to null, so a caller can return this
  // result at once without tidying up.
  return *out != nullptr ? kSOk : kEOutOfMemory;
}

// The methods carry the names of the exports they call, so inside the class an unqualified name
// would find the method itself. That is why those calls are written with `zorvik::`; helpers whose
// name no method shares, such as OpenClientHistory, do without it.
class COleALTearOff final : public CoreApiTearOff<IOleAL> {
 public:
  using CoreApiTearOff::CoreApiTearOff;

  // --- Groups ---------------------------------------------------------------------------------
  HRESULT ALGetGroupCount(OleResult count) override { return OleCall(count, [] { return zorvik::ALGetGroupCount(); }); }
  HRESULT ALGetGroup(int32_t group, OleAlarmGroup** block, OleResult found) override {
    return GroupRead(zorvik::ALGetGroup, group, block, found);
  }
  // A read like ALGetGroup, in spite of its name: it takes no source record and hands out the
  // record zorvik::ALSetGroup answers with. The slot that writes a group is ALPutGroup.
  HRESULT ALSetGroup(int32_t group, OleAlarmGroup** block, OleResult found) override {
    return GroupRead(zorvik::ALSetGroup, group, block, found);
  }
  HRESULT ALSetGroupName(int32_t group, OleText name) override {
    zorvik::ALSetGroupName(group, OleInputText(name));
    return kSOk;
  }
  // A group number without a record is no error here: nothing is written and the answer is still
  // S_OK. A client that must know whether the group exists has to look at the found flag of
  // ALGetGroup.
  HRESULT ALPutGroup(int32_t group, const OleAlarmGroup* source) override {
    if (source == nullptr) return kEPointer;
    // Group records live as long as the library and guard their own fields.
    if (CAlarmGroupRecord* record = zorvik::ALGetGroup(group)) AlarmGroupFromOle(*record, *source);
    return kSOk;
  }

  // --- The active-alarm list ------------------------------------------------------------------
  HRESULT ALGetListAlarmSize(OleResult count) override {
    return OleCall(count, [] { return zorvik::ALGetListAlarmSize(); });
  }
  HRESULT ALListAlarmChanged(OleResult result) override {
    return OleCall(result, [] { return zorvik::ALListAlarmChanged(); });
  }
  HRESULT ALAddAlarmItem(const OleAlarmRecord* source) override {
    if (source == nullptr) return kEPointer;
    CAlarmRecord record;
    AlarmRecordFromOle(record, *source);
    // The client's record carries no key: the key stays the empty text.
    zorvik::ALAddAlarmItem(record.KeyText.view(), record);
    return kSOk;
  }
  // The block is made before the list is asked, so a position without an item still gives the
  // client a block, which it must free with CoTaskMemFree. The found flag is zeroed even earlier,
  // so it reads 0 when the block cannot be made.
  HRESULT ALGetAlarmItemSafe(int32_t position, OleAlarmRecord** block, OleResult found) override {
    if (block == nullptr || found == nullptr) return kEPointer;
    *found = 0;
    if (const HRESULT made = RecordBlock(block); Failed(made)) return made;
    CAlarmRecord item;
    // The export fills a record local to this call, and the conversion below reads that record,
    // not the list.
    if (zorvik::ALGetAlarmItemSafe(position, item) != 0) {
      *found = 1;
      AlarmRecordToOle(**block, item);
    }
    return kSOk;
  }
  HRESULT ALRemoveAlarmItem(int32_t position) override {
    zorvik::ALRemoveAlarmItem(position);
    return kSOk;
  }
  HRESULT ALSetAlrItemMessage(int32_t position, OleText message) override {
    ALSetAlrItemMessageAt(position, OleInputText(message));
    return kSOk;
  }
  HRESULT ALPutAlarmItem(int32_t position, const OleAlarmRecord* source) override {
    if (source == nullptr) return kEPointer;
    // The conversion is a callback that writes straight into the live item, so fields the client's
    // record does not carry, such as the key, keep their values. It captures `source` by
    // reference, so it must not be kept beyond this call.
    zorvik::ALPutAlarmItem(position, [&](CAlarmRecord& item) { AlarmRecordFromOle(item, *source); });
    return kSOk;
  }

  // --- Packing --------------------------------------------------------------------------------
  HRESULT ALMergeAlarmMessage(OleTextOut text, const OleAlarmRecord* source, int32_t size, OleResult result) override {
    return Merge(text, source, size, result, [](char16_t* block, const CAlarmRecord& record, int room) {
      return zorvik::ALMergeAlarmMessage(block, record, room);
    });
  }
  HRESULT ALMergeAlarmMessageEx(OleTextOut text, const OleAlarmRecord* source, int32_t size, OleResult result,
                                int32_t lineEnd) override {
    // Differs from ALMergeAlarmMessage just in passing `lineEnd` on; the bounds on the size and
    // the zeroed result come from Merge for both.
    return Merge(text, source, size, result, [lineEnd](char16_t* block, const CAlarmRecord& record, int room) {
      return zorvik::ALMergeAlarmMessageEx(block, record, room, lineEnd);
    });
  }
  HRESULT ALSplitAlarmMessage(OleText text, OleAlarmRecord** block, OleResult ok) override {
    if (block == nullptr || ok == nullptr) return kEPointer;
    *ok = 0;
    if (const HRESULT made = RecordBlock(block); Failed(made)) return made;
    CAlarmRecord record;
    *ok = zorvik::ALSplitAlarmMessage(OleInputText(text), record);
    // Converted only after a successful split: whatever the export left in `record` for a text it
    // could not split stays away from the client, whose block remains zeroed.
    if (*ok != 0) AlarmRecordToOle(**block, record);
    return kSOk;
  }
  HRESULT ALGetTypeName(int32_t type, OleTextOut text, int32_t size) override {
    return OleCallFillingText(text, size, [type](char16_t* block, int32_t room) {
      // The export's size includes the terminating zero and `room` does not, hence the 1. With a
      // size of 2 the type named "HiHi" comes back as "Hi": two characters, with the zero after
      // them.
      zorvik::ALGetTypeName(type, block, room + 1);
    });
  }
  HRESULT ALGetTypeNumber(OleText name, OleResult number) override {
    return OleCall(number, [&] { return zorvik::ALGetTypeNumber(OleInputText(name)); });
  }

  // --- History files --------------------------------------------------------------------------
  HRESULT ALOpenHistory(FileTime day, int32_t flags, OleResult handle) override {
    // From here to ALCloseHistory each slot passes HistoryKind::kAlarms along with the day or the
    // handle. The kind is part of the lookup: an alarm handle given to the event family's slots
    // finds nothing there.
    return OleCall(handle, [&] { return OpenClientHistory(HistoryKind::kAlarms, day, flags); });
  }
  HRESULT ALSetPosHistory(int32_t handle, int32_t position, OleResult result) override {
    return OleCall(result, [&] { return SetClientHistoryPosition(HistoryKind::kAlarms, handle, position); });
  }
  HRESULT ALGetPosHistory(int32_t handle, OleResult position) override {
    return OleCall(position, [&] { return GetClientHistoryPosition(HistoryKind::kAlarms, handle); });
  }
  HRESULT ALGetFileLengthHistory(FileTime day, OleResult length) override {
    return OleCall(length, [&] {
      // File lengths are 64-bit and the client's result is 32-bit. A file of 3,000,000,000 bytes
      // is answered as 2,147,483,647; a plain narrowing would make it negative. The template
      // argument is spelled out because the two operands differ in type.
      return std::min<std::int64_t>(HistoryDayFileLength(HistoryKind::kAlarms, day),
                                    std::numeric_limits<int32_t>::max());
    });
  }
  HRESULT ALGetLastWriteTimeHistory(FileTime day, FileTime* time) override {
    return Put(time, HistoryDayFileLastWrite(HistoryKind::kAlarms, day));
  }
  HRESULT ALGetNextHistory(int32_t handle, OleTextOut text, int32_t* size, int32_t flags, OleResult result) override {
    return OleNextHistory(HistoryKind::kAlarms, handle, text, size, flags, result);
  }
  HRESULT ALCloseHistory(int32_t handle) override {
    CloseClientHistory(HistoryKind::kAlarms, handle);
    return kSOk;
  }
  HRESULT ALEVGetFilesInFolder(int32_t listKind, FileTime** days, std::uint32_t** kinds, OleResult count) override {
    // All three pointers are checked before the export runs, because the export allocates two
    // arrays that would otherwise have to be freed on the way out.
    if (days == nullptr || kinds == nullptr || count == nullptr) return kEPointer;
    FileTime* foundDays = nullptr;
    std::uint32_t* foundKinds = nullptr;
    // A negative answer counts as no files, so that the sizes below cannot wrap.
    const int n = std::max(zorvik::ALEVGetFilesInFolder(listKind, &foundDays, &foundKinds, 0), 0);
    // One entry more than there are files: the arrays end with a zeroed entry, and with no files
    // they still hold one. Two days give three entries, of which the last is zero.
    const std::size_t entries = static_cast<std::size_t>(n) + 1;
    *days = static_cast<FileTime*>(CoTaskMemAlloc(entries * sizeof(FileTime)));
    *kinds = static_cast<std::uint32_t*>(CoTaskMemAlloc(entries * sizeof(std::uint32_t)));
    // The two arrays succeed or fail together, so the client never gets one without the other.
    const bool made = *days != nullptr && *kinds != nullptr;
    if (made) {
      // CoTaskMemAlloc does not clear its memory. Filling all entries first sets the closing one,
      // and also covers a found array that came back null.
      std::fill_n(*days, entries, FileTime{});
      std::fill_n(*kinds, entries, 0U);
      if (foundDays != nullptr) std::copy_n(foundDays, n, *days);
      if (foundKinds != nullptr) std::copy_n(foundKinds, n, *kinds);
      *count = n;
    } else {
      // CoTaskMemFree accepts null, so the array that could not be made needs no test of its own.
      CoTaskMemFree(*days);
      CoTaskMemFree(*kinds);
      *days = nullptr;
      *kinds = nullptr;
    }
    // The export's arrays come from the C heap, which a COM client cannot free; that is why they
    // were copied. They are released here on both paths.
    std::free(foundDays);
    std::free(foundKinds);
    return made ? kSOk : kEOutOfMemory;
  }
  HRESULT ALEVCheckRefresh(int32_t listKind, FileTime now, OleResult result) override {
    return OleCall(result, [&] {
      SystemTime local;
      // A time that cannot be converted answers 0 and the export is not called.
      return FileTimeToSystemTime(now, local) ? zorvik::ALEVCheckRefresh(listKind, local) : 0;
    });
  }
  HRESULT ALDeleteMessage(OleText tagName, FileTime activation, FileTime ack, FileTime norm, int32_t typeBit,
                          OleText message, OleResult result) override {
    return OleCall(result, [&] {
      return zorvik::ALDeleteMessage(OleInputText(tagName), activation, ack, norm, typeBit, OleInputText(message));
    });
  }
  HRESULT ALEVCheckUpdate(int32_t alarms, FileTime day, FileTime lastWrite, OleResult result) override {
    return OleCall(result, [&] { return zorvik::ALEVCheckUpdate(alarms, day, lastWrite); });
  }
  HRESULT ALIsSaveAlrFile(OleTextOut text, OleResult result) override {
    if (text == nullptr || result == nullptr) return kEPointer;
    // Zeroed, so that the client gets an empty text if the export writes no folder.
    char16_t folder[kSaveFolderChars] = {};
    const int destination = zorvik::ALIsSaveAlrFile(folder, kSaveFolderChars);
    *text = TaskCopyText(folder);
    if (*text == nullptr) return kEOutOfMemory;
    *result = destination;
    return kSOk;
  }

  // --- OPC alarms and events ------------------------------------------------------------------
  HRESULT ALAddOPCAlarmEvent(const OleOpcAlarmEvent* source, OleResult result) override {
    if (source == nullptr || result == nullptr) return kEPointer;
    // The record lives on the heap because ALFreeMemoryOPCAlarmEvent releases it through the
    // address of its pointer. That happens whatever the add answered, so the entry in the list
    // must be an object of its own.
    auto* event = new OpcAlarmEventRecord();
    OpcAlarmEventFromOle(*event, *source);
    *result = zorvik::ALAddOPCAlarmEvent(*event);
    ALFreeMemoryOPCAlarmEvent(&event);
    return kSOk;
  }
  HRESULT ALRemoveOPCAlarmEvent(int32_t position) override {
    zorvik::ALRemoveOPCAlarmEvent(position);
    return kSOk;
  }
  HRESULT ALRemoveAllOPCAlarmEvent() override {
    zorvik::ALRemoveAllOPCAlarmEvent();
    return kSOk;
  }
  HRESULT ALGetCountOPCAlarmEvent(OleResult count) override {
    return OleCall(count, [] { return zorvik::ALGetCountOPCAlarmEvent(); });
  }
  HRESULT ALGetHeadPositionOPCAlarmEvent(OleResult position) override {
    return OleCall(position, [] { return zorvik::ALGetHeadPositionOPCAlarmEvent(); });
  }
  HRESULT ALGetAtOPCAlarmEvent(int32_t position, OleOpcAlarmEvent** block, OleResult found) override {
    return OpcEventRead(block, found, [position](const OpcAlarmEventReader& read) {
      return zorvik::ALGetAtOPCAlarmEvent(position, read);
    });
  }
  HRESULT ALGetNextOPCAlarmEvent(int32_t position, OleOpcAlarmEvent** block, OleResult found) override {
    // The export moves our copy of the position on; the client's stays where it was.
    return OpcEventRead(block, found, [position](const OpcAlarmEventReader& read) mutable {
      // The export takes the position by reference and advances it, and `mutable` is what lets the
      // lambda's captured copy change.
      return zorvik::ALGetNextOPCAlarmEvent(position, read);
    });
  }
  HRESULT ALPutAtOPCAlarmEvent(int32_t position, const OleOpcAlarmEvent* source) override {
    if (source == nullptr) return kEPointer;
    // Works as in ALPutAlarmItem: the callback writes into the live event and must run before this
    // method returns.
    zorvik::ALPutAtOPCAlarmEvent(position, [&](OpcAlarmEventRecord& event) { OpcAlarmEventFromOle(event, *source); });
    return kSOk;
  }

  // --- History settings -----------------------------------------------------------------------
  HRESULT ALEVSetLifeTime(int32_t days) override {
    zorvik::ALEVSetLifeTime(days);
    return kSOk;
  }
  HRESULT ALEVGetLifeTime(OleResult days) override { return OleCall(days, [] { return zorvik::ALEVGetLifeTime(); }); }
  HRESULT ALEVSetFormat(int32_t format) override {
    zorvik::ALEVSetFormat(format);
    return kSOk;
  }
  HRESULT ALEVGetFormat(OleResult format) override { return OleCall(format, [] { return zorvik::ALEVGetFormat(); }); }

  // --- The alarm database ---------------------------------------------------------------------
  HRESULT ALDBGetColumns(OleTextOut text) override {
    // The names become one text with a tab after each, the last one included.
    return OleColumnNames(zorvik::ALDBGetColumns(), zorvik::ALDBGetNumberColumns(), text);
  }
  HRESULT ALDBGetColumnTypes(OleIntArrayOut array, OleResult count) override {
    return OleColumnNumbers(zorvik::ALDBGetColumnTypes(), zorvik::ALDBGetNumberColumns(), array, count);
  }
  HRESULT ALDBGetColumnsArray(OleIntArrayOut array, OleResult count) override {
    return OleColumnNumbers(zorvik::ALDBGetColumnsArray(), zorvik::ALDBGetNumberColumns(), array, count);
  }
  HRESULT ALDBGetKeysArray(OleIntArrayOut array, OleResult count) override {
    // The key array is counted by the number of keys, not of columns. OleColumnNumbers gets just a
    // pointer and a count, so a count that belongs to another array would make it read past the
    // end.
    return OleColumnNumbers(zorvik::ALDBGetKeysArray(), zorvik::ALDBGetNumberKeys(), array, count);
  }
  HRESULT ALDBGetNumberColumns(OleResult count) override {
    return OleCall(count, [] { return zorvik::ALDBGetNumberColumns(); });
  }
  HRESULT ALDBGetNumberKeys(OleResult count) override { return OleCall(count, [] { return zorvik::ALDBGetNumberKeys(); }); }
  HRESULT ALDBGetColumn(int32_t column, OleTextOut text) override {
    // A number outside the columns, such as -1 or the column count itself, gives an empty text and
    // S_OK.
    return OleColumnName(zorvik::ALDBGetColumn(column), text);
  }
  HRESULT ALEVDBGetTick(OleResult tick) override {
    // The cast keeps the low 32 bits, so a tick above 2,147,483,647 reaches the client as a
    // negative number. Comparing two ticks for a change still works; comparing them for order may
    // not.
    return OleCall(tick, [] { return static_cast<int32_t>(zorvik::ALEVDBGetTick()); });
  }
  HRESULT ALEVDBUpdateTick() override {
    zorvik::ALEVDBUpdateTick();
    return kSOk;
  }
  // Hands out one row of the last ALDBQuery in a new block that the client frees. When the rows
  // are used up, or ALDBResetQuery has dropped them, found is 0 and the block is zeroed.
  HRESULT ALDBNext(OleAlarmRecord** block, OleResult found) override {
    if (block == nullptr || found == nullptr) return kEPointer;
    if (const HRESULT made = RecordBlock(block); Failed(made)) return made;
    CAlarmRecord record;
    *found = zorvik::ALDBNext(record);
    if (*found != 0) AlarmRecordToOle(**block, record);
    return kSOk;
  }
  HRESULT ALDBQuery(int32_t /*unused*/, const int32_t* groups, int32_t minPriority, int32_t maxPriority, OleText type,
                    FileTime start, FileTime end, int32_t incremental, int32_t limit, OleResult result) override {
    // The first input is not passed on, as the clients' form has always done.
    return OleCall(result, [&] {
      // `groups` is passed on unconverted, null included.
      return zorvik::ALDBQuery(groups, minPriority, maxPriority, OleInputText(type), start, end, incremental, limit);
    });
  }
  HRESULT ALDBSync(int32_t direction, int32_t flags, OleResult result) override {
    return OleCall(result, [=] { return zorvik::ALDBSync(direction, flags); });
  }
  HRESULT ALDBSyncStatus(OleResult status) override { return OleCall(status, [] { return zorvik::ALDBSyncStatus(); }); }
  HRESULT ALDBSaveItem(const OleAlarmRecord* source, OleResult result) override {
    if (source == nullptr || result == nullptr) return kEPointer;
    CAlarmRecord record;
    AlarmRecordFromOle(record, *source);
    *result = zorvik::ALDBSaveItem(record);
    return kSOk;
  }
  HRESULT ALDBDeleteOld(OleResult result) override { return OleCall(result, [] { return zorvik::ALDBDeleteOld(); }); }
  HRESULT ALDBDeleteMessage(OleText tagName, FileTime activation, FileTime ack, FileTime norm, int32_t typeBit,
                            OleResult result) override {
    return OleCall(result, [&] {
      return zorvik::ALDBDeleteMessage(OleInputText(tagName), activation, ack, norm, typeBit);
    });
  }
  HRESULT ALDBResetQuery() override {
    zorvik::ALDBResetQuery();
    return kSOk;
  }
  HRESULT ALDBResetSave() override {
    zorvik::ALDBResetSave();
    return kSOk;
  }
  HRESULT ALDBGetUpdateTags(OleTagRef** array, int32_t maximum, OleResult count) override {
    // The export is handed over, not called here, so that the helper can judge `maximum` first: a
    // negative one counts as 0, and the largest int32_t gives E_INVALIDARG with no call made.
    return OleUpdateTags(&zorvik::ALDBGetUpdateTags, array, maximum, count);
  }
  HRESULT ALAckAlarms(OleText keys, OleText types, OleText comment, OleText user, OleText station,
                      OleResult result) override {
    return OleCall(result, [&] {
      return zorvik::ALAckAlarms(OleInputText(keys), OleInputText(types), OleInputText(comment), OleInputText(user),
                                 OleInputText(station));
    });
  }
  HRESULT ALGetCustomFieldCount(OleResult count) override {
    return OleCall(count, [] { return zorvik::ALGetCustomFieldCount(); });
  }

 private:
  // A template so that both group exports fit: each takes a number and answers a record pointer,
  // null when there is no such group. Null leaves the block zeroed and found at 0.
  template <typename Fetch>
  static HRESULT GroupRead(Fetch fetch, int32_t group, OleAlarmGroup** block, OleResult found) {
    if (block == nullptr || found == nullptr) return kEPointer;
    *found = 0;
    if (const HRESULT made = RecordBlock(block); Failed(made)) return made;
    if (const CAlarmGroupRecord* record = fetch(group)) {
      *found = 1;
      AlarmGroupToOle(**block, *record);
    }
    return kSOk;
  }

  template <typename Export>
  static HRESULT Merge(OleTextOut text, const OleAlarmRecord* source, int32_t size, OleResult result, Export merge) {
    if (text == nullptr || source == nullptr || result == nullptr) return kEPointer;
    *result = 0;
    // The clamp bounds the allocation and keeps `room + 1` from overflowing. A size of -5 becomes
    // 0, which leaves a block of one character for the terminating zero, so an empty text; a huge
    // size becomes kMostPackedChars.
    const int32_t room = std::clamp(size, 0, kMostPackedChars);
    // Block and export get the same count, `room + 1`, and both include the terminating zero.
    // Changing one alone would cut a character off or let the export write past the block.
    if (const HRESULT made = EmptyTaskText(text, static_cast<std::size_t>(room) + 1); Failed(made)) return made;
    CAlarmRecord record;
    AlarmRecordFromOle(record, *source);
    *result = merge(*text, record, room + 1);
    return kSOk;
  }

  // The slots pass in `read`, which calls its export with the reader made here. The export runs
  // that reader on the event it finds, so the event goes into the block without a record in
  // between; when there is none the reader does not run and the block stays zeroed. The texts
  // inside a filled block are allocations of their own, which the client frees before the block.
  template <typename Export>
  static HRESULT OpcEventRead(OleOpcAlarmEvent** block, OleResult found, Export read) {
    if (block == nullptr || found == nullptr) return kEPointer;
    *found = 0;
    if (const HRESULT made = RecordBlock(block); Failed(made)) return made;
    *found = read([&](const OpcAlarmEventRecord& event) { OpcAlarmEventToOle(**block, event); });
    return kSOk;
  }
};

}  // namespace

// The class is local to this source, so this is how other code gets one. The result has the base
// type, and `owner` is the object the tear-off belongs to.
std::unique_ptr<CCoreApiObject::TearOff> MakeOleALTearOff(CCoreApiObject& owner) {
  return std::make_unique<COleALTearOff>(owner);
}

}  // namespace zorvik
