/*
 * Publishes the core library's tag, message, log, translation, expression and display-unit
 * functions to automation clients through the IOleCV interface. A typical method checks its
 * pointers, turns the caller's OLE-side tag reference, message or text into the core form, calls
 * the free function in zorvik and carries the answer back through an out parameter. The HRESULT
 * tells whether the call could be carried across; whether the core found or did anything is in the
 * separate result value. The private templates at the end of the class hold the shared call
 * shapes. The class adds no data members, so state that lasts between calls lives in the core
 * library.
 */
#include "comserver/ole_cv_tear_off.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "comserver/ole_call.h"
#include "core/message_parameters.h"
#include "platform/com/task_memory.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/display_queries.h"
#include "platform/corelib/general_exports.h"
#include "platform/corelib/mail_accounts.h"
#include "platform/corelib/tag_alarm_settings.h"
#include "platform/corelib/tag_references.h"
#include "platform/corelib/task_queues.h"
#include "platform/expr/expression_engine.h"
#include "platform/expr/math_groups.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using std::int32_t;
using std::uint16_t;

// What the family hands out in place of a block it cannot fill.
constexpr std::size_t kAlarmInfoBlockBytes = 37896;
// CVGetTextQuality has no capacity parameter in the interface, so the size of the text it hands
// out is fixed here.
constexpr int32_t kTextQualityCapacity = 256;
// Used twice by CVGetExecutionModeString, once to make the block and once to bound the copy into
// it. The two uses have to stay the same number, or the copy could run past the block.
constexpr std::size_t kExecutionModeChars = 1026;
constexpr std::size_t kReservedTextChars = 17;
// Size of the scratch buffer that CVReadStringExtBlock reuses for each tag. The buffer has exactly
// this many characters and the core is told the same number.
constexpr int32_t kBlockReadCapacity = 1025;
// A starting reservation only: the joined text of a block read may grow beyond it, at the price of
// a reallocation.
constexpr std::size_t kBlockTextReserve = 8192;
// CVSetOrderDateAndSeparator cuts its inputs to one less than this, so at most 254 characters of
// the order and of the separator go on to the core.
constexpr std::size_t kDateTextRoom = 255;
// CVSetPreviousScreen cuts the screen name to one less than this, 260 characters.
constexpr std::size_t kScreenTextRoom = 261;
// More tags than a tags database holds: a larger maximum is refused before anything is made.
constexpr int32_t kMostVarsInString = 65536;

// Short form used where a text parameter goes to the core as a view. The view owns no characters,
// so it is used within the call that received the text and is not kept afterwards.
std::u16string_view In(OleText text) { return OleInputText(text); }

// An unused capacity-sized text and a zero result.
HRESULT EmptyText(OleTextOut text, int32_t capacity) {
  // The filler deliberately writes nothing. Methods that hand out two texts use this to make the
  // second one before the core call, since a single OleCallFillingText passes just one buffer to
  // its filler.
  return OleCallFillingText(text, capacity, [](char16_t*, int32_t) {});
}

// Gate for messages that arrive from an automation client. Where a message's lParam is an address,
// a number supplied from outside would be used as a pointer, so such a message is logged and
// turned away. Callers answer a refusal with a success HRESULT and, where they have a result, a
// zero in it; the log line is then the place that tells a refusal from an ordinary zero.
bool PlainMessage(std::uint32_t messageId, std::u16string_view operation) {
  if (IsPlainValueMessage(messageId)) return true;
  LogLine(LogLevel::Warning,
          FormatWide(u"Automation: %s of message %u refused: its lParam is an address only the run-time makes", operation,
                     messageId));
  return false;
}

// Splits at each TAB; text after the last TAB is no piece.
std::vector<std::u16string_view> TabPieces(std::u16string_view text) {
  // For "ab\tc\t" the first find gives 2, the piece is "ab" and "c\t" remains; the next gives 1,
  // the piece is "c" and nothing remains. An input of "\t\t" gives two empty pieces, so empty
  // values keep their position, and a text without a TAB gives no piece at all.
  std::vector<std::u16string_view> pieces;
  for (std::size_t tab = text.find(u'\t'); tab != std::u16string_view::npos; tab = text.find(u'\t')) {
    // The pieces are views into the source text, so the vector must not outlive it.
    pieces.push_back(text.substr(0, tab));
    // Skips the TAB as well as the piece. Without the extra one the next find would stop at the
    // same TAB and the loop would not end.
    text.remove_prefix(tab + 1);
  }
  return pieces;
}

// Gives a record in its reset state, by value. It serves both as the starting point before a core
// read and as the replacement when that read returns 0, so a half-filled record does not reach the
// client.
DisplayUnitInfo FreshDisplayUnit() { return ResetDisplayUnitInfo(); }

// The methods carry the same names as the free functions they call. Inside the class an
// unqualified name finds the member first, so the zorvik:: prefix on those calls is required;
// without it a call would mean the method itself or fail to compile. Reserved entries answer with
// fixed values and call nothing in the core, but they still fill interface slots, and a COM client
// reaches a method by its slot.
class COleCVTearOff final : public CoreApiTearOff<IOleCV> {
 public:
  using CoreApiTearOff::CoreApiTearOff;

  // --- Log ----------------------------------------------------------------------------------
  HRESULT CVSetLogTag(OleText tag, int32_t flag) override {
    zorvik::CVSetLogTag(In(tag), flag);
    return kSOk;
  }
  HRESULT CVSetLogDebug(int32_t category, int32_t on) override {
    zorvik::CVSetLogDebug(category, on);
    return kSOk;
  }
  HRESULT CVSetLogDebugExt(int32_t category, int32_t level, int32_t on) override {
    zorvik::CVSetLogDebugExt(category, level, on);
    return kSOk;
  }
  HRESULT CVGetLogDebug(int32_t category, OleResult result) override {
    // The core call travels as a lambda, so OleCall runs it and delivers its value through the
    // result pointer. Getters with a single integer answer share this form.
    return OleCall(result, [&] { return zorvik::CVGetLogDebug(category); });
  }
  HRESULT CVGetLogDebugExt(int32_t category, int32_t level, OleResult result) override {
    return OleCall(result, [&] { return zorvik::CVGetLogDebugExt(category, level); });
  }
  HRESULT CVInsertDateTimeLog(int32_t on) override {
    zorvik::CVInsertDateTimeLog(on);
    return kSOk;
  }
  HRESULT CVIsDateTimeLog(OleResult result) override { return OleCall(result, [] { return zorvik::CVIsDateTimeLog(); }); }
  HRESULT CVTrace(OleText text) override {
    zorvik::CVTrace(In(text));
    return kSOk;
  }
  HRESULT CVTraceExt(int32_t category, int32_t level, int32_t severity, OleText text) override {
    zorvik::CVTraceExt(category, level, severity, In(text));
    return kSOk;
  }
  HRESULT CVEnableLog(int32_t on) override {
    zorvik::CVEnableLog(on);
    return kSOk;
  }
  // The capacity comes before the text here, while CVGetListOfLogMessages2 and
  // CVGetListOfLogMessages3 take the text first and forward to this method with the two swapped.
  // The filler's room leaves out the terminator and the core's size includes it, hence room + 1: a
  // room of 100 is announced to the core as 101. The other text methods follow the same rule.
  HRESULT CVGetListOfLogMessages(int32_t capacity, OleTextOut text, OleResult result) override {
    return OleCallFillingText(text, capacity, result,
                              [](char16_t* buffer, int32_t room) { return zorvik::CVGetListOfLogMessages(buffer, room + 1); });
  }
  HRESULT CVRemoveListOfLogMessages() override {
    zorvik::CVRemoveListOfLogMessages();
    return kSOk;
  }

  // --- Statistics ---------------------------------------------------------------------------
  HRESULT CVGetTotalCount(OleResult r) override { return OleCall(r, [] { return zorvik::CVGetTotalCount(); }); }
  HRESULT CVGetBaseAppCount(OleResult r) override { return OleCall(r, [] { return zorvik::CVGetBaseAppCount(); }); }
  HRESULT CVGetAppCount(OleResult r) override { return OleCall(r, [] { return zorvik::CVGetAppCount(); }); }
  HRESULT CVGetInternalCount(OleResult r) override { return OleCall(r, [] { return zorvik::CVGetInternalCount(); }); }
  HRESULT CVGetSoftPLCCount(OleResult r) override { return OleCall(r, [] { return zorvik::CVGetSoftPLCCount(); }); }
  HRESULT CVGetVersion(OleResult r) override { return OleCall(r, [] { return zorvik::CVGetVersion(); }); }
  HRESULT CVIsBaseTagsEnabled(OleResult r) override { return OleCall(r, [] { return zorvik::CVIsBaseTagsEnabled(); }); }
  HRESULT CVIsEnabledSoftPLC(OleResult r) override { return OleCall(r, [] { return zorvik::CVIsEnabledSoftPLC(); }); }
  HRESULT CVGetInternalDatabaseSize(OleResult r) override {
    return OleCall(r, [] { return zorvik::CVGetInternalDatabaseSize(); });
  }
  HRESULT CVGetSoftPLCDatabaseSize(OleResult r) override {
    return OleCall(r, [] { return zorvik::CVGetSoftPLCDatabaseSize(); });
  }
  HRESULT CVGetBaseDatabaseSize(OleResult r) override { return OleCall(r, [] { return zorvik::CVGetBaseDatabaseSize(); }); }
  HRESULT CVGetAppDatabaseSize(OleResult r) override { return OleCall(r, [] { return zorvik::CVGetAppDatabaseSize(); }); }
  HRESULT CVGetRealDatabaseSize(OleResult r) override { return OleCall(r, [] { return zorvik::CVGetRealDatabaseSize(); }); }
  HRESULT CVGetNumAlarmInfo(OleResult r) override { return OleCall(r, [] { return zorvik::CVGetNumAlarmInfo(); }); }
  HRESULT CVGetNumAlarmType(OleResult r) override { return OleCall(r, [] { return zorvik::CVGetNumAlarmType(); }); }

  // --- Tag lookups --------------------------------------------------------------------------
  HRESULT CVFindVar(OleRef ref, OleTagDefinition** definition, OleTagData** data, int32_t flag,
                    OleResult result) override {
    // All four pointers are tested before anything is allocated, so a kEPointer return leaves no
    // block behind and no out parameter changed.
    if (ref == nullptr || definition == nullptr || data == nullptr || result == nullptr) return kEPointer;
    *definition = NewTaskRecord<OleTagDefinition>();
    *data = NewTaskRecord<OleTagData>();
    // Either allocation may have failed, so both blocks are released; CoTaskMemFree accepts null
    // and does nothing with it. Both out pointers are then cleared, which keeps the caller from
    // freeing a block a second time.
    if (*definition == nullptr || *data == nullptr) {
      CoTaskMemFree(*definition);
      CoTaskMemFree(*data);
      *definition = nullptr;
      *data = nullptr;
      return kEOutOfMemory;
    }
    // Will point at a definition the core holds, not at a copy. Its contents are therefore
    // converted into the caller's own block before returning, and the core's pointer itself is not
    // handed out.
    const TagDefinition* found = nullptr;
    TagRecord record;
    *result = zorvik::CVFindVar(OleKey(*ref), &found, &record, flag);
    // When the lookup returns 0 the two blocks are still handed out, just without tag data, and
    // the method still succeeds. The caller reads the result to know whether they hold anything,
    // and frees both either way.
    if (*result != 0) {
      // The definition pointer is tested separately from the return value, because the conversion
      // dereferences it.
      if (found != nullptr) TagDefinitionToOle(**definition, *found);
      TagDataToOle(**data, record);
    }
    return kSOk;
  }
  HRESULT CVGetIndex(OleRef ref, OleResult r) override { return OnTag(ref, r, [](auto& k) { return zorvik::CVGetIndex(k); }); }

