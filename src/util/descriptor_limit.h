// The process's limit of open file descriptors.
//
// Contract:
// - RaiseDescriptorLimit lifts the soft limit (RLIMIT_NOFILE) to the hard one, or as near to
//   it as the kernel allows, and gives the soft limit in force afterwards; it never lowers it.
// - DescriptorLimit gives the soft limit in force (0 when it cannot be read; a limit too large
//   for the type is given as the type's largest value).
#pragma once

#include <cstddef>

namespace zorvik {

std::size_t RaiseDescriptorLimit();
std::size_t DescriptorLimit();

}  // namespace zorvik
