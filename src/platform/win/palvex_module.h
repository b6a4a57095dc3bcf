// The driver standard library "Palvex.dll" as a built-in module, with its two entries:
// - DrvSetDriverTaskVersion(version): the driver task says which version of the task it is;
//   the library keeps it.
// - DrvFreeStringPointers(): frees the texts the library handed to a driver during the call
//   that just ended. This library hands out none, so there is nothing to free; each call is
//   counted so that callers can be checked.
//
// Contract: RegisterPalvexModule installs (or re-installs) the module under "Palvex.dll";
// the counters are thread-safe.
#pragma once

#include <cstdint>

namespace zorvik {

void RegisterPalvexModule();
// The version last set, 0 when none was.
std::int32_t PalvexDriverTaskVersion();
std::uint64_t PalvexFreeStringPointersCalls();

}  // namespace zorvik
