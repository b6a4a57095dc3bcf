/*
 * Serves the IOleEV interface by turning COM arguments into core-library types, calling the core
 * library and turning the answers back into numbers, records and task memory blocks. Tag lists
 * travel as packed keys plus tab-separated texts, events as a CEventRecord between two
 * conversions, and history files through handle-based helpers that are told the event kind. The
 * object adds no fields of its own: the place within a database query or a history file is kept
 * behind the calls it makes. Methods whose export returns nothing answer S_OK once their pointers
 * have been checked.
 */
#include "comserver/ole_ev_tear_off.h"

#include <algorithm>
#include <limits>

#include "comserver/ole_call.h"
#include "comserver/ole_history_calls.h"
#include "platform/com/task_memory.h"
#include "platform/corelib/alarm_event_client_calls.h"
#include "platform/corelib/alarm_row_forms.h"
#include "platform/corelib/alarm_event_engine.h"
#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/event_settings.h"
#include "platform/corelib/history_engine.h"
#include "util/file_time.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using std::int32_t;

// Sizes both the block for an event line and the limit given to the export, so the two cannot
// drift apart.
constexpr std::size_t kEventLineChars = 4097;
// Room reckoned for one entry of the joined tag list. An entry uses at most kEventTagTextChars and
// its tab, which is one character less than this.
constexpr std::size_t kTagListEntryChars = kEventTagTextChars + 2;
// The most entries whose text block still fits 32 bits.
constexpr std::int64_t kMostTagListEntries =
    std::numeric_limits<int32_t>::max() / static_cast<std::int64_t>(kTagListEntryChars * sizeof(char16_t)) - 1;

// The methods carry the names of the exports they call, so the zorvik:: prefix is needed: without
// it the name would find the method itself.
class COleEVTearOff final : public CoreApiTearOff<IOleEV> {
 public:
  using CoreApiTearOff::CoreApiTearOff;

  // --- Switches -------------------------------------------------------------------------------
  HRESULT EVIsEnabledEventLogger(OleResult result) override {
    return OleCall(result, [] { return zorvik::EVIsEnabledEventLogger(); });
  }
  HRESULT EVSetEventLogger(int32_t on) override {
    zorvik::EVSetEventLogger(on);
    return kSOk;
  }
  HRESULT EVIsEnabledEventType(int32_t type, OleResult result) override {
    return OleCall(result, [type] { return zorvik::EVIsEnabledEventType(type); });
  }
  HRESULT EVSetEventType(int32_t type, int32_t on) override {
    zorvik::EVSetEventType(type, on);
    return kSOk;
  }
  HRESULT EVGetDisable(OleTextOut text, int32_t size) override {
    // The export gets one place more than the room the helper names, for the closing zero.
    return OleCallFillingText(text, size, [](char16_t* block, int32_t room) { zorvik::EVGetDisable(block, room + 1); });
  }
  HRESULT EVSetDisable(OleText names) override {
    zorvik::EVSetDisable(OleInputText(names));
    return kSOk;
  }
  HRESULT EVLoadEventSettings(OleResult result) override {
    return OleCall(result, [] { return zorvik::EVLoadEventSettings(); });
  }
  HRESULT EVSaveEventSettings(int32_t flags, OleResult result) override {
    return OleCall(result, [flags] { return zorvik::EVSaveEventSettings(flags); });
  }

