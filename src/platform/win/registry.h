// The registry stand-in: keys named by paths with '\' (the first component is the root, e.g.
// "HKEY_LOCAL_MACHINE\System\ErrorReporting\DumpSettings"), holding REG_DWORD and REG_SZ
// values, kept in a small text file.
//
// Contract:
// - Key and value names are compared without regard to case, as on Windows; the spelling of
//   the first write is kept. Empty path components ("A\\B", a leading or trailing '\') are
//   ignored; the empty value name is the key's default value.
// - Setting a value creates its key and every key above it. Deleting a key deletes the keys
//   below it.
// - Every change is written to the file before the call returns, atomically (a temporary file
//   renamed over the old one), so a crash leaves the old or the new registry, never a mix.
//   A call that changes nothing does not write. A change that cannot be written (a program
//   folder the user may not write) stays in force in memory for this process; the first
//   failure of a run of them is logged as an error.
// - Reading a value of the other type fails, as a typed query does on Windows.
// - Thread-safe. Two processes sharing one file are not coordinated: the last writer wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik {

enum class RegistryValueType : std::uint32_t { String = 1, Dword = 4 };  // REG_SZ, REG_DWORD

class RegistryStore {
 public:
  // Loads `file` when it exists (a missing file is an empty registry); lines it cannot read
  // are logged and skipped. An empty path keeps the registry in memory only.
  explicit RegistryStore(std::filesystem::path file);

  bool KeyExists(std::u16string_view key) const;
  bool CreateKey(std::u16string_view key);
  // Deletes the key and its subkeys; false when it does not exist.
  bool DeleteKey(std::u16string_view key);

  std::optional<std::uint32_t> GetDword(std::u16string_view key, std::u16string_view name) const;
  std::optional<std::u16string> GetString(std::u16string_view key, std::u16string_view name) const;
  bool SetDword(std::u16string_view key, std::u16string_view name, std::uint32_t value);
  bool SetString(std::u16string_view key, std::u16string_view name, std::u16string_view value);
  // False when the value does not exist.
  bool DeleteValue(std::u16string_view key, std::u16string_view name);

 private:
  struct Value {
    std::u16string name;
    RegistryValueType type = RegistryValueType::Dword;
    std::uint32_t dword = 0;
    std::u16string text;
  };
  struct Key {
    std::u16string path;
    std::map<std::u16string, Value> values;  // by lower-case name
  };
  using Keys = std::map<std::u16string, Key>;  // by lower-case path

  const Value* FindValue(std::u16string_view key, std::u16string_view name) const;
  template <typename T>
  std::optional<T> Read(std::u16string_view key, std::u16string_view name, RegistryValueType type,
                        T Value::*field) const;
  bool SetValue(std::u16string_view key, Value value);
  // Adds the key and the keys above it to `keys`; null for a path without a name.
  static Key* AddKey(Keys& keys, std::u16string_view path);
  bool Commit(Keys keys);
  void Load();

  std::filesystem::path m_file;
  mutable std::mutex m_lock;
  Keys m_keys;
  bool m_writeFailing = false;
};

}  // namespace zorvik
