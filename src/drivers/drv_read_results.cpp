#include "drivers/drv_read_results.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>
#include <string>

#include "core/exception_record.h"
#include "drivers/driver_sheet_records.h"
#include "drivers/drv_work_task.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_tags.h"
#include "util/file_time.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kExceptionBufferChars = 1024;

struct LineScaling {
  bool range = false;
  double defaultRawLow = 0;
  double defaultRawHigh = 0;
  double scale1 = 0;
  double scale2 = 0;
  // A group read writes a factor-scaled number with a fraction as its text; an unsolicited
  // read writes it as a number.
  bool fractionAsText = true;
};

std::u16string HeldText(const CDrvValue& value) {
  const char16_t* text = value.value.text;
  return std::u16string(text, std::find(text, text + kDrvStringChars, u'\0'));
}

std::u16string ValueText(const CDrvValue& value) {
  if (value.type == kDrvTypeString) return HeldText(value);
  return value.value.longText ? std::u16string(value.value.longText) : std::u16string();
}

std::u16string ScaledText(double v) {
  std::u16string text = FormatWide(u"%f", v);
  if (text.size() > static_cast<std::size_t>(kDrvStringChars)) text.resize(kDrvStringChars);
  return text;
}

TagAddressKey WithField(TagAddressKey key, std::uint16_t field) {
  key.field = static_cast<std::uint16_t>((key.field & ~kFieldMask) | field);
  return key;
}

bool HasFraction(double v) {
  return !(v >= static_cast<double>(INT32_MIN) && v <= static_cast<double>(INT32_MAX)) || std::trunc(v) != v;
}

// The number or text the tag receives. False when there is nothing to write.
bool ScaleValue(const CDrvValue& value, const LineScaling& scaling, const TagAddressKey& tag, std::int32_t& type,
                double& number, std::u16string& text) {
  type = value.type;
  switch (type) {
    case kDrvTypeBoolean:
    case kDrvTypeInteger:
      number = value.value.integer;
      break;
    case kDrvTypeReal:
      number = value.value.real;
      break;
    case kDrvTypeString:
    case kDrvTypeLongString:
      text = ValueText(value);
      number = WideToDouble(text);
      break;
    default:
      return false;
  }
  const bool isText = type == kDrvTypeString || type == kDrvTypeLongString;
  if (!scaling.range) {
    if (scaling.scale1 == 0 && scaling.scale2 == 0) return true;
    if (scaling.scale1 != 0) number /= scaling.scale1;
    number += scaling.scale2;
    if ((scaling.fractionAsText && HasFraction(number)) || isText) {
      type = kDrvTypeString;
      text = ScaledText(number);
    }
    return true;
  }
  double rawLow = scaling.scale1;
  double rawHigh = scaling.scale2;
  if (rawLow == 0 && rawHigh == 0) {
    rawLow = scaling.defaultRawLow;
    rawHigh = scaling.defaultRawHigh;
  }
  const double rawSpan = rawHigh - rawLow;
  if (rawSpan == 0) return true;
  double engLow = 0;
  double engHigh = 0;
  CVReadDouble(WithField(tag, kFieldRangeLow), engLow);
  CVReadDouble(WithField(tag, kFieldRangeHigh), engHigh);
  const double engSpan = engHigh - engLow;
  if (engSpan == 0) return true;
  number = (number - rawLow) * engSpan / rawSpan + engLow;
  if (isText) text = ScaledText(number);
  return true;
}

// A stamp the zone cannot convert is taken as now rather than dropping the value.
FileTime StampToUtc(const CDrvValue& value) {
  FileTime utc;
  if (!LocalFileTimeToFileTime(FileTime::FromParts(value.timeStamp.lowDateTime, value.timeStamp.highDateTime), utc))
    return GetSystemTimeAsFileTime();
  return utc;
}

class DatabaseLock {
 public:
  DatabaseLock() { CVDatabaseLock(); }
  ~DatabaseLock() { CVDatabaseUnlock(); }
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
};

