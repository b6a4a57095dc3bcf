// CDrvDLL: the host of one loaded driver library. Every call into the library (binding, open,
// the calls of each work item, close) runs on the host's own worker thread, one at a time.
//
// Contract:
// - The constructor returns once binding and open are over; ErrorCode() then tells the
//   outcome: 0 bound and open, 1 no worker thread, 2 no event, 4 library not loaded, 5 to 11
//   a required entry family missing, 12 the open failed. A host with a nonzero code executes
//   no work.
// - One item at a time: the task reserves the host (Acquire, or TryReserve from the
//   dispatcher), posts a copy of an item (StartWork) and waits (WaitForFinishWork) or polls
//   IsBusy(). Busy, the stop request and the exit request are atomic words; no lock is held
//   while a driver runs.
// - A driver exception is caught on the worker ("Exception in Driver '<name>' :: ..."), traced,
//   dumped and raised as event 6; the worker goes on with the next item.
// - Every call into the library, open and close included, goes through one wrapper (Call):
//   a fatal signal meanwhile names the call, and so does a stop that gives the worker up.
// - The constructor waits at most kCallBoundMs for the load and open, and no longer once the
//   task asks to stop: then ErrorCode() is kOpenTimedOut, the call is named in the log, and
//   Release gives the worker up at once.
// - Hosts are ended with Release (or held in a CDrvDLL::Ptr): it asks the worker to end and
//   waits a bounded time. A worker stuck in its driver is traced and abandoned: the host then
//   forgets its task and is destroyed by its own worker when the driver returns, so nothing
//   the worker touches is freed under it. Until then its library counts as one a thread is
//   left inside (driver_library_copies.h): a new host of that file loads a private copy. The
//   library and a temporary copy are released when the worker ends.
// - Window messages 1024 to 1324 that reach the worker thread are forwarded to the driver
//   window; others are dispatched on the worker.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <string_view>
#include <vector>

#include "drivers/driver_call_slot.h"
#include "drivers/driver_library_copies.h"
#include "drivers/drv_entry_points.h"
#include "drivers/drv_interface.h"
#include "platform/corelib/fatal_signal.h"
#include "platform/corelib/corelib_tags.h"
#include "util/file_time.h"
#include "util/size_class_allocator.h"
#include "util/wide_string_holder.h"

namespace zorvik {

// The description of a driver call's caught exception fits this many characters.
inline constexpr int kDriverExceptionChars = 1024;

class CDrvDLL;
class CDriverReadBlock;
class Event;
struct DriverSheetItem;
struct DriverSheetRecord;
class LoadedModule;
class Thread;

// What a host needs of its driver task. The driver task implements it; a host without task
// (null) uses the defaults that the Part gives for that case.
class IDrvHostTask {
 public:
  virtual ~IDrvHostTask() = default;
  virtual std::u16string DriverName() const = 0;
  virtual int TaskId() const = 0;
  virtual std::uintptr_t DriverWindow() const = 0;
  virtual CSizeClassAllocator& Allocator() = 0;
  virtual const DrvCommParameters& CommParameters() const = 0;
  virtual const DrvConnectionBlock& ConnectionSettings() const = 0;
  virtual bool AllowLongStrings() const = 0;   // [Info] AllowLongStrings = 1
  virtual bool IsStandardDriver() const = 0;   // [Info] DriverType = 0
  // DrvFreeStringPointers of the driver standard library, or null when not bound.
  virtual void (*FreeStringPointers() const)() = 0;
  // The task's callback interface handed to the driver at open (may be null).
  virtual IDriverTaskInterface* TaskInterface() = 0;
  // Applies [Priority] DRIVER to the calling thread (each worker calls it when it starts).
  virtual void SetDriverPriority() = 0;
  // Called on a host's worker each time it finished an item and is idle again.
  virtual void HostIdle() {}
  // True once the task is being stopped: a host being created stops waiting for its open.
  virtual bool StopRequested() const { return false; }
};

// One unit of driver work. The task posts a copy (Create) to a reserved host; the worker runs
// Execute, whose completion step calls Complete. Kinds and pools of items derive from this.
class CDrvWorkItem {
 public:
  virtual ~CDrvWorkItem() = default;
  // Copies the base fields of another item (host and done included).
  void Assign(const CDrvWorkItem& source) {
    host = source.host;
    done.store(source.done.load());
    kind = source.kind;
    group = source.group;
    result = source.result;
    station = source.station;
    header = source.header;
  }
  // A copy of this item, of the same class, taken from its pool.
  virtual CDrvWorkItem* Create() const = 0;
  // Runs on the worker thread; `notify` 1 when called by the host.
  virtual void Execute(int notify) = 0;
  // Gives the item back to its pool.
  virtual void Destroy() = 0;

