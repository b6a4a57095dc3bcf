// Ids 300-376: tag reads and writes one by one and in blocks, tag events and the task queues
// of the connection's own tasks, the log, translation, time texts and database counts.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "alarms/alarm_task.h"
#include "core/main_frame.h"
#include "core/message_parameters.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_process.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/display_queries.h"
#include "platform/corelib/general_exports.h"
#include "platform/corelib/tag_blocks.h"
#include "platform/corelib/task_message_blocks.h"
#include "platform/expr/expression_engine.h"
#include "remote/remote_call_blocks.h"
#include "remote/remote_call_families.h"
#include "remote/remote_call_session.h"
#include "remote/remote_records.h"
#include "tcp/tag_value_record.h"
#include "tcp/remote_user_scope.h"
#include "util/text_tokenizer.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using namespace remote_args;

// Serves the core library to remote clients: tag values, task messages, the log, texts and tag
// records. A handler reads its arguments by index from the RemoteCallContext, turns wire bytes
// into C++ values where needed, calls the library and stores the outputs under the indexes its row
// gives them. CoreServicesFamilyRows pairs ids with layouts and handlers, so a layout and its
// handler must change together. Task calls depend on the session: RegisterTask adds a task to it,
// and ending a task, preparing its events or taking its messages is refused for a task the
// connection does not own. Block calls keep keys, values, qualities and times in parallel arrays
// of one count.
constexpr std::uint32_t kQualityChars = 257;
constexpr std::uint32_t kEmptyTextChars = 1025;
// Counts the terminator: WriteStringBlock cuts a value to one less, 1025 characters.
constexpr std::size_t kBlockValueChars = 1026;
constexpr std::int32_t kAllCategories = 65535;
constexpr std::uint32_t kMessageImageSize = 32;
// This size and the two below are strides on the wire, where elements follow each other without
// gaps. They must not be replaced by sizeof of the C++ types, which may contain padding.
constexpr std::uint32_t kKeySize = 10;
constexpr std::uint32_t kQualitySize = 2;
constexpr std::uint32_t kTimeSize = 8;
constexpr char16_t kTab = u'\t';

// Messages a client may post to the run-time's modules: those whose receivers read wParam and
// lParam as plain values. Any other id may make its receiver free or read an address.
constexpr std::uint32_t kPostableMessages[] = {
    UM_MAIN_TIMER_TICK,    UM_MAIN_SCREEN_CHANGED,      UM_MAIN_SCREEN_CHANGED_OPC, UM_MAIN_ALARM_ACK,
    UM_MAIN_RUN_MATH_MACRO, UM_MAIN_USER_INPUT,         UM_ALR_WND_QUEUE_ACK,       UM_ALR_WND_REMOVE_TAG_ALARMS,
    UM_ALR_WND_EVALUATE,   UM_ALR_WND_BLOCK_TAG,        UM_ALR_WND_UNBLOCK_TAG,
};

// Both tests must pass. Adding an id to the list is not enough if IsPlainValueMessage rejects it,
// and a plain-value message stays refused until it is listed.
bool IsPostableMessage(std::uint32_t messageId) {
  return IsPlainValueMessage(messageId) &&
         std::find(std::begin(kPostableMessages), std::end(kPostableMessages), messageId) != std::end(kPostableMessages);
}

// A task message on the wire: i16 target, i16 source, u32 id, u16 wParam, u16 priority,
// i64 lParam, u16 flags, u16 0, u32 detail, u32 extra. No sender window crosses the wire.
TaskMessage DecodeMessage(const std::uint8_t* at) {
  TaskMessage record;
  // The task numbers are signed on the wire: the bytes of 0xFFFF must come out as -1, not as
  // 65535.
  record.targetTask = static_cast<std::int16_t>(LoadU16(at));
  record.sourceTask = static_cast<std::int16_t>(LoadU16(at + 2));
  record.messageId = LoadU32(at + 4);
  record.wParam = LoadU16(at + 8);
  record.priority = LoadU16(at + 10);
  record.lParam = static_cast<std::intptr_t>(LoadU64(at + 12));
  record.flags = LoadU16(at + 20);
  // Bytes 22 and 23 are the zero field of the layout and are skipped, which puts this field at 24
  // and the last one at 28, ending at 32.
  record.detail = LoadU32(at + 24);
  record.extra = LoadU32(at + 28);
  return record;
}

void EncodeMessage(const TaskMessage& record, std::uint8_t* at) {
  // Clears the two bytes at offset 22, which no store below touches, so the reply carries zeros
  // there and not what the buffer held before.
  std::memset(at, 0, kMessageImageSize);
  StoreU16(at, static_cast<std::uint16_t>(record.targetTask));
  StoreU16(at + 2, static_cast<std::uint16_t>(record.sourceTask));
  StoreU32(at + 4, record.messageId);
  StoreU16(at + 8, record.wParam);
  StoreU16(at + 10, record.priority);
  // The cast extends the sign: an lParam of -1 fills all eight bytes with 0xFF, and DecodeMessage
  // reads it back as -1.
  StoreU64(at + 12, static_cast<std::uint64_t>(record.lParam));
  StoreU16(at + 20, record.flags);
  StoreU32(at + 24, record.detail);
  StoreU32(at + 28, record.extra);
}

