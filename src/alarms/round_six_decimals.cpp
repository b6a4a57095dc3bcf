#include "alarms/round_six_decimals.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace zorvik {
namespace {

constexpr double kMillion = 1e6;
// Below this magnitude the value times a million stays under 2^52: its whole part, its
// fraction and (through a fused multiply-add) its rounding error are all exact doubles.
constexpr double kExactLimit = 4503599627.0;

double ThroughText(double value) {
  // The longest fixed text of a double: sign, 309 digits, point and 6 decimals.
  std::array<char, 330> text{};
  const auto printed = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, 6);
  double read = value;
  std::from_chars(text.data(), printed.ptr, read);
  return read;
}

}  // namespace

double RoundSixDecimals(double value) {
  const double magnitude = std::fabs(value);
  if (!(magnitude < kExactLimit)) return ThroughText(value);
  // Printing rounds the exact binary value half to even: the exact product is scaled + error.
  const double scaled = magnitude * kMillion;
  const double error = std::fma(magnitude, kMillion, -scaled);
  double whole = std::floor(scaled);
  const double fraction = scaled - whole;
  // A fraction other than one half is at least one unit of `scaled` away from it, more than
  // the error can move it.
  const bool up = fraction > 0.5 || (fraction == 0.5 && (error > 0 || (error == 0 && (static_cast<std::uint64_t>(whole) & 1) != 0)));
  if (up) whole += 1;
  // Reading the printed digits back gives the double nearest to whole / 10^6, as the division does.
  return std::copysign(whole / kMillion, value);
}

}  // namespace zorvik
