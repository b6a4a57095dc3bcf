// The four commands a client negotiates with right after its greeting: protocol version
// ('P'), client version ('V'), wide text ('W') and scrambled frames ('*').
//
// Contract:
// - ApplyNegotiation changes only the modes and the client version it is given and says what
//   the caller must do: send the version answer or 'I', set the disconnect flag, close.
// - 'P' takes a decimal text (clamped to 0..65535). With binary control required a version
//   below 3 disconnects (close 10013, trace 630).
// - 'V' takes two decimal digits or, when the first byte is below '0', two bytes high first.
//   With binary control 1 and previous clients not supported, a 'V' before '*' disconnects
//   (close -1, trace 447). A screen client below version 14 gets 'I' and is closed (10013);
//   an RPC client below 8 is closed (10013) without a frame; every other gets 'V' "25".
// - A payload that is not the number it should be is traced (category 8) and read as 0, as
//   the Parts' number reading gives; never a read past the payload.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "tcp/client_kind.h"
#include "tcp/frame_codec.h"
#include "tcp/tcp_wire_settings.h"

namespace zorvik {

inline constexpr std::uint8_t kCommandProtocol = 'P';
inline constexpr std::uint8_t kCommandVersion = 'V';
inline constexpr std::uint8_t kCommandWide = 'W';
inline constexpr std::uint8_t kCommandScrambled = '*';
inline constexpr std::uint8_t kCommandIncompatible = 'I';
// The version answer's payload.
inline constexpr std::uint8_t kServerVersionAnswer[] = {'2', '5'};

inline constexpr int kLeastBinaryControlProtocol = 3;
inline constexpr int kLeastScreenClientVersion = 14;
inline constexpr int kLeastRpcClientVersion = 8;
inline constexpr int kCloseRefused = 10013;
inline constexpr int kCloseNoBinaryControl = -1;

constexpr bool IsNegotiationCommand(std::uint8_t command) {
  return command == kCommandProtocol || command == kCommandVersion || command == kCommandWide ||
         command == kCommandScrambled;
}

struct NegotiationResult {
  enum class Reply { None, VersionAnswer, Incompatible };
  Reply reply = Reply::None;
  bool disconnect = false;
  std::optional<int> closeError;
  // The resource string id of the trace written (0: none); written while category 8 is on.
  int traceId = 0;
};

NegotiationResult ApplyNegotiation(std::uint8_t command, std::span<const std::uint8_t> payload, WireModes& modes,
                                   ClientKind kind, int& clientVersion, const TcpWireSettings& settings,
                                   std::u16string_view clientAddress);

}  // namespace zorvik
