// CAlarmTask: the recording of alarm events, the active-alarm list with its counter tags, and
// the alarm history (day files or the alarm database).
#include <unistd.h>

#include <array>

#include "alarms/alarm_task.h"
#include "core/resource_strings.h"
#include "core/zorvik_app.h"
#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/current_time.h"
#include "platform/corelib/alarm_event_engine.h"
#include "platform/corelib/regional_settings.h"
#include "platform/corelib/tag_alarm_settings.h"
#include "platform/expr/expression_engine.h"
#include "platform/security/security.h"
#include "platform/win/clock.h"
#include "platform/win/file_search.h"
#include "util/diagnostic_log.h"
#include "util/time_zone_info.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Turns an alarm event into a completed record and passes it on to the active-alarm list, the
// history and the group's mail queue. RecordAlarmEvent leads: it looks up the behaviour of the
// group or source, fills in times, user and station, expands the message, and only then lists,
// saves and mails. The counter tags follow the list, one step up when an item is added and one
// down when it is removed. The history settings are read once and kept until EndHistoryCycle,
// which must therefore close each cycle. The template and text buffers are members reused from
// event to event.
constexpr std::size_t kUserSize = 20;
constexpr std::size_t kHostNameSize = 15;
constexpr int kTemplateSize = 1025;
constexpr int kExpandedSize = 16385;
constexpr int kHistoryLineSize = 16384;
constexpr std::uint32_t kHistorySaveErrorString = 670;
constexpr std::uint16_t kSaveErrorEventType = 6;
constexpr std::uint16_t kUnacknowledgedField = 14;
constexpr int kTimeStampModeIgnore = 0;
constexpr int kTimeStampModeRestamp = 2;

FileTime Now() {
  FileTime now;
  CVGetCurrentFileTime(now);
  return now;
}

// Null and empty text both count as not given, and the caller then uses its fallback.
bool Given(const char16_t* text) { return text != nullptr && text[0] != 0; }

// The text must not be null, so callers check it with Given first. The result points into the text
// and is valid only as long as the text is.
std::u16string_view Prefix(const char16_t* text, std::size_t length) {
  const std::u16string_view view(text);
  return view.substr(0, std::min(view.size(), length));
}

bool IsExternal(const CAlarmRecord& item) { return item.SourceDefinition != 0 || item.SourceKind != kAlarmSourceTag; }

// An external item counts in its source definition's counter tags; without one, in none.
bool Uncounted(const CAlarmRecord& item) { return item.SourceDefinition == 0 && item.SourceKind != kAlarmSourceTag; }

// A key with tag 0 means that no counter is configured. Otherwise the step is added to the present
// value: 3 with step -1 becomes 2.
void StepCounter(const TagAddressKey& tag, int step, int writerTask) {
  if (tag.tag != 0) CVWriteInt(tag, CVReadInt(tag) + step, writerTask);
}

}  // namespace

// --- Group settings and counters --------------------------------------------------------

std::optional<AlarmGroupBehaviour> CAlarmTask::BehaviourOf(const CAlarmRecord& record) const {
  if (record.SourceDefinition != 0) {
    CAlarmSourceDefinition definition;
    // Without its definition an external alarm has no behaviour at all, and the callers then
    // neither list, count nor record it.
    if (ALGetSourceDefinition(record.SourceDefinition, definition) == 0) return std::nullopt;
    return AlarmGroupBehaviour{definition.Beep,       definition.Save,     definition.List,      definition.RecordAck,
                               definition.RecordNorm, definition.CountTag, definition.UnackedTag};
  }
  // Groups count from 1 and sheets from 0. With three sheets loaded, group 3 reads sheet 2, while
  // groups 0 and 4 have no behaviour.
  if (record.Group < 1 || record.Group > GetSheetCountLoaded()) return std::nullopt;
  const int sheet = record.Group - 1;
  // The header cell comes back as an untyped pointer, so each field must be read through the
  // lambda that fits it: the switches are 32-bit integers, the counters are tag keys.
  const auto flag = [&](int field) { return *static_cast<const std::int32_t*>(GetHeaderCell(sheet, field)) != 0; };
  const auto tag = [&](int field) { return *static_cast<const TagAddressKey*>(GetHeaderCell(sheet, field)); };
  return AlarmGroupBehaviour{flag(kFieldBeep),       flag(kFieldSave),     flag(kFieldList),
                             flag(kFieldRecordAck),  flag(kFieldRecordNorm), tag(kFieldCountTag),
                             tag(kFieldUnackedTag)};
}

