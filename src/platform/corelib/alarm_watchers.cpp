/*
 * Keeps a registry of bounded alarm queues and copies each announced alarm into the queues whose
 * group matches. One mutex guards the handle map and the handle counter, while pushes and pops run
 * without it. The map holds shared pointers, so a watcher looked up under the lock stays alive for
 * its user even when another thread unregisters it meanwhile.
 */
#include "platform/corelib/alarm_watchers.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/corelib/alarm_list.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

struct Watcher {
  // Clamping comes before the cast, so a negative capacity becomes 1 instead of a huge size: -5
  // gives 1, 5000 gives 4096.
  Watcher(int group, int capacity)
      : group(group), queue(u"alarm watcher", static_cast<std::size_t>(std::clamp(capacity, 1, kMaxWatcherQueue))) {}
  const int group;
  BoundedRecordQueue<CAlarmRecord> queue;
};

struct Watchers {
  std::mutex lock;
  std::map<std::int32_t, std::shared_ptr<Watcher>> byHandle;
  std::int32_t lastHandle = 0;
};

Watchers& State() {
  static Watchers state;
  return state;
}

std::shared_ptr<Watcher> Find(std::int32_t handle) {
  Watchers& state = State();
  std::lock_guard guard(state.lock);
  const auto found = state.byHandle.find(handle);
  return found != state.byHandle.end() ? found->second : nullptr;
}

}  // namespace

int ALWatcherRegister(std::int32_t& handle, int group, int capacity) {
  Watchers& state = State();
  std::lock_guard guard(state.lock);
  if (state.byHandle.size() >= static_cast<std::size_t>(kMaxAlarmWatchers)) {
    LogLine(LogLevel::Warning, FormatWide(u"ALWatcherRegister: %d alarm watchers exist already", kMaxAlarmWatchers));
    return 0;
  }
  // After INT32_MAX the counter wraps to 1, so handles stay positive, and numbers still in use are
  // skipped. The limit check above guarantees that a free one exists.
  do {
    state.lastHandle = state.lastHandle == INT32_MAX ? 1 : state.lastHandle + 1;
  } while (state.byHandle.contains(state.lastHandle));
  handle = state.lastHandle;
  state.byHandle.emplace(handle, std::make_shared<Watcher>(group, capacity));
  return 1;
}

int ALWatcherUnregister(std::int32_t handle) {
  Watchers& state = State();
  std::lock_guard guard(state.lock);
  return state.byHandle.erase(handle) != 0 ? 1 : 0;
}

int ALWatcherDequeueAlarm(std::int32_t handle, CAlarmRecord& record) {
  const std::shared_ptr<Watcher> watcher = Find(handle);
  return watcher != nullptr && watcher->queue.Pop(record) ? 1 : 0;
}

void NotifyAlarmWatchers(const CAlarmRecord& record) {
  // A watcher unregistered between the collecting and the pushes still receives the record, in a
  // queue that goes away with the last reference.
  std::vector<std::shared_ptr<Watcher>> watchers;
  {
    Watchers& state = State();
    std::lock_guard guard(state.lock);
    for (const auto& [handle, watcher] : state.byHandle)
      if (watcher->group == 0 || watcher->group == record.Group) watchers.push_back(watcher);
  }
  for (const std::shared_ptr<Watcher>& watcher : watchers) watcher->queue.Push(record);
}

}  // namespace zorvik
