/*
 * Keeps the current client, its memory account and its expression grant in thread-local variables.
 * Scopes and grants save the value they find and put it back on destruction, so they must end in
 * reverse order of their start.
 */
#include "util/client_scope.h"

#include <atomic>

#include "util/client_memory.h"

namespace zorvik {
namespace {

std::atomic<std::uint64_t> g_lastClientId{0};

thread_local std::uint64_t t_clientId = 0;
thread_local bool t_expressionGrant = false;
thread_local ClientMemory* t_memory = nullptr;

}  // namespace

std::uint64_t NewClientId() { return g_lastClientId.fetch_add(1, std::memory_order_relaxed) + 1; }

ClientScope::ClientScope(std::uint64_t clientId, ClientMemory* memory)
    : m_previousId(t_clientId), m_previousMemory(t_memory), m_previousGrant(t_expressionGrant) {
  t_clientId = clientId;
  t_memory = memory;
  // An outer client's grant must not reach the inner client's work.
  t_expressionGrant = false;
}

ClientScope::~ClientScope() {
  t_clientId = m_previousId;
  t_memory = m_previousMemory;
  t_expressionGrant = m_previousGrant;
}

std::shared_ptr<ClientMemory> CurrentClientMemory() {
  // Turns the raw pointer into shared ownership, which requires that a shared_ptr already owns the
  // account.
  return t_memory != nullptr ? t_memory->shared_from_this() : nullptr;
}

std::optional<std::uint64_t> CurrentClientId() {
  if (t_clientId == kNoClient) return std::nullopt;
  return t_clientId;
}

ClientExpressionGrant::ClientExpressionGrant() : m_previous(t_expressionGrant) { t_expressionGrant = true; }

ClientExpressionGrant::~ClientExpressionGrant() { t_expressionGrant = m_previous; }

bool ClientExpressionsRefused() { return t_clientId != kNoClient && !t_expressionGrant; }

}  // namespace zorvik
