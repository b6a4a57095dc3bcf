// The connection library's trace file: one per process, opened by OpenUALogFile with a level;
// each trace at or below that level is appended as a line "<UTC time> <E|W|I><level>
// <text>" in UTF-8, the text escaped and cut as a log line is (it may hold a server's texts).
// Thread-safe; a write after Close does nothing.
#pragma once

#include <cstdint>
#include <string_view>

namespace zorvik::opcua {

// Closes a file already open; false (and a log line) when the file cannot be opened.
bool OpenUaTraceFile(std::u16string_view path, std::int32_t level);
void CloseUaTraceFile();
void WriteUaTrace(std::int32_t level, std::int32_t severity, std::u16string_view text);

}  // namespace zorvik::opcua
