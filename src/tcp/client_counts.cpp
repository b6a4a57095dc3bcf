/*
 * Counts admitted clients under one lock and passes the totals to the core library. Admit and
 * Release both pick the group through Counted, so a client must be released with the kind, local
 * flag and identity it was admitted with, or another count is lowered.
 */
#include "tcp/client_counts.h"

#include "platform/corelib/corelib_remote.h"

namespace zorvik {

ClientCounts::ByIdentity* ClientCounts::Counted(ClientKind kind, bool local) {
  if (kind == ClientKind::Web) return &m_web;
  if (kind == ClientKind::ThinViewer && !local) return &m_thin;
  return nullptr;
}

// Called with the lock held, so totals reach the core library in the order of the changes.
void ClientCounts::Report() {
  CVSetCurrentWebConnections(m_web.Reported());
  CVSetCurrentThinClientConnections(m_thin.Reported());
}

void ClientCounts::Admit(const GreetingDecision& decision) {
  if (decision.action != GreetingAction::Answer) return;
  std::lock_guard guard(m_lock);
  ByIdentity* counts = Counted(decision.kind, decision.local);
  if (!counts) return;
  if (decision.identity.empty())
    ++counts->withoutIdentity;
  else
    ++counts->identities[decision.identity];
  Report();
}

void ClientCounts::Release(ClientKind kind, bool local, const std::u16string& identity) {
  std::lock_guard guard(m_lock);
  ByIdentity* counts = Counted(kind, local);
  if (!counts) return;
  if (identity.empty()) {
    if (counts->withoutIdentity > 0) --counts->withoutIdentity;
  } else if (const auto found = counts->identities.find(identity); found != counts->identities.end()) {
    // The entry must go at zero, because Reported counts map entries: two clients sharing an
    // identity count as one until both have left.
    if (--found->second <= 0) counts->identities.erase(found);
  }
  Report();
}

int ClientCounts::WebConnections() const {
  std::lock_guard guard(m_lock);
  return m_web.Reported();
}

int ClientCounts::ThinClientConnections() const {
  std::lock_guard guard(m_lock);
  return m_thin.Reported();
}

}  // namespace zorvik
