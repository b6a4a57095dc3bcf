// CAlarmTask: the run-time task "Alarm" of the background task group. It reads one alarm
// worksheet per group ("alarmNNN.alr": a header of 24 fields, no body) into its header cells
// and the core library's group records, registers the module "ALARM", arms its command tags,
// the groups' acknowledge, disable and e-mail trigger tags and every element with alarms, and
// runs a cycle that re-fires delayed changes, takes its messages within the time slice,
// sounds the beep while sounding alarms await acknowledgement and follows the group e-mail
// in flight. Its messages evaluate tags and acknowledge alarms; its task window takes the
// same work from other parts of the process.
//
// Threads: construction, Start, Finish and the destructor run on the UI thread; the thread
// start, the cycle, the handlers and the window on the task thread. Finish runs after the
// thread has stopped, so nothing here is shared by two threads at once.
//
// Alarms evaluated elsewhere (drivers, OPC clients) wait in the core library's bounded queue
// and are merged into the active list by their key, at most 50 per cycle, on the task thread.
//
// Removing a tag's or a group's alarms, blocking and unblocking tags and purging old day
// files run on the task thread; a group's e-mail is queued per event and handed to the mail
// library ("KelMail.dll"), which sends it on a thread of its own, at the group's send trigger.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alarms/alarm_history_files.h"
#include "util/repeated_failure_log.h"
#include "alarms/external_alarm_times.h"
#include "platform/records/alarm_event_records.h"
#include "platform/records/alarm_group_mail.h"
#include "core/task_factories.h"
#include "core/main_frame.h"
#include "platform/corelib/alarm_list.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/history_engine.h"
#include "platform/corelib/tag_alarm_settings.h"
#include "platform/mail/mail_library.h"
#include "util/file_time.h"
#include "util/object_pool.h"

