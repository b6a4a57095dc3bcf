#include "drivers/drv_read_results.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "core/exception_record.h"
#include "drivers/driver_sheet_records.h"
#include "drivers/drv_work_task.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_tags.h"
#include "util/file_time.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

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

// The driver's local stamps into UTC. The conversion works on whole seconds, so every stamp
// of one local second moves by the same amount: the values of one read, stamped within the
// same second, cost one conversion. A stamp the zone cannot convert is taken as now rather
// than dropping the value.
class StampConverter {
 public:
  FileTime ToUtc(const CDrvValue& value) {
    const FileTime local = FileTime::FromParts(value.timeStamp.lowDateTime, value.timeStamp.highDateTime);
    const std::uint64_t second = local.ticks / kFileTimeTicksPerSecond;
    if (m_known && second == m_second) return FileTime{local.ticks + m_shift};
    FileTime utc;
    if (!LocalFileTimeToFileTime(local, utc)) return GetSystemTimeAsFileTime();
    m_known = true;
    m_second = second;
    m_shift = utc.ticks - local.ticks;  // modulo 2^64: adds a negative shift too
    return utc;
  }

 private:
  bool m_known = false;
  std::uint64_t m_second = 0;
  std::uint64_t m_shift = 0;
};

// A value scaled and its stamp in UTC, made before the locks are taken.
struct ReadyValue {
  bool write = false;
  std::int32_t type = kDrvTypeNone;
  double number = 0;
  std::u16string text;
  FileTime utc;
};

// False when there is nothing to do for the line (no tag, no value).
bool PrepareValue(const TagAddressKey& tag, const CDrvValue& value, const LineScaling& scaling, StampConverter& stamps,
                  ReadyValue& ready) {
  if (tag.tag == 0 || value.type == kDrvTypeNone) return false;
  ready.write = ScaleValue(value, scaling, tag, ready.type, ready.number, ready.text);
  if (ready.write) ready.utc = stamps.ToUtc(value);
  return true;
}

// Under the task lock and the database lock; `pendingGroup`/`pendingLine` name the line in
// the pending list.
void WriteReadyValue(IDrvWorkTask& task, const TagAddressKey& tag, const ReadyValue& ready, std::int32_t pendingGroup,
                     std::int32_t pendingLine, bool force, std::uint16_t quality) {
  if (!force && task.IsWritePending(pendingGroup, pendingLine)) return;
  if (!ready.write) return;
  if (ready.type == kDrvTypeString || ready.type == kDrvTypeLongString)
    CVWriteStringEx(tag, ready.text, quality, ready.utc, task.TaskId());
  else
    CVWriteDoubleEx(tag, ready.number, quality, ready.utc, task.TaskId());
}

// The task lock, then the database lock: one taking serves a whole group read, so that hosts
// reading at once meet on them once per group, not once per line.
class WriteLocks {
 public:
  explicit WriteLocks(IDrvWorkTask& task) : m_task(task.TaskLock()) { CVDatabaseLock(); }
  ~WriteLocks() { CVDatabaseUnlock(); }
  WriteLocks(const WriteLocks&) = delete;
  WriteLocks& operator=(const WriteLocks&) = delete;

 private:
  std::lock_guard<CriticalSection> m_task;
};

// Scales and writes one value.
int UpdateTag(IDrvWorkTask& task, const TagAddressKey& tag, const CDrvValue& value, const LineScaling& scaling,
              std::int32_t pendingGroup, std::int32_t pendingLine, bool force) {
  ReadyValue ready;
  StampConverter stamps;
  if (!PrepareValue(tag, value, scaling, stamps, ready)) return 0;
  WriteLocks locks(task);
  WriteReadyValue(task, tag, ready, pendingGroup, pendingLine, force, value.quality);
  return 1;
}

LineScaling SheetScaling(const DriverSheetRecord& header, const DriverSheetItem& line) {
  return {header.rangeScaling != 0, header.rawLow, header.rawHigh, line.scale1, line.scale2};
}

