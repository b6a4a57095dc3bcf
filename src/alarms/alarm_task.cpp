/*
 * Runs the alarm task from loading its worksheets to shutting down. LoadSheets reads a header for
 * each group into cells and copies it to the shared group record; OnThreadStart then registers the
 * task, arms the tags whose changes become messages, and scans for alarms. From there TaskMain
 * does one bounded cycle at a time: it refires pending delays, takes queued messages into
 * TaskProc, sounds the beep and polls the mail in flight. Finish undoes the arming and empties the
 * shared lists. The order matters: m_refused keeps cycles idle until the start has succeeded, and
 * m_groupMail is indexed by group number, with slot 0 unused.
 */
#include "alarms/alarm_task.h"

#include <cmath>
#include <filesystem>
#include <limits>

#include "core/message_parameters.h"
#include "core/resource_strings.h"
#include "core/zorvik_app.h"
#include "platform/corelib/alarm_event_engine.h"
#include "platform/corelib/corelib_process.h"
#include "platform/win/clock.h"
#include "platform/win/message_beep.h"
#include "util/diagnostic_log.h"
#include "util/protected_file.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::uint32_t kSendMailErrorString = 204;
constexpr std::uint32_t kInvalidConfigurationString = 685;
constexpr int kMailEventType = 6;

std::unique_ptr<CAlarmTaskBase> MakeCAlarmTask() { return std::make_unique<CAlarmTask>(); }

// A form feed or a semicolon ends the header. An empty line does not: it is a field without a
// value.
bool IsHeaderEnd(std::u16string_view line) { return !line.empty() && (line.front() == u'\f' || line.front() == u';'); }

// A worksheet that cannot be read as an alarm worksheet.
struct SheetFileFault {
  std::u16string reason;
};

}  // namespace

// Must run before a task is wanted, since it supplies the factory that creates one.
void InstallAlarmTask() {
  SetAlarmTaskFactory(&MakeCAlarmTask);
  // The mail library that the application binds at start-up sends the groups' e-mail.
  RegisterMailLibraryModule();
}

CAlarmTask::CAlarmTask() {
  m_name = kTaskName;
  SetSheetNaming(kSheetPrefix, kSheetExtension, 0);
  SetHeaderFields(kFieldLetters);
  // Read here and not in ReadSettings, so the value is present before the thread starts.
  m_settings.SaveErrorTimeOut = APGetInt(u"Options", u"SaveErrorTimeOut", 60000);
}

CAlarmTask::~CAlarmTask() {
  // A task never finished still ends its thread before the members that thread uses go.
  if (m_thread != nullptr) StopThread(false);
  FreeAlarmDelays();
}

// --- Worksheets -------------------------------------------------------------------------

bool CAlarmTask::LoadSheets() {
  // A second load starts from nothing instead of mixing with the sheets of the first.
  if (GetSheetCountLoaded() > 0) FreeSheets();
  const int count = GetSheetCount();
  GrowSheetTables(std::max(count, 0));
  SheetSearchHandle search;
  for (int number = 1; number <= count; ++number) {
    // LoadSheet takes the number by reference and may change it; the copy protects the loop
    // counter and the number in the log line.
    int sheetNumber = number;
    if (!LoadSheet(sheetNumber, search))
      LogLine(LogLevel::Error, FormatWide(u"Task %s: alarm group %d is empty: its worksheet was not read", m_name, number));
  }
  // A sheet that failed is logged and left empty, and does not make the load as a whole fail.
  return true;
}

