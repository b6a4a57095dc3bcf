// What one log line may hold, whatever path it takes to the log: the run-time log and the
// diagnostic log's own fallback both write lines through here.
//
// Contract:
// - A line is at most kLogLineChars characters (UTF-16 units; a surrogate pair is never
//   split). A longer one keeps its start and ends in "…".
// - Control characters are escaped, never written: line feed and carriage return as "\n" and
//   "\r", the others below 0x20 (tab excepted), 0x7F and 0x80-0x9F as "\xNN", the line and
//   paragraph separators as "\u2028" and "\u2029". So one call is one line, and text from
//   outside cannot forge another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik {

inline constexpr std::size_t kLogLineChars = 1024;

// `prefix` then `text`, escaped and cut as one line.
std::u16string BoundedLogLine(std::u16string_view prefix, std::u16string_view text);

// The form of a message, for counting its repeats: its start with every run of digits read as
// one, so "tag 17 unknown" and "tag 4711 unknown" count as one message.
std::uint64_t LogMessageKey(std::u16string_view text);

}  // namespace zorvik