  // --- Messages -----------------------------------------------------------------------------
  HRESULT CVPrepareEvent(int32_t kind, OleRef ref, const OleTaskMessage* message, int32_t flag,
                         OleResult result) override {
    if (ref == nullptr || message == nullptr || result == nullptr) return kEPointer;
    *result = 0;
    // The result was set to 0 just before, so a refused message returns success with 0 and no
    // event is prepared.
    if (!PlainMessage(static_cast<std::uint32_t>(message->MessageId), u"CVPrepareEvent")) return kSOk;
    TaskMessage core;
    TaskMessageFromOle(core, *message);
    *result = zorvik::CVPrepareEvent(kind, OleKey(*ref), core, flag);
    return kSOk;
  }
  HRESULT CVDelMessagesInTaskLParam(int32_t taskId, std::intptr_t lParam) override {
    zorvik::CVDelMessagesInTaskLParam(taskId, lParam);
    return kSOk;
  }
  HRESULT CVIsValidMsg(const OleTaskMessage* message, OleResult result) override {
    return OnMessage(message, result, [](const TaskMessage& core) { return zorvik::CVIsValidMsg(core); });
  }
  HRESULT CVGenerateMessage(const OleTaskMessage* message, int32_t target, OleResult result) override {
    // The gate reads the message and a refusal writes the result, so it is entered only when both
    // pointers are present. A null message falls through to OnMessage, which answers kEPointer.
    // CVFindMessage is arranged the same way.
    if (message != nullptr && result != nullptr &&
        !PlainMessage(static_cast<std::uint32_t>(message->MessageId), u"CVGenerateMessage"))
      return Put(result, 0);
    return OnMessage(message, result, [&](const TaskMessage& core) { return zorvik::CVGenerateMessage(core, target); });
  }
  HRESULT CVGetNumMessages(int32_t taskId, OleResult r) override {
    return OleCall(r, [&] { return zorvik::CVGetNumMessages(taskId); });
  }
  HRESULT CVGetMessage(int32_t taskId, OleTaskMessage** message, OleResult result) override {
    // The final true marks the message as taken from the queue, so TakeMessage releases its
    // payload once it has been converted. CVPeekMessage passes false and leaves the payload alone.
    return TakeMessage(message, result, [&](TaskMessage& core) { return zorvik::CVGetMessage(core, taskId); }, true);
  }
  HRESULT CVPeekMessage(int32_t taskId, int32_t flag, OleTaskMessage** message, OleResult result) override {
    return TakeMessage(message, result, [&](TaskMessage& core) { return zorvik::CVPeekMessage(core, taskId, flag); },
                       false);
  }
  HRESULT CVFindMessage(const OleTaskMessage* message, int32_t taskId, OleResult result) override {
    if (message != nullptr && result != nullptr &&
        !PlainMessage(static_cast<std::uint32_t>(message->MessageId), u"CVFindMessage"))
      return Put(result, 0);
    return OnMessage(message, result, [&](const TaskMessage& core) { return zorvik::CVFindMessage(core, taskId); });
  }
  HRESULT CVDefaultTaskProc(std::intptr_t window, std::uint32_t id, uint16_t wParam, std::intptr_t lParam,
                            std::intptr_t* result) override {
    // The result here is pointer-sized, unlike the 32-bit OleResult of most neighbours, so a
    // window procedure's answer is not cut down on 64-bit Windows.
    return OleCall(result, [&] { return zorvik::CVDefaultTaskProc(window, id, wParam, lParam); });
  }
  HRESULT CVCleanMessageQueue(int32_t taskId) override {
    zorvik::CVCleanMessageQueue(taskId);
    return kSOk;
  }
  HRESULT CVCleanMessage(int32_t taskId, std::uint32_t id) override {
    zorvik::CVCleanMessage(taskId, id);
    return kSOk;
  }
  HRESULT CVChangedVar(OleRef ref, OleResult r) override {
    return OnTag(ref, r, [](auto& k) { return zorvik::CVChangedVar(k); });
  }
  HRESULT CVTerminateChangedVar() override {
    zorvik::CVTerminateChangedVar();
    return kSOk;
  }

  // --- Reads --------------------------------------------------------------------------------
  HRESULT CVReadBool(OleRef ref, OleResult r) override { return OnTag(ref, r, [](auto& k) { return zorvik::CVReadBool(k); }); }
  HRESULT CVReadInt(OleRef ref, OleResult r) override { return OnTag(ref, r, [](auto& k) { return zorvik::CVReadInt(k); }); }
  // There is no separate result: the core writes straight into the caller's double through a
  // reference. If the core leaves it alone, the caller sees the value it had before the call.
  HRESULT CVReadDouble(OleRef ref, double* value) override {
    if (ref == nullptr || value == nullptr) return kEPointer;
    zorvik::CVReadDouble(OleKey(*ref), *value);
    return kSOk;
  }
  HRESULT CVReadString(OleRef ref, OleTextOut text, int32_t capacity) override {
    return TagText(ref, text, capacity,
                   [](const TagAddressKey& k, char16_t* b, int size) { return zorvik::CVReadString(k, b, size); });
  }
  HRESULT CVTypeVar(OleRef ref, OleResult r) override { return OnTag(ref, r, [](auto& k) { return zorvik::CVTypeVar(k); }); }
  HRESULT CVReadBoolExt(OleRef ref, uint16_t* quality, FileTime* time, OleResult result) override {
    return ReadStamped(ref, quality, time, result, [](auto& k, uint16_t& q, FileTime& t) {
      // The core function delivers the reading through this variable and its own return value is
      // dropped, so what the client gets as result is the tag's value and not a status. Starting
      // at 0 gives a defined answer when the core writes nothing. The Unblock variants differ:
      // there the core's return value is itself the reading.
      int value = 0;
      zorvik::CVReadBoolExt(k, value, q, t);
      return value;
    });
  }
  HRESULT CVReadIntExt(OleRef ref, uint16_t* quality, FileTime* time, OleResult result) override {
    return ReadStamped(ref, quality, time, result, [](auto& k, uint16_t& q, FileTime& t) {
      int value = 0;
      zorvik::CVReadIntExt(k, value, q, t);
      return value;
    });
  }
  HRESULT CVReadDoubleExt(OleRef ref, double* value, uint16_t* quality, FileTime* time) override {
    if (ref == nullptr || value == nullptr || quality == nullptr || time == nullptr) return kEPointer;
    zorvik::CVReadDoubleExt(OleKey(*ref), *value, *quality, *time);
    return kSOk;
  }
  HRESULT CVReadStringExt(OleRef ref, OleTextOut text, int32_t capacity, uint16_t* quality, FileTime* time) override {
    // Tested here because the lambda below dereferences both, and TagText knows only about the
    // reference. CVReadStringUnblock needs the same test for the same reason.
    if (quality == nullptr || time == nullptr) return kEPointer;
    return TagText(ref, text, capacity, [&](const TagAddressKey& k, char16_t* b, int size) {
      return zorvik::CVReadStringExt(k, b, size, *quality, *time);
    });
  }
  HRESULT CVReadBoolUnblock(OleRef ref, uint16_t* quality, FileTime* time, OleResult result) override {
    return ReadStamped(ref, quality, time, result,
                       [](auto& k, uint16_t& q, FileTime& t) { return zorvik::CVReadBoolUnblock(k, q, t); });
  }
  HRESULT CVReadIntUnblock(OleRef ref, uint16_t* quality, FileTime* time, OleResult result) override {
    return ReadStamped(ref, quality, time, result,
                       [](auto& k, uint16_t& q, FileTime& t) { return zorvik::CVReadIntUnblock(k, q, t); });
  }
  HRESULT CVReadDoubleUnblock(OleRef ref, double* value, uint16_t* quality, FileTime* time) override {
    if (ref == nullptr || value == nullptr || quality == nullptr || time == nullptr) return kEPointer;
    zorvik::CVReadDoubleUnblock(OleKey(*ref), *value, *quality, *time);
    return kSOk;
  }
  HRESULT CVReadStringUnblock(OleRef ref, OleTextOut text, int32_t capacity, uint16_t* quality,
                              FileTime* time) override {
    if (quality == nullptr || time == nullptr) return kEPointer;
    return TagText(ref, text, capacity, [&](const TagAddressKey& k, char16_t* b, int size) {
      return zorvik::CVReadStringUnblock(k, b, size, *quality, *time);
    });
  }
  HRESULT CVGetQuality(OleRef ref, uint16_t* quality) override {
    if (ref == nullptr) return kEPointer;
    // The core read is an argument of Put, so it is evaluated before Put looks at the pointer. The
    // reference has to be tested first because the argument dereferences it.
    return Put(quality, zorvik::CVGetQuality(OleKey(*ref)));
  }
  HRESULT CVGetTimeStamp(OleRef ref, FileTime* time) override {
    if (ref == nullptr) return kEPointer;
    return Put(time, zorvik::CVGetTimeStamp(OleKey(*ref)));
  }
  HRESULT CVSetQuality(OleRef ref, uint16_t quality, int32_t writer, OleResult r) override {
    return OnTag(ref, r, [&](auto& k) { return zorvik::CVSetQuality(k, quality, writer); });
  }
  HRESULT CVSetTimeStamp(OleRef ref, FileTime time, int32_t writer, OleResult r) override {
    return OnTag(ref, r, [&](auto& k) { return zorvik::CVSetTimeStamp(k, time, writer); });
  }
  HRESULT CVSetQualityExt(OleRef ref, uint16_t quality, int32_t writer, int32_t reserved1, uint16_t reserved2,
                          OleResult r) override {
    return OnTag(ref, r, [&](auto& k) { return zorvik::CVSetQualityExt(k, quality, writer, reserved1, reserved2); });
  }
  HRESULT CVSetTimeStampExt(OleRef ref, FileTime time, int32_t writer, int32_t reserved1, uint16_t reserved2,
                            OleResult r) override {
    return OnTag(ref, r, [&](auto& k) { return zorvik::CVSetTimeStampExt(k, time, writer, reserved1, reserved2); });
  }
  HRESULT CVCheckQuality(uint16_t quality, uint16_t* result) override {
    return Put(result, zorvik::CVCheckQuality(quality));
  }
  HRESULT CVGetTextQuality(uint16_t quality, OleTextOut text, OleResult result) override {
    return OleCallFillingText(text, kTextQualityCapacity, result, [&](char16_t* buffer, int32_t room) {
      return zorvik::CVGetTextQuality(quality, buffer, room + 1);
    });
  }
  HRESULT CVGetCurrentFileTime(FileTime* now) override {
    if (now == nullptr) return kEPointer;
    zorvik::CVGetCurrentFileTime(*now);
    return kSOk;
  }