// Values of a block, 4-byte ints or 8-byte doubles, as their wire elements.
template <typename Value>
Value LoadValue(const std::uint8_t* at) {
  if constexpr (std::is_same_v<Value, double>) {
    // The bits are copied, not converted: the wire holds the double's own pattern, so 1.0 travels
    // as 0x3FF0000000000000. A plain cast from the integer would give a huge number instead.
    const std::uint64_t bits = LoadU64(at);
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  } else {
    return static_cast<Value>(LoadU32(at));
  }
}

// The inverse of LoadValue. The value type alone picks the width, so a caller must step by
// sizeof(Value): 4 bytes for ints, 8 for doubles.
template <typename Value>
void StoreValue(std::uint8_t* at, Value value) {
  if constexpr (std::is_same_v<Value, double>) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    StoreU64(at, bits);
  } else {
    StoreU32(at, static_cast<std::uint32_t>(value));
  }
}

// Accepts the call without touching an argument or the result.
void AnswerNothing(RemoteCallContext&) {}

// Makes a handler out of a library function that takes nothing and returns an int. The function is
// a template argument, so each instance has the plain handler signature the rows need.
template <int (*Call)()>
void Value(RemoteCallContext& call) {
  call.SetResult32(Call());
}

// --- Tasks, modules and messages ---------------------------------------------------------------

void ModuleWindow(RemoteCallContext& call) {
  call.SetResult32(static_cast<std::int32_t>(CVExeGetHWnd(call.Text(0))));
}

// The session checks ownership and ends the task in one step. Its false answer and an absent
// session lead to the same refusal, and the client gets no result value, only the refusal.
void EndTask(RemoteCallContext& call) {
  RemoteCallSession* session = call.Caller().session;
  if (session == nullptr || !session->EndTask(call.Int(0)))
    RefuseCall(call, FormatWide(u"task %d is not one the connection registered", call.Int(0)));
}

// The client's task has no window and no thread here: it takes its messages with id 365.
void RegisterTask(RemoteCallContext& call) {
  RemoteCallSession* session = call.Caller().session;
  if (session == nullptr) {
    RefuseCall(call, u"the connection keeps no tasks");
    // The failure value is -1 and not 0, since the check below treats 0 as a valid task number.
    call.SetResult32(-1);
    return;
  }
  // A name that runs already is another's task: its queue is never handed to a client.
  if (CVGetNumTask(call.Text(0)) >= 0) {
    RefuseCall(call, u"a task of that name runs already");
    call.SetResult32(-1);
    return;
  }
  // The zeros stand where a local task would give its window and thread. Arguments 1 and 2 of the
  // row are accepted but not read.
  const int task = CVTaskInit(call.Text(0), 0, 0);
  // The number reaches the client only once the session has recorded it, because OwnsTask has to
  // recognise it when the client later asks for messages or events.
  call.SetResult32(task >= 0 && session->AddTask(task) ? task : -1);
}

void PostToModule(RemoteCallContext& call) {
  // The id is made unsigned first, so the list comparison and the hexadecimal text in the refusal
  // see the same value.
  const auto messageId = static_cast<std::uint32_t>(call.Int(1));
  if (!IsPostableMessage(messageId)) {
    RefuseCall(call, FormatWide(u"message 0x%X may carry an address", messageId));
    return;
  }
  CVExePostMessage(call.Text(0), messageId, call.U16(2), call.Int(3));
}

void TaskNumber(RemoteCallContext& call) { call.SetResult32(CVGetNumTask(call.Text(0))); }

// Asks for a message to be prepared for a set of tags. Both checks come before the keys are read:
// the target must be a task of this connection, and the message must hold plain values, since the
// record is built from bytes the client sent. Each refusal answers 0.
void PrepareEventBlock(RemoteCallContext& call) {
  const TaskMessage record = DecodeMessage(call.Bytes(2));
  if (!call.OwnsTask(record.targetTask)) {
    RefuseCall(call, FormatWide(u"task %d is not one the connection registered", record.targetTask));
    call.SetResult32(0);
    return;
  }
  if (!IsPlainValueMessage(record.messageId)) {
    RefuseCall(call, FormatWide(u"message 0x%X carries a record", record.messageId));
    call.SetResult32(0);
    return;
  }
  // The count belongs to the key array, argument 1, whose length the row takes from argument 3.
  // Keys start at index 1 here, so KeysOf, which reads argument 0, does not fit.
  const std::size_t count = call.ArrayCount(1);
  std::vector<TagAddressKey> keys(count);
  for (std::size_t i = 0; i < count; ++i) keys[i] = call.PassKey(1, i);
  call.SetResult32(
      CVPrepareEventBlock(call.Int(0), keys.data(), record, static_cast<int>(count), call.Int(4)));
}

