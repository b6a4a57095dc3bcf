// CLegacyDriverTask: the driver task of a driver when [Driver] EnableNewDriverTask is 0. It
// binds the driver library's wide entry points itself and calls them on its own task thread,
// one operation at a time: there is no host, no worker thread and no work item.
//
// Set-up (on the task thread, OnThreadStart): worksheets, the driver window, TimeSlice and
// Period of "Driver", the thread priority, the entry points, the status texts, the
// communication parameters, the modem library, the driver's open, the worksheets' records and
// triggers, the group headers, the modem, network and station-text messages, the sheet data
// and its virtual groups, and the call buffers.
//
// Virtual groups keep the numbers drivers written for this task rely on: the write group is
// group 0 and the read groups are numbered from 1 in list order; a read group is registered
// with the driver (QDrvAddGroup, QDrvRemoveGroup) as its number + 999 and read with the "Ex"
// start as its number + 1. These numbers overlap the worksheets' (a worksheet is its index + 1
// to the driver): a driver that serves both keeps them apart itself.
//
// Threads: the constructor, StartTask and Finish run on the task manager's thread; the
// set-up, the sheets, the virtual groups, the cycle and OnThreadEnd on the task thread.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/exception_record.h"
#include "core/task_factories.h"
#include "core/sheet_cell.h"
#include "drivers/driver_call_slot.h"
#include "drivers/driver_comm_settings.h"
#include "drivers/driver_library_copies.h"
#include "drivers/driver_task.h"
#include "drivers/driver_window.h"
#include "drivers/drv_entry_points.h"
#include "drivers/drv_unsolicited_text.h"
#include "drivers/legacy/legacy_call_buffers.h"
#include "drivers/legacy/legacy_entry_points.h"
#include "drivers/legacy/legacy_scaling.h"
#include "drivers/legacy/legacy_sheet_data.h"
#include "drivers/legacy/legacy_status_texts.h"
#include "platform/corelib/fatal_signal.h"
#include "platform/corelib/math_value.h"
#include "platform/win/event.h"
#include "util/wide_text.h"

namespace zorvik {

class LoadedModule;

// The legacy task's messages in its own queue have the default driver task's numbers
// (UM_DRV_*, driver_task.h); a virtual group's read is UM_DRV_READ_BLOCK and a virtual row's
// write UM_DRV_WRITE_MAIN_ITEM. So have its priorities.
// The finish steps, which the cycle hands its handler itself; never queued.
enum LegacyCycleStep : std::uint32_t {
  CV_DRV_RDGROUP_FINISH = 1025,
  CV_DRV_WRITEM_FINISH = 1027,
  CV_DRV_WRGROUP_FINISH = 1029,
  CV_DRV_WRGROUP_DONE = 1030,
  CV_DRV_RDGROUP_FINISH2 = 1033,
  CV_DRV_WRITEM_FINISH2 = 1040,
};

// The cycle's states: one driver operation at most is in progress.
enum LegacyCycleState : int {
  kCycleNotReady = 0,
  kCycleIdle = 1,
  kCycleReading = 2,
  kCycleWritingItem = 3,
  kCycleWritingGroup = 4,
  kCycleReadingVirtual = 6,
  kCycleWritingVirtual = 7,
};

// The wParam of a write-state message of a virtual row.
inline constexpr std::uint16_t kLegacyVirtualWrite = 0xFFFF;
// A read group's number as the driver's group calls see it.
inline constexpr std::int32_t kVirtualGroupRegistration = 999;
// Rows a virtual read group holds at most.
inline constexpr std::size_t kVirtualGroupRows = 4096;

// One worksheet as the legacy task keeps it (header fields 1 to 10 and 12 to 14).
struct LegacySheetRecord {
  TagAddressKey readTrigger{};
  CSheetCellValue readWhenIdle;
  TagAddressKey readCompleted{};
  TagAddressKey readStatus{};
  TagAddressKey writeTrigger{};
  CSheetCellValue writeOnTagChange;
  TagAddressKey writeCompleted{};
  TagAddressKey writeStatus{};
  std::u16string station;
  std::u16string header;
  std::int32_t scalingMode = 0;
  double defaultMinimum = 0;
  double defaultMaximum = 0;
};

// One worksheet row.
struct LegacySheetItem {
  TagAddressKey tag{};
  std::u16string address;
  double numberA = 0;
  double numberB = 0;
};

struct LegacyVirtualGroup {
  enum Kind : std::int32_t { kWriteGroup = 0, kReadGroup = 1 };
  // What the write group keeps of a row: its station evaluated, and the header and item
  // address the driver gave for it.
  struct WriteEntry {
    std::u16string station;
    std::u16string header;
    std::u16string itemAddress;
    std::int32_t row = 0;  // index into the sheet-data rows
  };

