/*
 * Remembers which project is open and where the program's own folders lie, and builds from this
 * the paths that other code asks for. OpenProject fills the shared ProjectState and CloseProject
 * empties it. GetAppFolder turns a folder kind into a path, which the path functions join to a
 * name; the forms with a buffer pass their result through PathOut. The state's lock is not
 * recursive, so it is held for short blocks and released before calling anything that may take it
 * again.
 */
#include "platform/corelib/corelib_project.h"

#include <cstdlib>
#include <map>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "platform/corelib/core_library.h"
#include "platform/corelib/ini_store.h"
#include "platform/corelib/runtime_log.h"
#include "platform/win/file_search.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// The one definition of the project's folder names. A folder lies in its parent's folder.
struct FolderName {
  AppFolder folder;
  AppFolder parent;
  std::u16string_view name;
};
// GetAppFolder follows the parent column upwards: Dump lies in Web and Web in the project, so a
// project in "/p/" gives "/p/Web/Dump/". The chain of parents must end at Project, or the
// recursion would not stop.
constexpr FolderName kFolderNames[] = {
    {AppFolder::Config, AppFolder::Project, u"Config"},
    {AppFolder::Web, AppFolder::Project, u"Web"},
    {AppFolder::History, AppFolder::Project, u"Hst"},
    {AppFolder::Alarm, AppFolder::Project, u"Alarm"},
    {AppFolder::Database, AppFolder::Project, u"Database"},
    {AppFolder::Security, AppFolder::Project, u"Security"},
    {AppFolder::Log, AppFolder::Project, u"Log"},
    {AppFolder::Dump, AppFolder::Web, u"Dump"},
    {AppFolder::Screen, AppFolder::Project, u"Screen"},
    {AppFolder::Symbol, AppFolder::Project, u"Symbol"},
};
// The drivers live in this folder of the program's folder.
constexpr std::u16string_view kDriverFolderName = u"Drv";
constexpr std::u16string_view kCoreSettingsName = u"Corvane32.ini";

std::u16string WithSlash(std::u16string folder) {
  folder = NormalizeSeparators(folder);
  // An empty folder stays empty. With a slash added, "no folder" would turn into the root folder.
  if (!folder.empty() && folder.back() != u'/') folder += u'/';
  return folder;
}

// A name joined to a folder that ends with '/'; empty when there is no folder.
std::u16string Join(const std::u16string& folder, std::u16string_view name) {
  if (folder.empty()) return {};
  std::u16string path = NormalizeSeparators(name);
  // Leading slashes go, so "/a.txt" joined to "/p/" gives "/p/a.txt". A name of nothing but
  // slashes gives the folder itself.
  path.erase(0, path.find_first_not_of(u'/'));
  return folder + path;
}

struct ProjectState {
  // Guards all the fields below. Readers share it; changes take it alone.
  std::shared_mutex lock;
  std::optional<CoreFolders> core;  // empty: the defaults, resolved on first use
  std::u16string projectFile;       // empty while no project is open
  std::u16string projectFolder;     // with '/'
  // Folders placed elsewhere by the APSet and APInitAppPath calls. An entry wins over kFolderNames
  // and lasts until the project closes.
  std::map<AppFolder, std::u16string> movedFolders;  // with '/'
};

ProjectState& State() {
  static ProjectState state;
  return state;
}

// Returns a copy, so callers can use the folders without holding the lock.
CoreFolders Core() {
  {
    std::shared_lock guard(State().lock);
    if (State().core) return *State().core;
  }
  // Worked out without the lock, since this reads the environment and the file system.
  CoreFolders defaults = DefaultCoreFolders();
  std::unique_lock guard(State().lock);
  // Checked again, because another thread may have set the folders since the shared lock was
  // released. Its values then stay.
  if (!State().core) State().core = std::move(defaults);
  return *State().core;
}

std::u16string ProjectFolder() {
  std::shared_lock guard(State().lock);
  return State().projectFolder;
}