// The reply carries at most the 4 bytes of argument 1, whatever the count taken.
void GetMessageBlock(RemoteCallContext& call) {
  // Ownership is tested before anything is taken. Taking removes messages from a queue, so a wrong
  // task number would otherwise cost another task its messages.
  const std::int32_t task = call.Int(2);
  if (!call.OwnsTask(task)) {
    RefuseCall(call, FormatWide(u"task %d is not one the connection registered", task));
    call.SetResult32(0);
    return;
  }
  // One count sizes both the local records and the wire array. With a capacity of 4, the library
  // may fill four records and argument 0 has room for four images of 32 bytes, the last at offset
  // 96.
  const std::size_t capacity = call.ArrayCount(0);
  std::vector<TaskMessage> records(capacity);
  const int taken = CVGetMessageBlock(records.data(), static_cast<int>(capacity), task);
  for (int i = 0; i < taken; ++i) EncodeMessage(records[static_cast<std::size_t>(i)], call.Bytes(0) + i * kMessageImageSize);
  call.SetResult32(taken);
  call.SetSize(1, static_cast<std::uint32_t>(taken));
}

// --- Log -----------------------------------------------------------------------------------

void Trace(RemoteCallContext& call) { TraceClientText(call.Caller(), {}, call.Text(0)); }

// The first three arguments form the trace category and the text comes last. Like Trace, it goes
// through TraceClientText, so client text does not reach the log directly.
void TraceExt(RemoteCallContext& call) {
  TraceClientText(call.Caller(), {call.Int(0), call.Int(1), call.Int(2)}, call.Text(3));
}

void SetLogTag(RemoteCallContext& call) { CVSetLogTag(call.Text(0), call.Int(1)); }
void InsertDateTimeLog(RemoteCallContext& call) { CVInsertDateTimeLog(call.Int(0)); }
void EnableLog(RemoteCallContext& call) { CVEnableLog(call.Int(0)); }

// Bit 0 always, bit 11 the date switch, the others one category each.
std::int32_t LogCategoryMask() {
  // The index is the bit and the entry its log category, with -2 for the date switch. The -1 at
  // bit 0 is a filler the loop does not reach. The order is not regular: category 4 sits at bit 8,
  // while bit 5 holds category 6.
  constexpr int kCategoryOfBit[16] = {-1, 0, 1, 2, 3, 6, 8, 9, 4, 5, 7, -2, 10, 11, 12, 13};
  // Starts at 1 because bit 0 is always set. With only category 6 on, the mask is 1 + 32 = 33;
  // with the date switch on as well it is 33 + 2048 = 2081.
  std::int32_t mask = 1;
  for (int bit = 1; bit < 16; ++bit) {
    const int category = kCategoryOfBit[bit];
    const bool on = category == -2 ? CVIsDateTimeLog() != 0 : CVGetLogDebug(category) != 0;
    if (on) mask |= 1 << bit;
  }
  return mask;
}

// One argument selects two kinds of answer: 65535 gives the mask over the mapped categories and
// the date switch, while any other number gives the state of that one category.
void LogCategory(RemoteCallContext& call) {
  const std::int32_t category = call.Int(0);
  call.SetResult32(category == kAllCategories ? LogCategoryMask() : CVGetLogDebug(category));
}

void LogMessages(RemoteCallContext& call) {
  CVGetListOfLogMessages(call.BeginTextOut(0), call.TextOutCapacity(0));
  call.EndTextOut(0);
  // Clearing must follow the copy. A client that polls this call gets the collected messages and
  // leaves the list empty for the next poll; the other way round it would read an empty list.
  CVRemoveListOfLogMessages();
}

void RemoveLogMessages(RemoteCallContext&) { CVRemoveListOfLogMessages(); }
void SetLogDebug(RemoteCallContext& call) { CVSetLogDebug(call.Int(0), call.Int(1)); }
void LogDebugExt(RemoteCallContext& call) { call.SetResult32(CVGetLogDebugExt(call.Int(0), call.Int(1))); }
void SetLogDebugExt(RemoteCallContext& call) { CVSetLogDebugExt(call.Int(0), call.Int(1), call.Int(2)); }
void CleanGroupMessages(RemoteCallContext& call) { call.SetResult32(CVCleanGroupMessages(call.Int(0), call.Int(1))); }

// --- Texts -----------------------------------------------------------------------------------

void QualityText(RemoteCallContext& call) {
  // The library writes straight into the reply's text buffer. BeginTextOut must come before the
  // call and EndTextOut after it; the text handlers below keep the same order.
  CVGetTextQuality(call.U16(0), call.BeginTextOut(1), call.TextOutCapacity(1));
  call.EndTextOut(1);
}

void TimeText(RemoteCallContext& call) {
  const FileTime time{LoadU64(call.Bytes(0))};
  const int result = CVGetStrFromLocalFileTime(time, call.BeginTextOut(1), call.TextOutCapacity(1), call.Int(3));
  call.EndTextOut(1);
  call.SetResult32(result);
}

void TimeFromText(RemoteCallContext& call) {
  // Argument 1 goes both ways. The time starts with the client's value, so if the library leaves
  // it untouched, the client gets its own value back and not a zero.
  FileTime time{LoadU64(call.Bytes(1))};
  const int result = CVGetLocalFileTimeFromStr(call.Text(0), time, call.Int(2));
  StoreU64(call.Bytes(1), time.ticks);
  call.SetResult32(result);
}

void CoreIniInt(RemoteCallContext& call) {
  // Must stay the first step: a refused setting leaves the handler before the file is read.
  if (RefusedSecretSetting(call, SettingReadKind::Number)) return;
  // The file is chosen here and not by the client, whose arguments give only section, key and
  // default. The string needs a name of its own because c_str() must stay valid during the call.
  const std::u16string file = APCorvane32INI();
  call.SetResult32(CVGetPrivateProfileInt(call.TextPointer(0), call.TextPointer(1), call.Int(2), file.c_str()));
}

