// The legacy driver task's trace lines of its read and write steps (log categories 1 and 2):
// a start step only when it failed, a finish step always.
#include "core/resource_strings.h"
#include "drivers/driver_task.h"
#include "drivers/drv_traces.h"
#include "drivers/legacy/legacy_driver_task.h"
#include "platform/corelib/corelib.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Writes one log line for a step of a read or write, for worksheets through TraceGroupStep and for
// virtual groups through TraceVirtualStep. Both return early while LogOn finds neither category
// on, then let TraceOf sort the message id into start or finish and decide with the status. The
// text comes from the arguments and from the task's state at that moment: the retry counters,
// m_values[0] and, for a virtual read, m_currentGroup. A caller therefore has to trace before it
// resets a counter or starts another step.
enum class StepTrace { kNone, kWhenFailed, kAlways };

// Finish ids are searched first, so an id in both lists would count as a finish; an id in neither
// gives kNone. A start id with status 0 gives kNone, the same id with status 5 gives kWhenFailed.
// The callers only test for kNone.
StepTrace TraceOf(std::uint32_t messageId, std::initializer_list<std::uint32_t> starts,
                  std::initializer_list<std::uint32_t> finishes, std::int32_t status) {
  for (const std::uint32_t id : finishes)
    if (id == messageId) return StepTrace::kAlways;
  for (const std::uint32_t id : starts)
    if (id == messageId) return status != 0 ? StepTrace::kWhenFailed : StepTrace::kNone;
  return StepTrace::kNone;
}

}  // namespace

bool CLegacyDriverTask::LogOn() const { return CVGetLogDebug(1) != 0 || CVGetLogDebug(2) != 0; }


void CLegacyDriverTask::TraceGroupStep(std::uint32_t messageId, std::u16string_view address, std::int32_t status,
                                       int sheet) {
  // The index is zero-based, and its sign is tested before the cast because a negative number
  // would become a huge size.
  if (!LogOn() || sheet < 0 || static_cast<std::size_t>(sheet) >= m_sheetRecords.size()) return;
  if (TraceOf(messageId, {UM_DRV_READ_SHEET, UM_DRV_WRITE_ITEM, UM_DRV_WRITE_SHEET, kWriteStateMessage},
              {CV_DRV_RDGROUP_FINISH, CV_DRV_WRITEM_FINISH, CV_DRV_WRGROUP_FINISH, CV_DRV_WRGROUP_DONE},
              status) == StepTrace::kNone)
    return;
  // The item write is the default; it covers UM_DRV_WRITE_ITEM, kWriteStateMessage and
  // CV_DRV_WRITEM_FINISH.
  std::u16string_view kind = u" Write item: ";
  RetryKind retries = kItemWriteRetries;
  if (messageId == UM_DRV_READ_SHEET || messageId == CV_DRV_RDGROUP_FINISH) {
    kind = u" Read group: ";
    retries = kReadRetries;
  } else if (messageId == UM_DRV_WRITE_SHEET || messageId == CV_DRV_WRGROUP_FINISH ||
             messageId == CV_DRV_WRGROUP_DONE) {
    kind = u" Write group: ";
    retries = kGroupWriteRetries;
  }
  const LegacySheetRecord& record = m_sheetRecords[static_cast<std::size_t>(sheet)];
  std::u16string line = m_name + u" " + std::u16string(kind) + Evaluate(record.station, kExpressionChars) + u"," +
                        Evaluate(record.header, kExpressionChars);
  // The retry kind doubles as the mark of an item write, which alone has one address and one value
  // to show.
  if (retries == kItemWriteRetries) {
    line += u",";
    line += address;
    if (!m_values.empty()) line += u" Value: " + DrvValueText(m_values[0]);
  }
  if (m_retries[retries] != 0) line += FormatWide(u" (Retry %d)", static_cast<int>(m_retries[retries]));
  // Sheets are logged from one, so index 0 appears as 1.
  line += u" > " + FormatStatus(status) + u" " + LoadResourceString(282) + FormatWide(u"%d)", sheet + 1);
  CVTrace(line);
}

void CLegacyDriverTask::TraceVirtualStep(std::uint32_t messageId, std::int32_t status, int entry) {
  if (!LogOn()) return;
  if (TraceOf(messageId, {UM_DRV_READ_BLOCK, UM_DRV_WRITE_MAIN_ITEM, kWriteStateMessage},
              {CV_DRV_RDGROUP_FINISH2, CV_DRV_WRITEM_FINISH2}, status) == StepTrace::kNone)
    return;
  std::u16string line = std::u16string(SheetPrefix()) + u" ";
  RetryKind retries = kItemWriteRetries;
  if (messageId == UM_DRV_READ_BLOCK || messageId == CV_DRV_RDGROUP_FINISH2) {
    // A read is found through m_currentGroup, so entry has no effect here. The group can be gone
    // after a rebuild, and then there is nothing to log.
    const LegacyVirtualGroup* group = ReadGroup(m_currentGroup);
    if (group == nullptr || group->rows.empty()) return;
    const auto address = [this, group](std::size_t k) -> const std::u16string& {
      return m_sheetData.rows[static_cast<std::size_t>(group->rows[k])].address;
    };
    line += group->rows.size() == 1 ? u" Read Item " : u" Read Block ";
    line += u"- Station: " + group->station + u", Address: " + address(0);
    // Only the ends of a block are named: rows A, B and C give "A to C".
    if (group->rows.size() > 1) line += u" to " + address(group->rows.size() - 1);
    retries = kReadRetries;
  } else {
    const LegacyVirtualGroup* group = WriteGroup();
    // entry counts places in the write group, not sheet rows; written.row leads from there to the
    // row and its address.
    if (group == nullptr || entry < 0 || static_cast<std::size_t>(entry) >= group->entries.size()) return;
    const LegacyVirtualGroup::WriteEntry& written = group->entries[static_cast<std::size_t>(entry)];
    line += u" Write Item - Station: " + written.station + u", Address: " +
            m_sheetData.rows[static_cast<std::size_t>(written.row)].address + u", ";
    if (!m_values.empty()) line += u"Value: " + DrvValueText(m_values[0]);
  }
  if (m_retries[retries] != 0) line += FormatWide(u" (Retry %d)", static_cast<int>(m_retries[retries]));
  line += u" > " + FormatStatus(status);
  CVTrace(line);
}

}  // namespace zorvik