  std::int32_t kind = kReadGroup;
  std::int32_t number = 0;
  std::vector<WriteEntry> entries;
  // The write group's entry of each sheet-data row (-1: none).
  std::vector<std::int32_t> entryOfRow;
  TagAddressKey trigger{};
  std::u16string station;
  std::u16string header;
  std::vector<std::u16string> itemAddresses;
  std::vector<std::int32_t> rows;  // indexes into the sheet-data rows
  std::int32_t registered = 0;
  // The write group's write-state records in DriverAndOPC mode, one per entry (null where
  // the entry's row is not written).
  std::vector<std::unique_ptr<WriteStateRecord>> writeStates;

  std::int32_t ItemCount() const { return static_cast<std::int32_t>(kind == kWriteGroup ? entries.size() : rows.size()); }
};

class CLegacyDriverTask final : public CLegacyDriverTaskBase, public ILegacyDriverWindowTask {
 public:
  static constexpr int kDefaultTimeSliceMs = 100;
  static constexpr int kDefaultPeriodMs = 200;
  static constexpr std::uint32_t kStartWaitMs = 300000;
  // The bound of one driver call: a stop gives the thread up after it, and a start whose
  // set-up is inside one call that long gives up waiting for it. The default task's bound.
  static constexpr std::uint32_t kCallBoundMs = CDrvDLL::kCallBoundMs;
  static constexpr std::uint32_t kStartPollMs = 100;
  static constexpr std::size_t kOpenInfoChars = 1024;
  static constexpr std::size_t kDriverInfoChars = 63;
  static constexpr int kExpressionChars = 256;
  static constexpr int kStationChars = 1023;
  static constexpr int kTagNameChars = 1024;
  static constexpr int kMaxTagsInText = 64;
  static constexpr std::size_t kPrefixChars = 5;
  // Worksheets from this many on share their numbers (index + 1) with the virtual groups.
  static constexpr int kSheetsOverlappingGroups = 1000;

  CLegacyDriverTask(std::u16string_view driverName, const LoadedModule* module);
  ~CLegacyDriverTask() override;

  // --- Life ---
  // Registers (the bare driver name), resumes the thread and waits until its set-up reports;
  // FALSE, with the task finished, when there is no library, thread or id, or the set-up failed.
  bool StartTask(bool createThread) override;
  bool OnThreadStart() override;
  void OnThreadEnd() override;
  void Finish() override;

  // --- Cycle ---
  // One cycle: at most one driver operation in progress, its finish polled once per cycle;
  // otherwise messages are taken until TimeSlice is spent.
  void TaskMain() override;
  // Handles one message (or finish step) and answers the next cycle state.
  std::intptr_t TaskProc(std::intptr_t sourceTask, std::uint32_t messageId, std::uint16_t wParam, std::intptr_t lParam,
                         std::uint32_t field) override;
  // The retries of a failing step (the low 15 bits of the parameters' retry word).
  std::uint32_t RetryLimit() const { return m_commParameters.retryAndFlags & kDrvRetryCountMask; }
  std::uint32_t Retries(int kind) const { return m_retries[static_cast<std::size_t>(kind)]; }
  enum RetryKind { kReadRetries = 0, kGroupWriteRetries = 1, kItemWriteRetries = 2 };
  const TaskMessage& PendingMessage() const { return m_pendingMessage; }
  std::int32_t LastForcedStatus() const { return m_lastForcedStatus; }
  // Whether the sheet data's disable expression stops the virtual groups' reads and writes.
  bool VirtualGroupsDisabled();