void CoreIniString(RemoteCallContext& call) {
  // The 3 is the index of the text output, which the check needs for a text setting; CoreIniInt
  // has no such output and leaves it out.
  if (RefusedSecretSetting(call, SettingReadKind::Text, 3)) return;
  const std::u16string file = APCorvane32INI();
  CVGetPrivateProfileString(call.TextPointer(0), call.TextPointer(1), call.TextPointer(2), call.BeginTextOut(3),
                            call.TextOutCapacity(3), file.c_str());
  call.EndTextOut(3);
}

void ExecuteString(RemoteCallContext& call) {
  const int result = CVExecuteString(call.TextPointer(0), call.BeginTextOut(1), call.TextOutCapacity(1), call.Int(3));
  call.EndTextOut(1);
  call.SetResult32(result);
}

void ExecuteStringExt(RemoteCallContext& call) {
  const std::int32_t writer = call.Writer(4);
  const int result =
      CVExecuteStringExt(call.TextPointer(0), call.BeginTextOut(1), call.TextOutCapacity(1), call.Int(3), writer);
  call.EndTextOut(1);
  call.SetResult32(result);
}

void Translate(RemoteCallContext& call) {
  CVTranslate(call.Text(0), call.BeginTextOut(1), call.TextOutCapacity(1));
  call.EndTextOut(1);
}

void TranslateEx(RemoteCallContext& call) {
  CVTranslateEx(call.Int(0), call.Text(1), call.BeginTextOut(2), call.TextOutCapacity(2));
  call.EndTextOut(2);
}

void CurrentLanguage(RemoteCallContext& call) {
  CVGetCurrentLanguage(call.BeginTextOut(0), call.TextOutCapacity(0));
  call.EndTextOut(0);
}

void OrderDateAndSeparator(RemoteCallContext& call) {
  // Both texts are open at the same time because one library call fills them. Each has its own
  // capacity query, though the row takes both from argument 2.
  char16_t* order = call.BeginTextOut(0);
  char16_t* separator = call.BeginTextOut(1);
  const int result = CVGetOrderDateAndSeparator(order, call.TextOutCapacity(0), separator, call.TextOutCapacity(1));
  call.EndTextOut(0);
  call.EndTextOut(1);
  call.SetResult32(result);
}

void VarsInStringExt(RemoteCallContext& call) {
  const std::size_t maximum = call.ArrayCount(1);
  std::vector<TagAddressKey> keys(maximum);
  int found = 0;
  const int result = CVGetVarsInStringExt(call.TextPointer(0), keys.data(), static_cast<int>(maximum), &found,
                                          call.PassInt(4));
  // Bounds the copy at both ends. With room for 10 keys, a found of 14 lists 10 and a found of -1
  // lists none; without this the loop could run past the vector.
  const std::size_t listed = std::min(maximum, static_cast<std::size_t>(std::max(found, 0)));
  for (std::size_t i = 0; i < listed; ++i) call.SetPassKey(1, keys[i], i);
  // The count goes out as the library gave it, not cut to the keys listed, so the client can tell
  // when its array was too small.
  call.SetPassInt(3, found);
  call.SetResult32(result);
}

// --- Single reads and writes -----------------------------------------------------------------

void TypeVar(RemoteCallContext& call) { call.SetResult32(CVTypeVar(call.PassKey(0))); }
void ReadInt(RemoteCallContext& call) { call.SetResult32(CVReadInt(call.PassKey(0))); }
void ReadBool(RemoteCallContext& call) { call.SetResult32(CVReadBool(call.PassKey(0))); }
// A quality is a 16-bit value, so it uses the 16-bit result, unlike the reads around it.
void Quality(RemoteCallContext& call) { call.SetResult16(CVGetQuality(call.PassKey(0))); }

void ReadDouble(RemoteCallContext& call) {
  // The library's return value is not looked at. If the read leaves the value alone, the client
  // receives 0.
  double value = 0;
  CVReadDouble(call.PassKey(0), value);
  StoreValue(call.Bytes(1), value);
}

void ReadString(RemoteCallContext& call) {
  CVReadString(call.PassKey(0), call.BeginTextOut(1), call.TextOutCapacity(1));
  call.EndTextOut(1);
}

void ReadStringExt(RemoteCallContext& call) {
  // Quality and time start at zero, so the reply holds defined bytes even if the read sets
  // neither.
  std::uint16_t quality = 0;
  FileTime time{};
  CVReadStringExt(call.PassKey(0), call.BeginTextOut(1), call.TextOutCapacity(1), quality, time);
  call.EndTextOut(1);
  StoreU16(call.Bytes(3), quality);
  StoreU64(call.Bytes(4), time.ticks);
}

