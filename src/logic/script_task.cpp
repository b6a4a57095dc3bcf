/*
 * Loads a project's script worksheets, starts their compilation and calls the task scripts in turn
 * from the cycle. StartTask works in a fixed order (thread, registration, sheets, compiled files),
 * and a step that fails undoes the earlier ones. The task thread then sets up COM, the mail
 * settings and the engine in OnThreadStart, spends a time slice per cycle on scripts in TaskMain,
 * and takes the engine down in OnThreadEnd. Finish stops engine and thread before it frees what
 * they share. Sheet number n sits at n + 1 in the source tables and at n - 1 in the header cells.
 */
#include "logic/script_task.h"

#include <algorithm>
#include <system_error>

#include "core/exception_record.h"
#include "core/resource_strings.h"
#include "core/zorvik_app.h"
#include "platform/corelib/corelib.h"
#include "platform/dataprotection/data_protection_module.h"
#include "platform/mail/mail_functions.h"
#include "platform/win/clock.h"
#include "platform/win/file_search.h"
#include "platform/com/ole32_functions.h"
#include "util/diagnostic_log.h"
#include "util/protected_file.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {

constexpr std::u16string_view kSheetExtension = u".ql";
// A prefix this long names one file for every sheet number.
constexpr std::size_t kNumberedPrefixLimit = 7;
constexpr std::uint32_t kStartErrorString = 519;
constexpr std::uint32_t kDeleteCompiledFilesString = 520;
constexpr std::uint32_t kCycleExceptionString = 521;

std::unique_ptr<CScriptTaskBase> MakeCScriptTask() { return std::make_unique<CScriptTask>(); }

}  // namespace

void InstallScriptTask() {
  SetScriptTaskFactory(&MakeCScriptTask);
  RegisterScriptModules();
  RegisterDataProtectionModule();
  RegisterMailFunctions();
}

CCompiledScriptFile::CCompiledScriptFile(int entryIndex, std::u16string path, bool temporary)
    : m_entryIndex(entryIndex), m_path(std::move(path)), m_temporary(temporary) {}

// A file that is already gone is not reported: remove then returns false with the error code
// clear, so only a real failure reaches the log.
CCompiledScriptFile::~CCompiledScriptFile() {
  if (!m_temporary) return;
  std::error_code error;
  if (!std::filesystem::remove(ResolvePathNoCase(m_path), error) && error)
    LogLine(LogLevel::Warning, FormatWide(u"Script: the temporary compiled file %s cannot be deleted: %hs", m_path,
                                          error.message()));
}

// "script" has six characters, one below kNumberedPrefixLimit, so worksheet file names carry their
// number.
CScriptTask::CScriptTask() {
  m_name = u"Script";
  SetSheetNaming(u"script", kSheetExtension, 0);
  SetHeaderFields(u"SE");
}

// --- Start and finish -------------------------------------------------------------------

bool CScriptTask::StartTask(bool createThread) {
  if (createThread && !CreateTaskThread()) return false;
  m_needsWindow = false;
  if (!RegisterTask(static_cast<std::intptr_t>(CZorvikApp::MainWindowHandle()))) {
    StopThread(true);
    return false;
  }
  ReadCycleSettings();
  // Compiling reads the sources, languages and header cells that this call fills, so it cannot
  // come later.
  if (!LoadSheets()) {
    LogLine(LogLevel::Error, FormatWide(u"Task '%s' does not start: a script file of the project cannot be loaded",
                                        m_name));
    EndRegistration();
    StopThread(true);
    return false;
  }
  CVExeFireBlink();
  // The loading step appends its reason to this text, whereas a compile error replaces it.
  // Compiling goes first because loading reads back the files it has just written.
  std::u16string errorText = LoadResourceString(kStartErrorString);
  std::u16string compileError;
  bool ready = CompileChangedScripts(compileError);
  if (!ready) {
    errorText = compileError;
  } else {
    ready = LoadCompiledScripts(errorText);
  }
  if (ready) return true;
  errorText += LoadResourceString(kDeleteCompiledFilesString);
  CZorvikApp::CEMessageBox(errorText, kMbOk | kMbIconError);
  // The temporary compiled files and their folder go now; files written to the configuration
  // folder stay, which is why the message text ends with string 520.
  DeleteCompiledFileRecords();
  EndRegistration();
  StopThread(true);
  return false;
}

