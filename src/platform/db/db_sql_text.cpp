/*
 * Turns statements with named placeholders into numbered ones, checks and quotes table and column
 * names, and converts times to and from text. Binding makes a single pass: stretches that cannot
 * hold a placeholder are copied whole, known placeholders become numbers, and other characters
 * pass through unchanged. The framing functions add quotes without escaping, so names must pass
 * the matching check first; FrameDbOrderList does both itself.
 */
#include "platform/db/db_sql_text.h"

#include <algorithm>

#include "util/wide_text.h"

namespace zorvik {
namespace {

// Everything from 0x80 up counts as part of a name, so accented letters and surrogate halves do
// not end a placeholder.
bool IsNameChar(char16_t ch) {
  return (ch >= u'a' && ch <= u'z') || (ch >= u'A' && ch <= u'Z') || (ch >= u'0' && ch <= u'9') || ch == u'_' ||
         ch >= 0x80;
}

// The end of a text quoted by `quote` starting at `start` (on the opening quote), where a
// doubled quote stands for one and, with `backslash`, '\' escapes the next character.
std::size_t SkipQuoted(std::u16string_view sql, std::size_t start, char16_t quote, bool backslash) {
  std::size_t i = start + 1;
  while (i < sql.size()) {
    if (backslash && sql[i] == u'\\') {
      // This may step past the end when the backslash is the last character; the loop then stops
      // and the text's size is returned.
      i += 2;
      continue;
    }
    if (sql[i] == quote) {
      // In 'it''s' the two middle quotes are one character of the text, so the scan goes on to the
      // last quote.
      if (i + 1 < sql.size() && sql[i + 1] == quote) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return sql.size();
}

// A PostgreSQL dollar quote "$tag$ ... $tag$" starting at `start`; npos when none starts there.
std::size_t SkipDollarQuoted(std::u16string_view sql, std::size_t start) {
  std::size_t i = start + 1;
  while (i < sql.size() && IsNameChar(sql[i]) && !(sql[i] >= u'0' && sql[i] <= u'9' && i == start + 1)) ++i;
  // A tag cannot begin with a digit: for "$1" the scan stops at the 1, which is no '$', and the
  // text is left as an ordinary parameter mark.
  if (i >= sql.size() || sql[i] != u'$') return std::u16string_view::npos;
  // The tag includes both '$' signs, so a body opened by "$a$" may hold "$$" or "$b$" without
  // ending.
  const std::u16string_view tag = sql.substr(start, i - start + 1);
  const std::size_t close = sql.find(tag, i + 1);
  return close == std::u16string_view::npos ? sql.size() : close + tag.size();
}

// Where the piece that cannot hold a placeholder, starting at `i`, ends; `i` when none starts.
std::size_t SkipInert(std::u16string_view sql, std::size_t i, SqlDialect dialect) {
  const char16_t ch = sql[i];
  const char16_t next = i + 1 < sql.size() ? sql[i + 1] : u'\0';
  if (ch == u'\'') {
    // Backslashes escape only in E'...' strings. The E must stand alone: in a longer word ending
    // in E it is just that word's last letter.
    const bool escaped = dialect == SqlDialect::Postgres && i > 0 && (sql[i - 1] == u'E' || sql[i - 1] == u'e') &&
                         (i < 2 || !IsNameChar(sql[i - 2]));
    return SkipQuoted(sql, i, u'\'', escaped);
  }
  if (ch == u'"') return SkipQuoted(sql, i, u'"', false);
  if (ch == u'`' && dialect == SqlDialect::Sqlite) return SkipQuoted(sql, i, u'`', false);
  if (ch == u'[' && dialect == SqlDialect::Sqlite) {
    const std::size_t close = sql.find(u']', i + 1);
    return close == std::u16string_view::npos ? sql.size() : close + 1;
  }
  if (ch == u'-' && next == u'-') {
    const std::size_t end = sql.find(u'\n', i);
    return end == std::u16string_view::npos ? sql.size() : end + 1;
  }
  if (ch == u'/' && next == u'*') {
    const std::size_t end = sql.find(u"*/", i + 2);
    return end == std::u16string_view::npos ? sql.size() : end + 2;
  }
  // A '$' right after a name character belongs to that name, as in a$b, and opens no quote.
  if (ch == u'$' && dialect == SqlDialect::Postgres && (i == 0 || !IsNameChar(sql[i - 1]))) {
    const std::size_t end = SkipDollarQuoted(sql, i);
    if (end != std::u16string_view::npos) return end;
  }
  return i;
}

// A parameter may be named with or without its '@'.
std::u16string_view WithoutMark(std::u16string_view name) {
  return !name.empty() && name.front() == u'@' ? name.substr(1) : name;
}

std::u16string_view Trim(std::u16string_view text) {
  while (!text.empty() && (text.front() == u' ' || text.front() == u'\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool BindNamedParameters(std::u16string_view sql, std::span<const std::u16string_view> names,
                         SqlDialect dialect, BoundSql& bound, std::u16string& error) {
  // Names are compared without case and without '@', so "@Id" and "id" clash. The check runs
  // before `bound` is touched, which leaves it as it was on failure.
  for (std::size_t a = 0; a < names.size(); ++a)
    for (std::size_t b = a + 1; b < names.size(); ++b)
      if (EqualsNoCase(WithoutMark(names[a]), WithoutMark(names[b]))) {
        error = FormatWide(u"the parameter %s is given twice", names[a]);
        return false;
      }
  bound.text.clear();
  bound.text.reserve(sql.size());
  bound.order.clear();
  const char16_t marker = dialect == SqlDialect::Sqlite ? u'?' : u'$';
  std::size_t i = 0;
  while (i < sql.size()) {
    const std::size_t inert = SkipInert(sql, i, dialect);
    // Quoted texts and comments go over verbatim, so an '@' inside them is never taken for a
    // placeholder.
    if (inert != i) {
      bound.text.append(sql.substr(i, inert - i));
      i = inert;
      continue;
    }
    if (sql[i] == u'@') {
      std::size_t end = i + 1;
      while (end < sql.size() && IsNameChar(sql[end])) ++end;
      const std::u16string_view name = sql.substr(i, end - i);
      auto given = std::find_if(names.begin(), names.end(),
                                [&](std::u16string_view n) { return EqualsNoCase(WithoutMark(n), name.substr(1)); });
      // A lone '@' or an unknown name is no error here: it falls through and is copied as written.
      if (end > i + 1 && given != names.end()) {
        const auto index = static_cast<std::size_t>(given - names.begin());
        auto used = std::find(bound.order.begin(), bound.order.end(), index);
        // Numbers follow first use, and a repeated name reuses its number. With names {a, b}, "@b
        // + @a + @b" becomes "?1 + ?2 + ?1" for SQLite and `order` is {1, 0}: the first value to
        // bind is names[1].
        if (used == bound.order.end()) {
          bound.order.push_back(index);
          // Taken anew because push_back may have moved the elements and made the old iterator
          // invalid.
          used = bound.order.end() - 1;
        }
        bound.text.push_back(marker);
        bound.text.append(Utf8ToUtf16(std::to_string(used - bound.order.begin() + 1)));
        i = end;
        continue;
      }
    }
    bound.text.push_back(sql[i]);
    ++i;
  }
  return true;
}

// An empty result means the name is accepted. Refusing quote characters is what lets FrameDbName
// put the name between quotes unchanged.
std::u16string CheckDbName(std::u16string_view name) {
  if (name.empty()) return u"a name is empty";
  if (name.size() > kMaxDbNameLength)
    return FormatWide(u"the name \"%s...\" is longer than %u characters", name.substr(0, 32), kMaxDbNameLength);
  for (char16_t ch : name)
    if (ch < 0x20 || ch == 0x7F || ch == u'"' || ch == u'[' || ch == u']' || ch == u'`' || ch == u';')
      return FormatWide(u"the name \"%s\" holds a quote, bracket, ';' or control character", name);
  return {};
}

std::u16string FrameDbName(std::u16string_view name) { return u"\"" + std::u16string(name) + u"\""; }

// Dots separate parts, so ".a", "a." and "a..b" are refused. The length limit applies to the whole
// dotted name, not to each part.
std::u16string CheckDbTableName(std::u16string_view name) {
  std::u16string error = CheckDbName(name);
  if (!error.empty()) return error;
  if (name.front() == u'.' || name.back() == u'.' || name.find(u"..") != std::u16string_view::npos)
    return FormatWide(u"the table name \"%s\" has an empty part", name);
  return {};
}

// Each part gets its own quotes: trend.samples becomes "trend"."samples". Quoted as a whole, it
// would name one table with a dot in its name.
std::u16string FrameDbTableName(std::u16string_view name) {
  std::u16string framed;
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find(u'.', start);
    framed += FrameDbName(name.substr(start, dot == std::u16string_view::npos ? dot : dot - start));
    if (dot == std::u16string_view::npos) return framed;
    framed.push_back(u'.');
    start = dot + 1;
  }
}

// "Time desc, Name" becomes "Time" DESC, "Name" with the names quoted. A blank list succeeds with
// an empty result, while an empty entry, as in "a,,b", is refused. After a failure `framed` may
// still hold the earlier entries.
bool FrameDbOrderList(std::u16string_view list, std::u16string& framed, std::u16string& error) {
  framed.clear();
  if (Trim(list).empty()) return true;
  for (std::size_t start = 0;;) {
    const std::size_t comma = list.find(u',', start);
    std::u16string_view entry = Trim(list.substr(start, comma == std::u16string_view::npos ? comma : comma - start));
    std::u16string_view direction;
    // Only the last word can be a direction, so "Start Time desc" sorts by the column Start Time.
    // An entry that is just "desc" has no blank and is taken as a column.
    const std::size_t blank = entry.find_last_of(u" \t");
    if (blank != std::u16string_view::npos) {
      const std::u16string_view word = entry.substr(blank + 1);
      if (EqualsNoCase(word, u"ASC") || EqualsNoCase(word, u"DESC")) {
        direction = word;
        entry = Trim(entry.substr(0, blank));
      }
    }
    error = CheckDbName(entry);
    if (!error.empty()) return false;
    if (!framed.empty()) framed += u", ";
    framed += FrameDbName(entry);
    if (!direction.empty()) framed += u" " + ToUpperWide(direction);
    if (comma == std::u16string_view::npos) return true;
    start = comma + 1;
  }
}

std::u16string FormatDbTime(FileTime time) {
  // The part below a second is split off and printed as seven digits, so no tick is lost to the
  // coarser calendar fields. A time that cannot be converted gives an empty text.
  const std::uint64_t fraction = time.ticks % kFileTimeTicksPerSecond;
  SystemTime fields;
  if (!FileTimeToSystemTime(FileTime{time.ticks - fraction}, fields)) return {};
  return FormatWide(u"%04u-%02u-%02u %02u:%02u:%02u.%07u", fields.wYear, fields.wMonth, fields.wDay, fields.wHour,
                    fields.wMinute, fields.wSecond, static_cast<unsigned>(fraction));
}

// Reads a date alone, or a date and a time parted by a blank or 'T'; seconds and their fraction
// may be missing. Anything left over refuses the whole text.
std::optional<FileTime> ParseDbTime(std::u16string_view text) {
  std::size_t i = 0;
  auto digits = [&](std::size_t count, std::uint16_t& value) {
    if (i + count > text.size()) return false;
    value = 0;
    for (std::size_t k = 0; k < count; ++k, ++i) {
      if (text[i] < u'0' || text[i] > u'9') return false;
      value = static_cast<std::uint16_t>(value * 10 + (text[i] - u'0'));
    }
    return true;
  };
  // The character is consumed even when it does not match, which does no harm since every caller
  // then gives up.
  auto expect = [&](char16_t ch) { return i < text.size() && text[i++] == ch; };
  SystemTime fields;
  if (!digits(4, fields.wYear) || !expect(u'-') || !digits(2, fields.wMonth) || !expect(u'-') ||
      !digits(2, fields.wDay))
    return std::nullopt;
  std::uint64_t fraction = 0;
  if (i < text.size()) {
    if (text[i] != u' ' && text[i] != u'T') return std::nullopt;
    ++i;
    if (!digits(2, fields.wHour) || !expect(u':') || !digits(2, fields.wMinute)) return std::nullopt;
    if (i < text.size() && (!expect(u':') || !digits(2, fields.wSecond))) return std::nullopt;
    if (i < text.size()) {
      if (!expect(u'.') || i == text.size()) return std::nullopt;
      std::uint64_t scale = kFileTimeTicksPerSecond;
      for (; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9') return std::nullopt;
        // Each digit weighs a tenth of the one before: ".25" adds 2,000,000 and 500,000 ticks.
        // From the eighth digit on the weight is 0, so further digits are checked but cut off, not
        // rounded.
        scale /= 10;
        fraction += static_cast<std::uint64_t>(text[i] - u'0') * scale;
      }
    }
  }
  FileTime time;
  if (!SystemTimeToFileTime(fields, time)) return std::nullopt;
  return FileTime{time.ticks + fraction};
}

}  // namespace zorvik
