/*
 * Initializes, clears, copies and converts variants, and turns dates between a day count and
 * calendar fields. A conversion has two stages: Extract reduces the source to a Scalar, and
 * Produce picks the To function for the wanted type. Numbers and dates in text follow the user's
 * decimal separator and short date form, so the same text can convert differently under other
 * settings. VariantCopy and VariantChangeType finish the new value before they clear the target,
 * so a failed conversion leaves the target as it was. Arrays go to the SafeArray functions, which
 * call back here for elements that are variants.
 */
#include "platform/com/variant.h"

#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/safe_array.h"
#include "platform/win/locale_info.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {
constexpr double kFirstDate = -657434.0;        // 100-01-01
// An exclusive limit, so that times on the last day still pass: 2958465.75 is 9999-12-31 18:00.
constexpr double kEndOfLastDate = 2958466.0;    // the day after 9999-12-31
constexpr std::int64_t kMillisecondsPerDay = 86'400'000;

// Days since 1970-01-01 of a civil date, and back.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // January and February count to the year before, so the year starts in March and the leap day
  // falls at its end.
  year -= month <= 2;
  // The calendar repeats every 400 years, which is 146097 days. The adjustment makes the division
  // round down for negative years.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // Counted from March, the month lengths follow a pattern that (153 * m + 2) / 5 reproduces:
  // April (1) starts at day 31 and May (2) at day 61.
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 719468 is the distance from 0000-03-01 to 1970-01-01. For 1970-01-01 the era is 4 and the day
  // in it 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// Undoes DaysFromCivil step by step. Day 0 becomes 719468, which is day 135080 of era 4; that
// gives year 369 of the era, day 306 of the year from March and month index 10, so 1 January of
// 1600 + 369 + 1 = 1970.
void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing by 365, as they would otherwise push the last days of
  // a long span into the next year.
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2);
}

// Day 0 of a DATE on the scale that starts at 1970-01-01, which is -25569. The date functions add
// or subtract it to change scales.
const std::int64_t kDateZeroDays = DaysFromCivil(1899, 12, 30);