LineScaling MainScaling(const CDriverSheetLine& line, IDrvWorkTask& task) {
  const CDriverMainSheet& sheet = task.MainSheet();
  return {sheet.rangeScaling != 0, sheet.rawLow, sheet.rawHigh, line.scale1, line.scale2};
}

// One line of a group read, prepared and waiting for the locks.
struct GroupValue {
  const TagAddressKey* tag = nullptr;
  std::int32_t pendingGroup = -1;
  std::int32_t pendingLine = -1;
  std::uint16_t quality = 0;
  ReadyValue ready;
};

// Every value of a group read is scaled and converted first, then all are written under one
// taking of the locks, in line order.
void WriteGroup(IDrvWorkTask& task, const std::vector<GroupValue>& group) {
  if (group.empty()) return;
  WriteLocks locks(task);
  for (const GroupValue& line : group)
    if (line.ready.write)
      WriteReadyValue(task, *line.tag, line.ready, line.pendingGroup, line.pendingLine, false, line.quality);
}

void RecordException(std::u16string_view text) {
  if (!RecordCaughtException(text, kDriverExceptionChars)) CVTrace(text);
}

}  // namespace

int RdUpdateValue(IDrvWorkTask& task, std::int32_t group, std::int32_t lineIndex, const DriverSheetRecord& header,
                  const DriverSheetItem& line, const CDrvValue& value, bool force) {
  if (!line.tag) return 0;
  return UpdateTag(task, *line.tag, value, SheetScaling(header, line), group, lineIndex, force);
}

int RdUpdateUnsolicitedValue(IDrvWorkTask& task, std::int32_t group, std::int32_t lineIndex,
                             const DriverSheetRecord& header, const DriverSheetItem& line, const CDrvValue& value) {
  if (!line.tag) return 0;
  LineScaling scaling = SheetScaling(header, line);
  scaling.fractionAsText = false;
  return UpdateTag(task, *line.tag, value, scaling, group, lineIndex, false);
}

void RdUpdateValues(IDrvWorkTask& task, std::int32_t group, std::int32_t count, const DriverSheetRecord& header,
                    const DriverSheetItem* lines, const CDrvValue* values) {
  if (group == -1 || !lines || !values) return;
  try {
    std::vector<GroupValue> prepared;
    prepared.reserve(static_cast<std::size_t>(std::max(count, 0)));
    StampConverter stamps;
    for (std::int32_t i = 0; i < count; ++i) {
      if (!lines[i].tag) continue;
      GroupValue& line = prepared.emplace_back(GroupValue{lines[i].tag, group, i, values[i].quality, {}});
      if (!PrepareValue(*line.tag, values[i], SheetScaling(header, lines[i]), stamps, line.ready)) prepared.pop_back();
    }
    WriteGroup(task, prepared);
  } catch (...) {
    RecordException(
        FormatWide(u"Exception in Driver '%s' :: RdUpdateValues :: Group '%d'", task.DriverName(), group + 1));
  }
}

int RdUpdateValue2(const CDriverSheetLine& line, const CDrvValue& value, IDrvWorkTask& task) {
  if (line.access == kAccessWrite) return 0;
  return UpdateTag(task, line.tag, value, MainScaling(line, task), -1, line.position, false);
}

void RdUpdateValues2(IDrvWorkTask& task, const CDriverReadBlock& block, std::int32_t count, const CDrvValue* values) {
  if (!values) return;
  try {
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), block.lines.size());
    std::vector<GroupValue> prepared;
    prepared.reserve(n);
    StampConverter stamps;
    for (std::size_t i = 0; i < n; ++i) {
      const CDriverSheetLine* line = block.lines[i];
      if (!line || line->access == kAccessWrite) continue;
      GroupValue& ready = prepared.emplace_back(GroupValue{&line->tag, -1, line->position, values[i].quality, {}});
      if (!PrepareValue(line->tag, values[i], MainScaling(*line, task), stamps, ready.ready)) prepared.pop_back();
    }
    WriteGroup(task, prepared);
  } catch (...) {
    RecordException(FormatWide(u"Exception in Driver '%s' :: RdUpdateValues2", task.DriverName()));
  }
}

}  // namespace zorvik
