/*
 * Offers a flat set of functions over the core library, mostly thin layers that adapt arguments
 * and pass them to other functions. Calls for queues and modules first fetch the running library
 * and return a fixed value when there is none. Typed writes pass through ReadTyped, which turns an
 * untyped pointer into a number or a text before the matching write is chosen. Setters for what
 * the tag list defines end in Refuse, and a number of other functions return a constant or do
 * nothing. The only state kept here is the set of translation switches.
 */
#include "platform/corelib/general_exports.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_process.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/current_time.h"
#include "platform/corelib/display_queries.h"
#include "platform/corelib/tag_alarm_settings.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using namespace std::string_view_literals;

// Null has two causes, no running library or no queue for the task, and callers treat them alike.
MessageQueue* QueueOf(int taskId, std::u16string_view operation) {
  CoreLibrary* library = RunningCoreLibrary(operation);
  return library != nullptr ? library->Queues().Find(taskId) : nullptr;
}

// Uses Running, which takes no operation name, unlike QueueOf. The result is -1 when no library
// runs.
int TaskByName(std::u16string_view name) {
  CoreLibrary* library = CoreLibrary::Running();
  return library != nullptr ? library->Queues().FindByName(name) : -1;
}

// Returns 0 so that a setter can log and report failure in one statement.
int Refuse(std::u16string_view operation, std::u16string_view why) {
  LogLine(LogLevel::Warning, FormatWide(u"%s: %s; nothing changed", operation, why));
  return 0;
}

constexpr std::u16string_view kFromTagList = u"the tag's settings come from the tag list and are not changed at run time";

// Held in memory only, so the switches start at 0 with each process. They are atomic because
// setters and getters take no lock, and independent, so two of them are not read as a pair.
struct TranslateSwitches {
  std::atomic<int> ignoreSpace{0};
  std::atomic<int> keepOriginal{0};
  std::atomic<int> resolveOrder{0};
  std::atomic<int> alarmResolveOrder{0};
  std::atomic<int> startupColumn{0};
};
TranslateSwitches& Switches() {
  static TranslateSwitches switches;
  return switches;
}

// The value of a typed write, or false (logged) for a type that is none.
bool ReadTyped(int type, const void* value, std::u16string_view operation, double& number, std::u16string& text,
               bool& isText) {
  isText = false;
  // A null value is turned into type -1, so it takes the default branch and is never dereferenced;
  // the log line then names type -1.
  if (value == nullptr) type = -1;
  switch (type) {
    case static_cast<int>(TagType::Boolean):
    // Boolean and Integer both read 32 bits, so the caller must pass a pointer to a full 32-bit
    // integer even for a Boolean.
    case static_cast<int>(TagType::Integer): number = *static_cast<const std::int32_t*>(value); return true;
    case static_cast<int>(TagType::Real): number = *static_cast<const double*>(value); return true;
    case static_cast<int>(TagType::String):
      isText = true;
      // The text is copied up to its terminator, which the caller must supply.
      text = static_cast<const char16_t*>(value);
      return true;
    default:
      LogLine(LogLevel::Warning, FormatWide(u"%s: value type %d is not a tag type (0 to 3); nothing written", operation, type));
      return false;
  }
}

}  // namespace

// --- Log ------------------------------------------------------------------------------------

void CVSetLogDebug(int category, int on) { CVSetLogDebugExt(category, on != 0 ? 1 : 0, 1); }

// Stores the level under the category's own key in LogDebug: category 3 with level 2 writes
// Category3=2. Switching off writes 0 whatever the level, and a negative level counts as 0.
void CVSetLogDebugExt(int category, int level, int on) {
  const std::u16string key = FormatWide(u"Category%d", category);
  const std::u16string value = FormatWide(u"%d", on != 0 ? std::max(level, 0) : 0);
  CVWritePrivateProfileString(u"LogDebug", key.c_str(), value.c_str());
}