bool IsLeap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
// `month` must be 1 to 12, as it indexes the table. SystemTimeToVariantTime tests that earlier in
// the same condition.
unsigned DaysInMonth(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// A value on its way from one type to another.
struct Scalar {
  // Decides which field counts: `integer` for Signed, `natural` for Unsigned, `real` for Real and
  // Date, `text` for Text. Date differs from Real only when the value is turned into text.
  enum class Kind { Empty, Signed, Unsigned, Real, Date, Text } kind = Kind::Empty;
  std::int64_t integer = 0;
  std::uint64_t natural = 0;
  double real = 0;
  std::u16string text;
};

// Widens the source to the largest type of its kind, so the To functions deal with a few kinds and
// not with each VARTYPE. Gives nothing for a type without a scalar form, such as VT_NULL or an
// array.
std::optional<Scalar> Extract(const VARIANT& source) {
  Scalar value;
  const auto integer = [&](std::int64_t v) {
    value.kind = Scalar::Kind::Signed;
    value.integer = v;
  };
  const auto natural = [&](std::uint64_t v) {
    value.kind = Scalar::Kind::Unsigned;
    value.natural = v;
  };
  switch (source.vt) {
    case VT_EMPTY: break;
    case VT_I1: integer(source.cVal); break;
    case VT_I2: integer(source.iVal); break;
    case VT_I4:
    case VT_INT: integer(source.lVal); break;
    case VT_I8: integer(source.llVal); break;
    case VT_ERROR: integer(source.scode); break;
    // A boolean goes on as its stored number, so VARIANT_TRUE becomes -1 and not 1.
    case VT_BOOL: integer(source.boolVal); break;
    case VT_UI1: natural(source.bVal); break;
    case VT_UI2: natural(source.uiVal); break;
    case VT_UI4:
    case VT_UINT: natural(source.ulVal); break;
    case VT_UI8: natural(source.ullVal); break;
    case VT_R4:
      value.kind = Scalar::Kind::Real;
      value.real = source.fltVal;
      break;
    case VT_R8:
      value.kind = Scalar::Kind::Real;
      value.real = source.dblVal;
      break;
    case VT_DATE:
      value.kind = Scalar::Kind::Date;
      value.real = source.date;
      break;
    case VT_BSTR:
      value.kind = Scalar::Kind::Text;
      value.text = std::u16string(BstrView(source.bstrVal));
      break;
    default: return std::nullopt;
  }
  return value;
}

// Strips plain spaces only, so a tab at either end stays and makes ParseNumber and ParseDate
// refuse the text.
std::u16string Trim(std::u16string_view text) {
  const std::size_t first = text.find_first_not_of(u' ');
  if (first == std::u16string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(u' ');
  return std::u16string(text.substr(first, last - first + 1));
}

// A number in the user's form: sign, digits, the decimal separator and more digits, an
// exponent. Whole numbers stay exact.
std::optional<Scalar> ParseNumber(std::u16string_view input) {
  const std::u16string text = Trim(input);
  // The loop rewrites the text into the form from_chars reads. With ',' as the separator, "1,5"
  // becomes "1.5", while an input of "1.5" is refused because '.' is then an unknown character.
  const char16_t separator = UserDecimalSeparator().front();
  std::string ascii;
  bool whole = true;
  bool digits = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= u'0' && c <= u'9') {
      ascii += static_cast<char>(c);
      digits = true;
    } else if ((c == u'-' || c == u'+') && (i == 0 || text[i - 1] == u'e' || text[i - 1] == u'E')) {
      ascii += static_cast<char>(c);
    } else if (c == separator) {
      ascii += '.';
      whole = false;
    } else if ((c == u'e' || c == u'E') && digits) {
      ascii += 'e';
      whole = false;
    } else {
      return std::nullopt;
    }
  }
  if (!digits) return std::nullopt;
  // from_chars takes no plus sign in front of a number.
  if (!ascii.empty() && ascii.front() == '+') ascii.erase(0, 1);
  const char* begin = ascii.data();
  const char* end = ascii.data() + ascii.size();
  Scalar value;
  // A whole number too large for 64 bits falls through and is read as a real: 20000000000000000000
  // is above the unsigned limit of about 1.8e19.
  if (whole) {
    if (ascii.front() == '-') {
      value.kind = Scalar::Kind::Signed;
      const auto [at, error] = std::from_chars(begin, end, value.integer);
      if (error == std::errc() && at == end) return value;
    } else {
      value.kind = Scalar::Kind::Unsigned;
      const auto [at, error] = std::from_chars(begin, end, value.natural);
      if (error == std::errc() && at == end) return value;
    }
  }
  value.kind = Scalar::Kind::Real;
  const auto [at, error] = std::from_chars(begin, end, value.real);
  // The loop lets through texts such as "1e" or one with two separators. from_chars stops early in
  // them, so `at` falls short of the end and the text is refused.
  if (at != end || (error != std::errc() && error != std::errc::result_out_of_range)) return std::nullopt;
  if (error == std::errc::result_out_of_range) value.real = ascii.front() == '-' ? -HUGE_VAL : HUGE_VAL;
  return value;
}

std::u16string NumberText(double value) {
  char buffer[64];
  // Fifteen significant digits hide the noise of binary fractions, so the sum of 0.1 and 0.2 is
  // written as 0.3.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 15);
  std::u16string text;
  for (const char* at = buffer; error == std::errc() && at != end; ++at) {
    text += *at == 'e' ? u'E' : *at == '.' ? UserDecimalSeparator().front() : static_cast<char16_t>(*at);
  }
  return text;
}

