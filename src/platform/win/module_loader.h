// Libraries loaded by name at run time, as the program loads its DLLs.
//
// Contract:
// - LoadModule looks first in the built-in module table: stand-ins of the package's libraries
//   register there under their Windows file name ("vcore.dll"), matched without regard to
//   case and whatever folder the caller names. Then a shared object is tried under the exact
//   name, then with ".dll" replaced by ".so" (or ".so" appended). A name with a folder is
//   looked up without regard to case when the exact file does not exist; '\' and '/' both
//   separate folders.
// - GetEntry resolves an entry point by name; missing entries and modules that do not load
//   write one log line and give null (FindEntry gives null without a line). Nothing here throws.
// - Registration is thread-safe. A loaded module keeps its entry table alive even when the
//   name is unregistered later.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace zorvik {

// Entry name -> address. Function addresses are stored as void*, as the system loader gives them.
using ModuleEntries = std::map<std::string, void*, std::less<>>;

class LoadedModule {
 public:
  explicit LoadedModule(std::u16string name, std::shared_ptr<const ModuleEntries> entries);
  LoadedModule(std::u16string name, void* sharedObject);
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  ~LoadedModule();  // unloads a shared object

  const std::u16string& name() const { return m_name; }
  bool builtIn() const { return m_entries != nullptr; }

  // Null (and a log line) when the module has no such entry.
  void* GetEntry(std::string_view entryName) const;
  // Null, quietly: for optional entries, whose absence is no fault.
  void* FindEntry(std::string_view entryName) const;

  template <typename Function>
  Function* GetEntryAs(std::string_view entryName) const {
    return reinterpret_cast<Function*>(GetEntry(entryName));
  }

 private:
  std::u16string m_name;
  std::shared_ptr<const ModuleEntries> m_entries;
  void* m_sharedObject = nullptr;
};

// Registers (or replaces) a built-in module under `name` (a file name such as "vcore.dll").
void RegisterBuiltinModule(std::u16string_view name, ModuleEntries entries);
void UnregisterBuiltinModule(std::u16string_view name);

// The file that LoadModule would open for a path: the path itself, else its shared-object
// form (found without regard to case); empty when neither is an existing file.
std::u16string FindModuleFile(std::u16string_view path);

// Null, with a log line, when neither a built-in module nor a shared object of that name loads.
std::unique_ptr<LoadedModule> LoadModule(std::u16string_view name);
// The same for a library that is often absent (on Linux: the OLE libraries, the package's
// optional libraries): its absence is a debug line.
std::unique_ptr<LoadedModule> LoadModuleIfPresent(std::u16string_view name);

}  // namespace zorvik
