/*
 * Turns alarm and event records into tab-separated history lines and back, and supplies the names,
 * states and clock texts shown with them. ALMergeAlarmMessage writes the fixed fields, then the
 * texts with tabs, line ends and backslashes escaped; ALSplitAlarmMessage cuts at the tabs first
 * and unescapes afterwards, so a tab within a text cannot shift the fields. Both sides rely on the
 * same field order and must be changed together. The readers refuse a malformed line as a whole
 * and leave the caller's record as it was. Nothing here keeps state between calls.
 */
#include "platform/corelib/alarm_message_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include "platform/corelib/display_queries.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr char16_t kEscape = u'\\';
// 11 fixed fields plus the 9 texts of TextField. A field added to the line has to be counted here,
// or ALSplitAlarmMessage refuses every line written with it.
constexpr std::size_t kFieldCount = 20;

// --- Numbers --------------------------------------------------------------------------------

// Writes a line's characters in place; the caller has made room for them.
class LineWriter {
 public:
  explicit LineWriter(char16_t* at) : m_at(at) {}
  char16_t* At() const { return m_at; }
  void Put(char16_t unit) { *m_at++ = unit; }
  // 40 places suffice for the 20 digits of the largest 64-bit number and for a double, which
  // to_chars writes in the shortest form that reads back as the same value. The output does not
  // depend on the locale.
  template <typename Number>
  void PutNumber(Number value) {
    std::array<char, 40> digits{};
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    for (const char* digit = digits.data(); digit != result.ptr; ++digit) Put(static_cast<char16_t>(*digit));
  }
  // Writes eight digits, highest first, zeros included: 0x1A becomes 0000001a. ReadHex accepts
  // just this form.
  void PutHex(std::uint32_t value) {
    for (int shift = 28; shift >= 0; shift -= 4) Put(u"0123456789abcdef"[(value >> shift) & 0xF]);
  }
  void PutEscaped(std::u16string_view text);

 private:
  char16_t* m_at;
};

// Takes the text only if the whole of it is one number that fits the type: an empty text, a
// leading space or plus sign, "12x", or 70000 for a 16-bit field gives no value.
template <typename Number>
std::optional<Number> ReadNumber(std::u16string_view text) {
  std::array<char, 40> narrow{};
  if (text.empty() || text.size() > narrow.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without this test the narrowing below could turn a foreign character into a digit: 0x0131
    // would become 0x31, which is "1".
    if (text[i] > 0x7F) return std::nullopt;
    narrow[i] = static_cast<char>(text[i]);
  }
  Number value{};
  const auto result = std::from_chars(narrow.data(), narrow.data() + text.size(), value);
  // from_chars stops quietly at the first character it cannot use, so reaching the end of the text
  // has to be checked separately.
  if (result.ec != std::errc{} || result.ptr != narrow.data() + text.size()) return std::nullopt;
  return value;
}

// --- Texts ----------------------------------------------------------------------------------

void LineWriter::PutEscaped(std::u16string_view text) {
  for (char16_t ch : text) {
    switch (ch) {
      case u'\t': Put(kEscape), Put(u't'); break;
      case u'\r': Put(kEscape), Put(u'r'); break;
      case u'\n': Put(kEscape), Put(u'n'); break;
      case kEscape: Put(kEscape), Put(kEscape); break;
      default: Put(ch);
    }
  }
}

// Must count the same characters that PutEscaped doubles. If the two differ, the cut in
// CutToBudget comes out wrong and the writer runs past its room.
std::size_t EscapedLength(std::u16string_view text) {
  std::size_t length = text.size();
  for (char16_t ch : text)
    if (ch == u'\t' || ch == u'\r' || ch == u'\n' || ch == kEscape) ++length;
  return length;
}

// The reverse of PutEscaped. An escape followed by an unknown letter gives no value instead of a
// guess.
std::optional<std::u16string> Unescape(std::u16string_view text) {
  std::u16string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != kEscape) {
      plain += text[i];
      continue;
    }
    // Steps on to the letter after the escape; a text that ends in a lone escape has none and is
    // refused.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case u't': plain += u'\t'; break;
      case u'r': plain += u'\r'; break;
      case u'n': plain += u'\n'; break;
      case kEscape: plain += kEscape; break;
      default: return std::nullopt;
    }
  }
  return plain;
}