  // --- Force writes ---
  // A write of one item outside the queue, with the texts of a driver command: the driver's
  // status, or -1 when the operation in progress does not end, the item has no type or its
  // finish does not come, each within kForceWriteWaitMs.
  static constexpr std::uint32_t kForceWriteWaitMs = 10000;
  static constexpr std::uint32_t kForceWritePollMs = 50;
  std::int32_t ProcessForcePLC(const ForceWriteTexts& texts);

  // --- Worksheets ---
  void InitSheet(int sheetIndex) override;
  void ExitSheet(int sheetIndex) override;

  // --- Set-up steps ---
  void CreateDriverWindow();
  void ReadDriverCycleSettings();
  void SetDriverPriority();
  // False after showing the message of the first missing family.
  bool BindEntryPoints();
  void LoadMessageFiles();
  // False after string 159 when the ".tfc" file is unusable.
  bool ReadCommunicationParameters();
  void LoadModemLibrary();
  // False after string 160 when the driver reports a status or cannot be opened.
  bool OpenDriver();
  void SetGroupHeaders();
  void ArmModemEvents(bool arm);
  void ArmStationTextEvents(bool arm);
  // False after string 155 when memory runs out.
  bool AllocCallBuffers();
  void FreeCallBuffers();

  // --- Sheet data and virtual groups ---
  void LoadSheetDataFile();
  void ResetSheetData();
  // kFirst (set-up): the write group and the read groups. kReadGroupsAgain (open screens
  // changed) and kAllAgain (station texts changed, after all groups were removed) size the
  // value and call buffers again for what they build.
  enum class VirtualBuild { kFirst, kReadGroupsAgain, kAllAgain };
  void BuildVirtualGroups(VirtualBuild build);
  // All groups, or the read groups only; the messages of the removed groups leave the queue.
  void RemoveVirtualGroups(bool readGroupsOnly);
  void ArmVirtualGroup(LegacyVirtualGroup& group);
  void DisarmVirtualGroup(LegacyVirtualGroup& group);

  // Any thread: posts UM_DRV_SCREEN_CHANGED to the task's own queue, every time.
  void OnScreenChanged() override;

  // --- Status texts ---
  std::u16string FormatStatus(std::int32_t status) const { return m_statusTexts.Format(status); }

  // --- Trace lines (log categories 1 and 2) ---
  // A worksheet step; `address` is the item's for item writes. Start steps only when they
  // failed.
  void TraceGroupStep(std::uint32_t messageId, std::u16string_view address, std::int32_t status, int sheet);
  // A virtual group's step: the read group in progress, or the write group's entry `entry`.
  void TraceVirtualStep(std::uint32_t messageId, std::int32_t status, int entry);

  // --- Driver window ---
  void OnUnsolicitedRead(std::uintptr_t wParam, std::intptr_t lParam) override;
  void OnUnsolicitedWrite(std::uintptr_t wParam, std::intptr_t lParam) override;
  std::intptr_t OnDriverWindowMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) override;

  // The driver call the task's thread is in, or its own code, for a stop that gives it up.
  std::u16string DescribeRunningCode() const override;
  // The file of the library the task calls: the task manager's, or a private copy of it.
  const std::u16string& LibraryFile() const { return m_libraryFile; }

