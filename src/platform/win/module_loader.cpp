/*
 * Loads modules by name, first from a table of built-ins in the process, then through dlopen under
 * two candidate names. A LoadedModule holds either a shared entry table or a dlopen handle;
 * FindEntry goes by which one is set, and the destructor closes only a handle. Both public loaders
 * run through Load and differ in the log level of a failure. The table's lock is released before
 * dlopen, so a library that registers built-ins while it loads does not deadlock.
 */
#include "platform/win/module_loader.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/win/file_search.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

struct BuiltinTable {
  std::mutex lock;
  std::map<std::u16string, std::shared_ptr<const ModuleEntries>> modules;  // by lower-case name
};

BuiltinTable& Builtins() {
  static BuiltinTable table;
  return table;
}

// The file name of a module path, lower-cased: the key of the built-in table.
std::u16string BuiltinKey(std::u16string_view name) {
  // Both separators are made alike first, so "C:\App\VCORE.DLL" and "vcore.dll" give the same key.
  const std::u16string normal = NormalizeSeparators(name);
  const std::size_t slash = normal.rfind(u'/');
  return ToLowerWide(slash == std::u16string::npos ? normal : normal.substr(slash + 1));
}

// The names tried with the system loader: exact, then the shared-object form.
std::vector<std::u16string> SharedObjectNames(std::u16string_view name) {
  std::u16string normal = NormalizeSeparators(name);
  std::vector<std::u16string> names{normal};
  // The length test keeps size() - 4 from wrapping round on short names. "lib\x.DLL" gives
  // "lib/x.DLL" and "lib/x.so"; "x" gives "x" and "x.so".
  if (normal.size() >= 4 &&
      EqualsNoCase(std::u16string_view(normal).substr(normal.size() - 4), u".dll"))
    names.push_back(normal.substr(0, normal.size() - 4) + u".so");
  else
    names.push_back(normal + u".so");
  return names;
}

}  // namespace

LoadedModule::LoadedModule(std::u16string name, std::shared_ptr<const ModuleEntries> entries)
    : m_name(std::move(name)), m_entries(std::move(entries)) {}

LoadedModule::LoadedModule(std::u16string name, void* sharedObject)
    : m_name(std::move(name)), m_sharedObject(sharedObject) {}

LoadedModule::~LoadedModule() {
  // Addresses taken from a shared object must not be used after this, as its code may be unmapped.
  if (m_sharedObject) dlclose(m_sharedObject);
}

void* LoadedModule::GetEntry(std::string_view entryName) const {
  void* address = FindEntry(entryName);
  if (!address)
    LogLine(LogLevel::Warning,
            FormatWide(u"Module \"%s\" has no entry point \"%hs\"", m_name, entryName));
  return address;
}

void* LoadedModule::FindEntry(std::string_view entryName) const {
  void* address = nullptr;
  if (m_entries) {
    auto it = m_entries->find(entryName);
    if (it != m_entries->end()) address = it->second;
  } else {
    dlerror();
    // dlsym needs a terminated string, which a string_view does not promise.
    address = dlsym(m_sharedObject, std::string(entryName).c_str());
  }
  return address;
}

void RegisterBuiltinModule(std::u16string_view name, ModuleEntries entries) {
  BuiltinTable& table = Builtins();
  std::lock_guard guard(table.lock);
  // Registering again swaps the pointer and leaves the old table untouched, so modules loaded
  // earlier keep their entries.
  table.modules[BuiltinKey(name)] = std::make_shared<const ModuleEntries>(std::move(entries));
}

void UnregisterBuiltinModule(std::u16string_view name) {
  BuiltinTable& table = Builtins();
  std::lock_guard guard(table.lock);
  table.modules.erase(BuiltinKey(name));
}

// The built-in table is not consulted here, and a bare name is taken as a file relative to the
// current folder, where Load leaves it to the system loader's search.
std::u16string FindModuleFile(std::u16string_view path) {
  for (const std::u16string& candidate : SharedObjectNames(path)) {
    std::error_code error;
    const std::filesystem::path file = ResolvePathNoCase(candidate);
    if (std::filesystem::is_regular_file(file, error)) return Utf8ToUtf16(file.string());
  }
  return {};
}

namespace {

std::unique_ptr<LoadedModule> Load(std::u16string_view name, LogLevel missingLevel) {
  {
    BuiltinTable& table = Builtins();
    std::lock_guard guard(table.lock);
    auto it = table.modules.find(BuiltinKey(name));
    if (it != table.modules.end())
      return std::make_unique<LoadedModule>(std::u16string(name), it->second);
  }
  std::string lastError;
  for (const std::u16string& candidate : SharedObjectNames(name)) {
    // A bare name is left to the system loader's search; a path is matched ignoring case.
    const std::string file = candidate.find(u'/') == std::u16string::npos
                                 ? Utf16ToUtf8(candidate)
                                 : ResolvePathNoCase(candidate).string();
    // RTLD_NOW makes unresolved symbols fail here instead of at a first call; RTLD_LOCAL keeps the
    // library's symbols from serving libraries loaded later.
    if (void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL))
      return std::make_unique<LoadedModule>(std::u16string(name), handle);
    const char* error = dlerror();
    // Copied at once, since the next dl call may overwrite the message. Only the last candidate's
    // error reaches the log: for "x.dll" that of "x.so".
    lastError = error ? error : "unknown error";
  }
  LogLine(missingLevel, FormatWide(u"Cannot load module \"%s\" (%hs)", name, lastError));
  return nullptr;
}

}  // namespace

std::unique_ptr<LoadedModule> LoadModule(std::u16string_view name) { return Load(name, LogLevel::Warning); }

std::unique_ptr<LoadedModule> LoadModuleIfPresent(std::u16string_view name) { return Load(name, LogLevel::Debug); }

}  // namespace zorvik
