// The local zone's UTC offset, remembered per quarter hour for the life of the process. The
// C library's zone look-up checks the zone file (a system call) and takes a process-wide lock
// on every call; time stamps arrive in bursts of nearby instants, and zones change their
// offset only at whole quarter hours, so one look-up serves a quarter hour. A change of TZ
// starts afresh. Safe to call from any thread.
#pragma once

#include <ctime>
#include <optional>

namespace zorvik {

// Seconds east of UTC in force at the instant `utc`; empty when the C library cannot tell.
std::optional<long> UtcOffsetAt(std::time_t utc);

// The instant of the local wall-clock reading `local` (seconds counted as if it were UTC).
// A reading that occurs twice (clocks going back) or never (clocks going forward) is read
// with the offset in force before the change: the earlier instant, and standard time.
std::optional<std::time_t> LocalToUtcSeconds(std::time_t local);

}  // namespace zorvik
