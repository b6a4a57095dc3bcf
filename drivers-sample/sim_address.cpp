/*
 * Turns an address text into a checked Address. ParseAddress trims spaces, splits the text at its
 * colons, picks the kind by the first field and the number of fields, and converts the rest
 * through Number and Integer. Whatever is out of range or has a wrong number of fields gives an
 * empty result, so callers can use the fields without checking the ranges again. TypeOf builds on
 * the same parse, and CompareNoCase serves both the keywords and the callers' sorting.
 */
#include "sim_address.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace sim {
namespace {

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// Gives at least one field, even for an empty text, so f[0] in ParseAddress always exists. Empty
// fields are kept: "REG::S" gives three. The views point into the text passed in.
std::vector<std::u16string_view> Split(std::u16string_view text) {
  std::vector<std::u16string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(u':', start);
    fields.push_back(text.substr(start, colon == std::u16string_view::npos ? std::u16string_view::npos : colon - start));
    if (colon == std::u16string_view::npos) return fields;
    start = colon + 1;
  }
}

bool Equals(std::u16string_view a, std::u16string_view b) { return CompareNoCase(a, b) == 0; }

std::optional<double> Number(std::u16string_view field) {
  // The length limit fits the buffer below, with one place for the terminator.
  if (field.empty() || field.size() > 64) return std::nullopt;
  char ascii[65];
  std::size_t size = 0;
  for (char16_t c : field) {
    if (c > 0x7F) return std::nullopt;
    ascii[size++] = static_cast<char>(c);
  }
  ascii[size] = '\0';
  // The plain decimal forms the addresses use, without strtod's locale; strtod takes what else
  // it accepts (a sign, spaces, hexadecimal), with the same result.
  double value = 0;
  if (const auto [end, error] = std::from_chars(ascii, ascii + size, value);
      error == std::errc() && end == ascii + size) {
    // from_chars also accepts "inf" and "nan"; neither may become a limit or a step.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
  }
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it, so an old ERANGE would reject a good
  // number.
  errno = 0;
  value = std::strtod(ascii, &end);
  if (end != ascii + size || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Goes through double, which holds every 32-bit integer exactly: "1e3" is taken as 1000, "2.5" is
// refused. The range is tested before the cast, which would be undefined outside it.
std::optional<std::int32_t> Integer(std::u16string_view field, std::int32_t low, std::int32_t high) {
  const auto value = Number(field);
  if (!value || *value != std::floor(*value) || *value < low || *value > high) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

}  // namespace

int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t x = Lower(a[i]);
    const char16_t y = Lower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // With an equal beginning the shorter text comes first.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::optional<Address> ParseAddress(std::u16string_view text) {
  while (!text.empty() && text.front() == u' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == u' ') text.remove_suffix(1);
  const std::vector<std::u16string_view> f = Split(text);
  Address address;
  const std::u16string_view kind = f[0];
  if (Equals(kind, u"RAMP") && f.size() == 4) {
    const auto low = Number(f[1]), high = Number(f[2]), step = Number(f[3]);
    // Low must lie below high and the step must be positive, or the ramp in Sample would never
    // climb and wrap.
    if (!low || !high || !step || !(*low < *high) || !(*step > 0)) return std::nullopt;
    address.kind = Kind::Ramp;
    address.low = *low;
    address.high = *high;
    address.step = *step;
  } else if (Equals(kind, u"SINE") && f.size() == 2) {
    const auto period = Number(f[1]);
    if (!period || !(*period > 0)) return std::nullopt;
    address.kind = Kind::Sine;
    address.step = *period;
  } else if (Equals(kind, u"RANDOM") && f.size() == 3) {
    const auto low = Number(f[1]), high = Number(f[2]);
    if (!low || !high || !(*low <= *high)) return std::nullopt;
    address.kind = Kind::Random;
    address.low = *low;
    address.high = *high;
  } else if (Equals(kind, u"REG") && (f.size() == 2 || (f.size() == 3 && Equals(f[2], u"S")))) {
    // Registers run from 0 to 9999.
    const auto number = Integer(f[1], 0, kRegisters - 1);
    if (!number) return std::nullopt;
    address.kind = Kind::Register;
    address.number = *number;
    address.text = f.size() == 3;
  } else if (Equals(kind, u"FAIL") && f.size() == 2) {
    const auto status = Integer(f[1], INT32_MIN, INT32_MAX);
    // FAIL:0 is no address, because the status 0 means success.
    if (!status || *status == 0) return std::nullopt;
    address.kind = Kind::Fail;
    address.number = *status;
  } else if (Equals(kind, u"SLOW") && f.size() == 2) {
    const auto count = Integer(f[1], 0, kMaxSlow);
    if (!count) return std::nullopt;
    address.kind = Kind::Slow;
    address.number = *count;
  } else if ((Equals(kind, u"ALARM") || Equals(kind, u"PUSH")) && f.size() == 2 && !f[1].empty()) {
    address.kind = Equals(kind, u"ALARM") ? Kind::Alarm : Kind::Push;
    // Copied out of the view with its case kept.
    address.name = f[1];
  } else if (Equals(kind, u"NOTIFY") && f.size() == 2) {
    const auto message = Integer(f[1], 1024, 0xFFFF);
    if (!message) return std::nullopt;
    address.kind = Kind::Notify;
    address.number = *message;
  } else if (Equals(kind, u"ECHO") && f.size() == 3) {
    const auto group = Integer(f[1], INT32_MIN, INT32_MAX), item = Integer(f[2], INT32_MIN, INT32_MAX);
    if (!group || !item) return std::nullopt;
    address.kind = Kind::Echo;
    address.number = *group;
    address.item = *item;
  } else if (Equals(kind, u"IDLE") && f.size() == 1) {
    address.kind = Kind::Idle;
  } else {
    return std::nullopt;
  }
  return address;
}

std::int32_t TypeOf(std::u16string_view text) {
  const auto address = ParseAddress(text);
  if (!address) return -1;
  // Only REG:n:S is a text. Kinds without a value of their own, such as FAIL, count as Real too.
  return address->kind == Kind::Register && address->text ? 3 : 2;
}

}  // namespace sim
