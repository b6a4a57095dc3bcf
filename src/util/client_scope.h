// Which network client a thread is working for. The TCP server marks every command of a client,
// and every job that a command starts, as run for that client; code below the server (the
// expression engine, the path resolver, the log) asks the mark instead of being told by each
// caller, so a new command gets the same treatment without code of its own.
//
// Contract:
// - The mark is per thread: a ClientScope sets it for its lifetime and restores the mark it
//   found (scopes nest; the innermost client counts). Work handed to another thread carries
//   the mark only where the code that hands it over opens a scope there.
// - CurrentClientId answers the innermost client's id, or none outside every scope; it takes
//   no lock and allocates nothing, so a log sink may call it on every line.
// - The scope may name the connection's memory account; CurrentClientMemory
//   (util/client_memory.h) answers it.
// - Client ids are never 0 and never reused within the process (NewClientId); a scope of
//   kNoClient marks the thread as working for nobody (the server's own lines inside a client's
//   command).
// - A client's expressions run only inside a ClientExpressionGrant: a command whose purpose
//   is evaluating the client's expression opens one once the access policy allowed it. A new
//   ClientScope starts without a grant, and a grant outside every client scope changes nothing.
#pragma once

#include <cstdint>
#include <optional>

namespace zorvik {

inline constexpr std::uint64_t kNoClient = 0;

// A fresh id for a new connection.
std::uint64_t NewClientId();

class ClientMemory;

class ClientScope {
 public:
  // `memory`: the connection's account (util/client_memory.h), which must outlive the scope.
  explicit ClientScope(std::uint64_t clientId, ClientMemory* memory = nullptr);
  ~ClientScope();
  ClientScope(const ClientScope&) = delete;
  ClientScope& operator=(const ClientScope&) = delete;

 private:
  std::uint64_t m_previousId;
  ClientMemory* m_previousMemory;
  bool m_previousGrant;
};

std::optional<std::uint64_t> CurrentClientId();

class ClientExpressionGrant {
 public:
  ClientExpressionGrant();
  ~ClientExpressionGrant();
  ClientExpressionGrant(const ClientExpressionGrant&) = delete;
  ClientExpressionGrant& operator=(const ClientExpressionGrant&) = delete;

 private:
  bool m_previous;
};

// True while the thread works for a client that holds no grant: an expression must not run.
bool ClientExpressionsRefused();

}  // namespace zorvik