// Writes of one value: the key at 0, the value at 1, the writer at `WriterArg`.
template <int WriterArg>
void WriteBool(RemoteCallContext& call) {
  CVWriteBool(call.PassKey(0), call.Int(1), call.Writer(WriterArg));
}
// The writer's place differs between rows with the same effect: id 340 has it at 2, right after
// the value, while id 309 has two unused arguments first and the writer at 4.
template <int WriterArg>
void WriteInt(RemoteCallContext& call) {
  CVWriteInt(call.PassKey(0), call.Int(1), call.Writer(WriterArg));
}
template <int WriterArg>
void WriteDouble(RemoteCallContext& call) {
  CVWriteDouble(call.PassKey(0), call.Double(1), call.Writer(WriterArg));
}
template <int WriterArg>
void WriteString(RemoteCallContext& call) {
  CVWriteString(call.PassKey(0), call.Text(1), call.Writer(WriterArg));
}

// The user name and address are labels of the write, never a login.
void WriteStringAsRemoteUser(RemoteCallContext& call) {
  const std::int32_t writer = call.Writer(2);
  // The scope has to be a named variable: it lives until the end of the function and so covers the
  // write below. An unnamed temporary would be gone before the write started.
  RemoteUserScope scope(call.Text(3), call.Text(4));
  CVWriteString(call.PassKey(0), call.Text(1), writer);
}

// The value's size is checked by its type before the write reads it.
void WriteExt(RemoteCallContext& call) {
  const std::int32_t type = call.Int(1);
  const std::uint32_t size = call.Size(2);
  const std::uint8_t* value = call.Bytes(2);
  // Stays false for a type the switch does not know, so an unknown type is refused in the same way
  // as a value that is too short.
  bool fits = false;
  switch (type) {
    case 0:
    case 1:
      fits = size >= 4;
      break;
    case 2:
      fits = size >= 8;
      break;
    case 3:
      // A text must contain its own terminator, or the write would read past it. Only whole 16-bit
      // units at even offsets count: with 5 bytes, offsets 0 and 2 are tested and the odd last
      // byte is ignored.
      for (std::uint32_t at = 0; at + 1 < size && !fits; at += 2) fits = LoadU16(value + at) == 0;
      break;
    default:
      break;
  }
  if (!fits) {
    RefuseCall(call, FormatWide(u"a value of %u bytes does not hold type %d", size, type));
    return;
  }
  // Aligned copies: the call reads an int, a double or a text in place.
  std::vector<char16_t> aligned((size + 1) / 2 + 4, u'\0');
  std::memcpy(aligned.data(), value, size);
  CVWriteExt(call.PassKey(0), type, aligned.data(), call.Writer(3));
}

// --- Blocks ----------------------------------------------------------------------------------

std::vector<TagAddressKey> KeysOf(RemoteCallContext& call, std::size_t count) {
  std::vector<TagAddressKey> keys(count);
  for (std::size_t i = 0; i < count; ++i) keys[i] = call.PassKey(0, i);
  return keys;
}

// Two parallel vectors: entry i of each belongs to key i of the same call, so both must always
// have the same length.
struct QualitiesAndTimes {
  std::vector<std::uint16_t> qualities;
  std::vector<FileTime> times;
};

QualitiesAndTimes ReadQualitiesAndTimes(RemoteCallContext& call, int qualityArg, int timeArg, std::size_t count) {
  QualitiesAndTimes out{std::vector<std::uint16_t>(count), std::vector<FileTime>(count)};
  for (std::size_t i = 0; i < count; ++i) {
    // The offset is the index times the wire stride: element 3 has its quality at byte 6 and its
    // time at byte 24 of their own arguments.
    out.qualities[i] = LoadU16(call.Bytes(qualityArg) + i * kQualitySize);
    out.times[i].ticks = LoadU64(call.Bytes(timeArg) + i * kTimeSize);
  }
  return out;
}

void StoreQualitiesAndTimes(RemoteCallContext& call, int qualityArg, int timeArg, const QualitiesAndTimes& values) {
  // The length of the qualities drives both stores, so a shorter times vector would be read past
  // its end.
  for (std::size_t i = 0; i < values.qualities.size(); ++i) {
    StoreU16(call.Bytes(qualityArg) + i * kQualitySize, values.qualities[i]);
    StoreU64(call.Bytes(timeArg) + i * kTimeSize, values.times[i].ticks);
  }
}

// Describes a library block read for one value type. ReadBlock takes such a function as a template
// argument, so one body serves the bool, int and double rows.
template <typename Value>
using BlockRead = int (*)(const TagAddressKey*, int, Value*, std::uint16_t*, FileTime*);

template <typename Value, BlockRead<Value> Read>
void ReadBlock(RemoteCallContext& call) {
  const std::size_t count = call.ArrayCount(0);
  const std::vector<TagAddressKey> keys = KeysOf(call, count);
  // Values, qualities and times all start at zero and the return value of the read is not
  // examined, so an element the library does not fill goes back as zero.
  std::vector<Value> values(count);
  QualitiesAndTimes stamps{std::vector<std::uint16_t>(count), std::vector<FileTime>(count)};
  Read(keys.data(), static_cast<int>(count), values.data(), stamps.qualities.data(), stamps.times.data());
  // Bool and int blocks step by 4 bytes and double blocks by 8, matching the array layouts in the
  // rows. A new value type would need a layout with the same element size.
  for (std::size_t i = 0; i < count; ++i) StoreValue(call.Bytes(2) + i * sizeof(Value), values[i]);
  StoreQualitiesAndTimes(call, 3, 4, stamps);
}

