// CDriverTask: the default driver task, one per driver of the project's [UsedDrivers]. Its
// thread never calls the driver library itself: at start-up it loads the library into one
// host per simultaneous request (the first on the library, the others on private copies of
// it), reads the driver's settings, worksheets and main sheet, and hands the group headers to
// the driver; the hosts' worker threads make every other call.
//
// Registered with the core library as "Driver" + the driver name; the task's own name is the
// driver name, its worksheets "<first five characters, the first upper-cased>NNN.drv".
//
// Threads: the constructor, Start and Finish run on the task manager's (UI) thread;
// OnThreadStart, the cycle and OnThreadEnd on the task thread, which alone creates and deletes
// the hosts. The hosts' workers read the settings records and the sheet records, which do not
// change while hosts exist. The callback flags are guarded by their own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "core/task_factories.h"
#include "drivers/driver_comm_settings.h"
#include "drivers/driver_messages.h"
#include "drivers/driver_sheet_records.h"
#include "drivers/drv_dll.h"
#include "drivers/drv_work_task.h"
#include "drivers/send_every_state_buffer.h"
#include "platform/corelib/corelib_queues.h"
#include "platform/win/critical_section.h"
#include "util/size_class_allocator.h"

namespace zorvik {

class CDriverWnd;
class LoadedModule;

// The driver task's messages in its own queue.
// (UM_DRV_SCREEN_CHANGED, which the main window also posts, is the task base's.)
enum DriverTaskMessage : std::uint32_t {
  UM_DRV_READ_SHEET = 1024,
  UM_DRV_WRITE_ITEM = 1026,
  UM_DRV_WRITE_SHEET = 1028,
  UM_DRV_RESTART_COMM = 1031,
  UM_DRV_READ_BLOCK = 1032,
  UM_DRV_WRITE_TAG = 1035,
  UM_DRV_WRITE_MAIN_ITEM = 1039,
  UM_DRV_DIAL_OUT = 1042,
  UM_DRV_HANG_UP = 1043,
  UM_DRV_RECONNECT = 1044,
  UM_DRV_STATION_CHANGED = 1045,
  UM_DRV_INIT_GROUPS = 1046,
  UM_DRV_WRITE_STATE = kWriteStateMessage,
};

// Places in the pending list.
inline constexpr int kUrgentPriority = 1;
inline constexpr int kWritePriority = 2;
inline constexpr int kRequestPriority = 999;
static_assert(kRequestPriority == kBackgroundPriority, "requests are the queue's background");
// The identity of a worksheet line and of an item of a read block (or the line index), as
// the lParam of its write message and in its write-state records.
inline constexpr std::uint32_t kBlockItemMask = 0xFFFFF;
inline constexpr int kBlockShift = 20;
inline std::uint32_t SheetLineIdentity(int sheet, int line) {
  return static_cast<std::uint32_t>(sheet & 0xFFFF) | static_cast<std::uint32_t>(line) << 16;
}
inline std::uint32_t BlockItemIdentity(int block, int item) {
  return static_cast<std::uint32_t>(block) << kBlockShift | (static_cast<std::uint32_t>(item) & kBlockItemMask);
}
// A restart of every worksheet and of the main sheet.
inline constexpr std::uint16_t kRestartAll = 0xFFFF;
// The station of a message whose sheet names none.
inline constexpr std::u16string_view kNoStationText = u"<<$$$STATION$$$>>";

// The driver task's settings, read at construction.
struct DriverTaskSettings {
  bool driverAndOpc = false;        // [Options] DriverAndOPC
  bool unsortedQxm = false;         // [Options] UnsortedQXM
  bool dumpDriverSheets = false;    // [Options] DumpDriverSheets
  int timeGcOfWriteExtended = 0;    // [Driver] TimeGCOfWriteExtended, ms
  int sizeToDoListGcOfWriteExtended = 0;  // [Driver] SizeToDoListGCOfWriteExtended
};

class CDriverTask final : public CDefaultDriverTask, public IDrvWorkTask {
 public:
  // The end's one bounded wait for the hosts' driver calls, all hosts together.
  static constexpr std::uint32_t kHostStopWaitMs = CDrvDLL::kCallBoundMs;
  // What a host that is idle at the end still gets to close its driver.
  static constexpr std::uint32_t kMinReleaseWaitMs = 2000;
  static constexpr int kCallbackStopTries = 120;
  static constexpr std::uint32_t kCallbackStopStepMs = 1000;
  static constexpr int kDefaultTimeSliceMs = 10;
  static constexpr int kDefaultPeriodMs = 20;
  static constexpr int kDriverInfoChars = 63;
  static constexpr int kGroupHeaderChars = 256;
  static constexpr std::size_t kPrefixChars = 5;
  // How long a trigger or a handler waits for the driver host before it gives up.
  static constexpr std::uint32_t kHostWaitMs = 60000;