// The text of a date in the user's short form, with the time when there is one.
std::u16string DateText(DATE date) {
  SystemTime time;
  // An empty text stands for failure, and ToText turns it into kDispEOverflow.
  if (VariantTimeToSystemTime(date, &time) == 0) return {};
  const std::u16string form = UserShortDateForm();
  std::u16string text;
  for (std::size_t i = 0; i < form.size();) {
    // Equal letters form one field, and the length of the run picks the padding: 5 March 2024 is
    // "05.03.2024" under "dd.MM.yyyy" and "5.3.24" under "d.M.yy".
    std::size_t run = 1;
    while (i + run < form.size() && form[i + run] == form[i]) ++run;
    const char16_t c = form[i];
    const auto number = [&](unsigned value, std::size_t width) {
      std::u16string digits = Utf8ToUtf16(std::to_string(value));
      if (digits.size() < width) digits.insert(0, width - digits.size(), u'0');
      text += digits;
    };
    if (c == u'd') number(time.wDay, run >= 2 ? 2u : 1u);
    else if (c == u'M') number(time.wMonth, run >= 2 ? 2u : 1u);
    else if (c == u'y') number(run >= 4 ? time.wYear : time.wYear % 100u, run >= 4 ? 4u : 2u);
    else text.append(run, c);
    i += run;
  }
  // Midnight is written as a date alone, and milliseconds are left out.
  if (time.wHour != 0 || time.wMinute != 0 || time.wSecond != 0) {
    text += FormatWide(u" %02u:%02u:%02u", time.wHour, time.wMinute, time.wSecond);
  }
  return text;
}

// A date in the user's short form, with an optional "H:M[:S]" after it.
std::optional<DATE> ParseDate(std::u16string_view input) {
  const std::u16string text = Trim(input);
  const std::u16string form = UserShortDateForm();
  // The order of day, month and year in the form.
  std::u16string order;
  // Only the first place of each letter counts, so "dd.MM.yyyy" gives the order d, M, y. A form
  // that lacks one of the three can't be used for reading.
  for (char16_t c : form) {
    if ((c == u'd' || c == u'M' || c == u'y') && order.find(c) == std::u16string::npos) order += c;
  }
  if (order.size() != 3) return std::nullopt;
  std::vector<unsigned> numbers;
  std::size_t i = 0;
  while (i < text.size() && numbers.size() < 3) {
    if (text[i] < u'0' || text[i] > u'9') return std::nullopt;
    unsigned value = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9' && digits < 5) {
      value = value * 10 + static_cast<unsigned>(text[i++] - u'0');
      ++digits;
    }
    numbers.push_back(value);
    if (numbers.size() == 3) break;
    // The first and second number must be followed by a separator, so "5.3" is refused.
    if (i >= text.size() || text[i] == u' ' || text[i] == u':') return std::nullopt;
    // The character itself is not compared with the form: 5/3/2024 is also read under a form with
    // dots.
    ++i;  // the separator of the form
  }
  if (numbers.size() != 3) return std::nullopt;
  SystemTime time;
  // Two-digit years split at 30: 29 is read as 2029 and 30 as 1930.
  for (std::size_t k = 0; k < 3; ++k) {
    const auto value = static_cast<std::uint16_t>(numbers[k]);
    if (order[k] == u'd') time.wDay = value;
    else if (order[k] == u'M') time.wMonth = value;
    else time.wYear = numbers[k] < 100 ? static_cast<std::uint16_t>(numbers[k] < 30 ? 2000 + numbers[k] : 1900 + numbers[k]) : value;
  }
  const std::u16string rest = Trim(std::u16string_view(text).substr(i));
  if (!rest.empty()) {
    unsigned parts[3] = {0, 0, 0};
    std::size_t part = 0;
    std::size_t digits = 0;
    // A part has one or two digits and the hour needs a minute after it. "7:05" gives 7, 5 and 0
    // seconds, while "7" and "7:" are refused after the loop.
    for (char16_t c : rest) {
      if (c >= u'0' && c <= u'9' && digits < 2) {
        parts[part] = parts[part] * 10 + static_cast<unsigned>(c - u'0');
        ++digits;
      } else if (c == u':' && digits > 0 && part < 2) {
        ++part;
        digits = 0;
      } else {
        return std::nullopt;
      }
    }
    if (digits == 0 || part == 0) return std::nullopt;
    time.wHour = static_cast<std::uint16_t>(parts[0]);
    time.wMinute = static_cast<std::uint16_t>(parts[1]);
    time.wSecond = static_cast<std::uint16_t>(parts[2]);
  }
  DATE date = 0;
  // Values such as 31 April or hour 24 get this far and are refused by the range checks in
  // SystemTimeToVariantTime.
  if (SystemTimeToVariantTime(&time, &date) == 0) return std::nullopt;
  return date;
}