// Fixed answer: CVInsertDateTimeLog below ignores its argument, so this result does not change.
int CVIsDateTimeLog() { return 1; }
void CVSetLogTag(std::u16string_view, int) {}
void CVInsertDateTimeLog(int) {}
void CVEnableLog(int) {}
// Copies an empty text, so the caller's buffer does not keep old content.
int CVGetListOfLogMessages(char16_t* text, int size) { return CopyToBuffer(u"", text, size); }
void CVRemoveListOfLogMessages() {}

// --- Tags database statistics -----------------------------------------------------------------

int CVGetInternalDatabaseSize() { return CVGetInternalCount(); }
int CVGetSoftPLCDatabaseSize() { return CVGetSoftPLCCount(); }
int CVGetBaseDatabaseSize() { return CVGetBaseAppCount(); }
int CVGetAppDatabaseSize() { return CVGetAppCount(); }
int CVGetRealDatabaseSize() { return CVGetTotalCount(); }

// Counts elements with an alarm, not tags: an array with alarms on three elements adds 3. Tag
// numbers run from 1 to the total, and numbers that find no definition are passed over.
int CVGetNumAlarmInfo() {
  int count = 0;
  const int total = CVGetTotalCount();
  for (int tag = 1; tag <= total; ++tag) {
    TagAddressKey key;
    key.tag = static_cast<std::uint16_t>(tag);
    const TagDefinition* definition = nullptr;
    if (CVFindVar(key, &definition, nullptr, 0) == 0 || definition == nullptr) continue;
    // An array of size n has the elements 0 to n. Size 3 gives four lookups, and a size of 0 gives
    // the one for the tag itself.
    const int elements = definition->ArraySize() + 1;
    for (int element = 0; element < elements; ++element) {
      // The element number goes into the key negated, so element 2 is looked up as index -2.
      key.index = static_cast<std::int16_t>(-element);
      // A fresh record for each element, so an alarm found for one cannot be counted again for the
      // next.
      TagRecord record;
      if (CVFindVar(key, nullptr, &record, 0) != 0 && record.alarm != nullptr) ++count;
    }
  }
  return count;
}

int CVGetNumAlarmType() { return static_cast<int>(kAlarmTypeNames.size()); }

int CVGetMaxNumClass() { return DBClassGetCount(); }

// Classes are numbered from 1, so the loop includes the count itself. Without classes the result
// is 0.
int CVGetMaxClassMember() {
  int most = 0;
  for (int cls = 1; cls <= DBClassGetCount(); ++cls) most = std::max(most, DBClassGetMemberCount(cls));
  return most;
}

int CVChangedVar(const TagAddressKey&) { return 0; }

// --- Messages ---------------------------------------------------------------------------------

int CVIsValidMsg(const TaskMessage& record) {
  // Looks only at the target task's queue, which must exist and be open; the rest of the record is
  // not checked.
  MessageQueue* queue = QueueOf(record.targetTask, u"CVIsValidMsg"sv);
  return queue != nullptr && queue->IsOpen() ? 1 : 0;
}

int CVPeekMessage(TaskMessage& record, int taskId, int) {
  MessageQueue* queue = QueueOf(taskId, u"CVPeekMessage"sv);
  if (queue == nullptr) return 0;
  // The predicate copies the message it is given and accepts it, so the search serves as a peek
  // and the message is not removed. With nothing waiting, the record keeps its old content and the
  // result is 0.
  return queue->Contains([&](const TaskMessage& waiting) {
    record = waiting;
    return true;
  })
             ? 1
             : 0;
}

int CVRemoveMessageFromTaskMessageList(const TaskMessage& record) {
  MessageQueue* queue = QueueOf(record.targetTask, u"CVRemoveMessageFromTaskMessageList"sv);
  // The -1 keeps a missing queue apart from a queue in which nothing matched.
  if (queue == nullptr) return -1;
  // Matches by IsSameRequest, so the caller's record need not be the queued object itself.
  return queue->RemoveIf([&](const TaskMessage& waiting) { return IsSameRequest(waiting, record); });
}