// Returns 0 on failure. A path that is too long is not cut short, because a shortened path could
// name some other file; the buffer is made empty instead.
int PathOut(const std::u16string& path, char16_t* out, int size) {
  if (!out || size <= 0) return 0;
  // The size counts the closing null: a path of 10 characters needs a buffer of 11.
  if (path.size() >= static_cast<std::size_t>(size)) {
    LogLine(LogLevel::Error, FormatWide(u"Path \"%s\" does not fit in %d characters", path, size));
    out[0] = u'\0';
    return 0;
  }
  return std::max(0, CopyToBuffer(path, out, size));
}

std::u16string DriverFolder() { return Join(Core().bin, kDriverFolderName) + u'/'; }

std::u16string_view NameOf(const char16_t* name) {
  // A string_view must not be built from a null pointer, so null becomes an empty name here.
  return name ? std::u16string_view(name) : std::u16string_view();
}

// A null or empty path removes the entry, and the folder is back at its usual place.
void MoveFolder(AppFolder folder, const char16_t* path) {
  std::u16string moved = WithSlash(std::u16string(NameOf(path)));
  std::unique_lock guard(State().lock);
  if (moved.empty())
    State().movedFolders.erase(folder);
  else
    State().movedFolders[folder] = std::move(moved);
}

}  // namespace

// The two environment variables work independently: ZORVIK_CORE_SETTINGS can move the settings
// file while the program folder stays. A variable that is set but empty counts as not set.
CoreFolders DefaultCoreFolders() {
  CoreFolders folders;
  if (const char* home = std::getenv("ZORVIK_HOME"); home && *home) {
    folders.bin = Utf8ToUtf16(home);
  } else {
    std::error_code error;
    // The link names the running program's file, so the folder does not depend on where the
    // program was started from. The current directory serves when the link cannot be read.
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    folders.bin = Utf8ToUtf16((error ? fs::current_path(error) : program.parent_path()).string());
  }
  folders.bin = WithSlash(std::move(folders.bin));
  if (const char* settings = std::getenv("ZORVIK_CORE_SETTINGS"); settings && *settings)
    folders.settings = NormalizeSeparators(Utf8ToUtf16(settings));
  else
    folders.settings = Join(folders.bin, kCoreSettingsName);
  return folders;
}

void SetCoreFolders(const CoreFolders& folders) {
  CoreFolders fixed{WithSlash(folders.bin), NormalizeSeparators(folders.settings)};
  std::unique_lock guard(State().lock);
  State().core = std::move(fixed);
}

void ResetCoreFolders() {
  std::unique_lock guard(State().lock);
  // The next call of Core() works the defaults out again, with the environment as it is then.
  State().core.reset();
}

// The old project is closed before the new file is checked, so a failed call leaves no project
// open instead of the previous one.
bool OpenProject(std::u16string_view projectFile) {
  CloseProject();
  std::error_code error;
  const fs::path path = fs::absolute(ResolvePathNoCase(projectFile), error);
  if (error || !fs::is_regular_file(path, error)) {
    LogLine(LogLevel::Error,
            FormatWide(u"Project file \"%s\" does not exist; no project is open", projectFile));
    return false;
  }
  {
    // The lock ends with this block. The trace below asks for the project file, which takes the
    // same lock and would otherwise block.
    std::unique_lock guard(State().lock);
    State().projectFile = Utf8ToUtf16(path.lexically_normal().string());
    State().projectFolder = WithSlash(Utf8ToUtf16(path.lexically_normal().parent_path().string()));
  }
  // Values derived while no project was open are derived again from this one's settings.
  IniStore::Instance().Clear();
  // Started after the folder is set, because the log lies inside the project.
  StartRuntimeLog();
  CVTrace(FormatWide(u"Project \"%s\" opened", APGetAppIniPath()));
  // Before CVInitialize there is no library yet: it loads the tag list itself.
  if (CoreLibrary* library = CoreLibrary::Running()) library->LoadProjectTagList();
  return true;
}

// The log stops first, while the project's folders can still be looked up. The moved folders go as
// well, so they do not carry over to the next project.
void CloseProject() {
  StopRuntimeLog();
  {
    std::unique_lock guard(State().lock);
    State().projectFile.clear();
    State().projectFolder.clear();
    State().movedFolders.clear();
  }
  IniStore::Instance().Clear();
}

bool IsProjectOpen() {
  std::shared_lock guard(State().lock);
  return !State().projectFile.empty();
}