  // --- State, for the cycle and the tests ---
  int CycleState() const { return m_cycleState.load(); }
  bool DriverAndOpc() const { return m_driverAndOpc; }
  bool UnsortedQxm() const { return m_unsortedQxm; }
  bool DriverOpened() const { return m_driverOpened; }
  const LegacyEntryPoints& EntryPoints() const { return m_entries; }
  const DriverCommSettings& CommSettings() const { return m_commSettings; }
  const DrvCommParameters& CommParameters() const { return m_commParameters; }
  const DrvConnectionBlock& ConnectionSettings() const { return m_connection; }
  const DrvModemEntries& ModemEntries() const { return m_modem; }
  const std::vector<LegacySheetRecord>& SheetRecords() const { return m_sheetRecords; }
  const std::vector<std::vector<LegacySheetItem>>& SheetItems() const { return m_sheetItems; }
  const LegacySheetData& SheetData() const { return m_sheetData; }
  const std::vector<std::int32_t>& RowOrder() const { return m_rowOrder; }
  const std::deque<LegacyVirtualGroup>& VirtualGroups() const { return m_virtualGroups; }
  const LegacyCallBuffers& CallBuffers() const { return m_callBuffers; }
  std::size_t ValueBufferSize() const { return m_values.size(); }
  std::size_t LargestItemCount() const { return m_largestItemCount; }
  std::size_t LongestAddress() const { return m_longestAddress; }
  std::size_t LongestTagName() const { return m_longestTagName; }
  std::uint32_t LastVirtualBuild() const { return m_lastVirtualBuild; }
  std::uintptr_t DriverWindowHandle() const { return m_driverWindowHandle; }
  const TagAddressKey& BlinkSlow() const { return m_blinkSlow; }
  const TagAddressKey& BlinkFast() const { return m_blinkFast; }

 private:
  // Shows a text in a message box (a trace line on this device).
  static void ShowMessage(std::u16string_view text);
  // Runs a driver call inside the guard "Driver <name> :: <step> :: Exception"; false when
  // it threw.
  template <typename Body>
  bool Guarded(std::u16string_view step, Body&& call);
  static void DescribeStep(const void* task, const void* step, char* out, std::size_t size);
  static void DescribeCall(const void* task, const void* entry, char* out, std::size_t size);
  // The one way into the driver library: a fatal signal meanwhile names the call, and so does
  // a stop or a start that gives the thread up.
  template <typename Fn, typename... Args>
  auto Call(Fn* entry, Args... args) {
    const CrashNote note(&DescribeCall, this, reinterpret_cast<const void*>(entry));
    const DriverCallSlot::Scope running(m_running, reinterpret_cast<const void*>(entry));
    return entry(args...);
  }
  // "QDrvOpen of '<file>'", empty between driver calls.
  std::u16string RunningCall() const;
  std::u16string Evaluate(std::u16string_view expression, int characters) const;
  // The driver's header and item address of row B in a request with row A; 0 when they
  // cannot share one.
  std::int32_t HeaderAddress(std::u16string_view stationA, std::u16string_view addressA, std::u16string_view stationB,
                             std::u16string_view addressB, std::u16string& header, std::u16string& itemAddress);
  void NoteTagName(const TagAddressKey& tag);
  void NoteAddress(std::size_t length) { m_longestAddress = std::max(m_longestAddress, length); }
  void PrepareEvent(bool arm, const TagAddressKey& tag, std::uint32_t id, std::uint16_t wParam, std::intptr_t lParam,
                    int priority, std::intptr_t sender);
  void ArmSheetEvents(bool arm, int sheet);
  // The write message of a worksheet row or write-group entry, armed or disarmed.
  void ArmRowWrite(bool arm, const TagAddressKey& tag, std::uint32_t id, std::uint16_t wParam, std::uint32_t identity,
                   WriteStateRecord* record, std::intptr_t sender);
  void DestroyDriverWindow();
  // After a failed read: logged, and no virtual rows.
  void DiscardSheetData(std::u16string_view path, const char* reason);
  void BuildWriteGroup();
  void BuildReadGroups();