// Stores the value only if it fits T, and leaves `out` alone on failure. Text is parsed and passed
// to a second call; ParseNumber gives only numeric kinds, so the recursion ends there.
template <typename T>
HRESULT ToInteger(const Scalar& value, T& out) {
  using Limits = std::numeric_limits<T>;
  switch (value.kind) {
    case Scalar::Kind::Empty: out = 0; return kSOk;
    case Scalar::Kind::Signed:
      // The lower limit is compared as signed and the upper as unsigned, which keeps both exact
      // for signed and unsigned 64-bit types. A negative value fails for an unsigned T because its
      // lower limit is 0.
      if (value.integer < static_cast<std::int64_t>(Limits::min()) ||
          (value.integer > 0 && static_cast<std::uint64_t>(value.integer) > static_cast<std::uint64_t>(Limits::max()))) {
        return kDispEOverflow;
      }
      out = static_cast<T>(value.integer);
      return kSOk;
    case Scalar::Kind::Unsigned:
      if (value.natural > static_cast<std::uint64_t>(Limits::max())) return kDispEOverflow;
      out = static_cast<T>(value.natural);
      return kSOk;
    case Scalar::Kind::Real:
    case Scalar::Kind::Date: {
      // Half to even: the default rounding of the floating-point unit.
      const double rounded = std::nearbyint(value.real);
      // The upper test uses a power of two because a double holds it exactly; the largest 64-bit
      // value would itself be rounded up to that power and let it pass. NaN fails neither
      // comparison, so isfinite has to catch it.
      if (!std::isfinite(rounded) || rounded < static_cast<double>(Limits::min()) ||
          rounded >= std::ldexp(1.0, Limits::digits)) {
        return kDispEOverflow;
      }
      out = static_cast<T>(rounded);
      return kSOk;
    }
    case Scalar::Kind::Text: {
      const auto number = ParseNumber(value.text);
      if (!number) return kDispETypeMismatch;
      return ToInteger(*number, out);
    }
  }
  return kDispETypeMismatch;
}

HRESULT ToReal(const Scalar& value, double& out) {
  switch (value.kind) {
    case Scalar::Kind::Empty: out = 0; return kSOk;
    // Whole numbers beyond 2^53 may be rounded here, as a double can't hold them all.
    case Scalar::Kind::Signed: out = static_cast<double>(value.integer); return kSOk;
    case Scalar::Kind::Unsigned: out = static_cast<double>(value.natural); return kSOk;
    case Scalar::Kind::Real:
    case Scalar::Kind::Date: out = value.real; return kSOk;
    case Scalar::Kind::Text: {
      const auto number = ParseNumber(value.text);
      if (!number) return kDispETypeMismatch;
      return ToReal(*number, out);
    }
  }
  return kDispETypeMismatch;
}

HRESULT ToText(const Scalar& value, std::u16string& out) {
  switch (value.kind) {
    case Scalar::Kind::Empty: out.clear(); return kSOk;
    case Scalar::Kind::Signed: out = Utf8ToUtf16(std::to_string(value.integer)); return kSOk;
    case Scalar::Kind::Unsigned: out = Utf8ToUtf16(std::to_string(value.natural)); return kSOk;
    case Scalar::Kind::Real: out = NumberText(value.real); return kSOk;
    case Scalar::Kind::Date:
      out = DateText(value.real);
      return out.empty() ? kDispEOverflow : kSOk;
    case Scalar::Kind::Text: out = value.text; return kSOk;
  }
  return kDispETypeMismatch;
}

