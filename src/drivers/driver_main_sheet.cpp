/*
 * Reads a driver's main sheet from its text file into memory and works out the order in which its
 * lines stand. The reader takes the header strictly line by line, so the sequence of read calls is
 * the file format itself. It then splits each record at its tabs, adds room for the caller's
 * virtual lines and numbers everything in file order. Ordering comes afterwards as a separate
 * step: it sorts an array of row indexes, leaves the lines where they are and writes each one's
 * place back into it.
 */
#include "drivers/driver_main_sheet.h"

#include <algorithm>
#include <cstring>

#include "drivers/driver_text_lines.h"
#include "platform/corelib/corelib.h"
#include "platform/expr/expression_engine.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

std::u16string Trimmed(std::u16string_view text) {
  std::u16string field(text);
  // The trim works on the copy's own buffer and returns the new length, to which the string is
  // then cut.
  field.resize(static_cast<std::size_t>(CVTrimString(field.data())));
  return field;
}

// Counts lines as it reads, so a logged mistake can name its line; the count moves on even when
// nothing is left to read. Only text reads update the end flag, number reads do not.
class MainSheetFile {
 public:
  MainSheetFile(std::u16string_view task, std::u16string_view path, std::size_t lineBufferSize)
      : m_place{task, path, 0}, m_lineBufferSize(lineBufferSize) {
    OpenDriverTextFile(m_file, path);
  }
  ~MainSheetFile() { m_file.Close(); }
  bool IsOpen() const { return m_file.IsOpen(); }
  // The next line; the empty text past the end or without a file.
  std::u16string Line() {
    ++m_place.line;
    std::u16string line;
    m_atEnd = !ReadCutLine(m_file, line, m_lineBufferSize);
    return line;
  }
  int Number() {
    ++m_place.line;
    return ReadIntLine(m_file);
  }
  TagAddressKey Tag() {
    const std::u16string name = Line();
    return SheetCellTag(name, &m_place);
  }
  bool AtEnd() const { return m_atEnd; }
  // The task, the file and the line last read.
  const SheetCellPlace& Place() const { return m_place; }

 private:
  SheetCellPlace m_place;
  std::size_t m_lineBufferSize;
  CKELStdioFile m_file;
  bool m_atEnd = false;
};

// The sort of the order array: the first element of a range is its pivot, and the holes are
// filled from both ends.
class OrderSorter {
 public:
  OrderSorter(const RowCompare& compare, std::vector<std::int32_t>& order) : m_compare(compare), m_order(order) {}

  void Sort(std::ptrdiff_t low, std::ptrdiff_t high, int level) {
    // Each level may split off only one element, as happens with rows already in order, so the
    // depth limit bounds the recursion. 150 sorted rows reach it with 50 left, which simply stay
    // as they are.
    if (low >= high || level > kMainSheetSortDepth) return;
    // Saving the pivot leaves a hole at `low` that the scans fill in turn. For values 2, 0, 1 the
    // pivot is 2: the 1 moves to the front, the left scan runs to the end, and 2 lands there,
    // giving 1, 0, 2. Equal rows may change their relative order.
    const std::int32_t pivot = m_order[static_cast<std::size_t>(low)];
    std::ptrdiff_t left = low;
    std::ptrdiff_t right = high;
    while (left < right) {
      while (left < right && m_compare(At(right), pivot) >= 0) --right;
      At(left) = At(right);
      while (left < right && m_compare(At(left), pivot) <= 0) ++left;
      At(right) = At(left);
    }
    At(left) = pivot;
    // `left - 1` can be -1, which is why the places are signed.
    Sort(low, left - 1, level + 1);
    Sort(left + 1, high, level + 1);
  }

 private:
  std::int32_t& At(std::ptrdiff_t place) { return m_order[static_cast<std::size_t>(place)]; }

  const RowCompare& m_compare;
  std::vector<std::int32_t>& m_order;
};

}  // namespace

std::u16string MainSheetPath(std::u16string_view driverName) {
  return APAppConfigPath(std::u16string(driverName) + u".QXM");
}

// Leading, trailing and repeated tabs give no field, so a missing value shifts the later ones
// forward: "T1", two tabs and "5" yield two fields. Blanks between two tabs do count as a field,
// with an empty text.
std::vector<std::u16string> MainSheetRecordFields(std::u16string_view record) {
  std::vector<std::u16string> fields;
  std::size_t at = 0;
  while (at < record.size()) {
    const std::size_t start = record.find_first_not_of(u'\t', at);
    if (start == std::u16string_view::npos) break;
    std::size_t end = record.find(u'\t', start);
    if (end == std::u16string_view::npos) end = record.size();
    fields.push_back(Trimmed(record.substr(start, end - start)));
    at = end;
  }
  return fields;
}

void SortRowOrder(std::vector<std::int32_t>& order, const RowCompare& compare) {
  if (order.size() > 1) OrderSorter(compare, order).Sort(0, static_cast<std::ptrdiff_t>(order.size()) - 1, 1);
}