  // --- The tag list ---------------------------------------------------------------------------
  HRESULT EVIsEnabledTag(OleRef ref, OleResult result) override {
    // Checked first because the lambda dereferences the pointer.
    if (ref == nullptr) return kEPointer;
    return OleCall(result, [&] { return zorvik::EVIsEnabledTag(OleKey(*ref)); });
  }
  HRESULT EVSetTag(OleRef ref, int32_t group, int32_t on, int32_t withValue, OleText text) override {
    if (ref == nullptr) return kEPointer;
    zorvik::EVSetTag(OleKey(*ref), group, on, withValue, OleInputText(text));
    return kSOk;
  }
  HRESULT EVSetTagList(OleRef refs, int32_t group, int32_t on, OleText text, int32_t count) override {
    // A negative count is treated as 0, and null references are then accepted; the export is still
    // called, with nothing to set. The upper limit is tested before the vectors are sized by the
    // client's number.
    const int32_t n = std::max(count, 0);
    if (n > kMaxEventTags) return kEInvalidArg;
    if (refs == nullptr && n > 0) return kEPointer;
    std::vector<TagAddressKey> keys(static_cast<std::size_t>(n));
    for (int32_t i = 0; i < n; ++i) keys[static_cast<std::size_t>(i)] = OleKey(refs[i]);
    // Yields exactly n strings, however many tabs the text has, so each key gets a text, if need
    // be an empty one.
    const std::vector<std::u16string> fields = TagListFields(OleInputText(text), n);
    // These pointers lead into the strings of fields, which must stay alive and unchanged until
    // the export returns.
    std::vector<const char16_t*> texts;
    for (const std::u16string& field : fields) texts.push_back(field.c_str());
    zorvik::EVSetTagList(keys.data(), group, on, texts.data(), n);
    return kSOk;
  }
  // Asks the export twice: first without arrays, to learn how many entries there are, then with
  // buffers for that many. With a maximum of 1000 and 3 matching tags, 3 buffers are made. The
  // client's references and count are written last, once the text block exists.
  HRESULT EVGetTagList(int32_t group, OleTagRef* refs, int32_t onOnly, OleTextOut text, int32_t maximum,
                       OleResult count) override {
    if (text == nullptr || count == nullptr || (refs == nullptr && maximum > 0)) return kEPointer;
    // The limit is one entry below what fits, because the block is later sized for n + 1 entries.
    if (maximum > kMostTagListEntries) return kEInvalidArg;
    const int32_t wanted = std::max(maximum, 0);
    // Buffers only for entries that exist: a large maximum costs nothing.
    const int32_t room = wanted == 0 ? 0 : std::min(wanted, zorvik::EVGetTagList(group, nullptr, onOnly, nullptr, 0));
    std::vector<TagAddressKey> keys(static_cast<std::size_t>(room));
    // Filled with zeros, so a buffer that the export leaves alone reads as an empty text.
    std::vector<std::u16string> buffers(static_cast<std::size_t>(room), std::u16string(kEventTagTextChars + 1, u'\0'));
    std::vector<char16_t*> texts;
    // The loop variable has to be a reference; the pointers would otherwise lead into copies that
    // are gone after each turn.
    for (std::u16string& buffer : buffers) texts.push_back(buffer.data());
    const int32_t found = zorvik::EVGetTagList(group, room > 0 ? keys.data() : nullptr, onOnly,
                                               room > 0 ? texts.data() : nullptr, room);
    const int32_t n = std::clamp(found, 0, wanted);
    // The list can grow between the two calls. With room 3, a second answer of 5 and a maximum of
    // 1000, n is 5 but filled is 3, and only the entries that had a buffer are copied.
    const int32_t filled = std::min(n, room);
    // If the block cannot be made, the method ends here with the client's references and count not
    // yet touched.
    if (const HRESULT made = EmptyTaskText(text, (static_cast<std::size_t>(n) + 1) * kTagListEntryChars); Failed(made))
      return made;
    std::u16string joined;
    for (int32_t i = 0; i < filled; ++i) {
      UnpackTagRef(refs[i], keys[static_cast<std::size_t>(i)]);
      (joined += texts[static_cast<std::size_t>(i)]) += u'\t';
    }
    // Copies the closing zero too. It fits, since filled entries need at most filled *
    // (kEventTagTextChars + 1) + 1 characters and the block was asked for one entry more than n.
    std::copy_n(joined.c_str(), joined.size() + 1, *text);
    *count = filled;
    return kSOk;
  }
  HRESULT EVRemoveTags(int32_t group) override {
    zorvik::EVRemoveTags(group);
    return kSOk;
  }

  // --- Event records --------------------------------------------------------------------------
  HRESULT EVEventToString(const OleEventRecord* source, OleTextOut text) override {
    // Tested before the block is made, so a null source leaves no block behind.
    if (source == nullptr) return kEPointer;
    if (const HRESULT made = EmptyTaskText(text, kEventLineChars); Failed(made)) return made;
    CEventRecord record;
    EventRecordFromOle(record, *source);
    zorvik::EVEventToString(record, *text, static_cast<int>(kEventLineChars));
    return kSOk;
  }
  HRESULT EVStringToEvent(OleText text, OleEventRecord* target) override {
    if (target == nullptr) return kEPointer;
    CEventRecord record;
    zorvik::EVStringToEvent(OleInputText(text), record);
    // The flag is false where the client's record is a pure output, as here and in EVDBNext.
    // Generate passes true, because its record also came in with the client's values.
    EventRecordToOle(*target, record, false);
    return kSOk;
  }
  HRESULT EVGenerateEvent(OleEventRecord* target) override {
    return Generate(target, [](CEventRecord& record) { zorvik::EVGenerateEvent(record); });
  }
  HRESULT EVGenerateEventComment(OleEventRecord* target) override {
    return Generate(target, [](CEventRecord& record) { zorvik::EVGenerateEventComment(record); });
  }
  HRESULT EVGenerateGeneralEvent(int32_t type, OleText text) override {
    zorvik::EVGenerateGeneralEvent(type, OleInputText(text));
    return kSOk;
  }
  HRESULT EVGetTypeName(int32_t type, OleTextOut text, int32_t size) override {
    return OleCallFillingText(text, size, [type](char16_t* block, int32_t room) {
      zorvik::EVGetTypeName(type, block, room + 1);
    });
  }
  HRESULT EVGetTypeNumber(OleText name, OleResult number) override {
    return OleCall(number, [&] { return zorvik::EVGetTypeNumber(OleInputText(name)); });
  }
  HRESULT EVGetMessage(int32_t, OleTextOut text, int32_t size, OleResult result) override {
    // Tested ahead of the text, so a null result does not leave the client with a block. After
    // that the client gets a text block and a result of 0 even though the code is E_NOTIMPL.
    if (result == nullptr) return kEPointer;
    if (const HRESULT made = OleCallFillingText(text, size, [](char16_t*, int32_t) {}); Failed(made)) return made;
    return NotServed(result);
  }

