/*
 * Takes the run-time process from its command line to a running state and back. InitInstance runs
 * a fixed series of steps and returns false at the first one that cannot go on; the helpers above
 * it each carry out one of them. The first reason given to EndStartup stays in m_startupFailure,
 * while flags such as m_coreInitialised, m_projectOpened and m_processRegistered record how far
 * start-up came. ExitInstance reads those flags, so it can follow a complete start-up as well as
 * one that broke off, and it derives the exit code from them. A second process may instead hand
 * its task to the running one and end.
 */
#include "core/zorvik_app.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ctime>

#include "core/culture_table.h"
#include "core/main_frame.h"
#include "core/process_commands.h"
#include "core/resource_strings.h"
#include "core/startup_close.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "platform/db/vndb_module.h"
#include "platform/expr/expression_engine.h"
#include "platform/security/security.h"
#include "platform/win/clock.h"
#include "platform/win/file_search.h"
#include "platform/win/object_name.h"
#include "platform/com/com_runtime.h"
#include "platform/win/locale_info.h"
#include "platform/com/ole32_functions.h"
#include "platform/win/process_mailbox.h"
#include "platform/win/registry.h"
#include "platform/win/registry_values.h"
#include "platform/win/shared_memory.h"
#include "platform/win/thread.h"
#include "platform/win/window.h"
#include "util/diagnostic_log.h"
#include "util/file_time.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Not owned: the constructor sets it and the destructor clears it. Static methods such as
// MainWindowHandle reach the application through it and must expect null.
CZorvikApp* g_current = nullptr;
// Either hook may be null; both are tested before they are called.
OleServerThreadHooks g_oleServerThread;

constexpr char16_t kCultureSettingsFile[] = u"Zorvik.ini";
constexpr char16_t kProgramName[] = u"zorvik";
constexpr char16_t kRegistryFile[] = u"Registry.txt";
// This is 2000 * 1024, a whole number of KiB, which matters for the rounding in WarnIfMemoryLow.
constexpr std::uint32_t kLowMemoryBytes = 2048000;
constexpr std::size_t kBufferSize = 4096;
constexpr std::size_t kWorkBufferSize = 8192;
constexpr int kInfoTextChars = 2048;
// The project's ID and the recorded one are both read with this size; different sizes could make a
// long ID look changed at every start.
constexpr int kAppIdChars = 64;
constexpr int kCutoffChars = 128;
constexpr int kCleanupCodeSize = 2048;

// The start-up clean-up's delete expressions, in order; "%s" is the cut-off time.
constexpr const char16_t* kCleanupExpressions[] = {
    uR"x(DeleteOlderFiles(GetAppPath() + "Hst\", "*.hst", "%s"))x",
    uR"x(DeleteOlderFiles(GetAppPath() + "Alarm\", "*.alh", "%s"))x",
    uR"x(DeleteOlderFiles(GetAppPath() + "Alarm\", "*.evt", "%s"))x",
    uR"x(DeleteOlderFiles("\Windows\", "*.smtp", "%s"))x",
    uR"x(DeleteOlderFiles("\Windows\temp\", "*.smtp", "%s"))x",
    uR"x(DeleteOlderFiles("\temp\", "*.smtp", "%s"))x",
    uR"x(FileDelete(GetAppPath() + "TrendFilter.dat"))x",
    uR"x(FileDelete(GetAppPath() + "TrendSettings.dat"))x",
    uR"x(FileDelete(GetAppPath() + "Retentiv.XML"))x",
    uR"x(FileDelete(GetAppPath() + "AlarmSettings.dat"))x",
    uR"x(FileDelete(GetAppPath() + "Recipe.xsl"))x",
};

// The error-reporting values saved and set while dumps are enabled.
struct ErrorReportingValue {
  const char16_t* key;  // under HKEY_LOCAL_MACHINE
  const char16_t* name;
};
// Row i belongs to m_savedErrorReporting[i], so a row added here needs a slot there, and
// reordering the rows reorders the saved values.
constexpr ErrorReportingValue kErrorReporting[] = {
    {u"System\\ErrorReporting\\DumpSettings", u"DumpEnabled"},
    {u"System\\ErrorReporting\\UploadSettings", u"NoConsentRequired"},
    {u"System\\ErrorReporting\\UploadSettings", u"DontUpload"},
};

// The prefix is part of what others wait for: the process test takes the trace "Start-up: done" as
// the sign that InitInstance has succeeded.
void Step(std::u16string_view text) { CVTrace(u"Start-up: " + std::u16string(text)); }

// The buffer starts zeroed and the result is read up to the first zero, so the text is shorter
// than `size`. `size` must be positive: it is the buffer's length, and a negative one would become
// a huge allocation.
std::u16string CoreText(const char16_t* section, const char16_t* key, const char16_t* defaultValue, int size) {
  std::vector<char16_t> text(static_cast<std::size_t>(size), u'\0');
  APCorvaneGetStr(section, key, defaultValue, text.data(), size);
  return text.data();
}

