// The project's [TCP] settings that decide the wire: read once when the server or the client
// starts, except UseWebIPSecurity, which each greeting reads afresh.
#pragma once

#include <cstdint>

namespace zorvik {

inline constexpr std::uint32_t kDefaultTcpBufferSize = 262144;

struct TcpWireSettings {
  // Require protocol 3 and scrambled frames; the default is [TCP] EnableCryptography (0).
  int enableBinaryControl = 0;
  // Accept a client version command without scrambled mode while binary control is required.
  int supportPreviousClient = 0;
  std::uint32_t bufferSize = kDefaultTcpBufferSize;
  // The largest frame body a reader holds; 4 x BufferSize unless set. A value below 16, or
  // one that is not a number, gives the default.
  std::uint32_t maxFrameSize = 4 * kDefaultTcpBufferSize;
  // Sent in the connect answer.
  int clientWaitResponse = 0;
};

TcpWireSettings ReadTcpWireSettings();
// [TCP] UseWebIPSecurity: apply the allow-list to TCP and RPC clients too.
bool ReadUseWebIpSecurity();

}  // namespace zorvik
