/*
 * Reads a filter's date or time text into a UTC instant. FilterTextToUtc trims the text and picks
 * the reader: texts that begin with ISO go to IsoTextToUtc, others to the core library's parser,
 * whose local result is then converted.
 */
#include "datasources/filter_time_text.h"

#include <array>

#include "platform/expr/expression_engine.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::u16string_view kBlanks = u" \t\n\r";
constexpr std::u16string_view kIsoSeparators = u"-:.TZ";
constexpr std::uint16_t kTimeOfDay = 6;

bool IsIsoSeparator(char16_t c) { return kIsoSeparators.find(ToUpperWide(c)) != std::u16string_view::npos; }

bool IsoTextToUtc(std::u16string_view numbersText, bool utcText, std::uint16_t type, FileTime& utc) {
  // Year, month, day, hours, minutes, seconds, milliseconds.
  std::array<std::int32_t, 7> numbers{0, 1, 1, 0, 0, 0, 0};
  // A time of day fills the array from the hours on, leaving the first three places for today's
  // date.
  std::size_t next = type == kTimeOfDay ? 3 : 0;
  std::size_t at = 0;
  while (at < numbersText.size() && next < numbers.size()) {
    std::size_t end = at;
    while (end < numbersText.size() && !IsIsoSeparator(numbersText[end])) ++end;
    // Separators in a row give no number, so "10::20" reads as 10 and 20. The digits after the
    // point count as whole milliseconds: ".5" is 5.
    if (end > at) numbers[next++] = WideAtol(numbersText.substr(at, end - at));
    at = end + 1;
  }
  if (type == kTimeOfDay) {
    // Today is taken in the text's own zone, since the UTC and local dates differ around midnight.
    const SystemTime today = utcText ? GetSystemTime() : GetLocalTime();
    numbers[0] = today.wYear;
    numbers[1] = today.wMonth;
    numbers[2] = today.wDay;
  }
  // Checked before the narrowing below, which would turn 65537 into 1.
  for (std::int32_t number : numbers)
    if (number < 0 || number > 0xFFFF) return false;
  SystemTime time;
  time.wYear = static_cast<std::uint16_t>(numbers[0]);
  time.wMonth = static_cast<std::uint16_t>(numbers[1]);
  time.wDay = static_cast<std::uint16_t>(numbers[2]);
  time.wHour = static_cast<std::uint16_t>(numbers[3]);
  time.wMinute = static_cast<std::uint16_t>(numbers[4]);
  time.wSecond = static_cast<std::uint16_t>(numbers[5]);
  time.wMilliseconds = static_cast<std::uint16_t>(numbers[6]);
  FileTime stated;
  if (!SystemTimeToFileTime(time, stated)) return false;
  if (utcText) {
    utc = stated;
    return true;
  }
  return LocalFileTimeToFileTime(stated, utc);
}

}  // namespace

bool FilterTextToUtc(std::u16string_view text, std::uint16_t type, FileTime& utc) {
  utc = FileTime{};
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::u16string_view::npos) return false;
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  bool read = false;
  if (text.size() >= 3 && EqualsNoCase(text.substr(0, 3), u"ISO")) {
    read = IsoTextToUtc(text.substr(3), ToUpperWide(text.back()) == u'Z', type, utc);
  } else {
    FileTime local;
    const int format = type == kTimeOfDay ? 0 : (type == 7 ? 1 : 2);
    bool parsed = CVGetLocalFileTimeFromStr(text, local, format) != 0;
    // Lets a date without a time serve a date-and-time field.
    if (!parsed && format == 2) parsed = CVGetLocalFileTimeFromStr(text, local, 1) != 0;
    read = parsed && LocalFileTimeToFileTime(local, utc);
  }
  if (!read) utc = FileTime{};
  return read;
}

}  // namespace zorvik
