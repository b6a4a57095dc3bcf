/*
 * Carries out tag reads and writes for remote clients, and keeps the connection counts and the
 * lists of tags that announce alarm and event changes. The write functions differ in how they
 * build the value and the stamp; they all end in RemoteWrite, which waits for a running batch,
 * writes and then traces. The quality and time stamp reads go through ReadUnblocked, which skips
 * that wait. The counts are atomics and the lists share one mutex; both belong to the process and
 * not to a library object, so the lists need ResetUpdateTags when the tags are replaced.
 */
#include "platform/corelib/corelib_remote.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_log.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using namespace std::string_view_literals;

constexpr int kTcpTraceCategory = 8;

// Answers nothing both when no library runs and when the key can't be read, and leaves it to the
// caller to choose a fallback. It must not call WaitForBatch, or a reader would hang behind
// another thread's batch.
std::optional<TagRecord> ReadUnblocked(const TagAddressKey& key, std::u16string_view operation) {
  CoreLibrary* library = RunningCoreLibrary(operation);
  TagRecord record;
  if (library == nullptr || !library->Tags().Read(key, record, operation)) return std::nullopt;
  return record;
}

// Gives 0 when no library runs or the tag store refuses the write, otherwise 1. The operation name
// is passed down so that a failure is reported under the function the client's request reached.
int RemoteWrite(const TagAddressKey& key, const WriteInput& input, const WriteStamp& stamp,
                std::u16string_view station, std::u16string_view clientKind, int writerId,
                std::u16string_view operation) {
  CoreLibrary* library = RunningCoreLibrary(operation);
  if (library == nullptr) return 0;
  // This must come before the write, so that a remote value does not land in the middle of a batch
  // another thread holds.
  library->WaitForBatch();
  if (!library->Tags().Write(key, input, stamp, writerId, operation)) return 0;
  // The trace comes after the write, so a refused write leaves no trace line. Testing the category
  // first saves the name lookup and the formatting while tracing is off.
  if (CVGetLogDebug(kTcpTraceCategory)) {
    const std::optional<std::u16string> name = library->Tags().NameOf(key, operation);
    // A name that can't be found is shown as "?" and the write still counts as done. The cast
    // makes a negative writer id print as its bits, so -1 appears as 0xFFFFFFFF.
    CVTrace(FormatWide(u"Remote write: %s by writer 0x%08X from %s (%s)", name.value_or(u"?"),
                       static_cast<std::uint32_t>(writerId), station, clientKind));
  }
  return 1;
}

struct NamedField {
  std::u16string_view name;
  int code;
};

// Codes without a name here, such as 58, can be reached by their number alone. One spelling per
// name is enough, as the comparison ignores case.
constexpr NamedField kFieldNames[] = {
    {u"HIHILIMIT", kFieldHiHiLimit}, {u"HILIMIT", kFieldHiLimit},     {u"LOLIMIT", kFieldLoLimit},
    {u"LOLOLIMIT", kFieldLoLoLimit}, {u"RATELIMIT", kFieldRateLimit}, {u"DEVPLIMIT", kFieldDevPLimit},
    {u"DEVMLIMIT", kFieldDevMLimit}, {u"DEVSETPOINT", kFieldDevSetpoint}, {u"MIN", kFieldMin},
    {u"MAX", kFieldMax},             {u"ACK", kFieldAck},             {u"BLOCKED", kFieldBlocked},
    {u"QUALITY", static_cast<int>(kFieldQuality)}, {u"TIMESTAMP", kFieldTimeStamp},
};

// All bounds are inclusive: 25 and 68 pass, while 1, 26, 57, 67 and 73 do not.
bool IsFieldCode(long code) { return (code >= 2 && code <= 25) || code == 58 || (code >= 68 && code <= 72); }

std::atomic<int> g_webConnections{0};
std::atomic<int> g_thinClientConnections{0};

// One mutex guards both lists. AddOnce and CopyKeys take no lock themselves, so their callers must
// hold it.
struct UpdateTags {
  std::mutex lock;
  std::vector<TagAddressKey> alarms;
  std::vector<TagAddressKey> events;
};

// A static inside the function is created at the first call, and the language makes that safe when
// several threads arrive together.
UpdateTags& TheUpdateTags() {
  static UpdateTags tags;
  return tags;
}

