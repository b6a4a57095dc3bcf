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
#include "opc/ua/ua_group.h"
#include "opc/ua/ua_library_binding.h"

namespace zorvik::opcua {

enum UaClientMessage : std::uint32_t {
  UM_UA_WRITE_ITEM = 1024,
  UM_UA_SCREEN_ITEMS = 1029,
  UM_UA_WRITE_RECORD = kWriteStateMessage,
};

class COpcUaClientTask : public COpcUaClientTaskBase, public UaClientSink {
 public:
  static constexpr char16_t kTaskName[] = u"OPCUACLIENT";
  static constexpr int kTraceCategory = 12;
  static constexpr int kHeaderFields = 30;
  static constexpr std::int32_t kDefaultWriteQueueSize = 10000;
  static constexpr std::size_t kGuardBufferChars = 256;  // the guards' 512-byte buffer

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

  // The connection registered under `name`, made and configured on first use; null when the
  // name is empty, the library makes none or its configuration does not load.
  UaConnection* GetOrCreateConnection(const std::u16string& name);

  // Read access for the task's other parts and for tests.
  int GroupCount() const { return WorksheetGroupCount() + static_cast<int>(m_mapCommUrlGroups.size()); }
  int WorksheetGroupCount() const { return m_bSheetsLoaded ? GetSheetCountLoaded() : 0; }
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
  // A header field's text: the worksheet's, or what a comm-URL group stands for.
  std::u16string GetGroupText(int g, int field) const;
  // The integer an expression field of group g gives (0 when it gives none).
  std::int32_t EvaluateGroupInteger(int g, int field) const;
  // The tag a worksheet's header field names; null for none (comm-URL groups have none).
  const TagAddressKey* GetGroupHeaderTag(int g, int field) const;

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
  std::map<std::u16string, UaConnection*> m_mapConnections;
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
