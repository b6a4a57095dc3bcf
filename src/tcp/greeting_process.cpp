/*
 * Turns the greeting decision into its effects on the connection: counting, answering and tracing.
 * Delimiters are switched off before anything else, whatever the decision turns out to be.
 */
#include "tcp/greeting_process.h"

#include <string>

#include "tcp/tcp_trace.h"

namespace zorvik {
namespace {

int SendText(WireConnection& wire, const std::string& bytes) {
  return wire.SendUnframed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace

GreetingOutcome ProcessGreeting(WireConnection& wire, std::span<const std::uint8_t> frame,
                                const GreetingChecks& checks, ClientCounts& counts, const TcpWireSettings& settings,
                                const ConnectInfoSource& source) {
  wire.ClearKeepDelimiters();
  GreetingOutcome outcome{DecideGreeting(frame, checks)};
  const GreetingDecision& decision = outcome.decision;
  switch (decision.action) {
    case GreetingAction::Answer:
      // Counted before the answer is sent, so a client whose answer fails has been counted as
      // well.
      counts.Admit(decision);
      outcome.answerFailed = SendText(wire, BuildConnectAnswer(decision.kind, decision.local, settings, source)) < 0;
      // The connected trace is left only once the answer has gone out; a failed send is reported
      // through answerFailed instead.
      if (!outcome.answerFailed) TcpTrace(kTraceConnected, decision.address);
      break;
    case GreetingAction::Refuse:
      outcome.answerFailed = SendText(wire, RefusalAnswer()) < 0;
      break;
    case GreetingAction::Continue:
      TcpTrace(kTraceConnected, decision.address);
      break;
    case GreetingAction::Close:
      break;
  }
  return outcome;
}

}  // namespace zorvik
