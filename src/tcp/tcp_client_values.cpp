/*
 * Decodes a server's answers and updates, in binary or text form, and writes the values into local
 * tags. The two binary readers take the frame head first, then walk the records in order, and each
 * record's length follows only from its contents and the context's field list. That is why a value
 * is consumed before it is decided whether to apply it. Text forms are cut into lines, then at
 * tabs, then at bars. The context supplies the field list, server version and writer id that must
 * match what the server used, and a long binary frame periodically asks it whether to go on.
 */
#include "tcp/tcp_client_values.h"

#include <optional>
#include <vector>

#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/current_time.h"
#include "platform/win/clock.h"
#include "tcp/tag_value_record.h"
#include "tcp/tag_text.h"
#include "tcp/tcp_client_sheet.h"
#include "tcp/tcp_trace.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Quality written with a text value when the field list or the text brings none. The binary
// readers fall back on the tag's present quality instead.
constexpr std::uint16_t kTextDefaultQuality = 192;
constexpr std::uint32_t kPumpSliceMs = 100;

// The codes the server writes a value record for, and those applied here.
bool ServerWritesValue(int code) { return (code >= 2 && code <= 23) || code == 58 || (code >= 68 && code <= 72); }
// Adding a code here also changes text parsing: WriteElementText takes a piece only for the codes
// it applies, so a wider set shifts every piece behind the new one.
bool IsIntegerField(int code) { return code == 14 || code == 15 || (code >= 17 && code <= 23) || code == 58; }

FileTime Now() {
  FileTime now;
  CVGetCurrentFileTime(now);
  return now;
}

// A limit field carrying the largest single-precision magnitude has no limit: not written.
bool IsUnsetLimit(int field, const TypedValue& value) {
  // Only a real can be an unset limit. The comparison is exact and depends on the sign: on field 5
  // the positive magnitude is skipped, while the negative one would be written.
  if (value.type != 2) return false;
  return ((field == 3 || field == 4) && value.real == -kNoLimitMagnitude) ||
         ((field == 5 || field == 6) && value.real == kNoLimitMagnitude);
}

// The type byte received with the value picks the write call, not the type of the local tag. A
// type other than 0 to 3 writes nothing.
void WriteTyped(const TagAddressKey& key, const TypedValue& value, std::uint16_t quality, FileTime stamp,
                std::int32_t writer) {
  // The low byte of the key's field is the field code. It is 0 for a tag's own value, so a plain
  // value is never taken for a limit.
  if (IsUnsetLimit(key.field & 0xFF, value)) return;
  switch (value.type) {
    case 0:
      CVWriteBoolEx(key, value.integer, quality, stamp, writer);
      break;
    case 1:
      CVWriteIntEx(key, value.integer, quality, stamp, writer);
      break;
    case 2:
      CVWriteDoubleEx(key, value.real, quality, stamp, writer);
      break;
    case 3:
      CVWriteStringEx(key, value.text, quality, stamp, writer);
      break;
    default:
      break;
  }
}

// Limits how often a frame loop calls back into the task. It keeps a reference to the context,
// which must outlive it.
class Pump {
 public:
  explicit Pump(const ClientValueContext& context) : m_context(context), m_start(TickCount()) {}
  bool GoOn() {
    if (TicksBetween(m_start, TickCount()) < kPumpSliceMs) return true;
    // The slice restarts before the callback runs, so time spent in it counts toward the next one:
    // after a 30 ms callback the next question is due about 70 ms later. Without a callback the
    // frame is never stopped.
    m_start = TickCount();
    return !m_context.goOn || m_context.goOn();
  }

 private:
  const ClientValueContext& m_context;
  std::uint32_t m_start;
};

// `record` counts from 0, so it also equals the number of records passed before the cut.
void TraceCut(const char16_t* what, int record) {
  TcpTraceText(u"TCPClient: %s frame ends inside record %d: the rest is not read", what, record);
}

// The command byte and the record count; false (traced, `cut`) when the frame ends first.
bool ReadFrameHead(CByteBuffer& frame, const char16_t* what, std::uint32_t& count, ClientFrameResult& result) {
  std::uint8_t command = 0;
  // The command byte is only stepped over, not compared with anything, so the caller must hand
  // each frame to the reader that fits it.
  if (frame.ReadInt8(command) && frame.ReadInt32(count)) return true;
  result.cut = true;
  TraceCut(what, 0);
  return false;
}

