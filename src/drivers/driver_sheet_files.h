// The numbered driver worksheets as files: prefix + number (3 digits, 4 above 999) + ".drv"
// in the configuration folder, and which numbers exist.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik {

// The path of sheet `number`; the number is left out only for a prefix too long to carry it.
std::u16string DriverSheetFileName(std::u16string_view prefix, std::u16string_view extension, int number);

// Marks in `present` (sized to kDriverSheetNumbers) every sheet number that has a file and
// returns the highest, 0 when none. Names whose number is out of range are logged and left
// out; a name without a number counts as sheet 0, which is never loaded.
int ScanDriverSheets(std::u16string_view prefix, std::u16string_view extension, std::vector<std::uint16_t>& present);

}  // namespace zorvik
