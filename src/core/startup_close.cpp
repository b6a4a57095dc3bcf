/*
 * Holds one process-wide atomic flag; once a close is requested, nothing here clears it.
 */
#include "core/startup_close.h"

#include <atomic>

namespace zorvik {
namespace {
std::atomic<bool> g_closeRequested{false};
}  // namespace

void RequestCloseDuringStartup() { g_closeRequested.store(true); }
bool CloseRequestedDuringStartup() { return g_closeRequested.load(); }

}  // namespace zorvik
