/*
 * Looks up the nice value for a priority level in a table and applies it to the calling thread.
 */
#include "platform/win/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

namespace zorvik {
namespace {
constexpr std::array<int, 8> kNiceOfLevel = {-15, -10, -5, 0, 5, 10, 15, 19};
}  // namespace

bool SetCurrentThreadPriorityLevel(int level) {
  if (level < 0 || level >= static_cast<int>(kNiceOfLevel.size())) return false;
  const auto thread = static_cast<id_t>(syscall(SYS_gettid));
  // Linux keeps nice values per thread, so a thread id here changes that thread alone.
  return setpriority(PRIO_PROCESS, thread, kNiceOfLevel[static_cast<std::size_t>(level)]) == 0;
}

}  // namespace zorvik