// Reads one worksheet header. A missing file is a normal empty group and returns true; a file that
// cannot be opened, has the wrong second line or fails while being read empties the group and
// returns false.
bool CAlarmTask::LoadSheet(int& sheetNumber, SheetSearchHandle& /*search*/) {
  const int index = BeginSheetLoad(sheetNumber);
  if (index < 0) return false;
  const int number = index + 1;
  std::u16string path;
  GetSheetFileName(path, SheetPrefix(), SheetExtension(), number);
  const std::filesystem::path file = ResolvePathNoCase(path);
  if (!CKELStdioFile::IsExistingFile(file)) {
    EmptySheet(index);
    return true;
  }
  const std::u16string fileText = Utf8ToUtf16(file.string());
  CProtectedFile reader;
  try {
    std::error_code error;
    if (!reader.Open(file, CKELStdioFile::modeRead | CKELStdioFile::shareDenyWrite | CKELStdioFile::typeText,
                     GetProtectedFilePassword(file), &error))
      throw SheetFileFault{FormatWide(u"cannot be opened: %hs", error.message())};
    // One buffer serves every line, so a line must be used before the next readLine overwrites it.
    std::array<char16_t, kLineLength + 1> buffer{};
    int lineNumber = 0;
    const auto readLine = [&]() -> const char16_t* {
      const char16_t* line = reader.ReadString(buffer.data(), buffer.size());
      if (line != nullptr) ++lineNumber;
      return line;
    };
    const char16_t* line = readLine();
    // The first line is field 0 and is stored whole, before the file is known to be an alarm
    // worksheet; a fault found later empties the sheet again.
    SetHeaderCell(index, 0, line != nullptr ? line : u"");
    line = line != nullptr ? readLine() : nullptr;
    // The second line must be the sheet prefix, in upper or lower case. A file with only one line
    // arrives here with null and is refused as well.
    if (line == nullptr || !EqualsNoCase(line, SheetPrefix())) {
      CZorvikApp::CEMessageBox(kInvalidConfigurationString, kMbOk);
      throw SheetFileFault{FormatWide(u"line 2 is not \"%s\"", SheetPrefix())};
    }
    readLine();  // the version: any is accepted
    line = readLine();
    m_rowCounts[static_cast<std::size_t>(index)] = static_cast<std::uint16_t>(line != nullptr ? WideAtol(line) : 0);
    bool ended = line == nullptr;
    // The loop covers every field even when the header stops early: the remaining ones are set
    // from empty text, so no cell keeps an older value.
    for (int field = 1; field < kFieldCount; ++field) {
      line = ended ? nullptr : readLine();
      ended = line == nullptr || IsHeaderEnd(line);
      // The first character of a line is dropped before the value is stored, so "x80" gives "80".
      // An empty line has none to drop, and the test on line[0] keeps it empty.
      const std::u16string_view text = ended ? std::u16string_view() : std::u16string_view(line).substr(line[0] != 0);
      const SheetCellPlace place{m_name, fileText, lineNumber};
      SetHeaderCell(index, field, text, &place);
    }
  } catch (const SheetFileFault& fault) {
    LogLine(LogLevel::Error, FormatWide(u"Task %s: worksheet %s: %s; the group is empty", m_name, fileText, fault.reason));
    EmptySheet(index);
    reader.Close();
    return false;
  } catch (const std::system_error& error) {
    LogLine(LogLevel::Error, FormatWide(u"Task %s: worksheet %s cannot be read: %hs; the group is empty", m_name,
                                        fileText, error.what()));
    EmptySheet(index);
    reader.Close();
    return false;
  }
  // Reached only after a complete read, so a faulty worksheet never writes its name or colours to
  // the group record.
  WriteGroupRecord(index);
  reader.Close();
  return true;
}

// The range is checked before the cast, because converting a double that does not fit is
// undefined. 16777215 is kept, while -1, 4294967296 and a NaN are logged and give 0.
std::uint32_t CAlarmTask::ColourWord(int sheetIndex, int field) const {
  const double value = *static_cast<const double*>(GetHeaderCell(sheetIndex, field));
  if (value >= 0 && value < 4294967296.0) return static_cast<std::uint32_t>(value);
  LogHeaderMistake(LogLevel::Error, sheetIndex, field, FormatWide(u"colour %g is no colour word: 0 is used", value));
  return 0;
}

