// The alarm and event history day files (history_day_files.h) as automation clients reach
// them: a day names a file, and an open file is a handle number, never an address.
//
// Contract:
// - A handle is a token this table handed out: never handed out twice while the process
//   runs, valid for its own kind only (an alarm handle finds no event file). A handle the
//   table did not hand out, or that was closed, finds nothing: 0 and no effect.
// - At most kMaxClientHistoryHandles files are open at once; an open beyond them fails (0)
//   with one log line per burst.
// - Thread-safe; one handle is read by one thread at a time (the table serialises its calls).
#pragma once

#include <cstdint>

#include "util/file_time.h"

namespace zorvik {

enum class HistoryKind { kAlarms, kEvents };
inline constexpr int kMaxClientHistoryHandles = 64;

// The handle of the day's file; 0 when it does not exist or no handle is free.
int OpenClientHistory(HistoryKind kind, FileTime day, int flags);
// Nonzero when positioned.
int SetClientHistoryPosition(HistoryKind kind, int handle, std::int64_t position);
std::int64_t GetClientHistoryPosition(HistoryKind kind, int handle);
// As ALGetNextHistory: `size` (in: the room, clamped to 0..kHistoryBlockChars) becomes the
// count read; `buffer` holds size + 1 characters.
int ReadClientHistory(HistoryKind kind, int handle, char16_t* buffer, int& size, int flags);
void CloseClientHistory(HistoryKind kind, int handle);

// The size in bytes of the day's file; 0 when it does not exist.
std::int64_t HistoryDayFileLength(HistoryKind kind, FileTime day);
// When the day's file was last written (UTC); zero when it does not exist.
FileTime HistoryDayFileLastWrite(HistoryKind kind, FileTime day);

// The days with history files of `listKind` (1 alarms, 2 both, 3 events) as two arrays of
// the C heap that the caller frees with free(): the days, and per day which files it has
// (bit 0 an alarm file, bit 1 an event file). Both null for no day. The number of days.
// `reserved` is accepted for the callers' form.
int ALEVGetFilesInFolder(int listKind, FileTime** days, std::uint32_t** kinds, int reserved);

}  // namespace zorvik
