/*
 * Answers questions about the display settings and turns dates into text and back. Each query
 * works on its own copy of the settings, so the values in one answer belong together, while a size
 * asked for earlier may no longer match when an entry is read. For dates, CurrentOrder supplies an
 * order that ParseOrder accepts; CVGetDateInFormat reads numbers by it, and CVGetDateFormated
 * passes it on to CVGetDateFormatedInOrder. Whole dates go through IsCalendarDate in both
 * directions.
 */
#include "platform/corelib/display_queries.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <utility>

#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kMinYear = 1601;
constexpr int kMaxYear = 30827;

// The positions of day, month and year in an order text ("MDY": month first); empty when the
// text is not a sequence of the three letters.
std::optional<std::array<char16_t, 3>> ParseOrder(std::u16string_view order) {
  if (order.size() != 3) return std::nullopt;
  std::array<char16_t, 3> letters{};
  for (std::size_t i = 0; i < 3; ++i) letters[i] = ToUpperWide(order[i]);
  // Three distinct letters all found in three places leave no room for a repeat: "MDD" fails for
  // want of Y. Lower case passes, because the letters were raised first.
  for (char16_t wanted : {u'D', u'M', u'Y'}) {
    if (std::find(letters.begin(), letters.end(), wanted) == letters.end()) return std::nullopt;
  }
  return letters;
}

// The order and separator in force.
std::pair<std::u16string, std::u16string> CurrentOrder() {
  RegionalSettings settings = GetRegionalSettings();
  // The stored text is returned as it was set, case included; the parse just decides whether the
  // default replaces it.
  std::u16string order = ParseOrder(settings.dateOrder) ? settings.dateOrder : std::u16string(kDefaultDateOrder);
  std::u16string separator = settings.dateSeparator.empty() ? std::u16string(kDefaultDateSeparator)
                                                            : settings.dateSeparator;
  return {std::move(order), std::move(separator)};
}

bool IsCalendarDate(int day, int month, int year) {
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month was checked above, so the table index is in range. February gets its 29th day in
  // 2024 and 2000, but not in 1900.
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Turns the negative result of a failed copy into 0 and any other into 1, the form the queries
// return.
int CopyText(std::u16string_view text, char16_t* buffer, int size) { return CopyToBuffer(text, buffer, size) >= 0; }

}  // namespace

DisplayUnitInfo ResetDisplayUnitInfo() { return DisplayUnitInfo{u"", 1.0, 0.0}; }

int CVGetVarDisplayUnitInfo(const TagAddressKey& key, DisplayUnitInfo& info) {
  const RegionalSettings settings = GetRegionalSettings();
  // The member is masked before the lookup, so keys that differ just in bits outside kMemberMask
  // find the same unit.
  const auto found = settings.tagUnits.find({key.tag, key.index, static_cast<std::uint16_t>(key.member & kMemberMask)});
  if (found == settings.tagUnits.end()) {
    info = ResetDisplayUnitInfo();
    return 0;
  }
  info = found->second;
  return 1;
}

int CVGetSizeOfDisplayUnitTable() { return static_cast<int>(GetRegionalSettings().namedUnits.size()); }

int CVGetInfoOfDisplayInfoTable(int index, char16_t* name, int size, DisplayUnitInfo& info) {
  const RegionalSettings settings = GetRegionalSettings();
  // This check must come before the std::next below, which would otherwise step outside the
  // container. An index equal to the size is already out.
  if (index < 0 || index >= static_cast<int>(settings.namedUnits.size())) {
    info = ResetDisplayUnitInfo();
    CopyText(u"", name, size);
    return 0;
  }
  const auto entry = std::next(settings.namedUnits.begin(), index);
  info = entry->second;
  // The unit is filled in before the name is copied, so a name that fails to copy gives 0 with a
  // valid unit.
  return CopyText(entry->first, name, size);
}

// The setting is one optional pair, shown as a table of no rows or one; index 0 is the one row
// there can be.
int CVGetSizeOfDecimalPointsTable() { return GetRegionalSettings().decimalPoints ? 1 : 0; }

int CVGetInfoOfDecimalPointsTable(int index, double& value, int& decimals) {
  const RegionalSettings settings = GetRegionalSettings();
  if (index != 0 || !settings.decimalPoints) {
    value = 0;
    decimals = 0;
    return 0;
  }
  value = settings.decimalPoints->first;
  decimals = settings.decimalPoints->second;
  return 1;
}

int CVGetSizeOfEventScriptsTable() { return GetRegionalSettings().procedureScripts ? 1 : 0; }

int CVGetInfoOfEventScriptsTable(int index, int& number, char16_t* first, int firstSize, char16_t* second,
                                 int secondSize) {
  const RegionalSettings settings = GetRegionalSettings();
  if (index != 0 || !settings.procedureScripts) {
    number = 0;
    CopyText(u"", first, firstSize);
    CopyText(u"", second, secondSize);
    return 0;
  }
  number = settings.procedureScripts->enable;
  // The first result is kept aside so that the second text is copied even when the first copy
  // failed.
  const int copied = CopyText(settings.procedureScripts->onStart, first, firstSize);
  return CopyText(settings.procedureScripts->onEnd, second, secondSize) && copied;
}

