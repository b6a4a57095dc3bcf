// The run-time log lines that the work items write for every driver call when the driver log
// categories are on (1 reads, 2 writes, 7 adds the thread id), and the dump of a compiled read
// block as a worksheet-like text file "Dump\<driver><NNN>.DRV" in the project's web folder.
#pragma once

#include <cstdint>
#include <string_view>

#include "drivers/drv_interface.h"

namespace zorvik {

class CDriverReadBlock;
class IDrvWorkTask;
struct CDriverSheetLine;

// Trace codes of the calls of worksheet groups.
enum : std::int32_t {
  kTraceReadStart = 0x400,
  kTraceReadFinish = 0x401,
  kTraceWriteItemStart = 0x402,
  kTraceWriteItemFinish = 0x403,
  kTraceWriteGroupStart = 0x404,
  kTraceWriteGroupFinish = 0x405,
  kTraceWriteGroupLines = 0x406,
};
// Trace codes of the calls of main-sheet read blocks and lines.
enum : std::int32_t {
  kTraceBlockReadStart = 0x408,
  kTraceBlockReadFinish = 0x409,
  kTraceLineWriteStart = 0x40F,
  kTraceLineWriteFinish = 0x410,
};

// A value as the trace lines show it: "%ld" for Booleans and integers, "%f" for reals, texts
// as they stand.
std::u16string DrvValueText(const CDrvValue& value);

// `group` zero-based (-1: no group number in the line); `value` null for none.
void TraceDriverCall(const IDrvWorkTask& task, std::int32_t code, std::u16string_view station,
                     std::u16string_view header, std::u16string_view address, const CDrvValue* value,
                     std::int32_t result, std::int32_t group, std::int32_t attempt);

// A read code names the block read; a write code the main-sheet line written (null: none).
void TraceBlockCall(const IDrvWorkTask& task, std::int32_t code, std::int32_t result, const CDriverReadBlock* block,
                    const CDriverSheetLine* line, const CDrvValue* value, std::int32_t attempt);

// Writes the block's dump when `enabled` ([Options] DumpDriverSheets); a file that cannot be
// created is skipped.
void DumpReadBlock(bool enabled, std::u16string_view driverName, std::int32_t blockNumber,
                   const CDriverReadBlock& block);

}  // namespace zorvik