// The elements of a linked tag in the order the server sends them. A class tag's come as
// members 0..M of each element: member 0 is the class tag itself, which takes no value, so it
// stays in the list (its value is read past) as a null entry.
std::vector<std::optional<TagAddressKey>> LinkedElements(const TagAddressKey& key) {
  std::vector<std::optional<TagAddressKey>> elements;
  ForEachLinkedElement(key, [&](const TagAddressKey& element, bool classItself) {
    // The list index must equal the index of the record in the frame. With two members, each
    // element fills three places, so for two elements places 0 and 3 are null and 1, 2, 4 and 5
    // take values.
    elements.push_back(classItself ? std::nullopt : std::optional(element));
    return true;
  });
  return elements;
}

// One element's value and fields of an add-tags answer; `element` null: read and dropped.
bool ReadLinkedElement(CByteBuffer& frame, const TagAddressKey* element, const ClientValueContext& context) {
  TypedValue value;
  // The value comes first, then one record per listed field in list order. Nothing in the frame
  // names the field, so the list must be the one the server used.
  if (!ReadTypedValue(frame, value)) return false;
  const std::int32_t writer = context.writerId;
  // Written with the quality the element already has and the present time; the quality and time
  // stamp records, if listed, replace them further down.
  if (element != nullptr) WriteTyped(*element, value, CVGetQuality(*element), Now(), writer);
  for (const std::int32_t code : context.fieldIds.List()) {
    if (code == kFieldCodeQuality) {
      std::uint16_t quality = 0;
      if (!frame.ReadInt16(quality)) return false;
      if (element != nullptr) CVSetQuality(*element, quality, writer);
    } else if (code == kFieldCodeTimeStamp) {
      std::uint64_t stamp = 0;
      if (!frame.ReadInt64(stamp)) return false;
      if (element != nullptr) CVSetTimeStamp(*element, FileTime{stamp}, writer);
    } else if (ServerWritesValue(code)) {
      // Read before asking whether the code is applied: 68, for instance, is consumed and dropped.
      // A code the server writes nothing for must consume nothing.
      TypedValue field;
      if (!ReadTypedValue(frame, field)) return false;
      if (element != nullptr && (IsRealField(code) || IsIntegerField(code)))
        WriteTyped(WithFieldCode(*element, code), field, CVGetQuality(*element), Now(), writer);
    }
  }
  return true;
}

// The elements of one linked tag, then its V values by layout. False when the frame ended
// inside them or the task is ending (`stopped`).
bool ApplyLinkedValues(CByteBuffer& frame, const TagAddressKey* key, const ClientValueContext& context, Pump& pump,
                       bool& stopped) {
  std::vector<std::optional<TagAddressKey>> elements;
  // An unknown tag leaves the list empty, so every element below is null and merely read past.
  if (key != nullptr) elements = LinkedElements(*key);
  std::uint32_t count = 0;
  if (!frame.ReadInt32(count)) return false;
  // The server's count drives the loop, not the local size. Elements beyond the local list are
  // dropped, and local elements beyond the count keep their values.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!pump.GoOn()) {
      // Stopping here leaves the buffer in the middle of a record, so the caller must give up the
      // whole frame.
      stopped = true;
      return false;
    }
    const TagAddressKey* element = i < elements.size() && elements[i] ? &*elements[i] : nullptr;
    if (element != nullptr && CVFindVar(*element, nullptr, nullptr, 0) == 0) element = nullptr;
    if (!ReadLinkedElement(frame, element, context)) return false;
  }
  return true;
}

// "high|low" of a FILETIME; false when either half is missing.
bool ParseStamp(std::u16string_view high, std::u16string_view low, FileTime& stamp) {
  if (high.empty() || low.empty()) return false;
  // Parsed as 64 bits because a half is unsigned: 4294967295 does not fit a signed 32-bit number
  // but becomes 0xFFFFFFFF here.
  const auto h = static_cast<std::uint32_t>(WideToInt64(high));
  const auto l = static_cast<std::uint32_t>(WideToInt64(low));
  stamp = FileTime::FromParts(l, h);
  return true;
}

// Cuts the first piece off `text` in place. `present` tells an empty piece from no piece: "a||b"
// gives "a", "" and "b", all present, while after "a|" the second call finds nothing left.
std::u16string_view NextPiece(std::u16string_view& text, char16_t separator, bool& present) {
  present = !text.empty();
  const std::size_t end = text.find(separator);
  const std::u16string_view piece = text.substr(0, end);
  text = end == std::u16string_view::npos ? std::u16string_view{} : text.substr(end + 1);
  return piece;
}

