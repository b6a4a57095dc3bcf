// The date and time texts of the engine: "MM/DD/YYYY", "hh:mm:ss" and both joined by a blank.
#include <optional>

#include "platform/expr/expression_engine.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Reads the text left to right; every step fails for anything but what it expects.
class Scanner {
 public:
  // Keeps a view, so the text must outlive the scanner.
  explicit Scanner(std::u16string_view text) : m_text(text) {}

  // Takes one to maxDigits digits and leaves further ones for the next step: with a limit of 2,
  // "123:" gives 12, and the Take of the colon then fails at the 3. The small limits in use, 2 and
  // 4, also keep value from overflowing.
  std::optional<int> Number(int maxDigits) {
    int value = 0, digits = 0;
    while (m_pos < m_text.size() && digits < maxDigits && m_text[m_pos] >= u'0' && m_text[m_pos] <= u'9') {
      value = value * 10 + (m_text[m_pos++] - u'0');
      ++digits;
    }
    return digits > 0 ? std::optional<int>(value) : std::nullopt;
  }
  // A mismatch does not move the position, so a caller can use this to probe for an optional part.
  bool Take(char16_t ch) {
    if (m_pos >= m_text.size() || m_text[m_pos] != ch) return false;
    ++m_pos;
    return true;
  }
  void SkipBlanks() {
    while (m_pos < m_text.size() && (m_text[m_pos] == u' ' || m_text[m_pos] == u'\t')) ++m_pos;
  }
  bool AtEnd() const { return m_pos == m_text.size(); }
  // Only looks for a slash in the rest, so "abc" also counts as a time and is refused later by
  // ReadTime.
  bool AheadIsTime() const { return m_text.find(u'/', m_pos) == std::u16string_view::npos; }

 private:
  std::u16string_view m_text;
  std::size_t m_pos = 0;
};

// Checks the form, not the ranges: month 13 passes here and is refused when the time is converted.
// The fields are set once all three numbers are read.
bool ReadDate(Scanner& in, SystemTime& time) {
  const auto month = in.Number(2);
  if (!month || !in.Take(u'/')) return false;
  const auto day = in.Number(2);
  if (!day || !in.Take(u'/')) return false;
  const auto year = in.Number(4);
  if (!year) return false;
  time.wMonth = static_cast<std::uint16_t>(*month);
  time.wDay = static_cast<std::uint16_t>(*day);
  time.wYear = static_cast<std::uint16_t>(*year);
  return true;
}

// "hh:mm" or "hh:mm:ss".
bool ReadTime(Scanner& in, SystemTime& time) {
  const auto hour = in.Number(2);
  if (!hour || !in.Take(u':')) return false;
  const auto minute = in.Number(2);
  if (!minute) return false;
  // Stays 0 for "09:05". After a second colon the number is required, so "09:05:" leaves it empty
  // and fails.
  std::optional<int> second = 0;
  if (in.Take(u':')) second = in.Number(2);
  if (!second) return false;
  time.wHour = static_cast<std::uint16_t>(*hour);
  time.wMinute = static_cast<std::uint16_t>(*minute);
  time.wSecond = static_cast<std::uint16_t>(*second);
  return true;
}

}  // namespace

std::u16string LocalFileTimeText(FileTime local, int format) {
  SystemTime t;
  if (!FileTimeToSystemTime(local, t)) return {};
  switch (format) {
    case 0: return FormatWide(u"%02d:%02d:%02d", t.wHour, t.wMinute, t.wSecond);
    case 1: return FormatWide(u"%02d/%02d/%04d", t.wMonth, t.wDay, t.wYear);
    case 2:
      return FormatWide(u"%02d/%02d/%04d %02d:%02d:%02d", t.wMonth, t.wDay, t.wYear, t.wHour, t.wMinute, t.wSecond);
    default: return {};
  }
}

int CVGetStrFromLocalFileTime(FileTime local, char16_t* text, int size, int format) {
  const std::u16string formatted = LocalFileTimeText(local, format);
  if (text == nullptr || size <= 0) return 0;
  // Set before the checks below, so a failure leaves an empty text in the buffer.
  text[0] = u'\0';
  // The >= keeps room for the terminator: a date of 10 characters needs a size of 11. An empty
  // text means a time that cannot be converted or an unknown format.
  if (formatted.empty() || formatted.size() >= static_cast<std::size_t>(size)) return 0;
  formatted.copy(text, formatted.size());
  text[formatted.size()] = u'\0';
  return static_cast<int>(formatted.size());
}

int CVGetStrFromTime(FileTime time, char16_t* text, int size) {
  return CVGetStrFromLocalFileTime(time, text, size, 2);
}

int CVGetLocalFileTimeFromStr(std::u16string_view text, FileTime& local, int) {
  Scanner in(text);
  in.SkipBlanks();
  SystemTime time;
  if (in.AheadIsTime()) {
    // A time alone is placed on the current local date, so the same text gives another result the
    // next day.
    const SystemTime today = GetLocalTime();
    time.wYear = today.wYear;
    time.wMonth = today.wMonth;
    time.wDay = today.wDay;
    if (!ReadTime(in, time)) return 0;
  } else {
    if (!ReadDate(in, time)) return 0;
    in.SkipBlanks();
    if (!in.AtEnd() && !ReadTime(in, time)) return 0;
  }
  in.SkipBlanks();
  // The end is tested first, so leftover text fails before local is passed on. The conversion then
  // refuses impossible values such as 02/30/2024.
  return in.AtEnd() && SystemTimeToFileTime(time, local) ? 1 : 0;
}

}  // namespace zorvik
