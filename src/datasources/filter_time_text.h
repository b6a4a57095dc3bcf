// Dates and times in filters: a field's or literal's text read as a UTC instant.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/file_time.h"

namespace zorvik {

// Field types 6 (time of day), 7 (date) and 8 (date and time). "ISO" texts give their
// numbers in order (year, month, day, hours, minutes, seconds, milliseconds; a time of day
// starts at the hours and falls on today) separated by any of - : . T Z, and are UTC when
// they end in Z, else local; other texts are the core library's date and time texts, in
// local time. false, with 0, for a text that names no valid instant.
bool FilterTextToUtc(std::u16string_view text, std::uint16_t type, FileTime& utc);

}  // namespace zorvik
