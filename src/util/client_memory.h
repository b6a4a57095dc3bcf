// The bytes the server keeps for its network clients: per connection (a database cursor's
// rows, trend sources and their pens, a frame still arriving) and for all connections
// together, each under a bound, so that no client, and no crowd of clients, can take the
// process's memory.
//
// Contract:
// - A ClientMemory is one connection's account; the TCP server makes one per connection and
//   passes it to the connection's ClientScope (util/client_scope.h), so that code below the
//   server charges the client it works for without being told (CurrentClientMemory).
// - TryTake takes the bytes only when the connection stays within its bound and all
//   connections within theirs; otherwise it takes nothing and answers false. Give returns
//   what was taken. Thread-safe; the bounds are process-wide (SetClientMemoryBounds, 0: none).
// - A ClientMemoryHold is what one object holds: it binds to the current client's account at
//   its first charge (none outside a client scope: then it charges nothing and never refuses),
//   keeps the account alive, and gives its bytes back when it is cleared or destroyed, on
//   whatever thread that happens.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

namespace zorvik {

void SetClientMemoryBounds(std::size_t perConnection, std::size_t total);
// Why a charge was refused, for a client's error text and the log.
inline constexpr std::u16string_view kClientMemoryRefusal =
    u"it passes what the server keeps for one network client ([TCP] MaxClientMegabytes) or for all of them "
    u"([TCP] MaxAllClientsMegabytes)";
std::size_t ClientMemoryTotalHeld();

class ClientMemory : public std::enable_shared_from_this<ClientMemory> {
 public:
  bool TryTake(std::size_t bytes);
  void Give(std::size_t bytes);
  std::size_t Held() const { return m_held.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> m_held{0};
};

// The account of the client the thread works for, or null.
std::shared_ptr<ClientMemory> CurrentClientMemory();

class ClientMemoryHold {
 public:
  ClientMemoryHold() = default;
  ClientMemoryHold(const ClientMemoryHold&) = delete;
  ClientMemoryHold& operator=(const ClientMemoryHold&) = delete;
  // The bytes go along with the move.
  ClientMemoryHold(ClientMemoryHold&& other) noexcept { *this = std::move(other); }
  ClientMemoryHold& operator=(ClientMemoryHold&& other) noexcept;
  ~ClientMemoryHold() { Clear(); }

  // Holds `bytes` from now on; false, holding what it held, when the bounds refuse the growth.
  bool Resize(std::size_t bytes);
  bool Grow(std::size_t more) { return Resize(m_bytes + more); }
  void Clear();
  std::size_t Bytes() const { return m_bytes; }

 private:
  std::shared_ptr<ClientMemory> m_account;
  std::size_t m_bytes = 0;
  bool m_bound = false;  // the account (or none) is chosen once, at the first charge
};

}  // namespace zorvik