// c texts of m + 1 characters in one buffer, m lowered so that the joined text fits a reply.
void ReadStringBlock(RemoteCallContext& call) {
  const std::size_t count = call.ArrayCount(0);
  // A negative length from the client is raised to 0 before the clamp, so the cast to an unsigned
  // size cannot turn it into a huge one.
  const auto characters = static_cast<std::size_t>(
      ClampedElementCapacity(static_cast<std::int64_t>(count), std::max(call.Int(3), 0)));
  const std::vector<TagAddressKey> keys = KeysOf(call, count);
  // One extra unit for each text keeps a terminator. The storage is zero-filled, so a text the
  // library leaves alone is empty and the join below still finds its end.
  std::vector<char16_t> storage(count * (characters + 1), u'\0');
  std::vector<char16_t*> texts(count);
  for (std::size_t i = 0; i < count; ++i) texts[i] = storage.data() + i * (characters + 1);
  QualitiesAndTimes stamps{std::vector<std::uint16_t>(count), std::vector<FileTime>(count)};
  CVReadStringBlock(keys.data(), static_cast<int>(count), texts.data(), static_cast<int>(characters),
                    stamps.qualities.data(), stamps.times.data());
  std::u16string joined;
  for (const char16_t* text : texts) {
    joined += text;
    // Each text gets a TAB after it, the last one and empty ones included: A, an empty text and B
    // become A, TAB, TAB, B, TAB. The number of TABs therefore equals the number of keys.
    joined += kTab;
  }
  call.SetTextBlock(2, joined);
  StoreQualitiesAndTimes(call, 4, 5, stamps);
}

// The write counterpart of BlockRead. Its last three ints are filled by WriteBlock with the writer
// and with arguments 6 and 7.
template <typename Value>
using BlockWrite = int (*)(const TagAddressKey*, int, const Value*, const std::uint16_t*, const FileTime*, int, int,
                           int);

template <typename Value, BlockWrite<Value> Write>
void WriteBlock(RemoteCallContext& call) {
  // The count of the key array rules every other array in the call, so values, qualities and times
  // are read for exactly as many elements as there are keys.
  const std::size_t count = call.ArrayCount(0);
  const std::vector<TagAddressKey> keys = KeysOf(call, count);
  std::vector<Value> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = LoadValue<Value>(call.Bytes(2) + i * sizeof(Value));
  const QualitiesAndTimes stamps = ReadQualitiesAndTimes(call, 3, 4, count);
  Write(keys.data(), static_cast<int>(count), values.data(), stamps.qualities.data(), stamps.times.data(),
        call.Writer(5), call.Int(6), call.Int(7));
}

// Values split at TABs (runs count as one); a leading blank goes; at most 1025 characters
// each. Elements without a value in the text write the empty text.
void WriteStringBlock(RemoteCallContext& call) {
  const std::size_t count = call.ArrayCount(0);
  std::vector<std::u16string> values;
  CTextTokenizer tokenizer;
  tokenizer.Start(call.Text(2));
  // Stops at the number of keys, so surplus values in the text are ignored and the pointer loop
  // below cannot run past its vector. For three keys, a text of a, TAB, TAB, b fills elements 0
  // and 1 and leaves element 2 empty.
  while (values.size() < count) {
    const std::optional<std::u16string_view> token = tokenizer.Next(u"\t");
    if (!token) break;
    std::u16string_view value = *token;
    // Removes one blank only; further leading blanks belong to the value. The empty test must come
    // first, because front() on an empty view is undefined.
    if (!value.empty() && value.front() == u' ') value.remove_prefix(1);
    values.emplace_back(value.substr(0, kBlockValueChars - 1));
  }
  static const char16_t kEmpty[1] = {u'\0'};
  // Every pointer starts at the shared empty text, so the library gets no null pointer for an
  // element without a value.
  std::vector<const char16_t*> texts(count, kEmpty);
  // Pointers are taken only after the last value was added. A growing vector moves its strings,
  // and short ones keep their characters inside the object, so earlier pointers would be left
  // dangling.
  for (std::size_t i = 0; i < values.size(); ++i) texts[i] = values[i].c_str();
  const std::vector<TagAddressKey> keys = KeysOf(call, count);
  const QualitiesAndTimes stamps = ReadQualitiesAndTimes(call, 3, 4, count);
  CVWriteStringBlock(keys.data(), static_cast<int>(count), texts.data(), stamps.qualities.data(), stamps.times.data(),
                     call.Writer(5), call.Int(6), call.Int(7));
}

void ExecuteStringBlock(RemoteCallContext& call) {
  const std::optional<std::vector<std::u16string>> texts = ReadBlockTexts(call, 0, 1);
  // Without readable texts there is nothing to run, and the handler leaves before it sets an
  // output block.
  if (!texts) return;
  // The clamp uses the number of texts, since each one may return up to this many characters and
  // all results share one reply block.
  const auto characters = static_cast<std::size_t>(
      ClampedElementCapacity(static_cast<std::int64_t>(texts->size()), std::max(call.Int(2), 0)));
  std::vector<char16_t> result(characters + 1);
  CByteBuffer block;
  const auto count = static_cast<std::uint32_t>(texts->size());
  block.WriteInt32(count);
  for (const std::u16string& text : *texts) {
    // One buffer serves all texts. It is emptied before each run, so a call that writes nothing
    // gives an empty result and not a repeat of the previous one.
    result[0] = u'\0';
    CVExecuteString(text.c_str(), result.data(), static_cast<int>(characters + 1), 1);
    block.WriteString(result.data(), true);
  }
  SetBufferBlock(call, 3, block);
}

