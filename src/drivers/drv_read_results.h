// Read results into tags: the values a driver left in the host's value buffer after a
// successful group read go into the tags database, each scaled by its line, with the driver's
// quality and time stamp, in the name of the driver task. A line whose write is still waiting
// or running keeps the value being written.
//
// Values are scaled and their stamps converted before any lock; then each tag is written under
// the task lock and then the core library's database lock, taken once per call (a group read
// takes them once for all its lines). A long text (type 4) is read, never written through: a range-scaled
// one is written from a text of our own.
#pragma once

#include <cstdint>

#include "drivers/drv_interface.h"

namespace zorvik {

class CDriverReadBlock;
class IDrvWorkTask;
struct CDriverSheetLine;
struct DriverSheetItem;
struct DriverSheetRecord;

// A worksheet line; `force` writes also over a pending write. 0 when nothing was to be done
// (no tag, no value), 1 when written or skipped for a pending write.
int RdUpdateValue(IDrvWorkTask& task, std::int32_t group, std::int32_t lineIndex, const DriverSheetRecord& header,
                  const DriverSheetItem& line, const CDrvValue& value, bool force);
// A worksheet line of an unsolicited read: as RdUpdateValue without force, except that a
// factor-scaled number stays a number.
int RdUpdateUnsolicitedValue(IDrvWorkTask& task, std::int32_t group, std::int32_t lineIndex,
                             const DriverSheetRecord& header, const DriverSheetItem& line, const CDrvValue& value);
// Every line of a worksheet group read (group -1: none), inside the guard that ends the loop
// at an exception.
void RdUpdateValues(IDrvWorkTask& task, std::int32_t group, std::int32_t count, const DriverSheetRecord& header,
                    const DriverSheetItem* lines, const CDrvValue* values);

// A main-sheet line, scaled by the main sheet; a write-only line is skipped (0).
int RdUpdateValue2(const CDriverSheetLine& line, const CDrvValue& value, IDrvWorkTask& task);
void RdUpdateValues2(IDrvWorkTask& task, const CDriverReadBlock& block, std::int32_t count, const CDrvValue* values);

}  // namespace zorvik
