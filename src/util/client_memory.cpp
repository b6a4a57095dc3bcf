/*
 * Counts bytes against two bounds at once, one per account and one for the process, using relaxed
 * atomics and no lock. A growing hold charges its account, which raises its own counter first and
 * the process counter second; shrinking, clearing and moving over a hold give bytes back to both.
 */
#include "util/client_memory.h"

#include <limits>

#include "util/client_scope.h"

namespace zorvik {
namespace {

std::atomic<std::size_t> g_perConnection{0};
std::atomic<std::size_t> g_total{0};
std::atomic<std::size_t> g_totalHeld{0};

// A stored 0 becomes the largest size_t, so Add needs no special case for "no bound".
std::size_t Bound(const std::atomic<std::size_t>& bound) {
  const std::size_t value = bound.load(std::memory_order_relaxed);
  return value == 0 ? std::numeric_limits<std::size_t>::max() : value;
}

// Adds to `held` unless that passes `bound`; a compare loop, so that two takers never pass it
// together.
bool Add(std::atomic<std::size_t>& held, std::size_t bytes, std::size_t bound) {
  std::size_t now = held.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids the wrap that now + bytes could have. With bound 1000 and now 900, 100
    // passes (900 > 900 is false) and 101 is refused (900 > 899).
    if (bytes > bound || now > bound - bytes) return false;
  } while (!held.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

}  // namespace

void SetClientMemoryBounds(std::size_t perConnection, std::size_t total) {
  g_perConnection = perConnection;
  g_total = total;
}

std::size_t ClientMemoryTotalHeld() { return g_totalHeld.load(std::memory_order_relaxed); }

bool ClientMemory::TryTake(std::size_t bytes) {
  if (!Add(m_held, bytes, Bound(g_perConnection))) return false;
  if (Add(g_totalHeld, bytes, Bound(g_total))) return true;
  // The account was charged before the process bound refused, so that charge is undone.
  m_held.fetch_sub(bytes, std::memory_order_relaxed);
  return false;
}

void ClientMemory::Give(std::size_t bytes) {
  m_held.fetch_sub(bytes, std::memory_order_relaxed);
  g_totalHeld.fetch_sub(bytes, std::memory_order_relaxed);
}

bool ClientMemoryHold::Resize(std::size_t bytes) {
  if (bytes == m_bytes) return true;
  if (bytes < m_bytes) {
    if (m_account) m_account->Give(m_bytes - bytes);
    m_bytes = bytes;
    return true;
  }
  // A flag of its own, because a null account is also a lasting choice.
  if (!m_bound) {
    m_account = CurrentClientMemory();
    m_bound = true;
  }
  if (m_account && !m_account->TryTake(bytes - m_bytes)) return false;
  m_bytes = bytes;
  return true;
}

ClientMemoryHold& ClientMemoryHold::operator=(ClientMemoryHold&& other) noexcept {
  if (this == &other) return *this;
  // Gives back this hold's own bytes while its old account is still known.
  Clear();
  m_account = std::move(other.m_account);
  m_bytes = std::exchange(other.m_bytes, 0);
  m_bound = std::exchange(other.m_bound, false);
  return *this;
}

void ClientMemoryHold::Clear() {
  if (m_account && m_bytes != 0) m_account->Give(m_bytes);
  m_bytes = 0;
  m_account.reset();
  m_bound = false;
}

}  // namespace zorvik
