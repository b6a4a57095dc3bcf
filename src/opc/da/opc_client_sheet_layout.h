// The fields and columns of an ".opc" worksheet as the task's parts read them.
#pragma once

#include <cstdint>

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

}  // namespace zorvik::opc_sheet
