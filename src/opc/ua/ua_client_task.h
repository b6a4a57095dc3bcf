// COpcUaClientTask: the task that links tags to nodes of OPC UA servers through the connection
// library (ua_library_binding.h). One group per ".ua" worksheet ("UaCl001.ua" is group 0),
// then one per tag-integration prefix of the tags whose communication URL has the OPCUA
// scheme. Each connection name gets one library connection, with a callback object that
// reports to the task from the library's threads.
//
// Contract:
// - Threads: construction, StartTask, Finish and the destructor run on the task manager's
//   thread; OnThreadStart, the cycle, TaskProc, InitSheet, ExitSheet and OnThreadEnd on the
//   task thread; RequestScreenItemsUpdate on any thread (it only queues message 1029). The
//   callback slots (OnDataChange .. TraceItemWrite) and Trace run on the library's threads.
// - A callback touches a group only between EnterGroupCallback (false: the group is missing or
//   disabled, and the callback does nothing) and LeaveGroupCallback. InitSheet and ExitSheet
//   replace or remove a group record only under the task's lock once no callback is inside a
//   group, so a callback never sees a group go away under it.
// - Item writes (1024, or 1434 with [Options] DriverAndOPC) are queued per group in the
//   cycle. A queue holds at most [OPC] UaWriteQueueSize messages (default 10000): a full queue
//   drops its oldest message (its record freed), counts it and traces once per burst. Every
//   path that drops a 1434 frees its record.
// - Times are on the injectable clock (platform/win/clock.h), as unsigned 32-bit differences.
// - Traces go through Trace: "OPC UA Client: " + text, category 12, with a detail level and a
//   severity (CVTraceExt). Group numbers in texts are the group index + 1.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/task_factories.h"
#include "platform/records/alarm_event_records.h"
#include "opc/ua/ua_ack_keys.h"
#include "opc/ua/ua_client_sink.h"
#include "opc/ua/ua_connection.h"
#include "opc/ua/ua_connection_set.h"
#include "opc/ua/ua_group.h"
#include "opc/ua/ua_library_binding.h"
#include "opc/ua/ua_redundancy_group.h"
#include "opc/ua/ua_timed_request_queue.h"

namespace zorvik::opcua {

// One type letter per header field and body column of a "UaCl" worksheet.
inline constexpr char16_t kUaHeaderLetters[] = u"SSTTEESEVTTTTTVEVTTTTTRTIRRERE";
inline constexpr char16_t kUaBodyLetters[] = u"TSRFFS";

// lParam = group index << 16 | item row (row 0 for a group's messages) unless said otherwise.
enum UaClientMessage : std::uint32_t {
  UM_UA_WRITE_ITEM = 1024,
  UM_UA_DISABLE_CHANGED = 1026,
  UM_UA_SCREEN_ITEMS = 1029,
  UM_UA_SUBSCRIPTION_CHANGED = 1031,
  UM_UA_READ = 1032,
  UM_UA_WRITE = 1033,
  UM_UA_READ_DEVICE = 1034,
  UM_UA_WRITE_DEVICE = 1035,
  UM_UA_VALUE_PARAMETER_CHANGED = 1036,
  UM_UA_WRITE_ENABLE_CHANGED = 1037,
  UM_UA_ACTIVE_STATION_CHANGED = 1038,
  UM_UA_RELOAD_BY_TAG = 1039,
  UM_UA_RELOAD = 1338,
  // lParam points to the item's UaWriteRecord.
  UM_UA_WRITE_RECORD = kWriteStateMessage,
};

// Header fields of a ".ua" worksheet, by index.
enum UaSheetField : int {
  kUaConnectionField = 1,
  kUaStatusCodeField = 2,
  kUaStatusTextField = 3,
  kUaPublishRateField = 4,
  kUaDisableField = 5,
  kUaNotifierField = 6,
  kUaSubscribeField = 7,
  kUaMaxReadGroupField = 8,
  kUaReadTriggerField = 9,
  kUaReadDeviceTriggerField = 10,
  kUaReadCounterField = 11,
  kUaReadStatusCodeField = 12,
  kUaReadStatusTextField = 13,
  kUaReadMaxAgeField = 14,
  kUaWriteEnableField = 15,
  kUaMaxWriteGroupField = 16,
  kUaWriteTriggerField = 17,
  kUaWriteDeviceTriggerField = 18,
  kUaWriteCounterField = 19,
  kUaWriteStatusCodeField = 20,
  kUaWriteStatusTextField = 21,
  kUaFindByNodeField = 22,
  kUaReloadTriggerField = 23,
  kUaReadAfterConnectField = 24,
  kUaWriteConfirmationField = 25,
  kUaBitAddressingField = 26,
};

// Body columns of a ".ua" worksheet.
enum UaSheetColumn : int {
  kUaTagColumn = 0,
  kUaNodeColumn = 1,
  kUaScreenOnlyColumn = 2,
  kUaDivColumn = 3,
  kUaAddColumn = 4,
  kUaNameColumn = 5,
};

class COpcUaClientTask : public COpcUaClientTaskBase, public UaClientSink {
 public:
  static constexpr char16_t kTaskName[] = u"OPCUACLIENT";
  static constexpr int kTraceCategory = 12;
  static constexpr int kHeaderFields = 30;
  static constexpr std::int32_t kDefaultWriteQueueSize = 10000;
  static constexpr std::size_t kGuardBufferChars = 256;  // the guards' 512-byte buffer
  static constexpr int kMaxEventTags = 60;
  static constexpr std::int32_t kGroupQueueSize = 1000;

