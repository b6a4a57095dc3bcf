// Rounding to six decimals against the C library's own print and read.
#include "alarms/round_six_decimals.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

namespace zorvik {
namespace {

double ThroughTheCLibrary(double value) {
  // The first call writes nothing and only returns the length, without the terminating zero, hence
  // the + 1. Sizing the text per value matters because 1e308 prints 309 digits before its point.
  std::vector<char> text(static_cast<std::size_t>(std::snprintf(nullptr, 0, "%f", value)) + 1);
  std::snprintf(text.data(), text.size(), "%f", value);
  return std::strtod(text.data(), nullptr);
}

// Equal to the bit, but a NaN only in its sign.
void ExpectSame(double value) {
  const double expected = ThroughTheCLibrary(value), got = RoundSixDecimals(value);
  // The printed text of a NaN need not carry its payload bits, so a comparison of the bits would
  // fail where only the sign can agree.
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(got)) << value;
    EXPECT_EQ(std::signbit(got), std::signbit(expected)) << value;
    return;
  }
  // Comparing bits keeps 0.0 and -0.0 apart, which == would call equal: the smallest negative
  // denormal prints as -0.000000 and must come back with its sign.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected)) << std::hexfloat << value;
}

TEST(RoundSixDecimals, EdgesRoundAsPrintingAndReadingBack) {
  using limits = std::numeric_limits<double>;
  const double cases[] = {99.9999999, 100.0000004, 0.0000005, 0.0000015, -0.0000005, 1e308, -1e308, limits::max(),
                          limits::lowest(), limits::min(), limits::denorm_min(), -limits::denorm_min(), 0.0, -0.0,
                          limits::infinity(), -limits::infinity(), limits::quiet_NaN(), -limits::quiet_NaN(),
                          2.5e-7, 123456789.1234565, 0.1 + 0.2};
  for (const double value : cases) ExpectSame(value);
  // A fixed expectation that does not depend on the C library's printing.
  EXPECT_EQ(RoundSixDecimals(99.9999999), 100.0);
}

TEST(RoundSixDecimals, ALargeRandomTableAgreesWithTheCLibrary) {
  std::mt19937_64 random(20260201);
  std::uniform_real_distribution<double> plant(-1e6, 1e6);
  std::uniform_int_distribution<int> decimals(0, 9);
  for (int i = 0; i < 20000; ++i) {
    ExpectSame(std::bit_cast<double>(random()));  // anywhere in the format
    // The scale gives values of zero to nine decimals: 123.456 at scale 100 becomes 123.46. Above
    // six decimals the function has digits to drop.
    const double scale = std::pow(10.0, decimals(random));
    ExpectSame(std::round(plant(random) * scale) / scale);  // values as plants give them
    if (HasFailure()) break;
  }
}

// For example 1/128 = 0.0078125 lies between 7812 and 7813 millionths and goes to the even
// 0.007812, while 3/128 = 0.0234375 goes up to 0.023438.
TEST(RoundSixDecimals, TiesAndNeighboursOfTiesAgreeWithTheCLibrary) {
  // Multiples of 1/128 with an odd numerator end in a 5 at the seventh decimal: exact ties.
  for (int i = -20000; i <= 20000; ++i) ExpectSame(i / 128.0);
  std::mt19937_64 random(20261215);
  // The range ends where RoundSixDecimals leaves its arithmetic for the text path, so these halves
  // spread over the whole arithmetic range.
  std::uniform_int_distribution<std::int64_t> millionths(-4'503'599'627'000'000, 4'503'599'627'000'000);
  for (int i = 0; i < 20000; ++i) {
    // The sum is exact below 2^52, but the division usually has to round, so the value lands on or
    // beside a tie; its neighbours on both sides must then be rounded the right way too.
    const double half = (static_cast<double>(millionths(random)) + 0.5) / 1e6;
    for (const double value : {half, std::nextafter(half, 0.0), std::nextafter(half, 1e300)}) ExpectSame(value);
    if (HasFailure()) break;
  }
  // Each start walks eight adjacent doubles upwards around the switch between arithmetic and text.
  // The last start lies one double below the limit and reaches it in one step; the negative limit
  // starts on the text path and moves into the arithmetic one.
  for (const double limit : {4503599627.0, -4503599627.0, 4503599627.0000005, 4503599626.9999995})
    for (double value = limit, step = 0; step < 8; ++step, value = std::nextafter(value, 1e300)) ExpectSame(value);
}

}  // namespace
}  // namespace zorvik
