// The lowest-level log: where the shared utilities and the platform layer report bad input
// and failures. The run-time log of the core library installs itself as the sink once it
// starts; until then, and in tests, lines go to standard error.
#pragma once

#include <functional>
#include <string_view>

namespace zorvik {

enum class LogLevel { Debug, Info, Warning, Error };

using LogSink = std::function<void(LogLevel level, std::u16string_view line)>;

// Replaces the sink for every thread; an empty sink restores standard error. Returns the old one.
LogSink SetLogSink(LogSink sink);

// Thread-safe; the sink is called under a lock, so lines never interleave.
void LogLine(LogLevel level, std::u16string_view line);

}  // namespace zorvik
