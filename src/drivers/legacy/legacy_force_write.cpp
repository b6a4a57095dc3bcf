// The legacy driver task's force write: one item written outside the queue for a driver
// command, on the task thread at the end of a cycle, once no operation is in progress.
#include "drivers/drv_traces.h"
#include "drivers/legacy/legacy_driver_task.h"
#include "drivers/legacy/legacy_drv_values.h"
#include "platform/corelib/corelib.h"
#include "platform/win/clock.h"
#include "platform/win/wait.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Keeps the cycle from starting while the force write drives the driver, however it ends.
class CycleGuard {
 public:
  explicit CycleGuard(int& flag) : m_flag(flag) { m_flag = 1; }
  // Stores 0 and not the earlier value, so two guards on one flag must not overlap: the inner one
  // would release it too soon. ProcessForcePLC keeps its two in separate scopes.
  ~CycleGuard() { m_flag = 0; }
  // A copy would clear the flag when it ends, while the first guard still needs it set.
  CycleGuard(const CycleGuard&) = delete;
  CycleGuard& operator=(const CycleGuard&) = delete;

 private:
  int& m_flag;
};

}  // namespace

// The texts are station, header, address, value and an optional tag. The first three are evaluated
// as expressions; the value is taken as it stands. The result is the driver's status, or -1 when
// the wait runs out or the item cannot be written.
std::int32_t CLegacyDriverTask::ProcessForcePLC(const ForceWriteTexts& texts) {
  {
    const CycleGuard guard(m_cycleGuard);
    const std::uint32_t start = TickCount();
    while (m_cycleState != kCycleIdle && TicksBetween(start, TickCount()) < kForceWriteWaitMs) {
      // The loop itself steps the running operation towards its end, and sleeps only while the
      // state is still not idle.
      FinishStep();
      if (m_cycleState != kCycleIdle) SleepFor(kForceWritePollMs);
    }
  }
  if (m_cycleState != kCycleIdle) return -1;
  const std::u16string station = Evaluate(texts[0], kExpressionChars);
  const std::u16string header = Evaluate(texts[1], kExpressionChars);
  const std::u16string address = Evaluate(texts[2], kExpressionChars);
  const std::u16string& valueText = texts[3];
  const std::int32_t type = DriverType(header, address);
  if (type == kDrvTypeNone) return -1;
  CDrvValue value{};
  const double number = type == kDrvTypeInteger ? WideAtol(valueText) : WideToDouble(valueText);
  // Default scaling has mode 0 with both numbers 0, so the value goes out unscaled and the range
  // reader is not called. A type such as 4 fails here.
  if (!ScaleWriteValue(type, number, valueText, LegacyScaling{}, [] { return TagRange{}; }, value)) {
    if (LogOn()) CVTrace(FormatWide(u"Driver %s  Write item: the driver's type %d cannot be written", m_name, type));
    return -1;
  }
  value.quality = kDrvQualityGood;
  value.timeStamp = LocalNowFileTime();
  std::int32_t status = 0;
  {
    const CycleGuard guard(m_cycleGuard);
    status = StartItemWrite(station, header, address, value);
    if (status == 0) {
      const std::uint32_t start = TickCount();
      // A return of 0 means the write is still running. The time is checked after the call, so the
      // driver is asked at least once.
      while (Call(m_entries.QDrvWriteItemFinish, &status) == 0) {
        if (TicksBetween(start, TickCount()) >= kForceWriteWaitMs) {
          status = -1;
          break;
        }
        SleepFor(kForceWritePollMs);
      }
    }
  }
  // The tag follows only a successful write, and receives the text as given, not the converted
  // driver value.
  if (status == 0 && !texts[4].empty()) {
    TagAddressKey tag{};
    if (DBGetVar(tag, texts[4]) != 0) CVWriteString(tag, valueText, m_taskId);
  }
  if (LogOn())
    CVTrace(std::u16string(SheetPrefix()) + u"  Write item: " + station + u", " + header + u", " + address +
            u", Value: " + DrvValueText(value) + u" > " + FormatStatus(status));
  return status;
}

}  // namespace zorvik