// Call it with 1 when an item enters the list and with -1 when it leaves. The unacknowledged
// counter moves only while the item still carries that mark. Listed, acknowledged and then
// removed, an item takes that counter from 0 to 1, to 0 through CountAcknowledgedItem, and leaves
// it at 0.
void CAlarmTask::CountListedItem(const CAlarmRecord& item, int step) {
  if (Uncounted(item)) return;
  const std::optional<AlarmGroupBehaviour> behaviour = BehaviourOf(item);
  if (!behaviour) return;
  StepCounter(behaviour->countTag, step, GetTaskId());
  if (item.Flags.Unacknowledged() != 0) StepCounter(behaviour->unackedTag, step, GetTaskId());
}

// The item's flag is not checked here, so this must be called once for each item that changes from
// unacknowledged to acknowledged. A second call would count it down twice.
void CAlarmTask::CountAcknowledgedItem(const CAlarmRecord& item) {
  if (Uncounted(item)) return;
  if (const std::optional<AlarmGroupBehaviour> behaviour = BehaviourOf(item))
    StepCounter(behaviour->unackedTag, -1, GetTaskId());
}

// --- The active-alarm list --------------------------------------------------------------

const std::u16string& CAlarmTask::FormatAlarmKey(const TagAddressKey& key, int typeBit) {
  // The key is tag, index, the low 13 bits of the member, and type: tag 12, index -1, member 0 and
  // type 4 give "12:-1:0:4". The returned reference is to a member that the next call overwrites.
  m_alarmKey = FormatWide(u"%d:%d:%d:%d", static_cast<int>(key.tag), static_cast<int>(key.index),
                          static_cast<int>(key.member & 0x1FFF), typeBit);
  return m_alarmKey;
}

void CAlarmTask::AddAlarmItem(CAlarmRecord& record, bool reAdd) {
  // An item without behaviour could not be counted, so it is not listed either.
  if (!BehaviourOf(record)) return;
  if (record.KeyText.view().empty())
    record.KeyText = FormatAlarmKey(record.Key, static_cast<int>(record.Flags.TypeBit()));
  if (reAdd && record.Flags.Unacknowledged() != 0) {
    TagAddressKey field = record.Key;
    field.field = kUnacknowledgedField;
    // Acknowledged while it was away: it is listed and counted so, or the next acknowledgement
    // would count it a second time.
    if (CVReadInt(field) == 0) record.Flags.SetUnacknowledged(0);
  }
  // The flag has to be settled before this line, because the list and the counters both go by it.
  // The correction is made in the caller's record too.
  ALAddAlarmItem(record.KeyText.view(), record);
  CountListedItem(record, 1);
}

// True for a tag alarm whose group number lies above the number of loaded sheets. RemoveAlarmItem
// leaves such an item in the list.
bool CAlarmTask::IsTagAlarmWithoutSheet(const CAlarmRecord& item) const {
  return !IsExternal(item) && item.Group > GetSheetCountLoaded();
}

void CAlarmTask::RemoveAlarmItem(int position) {
  // The lock spans the lookup and the removal, since the position and the pointer hold only while
  // the list does not change. The item is counted out first, as it is no longer in the list
  // afterwards.
  AlarmListLock lock;
  const CAlarmRecord* item = ALGetAlarmItem(position);
  if (item == nullptr || IsTagAlarmWithoutSheet(*item)) return;
  CountListedItem(*item, -1);
  ALRemoveAlarmItem(position);
}

// --- History ----------------------------------------------------------------------------

