// The run-time log's life with the project, for the project and settings code of this
// library. The functions the tasks call are in corelib_log.h.
#pragma once

#include <ctime>
#include <string>

namespace zorvik {

// Opens the day files in the project's log folder, reads the log's switches from the core
// settings and becomes the sink of the diagnostic log.
void StartRuntimeLog();
// Gives the diagnostic log its previous sink back, closes the files, clears the switches.
void StopRuntimeLog();
// Reads the switches of the core settings again.
void ReloadRuntimeLogSettings();
// The descriptor of today's log file, -1 for none; a plain atomic read, for a fatal signal's
// handler.
int RuntimeLogDescriptor();

// The local time of the process clock, and its text "YYYY-MM-DD hh:mm:ss.mmm".
struct LocalTime {
  std::tm fields{};
  int milliseconds = 0;
};
LocalTime LocalNow();
std::string FormatLocalTime(const LocalTime& time);

}  // namespace zorvik
