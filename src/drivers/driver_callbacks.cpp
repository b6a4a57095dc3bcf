// The driver's callbacks into its task (IDriverTaskInterface): a driver reads and writes the
// tags of its groups and items on its own, from whatever thread it likes, one call at a time.
#include <algorithm>
#include <iterator>
#include <mutex>

#include "core/resource_strings.h"
#include "drivers/drv_call_texts.h"
#include "drivers/drv_read_results.h"
#include "drivers/drv_work_items.h"
#include "drivers/driver_task.h"
#include "platform/corelib/corelib.h"
#include "platform/win/clock.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Clears the busy flag however the callback's work is left.
class CallbackScope {
 public:
  // Takes over a flag that EnterCallback has already set. Create it only after EnterCallback
  // returned true, otherwise its end would clear the flag of another callback that is still
  // running. The callbacks declare it before their task lock, so the task lock is released first
  // and the flag cleared last.
  CallbackScope(std::mutex& lock, bool& busy) : m_lock(lock), m_busy(busy) {}
  ~CallbackScope() {
    std::lock_guard guard(m_lock);
    m_busy = false;
  }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  std::mutex& m_lock;
  bool& m_busy;
};

// Counts from one where the callbacks count from zero: group 0, item 1 reads "(group:1, item:2)".
std::u16string Description(const char16_t* operation, std::int32_t group, std::int32_t item) {
  return FormatWide(u"%s (group:%d, item:%d)", std::u16string_view(operation), group + 1, item + 1);
}

}  // namespace

// The driver must hand back the very pointer it was given. A copy of the interface alone would
// have no task behind it.
CDriverTask& CDriverTask::FromInterface(IDriverTaskInterface* self) {
  // The interface is the first member of the record that names the task.
  return *reinterpret_cast<CallbackInterface*>(self)->task;
}

// The entries are matched by position, so their order must follow the members of the table type.
const IDriverTaskInterfaceTable CDriverTask::kCallbackTable{
    [](IDriverTaskInterface* self, std::int32_t group, std::int32_t item, CDrvValue* value) {
      return FromInterface(self).ReadItemValue(group, item, value);
    },
    [](IDriverTaskInterface* self, std::int32_t group, std::int32_t item, CDrvValue* value) {
      return FromInterface(self).WriteItemValue(group, item, value);
    },
    [](IDriverTaskInterface* self, std::int32_t group, std::int32_t item, std::int32_t quality) {
      return FromInterface(self).SetItemQuality(group, item, quality);
    },
    [](IDriverTaskInterface* self, std::int32_t group, std::int32_t item, const DrvFileTime* timeStamp) {
      return FromInterface(self).SetItemTimeStamp(group, item, timeStamp);
    },
};

// Claims the busy flag for one callback. A refusal at the start is answered at once, while a
// running callback is waited for in steps up to a fixed number of tries. After true the caller
// must clear the flag again, which CallbackScope does.
bool CDriverTask::EnterCallback(std::u16string_view description) {
  std::unique_lock guard(m_callbackLock);
  if (m_callbacksRefused) return false;
  for (int i = 0; i < kCallbackEnterTries && m_callbackBusy; ++i) {
    // The lock is given up during the sleep because the running callback needs it to clear the
    // flag.
    guard.unlock();
    SleepFor(kCallbackEnterStepMs);
    guard.lock();
  }
  if (m_callbackBusy) {
    if (CVGetLogDebug(1) != 0 || CVGetLogDebug(2) != 0) CVTrace(FormatWide(LoadResourceString(146), description));
    return false;
  }
  // Callbacks may have been refused during the wait, so this is checked again. The flag then stays
  // false, and so does the answer.
  if (!m_callbacksRefused) m_callbackBusy = true;
  return m_callbackBusy;
}

// Finds the tag of a worksheet line or of a read block's line; a group between the two ranges
// gives null. At most one of the two out pointers is set, and it points into the task's own data,
// so the caller must hold the task lock as long as it uses the result.
const TagAddressKey* CDriverTask::CallbackTag(std::int32_t group, std::int32_t item, const DriverSheetItem** sheetItem,
                                              const CDriverSheetLine** blockLine) const {
  if (item < 0) return nullptr;
  const TagAddressKey* tag = nullptr;
  if (group >= 0 && group < WorksheetCount()) {
    if (item >= SheetLineCount(group)) return nullptr;
    const DriverSheetItem& line = SheetItems(group)[item];
    tag = line.tag;
    if (sheetItem != nullptr) *sheetItem = &line;
  } else if (group >= kFirstVirtualGroup) {
    // The first virtual group is block 1, not block 0: with 10000 as the first, group 10000 gives
    // 10000 - 9999 = 1.
    const auto number = static_cast<std::size_t>(group - (kFirstVirtualGroup - 1));
    if (number >= m_readBlocks.size() || m_readBlocks[number].readBlock == 0) return nullptr;
    const CDriverReadBlock& block = m_readBlocks[number];
    if (static_cast<std::size_t>(item) >= block.lines.size() || block.lines[static_cast<std::size_t>(item)] == nullptr)
      return nullptr;
    const CDriverSheetLine* line = block.lines[static_cast<std::size_t>(item)];
    tag = &line->tag;
    if (blockLine != nullptr) *blockLine = line;
  }
  // A line without a tag counts as not found, even though its out pointer may already be set. Look
  // at the return value before using either pointer.
  return tag != nullptr && tag->tag != 0 ? tag : nullptr;
}

