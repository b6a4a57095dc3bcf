// The ini files of the process, parsed once and shared by every thread: reads take a shared
// lock and one stat of the file; a file that changed on disk is parsed again. Writes are
// serialised, change only the touched lines and replace the file atomically.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/corelib/ini_document.h"

namespace zorvik {

class IniStore {
 public:
  // The store the settings functions use.
  static IniStore& Instance();

  // Empty when the file, section or key is missing, or the file cannot be read.
  std::optional<std::u16string> Read(std::u16string_view file, std::u16string_view section,
                                     std::u16string_view key);
  // The parsed file, for several reads with one check of the file; null when it is missing or
  // cannot be read.
  std::shared_ptr<const IniDocument> Document(std::u16string_view file);
  // A missing key deletes the section, a missing value the key. False, with a log line, when
  // the entry does not fit the file form or the file cannot be read or written.
  bool Write(std::u16string_view file, std::u16string_view section,
             std::optional<std::u16string_view> key, std::optional<std::u16string_view> value);
  // Forgets every parsed file.
  void Clear();
  // Moves with every write that changed a file and every Clear: callers that keep values
  // derived from settings derive them again when it moved.
  std::uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }

 private:
  // What tells that a file changed: rewrites by rename change the inode, edits in place the
  // size or the modification time.
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedNs = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  struct Entry {
    Identity identity;
    std::shared_ptr<const IniDocument> document;  // null: the file cannot be read
  };
  struct Loaded {
    std::filesystem::path path;  // the file on disk (its spelling found without regard to case)
    bool exists = false;
    std::shared_ptr<const IniDocument> document;  // null when missing or unreadable
  };

  Loaded Load(std::u16string_view file);

  std::shared_mutex cacheLock_;
  std::unordered_map<std::string, Entry> cache_;  // by the path on disk
  std::mutex writeLock_;
  std::atomic<std::uint64_t> changes_{0};
};

}  // namespace zorvik
