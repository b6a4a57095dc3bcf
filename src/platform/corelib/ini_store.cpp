/*
 * Each access checks the file's identity and reuses the cached document when it matches, otherwise
 * the file is read and parsed again. Cached documents are immutable and shared by pointer, so
 * readers use them without holding a lock. A write changes a copy, replaces the file, drops the
 * cache entry and then moves the change counter. The write lock covers that whole sequence, the
 * cache lock just the map accesses.
 */
#include "platform/corelib/ini_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/atomic_file.h"
#include "platform/win/file_search.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

IniStore& IniStore::Instance() {
  static IniStore store;
  return store;
}

IniStore::Loaded IniStore::Load(std::u16string_view file) {
  Loaded loaded;
  const std::u16string normal = NormalizeSeparators(file);
  loaded.path = Utf16ToUtf8(normal);
  struct stat info {};
  // The spelling as given is tried first; the search without regard to case runs only when that
  // fails.
  if (::stat(loaded.path.c_str(), &info) != 0) {
    loaded.path = ResolvePathNoCase(normal);
    if (::stat(loaded.path.c_str(), &info) != 0) return loaded;
  }
  loaded.exists = true;
  const Identity identity{info.st_dev, info.st_ino, info.st_size,
                          info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec};
  const std::string key = loaded.path.string();
  {
    std::shared_lock guard(cacheLock_);
    const auto it = cache_.find(key);
    if (it != cache_.end() && it->second.identity == identity) {
      loaded.document = it->second.document;
      return loaded;
    }
  }
  // A file replaced after the stat is parsed with the old identity: the next read sees the
  // new identity and parses it again, so nothing stale stays.
  std::string bytes;
  const int failure = ReadWholeFile(loaded.path, bytes);
  // The file vanished after the stat. It counts as missing, so Write may create it instead of
  // refusing.
  if (failure == ENOENT) {
    loaded.exists = false;
    return loaded;
  }
  Entry entry{identity, nullptr};
  if (failure == 0) entry.document = std::make_shared<const IniDocument>(IniDocument::Parse(bytes));
  bool known = false;
  {
    std::unique_lock guard(cacheLock_);
    auto [it, added] = cache_.try_emplace(key, entry);
    // Another thread may have stored the same state during this read. Its entry then stays, and an
    // unreadable file is not logged twice.
    known = !added && it->second.identity == identity;
    if (!known) it->second = entry;
  }
  if (failure != 0 && !known)
    LogLine(
        LogLevel::Warning,
        FormatWide(u"Settings file \"%s\" cannot be read (%hs); its settings take their defaults",
                   key, std::strerror(failure)));
  loaded.document = entry.document;
  return loaded;
}

std::optional<std::u16string> IniStore::Read(std::u16string_view file, std::u16string_view section,
                                             std::u16string_view key) {
  const std::shared_ptr<const IniDocument> document = Document(file);
  if (!document) return std::nullopt;
  return document->Get(section, key);
}

std::shared_ptr<const IniDocument> IniStore::Document(std::u16string_view file) { return Load(file).document; }

bool IniStore::Write(std::u16string_view file, std::u16string_view section,
                     std::optional<std::u16string_view> key,
                     std::optional<std::u16string_view> value) {
  if (key && value && !IniDocument::CanHold(section, *key, *value)) {
    LogLine(LogLevel::Error,
            FormatWide(u"Setting [%s] %s of \"%s\" not written: the name or the value holds a line "
                       u"break, or the key is empty, holds '=' or starts with ';' or '['",
                       section, *key, file));
    return false;
  }
  // Held from loading to replacing, so that two writers cannot start from the same content and
  // lose one change. Load takes cacheLock_ itself, so that lock must not be held here.
  std::lock_guard writing(writeLock_);
  const Loaded loaded = Load(file);
  // Going on would start from an empty document and overwrite the content that could not be read.
  if (loaded.exists && !loaded.document) {
    LogLine(LogLevel::Error,
            FormatWide(u"Settings file \"%s\" is not written: it cannot be read", file));
    return false;
  }
  // Readers may still hold the cached document, so the edit works on a copy.
  IniDocument document = loaded.document ? *loaded.document : IniDocument();
  const IniDocument::Encoding before = document.encoding();
  // The key is tested first: without one the whole section goes, even if a value was passed.
  const bool changed = !key     ? document.DeleteSection(section)
                       : !value ? document.DeleteKey(section, *key)
                                : document.Set(section, *key, *value);
  // Nothing is written and the counter stays, so deleting from a missing file does not create it.
  if (!changed) return true;
  if (document.encoding() != before)
    LogLine(LogLevel::Info,
            FormatWide(u"Settings file \"%s\" is now stored as UTF-16: a new text has characters "
                       u"its 8-bit code page cannot hold",
                       file));
  std::error_code error;
  if (!WriteFileAtomically(loaded.path, document.Serialize(), error)) {
    LogLine(LogLevel::Error,
            FormatWide(u"Settings file \"%s\" cannot be written (%hs)", file, error.message()));
    return false;
  }
  // The next read parses the file as it now is on disk.
  {
    std::unique_lock guard(cacheLock_);
    cache_.erase(loaded.path.string());
  }
  // Moved last, so a caller that sees the new count finds the new file and no old cache entry.
  changes_.fetch_add(1, std::memory_order_release);
  return true;
}

// Documents already handed out stay valid through their shared pointers.
void IniStore::Clear() {
  {
    std::unique_lock guard(cacheLock_);
    cache_.clear();
  }
  changes_.fetch_add(1, std::memory_order_release);
}

}  // namespace zorvik