void CAlarmTask::WriteGroupRecord(int sheetIndex) {
  const int group = sheetIndex + 1;
  CAlarmGroupRecord* record = ALSetGroup(group);
  if (record == nullptr) return;
  ALSetGroupName(group, *static_cast<const std::u16string*>(GetHeaderCell(sheetIndex, kFieldName)));
  // Any positive number switches the colours on; zero and negative numbers switch them off.
  record->ColoursOn = *static_cast<const std::int32_t*>(GetHeaderCell(sheetIndex, kFieldColoursOn)) > 0 ? 1U : 0U;
  // The rows give the index in the record's colour arrays: 0 active, 1 acknowledged, 2 back to
  // normal. Changing their order would swap the colours between the states.
  constexpr std::array<std::array<int, 2>, 3> kColourFields = {
      {{kFieldActiveFirst, kFieldActiveSecond}, {kFieldAckedFirst, kFieldAckedSecond}, {kFieldNormFirst, kFieldNormSecond}}};
  for (std::size_t kind = 0; kind < kColourFields.size(); ++kind) {
    record->FirstColours[kind] = ColourWord(sheetIndex, kColourFields[kind][0]);
    record->SecondColours[kind] = ColourWord(sheetIndex, kColourFields[kind][1]);
  }
}

// --- Thread start and finish ------------------------------------------------------------

void CAlarmTask::ReadSettings() {
  AlarmTaskSettings& s = m_settings;
  s.UseLegacyPriorityAck = APGetInt(u"Alarm", u"UseLegacyPriorityAck", 0);
  s.UnifyLimitAlarms = APGetInt(u"Alarm", u"UnifyLimitAlarms", 0);
  s.UseDevMinorAndMajor = APGetInt(u"Alarm", u"UseDevMinorAndMajor", 0);
  s.UseAlarmValue = APGetInt(u"Alarm", u"UseAlarmValue", 0);
  s.UseRatePerc = APGetInt(u"Alarm", u"UseRatePerc", 0);
  s.UseRateTimeUnit = APGetInt(u"Alarm", u"UseRateTimeUnit", 0);
  s.NormRateOnAck = APGetInt(u"Alarm", u"NormRateOnAck", 1);
  s.AutoAckOnNorm = APGetInt(u"Alarm", u"AutoAckOnNorm", 0);
  s.AutoAckOnDisable = APGetInt(u"Alarm", u"AutoAckOnDisable", 1);
  // Only the value 1 switches this on; any other number, such as 2, counts as off.
  s.TranslateBeforeExpansion = APGetInt(u"Options", u"EnableAlarmEventTranslationExprDelimiters", 0) == 1 ? 1 : 0;
  s.RemoveOnAlarmDisable = APGetInt(u"Options", u"RemoveOnAlarmDisable", 0);
  s.InsertOnAlarmEnable = APGetInt(u"Options", u"InsertOnAlarmEnable", 1);
  constexpr int kDefaultKeys = static_cast<int>(ExternalAlarmTimes::kDefaultBound);
  s.MaxExternalAlarmKeys = APGetInt(u"Alarm", u"MaxExternalAlarmKeys", kDefaultKeys);
  // Must come before SetBound: a negative number cast to size_t would become an enormous bound.
  if (s.MaxExternalAlarmKeys < 1) {
    LogLine(LogLevel::Error, FormatWide(u"Task %s: [Alarm] MaxExternalAlarmKeys=%d is not a key count: %d is used",
                                        m_name, s.MaxExternalAlarmKeys, kDefaultKeys));
    s.MaxExternalAlarmKeys = kDefaultKeys;
  }
  m_externalTimes.SetBound(static_cast<std::size_t>(s.MaxExternalAlarmKeys));
  // Cleared first, so an empty setting leaves no tag behind from an earlier start.
  m_newAlarmTag = TagAddressKey{};
  if (const std::u16string name = APGetStr(u"Alarm", u"NewAlarm"); !name.empty() && DBGetVar(m_newAlarmTag, name) == 0)
    LogLine(LogLevel::Error, FormatWide(u"Task %s: [Alarm] NewAlarm names no tag \"%s\"", m_name, name));
}

// Keeps the key and the exact message so that Finish can disarm with the same record. A tag that
// could not be armed is not kept.
void CAlarmTask::ArmCommand(const TagAddressKey& key, std::uint32_t messageId) {
  const TaskMessage record = MakeOwnMessage(messageId, 0, 0);
  if (CVPrepareEvent(1, key, record, 0) != 0) m_armedCommands.emplace_back(key, record);
}

void CAlarmTask::ArmUpdateTags(int (*updateTags)(TagAddressKey*, int), std::uint32_t messageId) {
  std::array<TagAddressKey, kMaxUpdateTags> keys{};
  const int count = updateTags(keys.data(), kMaxUpdateTags);
  // The count is checked against the array as well, so a callback that reports more tags than fit
  // cannot lead the loop past the end.
  for (int i = 0; i < count && i < kMaxUpdateTags; ++i) ArmCommand(keys[static_cast<std::size_t>(i)], messageId);
}