  // `library` is the process's binding unless a test gives its own.
  explicit COpcUaClientTask(UaLibraryBinding& library = ProcessUaLibrary());
  ~COpcUaClientTask() override;

  bool StartTask(bool createThread) override;
  bool LoadSheets() override;
  bool OnThreadStart() override;
  void OnThreadEnd() override;
  void TaskMain() override;
  void Finish() override;
  void InitSheet(int g) override;
  void ExitSheet(int g) override;
  void RequestScreenItemsUpdate() override;
  using KTTaskExt::TaskProc;
  // The messages other than the item writes (those go to the group queues in the cycle).
  std::intptr_t TaskProc(std::intptr_t sender, std::uint32_t messageId, std::uint16_t wParam,
                         std::intptr_t lParam) override;

  // --- What the connection library reports, through the callback objects -------------------
  // A value of an item: dropped when older than the item's last good value, else kept as it
  // (quality 192) and written into the item's tag or tags.
  virtual void OnDataChange(std::int32_t group, std::int32_t row, UaDataValue* value, std::int32_t traceFlag);
  // The status of `connection` into the group's status tags of its kind (worksheet groups),
  // the group's items bad when the connection (kind 0, no normal redundancy entry left) or
  // the active connection's read (kind 1) failed. Counted in flight while it works, disabled
  // groups too.
  virtual void OnConnectionStatus(const std::u16string& connection, std::int32_t group, std::int32_t kind,
                                  UaStatus* status);
  // Count the completed requests in the group's counter tags (header fields 11 and 19).
  virtual void OnReadComplete(std::int32_t group);
  virtual void OnWriteComplete(std::int32_t group);
  // An alarm (kind 1) to the alarm engine, keyed by its condition (and branch), with its
  // condition and latest event id kept for the acknowledgement until the server reports it
  // acknowledged; an event (kind 2) to the event log; any other kind is ignored.
  virtual void OnEvent(std::int32_t group, UaEvent* event);
  // `text` is a VT_BSTR.
  virtual void TraceItemValue(std::int32_t group, std::int32_t row, const VARIANT& text);
  virtual void TraceItemRead(std::int32_t group, std::int32_t row, UaStatus* status, const char16_t* valueText);
  virtual void TraceItemWrite(std::int32_t group, std::int32_t row, UaStatus* status, const char16_t* valueText);

  // UaClientSink.
  void OnRequestTimeout(std::int32_t group, std::int32_t row) override;
  void Trace(std::int32_t level, std::int32_t severity, std::u16string_view text) override;

  bool EnterGroupCallback(std::int32_t group);
  void LeaveGroupCallback();

  // Every connection's retry, each call under a guard that records an exception and goes on.
  void ForceRetryFailedItems();
  void RetryAddItems();