  // Cycle steps.
  void WindowStep();
  void IdleStep();
  // The finish call of the operation in progress, guarded; its result becomes the state.
  void FinishStep();
  // A message of the queue (or the pending one) through the guarded handler.
  void HandleMessage(const TaskMessage& message, const char16_t* guardForm);
  int ReadSheetStart(std::uint16_t sheet);
  int ReadSheetFinish();
  // `captured` holds the value of a write-state message (null: the tag's value is written).
  int WriteItemStart(std::uint16_t kind, std::intptr_t lParam, int sourceTask, std::uint32_t field,
                     std::unique_ptr<WriteStateRecord> captured);
  int WriteItemFinish();
  int ReadVirtualStart(std::uint16_t number);
  int ReadVirtualFinish();
  int WriteVirtualStart(std::uint16_t kind, std::intptr_t lParam, int sourceTask, std::uint32_t field,
                        std::unique_ptr<WriteStateRecord> captured);
  int WriteVirtualFinish();
  // A write-state message: its record is copied (and a posted one freed) before anything else.
  int WriteStateStart(std::uint16_t wParam, std::intptr_t lParam, int sourceTask, std::uint32_t field);
  // Polls the read finish for `count` items; false while the driver is busy.
  bool PollReadFinish(std::int32_t count, const std::function<TagAddressKey(std::size_t)>& tagOf,
                      std::int32_t& status);
  // The item write start of either form; the driver's status.
  std::int32_t StartItemWrite(const std::u16string& station, const std::u16string& header,
                              const std::u16string& address, CDrvValue& value);
  // The item write finish of a worksheet row or virtual row: `busy` while the driver is;
  // `report` takes the status of a tag-change write that ended.
  int FinishItemWrite(int busy, std::uint32_t retryId, std::uint16_t retryWParam, std::intptr_t retryLParam,
                      const std::function<void(std::int32_t)>& report, const std::function<void(std::int32_t)>& trace);
  // The message that retries the item write in progress: its own, or a write-state message
  // carrying the captured value.
  std::uint32_t ItemRetryId(std::uint32_t ownId) const { return m_currentCapture ? kWriteStateMessage : ownId; }
  LegacyVirtualGroup* ReadGroup(int number);
  LegacyVirtualGroup* WriteGroup();
  LegacyScaling VirtualScaling(const CThreeStringRecord& row) const;
  bool VirtualWriteWaits(int row);
  // Read Status receives the status, Read Completed toggles and the group's tags turn bad.
  void FailVirtualRead(const LegacyVirtualGroup& group, std::int32_t status);
  // The first worksheet whose header text (and station text, when given) equals the
  // message's, ignoring case; -1, after tracing string `notFound`, when none.
  int UnsolicitedSheet(const UnsolicitedText& message, std::uint32_t notFound) const;
  // A finished read's values into the worksheet's tags (a queued write of the row spared).
  void WriteSheetValues(int sheet, const CDrvValue* values);
  int WriteSheetStart(std::uint16_t sheet);
  int WriteSheetFinish();
  int WriteSheetDone(std::uint16_t sheet);
  // Posts one forced item write per row and the end message of the sheet.
  void PostItemWrites(std::uint16_t sheet);
  int ExecuteModemCommand(SCLineFn* command);
  // Stores the step's message as the pending one and counts the retry (1), or, with the
  // retries spent, resets the counter and runs `fail` (1).
  int RetryOrFail(RetryKind kind, std::uint32_t id, std::uint16_t wParam, std::intptr_t lParam,
                  const std::function<void()>& fail);
  void PostOwn(std::uint32_t id, std::uint16_t wParam, std::intptr_t lParam, int priority);
  // Status receives the status, Completed toggles.
  void ReportStatus(const TagAddressKey& status, const TagAddressKey& completed, std::int32_t value);
  void SetItemsBad(int sheet);
  bool LogOn() const;
  bool WriteWaits(int sheet, int row);
  void WriteReadValue(const TagAddressKey& tag, const CDrvValue& value, const LegacyScaling& scaling);
  // The row's driver value for a write; false when the type is -1 or out of range.
  bool RowWriteValue(const TagAddressKey& tag, std::int32_t type, const LegacyScaling& scaling, CDrvValue& value,
                     const MathValue* captured = nullptr);
  LegacyScaling SheetScaling(int sheet, int row) const;
  std::int32_t DriverType(const std::u16string& header, const std::u16string& address);