// The texts of a record in line order.
enum TextField { kMessage, kUser, kComment, kUserText, kStation, kSelection, kKeyText, kText6, kCustom, kTextCount };

using LineTexts = std::array<std::u16string_view, kTextCount>;

// The order must be that of TextField, because ALSplitAlarmMessage picks the texts out again by
// those indexes.
LineTexts TextsOf(const CAlarmRecord& record) {
  return {record.Message.view(), record.User.view(),    record.Comment.view(),
          record.UserText.view(), record.GetStation(),  record.GetSelection(),
          record.KeyText.view(),  record.Text6.view(),  record.CustomFields.view()};
}

// Cuts the longest texts until their escaped lengths add up to at most `budget`.
void CutToBudget(LineTexts& texts, std::size_t budget) {
  // Example: escaped lengths 6 and 5 with a budget of 2. The excess is 9, so the first text is
  // emptied; the next pass finds an excess of 3 and cuts the second to 2. Each pass shortens a
  // text that is not empty, so the loop ends, with budget 0 at the latest when all are empty.
  for (;;) {
    std::size_t total = 0;
    std::size_t longest = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      total += EscapedLength(texts[i]);
      if (EscapedLength(texts[i]) > EscapedLength(texts[longest])) longest = i;
    }
    if (total <= budget) return;
    std::u16string_view& text = texts[longest];
    // Each character takes at least one place of the line: cutting the excess is enough or
    // comes closer; a high surrogate never stays without its pair.
    std::size_t keep = text.size() - std::min(text.size(), total - budget);
    if (keep > 0 && text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) --keep;
    text = text.substr(0, keep);
  }
}

// Reads five numbers parted by colons, such as 5:-1:0:2:0. The second is a signed 16-bit number,
// the others run from 0 to 65535; the ranges are checked before the casts, which would otherwise
// wrap silently.
std::optional<TagAddressKey> ReadKey(std::u16string_view text) {
  std::array<std::int32_t, 5> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The last part takes all that remains, so a sixth part leaves a colon in it and ReadNumber
    // refuses it.
    const std::size_t colon = i + 1 < parts.size() ? text.find(u':') : text.size();
    if (colon == std::u16string_view::npos) return std::nullopt;
    std::optional<std::int32_t> part = ReadNumber<std::int32_t>(text.substr(0, colon));
    const std::int32_t low = i == 1 ? -32768 : 0;
    const std::int32_t high = i == 1 ? 32767 : 0xFFFF;
    if (!part || *part < low || *part > high) return std::nullopt;
    parts[i] = *part;
    // After the last part there is no colon to skip; the minimum keeps remove_prefix from going
    // beyond the end, which is undefined.
    text.remove_prefix(std::min(text.size(), colon + 1));
  }
  return TagAddressKey{static_cast<std::uint16_t>(parts[0]), static_cast<std::int16_t>(parts[1]),
                       static_cast<std::uint16_t>(parts[2]), static_cast<std::uint16_t>(parts[3]),
                       static_cast<std::uint16_t>(parts[4])};
}