void CAlarmTask::ReportHistorySaveError(std::u16string_view path, FileErrorCause cause) {
  // Repeated failures are reported at most once per SaveErrorTimeOut. With a time-out of 5000 and
  // a report at tick 10000, a failure at 15000 is silent and one at 15001 is reported. Silent
  // failures do not move the start of the interval, so a lasting fault is reported again.
  const std::uint32_t now = TickCount();
  // The first failure is always reported: a tick count that starts near 0 would hide it.
  if (m_saveErrorReported &&
      TicksBetween(m_lastSaveErrorTick, now) <= static_cast<std::uint32_t>(m_settings.SaveErrorTimeOut))
    return;
  const bool first = !m_saveErrorReported;
  const std::u16string text =
      FormatWide(LoadResourceString(kHistorySaveErrorString), path, static_cast<int>(cause));
  CEventRecord event;
  event.EventType = kSaveErrorEventType;
  event.EventTime = Now();
  event.Message = text;
  EVGenerateEvent(event);
  // A full disk still raises the event but writes no trace. The message box appears for the first
  // failure only, later ones give just the event and the trace.
  if (cause != FileErrorCause::diskFull) CVTrace(text);
  if (first) CZorvikApp::CEMessageBox(text, kMbOk);
  m_saveErrorReported = true;
  m_lastSaveErrorTick = now;
}

void CAlarmTask::EndHistoryCycle() {
  const std::uint32_t now = TickCount();
  // Losses that come to light only when the files finish their cycle are handled here. The path is
  // shown in its configured form if it belongs to the present day files, otherwise as the file
  // path itself.
  for (const AlarmHistoryFiles::Loss& loss : m_historyFiles.EndCycle()) {
    std::u16string shown = Utf8ToUtf16(loss.path.string());
    for (std::size_t i = 0; i < m_dayFiles.files.size(); ++i)
      if (m_dayFiles.files[i] == loss.path) shown = m_dayFiles.shown[i];
    m_historyLoss.Note(now, LogLevel::Error,
                       FormatWide(u"Task %s: alarm history line lost in '%s': %hs", m_name, shown,
                                  std::generic_category().message(loss.result.error)),
                       loss.lines);
    if (loss.report) ReportHistorySaveError(shown, loss.result.cause);
  }
  m_historyLoss.Flush(now);
  // The next use reads the settings afresh, so a change made while running takes effect from the
  // next cycle on.
  m_historySettings.reset();
}

// Reads the settings at the first use in a cycle, so the events of one cycle go to the same
// destination in the same format. The reference is good only until EndHistoryCycle.
const AlarmHistorySettings& CAlarmTask::HistorySettings() {
  if (!m_historySettings) {
    std::array<char16_t, 256> folder{};
    AlarmHistorySettings settings;
    settings.destination = ALIsSaveAlrFile(folder.data(), static_cast<int>(folder.size()));
    settings.secondFolder = folder.data();
    settings.format = ALEVGetFormat();
    m_historySettings = std::move(settings);
  }
  return *m_historySettings;
}

bool CAlarmTask::AppendHistoryLine(const CAlarmRecord& record, int kind, bool reportFailure) {
  // The time chosen here also selects the day file. An alarm raised at 23:59 and normalized at
  // 00:01 has its two lines in two files. A kind other than the three below is filed under the
  // present time.
  FileTime when = Now();
  if (kind == kAlarmActivation) when = record.ActivationTime;
  if (kind == kAlarmAcknowledgement) when = record.AckTime;
  if (kind == kAlarmNormalization) when = record.NormTime;
  return AppendHistoryLineAt(record, when, reportFailure);
}