void VarsInStringBlock(RemoteCallContext& call) {
  const std::optional<std::vector<std::u16string>> texts = ReadBlockTexts(call, 0, 1);
  if (!texts) return;
  CByteBuffer block;
  const auto count = static_cast<std::uint32_t>(texts->size());
  block.WriteInt32(count);
  // Allocated once at the largest size and used again for each text; only the first entries, as
  // many as that text listed, are written to the block.
  std::vector<TagAddressKey> keys(kMaxListedTags);
  for (const std::u16string& text : *texts) {
    int found = 0;
    const int ok = CVGetVarsInString(text.c_str(), keys.data(), kMaxListedTags, &found);
    // A failed search counts as no tags, and a found number outside the buffer is cut to its
    // limits. The count is written even when it is 0, so the client can match the lists to its
    // texts by position.
    const auto listed = static_cast<std::uint32_t>(ok != 0 ? std::clamp(found, 0, kMaxListedTags) : 0);
    block.WriteInt32(listed);
    for (std::uint32_t i = 0; i < listed; ++i) WriteTagAddressKey(block, keys[i]);
  }
  SetBufferBlock(call, 2, block);
}

// --- Tag records -----------------------------------------------------------------------------

void FindVar(RemoteCallContext& call) {
  TagAddressKey key;
  const TagDefinition* definition = nullptr;
  TagRecord record;
  // The order matters: DBGetVar turns the name into the key that CVFindVar needs, and the short
  // circuit skips the second call when the first fails. If either fails, both blocks go back with
  // size 0 and the result is 0.
  if (DBGetVar(key, call.Text(0)) == 0 || CVFindVar(key, &definition, &record, call.Int(3)) == 0) {
    call.SetSize(1, 0);
    call.SetSize(2, 0);
    call.SetResult32(0);
    return;
  }
  CByteBuffer buffer;
  WriteTagDefinitionRecord(definition, buffer);
  SetBufferBlock(call, 1, buffer);
  // The same buffer builds both blocks. Without the reset, the second one would begin with the
  // definition record.
  buffer.Reset();
  WriteTagRecord(&record, buffer);
  SetBufferBlock(call, 2, buffer);
  call.SetResult32(1);
}

}  // namespace

// Gives the longest text each element may have so that all of them, with one extra character each,
// fit a reply. Room is counted in 16-bit characters, half the byte limit. If it were 1000, ten
// elements asking for 500 would get 1000 / 10 - 1 = 99, and 10 * (99 + 1) is exactly 1000.
std::int64_t ClampedElementCapacity(std::int64_t count, std::int64_t capacity) {
  const std::int64_t room = static_cast<std::int64_t>(kMaxRemoteOutputBytes / 2);
  // Avoids a division by zero. This path has no lower bound, so a negative capacity would come
  // back negative; the callers here raise theirs to 0 first.
  if (count <= 0) return std::min(capacity, room - 1);
  // With more elements than characters of room the quotient is 0 and the subtraction gives -1,
  // which the lower bound turns into 0: each text is then empty but keeps its place.
  return std::clamp<std::int64_t>(std::min(capacity, room / count - 1), 0, room);
}

