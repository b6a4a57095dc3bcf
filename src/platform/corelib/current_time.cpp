/*
 * Answers with the process clock's wall time as a FILETIME, zero where the conversion gives no
 * value.
 */
#include "platform/corelib/current_time.h"

#include "platform/win/clock.h"

namespace zorvik {

void CVGetCurrentFileTime(FileTime& now) { now = TimePointToFileTime(WallTime()).value_or(FileTime{}); }

}  // namespace zorvik
