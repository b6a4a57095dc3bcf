/*
 * Manages the life of core library instances, the replacement of their tags database and the
 * counted batch lock. Living instances form a stack under a mutex, and its top is published in an
 * atomic that readers load without locking. Each replacement of the database raises a generation
 * number, from which TakeRestartComm tells each thread once that its tags changed.
 */
#include "platform/corelib/core_library.h"

#include "platform/corelib/corelib_project.h"
#include "platform/win/file_search.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Every living library, the newest last: the running one is the last.
struct LibraryStack {
  std::mutex lock;
  std::vector<CoreLibrary*> libraries;
};

LibraryStack& Stack() {
  static LibraryStack stack;
  return stack;
}

constexpr std::u16string_view kTagListName = u"tagl.txt";

}  // namespace

// m_queues is declared before m_tags, so the queues are already constructed when the database
// receives them.
CoreLibrary::CoreLibrary() : m_tags(std::make_unique<TagDatabase>(TagListSpec{}, m_queues)) {
  LibraryStack& stack = Stack();
  std::lock_guard guard(stack.lock);
  stack.libraries.push_back(this);
  s_running.store(this, std::memory_order_release);
}

CoreLibrary::~CoreLibrary() {
  LibraryStack& stack = Stack();
  std::lock_guard guard(stack.lock);
  // Removal is by value because any library may end first: with A, B and C alive, ending B leaves
  // C running, and ending C then makes A run.
  std::erase(stack.libraries, this);
  s_running.store(stack.libraries.empty() ? nullptr : stack.libraries.back(), std::memory_order_release);
}

bool CoreLibrary::LoadTagList(const std::filesystem::path& file) {
  std::optional<std::u16string> text = ReadTagListFile(file);
  if (!text) return false;
  LoadTagList(ParseTagList(*text, Utf8ToUtf16(file.filename().string())));
  return true;
}

void CoreLibrary::LoadTagList(const TagListSpec& spec) {
  // The old database is destroyed here, so references obtained earlier from Tags() dangle
  // afterwards.
  m_tags = std::make_unique<TagDatabase>(spec, m_queues);
  m_tagListGeneration.fetch_add(1, std::memory_order_release);
}

bool CoreLibrary::TakeRestartComm() {
  // By serial, not address: a new library may take the place of an ended one.
  struct Seen {
    std::uint64_t library = 0;
    std::uint64_t generation = 0;
  };
  thread_local Seen seen;
  const std::uint64_t now = m_tagListGeneration.load(std::memory_order_acquire);
  // If a thread first calls at generation 1, it gets false; after a reload to 2 it gets true once,
  // then false again. Several reloads between two calls are reported as one.
  const bool first = seen.library != m_serial;
  const bool changed = !first && seen.generation != now;
  seen = Seen{m_serial, now};
  return changed;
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
    // The empty list removes the tags of a previously loaded project and counts as a replacement.
    // Without an open project the function has returned earlier and the database is untouched.
    LoadTagList(TagListSpec{});
    LogLine(LogLevel::Error,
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
  // Only the outermost lock records the owner. The owner is stored before the held flag is
  // released, so a thread that sees the flag also sees the owner.
  if (m_batchDepth++ == 0) {
    m_batchOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    m_batchHeld.store(true, std::memory_order_release);
  }
}

bool CoreLibrary::UnlockBatch() {
  // Only a thread itself stores its own id as owner, so a relaxed load is enough to recognise the
  // holder. Unlocking a recursive_mutex that the caller does not hold would be undefined
  // behaviour.
  if (!HoldsBatch()) return false;
  // The marks are cleared while the mutex is still held; afterwards they could overwrite those of
  // the next holder.
  if (--m_batchDepth == 0) {
    m_batchOwner.store(std::thread::id{}, std::memory_order_relaxed);
    m_batchHeld.store(false, std::memory_order_release);
  }
  m_batchLock.unlock();
  return true;
}

// Unlocks until refused: two nested LockBatch calls give 2, a thread holding none gives 0.
int CoreLibrary::ReleaseBatchLocks() {
  int held = 0;
  while (UnlockBatch()) ++held;
  return held;
}

void ReportNotRunning(std::u16string_view operation) {
  LogLine(LogLevel::Error, FormatWide(u"%s: the core library is not running", operation));
}

}  // namespace zorvik