  // --- Writes: each pair's first form ignores its 8 bytes -------------------------------------
  HRESULT CVWriteExt(OleRef ref, int32_t type, const void* value, OleIgnored, int32_t writer) override {
    // The ignored bytes are dropped and the second form does the work. Both forms end in the core
    // function without the 2 in its name; the other plain and Ex pairs below follow this pattern.
    return CVWriteExt2(ref, type, value, writer);
  }
  HRESULT CVWriteExt2(OleRef ref, int32_t type, const void* value, int32_t writer) override {
    // The value is an untyped address and the type number tells the core what lies there, so the
    // two must agree. The block writers further down show the pairing: 32-bit integers for Boolean
    // and Integer, doubles for Real and a terminated UTF-16 text for String.
    return Write(ref, [&](auto& k) { zorvik::CVWriteExt(k, type, value, writer); });
  }
  HRESULT CVWriteBool(OleRef ref, int32_t value, OleIgnored, int32_t writer) override {
    return CVWriteBool2(ref, value, writer);
  }
  HRESULT CVWriteBool2(OleRef ref, int32_t value, int32_t writer) override {
    return Write(ref, [&](auto& k) { zorvik::CVWriteBool(k, value, writer); });
  }
  HRESULT CVWriteInt(OleRef ref, int32_t value, OleIgnored, int32_t writer) override {
    return CVWriteInt2(ref, value, writer);
  }
  HRESULT CVWriteInt2(OleRef ref, int32_t value, int32_t writer) override {
    return Write(ref, [&](auto& k) { zorvik::CVWriteInt(k, value, writer); });
  }
  HRESULT CVWriteDouble(OleRef ref, double value, OleIgnored, int32_t writer) override {
    return CVWriteDouble2(ref, value, writer);
  }
  HRESULT CVWriteDouble2(OleRef ref, double value, int32_t writer) override {
    return Write(ref, [&](auto& k) { zorvik::CVWriteDouble(k, value, writer); });
  }
  HRESULT CVWriteString(OleRef ref, OleText value, OleIgnored, int32_t writer) override {
    return CVWriteString2(ref, value, writer);
  }
  HRESULT CVWriteString2(OleRef ref, OleText value, int32_t writer) override {
    return Write(ref, [&](auto& k) { zorvik::CVWriteString(k, In(value), writer); });
  }
  HRESULT CVWriteExtEx2(OleRef ref, int32_t type, const void* value, uint16_t quality, const FileTime* time,
                        int32_t writer, int32_t reserved1, int32_t reserved2, int32_t reserved3) override {
    // The time is passed on as a pointer here, while the typed Ex writers take a FileTime by
    // value.
    return Write(ref, [&](auto& k) {
      zorvik::CVWriteExtEx2(k, type, value, quality, time, writer, reserved1, reserved2, reserved3);
    });
  }
  HRESULT CVWriteExtEx(OleRef ref, int32_t type, const void* value, uint16_t quality, const FileTime* time,
                       int32_t writer, int32_t reserved1, int32_t reserved2) override {
    return Write(ref, [&](auto& k) { zorvik::CVWriteExtEx(k, type, value, quality, time, writer, reserved1, reserved2); });
  }
  HRESULT CVWriteBoolEx(OleRef ref, int32_t value, uint16_t quality, FileTime time, OleIgnored, int32_t writer) override {
    return CVWriteBoolEx2(ref, value, quality, time, writer);
  }
  HRESULT CVWriteBoolEx2(OleRef ref, int32_t value, uint16_t quality, FileTime time, int32_t writer) override {
    return Write(ref, [&](auto& k) { zorvik::CVWriteBoolEx(k, value, quality, time, writer); });
  }
  HRESULT CVWriteIntEx(OleRef ref, int32_t value, uint16_t quality, FileTime time, OleIgnored, int32_t writer) override {
    return CVWriteIntEx2(ref, value, quality, time, writer);
  }
  HRESULT CVWriteIntEx2(OleRef ref, int32_t value, uint16_t quality, FileTime time, int32_t writer) override {
    return Write(ref, [&](auto& k) { zorvik::CVWriteIntEx(k, value, quality, time, writer); });
  }
  HRESULT CVWriteDoubleEx(OleRef ref, double value, uint16_t quality, FileTime time, OleIgnored,
                          int32_t writer) override {
    return CVWriteDoubleEx2(ref, value, quality, time, writer);
  }
  HRESULT CVWriteDoubleEx2(OleRef ref, double value, uint16_t quality, FileTime time, int32_t writer) override {
    return Write(ref, [&](auto& k) { zorvik::CVWriteDoubleEx(k, value, quality, time, writer); });
  }
  HRESULT CVWriteStringEx(OleRef ref, OleText value, uint16_t quality, FileTime time, OleIgnored,
                          int32_t writer) override {
    return CVWriteStringEx2(ref, value, quality, time, writer);
  }
  HRESULT CVWriteStringEx2(OleRef ref, OleText value, uint16_t quality, FileTime time, int32_t writer) override {
    return Write(ref, [&](auto& k) { zorvik::CVWriteStringEx(k, In(value), quality, time, writer); });
  }
  HRESULT CVSetVarOnScreen(OleRef ref, int32_t on) override {
    return Write(ref, [&](auto& k) { zorvik::CVSetVarOnScreen(k, on); });
  }
  HRESULT CVIsVarOnScreen(OleRef ref, OleResult r) override {
    return OnTag(ref, r, [](auto& k) { return zorvik::CVIsVarOnScreen(k); });
  }

  // --- Settings reached through the tag's records ---------------------------------------------
  HRESULT CVGetParamStartup(OleRef ref, OleTextOut text, int32_t capacity) override {
    return DefinitionText(ref, text, capacity, [](const TagDefinition& definition, char16_t* b, int size) {
      return zorvik::CVGetParamStartup(definition, b, size);
    });
  }
  HRESULT CVSetParamStartup(OleRef ref, int32_t value) override {
    if (ref == nullptr) return kEPointer;
    // Only the definition is requested; the record argument is null. If the tag is unknown or has
    // no definition, nothing is set and the method still returns success, so the client gets no
    // sign of it.
    const TagDefinition* definition = nullptr;
    if (zorvik::CVFindVar(OleKey(*ref), &definition, nullptr, 1) != 0 && definition != nullptr)
      zorvik::CVSetParamStartup(*definition, value);
    return kSOk;
  }
  // The status runs the other way from most results in this class: 0 means a block was delivered
  // and 1 means there is none. The configuration pointer is written only on the successful path,
  // so a caller must look at the status before using or freeing it.
  HRESULT CVGetAlrInfo(OleRef ref, OleAlarmInfo** configuration, OleResult status) override {
    if (ref == nullptr || configuration == nullptr || status == nullptr) return kEPointer;
    *status = 1;
    TagRecord record;
    if (zorvik::CVFindVar(OleKey(*ref), nullptr, &record, 1) == 0) return kSOk;
    // The alarm settings hang on the tag's record rather than its definition, so the lookup asks
    // for the record alone. A tag for which the core returns no alarm element leaves by the next
    // line with status 1, the same answer as an unknown tag.
    const AlarmElementState* alarm = zorvik::CVGetAlrInfo(record);
    if (alarm == nullptr) return kSOk;
    // The block size is given explicitly instead of being left to the record's type. It is made
    // only once there is something to put in it, so the earlier exits have nothing to free.
    OleAlarmInfo* block = NewTaskRecord<OleAlarmInfo>(kAlarmInfoBlockBytes);
    if (block == nullptr) return kEOutOfMemory;
    AlarmInfoToOle(*block, alarm->Settings(), alarm->Word());
    *configuration = block;
    *status = 0;
    return kSOk;
  }
  HRESULT Reserved1(int32_t, int32_t, OleResult r) override { return Put(r, 1); }
  HRESULT Reserved2() override { return kSOk; }
  HRESULT Reserved3(int32_t, int32_t, int32_t, OleResult r) override { return Put(r, 1); }
  HRESULT Reserved4(int32_t, int32_t, int32_t, OleResult r) override { return Put(r, 1); }
  HRESULT Reserved5() override { return kSOk; }
  HRESULT CVGetAlrRemoteAck(OleRef ref, OleTextOut text, int32_t capacity) override {
    return RecordText(ref, text, capacity,
                      [](const TagRecord& r, char16_t* b, int size) { return zorvik::CVGetAlrRemoteAck(r, b, size); });
  }
  // The setter forms of the alarm settings go through OnRecord and the getters through RecordText.
  // Both look the tag up again on each call, so no record is held between a get and a set.
  HRESULT CVSetAlrRemoteAck(OleRef ref, OleText text) override {
    return OnRecord(ref, [&](const TagRecord& r) { zorvik::CVSetAlrRemoteAck(r, In(text)); });
  }
  HRESULT CVGetAlrDeviationSetpoint(OleRef ref, OleTextOut text, int32_t capacity) override {
    return RecordText(ref, text, capacity, [](const TagRecord& r, char16_t* b, int size) {
      return zorvik::CVGetAlrDeviationSetpoint(r, b, size);
    });
  }
  HRESULT CVSetAlrDeviationSetpoint(OleRef ref, OleText text) override {
    return OnRecord(ref, [&](const TagRecord& r) { zorvik::CVSetAlrDeviationSetpoint(r, In(text)); });
  }
  HRESULT CVGetAlrTypeMessage(OleRef ref, int32_t type, OleTextOut text, int32_t capacity) override {
    return RecordText(ref, text, capacity, [&](const TagRecord& r, char16_t* b, int size) {
      return zorvik::CVGetAlrTypeMessage(r, type, b, size);
    });
  }
  HRESULT CVSetAlrTypeMessage(OleRef ref, int32_t type, OleText text) override {
    return OnRecord(ref, [&](const TagRecord& r) { zorvik::CVSetAlrTypeMessage(r, type, In(text)); });
  }
  HRESULT CVGetAlrTypeSelection(OleRef ref, int32_t type, OleTextOut text, int32_t capacity) override {
    return RecordText(ref, text, capacity, [&](const TagRecord& r, char16_t* b, int size) {
      return zorvik::CVGetAlrTypeSelection(r, type, b, size);
    });
  }
  HRESULT CVSetAlrTypeSelection(OleRef ref, int32_t type, OleText text) override {
    return OnRecord(ref, [&](const TagRecord& r) { zorvik::CVSetAlrTypeSelection(r, type, In(text)); });
  }
  HRESULT CVGetMaxArray(OleResult r) override { return OleCall(r, [] { return zorvik::CVGetMaxArray(); }); }
  HRESULT CVGetMaxNumClass(OleResult r) override { return OleCall(r, [] { return zorvik::CVGetMaxNumClass(); }); }
  HRESULT CVGetMaxClassMember(OleResult r) override { return OleCall(r, [] { return zorvik::CVGetMaxClassMember(); }); }