  explicit CDriverTask(std::u16string_view driverName);
  ~CDriverTask() override;

  // --- Task life ---
  // The driver task's own start: TRUE when the thread exists and the task is registered. The
  // argument is not used.
  bool StartTask(bool unused) override;
  bool OnThreadStart() override;
  void OnThreadEnd() override;
  void Finish() override;
  // Its messages are the cycle's; the five-argument handler has nothing to do.
  std::intptr_t TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam, std::intptr_t lParam,
                         std::uint32_t extra) override;
  std::intptr_t SendDriverCommand(int slot, char16_t* text) override;

  // --- Worksheets ---
  void GetSheetFileName(std::u16string& path, std::u16string_view prefix, std::u16string_view extension,
                        int sheetNumber) override;
  int GetSheetCount() override;
  bool LoadSheets() override;
  void ReadMainSheet();
  void ClearMainSheet();
  // The worksheet's records for the work items: its header record and one item per line.
  void InitSheet(int sheetIndex) override;
  void ExitSheet(int sheetIndex) override;

  // --- Initialisation steps ---
  // Binds Palvex.dll once (on the Start thread); a failure is traced and the task runs without it.
  void BindDriverStandardLibrary();
  void ReleaseDriverStandardLibrary();
  // False (after "Error loading configuration file.") when the ".tfc" file cannot be read.
  bool ReadCommunicationParameters();
  void SetDriverPriority() override;
  // A request that waits for a host starts as soon as one is free, not a Period later.
  void HostIdle() override;
  bool StopRequested() const override { return IsStopRequested(); }
  bool LoadDriver();
  void CreateAdditionalHosts();
  void SetGroupHeaders();
  void LoadDriverMessages();
  // Refuses callbacks and waits for a running one; false when one is still running.
  bool StopCallbacks();

  // --- IDrvHostTask ---
  std::u16string DriverName() const override { return m_name; }
  int TaskId() const override { return m_taskId; }
  // The driver window, 0 until it exists: driver messages never go to the main window.
  std::uintptr_t DriverWindow() const override { return m_driverWindowHandle; }
  CSizeClassAllocator& Allocator() override { return m_allocator; }
  const DrvCommParameters& CommParameters() const override { return m_commParameters; }
  const DrvConnectionBlock& ConnectionSettings() const override { return m_connection; }
  bool AllowLongStrings() const override { return m_info.allowLongStrings; }
  bool IsStandardDriver() const override { return m_info.standardDriver; }
  void (*FreeStringPointers() const)() override { return m_freeStringPointers; }
  IDriverTaskInterface* TaskInterface() override { return &m_callbackInterface.base; }

  // --- IDrvWorkTask ---
  std::u16string_view Prefix() const override { return SheetPrefix(); }
  CriticalSection& TaskLock() override { return m_taskLock; }
  int WorksheetCount() const override { return static_cast<int>(m_sheetRecords.size()); }
  const DriverSheetRecord* SheetRecord(int group) const override;
  const DriverSheetItem* SheetItems(int group) const override;
  std::uint16_t SheetLineCount(int group) const override;
  const CDriverMainSheet& MainSheet() const override { return m_mainSheet; }
  const DriverMessageMap& Messages() const override { return m_messages; }
  bool DumpDriverSheets() const override { return m_settings.dumpDriverSheets; }
  // Whether a write of the line (of any member of a class tag) by another task waits in the
  // core queue or the pending list, or runs.
  bool IsWritePending(int group, int line) override;
  void ReleaseInProgress(const TaskMessage* entry) override;