// The value text of one element, its fields behind "|" in the order of the field list.
void WriteElementText(const TagAddressKey& element, std::u16string_view text, const ClientValueContext& context) {
  const std::int32_t writer = context.writerId;
  // For such a server the text has no fields, so a bar in it belongs to the value.
  if (context.serverVersion < 2) {
    CVWriteString(element, text, writer);
    return;
  }
  bool present = false;
  const std::u16string_view value = NextPiece(text, u'|', present);
  std::uint16_t quality = kTextDefaultQuality;
  FileTime stamp = Now();
  for (const std::int32_t code : context.fieldIds.List()) {
    if (code == kFieldCodeTimeStamp) {
      // A time stamp takes two pieces. With quality and time stamp listed, "5|150|30|7" is value
      // 5, quality 150, high half 30 and low half 7. Both are taken even if unusable, to keep
      // later fields in place.
      const std::u16string_view high = NextPiece(text, u'|', present);
      const std::u16string_view low = NextPiece(text, u'|', present);
      FileTime given;
      if (ParseStamp(high, low, given)) {
        stamp = given;
        CVSetTimeStamp(element, stamp, writer);
      }
      continue;
    }
    if (code != kFieldCodeQuality && !IsRealField(code) && !IsIntegerField(code)) continue;
    const std::u16string_view piece = NextPiece(text, u'|', present);
    // The text ended early: this field keeps what it had.
    if (!present) continue;
    if (code == kFieldCodeQuality) {
      quality = static_cast<std::uint16_t>(WideAtol(piece));
      CVSetQuality(element, quality, writer);
    } else if (IsRealField(code)) {
      CVWriteDouble(WithFieldCode(element, code), WideAtof(piece), writer);
    } else {
      CVWriteInt(WithFieldCode(element, code), WideAtol(piece), writer);
    }
  }
  // Written last, because quality and stamp stand behind the value in the text.
  CVWriteStringEx(element, value, quality, stamp, writer);
}

void WriteTextValues(std::u16string_view name, std::u16string_view values, const ClientValueContext& context) {
  TagAddressKey key;
  if (DBGetVar(key, name) == 0) return;
  for (const std::optional<TagAddressKey>& element : LinkedElements(key)) {
    // Ends when the text runs out, leaving the remaining elements untouched. An empty piece
    // between two tabs is still handed on as an empty text.
    if (values.empty()) break;
    bool present = false;
    const std::u16string_view piece = NextPiece(values, u'\t', present);
    // A null entry has used up its piece above, which keeps the following members aligned.
    if (element) WriteElementText(*element, piece, context);
  }
  TcpTrace(kTraceClientWriting, name);
}

}  // namespace

ClientFrameResult ApplyBinaryLinkAnswer(CByteBuffer& frame, const ClientValueContext& context, int& pendingReplies) {
  ClientFrameResult result;
  std::uint32_t count = 0;
  if (!ReadFrameHead(frame, u"An add-tags answer", count, result)) return result;
  if (context.clientIsMaster) {
    // A master applies no values, so the records stay unread and the whole count is taken off at
    // once.
    pendingReplies -= static_cast<int>(count);
    result.records = static_cast<int>(count);
    return result;
  }
  Pump pump(context);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Counted before reading, so a record that is cut still counts: with 4 records and a cut in
    // the third, the pending number falls by 3.
    --pendingReplies;
    std::uint8_t status = 0;
    std::u16string name;
    bool nameCut = false;
    if (!frame.ReadInt8(status) || !ReadBoundedText(frame, name, kMaxTagNameLength, nameCut)) {
      result.cut = true;
      TraceCut(u"An add-tags answer", static_cast<int>(i));
      return result;
    }
    TagAddressKey key;
    const bool known = DBGetVar(key, name) != 0;
    // A refused record ends after its name; reading an element count here would eat into the next
    // record.
    if (status == 0) {
      TcpTrace(kTraceClientLinkFailed, name);
      ++result.records;
      continue;
    }
    if (!known) TcpTrace(kTraceClientLinkFailed, name);
    if (!ApplyLinkedValues(frame, known ? &key : nullptr, context, pump, result.stopped)) {
      // ApplyLinkedValues returns false for both endings; only `stopped` tells them apart.
      result.cut = !result.stopped;
      if (result.cut) TraceCut(u"An add-tags answer", static_cast<int>(i));
      return result;
    }
    ++result.records;
  }
  return result;
}