  CDrvDLL* host = nullptr;
  std::atomic<std::int32_t> done{0};
  std::int32_t kind = 0;
  // Zero-based worksheet, -1 for none, 10000 and above for a read block of the main sheet.
  std::int32_t group = -1;
  CWideStringHolder<64> station;
  CWideStringHolder<64> header;
  std::int32_t result = 0;

 protected:
  CDrvWorkItem() = default;
  CDrvWorkItem(const CDrvWorkItem& other) { Assign(other); }
  // The completion step: the host's result, its call buffers released, then done.
  void Complete(std::int32_t result);
};

// Which value array of the call buffers a driver call fills or reads, by the entry-point
// form it goes through: plain, "Ext", "A", "ExtA".
enum class DrvValueForm { kLegacy, kExt, kLegacyA, kExtA };

// The linear range or factor by which a line's value is scaled on its way to the device.
struct DrvWriteScaling {
  bool rangeScaling = false;  // the worksheet's scaling flag
  double defaultRawLow = 0;   // the worksheet's defaults, used when both scales are 0
  double defaultRawHigh = 0;
  double scale1 = 0;  // the line's own scales
  double scale2 = 0;
};

class CDrvDLL : public IAlarmEventInterface {
 public:
  // Error codes of a host.
  enum : std::int32_t {
    kNoThread = 1,
    kNoEvent = 2,
    kNotLoaded = 4,
    kNoOpen = 5,
    kNoClose = 6,
    kNoReadStart = 7,
    kNoReadFinish = 8,
    kNoWriteGroupFinish = 9,
    kNoWriteItemStart = 10,
    kNoWriteItemFinish = 11,
    kOpenFailed = 12,
    kOpenTimedOut = 13,  // the load or open did not answer in time; the worker is given up
  };
  static constexpr std::int32_t kWaitTimeout = 258;
  // The status of a read or write call whose driver threw: the item fails as on a driver error.
  static constexpr std::int32_t kCallThrew = -1;
  static constexpr std::int32_t kTimeoutInfinite = -1;
  static constexpr int kInfoChars = 1024;
  // The bound of every wait for a driver call: the open, a stop, a release.
  static constexpr std::uint32_t kCallBoundMs = 10000;
  static constexpr std::uint32_t kReleaseWaitMs = kCallBoundMs;

  CDrvDLL(std::u16string filePath, IDrvHostTask* task, bool deleteFile);
  CDrvDLL(const CDrvDLL&) = delete;
  CDrvDLL& operator=(const CDrvDLL&) = delete;

  // Ends the host (see the contract), waiting up to `waitMs` for its worker; null is ignored.
  // `waitedMs`: how long its caller already waited for it, for the log (default `waitMs`).
  static void Release(CDrvDLL* host, std::uint32_t waitMs = kReleaseWaitMs, std::uint32_t waitedMs = 0);
  struct Deleter {
    void operator()(CDrvDLL* host) const { Release(host); }
  };
  using Ptr = std::unique_ptr<CDrvDLL, Deleter>;

