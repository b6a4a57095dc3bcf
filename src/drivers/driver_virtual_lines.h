// The virtual lines of a driver's main sheet: the tags whose communication URL names the
// driver, each read and written like a line of the ".QXM" file.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "drivers/driver_sheet_records.h"

namespace zorvik {

// Tag element name (with its index and member, as DBGetVarName writes it) -> its URL with the
// element's array index filled in.
using VirtualLineMap = std::map<std::u16string, std::u16string>;

// Every element of every project tag whose URL is a DRIVER URL of `driverName` (compared
// without regard to case); a later element of the same name replaces an earlier one.
VirtualLineMap BuildVirtualLines(std::u16string_view driverName);

// Fills a main-sheet line from a tag name and its URL: the tag (zero when the name names none),
// station, address, access, read mode and scales (a scale 1 of 1 divides by nothing: 0).
void FillLineFromUrl(CDriverSheetLine& line, std::u16string_view tagName, const std::u16string& url);

}  // namespace zorvik