  // --- Triggers ---
  // Arms (or disarms) the write message of one worksheet line (no block) or line-index line.
  void ArmLineWriteEvent(bool arm, const TagAddressKey& tag, int sheetOrBlock, int line, int member,
                         CDriverReadBlock* block);
  void ArmBlockEvents(int blockNumber, CDriverReadBlock& block);
  void DisarmBlockEvents(int blockNumber, CDriverReadBlock& block);
  void PrepareSoftPLCTags(bool arm);
  void ArmModemEvents(bool arm);
  void ArmStationEvents(bool arm);
  // The open screens changed: a screen-only main-sheet line that changed its state asks for
  // new read blocks.
  void OnScreenChanged() override;

  // --- Read blocks of the main sheet ---
  // Both run on the task thread while no host works and either the dispatcher holds the task
  // lock or callbacks are refused, so that no callback looks at a block meanwhile. They call
  // the driver, so they never take the task lock themselves: a driver that calls back from
  // inside a call holds its host and then wants the task lock.
  // Groups the main sheet's lines into read blocks behind the line index (block 0, made when
  // `withLineIndex` or when there is none yet), numbers them from 1 and arms them.
  void CompileReadBlocks(bool withLineIndex);
  // Removes the read blocks (and the line index unless kept) from their hosts, disarms them and
  // drops the main-sheet messages that wait in the core queue for them.
  void DestroyReadBlocks(bool keepIndex);
  // A driver call on the host's worker, waited for at most `waitMs`; false when the host is
  // busy or the call did not end in time (it then ends on its own).
  bool RunBounded(CDrvDLL& host, const CDrvWorkItem& item, std::uint32_t waitMs);
  const std::deque<CDriverReadBlock>& ReadBlocks() const { return m_readBlocks; }

  // --- Driver callbacks (the driver's IDriverTaskInterface) ---
  // Group 0 .. worksheets - 1: a worksheet; group 10000 and above: read block group - 9999;
  // item: a line of it. Any other group or item fails (FALSE).
  std::int32_t ReadItemValue(std::int32_t group, std::int32_t item, CDrvValue* value);
  // 0 in every case; a time stamp 0 becomes the current local time.
  std::int32_t WriteItemValue(std::int32_t group, std::int32_t item, CDrvValue* value);
  std::int32_t SetItemQuality(std::int32_t group, std::int32_t item, std::int32_t quality);
  std::int32_t SetItemTimeStamp(std::int32_t group, std::int32_t item, const DrvFileTime* timeStamp);
  // One callback at a time: false when callbacks are refused, or when another callback still
  // runs after 6000 waits of 10 ms (traced as message 146 with `description`).
  bool EnterCallback(std::u16string_view description);
  static constexpr int kCallbackEnterTries = 6000;
  static constexpr std::uint32_t kCallbackEnterStepMs = 10;

  // --- Driver window ---
  // Dispatches at most one waiting message of the driver window (never a quit, close or
  // exit command, which stay waiting).
  void PumpWindowMessage();
  CDriverWnd* DriverWnd() const { return m_window.get(); }

  // --- Pending list ---
  void AddMessageToToDoList(const TaskMessage& message);
  void RemoveMessageOfToDoList(CSendEveryStateBuffer::Node* node, bool inProgress);
  bool IsInToDoList(const TaskMessage& message);
  bool IsInProgress(const TaskMessage& message);
  void DiscardSheetMessages(int sheet);
  void DiscardMainMessages(bool withWrites);
  void ClearToDoList();
  void ClearInProgress();
  void CollectWriteStates();
  const CSendEveryStateBuffer& ToDoList() const { return *m_toDoList; }
  const CSendEveryStateBuffer& InProgressList() const { return *m_inProgress; }