// Both group calls ignore their arguments and report 0.
int CVCleanGroupMessages(int, int) { return 0; }
int CVCheckGroupMessages(int, int) { return 0; }

// --- Reads and writes -------------------------------------------------------------------------

int CVReadBoolUnblock(const TagAddressKey& key, std::uint16_t& quality, FileTime& time) {
  // Any nonzero value becomes 1, so a Boolean read of an integer tag holding 5 gives 1.
  return CVReadIntUnblock(key, quality, time) != 0 ? 1 : 0;
}

// The value comes from the overload without quality and time, which are then fetched by calls of
// their own.
int CVReadIntUnblock(const TagAddressKey& key, std::uint16_t& quality, FileTime& time) {
  const int value = CVReadIntUnblock(key);
  quality = CVGetQuality(key);
  time = CVGetTimeStamp(key);
  return value;
}

// Quality and time are filled whatever the read returned, so the caller must look at the result
// before using the value.
int CVReadDoubleUnblock(const TagAddressKey& key, double& value, std::uint16_t& quality, FileTime& time) {
  const int result = CVReadDoubleUnblock(key, value);
  quality = CVGetQuality(key);
  time = CVGetTimeStamp(key);
  return result;
}

int CVReadStringUnblock(const TagAddressKey& key, char16_t* text, int size, std::uint16_t& quality, FileTime& time) {
  const int result = CVReadStringUnblock(key, text, size);
  quality = CVGetQuality(key);
  time = CVGetTimeStamp(key);
  return result;
}

// Boolean, Integer and Real all travel as a double, which holds every 32-bit integer exactly, so
// 2147483647 arrives unchanged. Text takes the string write instead. A bad type or a null value
// returns 0 before anything is written.
int CVWriteExt(const TagAddressKey& key, int type, const void* value, int writerTask) {
  double number = 0;
  std::u16string text;
  bool isText = false;
  if (!ReadTyped(type, value, u"CVWriteExt"sv, number, text, isText)) return 0;
  if (isText) return CVWriteString(key, text, writerTask);
  return CVWriteDouble(key, number, writerTask);
}

int CVWriteExtEx(const TagAddressKey& key, int type, const void* value, std::uint16_t quality, const FileTime* time,
                 int writerTask, int, int) {
  double number = 0;
  std::u16string text;
  bool isText = false;
  if (!ReadTyped(type, value, u"CVWriteExtEx"sv, number, text, isText)) return 0;
  FileTime stamp;
  // Without a time from the caller the write is stamped with the current time.
  if (time != nullptr) {
    stamp = *time;
  } else {
    CVGetCurrentFileTime(stamp);
  }
  if (isText) return CVWriteStringEx(key, text, quality, stamp, writerTask);
  return CVWriteDoubleEx(key, number, quality, stamp, writerTask);
}

// Drops its last argument; the two reserved ones are passed on, and CVWriteExtEx ignores them.
int CVWriteExtEx2(const TagAddressKey& key, int type, const void* value, std::uint16_t quality, const FileTime* time,
                  int writerTask, int reserved1, int reserved2, int) {
  return CVWriteExtEx(key, type, value, quality, time, writerTask, reserved1, reserved2);
}

// The last two arguments have no effect; the result is that of CVSetQuality.
int CVSetQualityExt(const TagAddressKey& key, std::uint16_t quality, int writerTask, int, std::uint16_t) {
  return CVSetQuality(key, quality, writerTask);
}

int CVSetTimeStampExt(const TagAddressKey& key, FileTime time, int writerTask, int, std::uint16_t) {
  return CVSetTimeStamp(key, time, writerTask);
}

// Keeps only the bits that are set in kQualityGood, so the detail bits of a quality do not disturb
// the comparison in CVGetTextQuality.
std::uint16_t CVCheckQuality(std::uint16_t quality) { return static_cast<std::uint16_t>(quality & kQualityGood); }