namespace zorvik {

// Task messages of the alarm task (WM_ALR_ACK, 1076, comes with the main frame, which queues it).
inline constexpr std::uint32_t WM_ALR_FIRE = 1074;
inline constexpr std::uint32_t WM_ALR_ACK_ALL = 1075;
inline constexpr std::uint32_t WM_ALR_ACK_GROUP = 1077;
inline constexpr std::uint32_t WM_ALR_ACK_LAST = 1079;
inline constexpr std::uint32_t WM_ALR_DISABLE = 1080;
inline constexpr std::uint32_t WM_ALR_NEW_DAY = 1081;
inline constexpr std::uint32_t UM_ALR_SEND_MAIL_TRIGGER = 1082;
inline constexpr std::uint32_t UM_ALR_CLEAR_MAIL_BUFFER = 1083;
inline constexpr std::uint32_t UM_ALR_RESET_ALDB_CONNECTION = 1084;
inline constexpr std::uint32_t UM_ALR_RESET_EVDB_CONNECTION = 1085;

// Messages of the task window (wParam and lParam carry a reference packed by CVMakeCVarParam,
// except for the acknowledgement by request text).
inline constexpr std::uint32_t UM_ALR_WND_QUEUE_ACK = 0x54C;        // queues WM_ALR_ACK
inline constexpr std::uint32_t UM_ALR_WND_REMOVE_TAG_ALARMS = 0x559;
inline constexpr std::uint32_t UM_ALR_WND_EVALUATE = 0x55A;         // evaluates the tag at once
inline constexpr std::uint32_t UM_ALR_WND_BLOCK_TAG = 0x58E;
inline constexpr std::uint32_t UM_ALR_WND_UNBLOCK_TAG = 0x58F;
// lParam: a text handed over by HandOverText (message_parameters.h), taken and freed here.
inline constexpr std::uint32_t UM_ALR_WND_ACK_BY_TEXT = 0x59F;

// Fixed tags of the tags database that the alarm task uses by number.
inline constexpr std::uint16_t kDateTag = 6;
inline constexpr std::uint16_t kAckLastTag = 22;
inline constexpr std::uint16_t kAckAllTag = 23;
inline constexpr std::uint16_t kBeepOffTag = 25;
inline constexpr std::uint16_t kBeepStateTag = 26;


// A change of a tag whose alarm waits for its delay: one per tag and type.
struct CAlarmDelay {
  TagAddressKey Key{};
  FileTime FirstSeen{};
  double Value = 0;
  double PreviousValue = 0;
  std::int32_t Group = 0;  // from 0
  std::uint32_t Type = 0;  // the type bit
};

// Event kinds of RecordAlarmEvent.
inline constexpr int kAlarmActivation = 0;
inline constexpr int kAlarmAcknowledgement = 1;
inline constexpr int kAlarmNormalization = 2;

// How far RecordAlarmEvent took an event.
enum class AlarmRecordOutcome {
  kNotRecorded,    // a group beyond the worksheets, or a source definition that is unknown
  kDropped,        // the message did not expand
  kHistoryFailed,  // no day file existed and none could be made: no second copy, no mail
  kRecorded,       // every step ran
};

// What a record's group (or its source definition) says about its events.
struct AlarmGroupBehaviour {
  bool beep = false;
  bool save = false;
  bool list = false;
  bool recordAck = false;
  bool recordNorm = false;
  TagAddressKey countTag{};    // listed items
  TagAddressKey unackedTag{};  // listed unacknowledged items
};

// The core library's history settings as the alarm task reads them: once per cycle, so that
// an event costs no look-up of the project file; an edit takes effect from the next cycle on.
struct AlarmHistorySettings {
  int format = 0;       // ALEVGetFormat
  int destination = 0;  // ALIsSaveAlrFile
  std::u16string secondFolder;
};

// The settings of the project file that the alarm task keeps.
struct AlarmTaskSettings {
  int SaveErrorTimeOut = 60000;
  int UseLegacyPriorityAck = 0;
  int UnifyLimitAlarms = 0;
  int UseDevMinorAndMajor = 0;
  int UseAlarmValue = 0;
  int UseRatePerc = 0;
  int UseRateTimeUnit = 0;
  int NormRateOnAck = 1;
  int AutoAckOnNorm = 0;
  int AutoAckOnDisable = 1;
  int TranslateBeforeExpansion = 0;  // [Options] EnableAlarmEventTranslationExprDelimiters is 1
  int RemoveOnAlarmDisable = 0;
  int InsertOnAlarmEnable = 1;
  int MaxExternalAlarmKeys = static_cast<int>(ExternalAlarmTimes::kDefaultBound);  // [Alarm], at least 1
};

class CAlarmTask : public CAlarmTaskBase {
 public:
  static constexpr char16_t kTaskName[] = u"Alarm";
  static constexpr char16_t kModuleName[] = u"ALARM";
  static constexpr char16_t kSheetPrefix[] = u"alarm";
  static constexpr char16_t kSheetExtension[] = u".alr";
  static constexpr char16_t kFieldLetters[] = u"SSRRRRRRTTTTRRRFFFFFFVVI";
  static constexpr int kFieldCount = 24;
  static constexpr std::size_t kLineLength = 1024;
  static constexpr std::uint32_t kBeepIntervalMs = 1000;
  static constexpr int kMaxUpdateTags = 64;
  static constexpr int kMailTextSize = 1024;
  // Sends of one message that fail (status 3) before it is dropped.
  static constexpr int kMailSendTries = 5;
  static constexpr int kExternalAlarmsPerCycle = 50;

  // Header fields of an alarm worksheet.
  enum Field {
    kFieldName = 1,
    kFieldBeep = 2,
    kFieldSave = 3,
    kFieldList = 4,
    kFieldPrint = 5,
    kFieldRecordAck = 6,
    kFieldRecordNorm = 7,
    kFieldCountTag = 8,
    kFieldUnackedTag = 9,
    kFieldDisableTag = 10,
    kFieldAckTag = 11,
    kFieldAckRequired = 12,
    kFieldColoursOn = 14,
    kFieldActiveFirst = 15,
    kFieldActiveSecond = 16,
    kFieldAckedFirst = 17,
    kFieldAckedSecond = 18,
    kFieldNormFirst = 19,
    kFieldNormSecond = 20,
    kFieldActivationDelay = 21,
    kFieldNormalizationDelay = 22,
    kFieldTimeStampMode = 23,
  };

  CAlarmTask();
  ~CAlarmTask() override;

  // --- Task life ---
  void TaskMain() override;
  std::intptr_t TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                         std::intptr_t lParam) override;
  bool OnThreadStart() override;
  void Finish() override;
  bool LoadSheet(int& sheetNumber, SheetSearchHandle& search) override;
  // Every worksheet; one that cannot be read leaves its group empty (logged) and the others
  // load: the task also runs without worksheets, since tag alarms need no group settings.
  bool LoadSheets() override;

