// The legacy driver task's own reading of the driver's sheet-data file ("<driver>.QXM", the
// default task's main sheet): the same file form, with these differences: the first line is
// not used, a line counts up to 2046 characters, a row's read mode only tells 0 (read while
// its tag is shown) from any other value (read always), the tag name is kept as written, and
// no rows are added from communication URLs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/corelib/corelib_tags.h"

namespace zorvik {

inline constexpr std::size_t kSheetDataLineBufferSize = 2047;
inline constexpr std::size_t kSheetDataCompileBufferSize = 8192;

// One row of the sheet-data file.
struct CThreeStringRecord {
  TagAddressKey tag{};
  std::u16string tagName;
  std::u16string station;  // an expression text
  std::u16string address;
  std::int32_t access = 0;      // 0 read only, 1 write only, other values both
  std::int32_t readAlways = 0;  // 0: read only while the tag is shown on a screen
  double numberA = 0;
  double numberB = 0;
  std::int32_t row = 0;  // the row's index in the file
};

inline constexpr std::int32_t kSheetDataReadOnly = 0;
inline constexpr std::int32_t kSheetDataWriteOnly = 1;

class LegacySheetData {
 public:
  LegacySheetData() { Reset(); }

  // Back to no rows, zero tags and numbers and the empty compiled expression; the
  // description stays until the next read replaces it.
  void Reset();
  // Whether the disable expression is more than the empty compiled form.
  bool HasDisableExpression() const;
  std::int32_t RowCount() const { return static_cast<std::int32_t>(rows.size()); }

  std::int32_t loaded = 0;
  std::u16string description;
  std::vector<std::uint8_t> disableExpression;
  TagAddressKey readStatus{};
  TagAddressKey readCompleted{};
  TagAddressKey writeStatus{};
  TagAddressKey writeCompleted{};
  std::int32_t scalingMode = 0;  // 0 divide and add, nonzero range
  double defaultMinimum = 0;
  double defaultMaximum = 0;
  std::vector<CThreeStringRecord> rows;
};

// Reads the file at `path` into `data` (reset first) for the task named `task` (its log
// lines name it); `compileBuffer` of kSheetDataCompileBufferSize bytes receives the compiled
// disable expression, of which `data` keeps a copy. False, with nothing read, when the file does not exist. Throws what reading
// throws; the caller resets `data` then.
bool ReadLegacySheetData(std::u16string_view task, std::u16string_view path, LegacySheetData& data,
                         void* compileBuffer);

// The order of the rows: 0 .. count - 1, sorted by `compare` (which sees two rows whose
// station or address texts differ) when `sorted`.
using SheetDataCompare = std::function<int(const CThreeStringRecord& a, const CThreeStringRecord& b)>;
std::vector<std::int32_t> OrderSheetDataRows(const std::vector<CThreeStringRecord>& rows, bool sorted,
                                             const SheetDataCompare& compare);

}  // namespace zorvik