int CVGetTextQuality(std::uint16_t quality, char16_t* text, int size) {
  switch (CVCheckQuality(quality)) {
    case kQualityGood: return CopyToBuffer(u"Good", text, size);
    case 64: return CopyToBuffer(u"Uncertain", text, size);
    // Whatever is neither good nor 64 after masking reads as "Bad", so there is a text for each
    // possible quality.
    default: return CopyToBuffer(u"Bad", text, size);
  }
}

// --- Tag settings kept by the tag list ----------------------------------------------------------

int CVGetParamStartup(const TagDefinition&, char16_t* text, int size) {
  // Empties the caller's buffer as well as returning 0, so old content is not taken for a startup
  // value.
  CopyToBuffer(u"", text, size);
  return 0;
}
// This setter and the four after it ignore their arguments, log the refusal and return 0.
int CVSetParamStartup(const TagDefinition&, int) { return Refuse(u"CVSetParamStartup"sv, kFromTagList); }
int CVSetAlrRemoteAck(const TagRecord&, std::u16string_view) { return Refuse(u"CVSetAlrRemoteAck"sv, kFromTagList); }
int CVSetAlrDeviationSetpoint(const TagRecord&, std::u16string_view) {
  return Refuse(u"CVSetAlrDeviationSetpoint"sv, kFromTagList);
}
int CVSetAlrTypeMessage(const TagRecord&, int, std::u16string_view) {
  return Refuse(u"CVSetAlrTypeMessage"sv, kFromTagList);
}
int CVSetAlrTypeSelection(const TagRecord&, int, std::u16string_view) {
  return Refuse(u"CVSetAlrTypeSelection"sv, kFromTagList);
}

// --- Tasks and modules --------------------------------------------------------------------------

int CVTaskInit2(std::u16string_view taskName, std::intptr_t taskWindow, std::uint32_t threadId, int) {
  return CVTaskInit(taskName, taskWindow, threadId);
}

int CVGetNumTask(std::u16string_view taskName) { return TaskByName(taskName); }
// The three task numbers below are looked up by fixed names at each call, not remembered; -1 means
// that no library is running or what FindByName returns for an unknown name.
int CVGetNumTaskScreen() { return TaskByName(u"Viewer"); }
int CVGetNumTaskReport() { return TaskByName(u"Report"); }
int CVGetNumTaskSched() { return TaskByName(u"Sched"); }

int CVExeInit2(std::u16string_view name, std::uintptr_t window, std::uint32_t threadId, int mode, int) {
  return CVExeInit(name, window, threadId, mode);
}

std::uintptr_t CVExeGetHWnd(std::u16string_view module) {
  CoreLibrary* library = RunningCoreLibrary(u"CVExeGetHWnd"sv);
  if (library == nullptr) return 0;
  // A module without a local window gives 0, the same as when no library is running.
  return library->Modules().LocalWindow(module).value_or(0);
}

// Returns how many modules accepted the message. A failed post is not counted and does not stop
// the others.
int CVExePostMessageAllExe(std::uint32_t message, std::uint16_t wParam, std::intptr_t lParam) {
  CoreLibrary* library = RunningCoreLibrary(u"CVExePostMessageAllExe"sv);
  if (library == nullptr) return 0;
  int posted = 0;
  for (const std::u16string& name : library->Modules().Names())
    if (library->Modules().Post(name, message, wParam, lParam)) ++posted;
  return posted;
}

// Three fixed answers, independent of how the process was started.
int CVGetExecutionMode() { return 0; }
int CVIsService() { return 0; }
int CVIsServiceRunning() { return 0; }

// --- Screens ------------------------------------------------------------------------------------

int CVAddScreen(std::u16string_view, int) { return 0; }
int CVRemoveScreen(std::u16string_view) { return 0; }
void CVSetPreviousScreen(std::u16string_view) {}
void CVReloadGlobalProcedures() {}