bool CAlarmTask::AppendHistoryLineAt(const CAlarmRecord& record, FileTime when, bool reportFailure) {
  const AlarmHistorySettings& settings = HistorySettings();
  // Destination 0 means that no history is kept. That counts as success, so the caller goes on to
  // the mail.
  if (settings.destination == 0) return true;
  FileTime local;
  SystemTime date;
  if (!FileTimeToLocalFileTime(when, local) || !FileTimeToSystemTime(local, date)) {
    LogLine(LogLevel::Error, FormatWide(u"Task %s: an alarm event of %s has no valid time: no history line", m_name,
                                        record.KeyText.view()));
    // An invalid time loses the line but is not a write failure, so the rest of the recording
    // continues.
    return true;
  }
  // Packs the local date into one number, 10 March 2026 becoming 20260310, so that a new day shows
  // as a simple difference. The names are built again only when the day, the destination or the
  // second folder changes.
  const std::uint32_t day = date.wYear * 10000U + date.wMonth * 100U + date.wDay;
  if (m_dayFiles.date != day || m_dayFiles.destination != settings.destination ||
      m_dayFiles.secondFolder != settings.secondFolder) {
    const std::u16string year = FormatWide(u"%04u", date.wYear);
    // Takes the last two digits of the year: 10 March 2026 gives al260310.alh.
    const std::u16string name = FormatWide(u"al%c%c%02u%02u.alh", year[2], year[3], date.wMonth, date.wDay);
    m_dayFiles = DayFiles{day, settings.destination, settings.secondFolder, {APAppAlarmPath(name)}, {}};
    if (settings.destination == 2) m_dayFiles.shown.push_back(settings.secondFolder + u"\\ALARM\\" + name);
    // Both lists must keep the same order, because messages look up the shown path by the index of
    // the file.
    for (const std::u16string& shown : m_dayFiles.shown)
      m_dayFiles.files.emplace_back(Utf16ToUtf8(NormalizeSeparators(shown)));
  }
  // This is the buffer ExpandMessage fills, so the expanded text in it is overwritten by the
  // history line.
  std::vector<char16_t>& line = m_expanded;
  line.resize(kExpandedSize);
  const int length = ALMergeAlarmMessage(line.data(), record, kHistoryLineSize);
  const bool scrambled = settings.format == kHistoryScrambled;
  for (std::size_t i = 0; i < m_dayFiles.files.size(); ++i) {
    // The project's own alarm folder is made on first use; a second folder must exist.
    const AlarmHistoryFiles::Result result =
        m_historyFiles.Append(m_dayFiles.files[i], std::u16string_view(line.data(), static_cast<std::size_t>(length)),
                              scrambled, i == 0, reportFailure);
    if (result.outcome == AlarmHistoryFiles::Outcome::kWritten) continue;
    m_historyLoss.Note(TickCount(), LogLevel::Error,
                       FormatWide(u"Task %s: alarm history line lost in '%s': %hs", m_name, m_dayFiles.shown[i],
                                  std::generic_category().message(result.error)));
    // Without reporting, the first failure ends the call. With it, only a file that could not be
    // created does; after another failure the next file is still tried and the result stays true.
    if (!reportFailure) return false;
    ReportHistorySaveError(m_dayFiles.shown[i], result.cause);
    if (result.outcome == AlarmHistoryFiles::Outcome::kCreateFailed) return false;
  }
  return true;
}

void CAlarmTask::SaveAlarmToDatabase(const CAlarmRecord& record) {
  // With history switched off nothing is stored, but the database's tick is still updated.
  if (HistorySettings().destination == 0) {
    ALEVDBUpdateTick();
    return;
  }
  ALDBSaveItem(record);
}

// --- Recording --------------------------------------------------------------------------

const std::u16string& CAlarmTask::HostStation() {
  if (!m_hostStation) {
    // The buffer takes names of up to 14 characters. For a longer one the call fails or the last
    // byte is not zero, and the station stays empty. Either result is kept, so the system is asked
    // only once.
    std::array<char, kHostNameSize> host{};
    m_hostStation = gethostname(host.data(), host.size()) == 0 && host.back() == 0 ? Cp1252ToUtf16(host.data())
                                                                                  : std::u16string();
  }
  return *m_hostStation;
}

int CAlarmTask::ExpandText(const char16_t* text, char16_t* output, int size, int delimiters) {
  return CVExecuteStringExt2(text, output, size, 1, 0, 0, GetTaskId(), 0, 0, -1, delimiters);
}

const TagAddressKey& CAlarmTask::UserNameKey() {
  // Tag 0 means not found yet, so the lookup is repeated at each call until the tag exists and is
  // not made again after that.
  if (m_userNameTag.tag == 0) DBGetVar(m_userNameTag, u"Username");
  return m_userNameTag;
}

