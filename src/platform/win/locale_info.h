// The user's regional forms, as GetLocaleInfo gives them: the decimal separator and the short
// date form of the process's Linux locale (LC_NUMERIC, LC_TIME), which a core setting can
// override for the whole process. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace zorvik {

inline constexpr std::uint32_t kLocaleUserDefault = 0x0400;
inline constexpr std::uint32_t kLocaleSystemDefault = 0x0800;
inline constexpr std::uint32_t kLocaleSDecimal = 0x0E;
inline constexpr std::uint32_t kLocaleSShortDate = 0x1F;

// The text with its terminator; with capacity 0 the size it needs. 0 for an unknown kind, or
// a buffer too small (nothing written).
int GetLocaleInfo(std::uint32_t locale, std::uint32_t kind, char16_t* text, int capacity);

// An empty text keeps what the Linux locale says.
void SetUserLocaleOverride(std::u16string decimalSeparator, std::u16string shortDate);

// The decimal separator, never empty.
std::u16string UserDecimalSeparator();
// The short date form with "d", "dd", "M", "MM", "yy" and "yyyy", e.g. "MM/dd/yyyy".
std::u16string UserShortDateForm();

}  // namespace zorvik