  std::int32_t ErrorCode() const { return m_openTimedOut.load() ? kOpenTimedOut : m_errorCode.load(); }
  std::int32_t Result() const { return m_result.load(); }
  void SetResult(std::int32_t result) { m_result.store(result); }
  bool IsOpen() const { return m_open.load(); }
  const std::u16string& FilePath() const { return m_filePath; }
  // The file the worker loaded: the library, or a private copy of it (empty before the load).
  std::u16string LoadedFile() const;
  // Null for a host without task, and once an abandoned host has forgotten it.
  IDrvHostTask* Task() const { return m_task.load(); }
  std::u16string DriverName() const;
  const DrvEntryPoints& EntryPoints() const { return m_entries; }
  // The modem library's entries, when the host bound "Corcomm.dll".
  const DrvModemEntries& ModemEntries() const { return m_modem; }
  std::uint32_t WorkerThreadId() const { return m_workerThreadId.load(); }
  // The three event names ("DrvDLL_InitializeEvent_%X", ...), unique per host.
  std::u16string EventName(std::u16string_view kind) const;

  // --- Handing work to the worker (task thread) ---
  bool Acquire(std::uint32_t timeoutMs);
  // The dispatcher's one try: true when busy was 0 and is now 1.
  bool TryReserve();
  bool IsBusy() const { return m_busy.load() != 0; }
  // The name of the driver entry point the worker is in, empty for none.
  std::string RunningCall() const;
  void ClearBusy() { m_busy.store(0); }
  bool StartWork(const CDrvWorkItem& item);
  // 0 finished, 258 time-out (the item runs on), -1 no item or exit requested.
  std::int32_t WaitForFinishWork(std::int32_t timeoutMs);
  bool RunWork(const CDrvWorkItem& item);
  void RequestStop() { m_stopRequest.store(1); }
  bool StopRequested() const { return m_stopRequest.load() != 0; }

  std::u16string GetDriverInformationText() const;
  std::vector<CWideStringHolder<32>>& Stations() { return m_stations; }
  IAlarmEventInterface* AlarmEventInterface() { return this; }

  // --- On the worker thread ---
  // Wakes the task's wait for the host (WaitForFinishWork, Acquire) once it is idle again: a
  // finished item must not cost the task thread a polling step.
  void SignalFinished();
  void DoWork();
  void PumpMessages();
  void ReleaseCallBuffers();
  bool Load();
  bool DrvOpen();
  void SetDriverTaskInterface();
  void SetAlarmEventInterface();
  void DrvClose();
  // QDrvSetGroupHeaders, on the task thread (the entry lock keeps it off a worker call).
  void DrvSetGroupHeaders(const char16_t* const* headers, std::int32_t count);
  // "Exception in Driver '<driver name>' :: <operation>", the usual guard text.
  std::u16string GuardText(std::u16string_view operation) const;
  // Runs `body` inside the driver-call guard: an exception is traced with `text`, dumped and
  // raised as event 6. False when it threw. `text` is a text or a function that makes it, so
  // that the calls of every read and write format nothing unless they throw.
  template <typename Text, typename Body>
  bool Guarded(Text&& text, Body&& body);

