// CAlarmTask: the merge of alarms evaluated outside the task (drivers, OPC clients) into the
// active list by their key, with the times kept per key.
#include "alarms/alarm_task.h"
#include "platform/corelib/current_time.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

// Each cycle takes a bounded number of queued records and folds them into the active list under
// their keys. A record first passes the intake checks, which refuse, stamp or merely count it.
// Then, under the list lock, its report time decides which of the item's three times move, its
// state and texts replace the item's, and the result may go to the history. The times kept per key
// outlive the item, so a key that returns gets its old times back. The tables are trimmed last,
// when no merge still holds a reference to an entry.
void CAlarmTask::ProcessExternalAlarms() {
  CAlarmRecord record;  // one for the cycle: each record taken is copied over the last
  for (int taken = 0; taken < kExternalAlarmsPerCycle; ++taken) {
    if (ALDequeueExternalAlarm(record, 0, 0) == 0) break;
    ProcessExternalAlarm(record);
  }
  ReportExternalIntake();
  if (!m_externalTimes.TrimDue()) return;
  const std::size_t held = m_externalTimes.Size();
  std::size_t dropped = 0;
  {
    // The predicate looks keys up in the active list, so the list stays locked for the whole trim;
    // the log line is written after the lock is released.
    AlarmListLock lock;
    dropped = m_externalTimes.Trim([](std::u16string_view key) { return ALGetAlarmItemByKey(key, 0) != nullptr; });
  }
  LogLine(LogLevel::Warning, FormatWide(u"Task %s: the external alarm time tables held %d keys (bound %d): %d keys no "
                                        u"longer listed were dropped, the oldest first",
                                        m_name, static_cast<int>(held), static_cast<int>(m_externalTimes.Bound()),
                                        static_cast<int>(dropped)));
}

void CAlarmTask::ReportExternalIntake() {
  ExternalIntake& intake = m_externalIntake;
  if (intake.withoutKey != 0)
    LogLine(LogLevel::Error, FormatWide(u"Task %s: %d external alarm records without a key were refused", m_name,
                                        intake.withoutKey));
  if (intake.withoutTime != 0)
    LogLine(LogLevel::Warning, FormatWide(u"Task %s: %d external alarm records without a report time were stamped "
                                          u"with the time of their merge",
                                          m_name, intake.withoutTime));
  if (intake.withoutSheet != 0)
    LogLine(LogLevel::Warning, FormatWide(u"Task %s: %d external alarm records named a group beyond the %d worksheets "
                                          u"(the last: group %d); they are listed as given",
                                          m_name, intake.withoutSheet, GetSheetCountLoaded(),
                                          static_cast<int>(intake.lastGroup)));
  // The counts cover one cycle; without the reset the same records would be logged again in the
  // next one.
  intake = ExternalIntake{};
}

void CAlarmTask::ProcessExternalAlarm(CAlarmRecord& record) {
  const std::u16string_view key = record.KeyText.view();
  if (key.empty()) {
    ++m_externalIntake.withoutKey;
    return;
  }
  if (record.ActivationTime.ticks == 0) {
    ++m_externalIntake.withoutTime;
    // Stamped in the record itself, before it is added to the list, so that the item, the order
    // check and the history all work with the same time.
    CVGetCurrentFileTime(record.ActivationTime);
  }
  if (record.Group > GetSheetCountLoaded()) {
    ++m_externalIntake.withoutSheet;
    m_externalIntake.lastGroup = record.Group;
  }
  const FileTime reported = record.ActivationTime;
  const CAlarmFlags report = record.Flags;

  AlarmListLock lock;
  CAlarmRecord* item = ALGetAlarmItemByKey(key, 0);
  bool firstReport = false;
  ExternalAlarmTimesEntry& times = m_externalTimes.Touch(key, &firstReport);
  // With reports at minutes 3, 1 and 2, the first sets lastReport to 3 and both others are older:
  // they still update the item but write no history. An equal time counts as new.
  const bool toHistory = firstReport || times.lastReport <= reported;
  // The newest time stays: a late report must not let a still older one through.
  if (toHistory) times.lastReport = reported;

  if (item == nullptr) {
    ALAddAlarmItem(key, record);
    item = ALGetAlarmItemByKey(key, 0);
    if (item == nullptr) return;
    // A key seen before starts from its earlier times, which the branches below then adjust to
    // this report.
    if (!firstReport) {
      item->ActivationTime = times.activation;
      item->AckTime = times.acknowledgement;
      item->NormTime = times.normalization;
    }
  }

  const bool wasActive = item->Flags.Active() != 0;
  const bool wasUnacknowledged = item->Flags.Unacknowledged() != 0;
  const bool active = report.Active() != 0;
  const bool unacknowledged = report.Unacknowledged() != 0;
  if (active && !wasActive) {
    item->NormTime = FileTime{};
    if (unacknowledged) item->AckTime = FileTime{};
    if (item->ActivationTime < reported) item->ActivationTime = reported;
  } else if (!unacknowledged && wasUnacknowledged) {
    // The acknowledgement takes this branch even when the same report is also inactive; NormTime
    // then stays as it was.
    item->AckTime = reported;
    item->Flags.SetUnacknowledged(0);
    if (active) item->NormTime = FileTime{};
  } else if (item->AckTime == reported) {
    // A further report carrying the very time of the acknowledgement sets no normalization time,
    // even if it is inactive.
    if (active) item->NormTime = FileTime{};
  } else if (!active) {
    item->NormTime = reported;
  } else {
    // The activation time only moves forward: an item activated at minute 3 keeps 3 when a late
    // report of minute 2 arrives.
    if (item->ActivationTime < reported) item->ActivationTime = reported;
    if (unacknowledged) item->AckTime = FileTime{};
    item->NormTime = FileTime{};
  }

  // The flags are copied one by one, not as a whole, because KeepUser belongs to the item and must
  // survive the update.
  CAlarmFlags& flags = item->Flags;
  flags.SetActive(report.Active());
  flags.SetUnacknowledged(report.Unacknowledged());
  flags.SetAckRequired(report.AckRequired());
  flags.SetBeep(report.Beep());
  flags.SetActiveHiBits(report.ActiveHiBits());
  flags.SetTypeBit(report.TypeBit());
  flags.SetPriority(report.Priority());
  flags.SetReserved(report.Reserved());
  item->Message = record.Message;
  item->Comment = record.Comment;
  item->PreviousValue = record.PreviousValue;
  item->Value = record.Value;
  item->Bias = record.Bias;
  item->Group = record.Group;
  item->Text6 = record.Text6;
  item->SetSelection(record.GetSelection());
  item->SetStation(record.GetStation());
  item->User = record.User;
  item->UserText = record.UserText;
  item->Key = record.Key;
  item->SourceDefinition = 0;
  ALRerankAlarmItem(key);

  // Saved before the removal below, after which the item can no longer be read.
  times.activation = item->ActivationTime;
  times.acknowledgement = item->AckTime;
  times.normalization = item->NormTime;

  if (toHistory) {
    const int format = HistorySettings().format;
    if (format == kHistoryText || format == kHistoryScrambled)
      AppendHistoryLineAt(*item, reported);
    else if (format == kHistoryDatabase)
      SaveAlarmToDatabase(*item);
  }
  if (!active && !unacknowledged) ALRemoveAlarmItemByKey(key);
  ALSetAlarmChanged();
  RefreshLastAlarm();
}

}  // namespace zorvik
