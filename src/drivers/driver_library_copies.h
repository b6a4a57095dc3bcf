// Private copies of driver libraries, and the libraries a thread was left inside.
//
// The system loader keeps one instance per library file: loading a file again hands out the
// instance that is already there. A driver call that did not come back before a stop gave its
// thread up leaves that thread inside the instance, so a later start on the same file would
// open the driver a second time under it. Hence:
// - Whoever gives up a thread that may be inside a library notes it (NoteThreadLeftInLibrary)
//   and notes its return when it comes back (NoteThreadBackFromLibrary); counted per file.
// - While a thread is left inside a file, LoadDriverLibrary loads a private copy of it
//   instead: an instance of its own, removed again when it is unloaded.
// - Each copy lies in a private (0700) folder of its own with a lock file that the process
//   holds locked while the folder exists; RemoveStaleDriverCopies (once, at start-up) removes
//   the folders of the same user whose lock nobody holds: a process that crashed left them.
// - A process that ends while a thread is still inside a library must not run that library's
//   exit code (its static destructors) under the thread: ExitLeavingLibraries ends it at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zorvik {

class LoadedModule;

// Copies a library to a new file in a private folder of its own, made with exclusive creation
// (another user cannot swap the copy between its creation and its loading). Empty (logged)
// on failure.
std::u16string MakeDriverTemporaryCopy(std::u16string_view source, std::u16string_view prefix);
// Removes a copy made above, with its folder; any other file is left alone.
void RemoveDriverTemporaryCopy(std::u16string_view copy);

// `file` as given to the loader or as FindModuleFile found it; both name the same entry.
void NoteThreadLeftInLibrary(std::u16string_view file);
void NoteThreadBackFromLibrary(std::u16string_view file);
bool ThreadLeftInLibrary(std::u16string_view file);
bool AnyThreadLeftInLibrary();

// A library loaded for a driver: the file itself, or a private copy of it while a thread is
// left inside the file (then `copy` names the copy, which goes when the library is unloaded).
struct DriverLibrary {
  DriverLibrary() = default;
  DriverLibrary(DriverLibrary&&) = default;
  DriverLibrary& operator=(DriverLibrary&& other) noexcept;
  ~DriverLibrary();

  std::unique_ptr<LoadedModule> module;
  std::u16string file;  // the file loaded: the library's own, or the copy
  std::u16string copy;  // empty unless a private copy was made
};
// Null module (logged) when neither the file nor its copy loads. `owner` names who loads it
// in the log line that says a copy is used.
DriverLibrary LoadDriverLibrary(std::u16string_view path, std::u16string_view owner);

void RemoveStaleDriverCopies();

// Writes one line naming the libraries, removes the copies and ends the process with `code`
// without running any exit code of the libraries or of the run-time.
[[noreturn]] void ExitLeavingLibraries(int code);

}  // namespace zorvik