  // --- Tasks and processes ------------------------------------------------------------------
  HRESULT CVTaskInit(OleText name, std::intptr_t window, std::uint32_t thread, OleResult r) override {
    return OleCall(r, [&] { return zorvik::CVTaskInit(In(name), window, thread); });
  }
  HRESULT CVTaskInit2(OleText name, std::intptr_t window, std::uint32_t thread, int32_t flag, OleResult r) override {
    return OleCall(r, [&] { return zorvik::CVTaskInit2(In(name), window, thread, flag); });
  }
  HRESULT CVTaskEnd(int32_t taskId) override {
    zorvik::CVTaskEnd(taskId);
    return kSOk;
  }
  HRESULT CVGetNumTask(OleText name, OleResult r) override { return OleCall(r, [&] { return zorvik::CVGetNumTask(In(name)); }); }
  HRESULT CVGetNumTaskScreen(OleResult r) override { return OleCall(r, [] { return zorvik::CVGetNumTaskScreen(); }); }
  HRESULT CVGetNumTaskRecipe(OleResult r) override { return OleCall(r, [] { return zorvik::CVGetNumTaskRecipe(); }); }
  HRESULT CVGetNumTaskReport(OleResult r) override { return OleCall(r, [] { return zorvik::CVGetNumTaskReport(); }); }
  HRESULT CVGetNumTaskSched(OleResult r) override { return OleCall(r, [] { return zorvik::CVGetNumTaskSched(); }); }
  // The last integer of the interface method has no name because the core call does not take it.
  // CVExeInit2 forwards the first of its two extra integers and drops the second.
  HRESULT CVExeInit(OleText name, std::uintptr_t window, std::uint32_t thread, int32_t mode, int32_t,
                    OleResult r) override {
    return OleCall(r, [&] { return zorvik::CVExeInit(In(name), window, thread, mode); });
  }
  HRESULT CVExeInit2(OleText name, std::uintptr_t window, std::uint32_t thread, int32_t mode, int32_t reserved1,
                     int32_t, OleResult r) override {
    return OleCall(r, [&] { return zorvik::CVExeInit2(In(name), window, thread, mode, reserved1); });
  }
  HRESULT CVExeEnd(OleText name) override {
    zorvik::CVExeEnd(In(name));
    return kSOk;
  }
  // No capacity comes with these texts, so each of the four gets an empty block of the same fixed
  // length.
  HRESULT Reserved6(OleTextOut text) override { return EmptyTaskText(text, kReservedTextChars); }
  HRESULT Reserved7(int32_t, OleTextOut text) override { return EmptyTaskText(text, kReservedTextChars); }
  HRESULT Reserved8(OleTextOut text) override { return EmptyTaskText(text, kReservedTextChars); }
  HRESULT Reserved9(int32_t, OleTextOut text) override { return EmptyTaskText(text, kReservedTextChars); }
  HRESULT CVExeSendMessage(OleText module, std::uint32_t id, uint16_t wParam, std::intptr_t lParam,
                           std::intptr_t* result) override {
    // A refused message yields 0 and success. The test comes first in the conditional, so the core
    // function is not called at all for such a message.
    if (result == nullptr) return kEPointer;
    *result = PlainMessage(id, u"CVExeSendMessage") ? zorvik::CVExeSendMessage(In(module), id, wParam, lParam) : 0;
    return kSOk;
  }
  HRESULT CVExePostMessage(OleText module, std::uint32_t id, uint16_t wParam, std::intptr_t lParam) override {
    // With no result to clear, a refusal looks to the client just like a message that was posted;
    // the warning in the log is the only difference made here. CVExePostMessageAllExe behaves the
    // same.
    if (PlainMessage(id, u"CVExePostMessage")) zorvik::CVExePostMessage(In(module), id, wParam, lParam);
    return kSOk;
  }
  HRESULT Reserved10() override { return kSOk; }
  HRESULT Reserved11() override { return kSOk; }
  HRESULT CVExeGetHWnd(OleText module, std::uintptr_t* result) override {
    return Put(result, zorvik::CVExeGetHWnd(In(module)));
  }
  HRESULT CVExePostMessageAllExe(std::uint32_t id, uint16_t wParam, std::intptr_t lParam) override {
    if (PlainMessage(id, u"CVExePostMessageAllExe")) zorvik::CVExePostMessageAllExe(id, wParam, lParam);
    return kSOk;
  }

  // --- Texts, expressions, dates --------------------------------------------------------------
  HRESULT CVTranslate(OleText source, OleTextOut text, int32_t capacity, OleResult r) override {
    return OleCallFillingText(text, capacity, r,
                              [&](char16_t* b, int32_t room) { return zorvik::CVTranslate(In(source), b, room + 1); });
  }
  HRESULT CVReadLegacyTranslationFile(OleText file, OleText language, int32_t first, int32_t second,
                                      OleResult r) override {
    return OleCall(r, [&] { return zorvik::CVReadLegacyTranslationFile(In(file), In(language), first, second); });
  }
  HRESULT Reserved12(int32_t, OleResult r) override { return Put(r, 0); }
  HRESULT CVExecuteString(OleText expression, OleTextOut text, int32_t capacity, int32_t flag, OleResult r) override {
    return OleCallFillingText(text, capacity, r, [&](char16_t* b, int32_t room) {
      return zorvik::CVExecuteString(OleInputText(expression), b, room + 1, flag);
    });
  }
  // The maximum stands before the array here and after it in CVGetVarsInStringExt. Both go to
  // VarsInString, which allocates the array, limits the count and converts the keys; the lambda
  // supplies just the core call.
  HRESULT CVGetVarsInString(OleText source, int32_t maximum, OleTagRef** refs, int32_t* count,
                            OleResult result) override {
    return VarsInString(refs, maximum, count, result, [&](TagAddressKey* keys, int most, int* found) {
      return zorvik::CVGetVarsInString(OleInputText(source), keys, most, found);
    });
  }
  HRESULT CVGetFileLanguage(OleTextOut text, int32_t capacity, OleResult r) override {
    return OleCallFillingText(text, capacity, r,
                              [](char16_t* b, int32_t room) { return zorvik::CVGetFileLanguage(b, room + 1); });
  }
  HRESULT CVGetDateFormat(OleTextOut text, int32_t capacity, OleResult r) override {
    return OleCallFillingText(text, capacity, r,
                              [](char16_t* b, int32_t room) { return zorvik::CVGetDateFormat(b, room + 1); });
  }
  HRESULT CVGetOrderDateAndSeparator(OleTextOut order, OleTextOut separator, int32_t capacity,
                                     OleResult result) override {
    // All pointers are tested up front because the separator is dereferenced inside the filler,
    // outside the reach of OleCallFillingText's own arguments.
    if (order == nullptr || separator == nullptr || result == nullptr) return kEPointer;
    // The separator's buffer must exist before the core call, which fills both texts at once.
    if (const HRESULT made = EmptyText(separator, capacity); Failed(made)) return made;
    const HRESULT filled = OleCallFillingText(order, capacity, result, [&](char16_t* b, int32_t room) {
      // Both texts were asked for with the same capacity, so the room of the first also describes
      // the second.
      return zorvik::CVGetOrderDateAndSeparator(b, room + 1, *separator, room + 1);
    });
    // On failure the already made separator is taken back and its pointer cleared, so the caller
    // is not left with one text from a failed call. On success both belong to the caller, whatever
    // the result says.
    if (Failed(filled)) {
      CoTaskMemFree(*separator);
      *separator = nullptr;
    }
    return filled;
  }
  HRESULT CVGetDateFormated(int32_t day, int32_t month, int32_t year, OleTextOut text, int32_t capacity,
                            OleResult r) override {
    return OleCallFillingText(text, capacity, r, [&](char16_t* b, int32_t room) {
      return zorvik::CVGetDateFormated(day, month, year, b, room + 1);
    });
  }
  HRESULT CVGetDateInFormat(OleText source, int32_t* day, int32_t* month, int32_t* year, OleResult r) override {
    // The three numbers are passed to the core by reference, so their pointers must be tested
    // before the lambda dereferences them.
    if (day == nullptr || month == nullptr || year == nullptr) return kEPointer;
    return OleCall(r, [&] { return zorvik::CVGetDateInFormat(In(source), *day, *month, *year); });
  }
  HRESULT Reserved13() override { return kSOk; }
  HRESULT Reserved14() override { return kSOk; }
  HRESULT Reserved15(OleResult r) override { return Put(r, 0); }
  HRESULT Reserved16(OleResult r) override { return Put(r, 0); }
  HRESULT Reserved17(OleResult r) override { return Put(r, 1); }
  HRESULT Reserved18(OleResult r) override { return Put(r, 1); }
  HRESULT CVIsTCPServerEnabled(OleResult r) override { return OleCall(r, [] { return zorvik::CVIsTCPServerEnabled(); }); }
  HRESULT CVSetTCPServer(int32_t on) override {
    zorvik::CVSetTCPServer(on);
    return kSOk;
  }
  HRESULT CVGetArrayVar(OleRef ref, OleTagRef** first, OleTagRef** second, OleResult result) override {
    return TwoRefs(ref, first, second, result, [](const TagAddressKey& k, TagAddressKey& a, TagAddressKey& b) {
      return zorvik::CVGetArrayVar(k, a, b);
    });
  }
  HRESULT CVGetIndirectVar(OleRef ref, OleTagRef** first, OleTagRef** second, OleResult result) override {
    return TwoRefs(ref, first, second, result, [](const TagAddressKey& k, TagAddressKey& a, TagAddressKey&) {
      // The core gives back one tag only, so the third key is left unnamed and stays in its
      // default state. The client still receives two blocks and has to free both; the second is
      // unpacked from that untouched key.
      return zorvik::CVGetIndirectVar(k, 0, a);
    });
  }
  HRESULT Reserved19(OleResult r) override { return Put(r, 1); }
  HRESULT Reserved20(OleResult r) override { return Put(r, 0); }
  HRESULT Reserved21(OleResult r) override { return Put(r, 0); }
  HRESULT Reserved22() override { return kSOk; }
  HRESULT Reserved23(int32_t, int32_t, OleResult r) override { return Put(r, 0); }
  HRESULT Reserved24() override { return kSOk; }
  HRESULT CVExeFireBlink() override {
    zorvik::CVExeFireBlink();
    return kSOk;
  }
  // The record belongs to the caller and is filled only when the core returns nonzero. On 0 it
  // keeps what it held before, so its contents mean nothing without the result. CVGetVarCte
  // follows the same rule, with the record as its first parameter.
  HRESULT CVGetMneumonicValue(OleText source, OleText context, OleMnemonicValue* record, OleResult result) override {
    if (record == nullptr || result == nullptr) return kEPointer;
    MnemonicValue core;
    *result = zorvik::CVGetMneumonicValue(core, In(source), In(context));
    if (*result != 0) MnemonicValueToOle(*record, core);
    return kSOk;
  }
  HRESULT CVHasScreenListOfMneumonics(int32_t screen, OleResult r) override {
    return OleCall(r, [&] { return zorvik::CVHasScreenListOfMneumonics(screen); });
  }
  HRESULT CVExecuteStringExt(OleText expression, OleTextOut text, int32_t capacity, int32_t flag, int32_t writer,
                             OleResult r) override {
    return OleCallFillingText(text, capacity, r, [&](char16_t* b, int32_t room) {
      return zorvik::CVExecuteStringExt(OleInputText(expression), b, room + 1, flag, writer);
    });
  }
  HRESULT CVGetVarsInStringExt(OleText source, OleTagRef** refs, int32_t maximum, int32_t* count, int32_t reserved,
                               OleResult result) override {
    return VarsInString(refs, maximum, count, result, [&](TagAddressKey* keys, int most, int* found) {
      return zorvik::CVGetVarsInStringExt(OleInputText(source), keys, most, found, reserved);
    });
  }
  HRESULT CVGetVarCte(OleTagConstant* record, OleText source, OleText context, OleResult result) override {
    if (record == nullptr || result == nullptr) return kEPointer;
    TagConstant core;
    *result = zorvik::CVGetVarCte(core, In(source), In(context));
    if (*result != 0) TagConstantToOle(*record, core);
    return kSOk;
  }
  HRESULT Reserved25(OleResult r) override { return Put(r, 1); }
  HRESULT Reserved26(int32_t, OleResult r) override { return Put(r, 0); }
  HRESULT Reserved27(int32_t, OleResult r) override { return Put(r, 0); }
  HRESULT Reserved28(OleResult r) override { return Put(r, 0); }
  HRESULT CVAddScreen(OleText screen, int32_t flag, OleResult r) override {
    return OleCall(r, [&] { return zorvik::CVAddScreen(In(screen), flag); });
  }
  HRESULT CVRemoveScreen(OleText screen, OleResult r) override {
    return OleCall(r, [&] { return zorvik::CVRemoveScreen(In(screen)); });
  }
  HRESULT Reserved29(int32_t, OleResult r) override { return Put(r, 0); }
  HRESULT Reserved30(int32_t, int32_t, OleResult r) override { return Put(r, 0); }
  HRESULT Reserved31(int32_t, OleResult r) override { return Put(r, 0); }
  HRESULT Reserved32(int32_t, int32_t, OleResult r) override { return NotImplemented(r); }

