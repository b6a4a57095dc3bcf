#include "util/client_scope.h"

#include <atomic>

namespace zorvik {
namespace {

std::atomic<std::uint64_t> g_lastClientId{0};

thread_local std::uint64_t t_clientId = 0;
thread_local bool t_expressionGrant = false;

}  // namespace

std::uint64_t NewClientId() { return g_lastClientId.fetch_add(1, std::memory_order_relaxed) + 1; }

ClientScope::ClientScope(std::uint64_t clientId) : m_previousId(t_clientId), m_previousGrant(t_expressionGrant) {
  t_clientId = clientId;
  t_expressionGrant = false;
}

ClientScope::~ClientScope() {
  t_clientId = m_previousId;
  t_expressionGrant = m_previousGrant;
}

std::optional<std::uint64_t> CurrentClientId() {
  if (t_clientId == 0) return std::nullopt;
  return t_clientId;
}

ClientExpressionGrant::ClientExpressionGrant() : m_previous(t_expressionGrant) { t_expressionGrant = true; }

ClientExpressionGrant::~ClientExpressionGrant() { t_expressionGrant = m_previous; }

bool ClientExpressionsRefused() { return t_clientId != 0 && !t_expressionGrant; }

}  // namespace zorvik
