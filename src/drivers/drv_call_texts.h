// Texts and times handed to a driver call, shared by the host's wrappers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "drivers/drv_interface.h"
#include "util/file_time.h"
#include "util/wide_text.h"

namespace zorvik {

// A station, header or address text of an "A" call is at most this long.
inline constexpr std::size_t kDrvArgumentChars = 1025;

inline std::string DrvMultibyteArgument(std::u16string_view text) {
  return Utf16ToCp1252(text.substr(0, kDrvArgumentChars));
}

// The current local time, the stamp the run-time gives values of the plain forms.
inline DrvFileTime DrvLocalNow() {
  FileTime local;
  if (!FileTimeToLocalFileTime(GetSystemTimeAsFileTime(), local)) local = GetSystemTimeAsFileTime();
  return {local.LowDateTime(), local.HighDateTime()};
}

}  // namespace zorvik