  // --- Recording ---
  // Completes the record, lists a new alarm, writes the history. `typeBit` is the tag
  // alarm's type; `tagRecord` what CVFindVar gives for the record's tag; `delay` the pending
  // change of the event when there is one. Empty texts count as not given.
  AlarmRecordOutcome RecordAlarmEvent(CAlarmRecord& record, int kind, int typeBit, double value,
                                      const TagRecord& tagRecord, CAlarmDelay* delay = nullptr,
                                      const char16_t* comment = nullptr, const char16_t* user = nullptr,
                                      const char16_t* station = nullptr);
  void AddAlarmItem(CAlarmRecord& record, bool reAdd);
  void RemoveAlarmItem(int position);
  // A tag alarm whose group has no worksheet: neither counted, acknowledged nor removed here.
  bool IsTagAlarmWithoutSheet(const CAlarmRecord& item) const;
  // False when a day file was missing and could not be created (the event ends there).
  // Without `reportFailure` a failed write is only logged, and no second copy is tried.
  bool AppendHistoryLine(const CAlarmRecord& record, int kind, bool reportFailure = true);
  // The same, to the day file of the local date of `when`.
  bool AppendHistoryLineAt(const CAlarmRecord& record, FileTime when, bool reportFailure = true);
  void SaveAlarmToDatabase(const CAlarmRecord& record);
  // "tag:index:member:type", kept by the task until the next call.
  const std::u16string& FormatAlarmKey(const TagAddressKey& key, int typeBit);
  // Moves the group's counter tags by an item entering (+1) or leaving (-1) the list: the
  // listed count always, the unacknowledged count when the item is unacknowledged.
  void CountListedItem(const CAlarmRecord& item, int step);
  // Moves the unacknowledged count down for an item that was just acknowledged.
  void CountAcknowledgedItem(const CAlarmRecord& item);
  // The settings a record's events follow; empty when neither its group nor its source
  // definition exists.
  std::optional<AlarmGroupBehaviour> BehaviourOf(const CAlarmRecord& record) const;
  // Writes the cycle's history lines (one write per day file), flushes them to the disk when
  // a second has passed since the last flush, reports the lines lost, and lets go (flushed)
  // of the day files the cycle left alone; the next event reads the history settings again.
  void EndHistoryCycle();
  const AlarmHistorySettings& HistorySettings();

  // CVExecuteStringExt2 with the alarm task's arguments; its result.
  int ExpandText(const char16_t* text, char16_t* output, int size, int delimiters);
  // The host name as an alarm's station (at most 14 characters, else empty), read once.
  const std::u16string& HostStation();

  // --- Blocking and removal ---
  // The tag's latest listed alarm moves to the blocked list; events 202, 203 and, with
  // [Alarm] SaveBlockMessages, a history line each. An unknown tag does nothing.
  void BlockTag(const TagAddressKey& tag);
  void UnblockTag(const TagAddressKey& tag);
  // Every listed alarm of the tag, or of the group (index from 0), leaves the list;
  // acknowledged first with AutoAckOnDisable.
  void RemoveTagAlarms(std::uint16_t wParam, std::intptr_t lParam);
  void RemoveGroupAlarms(int groupIndex);
  // The blocked alarms, oldest first.
  const std::vector<std::unique_ptr<CAlarmRecord>>& BlockedAlarmList() const { return m_blockedAlarms; }

  // --- External alarms ---
  // Cycle step 2: merges up to kExternalAlarmsPerCycle queued records; the bad ones of the
  // cycle are logged once, by kind, and the time tables are trimmed when they outgrew their bound.
  void ProcessExternalAlarms();
  // Merges one record into the list by its key text (refused without one): a new key lists an
  // item, a known one changes its state and times, an inactive and acknowledged alarm leaves
  // the list; a report not older than the newest of its key goes to the history. A report
  // without a time is stamped with the time it is merged.
  void ProcessExternalAlarm(CAlarmRecord& record);
  const ExternalAlarmTimes& ExternalTimes() const { return m_externalTimes; }

  // --- History lifetime ---
  // Deletes the files of the alarm folder that match `mask` ("AL??????.ALH", any letter case)
  // and whose named date lies more than [Alarm] FileLifeTime days before now (0 or less: none).
  // Names without a valid date are kept. False, with a log line, when the folder is missing.
  bool PurgeHistoryFiles(std::u16string_view mask);

