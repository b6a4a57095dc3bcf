#include "platform/corelib/core_library.h"

#include "platform/corelib/corelib_project.h"
#include "platform/win/file_search.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// The CVDatabaseLock calls of this thread not yet unlocked.
thread_local int t_batchDepth = 0;

constexpr std::u16string_view kTagListName = u"tagl.txt";

}  // namespace

CoreLibrary::CoreLibrary() : m_tags(std::make_unique<TagDatabase>(TagListSpec{}, m_queues)) {
  m_previous = s_running.exchange(this, std::memory_order_acq_rel);
}

CoreLibrary::~CoreLibrary() {
  CoreLibrary* self = this;
  s_running.compare_exchange_strong(self, m_previous, std::memory_order_acq_rel);
}

bool CoreLibrary::LoadTagList(const std::filesystem::path& file) {
  std::optional<std::u16string> text = ReadTagListFile(file);
  if (!text) return false;
  LoadTagList(ParseTagList(*text, Utf8ToUtf16(file.filename().string())));
  return true;
}

void CoreLibrary::LoadTagList(const TagListSpec& spec) {
  m_tags = std::make_unique<TagDatabase>(spec, m_queues);
}

bool CoreLibrary::LoadProjectTagList() {
  const std::u16string path = APAppDatabasePath(kTagListName);
  if (path.empty()) {
    LogLine(LogLevel::Error, u"The tag list cannot be loaded: no project is open");
    return false;
  }
  const std::filesystem::path file = ResolvePathNoCase(path);
  std::error_code error;
  const bool loaded = std::filesystem::exists(file, error) && LoadTagList(file);
  if (!loaded) {
    LoadTagList(TagListSpec{});
    LogLine(LogLevel::Warning,
            FormatWide(u"The project has no readable tag list \"%s\": only the built-in tags exist",
                       path));
    return false;
  }
  LogLine(LogLevel::Info, FormatWide(u"Tag list \"%s\" loaded: %d tags, %d classes", path,
                                     Tags().TotalCount() - FirstProjectTagNumber() + 1,
                                     Tags().ClassCount()));
  return true;
}

void CoreLibrary::LockBatch() {
  m_batchLock.lock();
  ++t_batchDepth;
}

bool CoreLibrary::UnlockBatch() {
  if (t_batchDepth == 0) return false;
  --t_batchDepth;
  m_batchLock.unlock();
  return true;
}

int CoreLibrary::ReleaseBatchLocks() {
  const int held = t_batchDepth;
  while (UnlockBatch()) {
  }
  return held;
}

void ReportNotRunning(std::u16string_view operation) {
  LogLine(LogLevel::Error, FormatWide(u"%s: the core library is not running", operation));
}

}  // namespace zorvik