ClientFrameResult ApplyBinaryUpdates(CByteBuffer& frame, const ClientValueContext& context) {
  ClientFrameResult result;
  std::uint32_t count = 0;
  if (!ReadFrameHead(frame, u"An update", count, result)) return result;
  Pump pump(context);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t identification = 0;
    std::u16string name;
    bool nameCut = false;
    if (!frame.ReadInt8(identification) || !ReadBoundedText(frame, name, kMaxTagNameLength, nameCut)) {
      result.cut = true;
      break;
    }
    TagAddressKey key;
    const bool known = DBGetVar(key, name) != 0;
    if (!known) TcpTrace(kTraceClientCannotWrite, name);
    // Used as it stands for a field update, which brings no quality of its own.
    std::uint16_t quality = known ? CVGetQuality(key) : 0;
    FileTime stamp = Now();
    // Quality and time stamp come with a value, not with a field ("->" in an unknown name).
    const bool value = known ? (key.field & 0xFF) == 0 : name.find(u"->") == std::u16string::npos;
    if (value) {
      // Quality precedes the time stamp here whatever the order of the field list, unlike in an
      // add-tags answer.
      if (context.fieldIds.Holds(kFieldCodeQuality) && !frame.ReadInt16(quality)) {
        result.cut = true;
        break;
      }
      if (context.fieldIds.Holds(kFieldCodeTimeStamp) && !frame.ReadInt64(stamp.ticks)) {
        result.cut = true;
        break;
      }
    }
    TypedValue typed;
    if (!ReadTypedValue(frame, typed)) {
      result.cut = true;
      break;
    }
    const bool inFlight = context.writeInFlight && context.writeInFlight(key);
    if (known && !inFlight) WriteTyped(key, typed, quality, stamp, context.writerId);
    ++result.records;
    // Asked between records, so a stopped update has only whole records applied.
    if (!pump.GoOn()) {
      result.stopped = true;
      break;
    }
  }
  if (result.cut) TraceCut(u"An update", result.records);
  return result;
}

ClientFrameResult ApplyTextLinkAnswer(std::u16string_view text, const ClientValueContext& context,
                                      int& pendingReplies) {
  ClientFrameResult result;
  ForEachTextLine(text, false, [&](std::u16string_view line) {
    if (line.empty()) return;
    --pendingReplies;
    // A refused line lowers the pending number but is not added to `records`, whereas the binary
    // form counts it.
    if (line[0] == u'0') {
      TcpTrace(kTraceClientLinkFailed, line.substr(1));
      return;
    }
    const std::size_t tab = line.find(u'\t');
    if (tab == std::u16string_view::npos) return;
    ++result.records;
    // For "1LA", a tab and "1", the tab is at 3, so the name is the 2 characters from 1.
    if (!context.clientIsMaster) WriteTextValues(line.substr(1, tab - 1), line.substr(tab + 1), context);
  });
  return result;
}

void ApplyReceivedValue(std::u16string_view name, std::u16string_view value, const ClientValueContext& context) {
  TagAddressKey key;
  if (DBGetVar(key, name) == 0) {
    TcpTrace(kTraceClientCannotWrite, name);
    return;
  }
  const std::int32_t writer = context.writerId;
  const int field = key.field & 0xFF;
  // Fields follow a value only, so a key that names a field is written from the whole text below.
  if (context.serverVersion < 2 || field == 0) {
    WriteElementText(key, value, context);
  } else if (field == kFieldCodeQuality) {
    CVSetQuality(key, static_cast<std::uint16_t>(WideAtol(value)), writer);
  } else if (IsRealField(field)) {
    CVWriteDouble(key, WideAtof(value), writer);
  } else if (IsIntegerField(field)) {
    CVWriteInt(key, WideAtol(value), writer);
  } else if (field == kFieldCodeTimeStamp) {
    bool present = false;
    std::u16string_view rest = value;
    const std::u16string_view high = NextPiece(rest, u'|', present);
    FileTime stamp;
    if (ParseStamp(high, rest, stamp)) CVSetTimeStamp(key, stamp, writer);
  }
  TcpTrace(kTraceClientReceivedWrite, name);
}

void ForEachTextUpdate(std::u16string_view text,
                       const std::function<void(std::u16string_view, std::u16string_view)>& take) {
  ForEachTextLine(text, false, [&](std::u16string_view line) {
    // Only the first tab splits; later ones stay in the value. Both views point into `text`, so a
    // `take` that queues them must copy.
    const std::size_t tab = line.find(u'\t');
    if (tab != std::u16string_view::npos) take(line.substr(0, tab), line.substr(tab + 1));
  });
}

}  // namespace zorvik