bool CAlarmTask::OnThreadStart() {
  m_refused = true;  // until every step below succeeded: the cycles then do nothing
  if (!KTTaskExt::OnThreadStart()) {
    LogLine(LogLevel::Error, FormatWide(u"Task %s: the task window or the registration failed: not started", m_name));
    return false;
  }
  const std::shared_ptr<Window>& window = GetTaskWindow().GetWindow();
  if (GetTaskId() < 0 || window == nullptr) {
    LogLine(LogLevel::Error, FormatWide(u"Task %s: no task window or task id: not started", m_name));
    return false;
  }
  // Registration needs the window handle, so it follows the window check; a failure leaves
  // m_refused set.
  if (CVExeInit(kModuleName, window->Handle(), CurrentThreadId(), 2, nullptr) == 0) {
    LogLine(LogLevel::Error,
            FormatWide(u"Task %s: the module %s cannot be registered: not started", m_name, std::u16string_view(kModuleName)));
    return false;
  }
  // Must precede the first ArmCommand, since MakeOwnMessage copies this handle into each message.
  m_senderWindow = static_cast<std::intptr_t>(window->Handle());
  ALDBResetSave();
  EVDBResetSave();
  m_armedCommands.clear();
  ArmUpdateTags(&ALDBGetUpdateTags, UM_ALR_RESET_ALDB_CONNECTION);
  ArmUpdateTags(&EVDBGetUpdateTags, UM_ALR_RESET_EVDB_CONNECTION);
  ArmCommand(TagAddressKey{kAckAllTag}, WM_ALR_ACK_ALL);
  ArmCommand(TagAddressKey{kAckLastTag}, WM_ALR_ACK_LAST);
  TagAddressKey date;
  if (DBGetVar(date, u"Date") != 0) ArmCommand(date, WM_ALR_NEW_DAY);
  // Set before the InitSheet loop below, because PrepareGroupTags skips the disable tags while it
  // is false.
  m_armGroupDisableTags = true;
  // Read before the start-up scan, which can already evaluate alarms through TaskProc.
  ReadSettings();
  DBGetVar(m_userNameTag, u"Username");
  m_groupMail.resize(static_cast<std::size_t>(GetSheetCountLoaded()) + 1);
  for (int sheet = 0; sheet < GetSheetCountLoaded(); ++sheet) InitSheet(sheet);
  ScanAlarmTags(1);
  for (int group = 1; group <= GetSheetCountLoaded(); ++group)
    if (const CAlarmGroupRecord* record = ALGetGroup(group))
      CVTrace(FormatWide(u"Task '%s': alarm group %d is \"%s\"", m_name, group, record->Name()));
  // Other modules' acknowledgement requests run on this thread, through the task window.
  SetAlarmAckHandler([target = std::weak_ptr<Window>(window)](std::u16string_view request) {
    // The handler holds only a weak reference, so it does not keep the window alive. Once the
    // window is gone a request returns 0, "not taken".
    const std::shared_ptr<Window> ackWindow = target.lock();
    if (ackWindow == nullptr) return 0;
    const std::intptr_t text = HandOverText(request);
    ackWindow->Send(UM_ALR_WND_ACK_BY_TEXT, 0, text);
    // A text still handed over was never taken: the window was gone.
    return TakeHandedText(text) ? 0 : 1;
  });
  // Cleared as the very last step; until then TaskMain returns at once.
  m_refused = false;
  return true;
}