void CScriptTask::ResumeAndWait() { ResumeThread(); }

bool CScriptTask::OnThreadStart() {
  // A thread resumed only to end (a failed start) initialises nothing.
  if (IsStopRequested()) return false;
  // The engine wants a single-threaded apartment; any apartment will do when that is refused.
  // Without a COM library both fail and the task goes on.
  const Ole32Functions& ole32 = Ole32();
  // S_FALSE means that COM was already initialised on this thread. It still counts as a success
  // that needs its own CoUninitialize, so both results set m_comInitialised.
  HRESULT result = ole32.CoInitializeEx(nullptr, kCoinitApartmentThreaded);
  if (result != kSOk && result != kSFalse) result = ole32.CoInitializeEx(nullptr, kCoinitMultithreaded);
  m_comInitialised = result == kSOk || result == kSFalse;
  m_pMailFtp = std::make_unique<CMailFtpSettings>();
  m_pMailFtp->ArmReloadTags(static_cast<std::intptr_t>(CZorvikApp::MainWindowHandle()), GetTaskId(),
                            UM_SCR_EMAIL_RELOAD, UM_SCR_FTP_RELOAD);
  StartScriptEngine();
  return true;
}

std::intptr_t CScriptTask::TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                                    std::intptr_t lParam) {
  // The settings exist only from OnThreadStart until Finish; outside that time a reload message
  // falls through to the default handling.
  if (m_pMailFtp != nullptr && messageId == m_pMailFtp->m_emailReloadMsg) {
    m_pMailFtp->ApplyEmail();
    return 1;
  }
  if (m_pMailFtp != nullptr && messageId == m_pMailFtp->m_ftpReloadMsg) {
    m_pMailFtp->ApplyFtp();
    return 1;
  }
  return CVDefaultTaskProc(window, messageId, wParam, lParam);
}

void CScriptTask::OnThreadEnd() {
  if (m_hEngine != 0) {
    // The engine is withdrawn from StopScriptEngine before it is destroyed, so a stop from the
    // other thread cannot reach a dead handle. It is also destroyed before COM is ended on this
    // thread.
    PublishEngine(0);
    m_run.destroy(m_hEngine);
  }
  m_hEngine = 0;
  // Only an initialisation that succeeded is ended, so the thread's count stays balanced.
  if (m_comInitialised) Ole32().CoUninitialize();
  m_comInitialised = false;
}

void CScriptTask::Finish() {
  if (GetTaskId() < 0) return;
  // A script that is running ends within a few statements, and reports nothing to this task.
  StopScriptEngine();
  // The settings go only once the thread that uses them has stopped; the reload tags are
  // disarmed then, before the registration ends.
  StopThread(false);
  if (ThreadWasGivenUp()) {
    // The thread may still be inside the task's code: everything it reads stays as it is, and
    // the task manager keeps the object.
    EndRegistration();
    return;
  }
  if (m_pMailFtp != nullptr) {
    m_pMailFtp->DisarmReloadTags(static_cast<std::intptr_t>(CZorvikApp::MainWindowHandle()), GetTaskId());
    m_pMailFtp.reset();
  }
  // Starts at -2 to take in the global procedures and the start-up script. The release empties
  // elements without shrinking the table, so the bound holds during the loop.
  for (int k = -2; k < static_cast<int>(m_executionCode.size()); ++k) ReleaseCompiledScript(k);
  // CompileScript sets these marks for entries whose expression or script did not compile. Their
  // files look up to date by time, so without the deletion the mistake would not be compiled, and
  // reported, again.
  for (int entry = 0; entry < kEntryCount; ++entry) {
    if (m_deleteAtFinish[static_cast<std::size_t>(entry)] == 0) continue;
    // Deleted so that the next start compiles the entry again.
    const std::u16string path = CompiledFilePath(entry);
    std::error_code error;
    // An entry whose file went to the private folder may have none here; remove then returns false
    // without an error, and nothing is logged.
    if (std::filesystem::remove(ResolvePathNoCase(path), error)) {
      CVTrace(FormatWide(u"Script: compiled file %s deleted", path));
    } else if (error) {
      LogLine(LogLevel::Warning, FormatWide(u"Script: compiled file %s cannot be deleted: %hs", path, error.message()));
    }
  }
  DeleteCompiledFileRecords();
  FinishTask();
}