  // --- The core settings file -----------------------------------------------------------------
  HRESULT CVWritePrivateProfileString(OleText section, OleText key, OleText value, OleResult r) override {
    return OleCall(r, [&] {
      // The path is asked for on each call and kept in a local so that the pointer from c_str
      // stays valid while the core uses it. The section, key and value go on as the caller gave
      // them, without passing through In as other texts do.
      const std::u16string file = APCorvane32INI();
      return zorvik::CVWritePrivateProfileString(section, key, value, file.c_str());
    });
  }
  HRESULT CVGetPrivateProfileString(OleText section, OleText key, OleText defaultValue, OleTextOut text,
                                    int32_t capacity, OleResult r) override {
    return OleCallFillingText(text, capacity, r, [&](char16_t* b, int32_t room) {
      const std::u16string file = APCorvane32INI();
      return zorvik::CVGetPrivateProfileString(section, key, defaultValue, b, room + 1, file.c_str());
    });
  }
  HRESULT CVGetPrivateProfileInt(OleText section, OleText key, int32_t defaultValue, OleResult r) override {
    return OleCall(r, [&] {
      const std::u16string file = APCorvane32INI();
      return zorvik::CVGetPrivateProfileInt(section, key, defaultValue, file.c_str());
    });
  }
  HRESULT CVGetExecutionMode(OleResult r) override { return OleCall(r, [] { return zorvik::CVGetExecutionMode(); }); }
  HRESULT CVGetExecutionModeString(OleTextOut text) override {
    if (const HRESULT made = EmptyTaskText(text, kExecutionModeChars); Failed(made)) return made;
    // The block was made with this same length, so a longer mode text is cut to fit instead of
    // running over. The early return above guarantees that there is a block to copy into.
    CopyToBuffer(zorvik::CVGetExecutionModeString(), *text, static_cast<int>(kExecutionModeChars));
    return kSOk;
  }
  HRESULT CVGetSmtpServer(OleTextOut text, int32_t capacity, OleResult r) override {
    return OleCallFillingText(text, capacity, r,
                              [](char16_t* b, int32_t room) { return zorvik::CVGetSmtpServer(b, room + 1); });
  }
  HRESULT CVGetMyAddressFromSmtpServer(OleTextOut text, int32_t capacity, OleResult r) override {
    return OleCallFillingText(text, capacity, r, [](char16_t* b, int32_t room) {
      return zorvik::CVGetMyAddressFromSmtpServer(b, room + 1);
    });
  }
  HRESULT CVGetListOfLogMessages2(OleTextOut text, int32_t capacity, OleResult r) override {
    // Only the parameter order differs from the first form.
    return CVGetListOfLogMessages(capacity, text, r);
  }
  HRESULT Reserved33() override { return kSOk; }
  HRESULT CVSetOrderDateAndSeparator(OleText order, OleText separator, int32_t value, OleResult r) override {
    return OleCall(r, [&] {
      // The inputs are cut without notice before the core sees them: an order of 300 characters
      // arrives as its first 254. Taking substr from position 0 is valid for an empty text too.
      const std::u16string orderCopy(In(order).substr(0, kDateTextRoom - 1));
      const std::u16string separatorCopy(In(separator).substr(0, kDateTextRoom - 1));
      return zorvik::CVSetOrderDateAndSeparator(orderCopy, separatorCopy, value);
    });
  }
  HRESULT Reserved34(int32_t, OleResult r) override { return Put(r, 0); }
  HRESULT Reserved35() override { return kSOk; }
  HRESULT Reserved36() override { return kSOk; }
  HRESULT Reserved37(OleResult r) override { return Put(r, 0); }
  HRESULT Reserved38(OleResult r) override { return Put(r, 0); }
  HRESULT Reserved39(OleResult r) override { return Put(r, 0); }
  HRESULT Reserved40() override { return kSOk; }
  HRESULT Reserved41(OleResult r) override { return Put(r, 0); }
  HRESULT Reserved42(int32_t, OleResult r) override { return Put(r, 0); }
  HRESULT Reserved43() override { return kSOk; }
  HRESULT Reserved44() override { return kSOk; }
  HRESULT CVGetAuthTypeFromSmtpServer(OleResult r) override {
    return OleCall(r, [] { return zorvik::CVGetAuthTypeFromSmtpServer(); });
  }
  HRESULT CVGetListOfLogMessages3(OleTextOut text, int32_t capacity, OleResult r) override {
    return CVGetListOfLogMessages(capacity, text, r);
  }
  // The mail password stays in the core library, which sends the alarm mail with it.
  HRESULT CVGetSMTPPassFromSmtpServer(OleTextOut text, int32_t capacity, OleResult result) override {
    // The result is cleared and the text made empty, so a client that asks for the password finds
    // an answer of the normal shape with nothing in it. It must still free the text.
    if (result == nullptr) return kEPointer;
    *result = 0;
    return EmptyText(text, capacity);
  }
  HRESULT CVSetPreviousScreen(OleText screen) override {
    // The cut view is copied into a string of its own, which lasts until the core call returns.
    zorvik::CVSetPreviousScreen(std::u16string(In(screen).substr(0, kScreenTextRoom - 1)));
    return kSOk;
  }
  HRESULT Reserved45() override { return kSOk; }
  HRESULT Reserved46() override { return kSOk; }
  HRESULT Reserved47() override { return kSOk; }
  HRESULT Reserved48() override { return kSOk; }
  HRESULT Reserved49() override { return kSOk; }
  HRESULT CVReloadGlobalProcedures() override {
    zorvik::CVReloadGlobalProcedures();
    return kSOk;
  }
  HRESULT Reserved50(OleResult r) override { return Put(r, 0); }
  // The type is spelled out because the literal 0 is an int while the target is a 16-bit integer.
  HRESULT Reserved51(std::int16_t* r) override { return Put<std::int16_t>(r, 0); }
  HRESULT CVGetLocalFileTimeFromStr(OleText source, FileTime* local, int32_t format, OleResult r) override {
    if (local == nullptr) return kEPointer;
    return OleCall(r, [&] { return zorvik::CVGetLocalFileTimeFromStr(In(source), *local, format); });
  }
  HRESULT CVGetStrFromLocalFileTime(FileTime local, OleTextOut text, int32_t capacity, int32_t format,
                                    OleResult r) override {
    return OleCallFillingText(text, capacity, r, [&](char16_t* b, int32_t room) {
      return zorvik::CVGetStrFromLocalFileTime(local, b, room + 1, format);
    });
  }
  HRESULT CVExecuteString2(OleText expression, OleTextOut text, int32_t capacity, int32_t flag, int32_t reserved,
                           OleResult r) override {
    return OleCallFillingText(text, capacity, r, [&](char16_t* b, int32_t room) {
      return zorvik::CVExecuteString2(OleInputText(expression), b, room + 1, flag, reserved);
    });
  }
  HRESULT CVExecuteString3(OleText expression, OleTextOut text, int32_t capacity, int32_t flag, int32_t reserved1,
                           int32_t reserved2, OleResult r) override {
    return OleCallFillingText(text, capacity, r, [&](char16_t* b, int32_t room) {
      return zorvik::CVExecuteString3(OleInputText(expression), b, room + 1, flag, reserved1, reserved2);
    });
  }

  // --- Translation switches -------------------------------------------------------------------
  HRESULT CVSetIgnoreSpaceTranslate(int32_t on) override { return Set(&zorvik::CVSetIgnoreSpaceTranslate, on); }
  HRESULT CVSetKeepOriginalTranslate(int32_t on) override { return Set(&zorvik::CVSetKeepOriginalTranslate, on); }
  HRESULT CVSetResolveOrderTranslate(int32_t on) override { return Set(&zorvik::CVSetResolveOrderTranslate, on); }
  HRESULT CVSetAlrResolveOrderTranslate(int32_t on) override { return Set(&zorvik::CVSetAlrResolveOrderTranslate, on); }
  HRESULT CVSetStartupColumnTranslate(int32_t on) override { return Set(&zorvik::CVSetStartupColumnTranslate, on); }
  HRESULT CVGetAlrResolveOrderTranslate(OleResult r) override {
    return OleCall(r, [] { return zorvik::CVGetAlrResolveOrderTranslate(); });
  }
  HRESULT CVGetResolveOrderTranslate(OleResult r) override {
    return OleCall(r, [] { return zorvik::CVGetResolveOrderTranslate(); });
  }
  HRESULT CVGetKeepOriginalTranslate(OleResult r) override {
    return OleCall(r, [] { return zorvik::CVGetKeepOriginalTranslate(); });
  }
  HRESULT CVGetIgnoreSpaceTranslate(OleResult r) override {
    return OleCall(r, [] { return zorvik::CVGetIgnoreSpaceTranslate(); });
  }
  HRESULT CVGetStartupColumnTranslate(OleResult r) override {
    return OleCall(r, [] { return zorvik::CVGetStartupColumnTranslate(); });
  }
  HRESULT CVFindVar2(OleRef ref, int32_t, int32_t, int32_t, int32_t, int32_t flag) override {
    // No definition or record is requested and the core's answer is dropped, so the client learns
    // nothing about whether the tag exists. The call is made for whatever the lookup itself does
    // with the flag. The four integers in between are ignored.
    return Write(ref, [&](auto& k) { zorvik::CVFindVar(k, nullptr, nullptr, flag); });
  }

