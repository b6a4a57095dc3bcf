#include "platform/win/message_beep.h"

#include <unistd.h>

#include <atomic>

namespace zorvik {
namespace {
std::atomic<std::uint64_t> g_beeps{0};
}  // namespace

int MessageBeep(unsigned /*type*/) {
  g_beeps.fetch_add(1, std::memory_order_relaxed);
  if (::isatty(STDERR_FILENO) == 1) {
    const char bell = '\a';
    // A bell that cannot be written is no fault of the caller.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, &bell, 1);
  }
  return 1;
}

std::uint64_t MessageBeepCount() { return g_beeps.load(std::memory_order_relaxed); }

}  // namespace zorvik