  // --- History files --------------------------------------------------------------------------
  HRESULT EVOpenHistory(FileTime day, int32_t flags, OleResult handle) override {
    return OleCall(handle, [&] { return OpenClientHistory(HistoryKind::kEvents, day, flags); });
  }
  HRESULT EVSetPosHistory(int32_t handle, int32_t position, OleResult result) override {
    return OleCall(result, [&] { return SetClientHistoryPosition(HistoryKind::kEvents, handle, position); });
  }
  HRESULT EVGetPosHistory(int32_t handle, OleResult position) override {
    return OleCall(position, [&] { return GetClientHistoryPosition(HistoryKind::kEvents, handle); });
  }
  HRESULT EVGetFileLengthHistory(FileTime day, OleResult length) override {
    return OleCall(length, [&] {
      // The length is compared in 64 bits and capped: a file of 3,000,000,000 bytes is given as
      // 2,147,483,647, where a plain conversion would turn negative.
      return std::min<std::int64_t>(HistoryDayFileLength(HistoryKind::kEvents, day),
                                    std::numeric_limits<int32_t>::max());
    });
  }
  HRESULT EVGetLastWriteTimeHistory(FileTime day, FileTime* time) override {
    return Put(time, HistoryDayFileLastWrite(HistoryKind::kEvents, day));
  }
  HRESULT EVGetNextHistory(int32_t handle, OleTextOut text, int32_t* size, int32_t flags, OleResult result) override {
    return OleNextHistory(HistoryKind::kEvents, handle, text, size, flags, result);
  }
  HRESULT EVCloseHistory(int32_t handle) override {
    CloseClientHistory(HistoryKind::kEvents, handle);
    return kSOk;
  }
  HRESULT EVDeleteMessage(OleText tagName, FileTime time, int32_t type, OleText message, OleResult result) override {
    return OleCall(result, [&] {
      return zorvik::EVDeleteMessage(OleInputText(tagName), time, type, OleInputText(message));
    });
  }