// Looks for a moved folder first, then builds the usual path from the parent's. The lock is
// released before each recursive call. Empty when no project folder is known, although a moved
// folder is found even then.
std::u16string GetAppFolder(AppFolder folder) {
  {
    std::shared_lock guard(State().lock);
    if (const auto moved = State().movedFolders.find(folder); moved != State().movedFolders.end()) return moved->second;
  }
  if (folder == AppFolder::Project) return ProjectFolder();
  if (GetAppFolder(AppFolder::Project).empty()) return {};
  // Since the parent is resolved by the same function, moving the project folder takes along the
  // folders that were not moved themselves.
  for (const FolderName& entry : kFolderNames)
    if (entry.folder == folder)
      return GetAppFolder(entry.parent) + std::u16string(entry.name) + u'/';
  return {};
}

std::u16string APAppPath(std::u16string_view name) {
  return Join(GetAppFolder(AppFolder::Project), name);
}
std::u16string APAppConfigPath(std::u16string_view name) {
  return Join(GetAppFolder(AppFolder::Config), name);
}
std::u16string APAppWebPath(std::u16string_view name) {
  return Join(GetAppFolder(AppFolder::Web), name);
}
std::u16string APAppHstPath(std::u16string_view name) {
  return Join(GetAppFolder(AppFolder::History), name);
}
std::u16string APAppAlarmPath(std::u16string_view name) {
  return Join(GetAppFolder(AppFolder::Alarm), name);
}
std::u16string APAppDatabasePath(std::u16string_view name) {
  return Join(GetAppFolder(AppFolder::Database), name);
}
std::u16string APAppSecurityPath(std::u16string_view name) {
  return Join(GetAppFolder(AppFolder::Security), name);
}
std::u16string APCorvaneBinPath(std::u16string_view name) { return Join(Core().bin, name); }
std::u16string APAppScreenPath(std::u16string_view name) { return Join(GetAppFolder(AppFolder::Screen), name); }
std::u16string APAppSymbolPath(std::u16string_view name) { return Join(GetAppFolder(AppFolder::Symbol), name); }
std::u16string APAppOrWebPath(std::u16string_view name) {
  const std::u16string inProject = APAppPath(name);
  std::error_code error;
  // The search ignores case, but the caller gets the name as it was spelled. Whether the file
  // exists in the Web folder is not checked.
  if (!inProject.empty() && fs::is_regular_file(ResolvePathNoCase(inProject), error)) return inProject;
  return APAppWebPath(name);
}
std::u16string APCorvanePath(std::u16string_view name) { return APCorvaneBinPath(name); }
std::u16string APCorvanePathLocal(std::u16string_view name) { return APCorvanePath(name); }
// ZORVIK_USER_DIR comes before HOME, and an empty variable counts as missing. The result is empty
// when neither is set.
std::u16string APUserPath(std::u16string_view name) {
  const char* user = std::getenv("ZORVIK_USER_DIR");
  if (user == nullptr || *user == '\0') user = std::getenv("HOME");
  return user != nullptr && *user != '\0' ? Join(WithSlash(Utf8ToUtf16(user)), name) : std::u16string();
}

// Changes the program folder and keeps the settings file where it was. A null or empty path brings
// the default program folder back.
void APInitCorvanePath(const char16_t* path) {
  CoreFolders folders = Core();
  folders.bin = NameOf(path).empty() ? DefaultCoreFolders().bin : std::u16string(NameOf(path));
  SetCoreFolders(folders);
}
// Must come after OpenProject, which drops all moved folders. It moves the paths but does not open
// a project: IsProjectOpen and APGetAppIniPath go by the project file alone.
void APInitAppPath(const char16_t* path) { MoveFolder(AppFolder::Project, path); }
void APSetAppConfigPath(const char16_t* path) { MoveFolder(AppFolder::Config, path); }
void APSetAppDatabasePath(const char16_t* path) { MoveFolder(AppFolder::Database, path); }
void APSetAppScreenPath(const char16_t* path) { MoveFolder(AppFolder::Screen, path); }
void APSetAppSymbolPath(const char16_t* path) { MoveFolder(AppFolder::Symbol, path); }
void APSetAppHstPath(const char16_t* path) { MoveFolder(AppFolder::History, path); }
void APSetAppAlarmPath(const char16_t* path) { MoveFolder(AppFolder::Alarm, path); }
std::u16string APCorvaneDrvPath(std::u16string_view name) { return Join(DriverFolder(), name); }

