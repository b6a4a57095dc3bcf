// The alarm and event history day files read back in blocks: the days that have files, and
// a reader per file that hands out whole lines from a byte position that a later reader can
// go on from.
//
// Contract:
// - Files live in the alarm folder (APAppAlarmPath) as their writers name them, by the local
//   date: "alYYMMDD.alh" and "evYYMMDD.evt". A day is the local date at 00:00 as a FILETIME.
// - A file is UTF-16LE after the mark FF FE, plain or with every byte after the mark
//   scrambled (told apart by its header), or Windows-1252 without a mark. The header (the
//   first 17 characters) is skipped by position when a read starts from position 0.
// - ALGetNextHistory/EVGetNextHistory fill at most kHistoryBlockChars characters that end at a
//   line feed; only a line longer than a whole block is handed out in pieces. A last line
//   without its line feed is not handed out (its writer may be writing it): it is read once
//   its line end is there. So a position always stands at the start of a line and stays valid
//   while the file grows.
// - A position is a byte offset in the file; -1 and 0 mean its start. A position beyond the
//   end reads nothing.
// - A handle belongs to one thread; different handles may read the same file at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "util/file_time.h"

namespace zorvik {

inline constexpr int kHistoryBlockChars = 65536;

class HistoryDayFile;

// The days with an alarm file (`listKind` 1 or 2) or an event file (2 or 3), ascending, each
// once; their count. Other kinds give none.
int ALEVGetFilesInFolder(int listKind, std::vector<FileTime>& days);

// The day's file open for reading; null when it does not exist or cannot be opened. `flags`
// is accepted for the callers' form.
HistoryDayFile* ALOpenHistory(FileTime day, int flags);
HistoryDayFile* EVOpenHistory(FileTime day, int flags);
// Nonzero when positioned.
int ALSetPosHistory(HistoryDayFile* file, std::int64_t position);
// Nonzero when characters were read: `size` (in: the room, at most kHistoryBlockChars) is set
// to their count and a terminator follows them in `buffer`, which holds size + 1 characters.
// 0 at the end of what can be read, or for a null handle.
int ALGetNextHistory(HistoryDayFile* file, char16_t* buffer, int& size, int flags);
std::int64_t ALGetPosHistory(HistoryDayFile* file);
// When the file was last written (UTC); zero for a null handle.
FileTime ALGetLastWriteTimeHistory(HistoryDayFile* file);
// Closes and frees the handle; null is ignored.
void ALCloseHistory(HistoryDayFile* file);

// The event file's handles behave as the alarm file's.
int EVSetPosHistory(HistoryDayFile* file, std::int64_t position);
int EVGetNextHistory(HistoryDayFile* file, char16_t* buffer, int& size, int flags);
std::int64_t EVGetPosHistory(HistoryDayFile* file);
FileTime EVGetLastWriteTimeHistory(HistoryDayFile* file);
void EVCloseHistory(HistoryDayFile* file);

// Nonzero when the local day of `now` has a history file of the kind (an alarm file for 1 and
// 2, an event file for 2 and 3): a list that crossed into that day reads it from the start.
int ALEVCheckRefresh(int listKind, const SystemTime& now);
// 0 when the day's alarm file (`alarms` nonzero) or event file has another last-write time
// than `lastWrite`, that is when something was written since; nonzero while it is unchanged
// or missing.
int ALEVCheckUpdate(int alarms, FileTime day, FileTime lastWrite);

// The file names of a day: "al" or "ev", the last two digits of the year, month and day.
std::u16string AlarmDayFileName(FileTime day);
std::u16string EventDayFileName(FileTime day);

}  // namespace zorvik
