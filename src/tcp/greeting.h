// A new connection's greeting: which kind of client it names, whether it is admitted, and the
// answer it gets.
//
// Greeting frame, as read with the delimiters kept: STX, kind digit '1'..'5', DLE "1" DLE "8"
// DLE "1" DLE "1", then ETX (digit 1; the first 11 bytes are compared) or any byte (digits 2-5;
// 10 bytes compared), then for digits 2, 4 and 5 an optional 8-bit text up to the final ETX:
// "A" sets the client address, "A:B" the address A and the identity B ("A:1" gives the
// address ":1" and an empty identity), "A:B:C" the address "A:B" and the identity C; three or
// more colons, or an empty text, change nothing.
//
// Contract (DecideGreeting is pure; the checks are the server's):
// - Open: the server is enabled, or the platform address is local.
// - The allow-list is asked about the platform address, never about an address the greeting
//   text claims, unless the platform address is local (a relay on this machine forwards its
//   clients' addresses).
// - Digit 1 (TCP client) and 4 (RPC client): open, and allowed when UseWebIPSecurity is on;
//   else closed with 10013 and no answer. Digit 2 (web client): open and allowed, else the
//   refusal answer. Digit 3 (viewer client): admitted when local or allowed, else the refusal
//   answer (a disabled list allows everyone). Digit 5 (thin-client viewer): open, and local
//   or allowed, else the refusal answer. Anything else (trace 124) continues as a TCP client
//   without an answer, under digit 1's admission.
// - A refused allow-list test leaves trace 449.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "tcp/client_kind.h"

namespace zorvik {

inline constexpr std::size_t kGreetingHeaderLength = 11;
// 131073: the refusal bit 0x20000 and 1.
inline constexpr int kRefusalCode = 0x20001;

struct GreetingChecks {
  // The dotted address the platform reported at accept.
  std::u16string platformAddress;
  bool serverEnabled = true;      // CVIsTCPServerEnabled
  bool useWebIpSecurity = false;  // [TCP] UseWebIPSecurity
  std::function<bool(std::u16string_view)> isLocal;
  // The allow-list; true for every address while the list is disabled.
  std::function<bool(std::u16string_view)> isAllowed;
};

enum class GreetingAction {
  Answer,    // send the connect answer
  Refuse,    // send the refusal answer, read no further frames
  Close,     // close with 10013, no answer
  Continue,  // an unrecognised greeting, admitted as a TCP client: no answer
};

struct GreetingDecision {
  int digit = 0;  // 1..5; 0 when no kind matched
  ClientKind kind = ClientKind::Tcp;
  bool local = false;  // a thin-client viewer on this machine
  std::u16string address;
  std::u16string identity;
  GreetingAction action = GreetingAction::Close;
};

GreetingDecision DecideGreeting(std::span<const std::uint8_t> frame, const GreetingChecks& checks);

// Applies a greeting text to the address and the identity (the forms above).
void ApplyGreetingText(std::string_view text, std::u16string& address, std::u16string& identity);

// STX "131073" DLE "1" ETX, sent without a frame.
std::string RefusalAnswer();

}  // namespace zorvik