std::optional<std::uint32_t> ReadHex(std::u16string_view text) {
  // Wants exactly eight digits, and upper-case ones are refused below, matching what PutHex
  // writes.
  if (text.size() != 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char16_t ch : text) {
    int digit = ch >= u'0' && ch <= u'9' ? ch - u'0' : ch >= u'a' && ch <= u'f' ? ch - u'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

// Room for the fixed fields and their tabs: far more than their longest forms take.
constexpr std::size_t kNumberFieldsRoom = 256;

// The fixed fields of a line, in order, each followed by its tab.
void PutNumberFields(LineWriter& line, const CAlarmRecord& record) {
  // These become fields 0 to 10 of the split line, so their order is part of the stored format.
  line.PutNumber(record.ActivationTime.ticks), line.Put(u'\t');
  line.PutNumber(record.AckTime.ticks), line.Put(u'\t');
  line.PutNumber(record.NormTime.ticks), line.Put(u'\t');
  line.PutHex(record.Flags.word), line.Put(u'\t');
  line.PutNumber(record.Group), line.Put(u'\t');
  line.PutNumber(record.Value), line.Put(u'\t');
  line.PutNumber(record.PreviousValue), line.Put(u'\t');
  // The key's five numbers are joined by colons, not tabs, and so count as a single field, which
  // ReadKey takes apart.
  const TagAddressKey& key = record.Key;
  line.PutNumber(key.tag), line.Put(u':'), line.PutNumber(key.index), line.Put(u':'), line.PutNumber(key.member);
  line.Put(u':'), line.PutNumber(key.field), line.Put(u':'), line.PutNumber(key.extra), line.Put(u'\t');
  line.PutNumber(record.Bias), line.Put(u'\t');
  line.PutNumber(record.SourceDefinition), line.Put(u'\t');
  line.PutNumber(record.SourceKind), line.Put(u'\t');
}

}  // namespace

// Returns the line's length without its closing zero. It returns 0, with the buffer untouched,
// when there is no buffer or the fixed fields do not fit; texts that do not fit are shortened
// instead.
int ALMergeAlarmMessage(char16_t* buffer, const CAlarmRecord& record, int size) {
  if (buffer == nullptr || size <= 1) return 0;
  const std::size_t limit = std::min<std::size_t>(static_cast<std::size_t>(size - 1), kMaxAlarmLineLength);
  // Built aside: the buffer may be too small even for these.
  std::array<char16_t, kNumberFieldsRoom> numbers;
  LineWriter numberWriter(numbers.data());
  PutNumberFields(numberWriter, record);
  const auto numbersLength = static_cast<std::size_t>(numberWriter.At() - numbers.data());
  // Nine texts need eight tabs between them. With 60 characters of numbers this gives 68; a buffer
  // of 100 has a limit of 99, which leaves 31 for the escaped texts.
  const std::size_t fixed = numbersLength + kTextCount - 1;  // the tabs between the texts
  // Also protects the subtraction below, which is unsigned and would wrap to a huge budget.
  if (fixed > limit) return 0;
  LineTexts texts = TextsOf(record);
  CutToBudget(texts, limit - fixed);
  // The activation time leads: digits, so the line never begins with "xxx".
  std::copy_n(numbers.data(), numbersLength, buffer);
  LineWriter line(buffer + numbersLength);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) line.Put(u'\t');
    line.PutEscaped(texts[i]);
  }
  line.Put(u'\0');
  // The writer stands behind the closing zero, hence the 1 taken off.
  return static_cast<int>(line.At() - buffer - 1);
}

namespace {
// The fields of a history line; every tab ends one.
std::vector<std::u16string_view> SplitAtTabs(std::u16string_view line) {
  // The fields are views into the line and last only as long as it does. There is always one more
  // field than there are tabs, so an empty line gives one empty field.
  std::vector<std::u16string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t tab = line.find(u'\t', start);
    fields.push_back(line.substr(start, tab == std::u16string_view::npos ? std::u16string_view::npos : tab - start));
    if (tab == std::u16string_view::npos) break;
    start = tab + 1;
  }
  return fields;
}
}  // namespace

// Everything is parsed into locals first; any field that fails returns 0 before the caller's
// record is touched.
int ALSplitAlarmMessage(std::u16string_view line, CAlarmRecord& record) {
  const std::vector<std::u16string_view> fields = SplitAtTabs(line);
  if (fields.size() != kFieldCount) return 0;
  const auto activation = ReadNumber<std::uint64_t>(fields[0]);
  const auto ack = ReadNumber<std::uint64_t>(fields[1]);
  const auto norm = ReadNumber<std::uint64_t>(fields[2]);
  const auto flags = ReadHex(fields[3]);
  const auto group = ReadNumber<std::uint16_t>(fields[4]);
  const auto value = ReadNumber<double>(fields[5]);
  const auto previous = ReadNumber<double>(fields[6]);
  const auto key = ReadKey(fields[7]);
  const auto bias = ReadNumber<std::int32_t>(fields[8]);
  const auto definition = ReadNumber<std::uint32_t>(fields[9]);
  const auto kind = ReadNumber<std::int32_t>(fields[10]);
  if (!activation || !ack || !norm || !flags || !group || !value || !previous || !key || !bias || !definition ||
      !kind)
    return 0;
  std::array<std::u16string, kTextCount> texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::optional<std::u16string> text = Unescape(fields[11 + i]);
    // Even a correctly escaped text is refused when it holds a zero character.
    if (!text || text->find(u'\0') != std::u16string::npos) return 0;
    texts[i] = std::move(*text);
  }
  // Station and selection have fixed limits; a longer text fails the line here instead of reaching
  // the setters.
  if (texts[kStation].size() > CAlarmRecord::kStationMaxLength ||
      texts[kSelection].size() > CAlarmRecord::kSelectionSize - 1)
    return 0;
  // Starts from a new record, so after the final assignment anything the line does not carry has
  // its default, not the caller's former value.
  CAlarmRecord read;
  read.ActivationTime = FileTime{*activation};
  read.AckTime = FileTime{*ack};
  read.NormTime = FileTime{*norm};
  read.Flags.word = *flags;
  read.Group = *group;
  read.Value = *value;
  read.PreviousValue = *previous;
  read.Key = *key;
  read.Bias = *bias;
  read.SourceDefinition = *definition;
  read.SourceKind = *kind;
  read.Message = texts[kMessage];
  read.User = texts[kUser];
  read.Comment = texts[kComment];
  read.UserText = texts[kUserText];
  read.SetStation(texts[kStation]);
  read.SetSelection(texts[kSelection]);
  read.KeyText = texts[kKeyText];
  read.Text6 = texts[kText6];
  read.CustomFields = texts[kCustom];
  record = read;
  return 1;
}