HRESULT ToBool(const Scalar& value, VARIANT_BOOL& out) {
  // The two words are tried first, and other text must be a number: " TRUE " and "2" are true, "0"
  // is false, and "yes" is a type mismatch.
  if (value.kind == Scalar::Kind::Text) {
    const std::u16string text = ToLowerWide(Trim(value.text));
    if (text == u"true") {
      out = kVariantTrue;
      return kSOk;
    }
    if (text == u"false") {
      out = kVariantFalse;
      return kSOk;
    }
  }
  double number = 0;
  if (const HRESULT result = ToReal(value, number); Failed(result)) return result;
  out = number != 0 ? kVariantTrue : kVariantFalse;
  return kSOk;
}

HRESULT ToDate(const Scalar& value, DATE& out) {
  // Text must be a written date: "45000" is refused here, though the number 45000 is accepted
  // below as a day count.
  if (value.kind == Scalar::Kind::Text) {
    const auto date = ParseDate(value.text);
    if (!date) return kDispETypeMismatch;
    out = *date;
    return kSOk;
  }
  double number = 0;
  if (const HRESULT result = ToReal(value, number); Failed(result)) return result;
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(number >= kFirstDate && number < kEndOfLastDate)) return kDispEOverflow;
  out = number;
  return kSOk;
}

// The converted value in `out`, which holds nothing yet.
HRESULT Produce(const Scalar& value, VARTYPE vt, VARIANT& out) {
  HRESULT result = kSOk;
  switch (vt) {
    case VT_I1: result = ToInteger(value, out.cVal); break;
    case VT_UI1: result = ToInteger(value, out.bVal); break;
    case VT_I2: result = ToInteger(value, out.iVal); break;
    case VT_UI2: result = ToInteger(value, out.uiVal); break;
    case VT_I4:
    case VT_INT: result = ToInteger(value, out.lVal); break;
    case VT_UI4:
    case VT_UINT: result = ToInteger(value, out.ulVal); break;
    case VT_ERROR: result = ToInteger(value, out.scode); break;
    case VT_I8: result = ToInteger(value, out.llVal); break;
    case VT_UI8: result = ToInteger(value, out.ullVal); break;
    case VT_R8: result = ToReal(value, out.dblVal); break;
    case VT_R4: {
      double real = 0;
      result = ToReal(value, real);
      // A finite number beyond the range of a float, such as 1e39, is an overflow, but an infinity
      // is passed on.
      if (Succeeded(result) && std::isfinite(real) && std::fabs(real) > FLT_MAX) result = kDispEOverflow;
      out.fltVal = static_cast<float>(real);
      break;
    }
    case VT_BOOL: result = ToBool(value, out.boolVal); break;
    case VT_DATE: result = ToDate(value, out.date); break;
    case VT_BSTR: {
      std::u16string text;
      result = ToText(value, text);
      if (Succeeded(result)) {
        out.bstrVal = SysAllocString(text);
        if (out.bstrVal == nullptr) result = kEOutOfMemory;
      }
      break;
    }
    default: return kDispETypeMismatch;
  }
  // The type is set last and only on success. After a failure `out` still reads as VT_EMPTY, so
  // VariantChangeType can return without clearing it.
  if (Succeeded(result)) out.vt = vt;
  return result;
}

bool IsKnownElementType(VARTYPE vt) {
  // The ranges rely on COM's numbering of the types: VT_ERROR to VT_UNKNOWN takes in VT_BOOL and
  // VT_VARIANT, while VT_CY and VT_DISPATCH lie in the gaps and are not accepted.
  return vt == VT_EMPTY || vt == VT_NULL || (vt >= VT_I2 && vt <= VT_R8) || vt == VT_DATE || vt == VT_BSTR ||
         (vt >= VT_ERROR && vt <= VT_UNKNOWN) || (vt >= VT_I1 && vt <= VT_UINT);
}
}  // namespace