// --- Regional -----------------------------------------------------------------------------------

int CVGetFileLanguage(char16_t* text, int size) {
  const RegionalSettings settings = GetRegionalSettings();
  // The view points into the local copy of the settings, which lives until the text is copied.
  // Without a translation the text is empty.
  return CopyToBuffer(settings.translation ? std::u16string_view(settings.translation->file) : u"", text, size);
}

// Builds the pattern from the order letters, with Y written four times and the others twice. Order
// "DMY" with separator "/" gives "DD", then "/MM", then "/YYYY": "DD/MM/YYYY".
int CVGetDateFormat(char16_t* text, int size) {
  char16_t order[8] = {};
  char16_t separator[8] = {};
  CVGetOrderDateAndSeparator(order, 8, separator, 8);
  std::u16string pattern;
  for (const char16_t* part = order; *part != u'\0'; ++part) {
    // The separator goes in front of each part but the first, so none is left at the end.
    if (!pattern.empty()) pattern += separator;
    pattern += *part == u'Y' ? u"YYYY" : std::u16string(2, *part);
  }
  return CopyToBuffer(pattern, text, size);
}

// The table call also returns the entry's name, which is dropped here.
int CVGetDisplayUnitInfo(int index, DisplayUnitInfo& info) {
  char16_t name[256] = {};
  return CVGetInfoOfDisplayInfoTable(index, name, 256, info);
}

// Finds the entry's name by index and then changes it by name. An index without an entry is
// refused with a log line, and `current` is needed only for the lookup.
int CVSetDisplayUnitInfo(int index, const DisplayUnitInfo& info) {
  char16_t name[256] = {};
  DisplayUnitInfo current;
  if (CVGetInfoOfDisplayInfoTable(index, name, 256, current) == 0)
    return Refuse(u"CVSetDisplayUnitInfo"sv, FormatWide(u"the display-unit table has no entry %d", index));
  // The string_view picks the overload that takes a name; passing the index would call this
  // function again.
  return CVSetDisplayUnitInfo(std::u16string_view(name), info);
}

// The stored number of decimals applies only to a value exactly equal to the one it was stored
// with; other values get the default.
int CVGetNumberOfDecimalPoints(double value, int defaultDecimals) {
  const RegionalSettings settings = GetRegionalSettings();
  if (settings.decimalPoints && settings.decimalPoints->first == value) return settings.decimalPoints->second;
  return defaultDecimals;
}

// Uses 6 decimals unless a number is stored for the value, so 2.5 becomes "2.500000". The clamp
// limits a stored 20 to 15 and turns a negative number into 0.
int CVFormatValueUsingDecimalPoints(double value, char16_t* text, int size) {
  constexpr int kDefaultDecimals = 6;
  const int decimals = std::clamp(CVGetNumberOfDecimalPoints(value, kDefaultDecimals), 0, 15);
  return CopyToBuffer(FormatWide(u"%.*f", decimals, value), text, size);
}

// These setters store the integer as given, without reducing it to 0 or 1, and the getters below
// return the same number.
void CVSetIgnoreSpaceTranslate(int on) { Switches().ignoreSpace = on; }
void CVSetKeepOriginalTranslate(int on) { Switches().keepOriginal = on; }
void CVSetResolveOrderTranslate(int on) { Switches().resolveOrder = on; }
void CVSetAlrResolveOrderTranslate(int on) { Switches().alarmResolveOrder = on; }
void CVSetStartupColumnTranslate(int on) { Switches().startupColumn = on; }
int CVGetIgnoreSpaceTranslate() { return Switches().ignoreSpace; }
int CVGetKeepOriginalTranslate() { return Switches().keepOriginal; }
int CVGetResolveOrderTranslate() { return Switches().resolveOrder; }
int CVGetAlrResolveOrderTranslate() { return Switches().alarmResolveOrder; }
int CVGetStartupColumnTranslate() { return Switches().startupColumn; }

}  // namespace zorvik