void CScriptTask::DeleteCompiledFileRecords() {
  // Clearing the list runs the destructors, which delete the temporary files one by one. The
  // folder must outlast them; remove_all then takes whatever is left in it, and the cleared path
  // lets a later start make a new folder.
  m_compiledFiles.clear();
  if (m_privateFolder.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(m_privateFolder, error);
  m_privateFolder.clear();
}

void CScriptTask::ReleaseCompiledScript(int k) {
  if (k < -2 || k >= static_cast<int>(m_executionCode.size())) return;
  // Swapping with an empty vector gives the memory back, which clear() need not do. The first two
  // entries (k = -2 and -1) have no execution code, only a text.
  if (k >= 0) std::vector<std::uint8_t>().swap(m_executionCode[static_cast<std::size_t>(k)]);
  const auto entry = static_cast<std::size_t>(k + 2);
  if (entry < m_compiledTexts.size()) m_compiledTexts[entry].clear();
}


// --- The cycle --------------------------------------------------------------------------

void CScriptTask::TaskMain() {
  try {
    KTTaskExt::TaskMain();
    RunTaskScriptsInTimeSlice();
  } catch (...) {
    // An exception that cannot be recorded is passed on to the caller.
    if (!RecordCaughtException(LoadResourceString(kCycleExceptionString), kExceptionBufferSize)) throw;
  }
}

// The time is checked between scripts, so one that has begun is not cut short by the slice. With a
// slice of 50 started at tick 1000, another script may begin at 1049 but not at 1050; a slice of 0
// sets no limit.
void CScriptTask::RunTaskScriptsInTimeSlice() {
  const std::uint32_t start = TickCount();
  const auto timeLeft = [this, start] {
    if (m_timeSlice == 0) return true;
    // A tick count below the start has wrapped: that counts as time left.
    const std::uint32_t now = TickCount();
    return now < start || now - start < static_cast<std::uint32_t>(m_timeSlice);
  };
  // After a run that threw, the cycle goes on with the next script, so that one failing
  // script does not hold up the others.
  if (m_nextScript >= m_sheetCount) m_nextScript = 0;
  while (m_nextScript < m_sheetCount && timeLeft() && !IsStopRequested()) RunTaskScript(m_nextScript++);
  // After a full pass the next cycle begins at script 0. When the time ran out first the index
  // stays: with 8 sheets and the slice used up after script 4, the next cycle goes on with 5. No
  // cycle makes more than one pass.
  if (m_nextScript >= m_sheetCount) m_nextScript = 0;
}

// --- Worksheets and script entries ------------------------------------------------------

void CScriptTask::GetSheetFileName(std::u16string& path, std::u16string_view prefix, std::u16string_view extension,
                                   int sheetNumber) {
  // The last four characters of the padded number are taken: 12 gives "000012", then "0012", and
  // the name "script0012.ql". A number above 9999 would lose its leading digits, hence the limit
  // in HighestSheetNumber.
  const std::u16string digits = u"0000" + FormatWide(u"%d", sheetNumber);
  std::u16string name(prefix);
  if (prefix.size() < kNumberedPrefixLimit) name += digits.substr(digits.size() - 4);
  name += extension;
  path = APAppConfigPath(name);
}

// Gives the highest number, not the number of files: script0001.ql and script0005.ql give 5, and
// worksheets 2 to 4 become empty entries.
int CScriptTask::HighestSheetNumber(std::u16string_view extension) {
  const std::u16string folder = APGetAppConfigPath();
  if (folder.empty()) {
    LogLine(LogLevel::Error, FormatWide(u"Task %s: no project is open; no script worksheets", m_name));
    return 0;
  }
  const std::u16string_view prefix = SheetPrefix();
  int highest = 0;
  for (const FoundFile& entry : FindFiles(folder, std::u16string(prefix) + u"*" + std::u16string(extension))) {
    const int number = WideAtol(std::u16string_view(entry.name).substr(prefix.size()));
    if (number > kMaxSheetNumber) {
      LogLine(LogLevel::Error, FormatWide(u"Script worksheet %s: its number %d is above %d, which no script entry can "
                                          u"hold; the file is left out",
                                          APAppConfigPath(entry.name), number, kMaxSheetNumber));
      continue;
    }
    highest = std::max(highest, number);
  }
  return highest;
}

bool CScriptTask::LoadSheets() {
  if (!m_headerTables.empty()) FreeSheets();
  // Both kinds of file count, so a worksheet delivered only in compiled form still gets its entry.
  const int count = std::max(HighestSheetNumber(kSheetExtension), HighestSheetNumber(kCompiledExtension));
  GrowSheetTables(count);
  // Two entries more than worksheets, for the global procedures and the start-up script: 3
  // worksheets make 5. The tables must have this size before LoadScriptSheet, which indexes the
  // languages and sources without a check.
  m_languages.assign(static_cast<std::size_t>(count) + 2, std::u16string(kDefaultScriptLanguage));
  m_sources.assign(static_cast<std::size_t>(count) + 2, std::u16string());
  m_sourcePlaces.assign(static_cast<std::size_t>(count) + 2, SourcePlace{});
  for (int number = -1; number <= count; ++number)
    if (!LoadScriptSheet(number)) return false;
  return true;
}

bool CScriptTask::LoadScriptSheet(int sheetNumber) {
  if (sheetNumber < -1 || sheetNumber > m_sheetCount) {
    LogLine(LogLevel::Error, FormatWide(u"Task %s: there is no script sheet number %d", m_name, sheetNumber));
    return false;
  }
  const std::u16string path = SourceFilePath(sheetNumber + 1);
  const std::filesystem::path file = ResolvePathNoCase(path);
  // Emptied before the file is looked for, so a sheet whose file has gone or cannot be read keeps
  // nothing from an earlier load.
  SetEmptyScriptSheet(sheetNumber);
  if (!CKELStdioFile::IsExistingFile(file)) return true;
  const auto entry = static_cast<std::size_t>(sheetNumber + 1);
  if (sheetNumber == -1) {
    m_globalFiles.SetProjectFolder(APGetAppPath());
    if (!m_globalFiles.Read()) return false;
    // The global text is joined from several files, so no single source place is set; its lines
    // are traced through m_globalFiles instead.
    m_sources[entry] = m_globalFiles.m_text;
    return true;
  }
  CScriptSheetFile sheet(GetProtectedFilePassword(file));
  if (!sheet.Read(path)) return false;
  m_languages[entry] = sheet.m_language;
  m_sources[entry] = sheet.m_source;
  const std::u16string readFile = Utf8ToUtf16(ResolvePathNoCase(sheet.m_readPath).string());
  if (entry < m_sourcePlaces.size()) m_sourcePlaces[entry] = {readFile, sheet.m_sourceLine};
  // The start-up script has no execution expression and no sheet in the task base, so only
  // worksheets set header cells. The place lets a mistake in the expression be reported with its
  // file and line.
  if (sheetNumber >= 1) {
    SetHeaderCell(sheetNumber - 1, 0, sheet.m_field0);
    const SheetCellPlace place{m_name, readFile, sheet.m_executionLine};
    SetHeaderCell(sheetNumber - 1, 1, sheet.m_execution, &place);
  }
  return true;
}

void CScriptTask::SetEmptyScriptSheet(int sheetNumber) {
  if (sheetNumber >= 1 && sheetNumber <= m_sheetCount) EmptySheet(sheetNumber - 1);
  const auto entry = static_cast<std::size_t>(sheetNumber + 1);
  if (sheetNumber < -1 || entry >= m_sources.size()) return;
  m_languages[entry] = kDefaultScriptLanguage;
  m_sources[entry].clear();
  if (entry < m_sourcePlaces.size()) m_sourcePlaces[entry] = SourcePlace{};
}

}  // namespace zorvik
