// The system sound of a message box, as the alarm beep uses it.
//
// Contract:
// - MessageBeep MUST NOT block and MUST be callable from any thread.
// - It rings the terminal bell (BEL on standard error) only when standard error is a
//   terminal; otherwise it makes no sound. Either way the beep is counted, so that tests can
//   see it without a sound card or a terminal.
// - It always answers nonzero: a beep that cannot sound is no error.
#pragma once

#include <cstdint>

namespace zorvik {

inline constexpr unsigned kMbIconExclamation = 0x30;

int MessageBeep(unsigned type);
// The beeps of the process so far.
std::uint64_t MessageBeepCount();

}  // namespace zorvik
