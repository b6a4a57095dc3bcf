/*
 * Loads a driver sheet file into the row records of the legacy task and works out the order in
 * which to take them. Reading resets the data, parses the file into a temporary CDriverMainSheet
 * and copies over the header settings and rows. Ordering leaves the rows in place and returns
 * their indices.
 */
#include "drivers/legacy/legacy_sheet_data.h"

#include <cstring>

#include "drivers/driver_main_sheet.h"
#include "drivers/driver_text_lines.h"

namespace zorvik {

void LegacySheetData::Reset() {
  loaded = 0;
  disableExpression.assign(kEmptyExpressionSize, 0);
  // An empty expression is a block of kEmptyExpressionSize bytes whose first byte is that size.
  // HasDisableExpression therefore compares sizes and does not test for an empty vector.
  disableExpression[0] = static_cast<std::uint8_t>(kEmptyExpressionSize);
  readStatus = readCompleted = writeStatus = writeCompleted = TagAddressKey{};
  scalingMode = 0;
  defaultMinimum = defaultMaximum = 0;
  rows.clear();
}

bool LegacySheetData::HasDisableExpression() const { return disableExpression.size() > kEmptyExpressionSize; }

bool ReadLegacySheetData(std::u16string_view task, std::u16string_view path, LegacySheetData& data,
                         void* compileBuffer) {
  data.Reset();
  // The reset has already happened, so a path that is no driver file leaves no rows from an
  // earlier sheet.
  if (!IsDriverFile(path)) return false;
  CDriverMainSheet sheet;
  std::vector<std::u16string> tagNames;
  ReadMainSheetFile(task, path, sheet, 0, compileBuffer, kSheetDataLineBufferSize, &tagNames);
  data.description = sheet.description.view();
  data.disableExpression = sheet.disableExpression;
  data.readStatus = sheet.readStatus;
  data.readCompleted = sheet.readCompleted;
  data.writeStatus = sheet.writeStatus;
  data.writeCompleted = sheet.writeCompleted;
  data.scalingMode = sheet.rangeScaling;
  data.defaultMinimum = sheet.rawLow;
  data.defaultMaximum = sheet.rawHigh;
  data.rows.resize(sheet.lines.size());
  for (std::size_t i = 0; i < sheet.lines.size(); ++i) {
    const CDriverSheetLine& line = sheet.lines[i];
    CThreeStringRecord& row = data.rows[i];
    row.tag = line.tag;
    // Names are matched to lines by index, so the reader must deliver one name for each line.
    row.tagName = tagNames[i];
    row.station = line.station.view();
    row.address = line.address.view();
    row.access = line.access;
    row.readAlways = line.readMode != kReadOnScreen ? 1 : 0;
    row.numberA = line.scale1;
    row.numberB = line.scale2;
    // The position in the sheet, counted from 0, which identifies the row even when it is visited
    // in another order.
    row.row = static_cast<std::int32_t>(i);
  }
  return true;
}

std::vector<std::int32_t> OrderSheetDataRows(const std::vector<CThreeStringRecord>& rows, bool sorted,
                                             const SheetDataCompare& compare) {
  std::vector<std::int32_t> order(rows.size());
  // Starts as the sheet order, so three unsorted rows give 0, 1, 2.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int32_t>(i);
  if (sorted) {
    SortRowOrder(order, [&rows, &compare](std::int32_t a, std::int32_t b) {
      const CThreeStringRecord& rowA = rows[static_cast<std::size_t>(a)];
      const CThreeStringRecord& rowB = rows[static_cast<std::size_t>(b)];
      // Rows with the same station and address are equal whatever their tags are, and the given
      // comparison is not asked.
      if (rowA.station == rowB.station && rowA.address == rowB.address) return 0;
      return compare(rowA, rowB);
    });
  }
  return order;
}

}  // namespace zorvik