// The position of an entry inside the inner braces is the argument index the handler uses. The
// table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<RemoteCallRow>& CoreServicesFamilyRows() {
  // The second number is the index of the argument that holds the element count. In these layouts
  // it is 1, so a row that uses them must keep its count directly after the keys.
  const RemoteArgSpec keys = PassArray(kKeySize, 1);
  const RemoteArgSpec ints = PassArray(4, 1);
  const RemoteArgSpec doubles = PassArray(8, 1);
  const RemoteArgSpec qualities = PassArray(kQualitySize, 1);
  const RemoteArgSpec times = PassArray(kTimeSize, 1);
  const RemoteArgSpec time = Pass(kTimeSize);
  constexpr auto R = RemoteAccess::Read;
  constexpr auto W = RemoteAccess::Write;
  constexpr auto C = RemoteAccess::Control;
  static const std::vector<RemoteCallRow> rows = {
      {300, R, {kText}, ModuleWindow},
      {301, C, {kInt}, EndTask},
      {302, R, {kU16, TextOut(kQualityChars)}, QualityText},
      {303, R, {kText}, Trace},
      {305, R, {}, Value<CVGetRealDatabaseSize>},
      {306, R, {kPassKey, TextOutCount(2, true), kInt, Pass(kQualitySize), time}, ReadStringExt},
      {307, W, {kPassKey, kText, kUnused, kUnused, kInt}, WriteString<4>},
      {308, R, {kPassKey, TextOutCount(2, true), kInt}, ReadString},
      {309, W, {kPassKey, kInt, kUnused, kUnused, kInt}, WriteInt<4>},
      {310, R, {time, TextOutCount(2, true), kInt, kInt}, TimeText},
      {311, R, {kText, time, kInt}, TimeFromText},
      {312, C, {kText, kInt}, SetLogTag},
      {313, R, {kInt}, InsertDateTimeLog},
      {314, R, {}, Value<CVIsDateTimeLog>},
      {315, R, {kInt}, LogCategory},
      {316, C, {kInt}, EnableLog},
      {317, R, {}, AnswerZero},
      {318, R, {TextOutCount(1, true), kInt}, LogMessages},
      {319, R, {}, RemoveLogMessages},
      {320, R, {kText, kText, kInt}, CoreIniInt},
      {321, R, {kText, kText, kText, TextOutCount(4, true), kInt}, CoreIniString},
      {322, R, {kPassKey}, TypeVar},
      {323, R, {}, Value<CVGetTotalCount>},
      {324, R, {}, Value<CVGetInternalCount>},
      {325, R, {kText, kBlockOut, kBlockOut, kInt}, FindVar},
      {326, R, {}, Value<CVGetMaxArray>},
      {327, R, {}, Value<CVGetBaseAppCount>},
      {328, R, {}, Value<CVGetSoftPLCCount>},
      {329, R, {}, Value<CVIsBaseTagsEnabled>},
      {330, R, {}, AnswerZero},
      {331, R, {kPassKey}, ReadInt},
      {332, C, {kText, kInt, kInt}, RegisterTask},
      {333, C, {kText, kInt, kU16, kInt}, PostToModule},
      {334, R, {}, Value<CVGetVersion>},
      {335, R, {kPassKey}, Quality},
      {336, R, {TextOut(kEmptyTextChars)}, AnswerEmptyText<0>},
      {337, R, {kPassKey}, ReadBool},
      {338, R, {kPassKey, Pass(8)}, ReadDouble},
      {339, W, {kPassKey, kInt, kInt}, WriteBool<2>},
      {340, W, {kPassKey, kInt, kInt}, WriteInt<2>},
      {341, W, {kPassKey, kDouble, kInt}, WriteDouble<2>},
      {342, W, {kPassKey, kText, kInt}, WriteString<2>},
      {343, R, {}, Value<CVGetAppCount>},
      {344, R, {}, AnswerNothing},
      {345, R, {}, AnswerNothing},
      {346, R, {kText}, TaskNumber},
      {347, R, {}, Value<CVGetNumTaskScreen>},
      {348, W, {kPassKey, kDouble, kUnused, kUnused, kInt}, WriteDouble<4>},
      {349, W, {kText, TextOutCount(2, true), kInt, kInt}, ExecuteString, true},
      {350, R, {kText, TextOutCount(2, true), kInt}, Translate},
      {351, W, {kPassKey, kInt, kUnused, kUnused, kInt}, WriteBool<4>},
      {352, C, {kInt, kInt}, SetLogDebug},
      {353, R, {TextOutCount(1, true), kInt}, CurrentLanguage},
      {354, R, {keys, kInt, ints, qualities, times}, ReadBlock<std::int32_t, CVReadBoolBlock>},
      {355, R, {keys, kInt, ints, qualities, times}, ReadBlock<std::int32_t, CVReadIntBlock>},
      {356, R, {keys, kInt, doubles, qualities, times}, ReadBlock<double, CVReadDoubleBlock>},
      {357, R, {keys, kInt, kBlockOut, kInt, qualities, times}, ReadStringBlock},
      {358, W, {keys, kInt, ints, qualities, times, kInt, kInt, kInt}, WriteBlock<std::int32_t, CVWriteBoolBlock>},
      {359, W, {keys, kInt, ints, qualities, times, kInt, kInt, kInt}, WriteBlock<std::int32_t, CVWriteIntBlock>},
      {360, W, {keys, kInt, doubles, qualities, times, kInt, kInt, kInt}, WriteBlock<double, CVWriteDoubleBlock>},
      {361, W, {keys, kInt, kText, qualities, times, kInt, kInt, kInt}, WriteStringBlock},
      {362, W, {kPassKey, kInt, Pass(4), kInt, kInt, kInt}, WriteExt},
      {364, C, {kInt, PassArray(kKeySize, 3), Pass(kMessageImageSize), kInt, kInt}, PrepareEventBlock},
      {365, C, {PassArray(kMessageImageSize, 1), kInt, kInt}, GetMessageBlock},
      {366, W, {kPassKey, kText, kInt, kText, kText}, WriteStringAsRemoteUser},
      {367, R, {kText, PassArray(kKeySize, 2), kInt, kPassInt, kPassInt}, VarsInStringExt},
      {368, W, {kText, TextOutCount(2, true), kInt, kInt, kInt, kInt, kInt, kPassInt}, ExecuteStringExt, true},
      {369, R, {kInt, kText, TextOutCount(3, true), kInt}, TranslateEx},
      {370, W, {kPassInt, kInt, kInt, kBlockOut}, ExecuteStringBlock, true},
      {371, R, {kPassInt, kInt, kBlockOut}, VarsInStringBlock},
      {372, R, {kInt, kInt, kInt, kText}, TraceExt},
      {373, R, {kInt, kInt}, LogDebugExt},
      {374, C, {kInt, kInt, kInt}, SetLogDebugExt},
      {375, R, {TextOutCount(2, false), TextOutCount(2, false), kInt}, OrderDateAndSeparator},
      {376, C, {kInt, kInt}, CleanGroupMessages},
  };
  return rows;
}

}  // namespace zorvik
