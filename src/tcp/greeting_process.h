// The greeting handled on a connection: decided (greeting.h), counted (client_counts.h) and
// answered through the connection's wire.
//
// Contract:
// - The keep-delimiters mode ends first: later frames are stored without STX and ETX.
// - Answer: the connect answer (connect_answer.h) goes out unframed, then trace 451. Refuse:
//   the refusal answer goes out unframed. Continue: trace 451 only. Close: nothing is sent.
// - answerFailed tells that an answer could not be sent: the caller closes the connection
//   with the socket error, as it does for Close with 10013.
#pragma once

#include <cstdint>
#include <span>

#include "tcp/client_counts.h"
#include "tcp/connect_answer.h"
#include "tcp/greeting.h"
#include "tcp/wire_connection.h"

namespace zorvik {

struct GreetingOutcome {
  GreetingDecision decision;
  bool answerFailed = false;
};

GreetingOutcome ProcessGreeting(WireConnection& wire, std::span<const std::uint8_t> frame,
                                const GreetingChecks& checks, ClientCounts& counts, const TcpWireSettings& settings,
                                const ConnectInfoSource& source = ConnectInfoSource());

}  // namespace zorvik