  // --- Blocks -------------------------------------------------------------------------------
  HRESULT CVTypeVarBlock(OleRef refs, int32_t n, int32_t* results) override {
    // An empty block succeeds before the pointers are looked at, so a client may pass null arrays
    // together with a count of 0. The block methods below test in the same order.
    if (n < 1) return kSOk;
    if (refs == nullptr || results == nullptr) return kEPointer;
    for (int32_t i = 0; i < n; ++i) results[i] = zorvik::CVTypeVar(OleKey(refs[i]));
    return kSOk;
  }
  HRESULT CVReadBoolExtBlock(OleRef refs, int32_t n, uint16_t* qualities, FileTime* times, int32_t* results) override {
    // Boolean values travel as 32-bit integers, and the two core readers have the same signature,
    // so one loop serves both.
    return ReadIntBlock(refs, n, qualities, times, results, &zorvik::CVReadBoolExt);
  }
  HRESULT CVReadIntExtBlock(OleRef refs, int32_t n, uint16_t* qualities, FileTime* times, int32_t* results) override {
    return ReadIntBlock(refs, n, qualities, times, results, &zorvik::CVReadIntExt);
  }
  HRESULT CVReadDoubleExtBlock(OleRef refs, int32_t n, double* values, uint16_t* qualities, FileTime* times) override {
    if (n < 1) return kSOk;
    if (refs == nullptr || values == nullptr || qualities == nullptr || times == nullptr) return kEPointer;
    // Value, quality and time are written straight into the caller's arrays at the same index as
    // the tag. Each array must therefore have at least n elements.
    for (int32_t i = 0; i < n; ++i) zorvik::CVReadDoubleExt(OleKey(refs[i]), values[i], qualities[i], times[i]);
    return kSOk;
  }
  HRESULT CVReadStringExtBlock(OleRef refs, int32_t n, OleTextOut text, uint16_t* qualities, FileTime* times) override {
    if (n < 1) return kSOk;
    if (refs == nullptr || text == nullptr || qualities == nullptr || times == nullptr) return kEPointer;
    std::u16string all;
    all.reserve(kBlockTextReserve);
    std::vector<char16_t> one(kBlockReadCapacity);
    for (int32_t i = 0; i < n; ++i) {
      // Clears the previous tag's text. Without it, a read that writes nothing would append the
      // text of the tag before it under this tag's position.
      one[0] = u'\0';
      zorvik::CVReadStringExt(OleKey(refs[i]), one.data(), kBlockReadCapacity, qualities[i], times[i]);
      // Appended as a terminated text, so only the characters up to the first zero are taken and
      // not the whole buffer.
      all += one.data();
      // A TAB follows each value, the last one included, so the number of TABs equals the number
      // of tags. Values "12", "" and "abc" give "12\t\tabc\t", the form that TabPieces takes apart
      // into three pieces again.
      all += u'\t';
    }
    *text = TaskCopyText(all);
    // The caller owns and frees the joined text. Qualities and times have already been written by
    // now, so they are filled in even when this copy fails for lack of memory.
    return *text != nullptr ? kSOk : kEOutOfMemory;
  }
  HRESULT CVWriteBoolExtExBlock(OleRef refs, int32_t n, const int32_t* values, const uint16_t* qualities,
                                const FileTime* times, int32_t a, int32_t b, int32_t c) override {
    // The element type and the tag type have to match, because the core receives just an address
    // and the type number. Boolean and Integer both point at 32-bit integers, and Real at doubles.
    return WriteBlock(refs, n, values, qualities, times, TagType::Boolean, a, b, c);
  }
  HRESULT CVWriteIntExtExBlock(OleRef refs, int32_t n, const int32_t* values, const uint16_t* qualities,
                               const FileTime* times, int32_t a, int32_t b, int32_t c) override {
    return WriteBlock(refs, n, values, qualities, times, TagType::Integer, a, b, c);
  }
  HRESULT CVWriteDoubleExtExBlock(OleRef refs, int32_t n, const double* values, const uint16_t* qualities,
                                  const FileTime* times, int32_t a, int32_t b, int32_t c) override {
    return WriteBlock(refs, n, values, qualities, times, TagType::Real, a, b, c);
  }
  HRESULT CVWriteStringExtExBlock(OleRef refs, int32_t n, OleText text, const uint16_t* qualities,
                                  const FileTime* times, int32_t a, int32_t b, int32_t c) override {
    if (n < 1) return kSOk;
    if (refs == nullptr || qualities == nullptr || times == nullptr) return kEPointer;
    const std::vector<std::u16string_view> pieces = TabPieces(In(text));
    // The shorter of the two counts decides. With n of 5 and a text of "a\tb\t" two tags are
    // written and the other three are left as they were; with more pieces than tags the surplus is
    // ignored.
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), pieces.size());
    for (std::size_t i = 0; i < count; ++i) {
      // A piece is a view that ends at a TAB, not at a zero. The core takes a bare pointer to a
      // terminated text, so without this copy it would read on into the following values.
      const std::u16string piece(pieces[i]);
      zorvik::CVWriteExtEx(OleKey(refs[i]), static_cast<int>(TagType::String), piece.c_str(), qualities[i], &times[i],
                           a, b, c);
    }
    return kSOk;
  }

  // --- Log, connections, remote writes ----------------------------------------------------------
  HRESULT CVTraceDebug(OleText text) override {
    zorvik::CVTraceDebug(In(text));
    return kSOk;
  }
  HRESULT CVTraceDebugEx(OleText text, OleText buffer, int32_t withBuffer) override {
    zorvik::CVTraceDebugEx(In(text), In(buffer), withBuffer);
    return kSOk;
  }
  HRESULT CVGetCurrentWebConnections(OleResult r) override {
    return OleCall(r, [] { return zorvik::CVGetCurrentWebConnections(); });
  }
  HRESULT CVSetCurrentWebConnections(int32_t count) override { return Set(&zorvik::CVSetCurrentWebConnections, count); }
  HRESULT CVCleanGroupMessages(int32_t taskId, int32_t group, OleResult r) override {
    return OleCall(r, [&] { return zorvik::CVCleanGroupMessages(taskId, group); });
  }
  HRESULT CVCheckGroupMessages(int32_t taskId, int32_t group, OleResult r) override {
    return OleCall(r, [&] { return zorvik::CVCheckGroupMessages(taskId, group); });
  }
  HRESULT CVGetCurrentThinClientConnections(OleResult r) override {
    return OleCall(r, [] { return zorvik::CVGetCurrentThinClientConnections(); });
  }
  HRESULT CVSetCurrentThinClientConnections(int32_t count) override {
    return Set(&zorvik::CVSetCurrentThinClientConnections, count);
  }
  HRESULT CVWriteBoolRemote(OleRef ref, int32_t value, OleText station, OleText kind, int32_t writer) override {
    return Write(ref, [&](auto& k) { zorvik::CVWriteBoolRemote(k, value, In(station), In(kind), writer); });
  }
  HRESULT CVWriteIntRemote(OleRef ref, int32_t value, OleText station, OleText kind, int32_t writer) override {
    return Write(ref, [&](auto& k) { zorvik::CVWriteIntRemote(k, value, In(station), In(kind), writer); });
  }
  HRESULT CVWriteDoubleRemote(OleRef ref, double value, OleText station, OleText kind, int32_t writer) override {
    return Write(ref, [&](auto& k) { zorvik::CVWriteDoubleRemote(k, value, In(station), In(kind), writer); });
  }
  HRESULT CVWriteStringRemote(OleRef ref, OleText value, OleText station, OleText kind, int32_t writer) override {
    return Write(ref, [&](auto& k) { zorvik::CVWriteStringRemote(k, In(value), In(station), In(kind), writer); });
  }
  HRESULT CVWriteBoolRemoteEx(OleRef ref, int32_t value, uint16_t quality, FileTime time, OleText station, OleText kind,
                              int32_t writer) override {
    return Write(ref, [&](auto& k) {
      zorvik::CVWriteBoolRemoteEx(k, value, quality, time, In(station), In(kind), writer);
    });
  }
  HRESULT CVWriteIntRemoteEx(OleRef ref, int32_t value, uint16_t quality, FileTime time, OleText station, OleText kind,
                             int32_t writer) override {
    return Write(ref, [&](auto& k) {
      zorvik::CVWriteIntRemoteEx(k, value, quality, time, In(station), In(kind), writer);
    });
  }
  HRESULT CVWriteDoubleRemoteEx(OleRef ref, double value, uint16_t quality, FileTime time, OleText station,
                                OleText kind, int32_t writer) override {
    return Write(ref, [&](auto& k) {
      zorvik::CVWriteDoubleRemoteEx(k, value, quality, time, In(station), In(kind), writer);
    });
  }
  HRESULT CVWriteStringRemoteEx(OleRef ref, OleText value, uint16_t quality, FileTime time, OleText station,
                                OleText kind, int32_t writer) override {
    return Write(ref, [&](auto& k) {
      zorvik::CVWriteStringRemoteEx(k, In(value), quality, time, In(station), In(kind), writer);
    });
  }
  HRESULT Reserved52(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, OleTextOut text, int32_t capacity,
                     OleResult r) override {
    if (r == nullptr) return kEPointer;
    *r = 0;
    return EmptyText(text, capacity);
  }
  HRESULT Reserved53(int32_t, int32_t, OleTextOut text1, int32_t capacity1, int32_t, int32_t, int32_t, OleTextOut text2,
                     int32_t capacity2, OleTextOut text3, int32_t capacity3, OleResult r) override {
    if (r == nullptr || text1 == nullptr || text2 == nullptr || text3 == nullptr) return kEPointer;
    *r = 0;
    // All three texts are attempted even if an earlier one fails, and the first failure in order
    // is the one reported: if the second and third fail, the second's code is returned.
    const HRESULT first = EmptyText(text1, capacity1);
    const HRESULT second = EmptyText(text2, capacity2);
    const HRESULT third = EmptyText(text3, capacity3);
    return Failed(first) ? first : Failed(second) ? second : third;
  }
  HRESULT CVGetCurrentLanguage(OleTextOut text, int32_t capacity, OleResult r) override {
    return OleCallFillingText(text, capacity, r,
                              [](char16_t* b, int32_t room) { return zorvik::CVGetCurrentLanguage(b, room + 1); });
  }

  // --- Display units and decimal points --------------------------------------------------------
  HRESULT CVGetVarDisplayUnitInfo(OleRef ref, OleDisplayUnitInfo* record, OleResult result) override {
    // The lambda dereferences the reference, and DisplayUnit tests only the record and the result,
    // so this test cannot be left to it.
    if (ref == nullptr) return kEPointer;
    return DisplayUnit(record, result, [&](DisplayUnitInfo& info) { return zorvik::CVGetVarDisplayUnitInfo(OleKey(*ref), info); });
  }
  HRESULT CVSetVarDisplayUnitInfo(OleRef ref, const OleDisplayUnitInfo* record) override {
    if (ref == nullptr || record == nullptr) return kEPointer;
    DisplayUnitInfo info;
    // The client's record is converted into a local core record first, so the core works on its
    // own form and the client's memory is only read.
    DisplayUnitInfoFromOle(info, *record);
    zorvik::CVSetVarDisplayUnitInfo(OleKey(*ref), info);
    return kSOk;
  }
  HRESULT CVGetDisplayUnitInfo(int32_t index, OleDisplayUnitInfo* record, OleResult result) override {
    return DisplayUnit(record, result, [&](DisplayUnitInfo& info) { return zorvik::CVGetDisplayUnitInfo(index, info); });
  }
  HRESULT CVSetDisplayUnitInfo(int32_t index, const OleDisplayUnitInfo* record) override {
    if (record == nullptr) return kEPointer;
    DisplayUnitInfo info;
    DisplayUnitInfoFromOle(info, *record);
    zorvik::CVSetDisplayUnitInfo(index, info);
    return kSOk;
  }
  HRESULT CVExecuteStringExt2(OleText expression, OleTextOut text, int32_t capacity, int32_t flag, int32_t r1,
                              int32_t r2, int32_t writer, int32_t r3, int32_t r4, int32_t r5, OleResult r) override {
    return OleCallFillingText(text, capacity, r, [&](char16_t* b, int32_t room) {
      // The final 0 has no counterpart among the interface's parameters; the core function takes
      // one argument more than the client can give.
      return zorvik::CVExecuteStringExt2(OleInputText(expression), b, room + 1, flag, r1, r2, writer, r3, r4, r5, 0);
    });
  }
  HRESULT CVSetNumberOfDecimalPoints(double value, int32_t decimals, int32_t, OleResult r) override {
    // The unnamed third integer of the interface is not used in the core call.
    return OleCall(r, [&] { return zorvik::CVSetNumberOfDecimalPoints(value, decimals); });
  }
  HRESULT CVGetNumberOfDecimalPoints(double value, int32_t defaultDecimals, OleResult r) override {
    return OleCall(r, [&] { return zorvik::CVGetNumberOfDecimalPoints(value, defaultDecimals); });
  }
  HRESULT CVResetNumberOfDecimalPoints() override {
    zorvik::CVResetNumberOfDecimalPoints();
    return kSOk;
  }
  HRESULT CVFormatValueUsingDecimalPoints(double value, OleTextOut text, int32_t capacity, OleResult r) override {
    return OleCallFillingText(text, capacity, r, [&](char16_t* b, int32_t room) {
      return zorvik::CVFormatValueUsingDecimalPoints(value, b, room + 1);
    });
  }
  HRESULT CVGetSizeOfDecimalPointsTable(OleResult r) override {
    return OleCall(r, [] { return zorvik::CVGetSizeOfDecimalPointsTable(); });
  }
  HRESULT CVGetInfoOfDecimalPointsTable(int32_t index, double* value, int32_t* count, OleResult result) override {
    if (value == nullptr || count == nullptr || result == nullptr) return kEPointer;
    *result = zorvik::CVGetInfoOfDecimalPointsTable(index, *value, *count);
    // On a zero result both outputs are cleared, so whatever the core may have left in them does
    // not reach the client.
    if (*result == 0) {
      *value = 0;
      *count = 0;
    }
    return kSOk;
  }
  HRESULT CVGetTranslationInfo(OleTextOut text1, int32_t capacity1, OleTextOut text2, int32_t capacity2, int32_t* first,
                               int32_t* second, OleResult result) override {
    if (text1 == nullptr || text2 == nullptr || first == nullptr || second == nullptr || result == nullptr)
      return kEPointer;
    // The second text is made first because the core fills both in one call. If this fails nothing
    // else has been allocated and the method can return at once.
    if (const HRESULT made = EmptyText(text2, capacity2); Failed(made)) return made;
    const HRESULT filled = OleCallFillingText(text1, capacity1, result, [&](char16_t* b, int32_t room) {
      // The second text has a capacity of its own, so its size cannot be taken from room. A
      // negative capacity counts as zero: -5 gives a size of 1, just the terminator, and 80 gives
      // 81.
      return zorvik::CVGetTranslationInfo(b, room + 1, *text2, std::max(capacity2, 0) + 1, *first, *second);
    });
    // The texts are handed out only together with a nonzero result. A zero from the core releases
    // both and clears their pointers while the HRESULT remains a success, so the caller must be
    // ready for null texts. The failure is tested first, so the result is read only after a call
    // that went through.
    if (Failed(filled) || *result == 0) {
      CoTaskMemFree(*text1);
      CoTaskMemFree(*text2);
      *text1 = nullptr;
      *text2 = nullptr;
    }
    return filled;
  }
  HRESULT CVGetSizeOfDisplayUnitTable(OleResult r) override {
    return OleCall(r, [] { return zorvik::CVGetSizeOfDisplayUnitTable(); });
  }
  HRESULT CVGetInfoOfDisplayInfoTable(int32_t index, int32_t capacity, OleDisplayUnitInfo* record, OleTextOut text,
                                      OleResult result) override {
    if (record == nullptr || text == nullptr || result == nullptr) return kEPointer;
    // Starts from the reset state, so fields the core does not fill have defined values when the
    // record is converted.
    DisplayUnitInfo info = FreshDisplayUnit();
    const HRESULT filled = OleCallFillingText(text, capacity, result, [&](char16_t* b, int32_t room) {
      return zorvik::CVGetInfoOfDisplayInfoTable(index, b, room + 1, info);
    });
    // If the text could not be delivered, the caller's record is left untouched.
    if (Failed(filled)) return filled;
    // A zero result replaces the possibly half-filled info with the reset state and takes the text
    // back. The record is still written below, so the client finds reset values there and a null
    // text.
    if (*result == 0) {
      CopyDisplayUnitInfo(info, FreshDisplayUnit());
      CoTaskMemFree(*text);
      *text = nullptr;
    }
    DisplayUnitInfoToOle(*record, info);
    return kSOk;
  }
  HRESULT CVWriteRemoteExtEx2(OleRef ref, int32_t type, const void* value, uint16_t quality, FileTime time,
                              OleText station, OleText kind, int32_t r1, int32_t force, int32_t r2, int32_t r3,
                              int32_t writer, int32_t r4) override {
    return Write(ref, [&](auto& k) {
      zorvik::CVWriteRemoteExtEx2(k, type, value, quality, time, In(station), In(kind), r1, force, r2, r3, writer, r4);
    });
  }
  HRESULT CVSetGlobalProcedureEventScripts(int32_t enable, OleText onStart, OleText onEnd, OleResult r) override {
    return OleCall(r, [&] { return zorvik::CVSetGlobalProcedureEventScripts(enable, In(onStart), In(onEnd)); });
  }
  HRESULT CVGetSizeOfEventScriptsTable(OleResult r) override {
    return OleCall(r, [] { return zorvik::CVGetSizeOfEventScriptsTable(); });
  }
  HRESULT CVGetInfoOfEventScriptsTable(int32_t index, int32_t* number, OleTextOut first, int32_t capacity1,
                                       OleTextOut second, int32_t capacity2, OleResult result) override {
    if (number == nullptr || first == nullptr || second == nullptr || result == nullptr) return kEPointer;
    // Made ahead of the core call for the same reason as in CVGetTranslationInfo. The cleanup
    // differs: here a zero result with a success HRESULT leaves both texts with the caller, who
    // has to free them.
    if (const HRESULT made = EmptyText(second, capacity2); Failed(made)) return made;
    const HRESULT filled = OleCallFillingText(first, capacity1, result, [&](char16_t* b, int32_t room) {
      return zorvik::CVGetInfoOfEventScriptsTable(index, *number, b, room + 1, *second, std::max(capacity2, 0) + 1);
    });
    if (Failed(filled)) {
      CoTaskMemFree(*second);
      *second = nullptr;
    }
    return filled;
  }
  HRESULT CVIsService(OleResult r) override { return OleCall(r, [] { return zorvik::CVIsService(); }); }
  HRESULT Reserved54(int32_t, OleResult r) override { return NotImplemented(r); }
  HRESULT Reserved55(int32_t, OleResult r1, int32_t, OleResult r2) override {
    // Both pointers are tested before either is written, because NotImplemented checks only the
    // one it is given. The client finds zeros in both results along with the failure code.
    if (r1 == nullptr || r2 == nullptr) return kEPointer;
    *r2 = 0;
    return NotImplemented(r1);
  }
  HRESULT Reserved56() override { return kENotImpl; }
  HRESULT CVIsServiceRunning(OleResult r) override { return OleCall(r, [] { return zorvik::CVIsServiceRunning(); }); }
  HRESULT Reserved57() override { return kENotImpl; }
  HRESULT CVRemoveMessageFromTaskMessageList(const OleTaskMessage* message) override {
    // There is no result to carry a refusal, so a message turned away by the gate below returns
    // the same success as one that was removed.
    if (message == nullptr) return kEPointer;
    if (!PlainMessage(static_cast<std::uint32_t>(message->MessageId), u"CVRemoveMessageFromTaskMessageList"))
      return kSOk;
    TaskMessage core;
    TaskMessageFromOle(core, *message);
    zorvik::CVRemoveMessageFromTaskMessageList(core);
    return kSOk;
  }
  HRESULT Reserved58() override { return kENotImpl; }
  HRESULT Reserved59() override { return kENotImpl; }

 private:
  // Clears the result before reporting failure, so a client that ignores the HRESULT still reads 0
  // and not an old value. A null result gives kEPointer, which takes precedence over kENotImpl.
  static HRESULT NotImplemented(OleResult r) {
    if (r == nullptr) return kEPointer;
    *r = 0;
    return kENotImpl;
  }
  // For core setters that take one value and return nothing. Value is deduced from both the
  // function and the argument, so the two types must be identical; a setter with another parameter
  // type will not compile here.
  template <typename Value>
  static HRESULT Set(void (*export_)(Value), Value value) {
    export_(value);
    return kSOk;
  }
  // Shape for a call on one tag with one integer answer. The reference is tested and turned into a
  // key before OleCall starts, so the lambda receives a ready key by constant reference and need
  // not touch the caller's record again.
  template <typename Export>
  static HRESULT OnTag(OleRef ref, OleResult result, Export&& call) {
    if (ref == nullptr) return kEPointer;
    const TagAddressKey key = OleKey(*ref);
    return OleCall(result, [&] { return call(key); });
  }
  // Shape for a call on one tag with no answer. Whatever the core call returns is lost, so kSOk
  // means that the call was made and not that the value was accepted. The remote writes use it
  // too, so their success has the same limited meaning.
  template <typename Export>
  static HRESULT Write(OleRef ref, Export&& call) {
    if (ref == nullptr) return kEPointer;
    const TagAddressKey key = OleKey(*ref);
    call(key);
    return kSOk;
  }
  // Shape for a tag's text without a result value. The key is made before the text, and the core's
  // return value is dropped; the HRESULT comes from OleCallFillingText alone.
  template <typename Export>
  static HRESULT TagText(OleRef ref, OleTextOut text, int32_t capacity, Export&& call) {
    if (ref == nullptr) return kEPointer;
    const TagAddressKey key = OleKey(*ref);
    return OleCallFillingText(text, capacity, [&](char16_t* b, int32_t room) { call(key, b, room + 1); });
  }
  // Quality and time go to the core as references to the caller's own variables, so both pointers
  // are tested here. The tag reference is left to OnTag.
  template <typename Export>
  static HRESULT ReadStamped(OleRef ref, uint16_t* quality, FileTime* time, OleResult result, Export&& call) {
    if (quality == nullptr || time == nullptr) return kEPointer;
    return OnTag(ref, result, [&](const TagAddressKey& key) { return call(key, *quality, *time); });
  }
  // The text is made before the lookup, and stays empty when the tag or its record is missing.
  template <typename Export>
  static HRESULT RecordText(OleRef ref, OleTextOut text, int32_t capacity, Export&& call) {
    if (ref == nullptr) return kEPointer;
    return OleCallFillingText(text, capacity, [&](char16_t* b, int32_t room) {
      TagRecord record;
      // Only the record is requested; the definition argument is null. The record is a local of
      // the filler and lasts just for this one call.
      if (zorvik::CVFindVar(OleKey(*ref), nullptr, &record, 1) != 0) call(record, b, room + 1);
    });
  }
  // Counterpart of RecordText for settings kept in the tag's definition. It needs a second test
  // after the lookup, because the definition comes back through a pointer that is about to be
  // dereferenced. When either test fails, the text stays as it was made.
  template <typename Export>
  static HRESULT DefinitionText(OleRef ref, OleTextOut text, int32_t capacity, Export&& call) {
    if (ref == nullptr) return kEPointer;
    return OleCallFillingText(text, capacity, [&](char16_t* b, int32_t room) {
      const TagDefinition* definition = nullptr;
      if (zorvik::CVFindVar(OleKey(*ref), &definition, nullptr, 1) != 0 && definition != nullptr)
        call(*definition, b, room + 1);
    });
  }
  // Used by the alarm setters. An unknown tag skips the call and still gives kSOk, so a client
  // that needs to know whether the tag exists has to ask through a method that has a result.
  template <typename Export>
  static HRESULT OnRecord(OleRef ref, Export&& call) {
    if (ref == nullptr) return kEPointer;
    TagRecord record;
    if (zorvik::CVFindVar(OleKey(*ref), nullptr, &record, 1) != 0) call(record);
    return kSOk;
  }
  // Converts the client's message and runs the core call on the converted copy. It does not apply
  // PlainMessage itself, so a method that needs the gate has to apply it before coming here, as
  // CVGenerateMessage and CVFindMessage do.
  template <typename Export>
  static HRESULT OnMessage(const OleTaskMessage* message, OleResult result, Export&& call) {
    if (message == nullptr) return kEPointer;
    TaskMessage core;
    TaskMessageFromOle(core, *message);
    return OleCall(result, [&] { return call(core); });
  }
  // A message taken (its payload is the library's again) or looked at, widened into task memory.
  template <typename Export>
  static HRESULT TakeMessage(OleTaskMessage** message, OleResult result, Export&& call, bool taken) {
    if (message == nullptr || result == nullptr) return kEPointer;
    // Made before the core call on purpose. If memory ran out after a message had been taken from
    // the queue, the message would be lost; in this order the queue is still untouched when
    // kEOutOfMemory is returned.
    OleTaskMessage* block = NewTaskRecord<OleTaskMessage>();
    if (block == nullptr) return kEOutOfMemory;
    TaskMessage core;
    *result = call(core);
    // No message: the unused block is released and the caller's pointer is not written. The caller
    // must see a nonzero result before reading or freeing the message.
    if (*result == 0) {
      CoTaskMemFree(block);
      return kSOk;
    }
    // Conversion comes before the release below, since the core message's payload is no longer
    // usable once it has been released.
    TaskMessageToOle(*block, core);
    if (taken) ReleaseMessagePayload(core);
    *message = block;
    return kSOk;
  }
  // Shared by both forms of CVGetVarsInString. The core fills a temporary array of keys, and the
  // client receives a separate task-memory array sized to what was found rather than to the
  // maximum it asked for.
  template <typename Export>
  static HRESULT VarsInString(OleTagRef** refs, int32_t maximum, int32_t* count, OleResult result, Export&& call) {
    if (refs == nullptr || count == nullptr || result == nullptr) return kEPointer;
    *refs = nullptr;
    *count = 0;
    *result = 0;
    // Both limits are checked before the maximum becomes a size: a negative number converted to
    // size_t would ask for an enormous vector. 65536 is accepted and 65537 is refused. A refusal
    // returns success with a null array, a count of 0 and a result of 0, all set just above.
    if (maximum < 0 || maximum > kMostVarsInString) {
      LogLine(LogLevel::Warning, FormatWide(u"Automation: CVGetVarsInString with room for %d tags refused", maximum));
      return kSOk;
    }
    std::vector<TagAddressKey> keys(static_cast<std::size_t>(maximum));
    int found = 0;
    *result = call(keys.data(), maximum, &found);
    // Holds the count to the size of the key array: if the core reported 14 with room for 10, the
    // count becomes 10. The allocation and the loop below both rely on this range.
    found = std::clamp(found, 0, maximum);
    *count = found;
    // One entry more than was found, so the request is not empty even when nothing was found, and
    // the entry after the last tag stays in its default state. Three tags give four entries.
    void* block = CoTaskMemAlloc((static_cast<std::size_t>(found) + 1) * sizeof(OleTagRef));
    if (block == nullptr) return kEOutOfMemory;
    *refs = static_cast<OleTagRef*>(block);
    // The block is raw memory, so the entries are constructed in place instead of being assigned
    // to.
    std::uninitialized_fill_n(*refs, static_cast<std::size_t>(found) + 1, OleTagRef{});
    // The keys are unpacked only when the core reports success. On a zero result the client still
    // gets an array to free, with its entries in their default state.
    if (*result != 0)
      for (int i = 0; i < found; ++i) UnpackTagRef((*refs)[i], keys[static_cast<std::size_t>(i)]);
    return kSOk;
  }
  // Shape for calls that answer with up to two tags. The client gets two blocks whatever the
  // result is, each unpacked from its key; a key the core did not fill is passed on in its default
  // state.
  template <typename Export>
  static HRESULT TwoRefs(OleRef ref, OleTagRef** first, OleTagRef** second, OleResult result, Export&& call) {
    if (ref == nullptr || first == nullptr || second == nullptr || result == nullptr) return kEPointer;
    TagAddressKey a;
    TagAddressKey b;
    *result = call(OleKey(*ref), a, b);
    *first = NewTaskRecord<OleTagRef>();
    *second = NewTaskRecord<OleTagRef>();
    // Each block is tested on its own, so the unpacking does not touch a null pointer when just
    // one allocation failed. The return line below then reports kEOutOfMemory.
    if (*first != nullptr) UnpackTagRef(**first, a);
    if (*second != nullptr) UnpackTagRef(**second, b);
    return *first != nullptr && *second != nullptr ? kSOk : kEOutOfMemory;
  }
  // Shape for reading display-unit information into a record owned by the caller. The record is
  // written on both outcomes, so after a zero result it holds reset values and not its old
  // contents.
  template <typename Export>
  static HRESULT DisplayUnit(OleDisplayUnitInfo* record, OleResult result, Export&& call) {
    if (record == nullptr || result == nullptr) return kEPointer;
    DisplayUnitInfo info = FreshDisplayUnit();
    *result = call(info);
    // Throws away anything the core wrote before it gave up, so found and not found are the only
    // two states the client can see.
    if (*result == 0) CopyDisplayUnitInfo(info, FreshDisplayUnit());
    DisplayUnitInfoToOle(*record, info);
    return kSOk;
  }
  using ReadIntExport = int (*)(const TagAddressKey&, int&, std::uint16_t&, FileTime&);
  // The core function comes in as a pointer, and its return value is dropped as in the single
  // reads: the reading arrives through the reference argument.
  static HRESULT ReadIntBlock(OleRef refs, int32_t n, uint16_t* qualities, FileTime* times, int32_t* results,
                              ReadIntExport read) {
    if (n < 1) return kSOk;
    if (refs == nullptr || qualities == nullptr || times == nullptr || results == nullptr) return kEPointer;
    for (int32_t i = 0; i < n; ++i) {
      // Declared inside the loop so that each tag starts at 0. Declared outside, a read that
      // writes nothing would repeat the value of the tag before it.
      int value = 0;
      read(OleKey(refs[i]), value, qualities[i], times[i]);
      results[i] = value;
    }
    return kSOk;
  }
  // Writes one value for each tag, taking value, quality and time from the same index. The core
  // gets the address of the element, and the type must describe Value, which the compiler cannot
  // check because the core's parameter is untyped. The last three integers land where CVWriteExtEx
  // above has writer, reserved1 and reserved2. The core reports nothing back for single tags, so
  // kSOk covers the block as a whole.
  template <typename Value>
  static HRESULT WriteBlock(OleRef refs, int32_t n, const Value* values, const uint16_t* qualities,
                            const FileTime* times, TagType type, int32_t a, int32_t b, int32_t c) {
    if (n < 1) return kSOk;
    if (refs == nullptr || values == nullptr || qualities == nullptr || times == nullptr) return kEPointer;
    for (int32_t i = 0; i < n; ++i)
      zorvik::CVWriteExtEx(OleKey(refs[i]), static_cast<int>(type), &values[i], qualities[i], &times[i], a, b, c);
    return kSOk;
  }
};

}  // namespace

// The class sits in the unnamed namespace, so other code obtains it through this function and sees
// it as a TearOff. The caller receives ownership of the new object; the owner is passed by
// reference and is not taken over.
std::unique_ptr<CCoreApiObject::TearOff> MakeOleCVTearOff(CCoreApiObject& owner) {
  return std::make_unique<COleCVTearOff>(owner);
}

}  // namespace zorvik
