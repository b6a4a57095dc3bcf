/*
 * Reads and raises the soft limit of open descriptors. The raise first tries the hard limit, then
 * the kernel's ceiling, and ends by reading the limit again, so the result is what is in force and
 * not what was asked for.
 */
#include "util/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <limits>

namespace zorvik {

namespace {

std::size_t SizeOf(rlim_t limit) {
  if (limit == RLIM_INFINITY || limit > std::numeric_limits<std::size_t>::max())
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(limit);
}

}  // namespace

std::size_t DescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return SizeOf(limit.rlim_cur);
}

std::size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      // An unlimited hard limit still stops at the kernel's per-process ceiling.
      rlim_t ceiling = 0;
      std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
      // If the ceiling can't be read it stays 0, and the check below then leaves the limit alone.
      raised.rlim_cur = std::min(limit.rlim_max, ceiling);
      if (raised.rlim_cur > limit.rlim_cur) setrlimit(RLIMIT_NOFILE, &raised);
    }
  }
  return DescriptorLimit();
}

}  // namespace zorvik
