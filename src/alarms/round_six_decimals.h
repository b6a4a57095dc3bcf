// Alarm limits and values are compared at six decimals, as the value prints with "%f":
// 99.9999999 compares as 100.000000.
//
// Contract: RoundSixDecimals(v) equals strtod(snprintf("%f", v)) for every double: NaN stays
// NaN with its sign, infinities stay, denormals become a signed zero. Pure, thread-safe.
#pragma once

namespace zorvik {

double RoundSixDecimals(double value);

}  // namespace zorvik