  // --- The event database ---------------------------------------------------------------------
  HRESULT EVDBGetColumns(OleTextOut text) override {
    return OleColumnNames(zorvik::EVDBGetColumns(), zorvik::EVDBGetNumberColumns(), text);
  }
  HRESULT EVDBGetColumnTypes(OleIntArrayOut array, OleResult count) override {
    return OleColumnNumbers(zorvik::EVDBGetColumnTypes(), zorvik::EVDBGetNumberColumns(), array, count);
  }
  HRESULT EVDBGetColumnsArray(OleIntArrayOut array, OleResult count) override {
    return OleColumnNumbers(zorvik::EVDBGetColumnsArray(), zorvik::EVDBGetNumberColumns(), array, count);
  }
  HRESULT EVDBGetKeysArray(OleIntArrayOut array, OleResult count) override {
    // The length of this array is the number of keys, not the number of columns that the methods
    // above use.
    return OleColumnNumbers(zorvik::EVDBGetKeysArray(), zorvik::EVDBGetNumberKeys(), array, count);
  }
  HRESULT EVDBGetNumberColumns(OleResult count) override {
    return OleCall(count, [] { return zorvik::EVDBGetNumberColumns(); });
  }
  HRESULT EVDBGetNumberKeys(OleResult count) override { return OleCall(count, [] { return zorvik::EVDBGetNumberKeys(); }); }
  HRESULT EVDBGetColumn(int32_t column, OleTextOut text) override {
    return OleColumnName(zorvik::EVDBGetColumn(column), text);
  }
  HRESULT EVDBQuery(OleText first, OleText second, OleText type, FileTime start, FileTime end, int32_t incremental,
                    int32_t limit, OleResult result) override {
    // Rows are fetched afterwards with EVDBNext. Neither method takes a handle, so the client
    // cannot keep two queries apart by one.
    return OleCall(result, [&] {
      return zorvik::EVDBQuery(OleInputText(first), OleInputText(second), OleInputText(type), start, end, incremental,
                               limit);
    });
  }
  HRESULT EVDBNext(OleEventRecord** block, OleResult found) override {
    if (block == nullptr || found == nullptr) return kEPointer;
    *block = NewTaskRecord<OleEventRecord>();
    // The block is made before the export is asked, so running out of memory does not use up a row
    // of the query.
    if (*block == nullptr) return kEOutOfMemory;
    CEventRecord record;
    *found = zorvik::EVDBNext(record);
    // Even at the end the client gets the cleared record with its empty texts.
    EventRecordToOle(**block, record, false);
    return kSOk;
  }
  HRESULT EVDBSaveEvent(const OleEventRecord* source, OleResult result) override {
    if (source == nullptr || result == nullptr) return kEPointer;
    CEventRecord record;
    EventRecordFromOle(record, *source);
    *result = zorvik::EVDBSaveEvent(record);
    return kSOk;
  }
  HRESULT EVDBDeleteOld(OleResult result) override { return OleCall(result, [] { return zorvik::EVDBDeleteOld(); }); }
  HRESULT EVDBDeleteMessage(OleText tagName, FileTime time, int32_t type, OleResult result) override {
    return OleCall(result, [&] { return zorvik::EVDBDeleteMessage(OleInputText(tagName), time, type); });
  }
  HRESULT EVDBSync(int32_t direction, int32_t flags, OleResult result) override {
    return OleCall(result, [=] { return zorvik::EVDBSync(direction, flags); });
  }
  HRESULT EVDBSyncStatus(OleResult status) override { return OleCall(status, [] { return zorvik::EVDBSyncStatus(); }); }
  HRESULT EVDBResetSave() override {
    zorvik::EVDBResetSave();
    return kSOk;
  }
  HRESULT EVDBResetQuery() override {
    zorvik::EVDBResetQuery();
    return kSOk;
  }
  HRESULT EVDBGetUpdateTags(OleTagRef** array, int32_t maximum, OleResult count) override {
    // The export is passed as a function pointer; the shared helper calls it and builds the
    // client's array.
    return OleUpdateTags(&zorvik::EVDBGetUpdateTags, array, maximum, count);
  }

 private:
  // Clears the result before giving E_NOTIMPL, so a client that ignores the code reads 0 and not a
  // leftover.
  static HRESULT NotServed(OleResult result) {
    if (result == nullptr) return kEPointer;
    *result = 0;
    return kENotImpl;
  }

  // Shared by the methods whose record goes both ways: the client's values are copied in, the
  // export works on the copy, and what it changed is copied back into the same record.
  template <typename Export>
  static HRESULT Generate(OleEventRecord* target, Export generate) {
    if (target == nullptr) return kEPointer;
    CEventRecord record;
    EventRecordFromOle(record, *target);
    generate(record);
    EventRecordToOle(*target, record, true);
    return kSOk;
  }
};

}  // namespace

// Unlike the text lists of IOleDB, a last piece without a closing tab counts here. The text
// "A<tab>B" with the count 3 gives "A", "B" and an empty string; pieces beyond the count are
// ignored, and a negative count gives no strings.
std::vector<std::u16string> TagListFields(std::u16string_view text, int count) {
  std::vector<std::u16string> fields(static_cast<std::size_t>(std::max(count, 0)));
  for (std::u16string& field : fields) {
    const std::size_t tab = text.find(u'\t');
    const std::u16string_view piece = text.substr(0, tab);
    // Only the stored text is cut. The tab was searched in the uncut text, so the rest of a long
    // piece is skipped and does not become the next field.
    field = piece.substr(0, kEventTagTextChars);
    // Without a tab the whole text is used up. Adding 1 to npos would wrap to 0, nothing would be
    // removed, and the last piece would be repeated in the remaining fields.
    text.remove_prefix(tab == std::u16string_view::npos ? text.size() : tab + 1);
  }
  return fields;
}

// The one way to get the class from outside, since it sits in the unnamed namespace; the caller
// owns the object through the base type.
std::unique_ptr<CCoreApiObject::TearOff> MakeOleEVTearOff(CCoreApiObject& owner) {
  return std::make_unique<COleEVTearOff>(owner);
}

}  // namespace zorvik
