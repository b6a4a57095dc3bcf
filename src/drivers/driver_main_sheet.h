// The driver's main sheet file "<driver>.QXM" in the configuration folder, and the order of
// the main sheet's lines.
//
// File (Unicode or ANSI text; a line counts up to 2047 characters, the rest of a longer one is
// dropped): 1 a number kept as the first value; 2 the description; 3 the disable expression;
// 4-7 the tags read completed, read status, write completed, write status; 8 the scaling flag;
// 9-10 default raw low and high; 11 N; then N line records. A line record holds up to seven
// fields separated by tabs, where a run of tabs is one separator (no field can be empty), each
// trimmed of blanks: tag, station, address, access, read mode, scale 1, scale 2; fields it
// lacks keep their defaults.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sheet_cell.h"
#include "drivers/driver_sheet_records.h"

namespace zorvik {

inline constexpr std::size_t kMainSheetLineSize = 2048;
inline constexpr int kMainSheetWorkBufferSize = 8192;
inline constexpr int kMainSheetSortDepth = 100;
inline constexpr int kMainSheetHeaderLines = 11;

// Negative when line a comes first, positive when b does, 0 when they are equal.
using LineAddressCompare = std::function<int(const CDriverSheetLine& a, const CDriverSheetLine& b)>;

// The order of two rows given by their indexes: negative when a comes first.
using RowCompare = std::function<int(std::int32_t a, std::int32_t b)>;

// "<driver>.QXM" in the configuration folder.
std::u16string MainSheetPath(std::u16string_view driverName);

// Fills `sheet` (cleared first) with the file's lines followed by room for `virtualLines`
// more, which the caller fills; no file gives only that room. Each line's position is its
// index and its on-screen state 0. `workBuffer` of kMainSheetWorkBufferSize bytes receives the
// compiled disable expression. A line counts up to `lineBufferSize` - 1 characters. With
// `tagNames`, it receives the tag field of each line record as written. A name that names no
// tag is logged with `task` (the reading task's name), the file and the line. Throws what
// reading throws (I/O errors, memory); the caller clears the sheet then.
void ReadMainSheetFile(std::u16string_view task, std::u16string_view path, CDriverMainSheet& sheet, std::size_t virtualLines, void* workBuffer,
                       std::size_t lineBufferSize = kMainSheetLineSize,
                       std::vector<std::u16string>* tagNames = nullptr);

// One line record into `line`, as far as the record goes; `place` is where it stands.
void ParseMainSheetLine(std::u16string_view record, CDriverSheetLine& line, const SheetCellPlace& place);

// The fields of a line record: the runs of text between tabs, each trimmed of blanks.
std::vector<std::u16string> MainSheetRecordFields(std::u16string_view record);

// Sorts an order array by `compare`: a quicksort on the first element of each range that
// leaves ranges below kMainSheetSortDepth levels as they are.
void SortRowOrder(std::vector<std::int32_t>& order, const RowCompare& compare);

// The order of the lines: 0 .. count - 1, sorted by `compare` when `sorted` (a quicksort on the
// first element of each range that leaves ranges below kMainSheetSortDepth levels as they
// are); lines whose station and address texts are both equal compare equal without a call.
// Each line's position becomes its place in the order.
std::vector<std::int32_t> OrderMainSheet(CDriverMainSheet& sheet, bool sorted, const LineAddressCompare& compare);

}  // namespace zorvik