  // --- Entry-point wrappers (drv_wrappers.cpp) ---
  // Each guarded; each single driver call holds the host's entry lock, so the two address
  // wrappers, which run on the task thread, never overlap a worker call into the library.
  // Group numbers are those the driver sees.
  bool PrepareForReadingGroup(std::int32_t count, const DriverSheetItem* lines);
  bool PrepareForReadingVirtualGroup(std::int32_t count, const CDriverReadBlock& block);
  // True when the driver added the group.
  bool DrvInitializeGroups(std::int32_t group, std::u16string_view station, std::u16string_view header,
                           std::int32_t count);
  bool DrvGetHeaderAddress(std::u16string_view stationA, std::u16string_view addressA, std::u16string_view stationB,
                           std::u16string_view addressB, std::u16string& header, std::u16string& itemAddress);
  std::int32_t DrvCompareAddress(std::u16string_view stationA, std::u16string_view addressA,
                                 std::u16string_view stationB, std::u16string_view addressB);
  void DrvOnIdle();
  bool DrvIsGroupConnected(std::u16string_view station, std::u16string_view header);
  void DrvResetGroup(std::u16string_view station, std::u16string_view header);
  void DrvRemoveGroup(std::int32_t group);
  void DrvReadGroupStart(std::u16string_view station, std::u16string_view header, std::int32_t count,
                         std::int32_t& status, std::int32_t group);
  void DrvReadGroupStartVirtual(std::u16string_view station, std::u16string_view header, std::int32_t count,
                                std::int32_t& status, std::int32_t group, CDriverReadBlock& block);
  void DrvReadGroupFinish(std::int32_t group, std::int32_t count, std::int32_t& status);
  bool PrepareForWritingItem(CDrvValue& value, std::u16string_view header, std::u16string_view address,
                             std::int32_t group, std::int32_t line, const TagAddressKey& tag);
  void DrvWriteItemStart(std::u16string_view station, std::u16string_view header, std::u16string_view address,
                         std::int32_t group, std::int32_t line, const CDrvValue& value, std::int32_t& status);
  void DrvWriteItemFinish(std::int32_t group, std::int32_t& status);
  bool PrepareForWritingGroup(std::int32_t count, std::u16string_view header, const DriverSheetRecord& record,
                              const DriverSheetItem* lines);
  void DrvWriteGroupStart(std::u16string_view station, std::u16string_view header, std::int32_t count,
                          std::int32_t group, std::int32_t& status);
  void DrvWriteGroupFinish(std::int32_t group, std::int32_t& status);
  std::intptr_t DrvExecuteMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

  // --- Unsolicited messages (drv_unsolicited.cpp) ---
  // The message text is "header[TAB station]"; `group` receives the zero-based worksheet the
  // text names (-1: none), `status` the driver's status word. Need a work task.
  void DrvProcessUnsolicitedReadMessage(std::intptr_t parameter, std::u16string_view text, std::int32_t& group,
                                        std::int32_t& status);
  void DrvProcessUnsolicitedWriteMessage(std::intptr_t parameter, std::u16string_view text, std::int32_t& group,
                                         std::int32_t& status);
  bool PrepareForUnsolicitedRead(std::int32_t count, const DriverSheetItem* lines);
  bool PrepareForUnsolicitedWrite(std::int32_t count, const DriverSheetItem* lines);

 private:
  // Moves what the driver left in the form's array into the value buffer: plain values get
  // good quality and `now`.
  void CollectDriverValues(DrvValueForm form, std::int32_t count, const DrvFileTime& now);
  // Every line's tag value scaled for writing and converted to the driver's type (-1 for a
  // line without a readable tag or refused by the driver), into the value buffer.
  void FillWriteValues(std::int32_t count, std::u16string_view header, const DriverSheetRecord& record,
                       const DriverSheetItem* lines, const std::vector<std::u16string_view>& addresses);
  // The one way into the library: a driver call under the entry lock; a fatal signal
  // meanwhile names it, and so does a stop that gives the worker up.
  template <typename Fn, typename... Args>
  auto Call(Fn* entry, Args... args) {
    std::lock_guard lock(m_entryLock);
    const CrashNote note(&DescribeCall, this, reinterpret_cast<const void*>(entry));
    const DriverCallSlot::Scope running(m_running, reinterpret_cast<const void*>(entry));
    return entry(args...);
  }
  // What a worker that does not answer is doing, for the log: "QDrvOpen of '<file>'".
  std::u16string DescribeStuckWorker() const;
  // Leaves the worker to end on its own; false when it ended meanwhile (the caller deletes).
  bool Abandon();
  static void DescribeCall(const void* host, const void* entry, char* out, std::size_t size);
  static void DescribeLoad(const void* host, const void* unused, char* out, std::size_t size);
  // Calls `turn` until it answers true or a stop is requested, pumping the worker's messages
  // and pausing 2 ms between two calls.
  template <typename Turn>
  void PollFinish(Turn&& turn);
  // Host-owned copies for one call, freed with the call buffers.
  char16_t* CopyWideText(std::u16string_view text);
  char* CopyMultibyteText(std::u16string_view text);
  template <typename T>
  T* AllocateArray(std::int32_t count);  // zeroed
  // The address and tag-name arrays, then also the value arrays, with the current count.
  void ReleaseTextArrays();
  void ReleaseCallArrays();
  // The driver's type for an item; the built-in default answers 1.
  std::int32_t DriverType(std::u16string_view header, std::u16string_view address);
  void FillAddressArrays(std::int32_t count, bool wide, const std::vector<std::u16string_view>& addresses);
  // `wideAddresses` picks the address array filled when `withAddresses`.
  bool PrepareReadBuffers(std::int32_t count, const std::vector<std::u16string_view>& addresses,
                          const std::vector<const TagAddressKey*>& tags, bool withAddresses, bool wideAddresses,
                          DrvValueForm form);

