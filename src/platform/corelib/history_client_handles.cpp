/*
 * Gives clients numbers in place of pointers to open alarm and event day files. One process-wide
 * table maps each number to its file and kind under a single mutex. Positioning, reading and
 * closing all look the number up there, so a file cannot be closed while another call is using it.
 * The length, last-write and folder-list functions bypass the table and go to the day's file
 * directly.
 */
#include "platform/corelib/history_client_handles.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "platform/corelib/corelib_project.h"
#include "platform/corelib/history_day_files.h"
#include "platform/win/file_search.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

struct OpenFile {
  HistoryKind kind;
  HistoryDayFile* file;
};

class HandleTable {
 public:
  ~HandleTable() {
    for (auto& [handle, open] : m_files) ALCloseHistory(open.file);
  }
  // A failed file open uses up no number. After 0x7fffffff the counter becomes 0 and stays there,
  // so later opens return 0 rather than hand out a number again.
  int Open(HistoryKind kind, FileTime day, int flags) {
    std::lock_guard guard(m_lock);
    if (m_files.size() >= static_cast<std::size_t>(kMaxClientHistoryHandles) || m_next == 0) {
      // One line per run of refusals: the flag is cleared by the next open that gets past this
      // test, whether or not its file exists.
      if (!m_inBurst)
        LogLine(LogLevel::Warning, FormatWide(u"History: %d files are open for clients; further opens fail until one "
                                              u"is closed",
                                              kMaxClientHistoryHandles));
      m_inBurst = true;
      return 0;
    }
    m_inBurst = false;
    HistoryDayFile* file = kind == HistoryKind::kAlarms ? ALOpenHistory(day, flags) : EVOpenHistory(day, flags);
    if (file == nullptr) return 0;
    const int handle = m_next;
    m_next = m_next == 0x7fffffff ? 0 : m_next + 1;
    m_files.emplace(handle, OpenFile{kind, file});
    return handle;
  }
  // Runs `use` with the lock held. An unknown, closed or wrong-kind handle reaches `use` as a null
  // file, so a function passed in here must allow for null.
  template <typename Use>
  auto With(HistoryKind kind, int handle, Use&& use) {
    std::lock_guard guard(m_lock);
    const auto found = m_files.find(handle);
    return use(found != m_files.end() && found->second.kind == kind ? found->second.file : nullptr);
  }
  void Close(HistoryKind kind, int handle) {
    std::lock_guard guard(m_lock);
    const auto found = m_files.find(handle);
    if (found == m_files.end() || found->second.kind != kind) return;
    ALCloseHistory(found->second.file);
    m_files.erase(found);
  }

 private:
  std::mutex m_lock;
  std::map<int, OpenFile> m_files;
  int m_next = 1;
  bool m_inBurst = false;
};

// Built on first use and destroyed at process exit, which closes the files that clients left open.
HandleTable& Handles() {
  static HandleTable table;
  return table;
}

std::optional<std::filesystem::path> DayFilePath(HistoryKind kind, FileTime day) {
  const std::u16string path =
      APAppAlarmPath(kind == HistoryKind::kAlarms ? AlarmDayFileName(day) : EventDayFileName(day));
  if (path.empty()) return std::nullopt;
  return FindPathNoCase(path);
}

}  // namespace

int OpenClientHistory(HistoryKind kind, FileTime day, int flags) { return Handles().Open(kind, day, flags); }

int SetClientHistoryPosition(HistoryKind kind, int handle, std::int64_t position) {
  return Handles().With(kind, handle, [&](HistoryDayFile* file) { return ALSetPosHistory(file, position); });
}

std::int64_t GetClientHistoryPosition(HistoryKind kind, int handle) {
  return Handles().With(kind, handle, [](HistoryDayFile* file) { return ALGetPosHistory(file); });
}

int ReadClientHistory(HistoryKind kind, int handle, char16_t* buffer, int& size, int flags) {
  // Clamped before the null test, so a negative or oversized count is corrected in the caller's
  // variable even when nothing is read.
  size = std::clamp(size, 0, kHistoryBlockChars);
  if (buffer == nullptr) return 0;
  return Handles().With(kind, handle, [&](HistoryDayFile* file) {
    if (file == nullptr) return 0;
    return ALGetNextHistory(file, buffer, size, flags);
  });
}

void CloseClientHistory(HistoryKind kind, int handle) { Handles().Close(kind, handle); }

std::int64_t HistoryDayFileLength(HistoryKind kind, FileTime day) {
  const std::optional<std::filesystem::path> path = DayFilePath(kind, day);
  if (!path) return 0;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(*path, error);
  // On an error file_size returns the largest uintmax_t, which the cast alone would turn into -1.
  return error ? 0 : static_cast<std::int64_t>(size);
}

FileTime HistoryDayFileLastWrite(HistoryKind kind, FileTime day) {
  HistoryDayFile* file = kind == HistoryKind::kAlarms ? ALOpenHistory(day, 0) : EVOpenHistory(day, 0);
  const FileTime written = ALGetLastWriteTimeHistory(file);
  ALCloseHistory(file);
  return written;
}

int ALEVGetFilesInFolder(int listKind, FileTime** days, std::uint32_t** kinds, int /*reserved*/) {
  // Nulled first, so that the early return below leaves the caller nothing to free.
  if (days != nullptr) *days = nullptr;
  if (kinds != nullptr) *kinds = nullptr;
  std::vector<FileTime> found;
  const int count = ALEVGetFilesInFolder(listKind, found);
  if (count == 0 || days == nullptr || kinds == nullptr) return count;
  *days = static_cast<FileTime*>(std::malloc(found.size() * sizeof(FileTime)));
  *kinds = static_cast<std::uint32_t*>(std::malloc(found.size() * sizeof(std::uint32_t)));
  if (*days == nullptr || *kinds == nullptr) {
    std::free(*days);
    std::free(*kinds);
    *days = nullptr;
    *kinds = nullptr;
    return 0;
  }
  // List kind 2 sets both flags: a day with both files then gets 1 | 2 = 3. Under kind 1 the same
  // day gets 1, because its event file is not looked for.
  const bool alarms = listKind == 1 || listKind == 2;
  const bool events = listKind == 2 || listKind == 3;
  for (std::size_t i = 0; i < found.size(); ++i) {
    (*days)[i] = found[i];
    (*kinds)[i] = (alarms && DayFilePath(HistoryKind::kAlarms, found[i]) ? 1U : 0U) |
                  (events && DayFilePath(HistoryKind::kEvents, found[i]) ? 2U : 0U);
  }
  return count;
}

}  // namespace zorvik
