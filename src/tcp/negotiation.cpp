/*
 * Applies one negotiation command at a time to a connection's wire modes and client version, and
 * returns a verdict for the caller to carry out; nothing is sent or closed here. The modes and the
 * version carry over between calls, so order counts: the check on 'V' looks at whether an earlier
 * '*' has switched scrambling on. A number that cannot be read becomes 0 and then meets the same
 * minimum checks as a real one.
 */
#include "tcp/negotiation.h"

#include <algorithm>
#include <string>

#include "tcp/tcp_trace.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

std::u16string PayloadText(std::span<const std::uint8_t> payload) {
  return Cp1252ToUtf16({reinterpret_cast<const char*>(payload.data()), payload.size()});
}

// The decimal number at the start of the text; 0, traced, when there is none.
int DecimalOrZero(std::span<const std::uint8_t> digits, std::u16string_view what, std::u16string_view address) {
  const std::u16string text = PayloadText(digits);
  std::size_t consumed = 0;
  const std::int32_t value = WideToLong(text, &consumed);
  // The consumed count, not the value, tells a real "0" from a text without a number.
  if (consumed == 0) {
    TcpTraceText(u"TCPServer: the %s '%s' of client '%s' is not a number; 0 is taken", what, text, address);
    return 0;
  }
  return value;
}

int ClientVersion(std::span<const std::uint8_t> payload, std::u16string_view address) {
  if (!payload.empty() && payload[0] < '0') {
    if (payload.size() < 2) {
      TcpTraceText(u"TCPServer: the client version of client '%s' lacks its second byte; 0 is taken", address);
      // The byte that did arrive still counts as the high one: a lone 0x01 gives 256.
      return payload[0] << 8;
    }
    return payload[0] << 8 | payload[1];
  }
  return DecimalOrZero(payload.first(std::min<std::size_t>(payload.size(), 2)), u"client version", address);
}

}  // namespace

NegotiationResult ApplyNegotiation(std::uint8_t command, std::span<const std::uint8_t> payload, WireModes& modes,
                                   ClientKind kind, int& clientVersion, const TcpWireSettings& settings,
                                   std::u16string_view clientAddress) {
  NegotiationResult result;
  switch (command) {
    case kCommandProtocol: {
      // Clamped before the narrowing cast: 70000 is kept as 65535, where the cast alone would wrap
      // it to 4464.
      const int version = std::clamp(DecimalOrZero(payload, u"protocol version", clientAddress), 0, 0xFFFF);
      modes.protocolVersion = static_cast<std::uint16_t>(version);
      if (settings.enableBinaryControl != 0 && version < kLeastBinaryControlProtocol) {
        result.traceId = kTraceNotCompatible;
        TcpTrace(kTraceNotCompatible, clientAddress);
        result.disconnect = true;
        result.closeError = kCloseRefused;
      }
      break;
    }
    case kCommandVersion:
      // Only the value 1 demands '*' first, while 'P' is checked under any nonzero value. Leaving
      // before the payload is read keeps clientVersion as it was.
      if (!modes.scrambled && settings.enableBinaryControl == 1 && settings.supportPreviousClient == 0) {
        result.traceId = kTraceNoBinaryControl;
        TcpTrace(kTraceNoBinaryControl, clientAddress);
        result.disconnect = true;
        result.closeError = kCloseNoBinaryControl;
        break;
      }
      clientVersion = ClientVersion(payload, clientAddress);
      // By now clientVersion holds the number even if it is refused. These refusals set closeError
      // but neither disconnect nor a trace id.
      if (IsScreenClient(kind) && clientVersion < kLeastScreenClientVersion) {
        result.reply = NegotiationResult::Reply::Incompatible;
        result.closeError = kCloseRefused;
      } else if (kind == ClientKind::Rpc && clientVersion < kLeastRpcClientVersion) {
        result.closeError = kCloseRefused;
      } else {
        result.reply = NegotiationResult::Reply::VersionAnswer;
      }
      break;
    case kCommandWide:
      modes.wide = true;
      break;
    case kCommandScrambled:
      modes.scrambled = true;
      break;
    default:
      break;
  }
  return result;
}

}  // namespace zorvik