  // --- A group's fields, whatever its source (row -1: a header field) -----------------------
  // The cell's text: the worksheet's ('S' and 'E' cells), or what a comm-URL group stands for.
  std::u16string GetGroupText(int g, int field, int row = -1) const;
  // The tag a 'T' cell or a 'V' cell naming a tag refers to; null for none. A comm-URL group
  // has only its items' tags (column 0).
  const TagAddressKey* GetGroupTagRef(int g, int field, int row = -1) const;
  // The cell of a 'V' header field; null for none.
  const CSheetCellValue* GetGroupValueCell(int g, int field) const;
  // Its value: the tag's integer for a cell naming a tag, else its number cut to an integer.
  std::int32_t GetGroupValue(int g, int field) const;
  // Div (column 3) or Add (column 4) of an item.
  double GetItemScale(int g, int column, int row) const;
  int GetItemCount(int g) const;
  // The integer an expression field gives; 0 for one that does not compile.
  std::int32_t EvaluateGroupInteger(int g, int field, int row = -1);
  // The expression fields of a worksheet group that do not compile, and its texts whose
  // "{expression}" fields do not (the notifier, the node and name of each row), each one error
  // with its line, once per reading of the worksheet; their evaluations then give 0 or the
  // empty text without saying it again.
  void ReportExpressionMistakes(int g) const;
  // The field's text with its "{...}" fields expanded, in one buffer of the process that the
  // next call overwrites (task thread only).
  const char16_t* EvaluateGroupText(int g, int field, int row = -1) const;
  // The group's settings from its fields, with the fallbacks for values out of range.
  void LoadGroupSettings(int g);
  // The quality of every item tag, written as this task.
  void SetGroupItemsQuality(int g, std::uint16_t quality);
  // A value to (toServer) or from a server, scaled by the item's Div and Add and converted to
  // its tag's type; left as it is (traced) when a conversion fails.
  void ApplyItemScaling(VARIANT* value, int g, int row, bool toServer);

  // --- Reads and writes (task thread) ---------------------------------------------------------
  // One ReadGroup of the group on its current connection (mode 1: from the device).
  void PerformReadGroup(int g, std::int32_t mode);
  // Every item of the group in one WriteItems on its current connection.
  void PerformWriteGroup(int g, std::int32_t mode);
  // The item tag's value, quality and time stamp, scaled towards the server.
  bool TagToDataValue(int g, int row, UaDataValue& out);
  // The value a write message captured, stamped now (UTC, whole seconds) with quality 192.
  bool WriteRecordToDataValue(int g, int row, const MathValue& record, UaDataValue& out);
  // The item's last good value as an integer with its bit set to `bit`, kept as the new last
  // value; false (traced) without a last value.
  bool SetBitInLastValue(int g, int row, bool bit, VARIANT& out);
  // The group's items on its connections, after AddGroup.
  void AddGroupItems(int g);
  void ReapplyGroupSettings(int g);

  // --- Data changes into tags ------------------------------------------------------------------
  // The value into the item's tag (an array into several) with its quality and time stamp.
  void ApplyDataChange(std::int32_t g, std::int32_t row, const UaDataValue* value, std::int32_t traceFlag);
  // Element i of an array value (the value itself when it is none) into `out`.
  bool GetArrayElement(const VARIANT& value, std::int32_t i, VARIANT& out);
  // Adds one to the counter tag of a header field; 2147483647 goes on at 0.
  void IncrementTag(std::int32_t g, int field);
  // Quality 0 on every item tag of a worksheet group, values kept.
  void MarkGroupBad(std::int32_t g);

  // --- Messages, statuses, alarms and events ---------------------------------------------------
  // A worksheet group's sheet read again and the group set up anew; other groups are left.
  void ReloadGroup(int g);
  // Message 1038: a switch asked through the active-station tag of a redundancy group.
  void OnActiveStationChanged(std::intptr_t sender, std::intptr_t lParam);
  void TraceConnectionFailure(std::int32_t g, std::u16string_view text);
  void FillAlarmRecord(std::int32_t g, const UaEvent& event, CAlarmRecord& alarm) const;
  // Whether a group of this task has `field` as its connection field.
  bool IsGroupConnectionField(const std::u16string& field) const;
  std::size_t AckKeyCount() const { return m_ackKeys.Size(); }
  std::uint64_t AckKeysDropped() const { return m_ackKeys.DroppedTotal(); }
  std::size_t AckKeyBytes() const { return m_ackKeys.Bytes(); }
  // Rows whose write waits for its confirmation.
  std::size_t PendingConfirmations() const { return m_timedRequests.PendingCount(); }