namespace {
struct TypeName {
  int bit;
  std::u16string_view name;
  std::u16string_view otherName;
};
// The first name is the one given out, the second is only understood on input: "Rate" yields 16,
// and 16 is named "Change".
constexpr std::array<TypeName, 7> kTypeNames = {{{1, u"HiHi", u"HiHi"},
                                                 {2, u"Hi", u"Hi"},
                                                 {4, u"Lo", u"Lo"},
                                                 {8, u"LoLo", u"LoLo"},
                                                 {16, u"Change", u"Rate"},
                                                 {32, u"Deviation+", u"DevP"},
                                                 {64, u"Deviation-", u"DevM"}}};
}  // namespace

// Expects the time, the type and then one escaped text for each entry of kEventRecordTexts, in
// that order.
int EVStringToEvent(std::u16string_view line, CEventRecord& record) {
  const std::vector<std::u16string_view> fields = SplitAtTabs(line);
  if (fields.size() != 2 + kEventRecordTexts.size()) return 0;
  const auto time = ReadNumber<std::uint64_t>(fields[0]);
  const auto type = ReadNumber<std::uint16_t>(fields[1]);
  if (!time || !type) return 0;
  CEventRecord read;
  read.EventTime = FileTime{*time};
  read.EventType = *type;
  for (std::size_t i = 0; i < kEventRecordTexts.size(); ++i) {
    std::optional<std::u16string> text = Unescape(fields[2 + i]);
    if (!text || text->find(u'\0') != std::u16string::npos) return 0;
    read.*kEventRecordTexts[i] = *text;
  }
  // Only the type, the time and the listed texts are copied, and only once the whole line has
  // parsed, unlike the full assignment in ALSplitAlarmMessage.
  record.EventType = read.EventType;
  record.EventTime = read.EventTime;
  for (const auto text : kEventRecordTexts) record.*text = (read.*text).view();
  return 1;
}

// Cuts the text so that its escaped form takes at most `places` characters. Four characters with a
// tab third take 5 places; with 4 allowed, the last character goes and the tab keeps both of its
// places.
std::u16string EscapeHistoryText(std::u16string_view text, std::size_t places) {
  LineTexts texts;
  texts[0] = text;
  CutToBudget(texts, places);
  // Sized to the exact escaped length first, since the writer fills the string in place and cannot
  // grow it.
  std::u16string escaped(EscapedLength(texts[0]), u'\0');
  LineWriter(escaped.data()).PutEscaped(texts[0]);
  return escaped;
}

// Accepts either name in any letter case; 0 means unknown.
int ALGetTypeNumber(std::u16string_view name) {
  for (const TypeName& type : kTypeNames)
    if (EqualsNoCase(name, type.name) || EqualsNoCase(name, type.otherName)) return type.bit;
  return 0;
}

// Expects a single bit: a combination such as 3 matches no entry and gives an empty name.
std::u16string_view AlarmTypeName(int typeBit) {
  for (const TypeName& type : kTypeNames)
    if (type.bit == typeBit) return type.name;
  return {};
}

