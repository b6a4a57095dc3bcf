/*
 * Recognises a greeting by comparing its first bytes with a pattern for each kind digit, then
 * decides on admission. DecideGreeting starts from the platform address, lets the greeting text
 * replace address and identity, and then applies the admission rule of the digit. The text is
 * applied before the allow-list test because a local relay is judged by the address it claims.
 */
#include "tcp/greeting.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "tcp/connect_answer.h"
#include "tcp/frame_codec.h"
#include "tcp/tcp_trace.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

std::array<std::uint8_t, kGreetingHeaderLength> ExpectedStart(int digit) {
  return {kStx, static_cast<std::uint8_t>('0' + digit), kDle, '1', kDle, '8', kDle, '1', kDle, '1', kEtx};
}

// The kind digit the frame names, 0 for none.
int GreetingDigit(std::span<const std::uint8_t> frame) {
  for (int digit = 1; digit <= 5; ++digit) {
    // Digit 1 must have ETX in the eleventh place. The other digits leave that byte open, as it
    // may be the separator ahead of a text.
    const std::size_t compared = digit == 1 ? kGreetingHeaderLength : kGreetingHeaderLength - 1;
    if (frame.size() >= compared && std::memcmp(frame.data(), ExpectedStart(digit).data(), compared) == 0)
      return digit;
  }
  return 0;
}

// Digit 3 is missing here, so a text behind a viewer greeting is ignored.
bool DigitCarriesText(int digit) { return digit == 2 || digit == 4 || digit == 5; }

}  // namespace

void ApplyGreetingText(std::string_view text, std::u16string& address, std::u16string& identity) {
  if (text.empty()) return;
  const std::u16string wide = Cp1252ToUtf16(text);
  const std::size_t first = wide.find(u':');
  if (first == std::u16string::npos) {
    address = wide;
    return;
  }
  const std::size_t second = wide.find(u':', first + 1);
  if (second == std::u16string::npos) {
    const std::u16string_view after = std::u16string_view(wide).substr(first + 1);
    // "a:1" ends up as the address ":1"; the part before the colon is lost and an identity set
    // earlier is cleared.
    if (after == u"1") {
      address = u":" + std::u16string(after);
      identity.clear();
    } else {
      address = wide.substr(0, first);
      identity = after;
    }
    return;
  }
  // Tested before anything is written, so a text with three colons leaves address and identity as
  // they were.
  if (wide.find(u':', second + 1) != std::u16string::npos) return;
  address = wide.substr(0, second);
  identity = wide.substr(second + 1);
}

GreetingDecision DecideGreeting(std::span<const std::uint8_t> frame, const GreetingChecks& checks) {
  GreetingDecision decision;
  decision.address = checks.platformAddress;
  decision.digit = GreetingDigit(frame);
  // A frame of ten bytes can match digits 2 to 5, so the size has to be tested before the subspan.
  if (DigitCarriesText(decision.digit) && frame.size() > kGreetingHeaderLength) {
    std::span<const std::uint8_t> text = frame.subspan(kGreetingHeaderLength);
    if (!text.empty() && text.back() == kEtx) text = text.first(text.size() - 1);
    ApplyGreetingText({reinterpret_cast<const char*>(text.data()), text.size()}, decision.address,
                      decision.identity);
  }

  const bool local = checks.isLocal && checks.isLocal(checks.platformAddress);
  const bool open = checks.serverEnabled || local;
  // Leaves a trace when it refuses, so the callers test the other conditions first: a closed
  // server refuses without trace 449. A missing isAllowed counts as a refusal.
  const auto allowed = [&] {
    const std::u16string& tested = local ? decision.address : checks.platformAddress;
    if (checks.isAllowed && checks.isAllowed(tested)) return true;
    TcpTrace(kTraceNotPermitted, decision.address);
    return false;
  };
  // The kind is set on admission alone; a refused client keeps the default, Tcp.
  const auto admit = [&](bool admitted, ClientKind kind, GreetingAction refusal) {
    if (admitted) decision.kind = kind;
    decision.action = admitted ? GreetingAction::Answer : refusal;
  };

  switch (decision.digit) {
    case 1:
    case 4:
      admit(open && (!checks.useWebIpSecurity || allowed()), decision.digit == 1 ? ClientKind::Tcp : ClientKind::Rpc,
            GreetingAction::Close);
      break;
    case 2:
      admit(open && allowed(), ClientKind::Web, GreetingAction::Refuse);
      break;
    case 3:
      admit(local || allowed(), ClientKind::Viewer, GreetingAction::Refuse);
      break;
    case 5:
      decision.local = local;
      admit(open && (local || allowed()), ClientKind::ThinViewer, GreetingAction::Refuse);
      break;
    default:
      TcpTrace(kTraceInvalidCommand, static_cast<char16_t>(frame.empty() ? 0 : frame[0]));
      admit(open && (!checks.useWebIpSecurity || allowed()), ClientKind::Tcp, GreetingAction::Close);
      // Only an admitted client is switched to Continue; a refused one keeps Close.
      if (decision.action == GreetingAction::Answer) decision.action = GreetingAction::Continue;
      break;
  }
  return decision;
}

std::string RefusalAnswer() {
  return NarrowCopy(FormatWide(u"%c%d%c%d%c", static_cast<char16_t>(kStx), kRefusalCode,
                               static_cast<char16_t>(kDle), 1, static_cast<char16_t>(kEtx)));
}

}  // namespace zorvik