// A missing library shows as the fallback function in the entry table, not as a null pointer. The
// answer therefore means something only after LoadOle32Functions has filled the table.
bool Ole32Present() {
  return Ole32().CoInitialize != &Ole32Fallback<CoInitializeFunction>::ReturnFail;
}

// Tries the real thing: one datagram socket is opened and closed again, with nothing sent or
// bound.
bool SocketsAvailable() {
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (probe < 0) return false;
  ::close(probe);
  return true;
}

// Available physical memory in bytes.
std::uint64_t AvailableMemory() {
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // An amount the system cannot tell becomes the largest number, so that it never sets off the
  // low-memory warning.
  if (pages < 0 || pageSize < 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

}  // namespace

// The views are copied first because APGetStr takes zero-terminated text, which a view does not
// promise. As with CoreText, `size` must be positive and bounds the length of the result.
std::u16string ProjectText(std::u16string_view section, std::u16string_view key, std::u16string_view defaultValue,
                           int size) {
  const std::u16string sectionText(section), keyText(key), defaultText(defaultValue);
  std::vector<char16_t> text(static_cast<std::size_t>(size), u'\0');
  APGetStr(sectionText.c_str(), keyText.c_str(), defaultText.c_str(), text.data(), size);
  return text.data();
}

// Has to be called before InitInstance reaches its OLE server step, or the start hook is not seen;
// the stop hook is looked up only in ExitInstance.
void SetOleServerThreadHooks(OleServerThreadHooks hooks) { g_oleServerThread = hooks; }

CZorvikApp::CZorvikApp() { g_current = this; }

CZorvikApp::~CZorvikApp() {
  // Only the object that is still current clears the pointer, so destroying an older one does not
  // hide a newer one.
  if (g_current == this) g_current = nullptr;
  // The class registry holds a plain pointer to m_registry. It is withdrawn here because the
  // member itself is destroyed right after this body.
  if (m_registry != nullptr) SetClassesRegistry(nullptr);
}

CZorvikApp* CZorvikApp::Current() { return g_current; }

// Gives 0 while there is no application or no main frame, which covers most of start-up and the
// end of ExitInstance.
std::uintptr_t CZorvikApp::MainWindowHandle() {
  const CZorvikApp* app = Current();
  return app != nullptr && app->MainFrame() != nullptr ? app->MainFrame()->Handle() : 0;
}

std::u16string CZorvikApp::Translated(std::u16string_view text) {
  char16_t buffer[255];
  CVTranslate(text, buffer, 255);
  return buffer;
}

// Shows nothing and waits for nobody: the text goes to the debug trace and the answer is 1, the
// value of IDOK. Callers can therefore use it at any step without blocking.
int CZorvikApp::CEMessageBox(std::u16string_view text, unsigned style) {
  CVTraceDebug(FormatWide(u"CEMessageBox (%d) - ", static_cast<int>(style)) + std::u16string(text));
  return 1;
}

int CZorvikApp::CEMessageBox(std::uint32_t stringId, unsigned style) {
  return CEMessageBox(LoadResourceString(stringId), style);
}

// The entry is looked up at each call, so every action is refused until BindSecurityLibrary has
// loaded the module. That is why InitInstance binds it right before it asks for the right to run.
int CZorvikApp::IsActionAllowed(int action, int atStartup, int reserved) const {
  using Function = int(int, int, int);
  Function* entry = m_vcore != nullptr ? m_vcore->GetEntryAs<Function>("IsActionAllowed") : nullptr;
  // Without the security library nothing can be verified: refused.
  return entry != nullptr ? entry(action, atStartup, reserved) : 0;
}

// An empty `shown` gives no message and a null `information` leaves appinfo.ini alone. The
// recorded reason is `information` when there is one, otherwise `shown`. A failed window class
// registration, for example, passes only `information`: no message, but a line in appinfo.ini and
// a reason.
bool CZorvikApp::FailStartup(std::u16string_view shown, const char16_t* information) {
  if (!shown.empty()) CEMessageBox(shown, kMbOk);
  if (information != nullptr) WriteAppInfo(information);
  return EndStartup(std::u16string(information != nullptr ? information : shown));
}

// Every reason is traced, but only the first is kept, so the exact cause found deep in a step
// survives the general text its caller adds later. The result is false in all cases, which lets
// callers write "return EndStartup(...)".
bool CZorvikApp::EndStartup(std::u16string reason) {
  CVTrace(u"Start-up ended: " + reason);
  if (m_startupFailure.empty()) m_startupFailure = std::move(reason);
  return false;
}

// A null or empty `failureText` means success and writes the local time under Started; any other
// text is written as "Fail: " followed by it. The remaining keys are written in both cases.
void CZorvikApp::WriteAppInfo(const char16_t* failureText) {
  const std::u16string file = APAppWebPath(u"Dump/appinfo.ini");
  // Without a usable path nothing is written, and the caller is not told.
  if (file.empty() || file.size() >= kMaxPath) return;
  const auto write = [&file](const char16_t* key, const std::u16string& value) {
    CVWritePrivateProfileString(u"Info", key, value.c_str(), file.c_str());
  };
  write(u"ExecutionMode", CVGetExecutionModeString().substr(0, kInfoTextChars));
  write(u"Application", APGetAppIniPath());
  write(u"App-Author", ProjectText(u"Info", u"Author", u"", kInfoTextChars));
  write(u"App-Revision", ProjectText(u"Info", u"Revision", u"", kInfoTextChars));
  write(u"App-Notes", ProjectText(u"Info", u"Notes", u"", kInfoTextChars));
  std::u16string started;
  if (failureText == nullptr || *failureText == u'\0') {
    const std::time_t now = std::chrono::system_clock::to_time_t(WallTime());
    std::tm local{};
    localtime_r(&now, &local);
    // The month comes before the day. tm_mon counts from 0 and tm_year from 1900, hence the two
    // additions.
    started = FormatWide(u"%02d/%02d/%04d - %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900,
                         local.tm_hour, local.tm_min, local.tm_sec);
  } else {
    started = FormatWide(u"Fail: %s", std::u16string_view(failureText));
  }
  write(u"Started", started);
}

void CZorvikApp::WriteAppInfo(std::uint32_t stringId) { WriteAppInfo(LoadResourceString(stringId).c_str()); }

// Runs only for a project with [Options] XHApp=1 whose AppID differs from the one in
// Hst/AppID.txt. With no record yet the recorded ID is empty, so a project that has an AppID is
// cleaned at its first start, and one without an AppID is left alone. It needs the project open
// and the expression engine usable.
void CZorvikApp::RunStartupCleanup() {
  if (APGetInt(u"Options", u"XHApp", 0) != 1) return;
  const std::u16string appId = ProjectText(u"Info", u"AppID", u"", kAppIdChars);
  const std::u16string record = APAppPath(u"Hst/AppID.txt");
  if (record.empty()) return;
  char16_t recorded[kAppIdChars] = {};
  CVGetPrivateProfileString(u"Info", u"AppID", u"", recorded, kAppIdChars, record.c_str());
  if (appId == recorded) return;

  FileTime now;
  SystemTimeToFileTime(GetLocalTime(), now);
  char16_t cutoff[kCutoffChars] = {};
  // 86400 seconds are one day: the cut-off lies a day after the present local time, so files
  // written up to this moment count as older too.
  CVGetStrFromLocalFileTime(FileTime{now.ticks + 86400 * kFileTimeTicksPerSecond}, cutoff, kCutoffChars, 1);
  CVTrace(FormatWide(u"Start-up clean-up: the application changed to \"%s\"; files older than %s are deleted", appId,
                     std::u16string_view(cutoff)));
  for (const char16_t* expression : kCleanupExpressions) {
    // The FileDelete expressions contain no "%s"; for them the cut-off has no place to go and the
    // text stays as it is.
    const std::u16string text = FormatWide(expression, std::u16string_view(cutoff));
    std::uint8_t code[kCleanupCodeSize];
    // A result other than 0 means the expression did not compile. It is traced and passed over,
    // and the remaining ones still run.
    if (MTCompile(text.c_str(), code, kCleanupCodeSize, 0) != 0) {
      CVTraceDebug(FormatWide(LoadResourceString(674), text));
      continue;
    }
    MathValue result;
    MTExecute(code, result);
  }
  // Written after the deletions: a run that is interrupted before this line finds the old ID at
  // the next start and cleans again.
  CVWritePrivateProfileString(u"Info", u"AppID", appId.c_str(), record.c_str());
}

// May be called again: a module already loaded is kept. Registration comes before the load by
// name.
void CZorvikApp::BindSecurityLibrary() {
  if (m_vcore != nullptr) return;
  RegisterSecurityModule();
  m_vcore = LoadModule(u"vcore.dll");
}

// --- Single instance ---------------------------------------------------------------------

namespace {
// Why `project` names no project file (a folder, or nothing); empty when it names a file.
std::u16string ProjectFileFault(const std::u16string& project) {
  // The error_code forms do not throw; a path whose state cannot be read falls into the "does not
  // exist" case. The folder is asked for first so that it gets its own hint instead of that
  // general message.
  std::error_code error;
  const std::filesystem::path path = ResolvePathNoCase(project);
  if (std::filesystem::is_directory(path, error))
    return FormatWide(u"\"%s\" is a folder: name the project file in it, for example examples/demo/Demo.app", project);
  if (!std::filesystem::is_regular_file(path, error))
    return FormatWide(u"the project file \"%s\" does not exist", project);
  return {};
}
}  // namespace

// True only when neither window class has a window. A false result has two meanings, told apart by
// m_handOverFailed: left unset, the running process took the task and this one ends with success;
// set, the start was refused or failed and the reason is recorded.
bool CZorvikApp::IsFirstInstance() {
  std::u16string_view running;
  // `running` only records that one of the two classes was found; which one makes no difference
  // further down.
  for (std::u16string_view className : {kDeviceMainWindowClass, kMainWindowClass}) {
    if (FindProcessWindow(className)) {
      running = className;
      break;
    }
  }
  if (running.empty()) return true;
  // A mistyped project is that mistake, whatever runs already.
  if (!m_projectFile.empty()) {
    if (const std::u16string fault = ProjectFileFault(m_projectFile); !fault.empty()) {
      m_handOverFailed = true;
      EndStartup(fault);
      return false;
    }
  }

  std::u16string taskName;
  const bool startGiven = FindStartArgument(m_arguments, taskName);
  // Only a task for the project that runs is handed over; anything else would be lost silently.
  // No record yet: the running one is still starting, and its project is taken to be this one.
  const std::optional<ProjectHolder> holder = ReadInstanceRecord(RuntimeFolderPath());
  // equivalent compares the files themselves, not their spelling, so a link or a relative path to
  // the same project matches. If either file cannot be examined it gives false, and the start is
  // refused as one for another project.
  std::error_code error;
  const bool sameProject =
      m_projectFile.empty() || !holder ||
      std::filesystem::equivalent(ResolvePathNoCase(m_projectFile), holder->project, error);
  if (!startGiven || !sameProject) {
    m_handOverFailed = true;
    EndStartup(holder ? FormatWide(u"a run-time already runs project %s (pid %ld)", Utf8ToUtf16(holder->project),
                                   holder->pid)
                      : std::u16string(u"a run-time already runs for this user"));
    return false;
  }
  // Three outcomes follow: no value means no answer came, 0 means refused or not started, and any
  // other number means started. The trace below shows 0 for the first two alike; the recorded
  // reasons keep them apart.
  const std::optional<std::intptr_t> result = SendTaskCommand(kManageTaskStart, taskName);
  CVTrace(FormatWide(u"Another instance runs: task '%s' handed to it (result %d)", taskName,
                     static_cast<int>(result.value_or(0))));
  if (!result) {
    m_handOverFailed = true;
    EndStartup(FormatWide(u"the running run-time did not answer the start of task '%s'", taskName));
  } else if (*result == 0) {
    m_handOverFailed = true;
    // Both cases came back as 0, so the name is checked here to tell an unknown task from a known
    // one that did not start.
    EndStartup(IsTaskName(taskName)
                   ? FormatWide(u"the running run-time did not start task '%s' (the user may lack the right, "
                                u"or the start failed: its log says which)",
                                taskName)
                   : FormatWide(u"the running run-time refused task '%s': there is no such task", taskName));
  }
  CVTrace(u"Another instance runs: it is brought to the front; this one exits");
  return false;
}

// --- Start-up ----------------------------------------------------------------------------

bool CZorvikApp::LockProject(const std::filesystem::path& projectFile) {
  // Take fills `holder` when another process has the lock and `error` when no lock can be had. The
  // path is made absolute first, so it does not depend on the working directory.
  ProjectHolder holder;
  std::string error;
  switch (m_projectLock.Take(std::filesystem::absolute(projectFile), holder, error)) {
    case ProjectLock::Result::Taken:
      return true;
    case ProjectLock::Result::HeldByAnother:
      // A pid of 0 stands for a holder whose pid is not known; the message then leaves it out.
      EndStartup(holder.pid != 0
                     ? FormatWide(u"another run-time runs project %s (pid %ld)", Utf8ToUtf16(holder.project), holder.pid)
                     : FormatWide(u"another run-time runs project %s", Utf8ToUtf16(holder.project)));
      return false;
    case ProjectLock::Result::Unavailable:
      break;
  }
  // A read-only project folder: the project runs, only without the guard against a second run-time.
  LogLine(LogLevel::Warning, FormatWide(u"the project lock cannot be taken (%s): a second run-time on this project "
                                        u"would not be refused",
                                        Utf8ToUtf16(error)));
  return true;
}

// Only a file named through ZORVIK_CORE_SETTINGS has to exist and be readable. An unset or empty
// variable lets start-up go on without the file, on the defaults, so that a mistyped name is not
// silently taken for "no settings".
bool CZorvikApp::CheckCoreSettings() {
  const std::u16string path = DefaultCoreFolders().settings;
  const char* named = std::getenv("ZORVIK_CORE_SETTINGS");
  std::error_code error;
  if (named != nullptr && *named != '\0' && !std::filesystem::is_regular_file(Utf16ToUtf8(path), error)) {
    EndStartup(FormatWide(u"the core settings file \"%s\" named by ZORVIK_CORE_SETTINGS does not exist", path));
    return false;
  }
  // Existence was settled above; this catches a file that is there but that this user may not
  // read, and gives the system's reason.
  if (named != nullptr && *named != '\0' && ::access(Utf16ToUtf8(path).c_str(), R_OK) != 0) {
    EndStartup(FormatWide(u"the core settings file \"%s\" named by ZORVIK_CORE_SETTINGS cannot be read: %s", path,
                          Utf8ToUtf16(std::strerror(errno))));
    return false;
  }
  CVTrace(std::filesystem::exists(Utf16ToUtf8(path), error)
              ? FormatWide(u"Core settings: %s", path)
              : FormatWide(u"Core settings: %s (not there: the defaults apply)", path));
  return true;
}

// The order matters: the settings file is checked before CVInitialize, the project name may come
// from the core settings, and the lock is taken before the project is opened. Each flag is set
// directly after its step succeeds, because ExitInstance undoes just what the flags show. If
// CVInitialize fails, no reason is recorded here and InitInstance supplies a general one.
bool CZorvikApp::OpenProjectAndCore() {
  if (!CheckCoreSettings()) return false;
  if (CVInitialize() == 0) return false;
  m_coreInitialised = true;
  CoreLibrary::Running()->SetIndexEvaluator(EvaluateIndexExpression);
  std::u16string project = m_projectFile;
  // A project on the command line wins; the core setting is only asked when none was given.
  if (project.empty()) project = CoreText(u"Install", u"Project", u"", kMaxPath);
  if (project.empty()) {
    EndStartup(FormatWide(u"no project: name a project file on the command line or as [Install] Project of the "
                          u"core settings (%s)",
                          APCorvane32INI()));
    return false;
  }
  if (const std::u16string fault = ProjectFileFault(project); !fault.empty()) {
    EndStartup(fault);
    return false;
  }
  const std::filesystem::path path = ResolvePathNoCase(project);
  // Taken before OpenProject so that a second run-time is turned away before it opens a project in
  // use.
  if (!LockProject(path)) return false;
  if (!OpenProject(project)) {
    EndStartup(FormatWide(u"the project \"%s\" cannot be opened", project));
    return false;
  }
  m_projectOpened = true;
  return true;
}

void CZorvikApp::OpenRegistry() {
  // In the user's own folder: a program folder the user may not write needs no write. A folder
  // that is not ours keeps the registry in memory for the run.
  std::filesystem::path file;
  if (const auto folder = PrivateFolder(StateFolderPath(), true, u"State")) {
    file = *folder / Utf16ToUtf8(kRegistryFile);
    // The values an older version kept in the program's folder are taken over once.
    const std::filesystem::path former = Utf16ToUtf8(APCorvaneBinPath(kRegistryFile));
    std::error_code error;
    // Both conditions are needed: an existing file in the user's folder is never overwritten by
    // the former one, and without a former file there is nothing to copy. A failed copy is logged
    // and start-up continues.
    if (!std::filesystem::exists(file, error) && std::filesystem::is_regular_file(former, error)) {
      if (std::filesystem::copy_file(former, file, error))
        CVTrace(FormatWide(u"Registry: the values of \"%hs\" are taken over into \"%hs\"", former.string(),
                           file.string()));
      else
        LogLine(LogLevel::Error, FormatWide(u"Registry: \"%hs\" cannot be taken over into \"%hs\" (%hs)",
                                            former.string(), file.string(), error.message()));
    }
  }
  // Created after the take-over, so that the store is given the file with the copied values
  // already in it.
  m_registry = std::make_unique<RegistryStore>(file);
  SetClassesRegistry(m_registry.get());
}

void CZorvikApp::ReadErrorReportingValues() {
  if (APGetInt(u"Dump", u"EnableExceptionDumpFile", 0) == 0) return;
  constexpr std::uint32_t kOn = 1;
  for (std::size_t i = 0; i < std::size(kErrorReporting); ++i) {
    // A value the registry does not hold is passed over: it is neither saved nor switched on.
    if (!QueryRegistryDword(*m_registry, kErrorReporting[i].key, kErrorReporting[i].name, &m_savedErrorReporting[i]))
      continue;
    SetRegistryDword(*m_registry, kErrorReporting[i].key, kErrorReporting[i].name, &kOn);
  }
}

void CZorvikApp::RestoreErrorReportingValues() {
  // A start-up that ended before the values were saved changed none of them: writing the
  // zero of an unsaved value would wipe the device's own setting.
  if (m_registry == nullptr || !m_projectOpened || APGetInt(u"Dump", u"EnableExceptionDumpFile", 0) == 0) return;
  for (std::size_t i = 0; i < std::size(kErrorReporting); ++i)
    SetRegistryDword(*m_registry, kErrorReporting[i].key, kErrorReporting[i].name, &m_savedErrorReporting[i]);
}

void CZorvikApp::ReadOptions() {
  m_touch = EqualsNoCase(ProjectText(u"Desktop", u"Touch", u"FALSE", 255), u"TRUE");
  m_maxAlarms = APGetInt(u"Objects", u"MaxAlarms", 300);
  m_showLastAlarm = EqualsNoCase(ProjectText(u"Objects", u"ShowLastAlarm", u"TRUE", 255), u"TRUE");
  m_networkDisabled = ToUpperWide(ProjectText(u"Options", u"DisableNetwork", u"FALSE", 255)) == u"TRUE";
  // The older key is only the default of the newer one. EnableCryptography=1 alone gives 1, while
  // EnableBinaryControl=0 beside it gives 0.
  m_binaryControl = APGetInt(u"TCP", u"EnableBinaryControl", APGetInt(u"TCP", u"EnableCryptography", 0));
  m_supportPreviousClient = APGetInt(u"TCP", u"SupportPreviousClient", 0);
  m_tcpBufferSize = APGetInt(u"TCP", u"BufferSize", 262144);
  m_hideTaskBar = APGetInt(u"Desktop", u"HideTaskBar", 0);
  // Comes from the core settings, unlike the project options above. WarnIfMemoryLow does not use
  // it; that check has its own fixed limit.
  m_lowMemory = APCorvaneGetInt(u"Install", u"LowMemory", 1000);
}

void CZorvikApp::LoadPackageLibraries() {
  RegisterVnDbModule();
  if (LoadModuleIfPresent(APCorvaneBinPath(u"VnDB.dll")) == nullptr) CVTrace(u"BGTask::Cannot load library VnDB.dll!");
  m_mailLibrary = LoadModuleIfPresent(APCorvaneBinPath(u"KelMail.dll"));
  // Mail is optional: without the library the four entry fields are not filled and start-up goes
  // on.
  if (m_mailLibrary == nullptr) {
    CVTrace(u"BGTask::Cannot load library KELMail.DLL!");
    return;
  }
  const struct {
    const char* entry;
    void** field;
  } entries[] = {{"GetLastErrorEx", &m_getLastErrorEx},
                 {"GetLastStatusEx", &m_getLastStatusEx},
                 {"RemoveID", &m_removeId},
                 {"SendMailEx", &m_sendMailEx}};
  for (const auto& item : entries) {
    *item.field = m_mailLibrary->GetEntry(item.entry);
    // One missing entry leaves just its own field null, so users of these fields have to test each
    // one.
    if (*item.field == nullptr)
      CVTrace(FormatWide(u"BGTask::Cannot get '%s' function in the KELMail.DLL!", Utf8ToUtf16(item.entry)));
  }
}

void CZorvikApp::WarnIfMemoryLow() {
  if (APCorvaneGetInt(u"Install", u"WarningLowMemory", 1) == 0) return;
  // The mask rounds down to whole KiB, and since the limit is 2000 KiB the outcome stays exact:
  // 2048500 bytes become 2048000 and give no warning, 2047999 become 2046976 and do.
  if ((AvailableMemory() & ~std::uint64_t{0x3FF}) < kLowMemoryBytes)
    CEMessageBox(183, kMbOk | kMbSetForeground | kMbTopmost);
}

// Asked between steps, since start-up can only stop there. The flag keeps the trace line to one,
// and it makes ExitInstance report success, as a requested close is no failure.
bool CZorvikApp::CloseRequested() {
  if (!CloseRequestedDuringStartup()) return false;
  if (!m_closedDuringStartup) CVTrace(u"Start-up: a close request ends it");
  m_closedDuringStartup = true;
  return true;
}

// Steps depend on earlier ones, so moving one needs care. A false return cleans up nothing here:
// whatever was made by then is left to ExitInstance.
bool CZorvikApp::InitInstance() {
  // 1. The ole32 entry points.
  Step(u"binding the ole32 entry points");
  RegisterOle32Module();
  LoadOle32Functions();

  // 2. One instance only. A runtime folder that is not ours ends start-up with that reason
  // alone: every later lookup would only fail on it again.
  Step(u"looking for a running instance");
  if (const std::u16string fault = PrivateFolderFault(RuntimeFolderPath(), u"Runtime"); !fault.empty())
    return EndStartup(fault);
  if (!IsFirstInstance()) {
    // Set for a refused start as well; only together with m_handOverFailed does it tell whether
    // the task was really handed over.
    m_handedToFirstInstance = true;
    return false;
  }

  // 3. Culture and its string table.
  const std::u16string programFolder = GetModuleFolder();
  const std::u16string culture = GetCultureName(programFolder + kCultureSettingsFile);
  Step(FormatWide(u"culture %s", culture));
  m_languageLibrary = LoadLanguageResourceDll(culture, programFolder + kProgramName);

  // 4. OLE: only an ole32 library that is present can fail to initialise.
  Step(u"initialising OLE");
  // COM results below 0 are failures; S_FALSE, for a library already initialised on this thread,
  // is 1 and passes.
  if (Ole32Present() && Ole32().CoInitialize(nullptr) < 0)
    return FailStartup(u"OLE 2.0 initialization failed. Make sure that the OLE libraries are the correct version.",
                       u"OLE 2.0 initialization failed");

  // 5. DCOM probe.
  bool dcom = false;
  // The module is released at the end of this block; only the answer whether it has CoGetMalloc is
  // kept.
  if (std::unique_ptr<LoadedModule> ole32 = LoadModuleIfPresent(u"\\Windows\\OLE32.DLL")) {
    dcom = ole32->GetEntry("CoGetMalloc") != nullptr;
  }
  if (dcom) {
    m_coInitializeSecurityResult = CallStartupCoInitializeSecurity();
    // The pointer doubles as a switch: without an allocator the OLE server is not started in step
    // 10, and step 12 may warn.
    if (Ole32().CoGetMalloc(1, &m_comAllocator) < 0) m_comAllocator = nullptr;
  }

  // 6. The core library, with the project.
  if (CloseRequested()) return false;
  Step(u"initialising the core library");
  if (!OpenProjectAndCore()) {
    CEMessageBox(FormatWide(u"The project \"%s\" cannot be opened.", m_projectFile), kMbIconError);
    // A reason already recorded is passed again unchanged. The general text is used only when none
    // exists, for example after CVInitialize returned 0.
    return EndStartup(m_startupFailure.empty() ? u"the core library cannot be initialised" : m_startupFailure);
  }
  m_coreSettingsPath = APCorvane32INI();
  // The regional forms of numbers and dates in COM values, when the core settings name them.
  SetUserLocaleOverride(CoreText(u"Regional", u"DecimalSeparator", u"", 8),
                        CoreText(u"Regional", u"ShortDate", u"", 64));

  // 7. Product name.
  if (std::u16string product = CoreText(u"OEM", u"ProductName", u"", 255); !product.empty())
    m_appName = std::move(product);

  // 8. The window class.
  Step(u"registering the window class");
  if (!WindowClass::Register(kMainWindowClass)) return FailStartup({}, u"Class Registration Failed");
  m_classRegistered = true;
  // Read and kept; this system has no screen, so every message box is a trace line anyway.
  m_blindDevice = APCorvaneGetInt(u"OEM", u"BlindDevice", 0) != 0;

  // 9. Buffers.
  m_clientBuffer.assign(kBufferSize, 0);
  m_workBuffer1.assign(kWorkBufferSize, 0);
  m_workBuffer2.assign(kWorkBufferSize, 0);
  m_compileBuffer.assign(kCompileBufferSize, 0);

  // 10. OLE server: only with a COM allocator. The registry stand-in is opened first, as the
  // server's registration writes to it.
  OpenRegistry();
  if (CloseRequested()) return false;
  Step(u"starting the OLE server");
  if (m_comAllocator != nullptr && m_oleServerThread == nullptr && g_oleServerThread.start != nullptr)
    g_oleServerThread.start(*this);

  // 11. Sockets.
  Step(u"initialising sockets");
  if (!SocketsAvailable())
    return FailStartup(u"Windows sockets initialization failed.", u"Windows sockets initialization failed.");

  // 12. COM security and DCOM warnings.
  if (m_coInitializeSecurityResult < 0)
    CVTrace(FormatWide(u"Error from CoInitializeSecurity: %lx", static_cast<unsigned long>(
                                                                   static_cast<std::uint32_t>(m_coInitializeSecurityResult))));
  if (m_comAllocator == nullptr && APCorvaneGetInt(u"Install", u"WarnDCOMDisabled", 1) != 0)
    CVTraceDebug(LoadResourceString(196));

  // 13. Text files in Unicode or ANSI.
  m_saveAsUnicode = APCorvaneGetInt(u"Install", u"SaveAsUnicode", 1) != 0;

  // 14. Splash.
  Step(u"splash window");
  // Owned by this function, so each early return below also takes the splash away.
  std::unique_ptr<CSplashWindowDlg> splash = std::make_unique<CSplashWindowDlg>();
  if (splash->Create() != 0) splash->Paint();

  // 15. Error-reporting values while dumps are enabled.
  ReadErrorReportingValues();

  // 16, 17, 18. Options.
  if (CloseRequested()) return false;
  Step(u"reading the options");
  m_translate = ProjectText(u"Options", u"EnableTranslate", u"0", 255) == u"1";
  if (ProjectText(u"Options", u"CorvaneVersion", u"", 255).empty()) {
    const std::u16string text = LoadResourceString(621);
    FailStartup(text, text.c_str());
    // Replaces the reason FailStartup has just stored, because EndStartup would keep the first
    // one; this text adds the key and the file to correct.
    m_startupFailure = FormatWide(u"%s ([Options] CorvaneVersion is missing in \"%s\")", text, APGetAppIniPath());
    return false;
  }
  ReadOptions();

  // 19, 20. Database and mail libraries (21, the framework's profile, has no counterpart here).
  Step(u"loading the database and mail libraries");
  LoadPackageLibraries();

  // 22. Main frame.
  if (CloseRequested()) return false;
  Step(u"creating the main frame");
  m_mainFrame = std::make_unique<CMainFrame>(*this);
  if (!m_mainFrame->Create())
    return EndStartup(FormatWide(u"the main frame cannot be created: another run-time may run for this user, or "
                                 u"the runtime folder \"%hs\" cannot be used (the log says which)",
                                 RuntimeFolderPath().string()));

  // 23. The process registers with the core library.
  Step(u"registering the process ZORVIK");
  // Other processes reach the module as they reach the main window's class: through the same checks.
  const MailboxHandler fromOtherProcesses = [window = std::weak_ptr<Window>(m_mainFrame->GetWindow())](
                                                const MailboxMessage& message) -> std::intptr_t {
    // The handler holds the window weakly: it does not keep it alive, and a message that arrives
    // after the window is gone is answered with 0.
    const std::shared_ptr<Window> target = window.lock();
    if (target == nullptr) return 0;
    MailboxMessage numbers = message;
    numbers.copyData.reset();  // the module's post marker; module messages carry numbers only
    return CMainFrame::FromOtherProcess(*target, numbers).result;
  };
  if (CVExeInit(kMainModuleName, m_mainFrame->Handle(), CurrentThreadId(), 2, fromOtherProcesses) == 0)
    return EndStartup(u"the process cannot register with the core library");
  m_processRegistered = true;

  // 24. The right to run.
  Step(u"checking the right to run");
  BindSecurityLibrary();
  // The result 0 covers both a refusal and a security library that did not load; either ends
  // start-up here.
  if (IsActionAllowed(kActionRunOrStartTask, 1, 0) == 0) {
    const std::u16string text = CZorvikApp::Translated(LoadResourceString(177));
    return FailStartup(text, text.c_str());
  }

  // 25. The start-up clean-up.
  RunStartupCleanup();

  // 26. The start-up tasks.
  if (CloseRequested()) return false;
  Step(u"starting the start-up tasks");
  if (!StartStartupTasks()) {
    // A close request during the tasks also makes the call fail. It must not be recorded as a
    // failure, hence the test.
    if (!m_closedDuringStartup) EndStartup(u"a start-up task cannot be started (the log names it)");
    return false;
  }

  // 27 - 29.
  WarnIfMemoryLow();
  m_generalEvent = Event::CreateNamed(m_generalEventName, Event::ResetKind::Auto, false);
  m_mainFrame->GetWindow()->Post(UM_MAIN_RESUME_TASKS);

  // 30.
  CallGatewayKeepOpen(1, 0);

  // 31. The splash stays at least its time.
  splash->KeepForMinimumTime();

  // 32, 33.
  m_hideOpcRootName = EqualsNoCase(CoreText(u"Compatibility", u"HideOPCRootName", u"FALSE", 5), u"TRUE");
  using ActivityFunction = void();
  // m_vcore is used without a null test: a missing library gives 0 in IsActionAllowed and has
  // ended start-up at step 24. The two entries themselves are optional.
  if (auto* set = m_vcore->GetEntryAs<ActivityFunction>("HOSetLastInputTime")) set();
  if (auto* notify = m_vcore->GetEntryAs<ActivityFunction>("NotifyUserActivity")) notify();

  if (CloseRequested()) return false;
  // 34.
  WriteAppInfo(nullptr);
  // Written only when all else has succeeded. Until then a second process finds no record, and
  // IsFirstInstance takes the running project to be its own.
  m_projectLock.WriteInstanceRecord(RuntimeFolderPath());
  Step(u"done");
  m_started = true;
  return true;
}

// --- Shut-down ---------------------------------------------------------------------------

int CZorvikApp::ExitInstance() {
  // The framework destroys the main window before it releases the application.
  if (m_mainFrame != nullptr) m_mainFrame->Destroy();
  // A start-up that failed after some tasks were made leaves them behind: they go too.
  FinishTasksInOrder(true);
  ReapViewers();  // a viewer that still runs is left to the system once this process ends

  // Has to come before CloseProject, since it reads a project option.
  RestoreErrorReportingValues();
  // The text comes from the string resources, so this line must stay ahead of
  // FreeLanguageResource.
  CVTrace(LoadResourceString(442));
  // Called whenever a stop hook is set, even if the server was never started, so the hook has to
  // cope with that.
  if (g_oleServerThread.stop != nullptr) g_oleServerThread.stop(*this);
  if (m_generalEvent != nullptr) m_generalEvent.reset();
  if (m_classRegistered) {
    const bool unregistered = WindowClass::IsRegistered(kDeviceMainWindowClass)
                                  ? WindowClass::Unregister(kDeviceMainWindowClass)
                                  : WindowClass::Unregister(kMainWindowClass);
    if (!unregistered) CEMessageBox(u"Fail unregistring the window class", kMbOk);
    m_classRegistered = false;
  }
  m_comAllocator = nullptr;
  if (m_processRegistered) {
    // Passes the calling thread's id, as CVExeInit did, so InitInstance and ExitInstance have to
    // run on the same thread.
    CVExeEnd(CurrentThreadId());
    m_processRegistered = false;
  }
  m_clientBuffer = {};
  m_workBuffer1 = {};
  m_workBuffer2 = {};
  m_compileBuffer = {};
  m_mailLibrary.reset();
  // These pointers lead into the mail library just released and would dangle if kept.
  m_sendMailEx = m_getLastStatusEx = m_getLastErrorEx = m_removeId = nullptr;
  m_mainFrame.reset();
  if (m_coreInitialised) CVTerminatingMainProcess();
  FreeLanguageResource();
  if (m_opcLibrariesInitialised) {
    ExitOpcLibraries();
    m_opcLibrariesInitialised = false;
  }
  // Comes last because steps above still read the project; a start-up that never opened one skips
  // it.
  if (m_projectOpened) CloseProject();
  // Success covers three cases: a task really handed to the running process, a completed start-up,
  // and one ended by a close request. Anything else, such as a refused hand-over or a missing
  // project, gives kExitStartupFailed.
  return (m_handedToFirstInstance && !m_handOverFailed) || m_started || m_closedDuringStartup ? kExitOk
                                                                                          : kExitStartupFailed;
}

}  // namespace zorvik