// Stops the thread first, so everything after that runs with no cycle working on the same lists.
// It then disarms the tags before it cleans the queue, because an armed tag could still put
// messages in.
void CAlarmTask::Finish() {
  // No other module's request waits on a thread that is ending.
  SetAlarmAckHandler({});
  // The thread registers the task as it starts: a finish that comes first (a close during the
  // start-up) waits for it, and then undoes what it did, the handler it installed included.
  StopThread(false);
  // Without a task id the start never registered the task, so there is nothing to disarm.
  if (GetTaskId() < 0) return;
  SetAlarmAckHandler({});
  for (const auto& [key, record] : m_armedCommands) {
    // The date tag is disarmed by its number, whatever name found it.
    const TagAddressKey target = record.messageId == WM_ALR_NEW_DAY ? TagAddressKey{kDateTag} : key;
    if (CVPrepareEvent(0, target, record, 0) == 0)
      LogLine(LogLevel::Error, FormatWide(u"Task %s: message %u on tag %u could not be disarmed", m_name,
                                          record.messageId, static_cast<unsigned>(target.tag)));
  }
  m_armedCommands.clear();
  // Needs m_groupMail, which holds the resolved trigger tags, so it comes before the clear further
  // down.
  for (int sheet = 0; sheet < GetSheetCountLoaded(); ++sheet) ExitSheet(sheet);
  ScanAlarmTags(0);
  CVCleanMessageQueue(GetTaskId());
  // Goes from the last position to the first, so a removal does not shift entries still to be
  // visited. With two entries it takes 1, then 0.
  for (int position = ALGetListAlarmSize(); position-- > 0;) RemoveAlarmItem(position);
  EndHistoryCycle();
  m_historyFiles.CloseAll();
  m_blockedAlarms.clear();
  ALRemoveAllOPCAlarmEvent();
  m_groupMail.clear();
  FreeAlarmDelays();
  FinishTask();
}

// --- Pending changes --------------------------------------------------------------------

CAlarmDelay& CAlarmTask::AddAlarmDelay() {
  // A pooled record may have been used before, so it is reset before it is handed out. The list
  // holds pointers, which keeps the returned reference valid while the list grows, until
  // FreeAlarmDelays releases the record.
  CAlarmDelay* delay = m_delayPool.Get();
  *delay = CAlarmDelay{};
  m_alarmDelays.push_back(delay);
  return *delay;
}

// Each record is reset before it goes back to the pool, so it holds on to nothing while it waits
// there.
void CAlarmTask::FreeAlarmDelays() {
  for (CAlarmDelay* delay : m_alarmDelays) {
    *delay = CAlarmDelay{};
    m_delayPool.Release(delay);
  }
  m_alarmDelays.clear();
}

// Posts WM_ALR_FIRE again for each pending delay, so its element is evaluated anew although its
// tag did not change. The entries stay in the list.
void CAlarmTask::RefireAlarmDelays() {
  for (const CAlarmDelay* delay : m_alarmDelays) {
    std::uint16_t wParam = 0;
    std::intptr_t lParam = 0;
    CVMakeCVarParam(delay->Key, wParam, lParam);
    CVGenerateMessage(MakeOwnMessage(WM_ALR_FIRE, wParam, lParam), GetTaskId());
  }
}

// --- The cycle --------------------------------------------------------------------------

void CAlarmTask::TaskMain() {
  // m_busy stops a nested call: TakeMessages pumps window messages, and one of those could lead
  // back here.
  if (m_busy || m_refused) return;
  m_busy = true;
  // Comes before TakeMessages, so the refired messages can be handled in this same cycle.
  RefireAlarmDelays();
  ProcessExternalAlarms();
  TakeMessages();
  SoundBeep();
  PollGroupMail();
  EndHistoryCycle();
  m_busy = false;
}

void CAlarmTask::TakeMessages() {
  // Takes messages until the queue is empty or the time slice is used up. With a start of 1000 and
  // a slice of 50 the last one may begin at 1049. The time is checked only between messages, so a
  // slow one can overrun, and a slice of 0 takes none.
  const std::uint32_t start = TickCount();
  const auto slice = static_cast<std::uint32_t>(std::max(0, GetTimeSlice()));
  // If the tick counter wraps, now falls below start and the loop ends; the remaining messages
  // wait for the next cycle.
  for (std::uint32_t now = start; now >= start && now - start < slice; now = TickCount()) {
    // Pumped before every message, so a Send from another thread need not wait for a long queue to
    // drain.
    PumpWindowMessages(false);
    TaskMessage message;
    if (CVGetMessage(message, GetTaskId()) == 0) break;
    TaskProc(static_cast<std::uint16_t>(message.sourceTask), message.messageId, message.wParam, message.lParam);
  }
}

