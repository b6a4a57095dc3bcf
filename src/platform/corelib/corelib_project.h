// The project the run-time runs: its folder, its project file (ini form) and the standard
// folders beneath it, and the program's own folders and core settings file.
//
// Contract:
// - Paths are the system's UTF-16 texts. Names given to the path functions may use '\' or
//   '/'; the paths they return use '/', and every folder path ends with '/'.
// - A text-out form writes the whole path and its terminator and returns its length, or,
//   when the path does not fit in `size` characters, writes the empty text, returns 0 and
//   logs it: a cut path would name another file.
// - Without an open project the project folders are empty texts (and the joins fail with 0).
// - OpenProject and CloseProject may be called again and again (tests open a fresh project
//   in a temporary folder and close it); CloseProject leaves nothing behind: no log file
//   open, no cached settings, no log sink.
// - Thread-safe: any thread may ask for paths while another opens or closes the project.
#pragma once

#include <string>
#include <string_view>

#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_settings.h"

namespace zorvik {

inline constexpr int kMaxPath = 260;  // the path buffers of the callers, terminator included

// The program's own folders, fixed before any project opens (the core settings file may name
// the project to open).
struct CoreFolders {
  std::u16string bin;       // the program's folder (APCorvaneBinPath); drivers in its "Drv"
  std::u16string settings;  // the core settings file (APCorvane32INI)
};

// From the environment: ZORVIK_HOME names the program's folder (default: the folder of the
// running program); ZORVIK_CORE_SETTINGS names the core settings file (default:
// "Corvane32.ini" in the program's folder).
CoreFolders DefaultCoreFolders();
// Start-up and tests fix them explicitly; ResetCoreFolders goes back to the defaults.
void SetCoreFolders(const CoreFolders& folders);
void ResetCoreFolders();

// Opens the project whose project file is `projectFile` (its folder is the project folder),
// closing one that is open. Starts the run-time log in the project and makes it the sink of
// the diagnostic log; when the core library runs, loads the project's tag list into it
// (CoreLibrary::LoadProjectTagList). False, with a log line, when the file does not exist.
bool OpenProject(std::u16string_view projectFile);
void CloseProject();
bool IsProjectOpen();

// The standard folders of a project. The folder names are defined once, in the table of
// corelib_project.cpp.
enum class AppFolder { Project, Config, Web, History, Alarm, Database, Security, Log, Dump, Screen, Symbol };
// The folder's path, ending with '/'; empty without an open project.
std::u16string GetAppFolder(AppFolder folder);

// Moving folders while the project runs: the project folder (APInitAppPath) or one standard
// folder elsewhere. An empty path goes back to the standard place. CloseProject forgets them.
// APInitCorvanePath moves the program's folder; the core settings file stays where it is.
void APInitCorvanePath(const char16_t* path);
void APInitAppPath(const char16_t* path);
void APSetAppConfigPath(const char16_t* path);
void APSetAppDatabasePath(const char16_t* path);
void APSetAppScreenPath(const char16_t* path);
void APSetAppSymbolPath(const char16_t* path);
void APSetAppHstPath(const char16_t* path);
void APSetAppAlarmPath(const char16_t* path);

// name joined to a folder: (name, path out, size).
int APAppPath(const char16_t* name, char16_t* path, int size = kMaxPath);
int APAppConfigPath(const char16_t* name, char16_t* path, int size = kMaxPath);
int APAppWebPath(const char16_t* name, char16_t* path, int size = kMaxPath);
int APAppHstPath(const char16_t* name, char16_t* path, int size = kMaxPath);
int APAppAlarmPath(const char16_t* name, char16_t* path, int size = kMaxPath);
int APAppDatabasePath(const char16_t* name, char16_t* path, int size = kMaxPath);
int APAppSecurityPath(const char16_t* name, char16_t* path, int size = kMaxPath);
int APCorvaneBinPath(const char16_t* name, char16_t* path, int size = kMaxPath);
int APCorvaneDrvPath(const char16_t* name, char16_t* path, int size = kMaxPath);
std::u16string APAppPath(std::u16string_view name);
std::u16string APAppConfigPath(std::u16string_view name);
std::u16string APAppWebPath(std::u16string_view name);
std::u16string APAppHstPath(std::u16string_view name);
std::u16string APAppAlarmPath(std::u16string_view name);
std::u16string APAppDatabasePath(std::u16string_view name);
std::u16string APAppSecurityPath(std::u16string_view name);
std::u16string APCorvaneBinPath(std::u16string_view name);
std::u16string APCorvaneDrvPath(std::u16string_view name);
std::u16string APAppScreenPath(std::u16string_view name);
std::u16string APAppSymbolPath(std::u16string_view name);
// The name in the project folder when such a file exists there, else in the web folder.
std::u16string APAppOrWebPath(std::u16string_view name);
// The installation is the program's folder here, one per machine: the "Local" form is the same.
std::u16string APCorvanePath(std::u16string_view name);
std::u16string APCorvanePathLocal(std::u16string_view name);
// The user's own folder: ZORVIK_USER_DIR, else the home folder.
std::u16string APUserPath(std::u16string_view name);

// Nonzero when the name is relative and so is meant to be joined to a folder: it does not
// start with '/' or '\' nor with a drive ("C:"). A null or empty name is relative.
int APIsAppendAppPath(const char16_t* name);

// The folders themselves, ending with '/'.
std::u16string APGetAppPath();
std::u16string APGetAppConfigPath();
std::u16string APGetAppHstPath();
std::u16string APGetAppScreenPath();
std::u16string APGetAppSymbolPath();
std::u16string APGetAppDatabasePath();
std::u16string APGetAppAlarmPath();
// The project file; empty without an open project.
std::u16string APGetAppIniPath();

// The core settings file.
int APCorvane32INI(char16_t* path, int size = kMaxPath);
std::u16string APCorvane32INI();
// The settings file is one per installation here, so the "Local" form names the same file.
std::u16string APCorvane32INILocal();

// The program's own settings file in its folder, which names its culture.
inline constexpr std::u16string_view kProgramSettingsName = u"Zorvik.ini";
// The culture the program runs in: [Language] CultureName of the program's settings file;
// empty when none is set (the callers then use their files without a language folder).
// The text-out form is nonzero when the whole name (and its terminator) fitted in `size`.
std::u16string CVGetCurrentLanguage();
int CVGetCurrentLanguage(char16_t* text, int size);

}  // namespace zorvik