 public:

  // --- Driver values ---
  // A host-owned copy of `length` characters (-1: the whole text), freed after the call.
  char16_t* DuplicateText(const char16_t* text, std::int32_t length);
  void SetStringValue(LegacyDrvValue& value, std::u16string_view text);
  void SetStringValue(CDrvValue& value, std::u16string_view text);
  void CopyDrvValueData(const LegacyDrvValue& source, LegacyDrvValue& target);
  void CopyDrvValueData(const CDrvValue& source, LegacyDrvValue& target);
  void CopyDrvValueData(const LegacyDrvValue& source, CDrvValue& target);
  void CopyDrvValueData(const CDrvValue& source, CDrvValue& target);
  void CopyDrvValue(const CDrvValue& source, CDrvValue& target);
  void ConvertDrvValue(std::int32_t type, CDrvValue& value);
  // The shortest "%0.20f" text of d (buffer of at least 81 characters).
  static void FormatDouble(char16_t* buffer, double d);
  // The tag's value scaled for writing; a carried value (type 0-3 with its quality) and
  // time stamp stand in for reading the tag. False: no tag, or a tag type of -1.
  bool TagToDrvValue(const DrvWriteScaling& scaling, const TagAddressKey& tag, CDrvValue& value,
                     const CDrvValue* carried = nullptr, const FileTime* timeStamp = nullptr);

  // --- IAlarmEventInterface (each returns 1) ---
  std::int32_t AddExternalAlarm(IDrvAlarmItem* alarm);
  std::int32_t GenerateEvent(IDrvEventItem* event);
  std::int32_t AddExternalAlarmEx(IDrvAlarmItem* alarm);

 private:
  ~CDrvDLL();
  int ThreadDrvDLL();
  void ResetFields();
  void TraceGuard(std::u16string_view text);
  void BindModemLibrary();
  void SetStringValueData(std::int32_t& type, DrvValueData& data, std::u16string_view text);
  void CopyValueData(std::int32_t sourceType, const DrvValueData& source, std::int32_t& targetType,
                     DrvValueData& target);
  void AddExternalAlarmForm(IDrvAlarmItem* alarm, bool form);

  // Runs `use` with the task unless the host was given up: the give-up waits for a use under
  // way, so that the task is never called while it is being destroyed. Never held across a
  // driver call.
  template <typename Use>
  void WithTask(Use use) {
    std::lock_guard guard(m_taskUseLock);
    if (IDrvHostTask* task = m_task.load()) use(*task);
  }