  // --- E-mail ---
  // Queues an event in its group's e-mail (RecordAlarmEvent calls it when the group mails and
  // its suppression tag reads 0): a message per recipients and subject, one line per event.
  void QueueAlarmMail(int kind, const CAlarmRecord& record);
  // UM_ALR_SEND_MAIL_TRIGGER of group n (from 1): the oldest queued message goes to the mail
  // library unless the previous one is still being sent; a failed one is queued again first.
  void SendGroupMail(int group);
  // The text line of an event: the enabled columns in their order, joined by the separator.
  std::u16string BuildAlarmMailText(int kind, const CAlarmRecord& record, const CAlarmGroupMail& mail);
  // Appends the date and time parts that the definition asks for; nothing for a zero time.
  static void FormatMailTime(FileTime time, const CAlarmGroupDef& definition, std::u16string& text);
  // The tag's state text (acknowledged, active or inactive) when it has one, else the number.
  static std::u16string FormatAlarmValue(const CAlarmRecord& record, double value, bool acknowledgedLast);

  // --- Arming and worksheet set-up ---
  // Arms (1) or disarms (0) WM_ALR_FIRE on every element and member with alarms, and
  // WM_ALR_ACK on their remote-acknowledge tags, evaluating each at once when [Options]
  // AlarmsOnStartup is nonzero; arming clears the active sets first.
  void ScanAlarmTags(int arm);
  // After a group is enabled again: WM_ALR_FIRE disarmed on every element, armed again on
  // those with alarms, which are evaluated at once.
  void RescanAlarmTags();
  // Group n + 1: arms its acknowledge tag (field 11), after thread start its disable tag
  // (field 10), loads its e-mail definition (".aem", else ".eml") and arms the definition's
  // send and clear triggers. ExitSheet undoes it and resets the group's record and definition.
  void InitSheet(int sheetIndex) override;
  void ExitSheet(int sheetIndex) override;

  // --- Messages and the task window ---
  // True for the messages the window queues (0x54C), blocks and unblocks.
  bool TaskWindowProc(std::uint32_t message, std::uint16_t wParam, std::intptr_t lParam) override;
  // A request "keys<TAB>types<TAB>comment<TAB>user<TAB>station" (keys and types separated by
  // commas): the number of listed items acknowledged here; OPC items are handed on to their
  // client (ALEnqueueOpcAlarmAck) and not counted.
  int AcknowledgeByText(std::u16string_view request);

  // --- Evaluation ---
  // The evaluation of one tag's alarm types (WM_ALR_FIRE).
  void EvaluateTag(const TagAddressKey& key);
  void ActivateAlarm(const TagAddressKey& key, const AlarmTypeSettings& settings, int& activeSet, double alarmValue,
                     const TagRecord& tagRecord, bool& unacknowledged);
  void NormalizeAlarm(const TagAddressKey& key, const AlarmTypeSettings& settings, int& activeSet,
                      double alarmValue, const TagRecord& tagRecord);
  // The limit type whose condition holds when the four are evaluated together; null: none.
  const AlarmTypeSettings* EvaluateLimitsTogether(const TagRecord& tagRecord, int activeSet, int tagType,
                                                  double value, double deadband) const;
  const AlarmTypeSettings* EvaluateDeviationsTogether(const TagRecord& tagRecord, int activeSet, double setPoint,
                                                      double rangeLow, double rangeHigh, double deviation,
                                                      double deviationDeadband) const;
  bool IsSameAlarmType(int a, int b) const;
  CAlarmDelay* FindAlarmDelay(const TagAddressKey& key, int type);
  CAlarmDelay& AddAlarmDelay(int groupIndex, const TagAddressKey& key, const TagRecord& tagRecord, int type);
  void RemoveAlarmDelay(const TagAddressKey& key, int type);
  void ClearTagAckField(const TagAddressKey& key);
  // --- Acknowledgement ---
  // True when the item left the list.
  bool AcknowledgeItem(CAlarmRecord* item, int position, bool fromTag, const char16_t* comment = nullptr,
                       const char16_t* user = nullptr, const char16_t* station = nullptr);
  // The last-alarm tag (16) and index: the unacknowledged item of the highest priority first.
  void RefreshLastAlarm();