void ParseMainSheetLine(std::u16string_view record, CDriverSheetLine& line, const SheetCellPlace& place) {
  const std::vector<std::u16string> fields = MainSheetRecordFields(record);
  const auto field = [&fields](std::size_t index) { return std::u16string_view(fields[index]); };
  const std::size_t count = fields.size();
  if (count > 0) line.tag = SheetCellTag(field(0), &place);
  if (count > 1) line.station = field(1);
  if (count > 2) line.address = field(2);
  if (count > 3) line.access = WideAtol(field(3));
  if (count > 4) line.readMode = WideAtol(field(4));
  if (count > 5) line.scale1 = WideToDouble(field(5));
  if (count > 6) line.scale2 = WideToDouble(field(6));
}

void ReadMainSheetFile(std::u16string_view task, std::u16string_view path, CDriverMainSheet& sheet, std::size_t virtualLines, void* workBuffer,
                       std::size_t lineBufferSize, std::vector<std::u16string>* tagNames) {
  sheet.Clear();
  if (tagNames != nullptr) tagNames->clear();
  MainSheetFile file(task, path, lineBufferSize);
  sheet.firstValue = file.Number();
  sheet.description = file.Line();
  const std::u16string expression = file.Line();
  std::u16string why;
  if (MTCompileUnlogged(expression.c_str(), workBuffer, kMainSheetWorkBufferSize, why) != 0) {
    LogSheetMistake(LogLevel::Error, file.Place(),
                    SheetExpressionMistake(expression, why, u"the sheet has no disable expression"));
    // A failed compile is replaced by an empty expression whose first 16 bits hold its own size,
    // so the steps below need no special case.
    std::memset(workBuffer, 0, kEmptyExpressionSize);
    *static_cast<std::uint16_t*>(workBuffer) = kEmptyExpressionSize;
  }
  // The clamp keeps the copy inside the work buffer whatever length the compiled code states.
  const auto length = std::clamp<std::size_t>(static_cast<std::size_t>(CompiledLength(workBuffer)),
                                              kEmptyExpressionSize, kMainSheetWorkBufferSize);
  const auto* code = static_cast<const std::uint8_t*>(workBuffer);
  sheet.disableExpression.assign(code, code + length);
  sheet.readCompleted = file.Tag();
  sheet.readStatus = file.Tag();
  sheet.writeCompleted = file.Tag();
  sheet.writeStatus = file.Tag();
  sheet.rangeScaling = file.Number() != 0 ? 1 : 0;
  sheet.rawLow = WideToDouble(file.Line());
  sheet.rawHigh = WideToDouble(file.Line());
  const int declared = std::max(file.Number(), 0);
  // Grown record by record, since the declared count comes from the file and may be far larger
  // than what follows.
  std::vector<CDriverSheetLine> lines;
  for (int i = 0; i < declared; ++i) {
    const std::u16string record = file.Line();
    if (file.AtEnd()) {
      // Lines the file does not hold would be empty lines of no use: they are not made.
      LogLine(LogLevel::Warning, FormatWide(u"%s: %d lines are declared, the file holds %d", path, declared, i));
      break;
    }
    lines.emplace_back();
    ParseMainSheetLine(record, lines.back(), file.Place());
    // The line keeps only the resolved tag, so the written name is split out again. A record
    // without fields adds an empty name, which keeps the names in step with the lines.
    if (tagNames != nullptr) {
      const std::vector<std::u16string> fields = MainSheetRecordFields(record);
      tagNames->push_back(fields.empty() ? std::u16string() : fields.front());
    }
  }
  lines.resize(lines.size() + virtualLines);
  for (std::size_t i = 0; i < lines.size(); ++i) lines[i].position = static_cast<std::int32_t>(i);
  // The sizes are taken before the move below empties `lines`.
  sheet.lineCount = static_cast<std::int32_t>(lines.size());
  sheet.onScreen.assign(lines.size(), 0);
  sheet.lines = std::move(lines);
}

std::vector<std::int32_t> OrderMainSheet(CDriverMainSheet& sheet, bool sorted, const LineAddressCompare& compare) {
  std::vector<std::int32_t> order(sheet.lines.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int32_t>(i);
  if (sorted) {
    SortRowOrder(order, [&sheet, &compare](std::int32_t a, std::int32_t b) {
      const CDriverSheetLine& lineA = sheet.lines[static_cast<std::size_t>(a)];
      const CDriverSheetLine& lineB = sheet.lines[static_cast<std::size_t>(b)];
      if (lineA.station.view() == lineB.station.view() && lineA.address.view() == lineB.address.view()) return 0;
      return compare(lineA, lineB);
    });
  }
  for (std::size_t place = 0; place < order.size(); ++place)
    sheet.lines[static_cast<std::size_t>(order[place])].position = static_cast<std::int32_t>(place);
  return order;
}

}  // namespace zorvik