// `at` is the number of keys already placed, and the answer is the new total. With capacity 1 and
// one key in place the loop stops at once and 1 is returned.
int CopyKeys(const std::vector<TagAddressKey>& from, TagAddressKey* keys, int capacity, int at) {
  for (const TagAddressKey& key : from) {
    if (at >= capacity) break;
    keys[at++] = key;
  }
  return at;
}

void AddOnce(std::vector<TagAddressKey>& list, const TagAddressKey& key) {
  if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
}

}  // namespace

// A stored quality of 0 looks the same as a failed read to the caller.
std::uint16_t CVGetQuality(const TagAddressKey& key) {
  const std::optional<TagRecord> record = ReadUnblocked(key, u"CVGetQuality"sv);
  return record ? record->quality : 0;
}

FileTime CVGetTimeStamp(const TagAddressKey& key) {
  const std::optional<TagRecord> record = ReadUnblocked(key, u"CVGetTimeStamp"sv);
  return record ? record->timeStamp : FileTime{};
}

int DBAddressField(std::u16string_view name, int& code) {
  const std::u16string_view trimmed = name;
  for (const NamedField& field : kFieldNames) {
    if (EqualsNoCase(field.name, trimmed)) {
      code = field.code;
      return 1;
    }
  }
  // The empty check is needed because all_of is true for an empty text. At most three digits keep
  // the number at 999 or less, so it can't overflow; "0024" is refused for its length.
  if (!trimmed.empty() && std::all_of(trimmed.begin(), trimmed.end(), [](char16_t ch) { return ch >= u'0' && ch <= u'9'; }) &&
      trimmed.size() <= 3) {
    long number = 0;
    // For "58" the number goes from 0 to 5 and then to 5 * 10 + 8 = 58.
    for (char16_t digit : trimmed) number = number * 10 + (digit - u'0');
    if (IsFieldCode(number)) {
      code = static_cast<int>(number);
      return 1;
    }
  }
  return 0;
}

int CVWriteRemoteExtEx2(const TagAddressKey& key, int type, const void* value, std::uint16_t quality,
                        FileTime time, std::u16string_view station, std::u16string_view clientKind, int,
                        int force, int, int, int writerId, int) {
  constexpr std::u16string_view operation = u"CVWriteRemoteExtEx2"sv;
  WriteInput input;
  // A null value is turned into an unknown type, so the default branch refuses it before any
  // pointer is read. The log line then shows type -1, not the type that was passed.
  if (value == nullptr) type = -1;
  switch (type) {
    case static_cast<int>(TagType::Boolean):
    // Booleans are read as a full 32-bit integer, so the caller must not point to a one-byte bool.
    case static_cast<int>(TagType::Integer): input.number = *static_cast<const std::int32_t*>(value); break;
    case static_cast<int>(TagType::Real): input.number = *static_cast<const double*>(value); break;
    case static_cast<int>(TagType::String):
      input.isText = true;
      // No length is passed, so the text ends at its terminator, which the caller must supply.
      input.text = static_cast<const char16_t*>(value);
      break;
    default:
      LogLine(LogLevel::Warning, FormatWide(u"%s: value type %d is not a tag type (0 to 3); nothing written", operation, type));
      return 0;
  }
  const WriteStamp stamp{quality, time, force != 0};
  return RemoteWrite(key, input, stamp, station, clientKind, writerId, operation);
}

int CVWriteStringRemoteEx(const TagAddressKey& key, std::u16string_view value, std::uint16_t quality,
                          FileTime time, std::u16string_view station, std::u16string_view clientKind,
                          int writerId) {
  return RemoteWrite(key, WriteInput{true, 0, value}, WriteStamp{quality, time}, station, clientKind, writerId,
                     u"CVWriteStringRemoteEx"sv);
}

int CVWriteBoolRemote(const TagAddressKey& key, int value, std::u16string_view station, std::u16string_view clientKind,
                      int writerId) {
  // Every nonzero value becomes 1.0, so 5 and -1 write the same as 1.
  return RemoteWrite(key, WriteInput{false, value != 0 ? 1.0 : 0.0, {}}, WriteStamp{}, station, clientKind, writerId,
                     u"CVWriteBoolRemote"sv);
}

int CVWriteDoubleRemote(const TagAddressKey& key, double value, std::u16string_view station,
                        std::u16string_view clientKind, int writerId) {
  return RemoteWrite(key, WriteInput{false, value, {}}, WriteStamp{}, station, clientKind, writerId,
                     u"CVWriteDoubleRemote"sv);
}