bool CAlarmTask::ExpandMessage(CAlarmRecord& record, int kind, int typeBit, const TagRecord& tagRecord) {
  // Kept across events: filling 16 K characters per event would cost more than the rest.
  m_template.resize(kTemplateSize);
  // The buffer still holds the text of the event before, which must not be used if nothing is
  // written to it below.
  m_template[0] = 0;
  // The normalization of an alarm with a source definition expands the message already in the
  // record. Other events start from the text configured for the tag's alarm type.
  if (record.SourceDefinition != 0 && kind == kAlarmNormalization)
    CopyToBuffer(record.Message.view(), m_template.data(), kTemplateSize);
  else
    CVGetAlrTypeMessage(tagRecord, typeBit, m_template.data(), kTemplateSize);
  const AlarmElementState* alarm = CVGetAlrInfo(tagRecord);
  // Translation comes first only when the task setting, the element's flag and the tag's resolve
  // order agree. It then works on the template with its placeholders still unexpanded.
  if (m_settings.TranslateBeforeExpansion != 0 && alarm != nullptr &&
      (alarm->Word() & TagAlarmSettings::kTranslated) != 0 && CVGetAlrResolveOrderTranslate(tagRecord) != 0) {
    std::vector<char16_t> translated(kTemplateSize);
    CVTranslate(m_template.data(), translated.data(), kTemplateSize);
    m_template.swap(translated);
  }
  m_expanded.resize(kExpandedSize);
  m_expanded[0] = 0;
  // A result of 0 means the text did not expand. The caller then drops the event before it reaches
  // the list, the history or the mail.
  if (ExpandText(m_template.data(), m_expanded.data(), kExpandedSize, m_settings.TranslateBeforeExpansion) == 0) {
    char16_t tagName[256] = {};
    DBGetVarName(record.Key, tagName, 256);
    LogLine(LogLevel::Error, FormatWide(u"Task %s: the %s message of tag %s does not expand: the alarm event (kind "
                                        u"%d) is dropped",
                                        m_name, AlarmTypeName(typeBit), std::u16string_view(tagName), kind));
    return false;
  }
  ALSetAlrItemMessage(record, m_expanded.data());
  return true;
}

