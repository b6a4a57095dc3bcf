// The modem library "Corcomm.dll" as a built-in module. There is no modem on this machine:
// each of its five entries records the call in a journal, so that callers can be
// checked, and succeeds.
//
// Contract:
// - RegisterCorcommModule installs the module under "Corcomm.dll"; calling it again is harmless.
// - SCSetConnInfo(line, settings) reads the connection kind (first 32-bit word) and the task id
//   (32-bit word at byte 5172) of the connection settings block; a null block records zeros.
// - The journal keeps the newest 256 calls; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorvik {

struct CorcommCall {
  std::string entry;            // "SCDialOut", "SCHangUp", "SCReconnect", "SCSetConnInfo", "SCCleanUp"
  std::int32_t line = 0;        // the first argument (none for SCCleanUp)
  std::uint32_t connectionKind = 0;
  std::int32_t taskId = 0;
};

void RegisterCorcommModule();
std::vector<CorcommCall> CorcommCalls();
void ClearCorcommCalls();

}  // namespace zorvik
