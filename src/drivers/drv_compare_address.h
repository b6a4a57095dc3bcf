// The driver's order of two item addresses, asked on the driver task's own thread while it
// orders its main-sheet lines: the wide form, else the "A" form with Windows-1252 texts, else
// 0 (equal). A driver exception is traced with the guard text and counts as equal.
#pragma once

#include <cstdint>
#include <string_view>

namespace zorvik {

class CDrvDLL;

std::int32_t DrvCompareAddress(CDrvDLL& host, std::u16string_view stationA, std::u16string_view addressA,
                               std::u16string_view stationB, std::u16string_view addressB);

}  // namespace zorvik