// Scales and writes one value; `pendingGroup`/`pendingLine` name the line in the pending list.
int UpdateTag(IDrvWorkTask& task, const TagAddressKey& tag, const CDrvValue& value, const LineScaling& scaling,
              std::int32_t pendingGroup, std::int32_t pendingLine, bool force) {
  if (tag.tag == 0 || value.type == kDrvTypeNone) return 0;
  std::int32_t type = kDrvTypeNone;
  double number = 0;
  std::u16string text;
  const bool write = ScaleValue(value, scaling, tag, type, number, text);
  std::lock_guard taskLock(task.TaskLock());
  DatabaseLock databaseLock;
  if (!force && task.IsWritePending(pendingGroup, pendingLine)) return 1;
  if (!write) return 1;
  const FileTime utc = StampToUtc(value);
  if (type == kDrvTypeString || type == kDrvTypeLongString)
    CVWriteStringEx(tag, text, value.quality, utc, task.TaskId());
  else
    CVWriteDoubleEx(tag, number, value.quality, utc, task.TaskId());
  return 1;
}

int UpdateLine(IDrvWorkTask& task, std::int32_t group, std::int32_t lineIndex, const DriverSheetRecord& header,
               const DriverSheetItem& line, const CDrvValue& value, bool force) {
  if (!line.tag) return 0;
  const LineScaling scaling{header.rangeScaling != 0, header.rawLow, header.rawHigh, line.scale1, line.scale2};
  return UpdateTag(task, *line.tag, value, scaling, group, lineIndex, force);
}

int UpdateVirtualLine(const CDriverSheetLine& line, const CDrvValue& value, IDrvWorkTask& task) {
  if (line.access == kAccessWrite) return 0;
  const CDriverMainSheet& sheet = task.MainSheet();
  const LineScaling scaling{sheet.rangeScaling != 0, sheet.rawLow, sheet.rawHigh, line.scale1, line.scale2};
  return UpdateTag(task, line.tag, value, scaling, -1, line.position, false);
}

void RecordException(std::u16string_view text) {
  if (!RecordCaughtException(text, kExceptionBufferChars)) CVTrace(text);
}

}  // namespace

int RdUpdateValue(IDrvWorkTask& task, std::int32_t group, std::int32_t lineIndex, const DriverSheetRecord& header,
                  const DriverSheetItem& line, const CDrvValue& value, bool force) {
  return UpdateLine(task, group, lineIndex, header, line, value, force);
}

int RdUpdateUnsolicitedValue(IDrvWorkTask& task, std::int32_t group, std::int32_t lineIndex,
                             const DriverSheetRecord& header, const DriverSheetItem& line, const CDrvValue& value) {
  if (!line.tag) return 0;
  const LineScaling scaling{header.rangeScaling != 0, header.rawLow, header.rawHigh, line.scale1, line.scale2, false};
  return UpdateTag(task, *line.tag, value, scaling, group, lineIndex, false);
}

void RdUpdateValues(IDrvWorkTask& task, std::int32_t group, std::int32_t count, const DriverSheetRecord& header,
                    const DriverSheetItem* lines, const CDrvValue* values) {
  if (group == -1 || !lines || !values) return;
  try {
    for (std::int32_t i = 0; i < count; ++i) UpdateLine(task, group, i, header, lines[i], values[i], false);
  } catch (...) {
    RecordException(
        FormatWide(u"Exception in Driver '%s' :: RdUpdateValues :: Group '%d'", task.DriverName(), group + 1));
  }
}

int RdUpdateValue2(const CDriverSheetLine& line, const CDrvValue& value, IDrvWorkTask& task) {
  return UpdateVirtualLine(line, value, task);
}

void RdUpdateValues2(IDrvWorkTask& task, const CDriverReadBlock& block, std::int32_t count, const CDrvValue* values) {
  if (!values) return;
  try {
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), block.lines.size());
    for (std::size_t i = 0; i < n; ++i)
      if (block.lines[i]) UpdateVirtualLine(*block.lines[i], values[i], task);
  } catch (...) {
    RecordException(FormatWide(u"Exception in Driver '%s' :: RdUpdateValues2", task.DriverName()));
  }
}

}  // namespace zorvik
