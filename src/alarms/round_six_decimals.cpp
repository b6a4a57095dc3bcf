#include "alarms/round_six_decimals.h"

#include <array>
#include <charconv>

namespace zorvik {

double RoundSixDecimals(double value) {
  // The longest fixed text of a double: sign, 309 digits, point and 6 decimals.
  std::array<char, 330> text{};
  const auto printed = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, 6);
  double read = value;
  std::from_chars(text.data(), printed.ptr, read);
  return read;
}

}  // namespace zorvik