std::int32_t CDriverTask::ReadItemValue(std::int32_t group, std::int32_t item, CDrvValue* value) {
  if (!EnterCallback(Description(u"ReadItemValue", group, item))) return 0;
  CallbackScope scope(m_callbackLock, m_callbackBusy);
  // The task lock keeps the sheets and blocks in place while the tag is used.
  std::lock_guard taskLock(m_taskLock);
  const TagAddressKey* tag = CallbackTag(group, item, nullptr, nullptr);
  if (value == nullptr || tag == nullptr) return 0;
  FileTime utc;
  value->type = CVTypeVar(*tag);
  switch (value->type) {
    case kDrvTypeBoolean:
      CVReadBoolExt(*tag, value->value.integer, value->quality, utc);
      break;
    case kDrvTypeInteger:
      CVReadIntExt(*tag, value->value.integer, value->quality, utc);
      break;
    case kDrvTypeReal:
      CVReadDoubleExt(*tag, value->value.real, value->quality, utc);
      break;
    case kDrvTypeString:
      // Clears the whole buffer so that nothing of an earlier, longer text stays behind a shorter
      // one.
      std::fill(std::begin(value->value.text), std::end(value->value.text), u'\0');
      CVReadStringExt(*tag, value->value.text, kDrvStringChars, value->quality, utc);
      break;
    default:
      break;
  }
  FileTime local;
  // The driver gets local time; if the conversion fails, it gets the UTC time as it is.
  if (!FileTimeToLocalFileTime(utc, local)) local = utc;
  value->timeStamp = {local.LowDateTime(), local.HighDateTime()};
  return 1;
}

// Answers 0 on every path, after a write as well, so the result tells the driver nothing about
// success.
std::int32_t CDriverTask::WriteItemValue(std::int32_t group, std::int32_t item, CDrvValue* value) {
  if (!EnterCallback(Description(u"WriteItemValue", group, item))) return 0;
  CallbackScope scope(m_callbackLock, m_callbackBusy);
  if (value == nullptr || group < 0) return 0;
  // A stamp with both halves zero means none was given. The current local time is put into the
  // driver's own value, even when the item then turns out to be unknown.
  if (value->timeStamp.lowDateTime == 0 && value->timeStamp.highDateTime == 0) value->timeStamp = DrvLocalNow();
  std::lock_guard taskLock(m_taskLock);
  const DriverSheetItem* sheetItem = nullptr;
  const CDriverSheetLine* blockLine = nullptr;
  if (CallbackTag(group, item, &sheetItem, &blockLine) == nullptr) return 0;
  if (sheetItem != nullptr)
    RdUpdateValue(*this, group, item, *SheetRecord(group), *sheetItem, *value, true);
  else if (blockLine != nullptr)
    RdUpdateValue2(*blockLine, *value, *this);
  return 0;
}

std::int32_t CDriverTask::SetItemQuality(std::int32_t group, std::int32_t item, std::int32_t quality) {
  if (!EnterCallback(Description(u"SetItemQuality", group, item))) return 0;
  CallbackScope scope(m_callbackLock, m_callbackBusy);
  std::lock_guard taskLock(m_taskLock);
  const TagAddressKey* tag = CallbackTag(group, item, nullptr, nullptr);
  if (tag == nullptr) return 0;
  // Only the low 16 bits of the quality are passed on: 0x10018 arrives as 0x0018.
  CVSetQuality(*tag, static_cast<std::uint16_t>(quality), m_taskId);
  return 1;
}

std::int32_t CDriverTask::SetItemTimeStamp(std::int32_t group, std::int32_t item, const DrvFileTime* timeStamp) {
  if (!EnterCallback(Description(u"SetItemTimeStamp", group, item))) return 0;
  CallbackScope scope(m_callbackLock, m_callbackBusy);
  std::lock_guard taskLock(m_taskLock);
  const TagAddressKey* tag = CallbackTag(group, item, nullptr, nullptr);
  if (timeStamp == nullptr || tag == nullptr) return 0;
  // The stamp goes to the tag without a conversion, unlike ReadItemValue, which turns UTC into
  // local time.
  CVSetTimeStamp(*tag, FileTime::FromParts(timeStamp->lowDateTime, timeStamp->highDateTime), m_taskId);
  return 1;
}

}  // namespace zorvik