  const std::u16string m_filePath;
  std::atomic<IDrvHostTask*> m_task;
  std::mutex m_taskUseLock;
  const std::u16string m_driverName;  // kept: an abandoned worker may still trace
  const bool m_deleteFile;
  CSizeClassAllocator m_ownAllocator;  // for a host without task
  CSizeClassAllocator* const m_allocator;

  std::unique_ptr<Thread> m_thread;
  std::shared_ptr<Event> m_initializeEvent;
  std::shared_ptr<Event> m_workEvent;
  std::shared_ptr<Event> m_finalizeEvent;
  std::shared_ptr<Event> m_finishedEvent;  // set when an item finished or the host went idle
  // 0 running, 1 ended, 2 orphaned (the worker destroys the host when it ends).
  std::atomic<int> m_workerState{0};

  std::atomic<std::int32_t> m_errorCode{0};
  std::atomic<bool> m_openTimedOut{false};
  std::atomic<bool> m_loading{false};  // the worker is loading the library (its own start code runs)
  // Set while the library counts as one a thread is left inside; cleared by whoever notes the
  // thread back (the worker that ends, or a Release that finds it ended).
  std::atomic<bool> m_leftInside{false};
  std::atomic<std::int32_t> m_result{0};
  std::atomic<bool> m_open{false};
  std::atomic<std::int32_t> m_exitRequest{0};
  std::atomic<std::int32_t> m_busy{0};
  DriverCallSlot m_running;  // the driver call the worker is in
  std::atomic<std::int32_t> m_stopRequest{0};
  std::atomic<bool> m_executing{false};
  std::atomic<std::uint32_t> m_workerThreadId{0};

  DriverLibrary m_library;
  mutable std::mutex m_fileLock;  // guards m_loadedFile, which a stop reads
  std::u16string m_loadedFile;
  std::u16string m_info;
  std::vector<CWideStringHolder<32>> m_stations;
  std::vector<char16_t*> m_longStrings;
  // The posted copy, never an item that another runs in place on the worker's stack: a
  // waiting task thread reads its done flag, and a stack item may be gone before it looks.
  std::atomic<CDrvWorkItem*> m_currentItem{nullptr};

  std::unique_ptr<LoadedModule> m_modemModule;
  DrvModemEntries m_modem;

  DrvEntryPoints m_entries;
  std::mutex m_entryLock;

 public:
  // Call buffers of the current driver call, laid out by the entry-point wrappers and freed
  // by ReleaseCallBuffers.
  struct CallBuffers {
    char16_t** wideAddresses = nullptr;
    char** multibyteAddresses = nullptr;
    LegacyDrvValue* legacyValues = nullptr;
    CDrvValue* values = nullptr;
    char16_t** wideTagNames = nullptr;
    LegacyDrvValue* legacyValuesA = nullptr;
    CDrvValue* valuesA = nullptr;
    char** multibyteTagNames = nullptr;
    std::int32_t count = 0;
  };
  CallBuffers& Buffers() { return m_buffers; }
  // From the task's allocator (the host's own for a host without task); null on failure.
  void* AllocateBuffer(std::size_t bytes);
  void FreeBuffer(void* block);
  // Whether the buffers came from a task that is gone (a host left behind).
  bool TaskMemoryGone();

 private:
  CallBuffers m_buffers;
};

template <typename Text, typename Body>
bool CDrvDLL::Guarded(Text&& text, Body&& body) {
  try {
    body();
    return true;
  } catch (...) {
    if constexpr (std::is_invocable_v<Text>)
      TraceGuard(text());
    else
      TraceGuard(text);
    return false;
  }
}

// In the header: the wrappers' files each instantiate it, and an optimised build emits no
// out-of-line copy for the others to link against.
template <typename T>
T* CDrvDLL::AllocateArray(std::int32_t count) {
  const std::size_t n = static_cast<std::size_t>(std::max(count, 1));
  void* block = AllocateBuffer(n * sizeof(T));
  if (block) std::memset(block, 0, n * sizeof(T));
  return static_cast<T*>(block);
}

}  // namespace zorvik
