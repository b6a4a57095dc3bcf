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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/least_form_tasks.h"
#include "drivers/driver_comm_settings.h"
#include "drivers/driver_messages.h"
#include "drivers/driver_sheet_records.h"
#include "drivers/drv_dll.h"
#include "util/size_class_allocator.h"

namespace zorvik {

class LoadedModule;

// The driver task's settings, read at construction.
struct DriverTaskSettings {
  bool driverAndOpc = false;        // [Options] DriverAndOPC
  bool unsortedQxm = false;         // [Options] UnsortedQXM
  bool dumpDriverSheets = false;    // [Options] DumpDriverSheets
  int timeGcOfWriteExtended = 0;    // [Driver] TimeGCOfWriteExtended, ms
  int sizeToDoListGcOfWriteExtended = 0;  // [Driver] SizeToDoListGCOfWriteExtended
};

class CDriverTask final : public CDefaultDriverTask, public IDrvHostTask {
 public:
  static constexpr std::uint32_t kHostStopWaitMs = 30000;
  static constexpr int kCallbackStopTries = 120;
  static constexpr std::uint32_t kCallbackStopStepMs = 1000;
  static constexpr int kDefaultTimeSliceMs = 10;
  static constexpr int kDefaultPeriodMs = 20;
  static constexpr int kDriverInfoChars = 63;
  static constexpr int kGroupHeaderChars = 256;
  static constexpr std::size_t kPrefixChars = 5;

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

  // --- Initialisation steps ---
  // Binds Palvex.dll once (on the Start thread); a failure is traced and the task runs without it.
  void BindDriverStandardLibrary();
  void ReleaseDriverStandardLibrary();
  // False (after "Error loading configuration file.") when the ".tfc" file cannot be read.
  bool ReadCommunicationParameters();
  void SetDriverPriority() override;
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
  IDriverTaskInterface* TaskInterface() override { return nullptr; }

  // --- State, for the cycle and the tests ---
  const DriverTaskSettings& Settings() const { return m_settings; }
  std::u16string_view Prefix() const { return SheetPrefix(); }
  std::u16string RegisteredName() const { return u"Driver" + m_name; }
  bool IsReady() const { return m_ready.load(); }
  bool CallbacksRefused() const;
  bool SoftPlc() const { return m_softPlc; }
  const TagAddressKey& SecondTag() const { return m_secondTag; }
  const TagAddressKey& MainAlwaysTrigger() const { return m_mainAlwaysTrigger; }
  const TagAddressKey& MainScreenTrigger() const { return m_mainScreenTrigger; }
  const DriverCommSettings& CommSettings() const { return m_commSettings; }
  const DriverInfoFlags& InfoFlags() const { return m_info; }
  int SimultaneousRequestsMaximum() const { return m_commSettings.simultaneousRequestsMaximum; }
  int SimultaneousRequestsPerStation() const { return m_commSettings.simultaneousRequestsPerStation; }
  const std::vector<CDrvDLL::Ptr>& Hosts() const { return m_hosts; }
  const CDriverMainSheet& MainSheet() const { return m_mainSheet; }
  const std::vector<std::int32_t>& MainSheetOrder() const { return m_mainSheetOrder; }
  const std::vector<std::uint16_t>& SheetPresent() const { return m_sheetPresent; }
  const DriverMessageMap& Messages() const { return m_messages; }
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
  void DeleteHosts();
  // The driver's order of two main-sheet lines, through the first host.
  int CompareLines(const CDriverSheetLine& a, const CDriverSheetLine& b);

  std::atomic<bool> m_inCycle{false};
  std::atomic<bool> m_ready{false};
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
  std::vector<CDriverReadBlock> m_readBlocks;
  TagAddressKey m_secondTag{};
  TagAddressKey m_mainAlwaysTrigger{};
  TagAddressKey m_mainScreenTrigger{};
  std::uint32_t m_lastBlockCompilation = 0;
  std::vector<CDrvDLL::Ptr> m_hosts;
  std::map<std::u16string, std::vector<CDrvDLL*>> m_stationHosts;
  std::map<std::u16string, bool> m_stationBusy;
  std::map<std::u16string, std::u16string> m_virtualLines;
  std::uintptr_t m_taskWindowHandle = 0;  // the sender of the task's messages
  std::uintptr_t m_driverWindowHandle = 0;
  std::unique_ptr<LoadedModule> m_palvex;
  void (*m_freeStringPointers)() = nullptr;
  std::vector<std::int32_t> m_mainSheetOrder;
  CSizeClassAllocator m_allocator;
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

}  // namespace zorvik