  // --- Connections by name (task thread) -----------------------------------------------------
  // The connection registered under `name`, made and configured on first use; null when the
  // name is empty, the library makes none or its configuration does not load.
  UaConnection* GetOrCreateConnection(const std::u16string& name);
  // A lookup that adds nothing; null for a name that names no redundancy group.
  UaRedundancyGroup* FindRedundancyGroup(const std::u16string& name);
  // The task's set filled from a connection field: a name, or "name/group" for a redundancy
  // group. Null for an empty field or a single connection that cannot be had.
  UaConnectionSet* GetConnectionByName(const std::u16string& field);
  // The set of group g's connection field; null (traced) when g has no group record.
  UaConnectionSet* GetConnectionForGroup(int g);

  // Read access for the task's other parts and for tests.
  int GroupCount() const { return WorksheetGroupCount() + static_cast<int>(m_mapCommUrlGroups.size()); }
  int WorksheetGroupCount() const { return m_bSheetsLoaded ? GetSheetCountLoaded() : 0; }
  bool IsWorksheetGroup(int g) const { return g >= 0 && g < WorksheetGroupCount(); }
  const UaVirtualGroup* CommUrlGroup(int g) const;
  std::size_t ConnectionCount() const { return m_mapConnections.size(); }
  bool DriverAndOpc() const { return m_bDriverAndOPC != 0; }
  bool TraceFileOpen() const { return m_bTraceFileOpen != 0; }
  std::int32_t TimeRetryAddItems() const { return m_nTimeRetryAddItems; }
  std::int32_t TimeForceRetryFailedItems() const { return m_nTimeForceRetryFailedItems; }
  std::int32_t TimeCheckRedundancy() const { return m_nTimeCheckRedundancy; }
  std::int32_t WriteQueueSize() const { return m_nWriteQueueSize; }
  std::int32_t AckKeysMax() const { return m_nAckKeysMax; }

 protected:
  // Task thread. The group record of `g`, or null.
  UaGroup* Group(int g) const;
  // The groups made from the tags' communication URLs, numbered after the worksheets.
  virtual void CollectCommUrlTags();
  virtual void LoadRedundancyGroups();
  virtual void CheckRedundancyGroups();
  // The cycle's work after the messages: the queued writes, the queued acknowledgements and
  // the write confirmations whose time ran out.
  virtual void PerformWriteItems();
  virtual void ProcessAlarmAcknowledgements();
  virtual void CheckTimedRequests();
  virtual void UpdateScreenItems();

  // The tag-change events of group g, armed (arm) or disarmed in one fixed order: the tags its
  // expressions read, its trigger and parameter tags, the tags of its notifier text, its
  // reload tag and the item tags.
  void ArmGroupEvents(int g, bool arm);
  void ArmTagEvent(std::uint32_t id, bool arm, int g, int field, int row);
  // At most kMaxEventTags tags of one expression or text arm events.
  void ArmExpressionEvents(std::uint32_t id, bool arm, int g, int field);
  void ArmTextEvents(bool arm, int g);
  // The rows just written expect a data change in time (header field 25 on, subscribed).
  void ArmWriteConfirmation(int g, const std::int32_t* rows, std::int32_t count);
  bool IsBitItem(const UaGroup& group, int row) const;
  void StoreLastGoodValue(UaGroup& group, std::int32_t row, const UaDataValue& value);
  // Where element i of an array value goes (for ApplyDataChange).
  TagAddressKey ElementTarget(const TagAddressKey& item, std::int32_t i) const;
  std::u16string ItemTagName(std::int32_t g, std::int32_t row) const;
  void TraceItemResult(std::uint32_t textId, int level, std::int32_t g, std::int32_t row, UaStatus* status,
                       const char16_t* valueText);
  // Runs `work` under the exception guard of `name` ("RetryAddItems" ...).
  void Guarded(std::u16string_view name, const std::function<void()>& work);

