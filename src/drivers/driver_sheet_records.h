// What a driver reads and writes, in memory: the records of the numbered driver worksheets
// (one DriverSheetRecord per sheet, one DriverSheetItem per line), the main sheet read from
// the driver's ".QXM" file (CDriverMainSheet of CDriverSheetLine), and the read blocks that
// the main sheet's lines are compiled into (CDriverReadBlock).
//
// Threads: built and changed on the driver task's thread at start-up and at a communication
// restart only; the hosts' worker threads and the driver callbacks read them in between.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/math_value.h"
#include "util/wide_string_holder.h"

namespace zorvik {

class CDrvDLL;

// Driver worksheet header fields and body columns (their type letters, in order).
inline constexpr char16_t kDriverHeaderLetters[] = u"STVTTTVTTSSIIFF";
inline constexpr char16_t kDriverBodyLetters[] = u"TBFF";
inline constexpr char16_t kDriverSheetExtension[] = u".drv";
inline constexpr int kDriverHeaderFields = 15;
inline constexpr int kDriverReadTriggerField = 1;
inline constexpr int kDriverReadWhenIdleField = 2;
inline constexpr int kDriverReadCompletedField = 3;
inline constexpr int kDriverReadStatusField = 4;
inline constexpr int kDriverWriteTriggerField = 5;
inline constexpr int kDriverWriteOnTagChangeField = 6;
inline constexpr int kDriverWriteCompletedField = 7;
inline constexpr int kDriverWriteStatusField = 8;
inline constexpr int kDriverStationField = 9;
inline constexpr int kDriverHeaderField = 10;
inline constexpr int kDriverPriorityField = 11;
inline constexpr int kDriverScalingField = 12;
inline constexpr int kDriverRawLowField = 13;
inline constexpr int kDriverRawHighField = 14;

// A worksheet cell's value as its type letter made it, or the type's zero without a cell.
template <typename T>
T DriverCellValue(const void* cell) {
  return cell ? *static_cast<const T*>(cell) : T{};
}
// Sheet numbers a driver task can know: 0 to 9999.
inline constexpr int kDriverSheetNumbers = 10000;

// Line access and read modes.
inline constexpr std::int32_t kAccessRead = 0;
inline constexpr std::int32_t kAccessWrite = 1;
inline constexpr std::int32_t kAccessReadWrite = 2;
inline constexpr std::int32_t kReadOnScreen = 0;
inline constexpr std::int32_t kReadAlways = 1;
inline constexpr std::int32_t kReadWhenUsed = 2;
inline constexpr std::int32_t kReadNever = 3;

struct DriverSheetRecord {
  // Header fields 1 to 10 (read trigger ... header), owned by the worksheet's cells.
  std::array<const void*, 10> fields{};
  std::uint8_t rangeScaling = 0;
  double rawLow = 0;
  double rawHigh = 0;
};

struct DriverSheetItem {
  const TagAddressKey* tag = nullptr;
  const void* address = nullptr;  // the cell's text
  double scale1 = 0;
  double scale2 = 0;
};

struct CDriverSheetLine {
  TagAddressKey tag{};
  CWideStringHolder<32> station;
  CWideStringHolder<32> address;
  std::int32_t access = kAccessRead;
  std::int32_t readMode = kReadOnScreen;
  double scale1 = 0;
  double scale2 = 0;
  std::int32_t position = 0;  // the line's place in the main-sheet order
  std::int32_t queued = 0;    // a read or write of the line is on its way
};

// The compiled disable expression of the main sheet: the 4-byte empty form means none.
inline constexpr std::size_t kEmptyExpressionSize = 4;

class CDriverMainSheet {
 public:
  CDriverMainSheet();
  virtual ~CDriverMainSheet() = default;

  // Back to no lines, no expression (the empty form) and zero tags; the loaded flag stays.
  void Clear();
  // Whether the disable expression is more than the empty form (and so is evaluated).
  bool HasDisableExpression() const { return disableExpression.size() > kEmptyExpressionSize; }

  std::uint8_t loaded = 0;
  std::int32_t firstValue = 0;
  CWideStringHolder<64> description;
  std::vector<std::uint8_t> disableExpression;
  TagAddressKey readStatus{};
  TagAddressKey readCompleted{};
  TagAddressKey writeStatus{};
  TagAddressKey writeCompleted{};
  std::uint8_t rangeScaling = 0;
  double rawLow = 0;
  double rawHigh = 0;
  std::int32_t lineCount = 0;
  std::vector<CDriverSheetLine> lines;
  std::vector<std::uint16_t> onScreen;
};

class CDriverReadBlock {
 public:
  CDriverReadBlock() = default;
  CDriverReadBlock(const CDriverReadBlock&) = delete;
  // Copies the flag, number, trigger, station, header and the three text arrays, and appends
  // the other block's write-state records, hosts and lines (blocks are assigned into empty ones).
  CDriverReadBlock& operator=(const CDriverReadBlock& other);
  // Frees what the block owns; the lines belong to the main sheet.
  virtual ~CDriverReadBlock() = default;

  std::uint8_t readBlock = 1;
  std::int32_t number = -1;
  std::vector<CWideStringHolder<32>> itemStations;
  std::vector<CWideStringHolder<32>> itemHeaders;
  std::vector<std::unique_ptr<WriteStateRecord>> writeStates;
  TagAddressKey trigger{};
  CWideStringHolder<32> station;
  CWideStringHolder<32> header;
  std::vector<CDrvDLL*> hosts;
  std::vector<CDriverSheetLine*> lines;
  std::vector<CWideStringHolder<32>> itemAddresses;
};

}  // namespace zorvik
