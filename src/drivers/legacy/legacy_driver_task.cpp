// The legacy driver task's life: construction and its settings, its own start, the set-up
// on the task thread, the end and the finish.
#include "drivers/legacy/legacy_driver_task.h"

#include <mutex>
#include <new>
#include <system_error>

#include "core/application_pools.h"
#include "core/resource_strings.h"
#include "core/zorvik_app.h"
#include "drivers/driver_messages.h"
#include "drivers/driver_sheet_records.h"
#include "drivers/driver_task.h"
#include "platform/corelib/corelib.h"
#include "platform/expr/expression_engine.h"
#include "platform/win/clock.h"
#include "platform/win/module_loader.h"
#include "util/diagnostic_log.h"

namespace zorvik {
namespace {

// Longest option text that is looked at before it is turned into a number.
constexpr std::size_t kOptionChars = 32;

std::unique_ptr<CLegacyDriverTaskBase> MakeCLegacyDriverTask(std::u16string_view driverName,
                                                             const LoadedModule* module) {
  return std::make_unique<CLegacyDriverTask>(driverName, module);
}

// A failed lookup gives a zeroed key, whatever the call may have written into it, and PrepareEvent
// takes its tag 0 as no tag.
TagAddressKey TagOfName(std::u16string_view name) {
  TagAddressKey tag{};
  if (DBGetVar(tag, name) == 0) tag = TagAddressKey{};
  return tag;
}

}  // namespace

void InstallLegacyDriverTasks() { SetLegacyDriverTaskFactory(&MakeCLegacyDriverTask); }

// Takes the names and options but calls nothing in the driver. The module is borrowed, not owned,
// and may be null; StartTask then refuses to start.
CLegacyDriverTask::CLegacyDriverTask(std::u16string_view driverName, const LoadedModule* module)
    : m_module(module), m_compileBuffer(kSheetDataCompileBufferSize) {
  m_name = std::u16string(driverName);
  std::u16string prefix(driverName.substr(0, std::min(driverName.size(), kPrefixChars)));
  // A driver name shorter than kPrefixChars is used whole, and an empty one must skip this line
  // because it has no first character.
  if (!prefix.empty()) prefix[0] = ToUpperWide(prefix[0]);
  SetSheetNaming(prefix, kDriverSheetExtension, 0);
  SetHeaderFields(kDriverHeaderLetters);
  SetBodyColumns(kDriverBodyLetters);
  std::u16string driverAndOpc = APGetStr(u"Options", u"DriverAndOPC", u"0");
  if (driverAndOpc.size() > kOptionChars) driverAndOpc.resize(kOptionChars);
  // Any nonzero number switches it on. ReadCommunicationParameters can still switch it off when
  // the driver has no settings file of its own.
  m_driverAndOpc = WideAtol(driverAndOpc) != 0;
  m_unsortedQxm = APGetInt(u"Options", u"UnsortedQXM", 0) != 0;
  m_blinkSlow = TagOfName(u"BlinkSlow");
  m_blinkFast = TagOfName(u"BlinkFast");
  m_mainWindowHandle = static_cast<std::intptr_t>(CZorvikApp::MainWindowHandle());
  if (module != nullptr) {
    m_libraryFile = FindModuleFile(module->name());
    // Without a file found, the module's own name serves as the key by which threads left in the
    // library are noted and looked up.
    if (m_libraryFile.empty()) m_libraryFile = module->name();
  }
  // A driver call that does not come back holds up a stop no longer than the default task's.
  SetStopTimeout(kCallBoundMs);
}

// Both pointers arrive untyped: task must be a CLegacyDriverTask and step must point to a
// std::u16string_view, not to characters.
void CLegacyDriverTask::DescribeStep(const void* task, const void* step, char* out, std::size_t size) {
  CrashText(out, size)
      .Put("driver '")
      .Put(static_cast<const CLegacyDriverTask*>(task)->m_name)
      .Put("' step ")
      .Put(*static_cast<const std::u16string_view*>(step));
}

// The entry's address is looked up in the task's own table of bound entry points, and one that is
// not found there is written as "(unknown)".
void CLegacyDriverTask::DescribeCall(const void* task, const void* entry, char* out, std::size_t size) {
  const auto* self = static_cast<const CLegacyDriverTask*>(task);
  const char* name = self->m_entries.NameOf(entry);
  CrashText(out, size).Put("driver '").Put(self->m_name).Put("' call ").Put(name != nullptr ? name : "(unknown)");
}

// Gives a text such as "QDrvOpen of 'file'", or an empty one when no known entry point is running.
// StartTask and DescribeRunningCode both rely on the empty answer.
std::u16string CLegacyDriverTask::RunningCall() const {
  // The file is read only after the call is seen running: it was set before the call began.
  const char* name = m_entries.NameOf(m_running.Entry());
  if (name == nullptr) return {};
  return FormatWide(u"%hs of '%s'", std::string(name), m_libraryFile);
}

std::u16string CLegacyDriverTask::DescribeRunningCode() const {
  const std::u16string call = RunningCall();
  return call.empty() ? KTTaskExt::DescribeRunningCode() : u"the driver call " + call;
}

CLegacyDriverTask::~CLegacyDriverTask() {
  // A task never finished still ends its thread before the members that thread uses go.
  if (m_thread != nullptr) StopThread(false);
}

// Registers the task, lets its thread run and waits until the set-up reports success or failure,
// or until a bound is spent. With createThread false it returns true once registered, before the
// set-up has run. A false after the wait means Finish has already been called.
bool CLegacyDriverTask::StartTask(bool createThread) {
  if (m_module == nullptr) return false;
  if (createThread && !CreateTaskThread()) return false;
  // Registration comes before the thread is let go, because the set-up uses m_taskId.
  if (!RegisterTask(m_mainWindowHandle)) {
    // Resumed only to end: the set-up sees the stop and does nothing.
    StopThread(true);
    return false;
  }
  // Without a thread of its own the caller runs the set-up.
  if (!createThread) return true;
  ResumeThread();
  const std::uint32_t start = TickCount();
  bool started = false;
  bool stuck = false;
  for (;;) {
    {
      // Both flags are read under one lock, and the result below goes by this copy, not by a fresh
      // load. They are read before the time is checked, so a set-up that ends right at the bound
      // still counts as started.
      std::lock_guard lock(ApplicationTaskLock());
      started = m_started.load();
      if (started || m_startFailed.load()) break;
    }
    if (TicksBetween(start, TickCount()) >= kStartWaitMs) break;
    // A set-up inside one driver call for the whole bound will not be waited for any longer.
    if (m_running.RunningMs() >= kCallBoundMs) {
      const std::u16string call = RunningCall();
      // The call may have returned since its time was read. The name is then empty and the waiting
      // goes on.
      if (!call.empty()) {
        LogLine(LogLevel::Error, FormatWide(u"Driver %s: %s did not answer within %u ms; the task does not start",
                                            m_name, call, kCallBoundMs));
        stuck = true;
        break;
      }
    }
    // The wait is short so that the check for a stuck call is repeated even when the set-up
    // reports nothing.
    m_setUpReported.Wait(kStartPollMs);
  }
  if (started) return true;
  // The bound is spent already: the stop gives the thread up at once.
  if (stuck) SetStopTimeout(0);
  // Finish ends the registration; the id may already name another task afterwards.
  Finish();
  return false;
}

// The order matters: the library is chosen and bound before any driver call, the settings are read
// before the driver is opened, and the sheets are read before anything that needs their texts or
// sizes. Returning false gives up the start.
bool CLegacyDriverTask::OnThreadStart() {
  if (IsStopRequested()) return false;
  // The task manager's instance of the library still has a thread inside that an earlier
  // stop gave up: this task calls a private copy of its own.
  if (ThreadLeftInLibrary(m_libraryFile)) {
    m_ownLibrary = LoadDriverLibrary(m_libraryFile, FormatWide(u"Driver %s", m_name));
    if (m_ownLibrary.module == nullptr) return false;
    // From here the task calls the private copy, which m_ownLibrary must keep loaded. The file
    // name follows it, so a thread given up later is noted against the copy and not the shared
    // library.
    m_module = m_ownLibrary.module.get();
    m_libraryFile = m_ownLibrary.file;
  }
  LoadSheets();
  // The window must exist before OpenDriver passes its handle to the driver and before InitSheet
  // arms events with it as sender.
  CreateDriverWindow();
  ReadDriverCycleSettings();
  SetDriverPriority();
  m_sheetItems.resize(static_cast<std::size_t>(std::max(m_sheetCount, 0)));
  if (!BindEntryPoints()) return false;
  LoadMessageFiles();
  if (!ReadCommunicationParameters()) return false;
  const DriverInfoFlags info = ReadDriverInfoFlags(DriverIniPath(m_name));
  // Set only now because ReadCommunicationParameters starts by resetting the whole of
  // m_commSettings.
  m_commSettings.taskId = m_taskId;
  FillCommRecords(m_commSettings, m_commParameters, m_connection);
  if (info.standardDriver) LoadModemLibrary();
  // This entry point is optional, and a library without it goes straight on to opening. A nonzero
  // status is shown and ends the set-up.
  if (m_entries.QDrvLoadCommunicationParameters) {
    std::int32_t status = 0;
    const std::u16string folder = APGetAppPath();
    Guarded(u"QDrvLoadCommunicationParameters",
            [&] { Call(m_entries.QDrvLoadCommunicationParameters, folder.c_str(), &status); });
    if (status != 0) {
      ShowMessage(FormatWide(u"%s %s %s: %s", LoadResourceString(160), m_name, ApplicationDriverInfoText(),
                             FormatStatus(status)));
      return false;
    }
  }
  if (!OpenDriver()) return false;
  const auto sheets = static_cast<std::size_t>(std::max(m_sheetCount, 0));
  try {
    m_sheetRecords.assign(sheets, LegacySheetRecord{});
    // One value is enough until the sheets are read; AllocCallBuffers replaces it with the full
    // number.
    m_values.assign(1, CDrvValue{});
  } catch (const std::bad_alloc&) {
    CZorvikApp::CEMessageBox(155, kMbIconError);
    return false;
  }
  if (m_driverAndOpc && sheets > 0) m_sheetWriteStates.resize(sheets);
  // Sheets are armed as they are read, and together they give the longest address, the longest tag
  // name and the largest row count.
  for (int sheet = 0; sheet < m_sheetCount; ++sheet) InitSheet(sheet);
  // Needs the header texts that InitSheet has just stored.
  SetGroupHeaders();
  m_cycleState = 1;
  ArmModemEvents(true);
  LoadSheetDataFile();
  ArmStationTextEvents(true);
  BuildVirtualGroups(VirtualBuild::kFirst);
  // Comes after the sheets because the sizes are known only then. Its failure ends the set-up
  // although the driver is open and events are armed, which OnThreadEnd and Finish undo.
  return AllocCallBuffers();
}

void CLegacyDriverTask::CreateDriverWindow() {
  m_window = std::make_unique<CDriverWnd>(static_cast<ILegacyDriverWindowTask*>(this));
  m_window->Create();
  m_driverWindowHandle = m_window->Handle();
}

// The handle is zeroed first, so nobody picks up the handle of a window that is being destroyed.
// Without a window this does nothing more.
void CLegacyDriverTask::DestroyDriverWindow() {
  m_driverWindowHandle = 0;
  if (m_window != nullptr) m_window->Destroy();
  m_window.reset();
}

// A key that is absent from the settings file leaves its default.
void CLegacyDriverTask::ReadDriverCycleSettings() {
  const std::u16string settings = APCorvane32INI();
  m_timeSlice = CVGetPrivateProfileInt(u"TimeSlice", u"Driver", kDefaultTimeSliceMs, settings.c_str());
  m_period = CVGetPrivateProfileInt(u"Period", u"Driver", kDefaultPeriodMs, settings.c_str());
}

void CLegacyDriverTask::SetDriverPriority() { ApplyDriverPriority(); }

void CLegacyDriverTask::ShowMessage(std::u16string_view text) { CZorvikApp::CEMessageBox(text, kMbIconError); }

bool CLegacyDriverTask::BindEntryPoints() {
  const LoadedModule& module = *m_module;
  // Zero means that the needed entry points were found. Any other result is itself the number of
  // the message to show.
  const std::uint32_t missing =
      BindLegacyEntryPoints([&module](std::string_view name) { return module.FindEntry(name); }, m_entries);
  if (missing == 0) return true;
  CZorvikApp::CEMessageBox(missing, kMbIconError);
  return false;
}

// The status texts are not needed to run the driver, so a read error is logged and the set-up goes
// on.
void CLegacyDriverTask::LoadMessageFiles() {
  try {
    m_statusTexts.Load(APCorvaneDrvPath(m_name + u".msg"), APCorvaneBinPath(kCommonMessageFile));
  } catch (const std::system_error& error) {
    LogLine(LogLevel::Error, FormatWide(u"Driver %s: its status texts cannot be read: %hs", m_name,
                                        std::string(error.what())));
  }
}

// Three outcomes: settings read, a file that failed (message 159 and no start), and a missing
// file, for which the driver's ini is read instead.
bool CLegacyDriverTask::ReadCommunicationParameters() {
  m_commSettings = DriverCommSettings{};
  // Starts as Failed so that an exception, which leaves it unassigned, takes the failure path
  // below.
  TfcReadResult read = TfcReadResult::Failed;
  try {
    read = ReadCommSettingsTfc(DriverTfcPath(m_name), m_commSettings);
  } catch (const std::system_error& error) {
    LogLine(LogLevel::Error, FormatWide(u"Driver %s: %s cannot be read: %hs", m_name, DriverTfcPath(m_name),
                                        std::string(error.what())));
  }
  if (read == TfcReadResult::Failed) {
    CZorvikApp::CEMessageBox(159, kMbIconError);
    return false;
  }
  if (read == TfcReadResult::Missing) {
    // No retries and a serial connection (both 0 in the texts-only form), and no DriverAndOPC.
    ReadCommSettingsIni(DriverIniPath(m_name), m_commSettings, CommIniForm::kTextsOnly);
    m_driverAndOpc = false;
  }
  return true;
}

// The qualified name is needed: inside the class the plain one would find this method instead of
// the free function.
void CLegacyDriverTask::LoadModemLibrary() { m_corcomm = zorvik::LoadModemLibrary(m_modem, m_connection); }

// Tries QDrvPortOpen first and QDrvOpen when that is absent or answered 0. Both write to the same
// status and info, so a failure message shows what the last attempt left there. The info text is
// published on success and on failure.
bool CLegacyDriverTask::OpenDriver() {
  // The driver writes into a room of the task's own; the application keeps 63 characters of it.
  std::array<char16_t, kOpenInfoChars> info{};
  std::int32_t status = 0;
  std::int32_t opened = 0;
  const auto window = static_cast<QDrvWindow>(m_driverWindowHandle);
  if (m_entries.QDrvPortOpen)
    Guarded(u"QDrvPortOpen",
            [&] { opened = Call(m_entries.QDrvPortOpen, &m_commParameters, info.data(), &status, window); });
  if (opened == 0 && m_entries.QDrvOpen)
    Guarded(u"QDrvOpen", [&] { opened = Call(m_entries.QDrvOpen, window, &m_commParameters, info.data(), &status); });
  // Ends the text inside the array even if the driver filled it to the last character; the view
  // below searches for that zero.
  info.back() = u'\0';
  std::u16string_view infoText(info.data());
  infoText = infoText.substr(0, std::min(infoText.size(), kDriverInfoChars));
  SetApplicationDriverInfoText(infoText);
  if (opened != 0) {
    // OnThreadEnd calls QDrvClose only when this is set.
    m_driverOpened = true;
    CVTrace(FormatWide(LoadResourceString(280), m_name, infoText));
    return true;
  }
  ShowMessage(FormatWide(u"%s %s %s: %s", LoadResourceString(160), m_name, infoText, FormatStatus(status)));
  return false;
}

void CLegacyDriverTask::SetGroupHeaders() {
  if (m_entries.QDrvSetGroupHeaders == nullptr) return;
  std::vector<std::u16string> headers;
  for (const LegacySheetRecord& record : m_sheetRecords) headers.push_back(Evaluate(record.header, kExpressionChars));
  std::vector<const char16_t*> texts;
  // Done in a second loop because adding to headers can move the strings, which would leave
  // pointers taken earlier dangling. The pointer at index i belongs to sheet i.
  for (const std::u16string& header : headers) texts.push_back(header.c_str());
  Guarded(u"QDrvSetGroupHeaders",
          [&] { Call(m_entries.QDrvSetGroupHeaders, texts.data(), static_cast<std::int32_t>(texts.size())); });
}

// The result has one zeroed character beyond the limit, so it is terminated at full length and
// empty if nothing was written. The expression is copied because a view need not end in a zero.
std::u16string CLegacyDriverTask::Evaluate(std::u16string_view expression, int characters) const {
  std::vector<char16_t> result(static_cast<std::size_t>(characters) + 1, u'\0');
  const std::u16string text(expression);
  CVExecuteString(text.c_str(), result.data(), characters, 1);
  result.back() = u'\0';
  return result.data();
}

bool CLegacyDriverTask::AllocCallBuffers() {
  try {
    m_callBuffers.Allocate(m_largestItemCount, m_longestAddress, m_longestTagName);
    // One more than the largest sheet needs: sheets of 3 and 8 rows give 9 values, and with no
    // rows there is still one.
    m_values.assign(m_largestItemCount + 1, CDrvValue{});
  } catch (const std::bad_alloc&) {
    CZorvikApp::CEMessageBox(155, kMbIconError);
    return false;
  }
  return true;
}

void CLegacyDriverTask::FreeCallBuffers() { m_callBuffers.Free(); }

// Undoes the set-up largely in reverse. The queue is emptied first, and the driver is closed while
// the window it was given still exists.
void CLegacyDriverTask::OnThreadEnd() {
  m_cycleState = 0;
  if (m_taskId >= 0) CVCleanMessageQueue(m_taskId);
  // The driver's groups go while it is still open.
  RemoveVirtualGroups(false);
  if (m_driverOpened && m_module != nullptr) Guarded(u"QDrvClose", [&] { Call(m_entries.QDrvClose); });
  m_driverOpened = false;
  DestroyDriverWindow();
  ResetSheetData();
  // Must come before the three clears below, since disarming reads the records and items, and
  // armed events may point at the write states.
  for (int sheet = 0; sheet < m_sheetCount; ++sheet) ExitSheet(sheet);
  m_sheetRecords.clear();
  m_sheetItems.clear();
  m_sheetWriteStates.clear();
  // Swapping with an empty vector gives the memory back, where clear would keep the capacity.
  std::vector<CDrvValue>().swap(m_values);
  FreeCallBuffers();
  m_statusTexts.Clear();
  m_pendingRecord.reset();
  m_currentCapture.reset();
  // The clean-up entry belongs to the modem library, so it is called, and the entries are zeroed,
  // before m_corcomm lets that library go.
  if (m_modem.SCCleanUp != nullptr) m_modem.SCCleanUp();
  m_modem = DrvModemEntries{};
  m_corcomm.reset();
}

// Disarms the modem and station events first, which does nothing when their lists are empty. A
// negative id means there is no registration, and so no thread to stop here.
void CLegacyDriverTask::Finish() {
  ArmModemEvents(false);
  ArmStationTextEvents(false);
  if (m_taskId < 0) return;
  StopThread(false);
  // A thread given up may be inside the library, or enter it still: the file stays marked.
  if (ThreadWasGivenUp()) NoteThreadLeftInLibrary(m_libraryFile);
  FinishTask();
}

// Passes a window message to the driver and returns its answer, or 0 when the library does not
// have the entry point.
std::intptr_t CLegacyDriverTask::OnDriverWindowMessage(std::uint32_t message, std::uintptr_t wParam,
                                                       std::intptr_t lParam) {
  std::intptr_t result = 0;
  if (m_entries.QDrvExecuteMessage == nullptr) return 0;
  Guarded(u"DrvWindowsExecute", [&] { result = Call(m_entries.QDrvExecuteMessage, message, wParam, lParam); });
  return result;
}

}  // namespace zorvik
