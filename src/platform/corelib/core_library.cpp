#include "platform/corelib/core_library.h"

#include <atomic>

#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

std::atomic<CoreLibrary*> g_running{nullptr};

}  // namespace

CoreLibrary::CoreLibrary() : m_tags(std::make_unique<TagDatabase>(TagListSpec{}, m_queues)) {
  m_previous = g_running.exchange(this, std::memory_order_acq_rel);
}

CoreLibrary::~CoreLibrary() {
  CoreLibrary* self = this;
  g_running.compare_exchange_strong(self, m_previous, std::memory_order_acq_rel);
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

CoreLibrary* CoreLibrary::Running() { return g_running.load(std::memory_order_acquire); }

CoreLibrary* RunningCoreLibrary(std::u16string_view operation) {
  CoreLibrary* library = CoreLibrary::Running();
  if (library == nullptr)
    LogLine(LogLevel::Error, FormatWide(u"%s: the core library is not running", operation));
  return library;
}

}  // namespace zorvik