bool IsKnownVarType(VARTYPE vt) {
  // Only the array flag may be combined with a type, so VT_BYREF makes it unknown. A plain
  // VT_VARIANT passes, as it is a valid element type, and callers that need a value refuse it
  // themselves.
  if ((vt & VT_ARRAY) != 0) {
    const VARTYPE element = vt & VT_TYPEMASK;
    return (vt & ~(VT_ARRAY | VT_TYPEMASK)) == 0 && element != VT_EMPTY && element != VT_NULL &&
           IsKnownElementType(element);
  }
  return IsKnownElementType(vt);
}

void VariantInit(VARIANT* value) {
  if (value == nullptr) return;
  std::memset(static_cast<void*>(value), 0, sizeof(VARIANT));
  value->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* value) {
  if (value == nullptr) return kEPointer;
  if (!IsKnownVarType(value->vt) || value->vt == VT_VARIANT) return kDispEBadVarType;
  if ((value->vt & VT_ARRAY) != 0) {
    if (value->parray != nullptr) {
      // A locked array can't be freed. The variant is then left untouched, so the clear can be
      // repeated after the unlock.
      if (const HRESULT result = SafeArrayDestroy(value->parray); Failed(result)) return result;
    }
  } else if (value->vt == VT_BSTR) {
    SysFreeString(value->bstrVal);
  } else if (value->vt == VT_UNKNOWN && value->punkVal != nullptr) {
    value->punkVal->Release();
  }
  // Back to VT_EMPTY, so that a second clear has nothing to free.
  VariantInit(value);
  return kSOk;
}

HRESULT VariantCopy(VARIANT* target, const VARIANT* source) {
  if (target == nullptr || source == nullptr) return kEPointer;
  if (target == source) return kSOk;
  if (!IsKnownVarType(source->vt) || source->vt == VT_VARIANT) return kDispEBadVarType;
  VARIANT copy;
  // Enough for plain numbers. For an owning type the pointer still belongs to the source until a
  // branch below replaces it or takes a reference.
  std::memcpy(static_cast<void*>(&copy), source, sizeof(VARIANT));
  if ((source->vt & VT_ARRAY) != 0) {
    if (source->parray != nullptr) {
      if (const HRESULT result = SafeArrayCopy(source->parray, &copy.parray); Failed(result)) return result;
    }
  } else if (source->vt == VT_BSTR && source->bstrVal != nullptr) {
    copy.bstrVal = SysAllocString(BstrView(source->bstrVal));
    if (copy.bstrVal == nullptr) return kEOutOfMemory;
  } else if (source->vt == VT_UNKNOWN && source->punkVal != nullptr) {
    source->punkVal->AddRef();
  }
  // Cleared only once the duplicate exists, so a failed allocation doesn't cost the target its old
  // value. The source may lie inside an array the target owns, so it must not be read from here
  // on.
  if (const HRESULT result = VariantClear(target); Failed(result)) {
    VariantClear(&copy);
    return result;
  }
  std::memcpy(static_cast<void*>(target), &copy, sizeof(VARIANT));
  return kSOk;
}

