// The connected web clients and remote thin-client viewers, counted per client identity, as
// the core library is told them: one per distinct identity, plus one per client without one.
//
// Contract:
// - Admit raises the count of an admitted web client, and of an admitted thin-client viewer
//   that is not local; Release lowers it again (teardown) and never below zero. Each change
//   tells the core library (CVSetCurrentWebConnections, CVSetCurrentThinClientConnections).
// - Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "tcp/greeting.h"

namespace zorvik {

class ClientCounts {
 public:
  void Admit(const GreetingDecision& decision);
  void Release(ClientKind kind, bool local, const std::u16string& identity);

  int WebConnections() const;
  int ThinClientConnections() const;

 private:
  struct ByIdentity {
    std::map<std::u16string, int> identities;
    int withoutIdentity = 0;
    int Reported() const { return static_cast<int>(identities.size()) + withoutIdentity; }
  };
  // The map of the clients of this kind, null for a kind that is not counted.
  ByIdentity* Counted(ClientKind kind, bool local);
  void Report();

  mutable std::mutex m_lock;
  ByIdentity m_web;
  ByIdentity m_thin;
};

}  // namespace zorvik
