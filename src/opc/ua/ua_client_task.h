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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/least_form_tasks.h"
#include "opc/ua/ua_client_sink.h"
#include "opc/ua/ua_connection.h"
#include "opc/ua/ua_connection_set.h"
#include "opc/ua/ua_group.h"
#include "opc/ua/ua_library_binding.h"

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
  kUaReadMaxAgeField = 14,
  kUaWriteEnableField = 15,
  kUaMaxWriteGroupField = 16,
  kUaWriteTriggerField = 17,
  kUaWriteDeviceTriggerField = 18,
  kUaWriteCounterField = 19,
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

  // --- What the connection library reports, through the callback objects -------------------
  virtual void OnDataChange(std::int32_t group, std::int32_t row, UaDataValue* value, std::int32_t traceFlag);
  virtual void OnConnectionStatus(const std::u16string& connection, std::int32_t group, std::int32_t kind,
                                  UaStatus* status);
  // Count the completed requests in the group's counter tags (header fields 11 and 19).
  virtual void OnReadComplete(std::int32_t group);
  virtual void OnWriteComplete(std::int32_t group);
  virtual void OnEvent(std::int32_t group, UaEvent* event);
  virtual void TraceItemValue(std::int32_t group, std::int32_t row, const UaDataValue& value);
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
  // The integer an expression field gives; 0 (traced) for one that does not compile.
  std::int32_t EvaluateGroupInteger(int g, int field, int row = -1);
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

  // --- Connections by name (task thread) -----------------------------------------------------
  // The connection registered under `name`, made and configured on first use; null when the
  // name is empty, the library makes none or its configuration does not load.
  UaConnection* GetOrCreateConnection(const std::u16string& name);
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
  // Arms `id` for group g on the tags `list` (tags, count) names, at most kMaxEventTags.
  template <typename List>
  void ArmListedTags(std::uint32_t id, bool arm, int g, List&& list);
  // Message 1434 on the item's own write record; false when the row has no record.
  bool MakeWriteRecordMessage(TaskMessage& message, int g, int row);
  // Fills the set from the redundancy group `name`.
  void SelectRedundancyGroup(const std::u16string& name);

 private:
  std::intptr_t MainWindow() const;
  void TakeMessages();
  // Message 1024 or 1434: into the group's queue, or dropped.
  void RouteWriteMessage(const TaskMessage& message);
  void QueueWrite(int g, UaGroup& group, const TaskMessage& message);
  // A burst of drops that ended (the queue below its bound again) is told with its count.
  void EndDropBursts();
  void RunTimers();
  // Runs `work` under the exception guard of `name` ("RetryAddItems" ...).
  template <typename Work>
  void Guarded(std::u16string_view name, Work&& work);
  void AddCommUrlItem(const TagAddressKey& key, bool arrayElement);
  // Waits until no callback is inside a group, then holds the lock.
  std::unique_lock<std::mutex> LockWithoutCallbacks();
  // Adds one to the counter tag of header field `field` of group g, when the group stands.
  void CountCompletion(std::int32_t group, int field);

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
  std::map<std::u16string, int> m_mapCommUrlPrefixes;
  std::map<int, std::unique_ptr<UaVirtualGroup>> m_mapCommUrlGroups;
};

// Makes the task manager create this class for "OPCUACLIENT", with the OPC support libraries'
// loader and the built-in connection library.
void InstallOpcUaClientTask();

}  // namespace zorvik::opcua