int ALGetTypeName(int typeBit, char16_t* text, int size) {
  // A negative answer from CopyToBuffer is reported as 0.
  return std::max(0, CopyToBuffer(AlarmTypeName(typeBit), text, size));
}

std::u16string_view EventTypeName(int eventType) {
  static constexpr std::array<std::u16string_view, 8> kNames = {
      u"Security System", u"Display", u"Recipe", u"Report", u"Custom Messages", u"System Warning", u"Tags Change",
      u"Database"};
  // Types count from 1 and the table from 0; the range is tested before the index is formed.
  return eventType >= 1 && eventType <= 8 ? kNames[static_cast<std::size_t>(eventType - 1)] : std::u16string_view{};
}

int EVGetEventType(std::u16string_view name) {
  for (int type = 1; type <= 8; ++type)
    if (EqualsNoCase(name, EventTypeName(type))) return type;
  return 0;
}

// The latest of the three times wins: activated at 10:00, normalized at 10:03 and acknowledged at
// 10:05 gives 10:05.
FileTime ALGetEventTimeFromItem(const CAlarmRecord& item, int /*flags*/) {
  return std::max({item.ActivationTime, item.AckTime, item.NormTime});
}

int ALGetAlarmState(const CAlarmRecord& item) {
  const bool unacknowledged = item.Flags.Unacknowledged() != 0;
  if (item.Flags.Active() != 0) return unacknowledged ? kAlarmStateActiveUnacknowledged : kAlarmStateActiveAcknowledged;
  return unacknowledged ? kAlarmStateNormalUnacknowledged : kAlarmStateNormalAcknowledged;
}

int ALPrepareTagAlarmMessage(const CAlarmRecord& item, char16_t* text, int size) {
  FileTime local;
  std::array<char16_t, 13> clock{};
  std::u16string result;
  // The first 8 characters of the clock text are hours, minutes and seconds, so 14:03:07.250 leads
  // the message as 14:03:07. If either conversion fails, the message stands alone.
  if (FileTimeToLocalFileTime(item.ActivationTime, local) && ALMakeDateTime(nullptr, clock.data(), local) != 0)
    result.assign(clock.data(), 8) += u' ';
  result += item.Message.view();
  return std::max(CopyToBuffer(result, text, size), 0);
}

// Either output may be null and is then skipped. `time` needs 13 characters with its closing zero,
// `date` 64. The value is formatted as given, so a caller who wants local time converts it
// beforehand.
int ALMakeDateTime(char16_t* date, char16_t* time, FileTime when) {
  SystemTime fields;
  if (!FileTimeToSystemTime(when, fields)) return 0;
  if (time != nullptr) {
    // Digits by hand: lists format this for every row they show.
    const auto put = [&](std::size_t at, unsigned value, std::size_t width) {
      // Fills from the right, which pads with zeros: 7 with width 2 becomes 07.
      for (std::size_t i = width; i-- > 0; value /= 10) time[at + i] = static_cast<char16_t>(u'0' + value % 10);
    };
    put(0, fields.wHour, 2);
    time[2] = u':';
    put(3, fields.wMinute, 2);
    time[5] = u':';
    put(6, fields.wSecond, 2);
    time[8] = u'.';
    put(9, fields.wMilliseconds, 3);
    time[12] = u'\0';
  }
  // Comes after the time is written, so a failure here returns 0 with `time` already filled.
  if (date != nullptr && CVGetDateFormated(fields.wDay, fields.wMonth, fields.wYear, date, 64) == 0) return 0;
  return 1;
}

int CVGetColumnsFromLine(std::u16string_view line, std::vector<std::u16string>& columns) {
  while (!line.empty() && (line.back() == u'\r' || line.back() == u'\n')) line.remove_suffix(1);
  // Former contents are dropped, and the columns are copies that outlive the line. Escapes stay as
  // they are; an empty line gives one empty column and the result 1.
  columns.clear();
  for (std::size_t start = 0;;) {
    const std::size_t tab = line.find(u'\t', start);
    columns.emplace_back(line.substr(start, tab == std::u16string_view::npos ? std::u16string_view::npos : tab - start));
    if (tab == std::u16string_view::npos) break;
    start = tab + 1;
  }
  return static_cast<int>(columns.size());
}

}  // namespace zorvik