int CVGetOrderDateAndSeparator(char16_t* order, int orderSize, char16_t* separator, int separatorSize) {
  const auto [currentOrder, currentSeparator] = CurrentOrder();
  const int copied = CopyText(currentOrder, order, orderSize);
  return CopyText(currentSeparator, separator, separatorSize) && copied;
}

int CVGetTranslationInfo(char16_t* first, int firstSize, char16_t* second, int secondSize, int& firstNumber,
                         int& secondNumber) {
  const RegionalSettings settings = GetRegionalSettings();
  // Without a translation the default values still fill all outputs; has_value() at the end then
  // makes the answer 0.
  const RegionalSettings::Translation translation = settings.translation.value_or(RegionalSettings::Translation{});
  firstNumber = translation.first;
  secondNumber = translation.second;
  const int copied = CopyText(translation.file, first, firstSize);
  return CopyText(translation.language, second, secondSize) && copied && settings.translation.has_value();
}

int CVGetDateInFormat(std::u16string_view text, int& day, int& month, int& year) {
  // CurrentOrder falls back to the default for an order that does not parse, so this optional
  // holds a value.
  const std::array<char16_t, 3> order = *ParseOrder(CurrentOrder().first);
  std::array<int, 3> numbers{};
  std::array<std::size_t, 3> digits{};
  std::size_t at = 0;
  int found = 0;
  // Anything that is not a digit separates, a minus sign too, and text after the third number is
  // ignored: "12/31/2026 10:30" reads as 31 December 2026.
  while (found < 3) {
    while (at < text.size() && (text[at] < u'0' || text[at] > u'9')) ++at;
    if (at == text.size()) return 0;
    long number = 0;
    std::size_t length = 0;
    for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at, ++length) {
      // Further digits are counted but not added, which keeps a long run of digits from
      // overflowing the number.
      if (length < 6) number = number * 10 + (text[at] - u'0');
    }
    // Five digits are enough for the last year, 30827. Leading zeros count as well, so "000001" is
    // refused.
    if (length > 5) return 0;
    numbers[static_cast<std::size_t>(found)] = static_cast<int>(number);
    digits[static_cast<std::size_t>(found)] = length;
    ++found;
  }
  int parsed[3] = {0, 0, 0};  // day, month, year
  for (std::size_t i = 0; i < 3; ++i) {
    const int slot = order[i] == u'D' ? 0 : order[i] == u'M' ? 1 : 2;
    parsed[slot] = numbers[i];
    // The count of digits decides, not the value: "24" becomes 2024, while "024" stays 24 and
    // fails the year check.
    if (slot == 2 && digits[i] <= 2) parsed[slot] += 2000;
  }
  // The outputs are assigned after this check, so a refused text leaves the caller's values as
  // they were.
  if (!IsCalendarDate(parsed[0], parsed[1], parsed[2])) return 0;
  day = parsed[0];
  month = parsed[1];
  year = parsed[2];
  return 1;
}

int CVGetDateFormated(int day, int month, int year, char16_t* text, int size) {
  const auto [order, separator] = CurrentOrder();
  return CVGetDateFormatedInOrder(order, separator, day, month, year, text, size);
}

int CVGetDateFormatedInOrder(std::u16string_view order, std::u16string_view separator, int day, int month,
                             int year, char16_t* text, int size) {
  const std::optional<std::array<char16_t, 3>> letters = ParseOrder(order);
  if (!letters) {
    LogLine(LogLevel::Warning, FormatWide(u"CVGetDateFormated: '%s' is not a date order (D, M and Y)", order));
    return 0;
  }
  // A part given as 0 is left out with its separator; the parts given must make a date.
  const bool whole = day != 0 && month != 0 && year != 0;
  // With a part left out, the given parts are checked against their ranges alone. The last term
  // refuses a date whose three parts are all 0.
  const bool valid = whole ? IsCalendarDate(day, month, year)
                           : day >= 0 && day <= 31 && month >= 0 && month <= 12 &&
                                 (year == 0 || (year >= 1601 && year <= 30827)) && (day | month | year) != 0;
  if (!valid) {
    LogLine(LogLevel::Warning, FormatWide(u"CVGetDateFormated: %d-%d-%d is not a date", year, month, day));
    return 0;
  }
  std::u16string result;
  for (char16_t letter : *letters) {
    const int part = letter == u'D' ? day : letter == u'M' ? month : year;
    if (part == 0) continue;
    // The separator goes before a part that follows another, so a missing first part leaves none
    // at the front: day 0 in "DMY" gives "12/2026".
    if (!result.empty()) result += separator;
    result += FormatWide(letter == u'Y' ? u"%04d" : u"%02d", part);
  }
  // The terminator needs a place too: the 10 characters of "12/31/2026" take a size of at least
  // 11.
  if (text == nullptr || size <= static_cast<int>(result.size())) return 0;  // a cut date would read as another
  return CopyText(result, text, size);
}

}  // namespace zorvik