  // --- Cycle ---
  void TaskMain() override;
  // The driver window's messages, on the task thread. They run at once on a free first host;
  // for a busy one they wait as its requests and take their turn in a later cycle, so that a
  // blocked driver holds up only its own work, not the task (a window message's answer is
  // then 0).
  std::int32_t ExecuteWindowMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);
  void ProcessUnsolicitedRead(std::intptr_t parameter, const char16_t* text);
  void ProcessUnsolicitedWrite(std::intptr_t parameter, const char16_t* text);
  std::size_t WaitingHostRequests() const { return m_hostRequests.size(); }
  static constexpr std::size_t kHostRequestLimit = 1000;
  static constexpr std::uint32_t kHostFreeingWaitMs = 500;
  std::int32_t ExecuteDriverCommand(std::u16string_view station, std::u16string_view header,
                                    std::u16string_view address, std::u16string_view value,
                                    std::u16string_view tagName);
  // The trimmed station text of a message (kNoStationText when a sheet names none); empty for
  // messages without station.
  std::u16string GetMessageStation(const TaskMessage& message);
  // An idle host that may serve the station, bound to it from now on; null when none.
  CDrvDLL* GetHostForStation(const std::u16string& station);

  // --- State, for the cycle and the tests ---
  const DriverTaskSettings& Settings() const { return m_settings; }
  std::u16string RegisteredName() const { return u"Driver" + m_name; }
  bool IsReady() const { return m_ready.load(); }
  bool CallbacksRefused() const;
  bool CallbackBusy() const;
  bool SoftPlc() const { return m_softPlc; }
  const TagAddressKey& SecondTag() const { return m_secondTag; }
  const TagAddressKey& MainAlwaysTrigger() const { return m_mainAlwaysTrigger; }
  const TagAddressKey& MainScreenTrigger() const { return m_mainScreenTrigger; }
  const DriverCommSettings& CommSettings() const { return m_commSettings; }
  const DriverInfoFlags& InfoFlags() const { return m_info; }
  int SimultaneousRequestsMaximum() const { return m_commSettings.simultaneousRequestsMaximum; }
  int SimultaneousRequestsPerStation() const { return m_commSettings.simultaneousRequestsPerStation; }
  const std::vector<CDrvDLL::Ptr>& Hosts() const { return m_hosts; }
  const std::vector<std::int32_t>& MainSheetOrder() const { return m_mainSheetOrder; }
  const std::vector<std::uint16_t>& SheetPresent() const { return m_sheetPresent; }
  const std::vector<DriverSheetRecord>& SheetRecords() const { return m_sheetRecords; }
  const std::vector<std::u16string>& GroupHeaders() const { return m_groupHeaders; }
  bool HasDriverStandardLibrary() const { return m_palvex != nullptr; }

 private:
  // Asks the main window to stop this task (by its registered name).
  void RequestOwnStop();
  // Shows a text through the main window, or at once without one.
  void ShowMessage(std::u16string_view text);
  // The message posted when the first host is not ready; empty for codes that post nothing.
  std::u16string HostErrorMessage(const CDrvDLL& host) const;
  CDrvDLL::Ptr CreateHost(const std::u16string& path, bool temporaryCopy);
  void DeleteHosts(std::uint32_t waitMs = CDrvDLL::kReleaseWaitMs);
  // The driver's order of two main-sheet lines, through the first host.
  int CompareLines(const CDriverSheetLine& a, const CDriverSheetLine& b);

  // What the task last posted to a host: the busy checks read this, not the host's item,
  // which its worker may be handing back to the pool.
  struct PostedWork {
    std::int32_t kind = 0;
    std::int32_t group = -1;
    std::u16string station;
    bool virtualLine = false;
    TagAddressKey tag{};    // the tag a write item points at
    CDriverSheetLine line;  // the line copy a main-sheet write item points at
  };
  using HandlerResult = bool;  // done (true) or not now

  // Cycle steps.
  void CheckConnection();
  void TakeQueuedMessages();
  void QueueIdleReads();
  void DispatchToDoList();
  void CheckRestartRequest();
  // The message's handler; `inProgress` is set when a write was started.
  HandlerResult Execute(TaskMessage& message, bool& inProgress);
  HandlerResult ReadSheet(int sheet);
  HandlerResult WriteSheetItem(int sheet, int line, std::uint32_t detail, const TaskMessage* message, bool& inProgress,
                               const WriteStateRecord* record, const FileTime* time, int member);
  HandlerResult WriteSheet(int sheet);
  HandlerResult RestartCommunication(int number);
  HandlerResult ReadBlock(int block);
  HandlerResult WriteTagValue(int tagNumber);
  HandlerResult WriteMainItem(int block, int item, std::uint32_t detail, const TaskMessage* message, bool& inProgress,
                              const WriteStateRecord* record, const FileTime* time, int member);
  HandlerResult RegenerateReadBlocks(std::uint32_t messageId);
  HandlerResult ExecuteModemCommand(std::int32_t subCommand);
  HandlerResult InitializeGroups(int sheetOrBlock, bool block);
  HandlerResult WriteState(TaskMessage& message, bool& inProgress);
  // The tag a callback addresses (null: none), with the worksheet line or the block line.
  const TagAddressKey* CallbackTag(std::int32_t group, std::int32_t item, const DriverSheetItem** sheetItem,
                                   const CDriverSheetLine** blockLine) const;
  void CreateDriverWindow();
  void DestroyDriverWindow();
  // Whether the main sheet's disable expression holds.
  bool MainSheetDisabled();
  // Whether a busy host runs a write of the station, or a read of worksheet `readSheet`.
  bool HostBusyWith(const std::u16string& station, int readSheet) const;
  // The value to write: the record's state, or the tag's value now; false (the host
  // released) when there is none.
  bool WriteValue(CDrvDLL& host, const DrvWriteScaling& scaling, const TagAddressKey& tag,
                  const WriteStateRecord* record, const FileTime* time, CDrvValue& value);
  // The value of a write-state record as the driver gets it.
  static CDrvValue StateValue(CDrvDLL& host, const WriteStateRecord& record);
  void AcceptCallbacks();
  // Posts an item to an acquired host and notes it; a failed post releases the host.
  bool Post(CDrvDLL& host, const CDrvWorkItem& item, bool virtualLine = false);
  bool AnyHostBusy() const;
  std::size_t HostIndex(const CDrvDLL& host) const;
  // The sheet's station or header field, evaluated.
  std::u16string EvaluateSheetText(int sheet, int field);
  // A worksheet text with its expressions evaluated, cut to 1024 characters.
  static std::u16string EvaluateText(std::u16string_view text);
  bool SheetWriteEnabled(int sheet);
  // Arms or disarms the triggers and write messages of a worksheet.
  void ArmSheetEvents(bool arm, int sheet);
  void PostOwnMessage(std::uint32_t id, std::uint16_t wParam, std::intptr_t lParam, int priority);
  void PrepareEvent(bool arm, const TagAddressKey& tag, std::uint32_t id, std::uint16_t wParam, std::intptr_t lParam,
                    int priority);
  // The write messages armed for the line: their wParams (the members, or 0 alone). A range,
  // not a list: the pending-write test asks for it per value read.
  using MemberRange = std::ranges::iota_view<std::uint16_t, std::uint16_t>;
  MemberRange ArmedMembers(const TagAddressKey& tag) const;
  bool IsWriteWaiting(const TaskMessage& probe);
  // Removes from the pending list the messages that `discard` picks.
  template <typename Pick>
  int DiscardMessages(Pick&& discard);

  std::atomic<bool> m_inCycle{false};
  std::atomic<bool> m_ready{false};
  // Whether requests may wait in the pending list: set while the dispatcher runs, so that a
  // host freed meanwhile wakes the next cycle.
  std::atomic<bool> m_requestsWaiting{false};
  // Some worksheet reads when idle: a host that becomes idle wakes the cycle for its next read
  // at once, rather than a Period later.
  std::atomic<bool> m_idleReads{false};
  bool m_controlMessage = false;
  bool m_callbackBusy = false;
  bool m_callbacksRefused = false;
  mutable std::mutex m_callbackLock;
  std::vector<std::uint16_t> m_sheetPresent;
  DriverCommSettings m_commSettings;
  DrvCommParameters m_commParameters{};
  DrvConnectionBlock m_connection{};
  bool m_softPlc = false;
  DriverTaskSettings m_settings;
  DriverInfoFlags m_info;
  DriverMessageMap m_messages;
  std::vector<DriverSheetRecord> m_sheetRecords;
  std::vector<std::vector<DriverSheetItem>> m_sheetItems;
  std::vector<std::vector<std::unique_ptr<WriteStateRecord>>> m_sheetWriteStates;
  std::vector<std::u16string> m_groupHeaders;
  CDriverMainSheet m_mainSheet;
  std::deque<CDriverReadBlock> m_readBlocks;
  TagAddressKey m_secondTag{};
  TagAddressKey m_mainAlwaysTrigger{};
  TagAddressKey m_mainScreenTrigger{};
  std::uint32_t m_lastBlockCompilation = 0;
  std::vector<CDrvDLL::Ptr> m_hosts;
  std::map<std::u16string, std::vector<CDrvDLL*>> m_stationHosts;
  std::map<std::u16string, bool> m_stationBusy;
  std::map<std::u16string, std::u16string> m_virtualLines;
  std::uintptr_t m_taskWindowHandle = 0;  // the sender of the task's messages
  std::atomic<std::uintptr_t> m_driverWindowHandle{0};
  std::unique_ptr<CDriverWnd> m_window;
  struct CallbackInterface {
    IDriverTaskInterface base;
    CDriverTask* task;
  };
  CallbackInterface m_callbackInterface;
  static const IDriverTaskInterfaceTable kCallbackTable;
  static CDriverTask& FromInterface(IDriverTaskInterface* self);
  std::unique_ptr<LoadedModule> m_palvex;
  void (*m_freeStringPointers)() = nullptr;
  std::vector<std::int32_t> m_mainSheetOrder;
  CSizeClassAllocator m_allocator;
  CriticalSection m_taskLock;
  CSendEveryStateBuffer::MessagePool m_messagePool{CSendEveryStateBuffer::kNodesPerBlock};
  std::unique_ptr<CSendEveryStateBuffer> m_toDoList;
  std::unique_ptr<CSendEveryStateBuffer> m_inProgress;
  std::vector<PostedWork> m_posted;
  // Window and unsolicited messages waiting for the first host (task thread only).
  struct HostRequest {
    std::int32_t kind = 0;  // kWorkExecuteMessage, kWorkUnsolicitedRead or kWorkUnsolicitedWrite
    std::uint32_t message = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
    std::u16string text;
  };
  std::deque<HostRequest> m_hostRequests;
  std::size_t m_hostRequestsDropped = 0;  // in the current burst
  // Reserves the first host when no request waits before: then a message runs at once.
  bool FirstHostFree();
  void QueueHostRequest(HostRequest request);
  void RunHostRequests();
  // The hosts whose driver call outlived the end's wait: nothing more is asked of them.
  std::vector<const CDrvDLL*> m_givenUp;
  std::uint32_t m_lastWriteStateCollection = 0;
};

// Makes CDriverTask the class of the default driver task and registers the driver standard
// library; start-up calls it once before the first task starts.
void InstallDriverTasks();

// [Priority] DRIVER (-3 lowest ... 3 highest) as a thread priority level of the device (0
// highest ... 7 lowest); other values pass unchanged (and then name no level).
int DriverPriorityLevel(int setting);

// The driver information text of the application (the last driver initialised), at most 63
// characters; written under a process-wide lock, since driver tasks initialise in parallel.
std::u16string ApplicationDriverInfoText();
void SetApplicationDriverInfoText(std::u16string_view text);

// The tags that ask for modem and network commands by the connection kind, each with its
// message: 1042 and 1043 on the dial-out and hang-up tags of a modem, 1044 on every tag the
// network address text reads; none for a serial connection.
std::vector<std::pair<TagAddressKey, std::uint32_t>> ModemEventTags(const DriverCommSettings& settings);
// The distinct tags that the fields of the texts read, at most 64 of each text.
std::vector<TagAddressKey> DistinctTagsInTexts(const std::vector<std::u16string_view>& texts);

// Sets the calling thread's priority from [Priority] DRIVER, with its trace.
void ApplyDriverPriority();

}  // namespace zorvik
