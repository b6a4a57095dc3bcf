// The core library's current time, as it stamps the values it writes.
//
// Contract:
// - CVGetCurrentFileTime MUST read the process clock (platform/win/clock.h), so that a test
//   clock moved by hand moves it too, and give the instant as a UTC FILETIME: the form of the
//   time stamps in the tags database.
#pragma once

#include "util/file_time.h"

namespace zorvik {

// The current time as a UTC FILETIME; 0 when the clock lies before 1601.
void CVGetCurrentFileTime(FileTime& now);

}  // namespace zorvik