  const LoadedModule* m_module;
  std::u16string m_libraryFile;
  // A private copy of the library, loaded when a thread given up earlier is still inside the
  // task manager's instance.
  DriverLibrary m_ownLibrary;
  DriverCallSlot m_running;
  std::unique_ptr<CDriverWnd> m_window;
  std::uintptr_t m_driverWindowHandle = 0;
  std::atomic<int> m_cycleState{0};
  int m_cycleGuard = 0;
  int m_currentSheet = 0;
  int m_currentRow = 0;
  std::uint16_t m_currentWriteKind = 0;
  std::int32_t m_lastForcedStatus = 0;
  std::array<std::uint32_t, 3> m_retries{};
  TaskMessage m_pendingMessage;
  // The record of a pending write-state message, which the task allocated itself.
  std::unique_ptr<WriteStateRecord> m_pendingRecord;
  // The captured state of the item write in progress (null when it writes the tag's value).
  std::unique_ptr<WriteStateRecord> m_currentCapture;
  // The read group in progress (its number).
  int m_currentGroup = 0;
  std::vector<CDrvValue> m_values;
  DriverCommSettings m_commSettings;
  DrvCommParameters m_commParameters{};
  DrvConnectionBlock m_connection{};
  std::vector<std::vector<std::unique_ptr<WriteStateRecord>>> m_sheetWriteStates;
  bool m_driverAndOpc = false;
  bool m_unsortedQxm = false;
  LegacyStatusTexts m_statusTexts;
  LegacyCallBuffers m_callBuffers;
  std::size_t m_largestItemCount = 0;
  std::size_t m_longestTagName = 0;
  std::size_t m_longestAddress = 0;
  std::vector<LegacySheetRecord> m_sheetRecords;
  std::vector<std::vector<LegacySheetItem>> m_sheetItems;
  LegacySheetData m_sheetData;
  std::vector<std::uint8_t> m_compileBuffer;
  std::deque<LegacyVirtualGroup> m_virtualGroups;
  TagAddressKey m_blinkSlow{};
  TagAddressKey m_blinkFast{};
  std::uint32_t m_lastVirtualBuild = 0;
  bool m_overlapLogged = false;
  std::unique_ptr<LoadedModule> m_corcomm;
  DrvModemEntries m_modem;
  bool m_driverOpened = false;
  LegacyEntryPoints m_entries;
  std::vector<std::int32_t> m_rowOrder;
  std::intptr_t m_mainWindowHandle = 0;
  // What ArmModemEvents and ArmStationTextEvents armed, so that disarming matches exactly.
  struct ArmedTag {
    TagAddressKey tag;
    std::uint32_t id;
  };
  std::vector<ArmedTag> m_modemTags;
  std::vector<TagAddressKey> m_stationTextTags;
  // Set by the first cycle, which runs only after the set-up's result is known.
  Event m_setUpReported{Event::ResetKind::Manual, false};
};

template <typename Body>
bool CLegacyDriverTask::Guarded(std::u16string_view step, Body&& call) {
  const CrashNote note(&DescribeStep, this, &step);
  try {
    call();
    return true;
  } catch (...) {
    if (!RecordCaughtException(FormatWide(u"Driver %s :: %s :: Exception", m_name, step), kExceptionBufferSize))
      throw;
    return false;
  }
}

// Makes CLegacyDriverTask the class of the legacy driver task; start-up calls it once before
// the first task starts.
void InstallLegacyDriverTasks();

}  // namespace zorvik