  // Posts WM_ALR_FIRE to the task itself once for every pending change, in list order.
  void RefireAlarmDelays();
  // Clears every pending change back into the pool.
  void FreeAlarmDelays();
  // A new pending change, at the end of the list.
  CAlarmDelay& AddAlarmDelay();

  // The project's alarm settings; the thread start reads them.
  void ReadSettings();

  // What the other steps and the tests read.
  const AlarmTaskSettings& Settings() const { return m_settings; }
  const TagAddressKey& NewAlarmTag() const { return m_newAlarmTag; }
  const TagAddressKey& UserNameTag() const { return m_userNameTag; }
  std::vector<CAlarmGroupMail>& GroupMail() { return m_groupMail; }
  std::size_t PendingChanges() const { return m_alarmDelays.size(); }
  std::size_t BlockedAlarms() const { return m_blockedAlarms.size(); }
  void AddBlockedAlarm(const CAlarmRecord& record) { m_blockedAlarms.push_back(std::make_unique<CAlarmRecord>(record)); }
  // The number of sounding alarms that await acknowledgement.
  int m_soundingUnacked = 0;
  // Set while a cycle runs.
  bool m_busy = false;
  // The list index of the alarm shown as the last alarm; -1 none.
  int m_lastAlarmIndex = -1;
  // The (tag, record) pairs armed at thread start, disarmed by Finish.
  const std::vector<std::pair<TagAddressKey, TaskMessage>>& ArmedCommands() const { return m_armedCommands; }

 private:
  void ReportHistorySaveError(std::u16string_view path, FileErrorCause cause);
  const TagAddressKey& UserNameKey();
  // The delay of header field 21 or 22 of a group (1-based) in seconds; 0 without one.
  double GroupDelay(int group, int field) const;
  // True when the pending change of the tag and type has waited `seconds`; makes one first.
  bool DelayElapsed(const TagAddressKey& key, const TagRecord& tagRecord, int type, int group, double seconds,
                    CAlarmDelay*& delay);
  bool ExpandMessage(CAlarmRecord& record, int kind, int typeBit, const TagRecord& tagRecord);
  void ArmCommand(const TagAddressKey& key, std::uint32_t messageId);
  TaskMessage MakeOwnMessage(std::uint32_t messageId, std::uint16_t wParam, std::intptr_t lParam) const;
  // Arms (1) or disarms (0) a message to the task itself on a tag; false when it failed.
  bool PrepareOwnEvent(int arm, const TagAddressKey& key, std::uint32_t messageId, std::uint16_t wParam,
                       std::intptr_t lParam = 0);
  // Arms (1) or disarms (0) a worksheet's acknowledge and disable tags, and its e-mail triggers.
  void PrepareGroupTags(int arm, int sheetIndex);
  void PrepareMailTriggers(int arm, int sheetIndex);
  // Visits every element and member of every tag: visit(reference, element record).
  template <typename Visit>
  void ForEachTagElement(Visit&& visit);
  // The set point of a tag's deviation types; 0 when it has none or it names no tag.
  double SetPointOf(const TagRecord& tagRecord);
  // Acknowledges an item, or hands an OPC item on to its client (ALEnqueueOpcAlarmAck) with
  // the comment; true when acknowledged here.
  bool AcknowledgeOrHandOn(CAlarmRecord* item, int position, bool fromTag, const char16_t* comment = nullptr,
                           const char16_t* user = nullptr, const char16_t* station = nullptr);
  // Acknowledges the unacknowledged items that `wanted` accepts, from the last one back (OPC
  // items are handed on); how many were acknowledged here.
  template <typename Wanted>
  int AcknowledgeFromLast(Wanted&& wanted, bool fromTag);
  // The message handlers.
  void AcknowledgeAll();
  void AcknowledgeTag(const TagAddressKey& key);
  void AcknowledgeGroup(int sheetIndex);
  void AcknowledgeLast();
  void OnGroupDisable(int sheetIndex);
  void OnNewDay();
  void ClearMailBuffer(int sheetIndex);
  // One request key of AcknowledgeByText; false when the request ends.
  bool AcknowledgeKey(std::u16string_view key, std::u16string_view typeName, const char16_t* comment,
                      const char16_t* user, const char16_t* station, int& acknowledged);
  // Blocking: event 202 or 203 for the tag, and the history line of a block or an unblock.
  void GenerateBlockEvent(const TagAddressKey& tag, std::uint32_t stringId);
  void SaveBlockLine(const TagAddressKey& reference, bool block);
  // An unblocked record whose condition ended while it was blocked is recorded as normalized;
  // false when it then needs no place in the list (acknowledged).
  bool NormalizeIfReleased(CAlarmRecord& record);
  // A blocked record back from the blocked list: listed again unless it ended while blocked
  // (acknowledged, or replaced by an activation of the same type, which is then the alarm).
  void ReturnBlockedAlarm(CAlarmRecord& record);
  // Fields 16 and 14 of a removed item's element, when it has alarms.
  void ResetRemovedTagFields(const CAlarmRecord& item);
  // Removes the listed items that `wanted` accepts, from the last one back; without
  // AutoAckOnDisable field 14 of `ackTag` (when given) is cleared for each.
  template <typename Wanted>
  void RemoveListedAlarms(Wanted&& wanted, const TagAddressKey* ackTag);
  // The worksheet index of a message, or -1 (logged) when no worksheet or e-mail container has it.
  int CheckedSheetIndex(std::uint16_t wParam, std::u16string_view messageName) const;
  void ArmUpdateTags(int (*updateTags)(TagAddressKey*, int), std::uint32_t messageId);
  void TakeMessages();
  void SoundBeep();
  void PollGroupMail();
  void EndGroupMail(int group, CAlarmGroupMail& mail, int status, const std::u16string& error);
  // A failed message in flight goes back to the head of the queue unless the definition says
  // no requeue or it has no recipient; true when it did.
  bool RequeueFailedMail(CAlarmGroupMail& mail, int status);
  // A recipient text expanded as the queue does it (1024 characters).
  std::u16string ExpandMailText(const std::u16string& text);
  // The group record's colour word of a colour field: F values truncated to 32 bits.
  std::uint32_t ColourWord(int sheetIndex, int field) const;
  void WriteGroupRecord(int sheetIndex);

