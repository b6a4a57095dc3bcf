// The fields and columns of an ".opc" worksheet as the task's parts read them.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/sheet_cell.h"
#include "platform/corelib/corelib_tags.h"

namespace zorvik::opc_sheet {

// Header fields.
inline constexpr int kFieldProgId = 1;
inline constexpr int kFieldDisable = 2;
inline constexpr int kFieldUpdateRate = 3;
inline constexpr int kFieldDeadband = 4;
inline constexpr int kFieldStatusTag = 5;
inline constexpr int kFieldNode = 6;
inline constexpr int kFieldReadAfterWrite = 7;
inline constexpr int kFieldItemNames = 26;
inline constexpr int kFieldReadBeforeWrite = 27;
// Body columns.
inline constexpr int kColumnTag = 0;
inline constexpr int kColumnItemId = 1;
inline constexpr int kColumnOnScreenOnly = 2;
inline constexpr int kColumnScaleFactor = 3;
inline constexpr int kColumnScaleOffset = 4;
// Header field 26: item IDs as written.
inline constexpr std::int32_t kLiteralItemNames = 1;

// A cell's value, or `otherwise` where the worksheet has no such cell.
template <typename Value>
Value CellOr(const void* cell, Value otherwise = Value{}) {
  return cell != nullptr ? *static_cast<const Value*>(cell) : otherwise;
}

// The current number of a number-or-tag cell: its constant, or the tag's present value.
inline double CellNumber(const CSheetCellValue& cell) {
  if (!cell.IsTag()) return cell.number;
  double number = 0;
  CVReadDouble(cell.tag, number);
  return number;
}

// An update rate from a cell, truncated; a value outside the rates (negative, too large, not
// a number) is held to the nearest end instead of being undefined.
inline std::uint32_t CellRate(const CSheetCellValue& cell) {
  const double number = CellNumber(cell);
  if (!(number > 0)) return 0;
  if (number >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(number);
}

// A percent deadband from a cell, held to the range of a float.
inline float CellDeadband(const CSheetCellValue& cell) {
  const double number = CellNumber(cell);
  if (std::isnan(number)) return 0;
  constexpr double kLargest = std::numeric_limits<float>::max();
  return static_cast<float>(std::fmax(-kLargest, std::fmin(kLargest, number)));
}

}  // namespace zorvik::opc_sheet