  // Arms `id` for group g on the tags `list` (tags, count) names, at most kMaxEventTags.
  template <typename List>
  void ArmListedTags(std::uint32_t id, bool arm, int g, List&& list);
  // Message 1434 on the item's own write record; false when the row has no record.
  bool MakeWriteRecordMessage(TaskMessage& message, int g, int row);
  // Fills the set from the redundancy group `name`: the connections of its entries that are
  // registered, in entry order, the active entry's current. Creates no connection.
  void SelectRedundancyGroup(const std::u16string& name);

  // By name; filled at thread start from the ".UaGroup" files.
  std::map<std::u16string, UaRedundancyGroup> m_mapRedundancyGroups;
  // The groups that use each redundancy group, by its name.
  std::map<std::u16string, std::vector<int>> m_mapRedundancyMembers;

 private:
  std::intptr_t MainWindow() const;
  void TakeMessages();
  // Message 1024 or 1434: into the group's queue, or dropped.
  void RouteWriteMessage(const TaskMessage& message);
  void QueueWrite(int g, UaGroup& group, const TaskMessage& message);
  // A burst of drops that ended (the queue below its bound again) is told with its count.
  void EndDropBursts();
  void RunTimers();
  void AddCommUrlItem(const TagAddressKey& key, bool arrayElement);
  // OnDataChange's work; only a server's values (not the bad marks of MarkGroupBad) feed the
  // redundancy group's watchdog, so that a silent server stays failed.
  void AcceptDataChange(std::int32_t g, std::int32_t row, UaDataValue* value, std::int32_t traceFlag,
                        bool fromServer);
  // Message 1038 on the active-station tag of every redundancy group, armed or disarmed.
  void ArmActiveStationEvents(bool arm);
  void AddRedundancyMember(const std::u16string& name, int g);
  void RemoveRedundancyMember(int g);
  // Waits until no callback is inside a group, then holds the lock.
  std::unique_lock<std::mutex> LockWithoutCallbacks();

  UaLibraryBinding& m_library;
  // Names compared exactly, letter case included.
  std::map<std::u16string, UaConnection*> m_mapConnections;
  UaConnectionSet m_connectionSet;
  std::map<UaConnection*, std::unique_ptr<UaConnectionCallback>> m_mapCallbacks;
  std::map<int, std::unique_ptr<UaGroup>> m_mapGroups;
  std::mutex m_lock;
  std::int32_t m_nCallbacksInFlight = 0;  // under m_lock
  bool m_bInTaskMain = false;
  std::uint32_t m_dwLastRetryAddItems = 0;
  std::uint32_t m_dwLastForceRetry = 0;
  std::uint32_t m_dwLastRedundancyCheck = 0;
  std::int32_t m_nTimeRetryAddItems = 10000;
  std::int32_t m_nTimeForceRetryFailedItems = 1000;
  std::int32_t m_nTimeCheckRedundancy = 1000;
  std::int32_t m_nWriteQueueSize = kDefaultWriteQueueSize;
  std::int32_t m_bDriverAndOPC = 0;
  std::int32_t m_bTraceFileOpen = 0;
  std::int32_t m_bSheetsLoaded = 0;
  TimedRequestQueue m_timedRequests{*this};
  // Bounded by [OPC] UaAckKeysMax.
  UaAckKeyMap m_ackKeys;
  std::int32_t m_nAckKeysMax = static_cast<std::int32_t>(UaAckKeyMap::kDefaultBound);
  std::map<std::u16string, int> m_mapCommUrlPrefixes;
  std::map<int, std::unique_ptr<UaVirtualGroup>> m_mapCommUrlGroups;
};

// A callback's stay inside a group, left also when the work throws.
class GroupCallbackScope {
 public:
  GroupCallbackScope(COpcUaClientTask& task, std::int32_t group)
      : m_task(task), m_entered(task.EnterGroupCallback(group)) {}
  ~GroupCallbackScope() {
    if (m_entered) m_task.LeaveGroupCallback();
  }
  GroupCallbackScope(const GroupCallbackScope&) = delete;
  GroupCallbackScope& operator=(const GroupCallbackScope&) = delete;
  explicit operator bool() const { return m_entered; }

 private:
  COpcUaClientTask& m_task;
  const bool m_entered;
};

// Makes the task manager create this class for "OPCUACLIENT", with the OPC support libraries'
// loader and the built-in connection library.
void InstallOpcUaClientTask();

}  // namespace zorvik::opcua
