/*
 * Offers two driver entry points as a built-in module and records their calls in process-wide
 * atomics, which the two query functions read back.
 */
#include "platform/win/palvex_module.h"

#include <atomic>

#include "platform/win/module_loader.h"

namespace zorvik {
namespace {

std::atomic<std::int32_t> g_version{0};
std::atomic<std::uint64_t> g_freeCalls{0};

void DrvSetDriverTaskVersion(std::int32_t version) { g_version.store(version); }
void DrvFreeStringPointers() { g_freeCalls.fetch_add(1); }

}  // namespace

// Registering again replaces only the entry table; the stored version and the call count carry on
// from their earlier values.
void RegisterPalvexModule() {
  RegisterBuiltinModule(u"Palvex.dll", {
                                           {"DrvSetDriverTaskVersion", reinterpret_cast<void*>(&DrvSetDriverTaskVersion)},
                                           {"DrvFreeStringPointers", reinterpret_cast<void*>(&DrvFreeStringPointers)},
                                       });
}

std::int32_t PalvexDriverTaskVersion() { return g_version.load(); }
std::uint64_t PalvexFreeStringPointersCalls() { return g_freeCalls.load(); }

}  // namespace zorvik