void CAlarmTask::SoundBeep() {
  if (m_soundingUnacked == 0) {
    CVWriteBool(TagAddressKey{kBeepStateTag}, 0, GetTaskId());
    return;
  }
  // The state tag shows that an alarm is sounding even when the beep-off tag silences the beep
  // itself.
  CVWriteBool(TagAddressKey{kBeepStateTag}, 1, GetTaskId());
  const std::uint32_t now = TickCount();
  if (CVReadBool(TagAddressKey{kBeepOffTag}) != 0) return;
  // m_beeped marks that m_lastBeepTick holds a real time, so the first beep does not wait for the
  // interval.
  if (m_beeped && TicksBetween(m_lastBeepTick, now) <= kBeepIntervalMs) return;
  MessageBeep(kMbIconExclamation);
  m_beeped = true;
  m_lastBeepTick = now;
}

void CAlarmTask::PollGroupMail() {
  const CZorvikApp* app = CZorvikApp::Current();
  // All three mail functions are needed: without the last one a finished message could be seen but
  // not removed.
  if (app == nullptr || app->m_getLastStatusEx == nullptr || app->m_getLastErrorEx == nullptr ||
      app->m_removeId == nullptr)
    return;
  auto* getLastStatus = reinterpret_cast<MailGetLastStatusEx*>(app->m_getLastStatusEx);
  auto* getLastError = reinterpret_cast<MailGetLastErrorEx*>(app->m_getLastErrorEx);
  auto* removeId = reinterpret_cast<MailRemoveID*>(app->m_removeId);
  // When m_groupMail is empty the second value is -1 and the loop does not run; otherwise it keeps
  // the group number inside the vector.
  const int count = std::min<int>(GetSheetCountLoaded(), static_cast<int>(m_groupMail.size()) - 1);
  for (int group = 1; group <= count; ++group) {
    CAlarmGroupMail& mail = m_groupMail[static_cast<std::size_t>(group)];
    // -1 means that the group has no message in flight.
    if (mail.MailId == -1) continue;
    const int status = getLastStatus(mail.MailId);
    const CAlarmGroupDef& definition = mail.Definition;
    if (definition.StatusTagRef.tag != 0) CVWriteInt(definition.StatusTagRef, status, GetTaskId());
    // Fetched for the failure event too, whether or not the group shows it in a tag.
    std::u16string error;
    // One element more than the size passed on, and zeroed, so the text stays terminated even when
    // it fills that size.
    std::array<char16_t, kMailTextSize + 1> text{};
    if (getLastError(mail.MailId, text.data(), kMailTextSize) != 0 && text[0] != 0) {
      error = text.data();
      if (app->m_translate) {
        std::array<char16_t, kMailTextSize + 1> translated{};
        CVTranslate(error, translated.data(), kMailTextSize);
        error = translated.data();
      }
      if (definition.ErrorTagRef.tag != 0) CVWriteString(definition.ErrorTagRef, error, GetTaskId());
    }
    // The id is kept, so the next cycle asks for the status again.
    if (status == kMailStillSending) continue;
    EndGroupMail(group, mail, status, error);
    removeId(mail.MailId);
    // The id was removed on the line above and must not be polled again.
    mail.MailId = -1;
  }
}

void CAlarmTask::EndGroupMail(int /*group*/, CAlarmGroupMail& mail, int status, const std::u16string& error) {
  // A refused message is reported as a failed one but not sent again: it would be refused again.
  if (status != kMailFailed && status != kMailRefused) return;
  CAlarmMailMessage& inFlight = mail.InFlight;
  // Only the event depends on these settings; the failed message goes to RequeueFailedMail either
  // way.
  if (EVIsEnabledEventLogger() != 0 && EVIsEnabledEventType(kMailEventType) != 0) {
    std::u16string text = FormatWide(LoadResourceString(kSendMailErrorString), error, inFlight.Subject,
                                     inFlight.Recipients);
    // The text is cut to the mail text size, since the error, subject and recipients together may
    // exceed it.
    if (text.size() > static_cast<std::size_t>(kMailTextSize)) text.resize(kMailTextSize);
    EVGenerateGeneralEvent(kMailEventType, text);
  }
  RequeueFailedMail(mail, status);
}

}  // namespace zorvik