// Records one event and reports how far it came. The caller's record is filled in as it goes, and
// so is the delay in restamp mode, so both may have changed even when the event is not recorded.
// An early return skips the steps after it.
AlarmRecordOutcome CAlarmTask::RecordAlarmEvent(CAlarmRecord& record, int kind, int typeBit, double value,
                                                const TagRecord& tagRecord, CAlarmDelay* delay,
                                                const char16_t* comment, const char16_t* user,
                                                const char16_t* station) {
  AlarmElementState* const alarm = CVGetAlrInfo(tagRecord);
  if (delay != nullptr) {
    // The delay's group counts from 0, unlike the record's. A group outside the sheets gets mode
    // 1, which leaves the delay as it is.
    const int mode = delay->Group >= 0 && delay->Group < GetSheetCountLoaded()
                         ? *static_cast<const std::int32_t*>(GetHeaderCell(delay->Group, kFieldTimeStampMode))
                         : 1;
    if (mode == kTimeStampModeIgnore) {
      // From here on the event is treated as undelayed and takes the present value and the usual
      // times.
      delay = nullptr;
    } else if (mode == kTimeStampModeRestamp) {
      delay->Value = value;
      delay->FirstSeen = Now();
      if (alarm != nullptr) delay->PreviousValue = alarm->PreviousValue();
    }
  }
  const std::optional<AlarmGroupBehaviour> behaviour = BehaviourOf(record);
  if (!behaviour) return AlarmRecordOutcome::kNotRecorded;

  std::u16string userName;
  if (Given(user)) {
    userName = Prefix(user, kUserSize);
  } else {
    std::array<char16_t, kUserSize> read{};
    if (UserNameKey().tag != 0) CVReadString(m_userNameTag, read.data(), static_cast<int>(read.size()));
    userName = read.data();
  }
  if (Given(station)) {
    record.SetStation(Prefix(station, CAlarmRecord::kStationMaxLength));
  } else {
    // When the host name is unknown, the station already in the record is kept.
    if (!HostStation().empty()) record.SetStation(HostStation());
  }
  if (Given(comment)) record.Comment = std::u16string_view(comment);

  // An external alarm brings its own time in ActivationTime. It is not replaced at activation, and
  // it is copied for acknowledgement and normalization, which files those lines under the same
  // time.
  const bool external = record.SourceDefinition != 0;
  if (delay == nullptr) {
    record.Value = value;
    if (kind == kAlarmActivation) {
      if (!external) record.ActivationTime = tagRecord.timeStamp;
      record.Bias = GetUtcOffsetMinutes(Now());
    } else if (kind == kAlarmAcknowledgement) {
      record.AckTime = external ? record.ActivationTime : Now();
    } else if (kind == kAlarmNormalization) {
      record.NormTime = external ? record.ActivationTime : tagRecord.timeStamp;
    }
  } else {
    // With a delay the record shows when the condition was first seen. A limit passed at 10:00:00
    // and recorded at 10:00:30 gets 10:00:00, unless the group ignores or restamps the delay.
    record.Value = delay->Value;
    if (kind == kAlarmActivation) {
      record.ActivationTime = delay->FirstSeen;
      record.Bias = GetUtcOffsetMinutes(Now());
    } else {
      record.NormTime = delay->FirstSeen;
    }
  }
  // An acknowledgement keeps the user already in the record if the flag asks for it or a delay is
  // given. The user text is looked up from this name, so it has to come after.
  if (!(kind == kAlarmAcknowledgement && (record.Flags.KeepUser() != 0 || delay != nullptr))) record.User = userName;
  GetCurrentUserText(record.User.c_str(), &record.UserText, 0);
  if (delay != nullptr)
    record.PreviousValue = delay->PreviousValue;
  else if (alarm != nullptr)
    record.PreviousValue = alarm->PreviousValue();

  // The list, the history and the mail below all use this message, so it must be ready before any
  // of them.
  if (!ExpandMessage(record, kind, typeBit, tagRecord)) return AlarmRecordOutcome::kDropped;
  std::array<char16_t, CAlarmRecord::kSelectionSize> selection{};
  CVGetAlrTypeSelection(tagRecord, typeBit, selection.data(), static_cast<int>(selection.size()));
  record.SetSelection(selection.data());

  // Only activations enter the list. The beep flag is set first so that the listed item carries
  // it, and m_soundingUnacked counts the items that sound.
  if (kind == kAlarmActivation && behaviour->list) {
    if (record.Flags.AckRequired() != 0 && behaviour->beep) {
      record.Flags.SetBeep(1);
      ++m_soundingUnacked;
    }
    AddAlarmItem(record, false);
  }
  // Saving is the main switch, and acknowledgements and normalizations need their own as well:
  // with save on and recordAck off, the activation is written but its acknowledgement is not.
  const bool wanted = behaviour->save && (kind != kAlarmAcknowledgement || behaviour->recordAck) &&
                      (kind != kAlarmNormalization || behaviour->recordNorm);
  if (wanted) {
    const int format = HistorySettings().format;
    if (format == kHistoryText || format == kHistoryScrambled) {
      // On failure the event ends here without a mail, but an activation is already in the list
      // and counted.
      if (!AppendHistoryLine(record, kind)) return AlarmRecordOutcome::kHistoryFailed;
    } else if (format == kHistoryDatabase) {
      SaveAlarmToDatabase(record);
    }
  }
  // The mail slots are indexed by the group number itself, so slot 0 is not used. The test for at
  // least 1 comes first because a negative group would turn into a huge index in the cast.
  if (record.Group >= 1 && static_cast<std::size_t>(record.Group) < m_groupMail.size()) {
    const CAlarmGroupDef& mail = m_groupMail[record.Group].Definition;
    // A suppression key with tag 0 means none is configured. Otherwise the tag holds back the mail
    // while it is true, and the event still counts as recorded.
    if (mail.Enabled != 0 && (mail.SuppressionTagRef.tag == 0 || CVReadBool(mail.SuppressionTagRef) == 0))
      QueueAlarmMail(kind, record);
  }
  return AlarmRecordOutcome::kRecorded;
}

}  // namespace zorvik