// Works in place too, since `made` is finished before the target is cleared. VT_NULL, interfaces
// and arrays convert only to their own type or to VT_EMPTY, which drops the value; the flags have
// no effect.
HRESULT VariantChangeType(VARIANT* target, const VARIANT* source, std::uint16_t /*flags*/, VARTYPE vt) {
  if (target == nullptr || source == nullptr) return kEPointer;
  if (!IsKnownVarType(vt) || vt == VT_VARIANT || !IsKnownVarType(source->vt) || source->vt == VT_VARIANT) {
    return kDispEBadVarType;
  }
  VARIANT made;
  VariantInit(&made);
  HRESULT result = kSOk;
  if (vt == VT_EMPTY) {
    // made stays empty
  } else if (source->vt == vt) {
    result = VariantCopy(&made, source);
  } else if ((vt & VT_ARRAY) != 0 || (source->vt & VT_ARRAY) != 0 || source->vt == VT_NULL || vt == VT_NULL ||
             source->vt == VT_UNKNOWN || vt == VT_UNKNOWN) {
    result = kDispETypeMismatch;
  } else if (const auto value = Extract(*source)) {
    result = Produce(*value, vt, made);
  } else {
    result = kDispEBadVarType;
  }
  if (Failed(result)) return result;
  // When source and target are one variant that already has the wanted type, nothing has to change
  // and the duplicate is dropped instead.
  if (target != source || vt != source->vt) {
    if (const HRESULT cleared = VariantClear(target); Failed(cleared)) {
      VariantClear(&made);
      return cleared;
    }
  } else {
    VariantClear(&made);
    return kSOk;
  }
  std::memcpy(static_cast<void*>(target), &made, sizeof(VARIANT));
  return kSOk;
}

int SystemTimeToVariantTime(const SystemTime* time, DATE* date) {
  if (time == nullptr || date == nullptr) return 0;
  if (time->wYear < 100 || time->wYear > 9999 || time->wMonth < 1 || time->wMonth > 12 || time->wDay < 1 ||
      time->wDay > DaysInMonth(time->wYear, time->wMonth) || time->wHour > 23 || time->wMinute > 59 ||
      time->wSecond > 59 || time->wMilliseconds > 999) {
    return 0;
  }
  const std::int64_t days = DaysFromCivil(time->wYear, time->wMonth, time->wDay) - kDateZeroDays;
  // Noon on 1900-01-01 is day 2 and gives 2.5. On 1899-12-29, 06:00 is day -1 and gives -1.25, not
  // -0.75.
  const double fraction =
      (time->wHour * 3600.0 + time->wMinute * 60.0 + time->wSecond + time->wMilliseconds / 1000.0) / 86400.0;
  // Before 1899-12-30 the day counts down while the time of day still counts up.
  *date = days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
  return 1;
}

int VariantTimeToSystemTime(DATE date, SystemTime* time) {
  if (time == nullptr || !(date >= kFirstDate && date < kEndOfLastDate)) return 0;
  // Truncating toward zero and taking the fraction without its sign reads the negative form back:
  // -1.25 is day -1 and a quarter of a day, so 1899-12-29 06:00.
  std::int64_t days = static_cast<std::int64_t>(std::trunc(date));
  std::int64_t milliseconds = std::llround(std::fabs(date - static_cast<double>(days)) * kMillisecondsPerDay);
  // Rounding can reach a full day, as with 1.9999999999, which must become midnight of the next
  // day and not hour 24.
  if (milliseconds >= kMillisecondsPerDay) {
    milliseconds -= kMillisecondsPerDay;
    ++days;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  const std::int64_t civil = days + kDateZeroDays;
  CivilFromDays(civil, year, month, day);
  // The carry above can push the end of 9999-12-31 into the year 10000, which the range test at
  // the top can't see.
  if (year < 100 || year > 9999) return 0;
  time->wYear = static_cast<std::uint16_t>(year);
  time->wMonth = static_cast<std::uint16_t>(month);
  time->wDay = static_cast<std::uint16_t>(day);
  // The remainder of a day before 1970 can be as low as -6, so 11, which is Thursday's 4 plus 7,
  // keeps the sum positive: 1969-12-31 gives (-1 + 11) % 7 = 3, a Wednesday.
  time->wDayOfWeek = static_cast<std::uint16_t>(((civil % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  time->wHour = static_cast<std::uint16_t>(milliseconds / 3'600'000);
  time->wMinute = static_cast<std::uint16_t>(milliseconds / 60'000 % 60);
  time->wSecond = static_cast<std::uint16_t>(milliseconds / 1000 % 60);
  time->wMilliseconds = static_cast<std::uint16_t>(milliseconds % 1000);
  return 1;
}

}  // namespace zorvik