// In this form and those below, NameOf yields a string_view, which selects the overload that
// returns a string. A null name therefore gives the folder itself.
int APAppPath(const char16_t* name, char16_t* path, int size) {
  return PathOut(APAppPath(NameOf(name)), path, size);
}
int APAppConfigPath(const char16_t* name, char16_t* path, int size) {
  return PathOut(APAppConfigPath(NameOf(name)), path, size);
}
int APAppWebPath(const char16_t* name, char16_t* path, int size) {
  return PathOut(APAppWebPath(NameOf(name)), path, size);
}
int APAppHstPath(const char16_t* name, char16_t* path, int size) {
  return PathOut(APAppHstPath(NameOf(name)), path, size);
}
int APAppAlarmPath(const char16_t* name, char16_t* path, int size) {
  return PathOut(APAppAlarmPath(NameOf(name)), path, size);
}
int APAppDatabasePath(const char16_t* name, char16_t* path, int size) {
  return PathOut(APAppDatabasePath(NameOf(name)), path, size);
}
int APAppSecurityPath(const char16_t* name, char16_t* path, int size) {
  return PathOut(APAppSecurityPath(NameOf(name)), path, size);
}
int APCorvaneBinPath(const char16_t* name, char16_t* path, int size) {
  return PathOut(APCorvaneBinPath(NameOf(name)), path, size);
}
int APCorvaneDrvPath(const char16_t* name, char16_t* path, int size) {
  return PathOut(APCorvaneDrvPath(NameOf(name)), path, size);
}

// Returns 1 for a name that still needs the project folder in front: "Config/a.ini" and the empty
// name give 1, while "/a.ini", "\a.ini" and "C:\a.ini" give 0.
int APIsAppendAppPath(const char16_t* name) {
  const std::u16string_view text = NameOf(name);
  if (text.empty()) return 1;
  const bool rooted = text.front() == u'/' || text.front() == u'\\';
  // Only a letter before the colon makes a drive, so "1:x" counts as relative. "C:x" counts as a
  // drive even without a slash.
  const bool drive = text.size() >= 2 && text[1] == u':' &&
                     ((text[0] >= u'A' && text[0] <= u'Z') || (text[0] >= u'a' && text[0] <= u'z'));
  return rooted || drive ? 0 : 1;
}

std::u16string APGetAppPath() { return GetAppFolder(AppFolder::Project); }
std::u16string APGetAppConfigPath() { return GetAppFolder(AppFolder::Config); }
std::u16string APGetAppHstPath() { return GetAppFolder(AppFolder::History); }
std::u16string APGetAppScreenPath() { return GetAppFolder(AppFolder::Screen); }
std::u16string APGetAppSymbolPath() { return GetAppFolder(AppFolder::Symbol); }
std::u16string APGetAppDatabasePath() { return GetAppFolder(AppFolder::Database); }
std::u16string APGetAppAlarmPath() { return GetAppFolder(AppFolder::Alarm); }

// Empty while no project is open. The copy is made under the lock, so a project closing at the
// same time cannot change it.
std::u16string APGetAppIniPath() {
  std::shared_lock guard(State().lock);
  return State().projectFile;
}

std::u16string APCorvane32INI() { return Core().settings; }
std::u16string APCorvane32INILocal() { return APCorvane32INI(); }

int APCorvane32INI(char16_t* path, int size) { return PathOut(APCorvane32INI(), path, size); }

// Read from the program's settings in the program folder, so it does not depend on the open
// project. Empty when no language is set.
std::u16string CVGetCurrentLanguage() {
  return CVGetPrivateProfileString(u"Language", u"CultureName", u"", APCorvaneBinPath(kProgramSettingsName));
}

int CVGetCurrentLanguage(char16_t* text, int size) {
  // A result of 0 from CopyToBuffer counts as success here, while in PathOut 0 means failure.
  return CopyToBuffer(CVGetCurrentLanguage(), text, size) >= 0 ? 1 : 0;
}

}  // namespace zorvik
