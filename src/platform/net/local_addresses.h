// The IPv4 addresses of this machine's Ethernet interfaces, for the test whether a peer is
// local.
//
// Contract:
// - EthernetIpv4Addresses lists the dotted IPv4 addresses of the interfaces that are up and
//   of type Ethernet (not the loopback, not tunnels); empty when the list cannot be had.
// - A test replaces the source with ScopedLocalAddresses; the source in force answers every
//   call (no caching here: callers cache).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zorvik {

using LocalAddressSource = std::function<std::optional<std::vector<std::u16string>>()>;

std::optional<std::vector<std::u16string>> EthernetIpv4Addresses();

class ScopedLocalAddresses {
 public:
  explicit ScopedLocalAddresses(LocalAddressSource source);
  ~ScopedLocalAddresses();
  ScopedLocalAddresses(const ScopedLocalAddresses&) = delete;
  ScopedLocalAddresses& operator=(const ScopedLocalAddresses&) = delete;

 private:
  LocalAddressSource m_previous;
};

}  // namespace zorvik
