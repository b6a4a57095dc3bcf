// Whether a peer address is this machine: the loopback forms, or an IPv4 address of one of
// its Ethernet interfaces.
//
// Contract:
// - True for an empty text and for "localhost", "127.0.0.1" and "0.0.0.0" (any case), without
//   looking at the interfaces.
// - Otherwise the last text asked is answered from a cache for 60000 ms (on the process clock,
//   right across its wrap); then the interfaces are fetched again. A fetch
//   that fails answers false and caches nothing.
// - Thread-safe; IsLocalAddress uses one cache for the whole process.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace zorvik {

inline constexpr std::uint32_t kLocalAddressCacheMs = 60000;

class LocalAddressTest {
 public:
  bool IsLocal(std::u16string_view address);

 private:
  std::mutex m_lock;
  bool m_cached = false;
  std::u16string m_text;
  bool m_answer = false;
  std::uint32_t m_tick = 0;
};

bool IsLocalAddress(std::u16string_view address);

}  // namespace zorvik