  AlarmTaskSettings m_settings;
  TagAddressKey m_newAlarmTag{};
  TagAddressKey m_userNameTag{};
  bool m_armGroupDisableTags = false;
  bool m_refused = false;  // the thread start failed
  bool m_beeped = false;
  std::uint32_t m_lastBeepTick = 0;
  std::vector<std::unique_ptr<CAlarmRecord>> m_blockedAlarms;
  std::vector<CAlarmGroupMail> m_groupMail;
  CObjectPool<CAlarmDelay> m_delayPool{10};
  AlarmHistoryFiles m_historyFiles;
  // Lost lines are logged with their count, at most once a minute.
  RepeatedFailureLog m_historyLoss{u"lines lost"};
  std::optional<AlarmHistorySettings> m_historySettings;  // this cycle's, once read
  // The day files of the last local date written, with the settings they were made for.
  struct DayFiles {
    std::uint32_t date = 0;  // year * 10000 + month * 100 + day; 0 none
    int destination = 0;
    std::u16string secondFolder;
    std::vector<std::u16string> shown;  // as the log and the error report name them
    std::vector<std::filesystem::path> files;
  };
  DayFiles m_dayFiles;
  bool m_saveErrorReported = false;
  std::uint32_t m_lastSaveErrorTick = 0;
  std::u16string m_alarmKey;
  std::vector<char16_t> m_template;
  std::vector<char16_t> m_expanded;  // the expanded message, then the history line
  std::optional<std::u16string> m_hostStation;  // the host name once read; empty: none fits
  std::list<CAlarmDelay*> m_alarmDelays;
  std::vector<std::pair<TagAddressKey, TaskMessage>> m_armedCommands;
  // The task window's handle, the sender of every record armed: kept from thread start, so
  // that Finish, after the window is gone, disarms records equal to those it armed.
  std::intptr_t m_senderWindow = 0;
  std::set<std::u16string> m_badSetPoints;  // set-point texts already reported
  ExternalAlarmTimes m_externalTimes;
  // The bad external records of this cycle, logged once at its end.
  struct ExternalIntake {
    int withoutKey = 0;
    int withoutTime = 0;
    int withoutSheet = 0;
    std::uint16_t lastGroup = 0;
  };
  ExternalIntake m_externalIntake;
  void ReportExternalIntake();
};

// Makes the alarm task of this subsystem the one the task manager creates, and registers the
// built-in mail library.
void InstallAlarmTask();

}  // namespace zorvik