int CVWriteStringRemote(const TagAddressKey& key, std::u16string_view value, std::u16string_view station,
                        std::u16string_view clientKind, int writerId) {
  return RemoteWrite(key, WriteInput{true, 0, value}, WriteStamp{}, station, clientKind, writerId,
                     u"CVWriteStringRemote"sv);
}

int CVWriteBoolRemoteEx(const TagAddressKey& key, int value, std::uint16_t quality, FileTime time,
                        std::u16string_view station, std::u16string_view clientKind, int writerId) {
  return RemoteWrite(key, WriteInput{false, value != 0 ? 1.0 : 0.0, {}}, WriteStamp{quality, time}, station, clientKind,
                     writerId, u"CVWriteBoolRemoteEx"sv);
}

int CVWriteIntRemoteEx(const TagAddressKey& key, std::int32_t value, std::uint16_t quality, FileTime time,
                       std::u16string_view station, std::u16string_view clientKind, int writerId) {
  // A double holds each 32-bit integer exactly, so nothing is lost by passing integers in the
  // number field.
  return RemoteWrite(key, WriteInput{false, static_cast<double>(value), {}}, WriteStamp{quality, time}, station,
                     clientKind, writerId, u"CVWriteIntRemoteEx"sv);
}

int CVWriteDoubleRemoteEx(const TagAddressKey& key, double value, std::uint16_t quality, FileTime time,
                          std::u16string_view station, std::u16string_view clientKind, int writerId) {
  return RemoteWrite(key, WriteInput{false, value, {}}, WriteStamp{quality, time}, station, clientKind, writerId,
                     u"CVWriteDoubleRemoteEx"sv);
}

int CVWriteIntRemote(const TagAddressKey& key, std::int32_t value, std::u16string_view station,
                     std::u16string_view clientKind, int writerId) {
  return RemoteWrite(key, WriteInput{false, static_cast<double>(value), {}}, WriteStamp{}, station, clientKind,
                     writerId, u"CVWriteIntRemote"sv);
}

int CVGetCurrentWebConnections() { return g_webConnections.load(); }
// A negative count is stored as 0, so readers don't see one below that.
void CVSetCurrentWebConnections(int count) { g_webConnections.store(std::max(count, 0)); }
int CVGetCurrentThinClientConnections() { return g_thinClientConnections.load(); }
void CVSetCurrentThinClientConnections(int count) { g_thinClientConnections.store(std::max(count, 0)); }

int CVGetNumTaskRecipe() {
  CoreLibrary* library = CoreLibrary::Running();
  return library != nullptr ? library->Queues().FindByName(u"Recipe") : -1;
}

int CVGetVersion() { return ZORVIK_VERSION_NUMBER; }

void CVTraceTcpServerThreadBuffer(const CByteBuffer& buffer) { CVTraceDataLogTask(-1, u"TCPServer", buffer); }

int ALDBGetUpdateTags(TagAddressKey* keys, int capacity) {
  if (keys == nullptr || capacity <= 0) return 0;
  int count = 0;
  TagAddressKey builtIn;
  // The built-in tag is looked up at each call and is not kept in the list. It goes first, and the
  // lookup happens before the lock is taken; the capacity check above guarantees room for this one
  // key.
  if (DBGetVar(builtIn, u"AlarmLastMessage")) keys[count++] = builtIn;
  UpdateTags& tags = TheUpdateTags();
  std::lock_guard guard(tags.lock);
  return CopyKeys(tags.alarms, keys, capacity, count);
}

int EVDBGetUpdateTags(TagAddressKey* keys, int capacity) {
  if (keys == nullptr || capacity <= 0) return 0;
  UpdateTags& tags = TheUpdateTags();
  std::lock_guard guard(tags.lock);
  return CopyKeys(tags.events, keys, capacity, 0);
}

void AddAlarmUpdateTag(const TagAddressKey& key) {
  UpdateTags& tags = TheUpdateTags();
  std::lock_guard guard(tags.lock);
  AddOnce(tags.alarms, key);
}

void AddEventUpdateTag(const TagAddressKey& key) {
  UpdateTags& tags = TheUpdateTags();
  std::lock_guard guard(tags.lock);
  AddOnce(tags.events, key);
}

// Both lists are emptied under one lock. The built-in alarm tag is not affected, because it is not
// stored here.
void ResetUpdateTags() {
  UpdateTags& tags = TheUpdateTags();
  std::lock_guard guard(tags.lock);
  tags.alarms.clear();
  tags.events.clear();
}

}  // namespace zorvik
