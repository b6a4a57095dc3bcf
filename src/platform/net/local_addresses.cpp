/*
 * Answers with the machine's Ethernet addresses from the system, or with whatever source a
 * ScopedLocalAddresses has put in place. The source in force is a global guarded by a mutex; each
 * scope object keeps the one it displaced and puts it back on destruction, so scopes must end in
 * reverse order.
 */
#include "platform/net/local_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>

#include "platform/net/async_socket.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {

// Ethernet by the kernel's link type (ARPHRD_ETHER); Wi-Fi links report the same type.
bool IsEthernet(const char* interfaceName) {
  // If the file is missing or holds no number, the extraction fails and the interface counts as
  // not Ethernet.
  std::ifstream type(std::string("/sys/class/net/") + interfaceName + "/type");
  int linkType = -1;
  return type >> linkType && linkType == ARPHRD_ETHER;
}

std::optional<std::vector<std::u16string>> SystemAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    LogLine(LogLevel::Warning, u"Socket: the list of network interfaces cannot be read");
    return std::nullopt;
  }
  std::vector<std::u16string> addresses;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // getifaddrs may give an entry without an address, so the null test has to come before the
    // family is read.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (!IsEthernet(entry->ifa_name)) continue;
    std::u16string text = Ipv4Text(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    // Keeps the first of equal addresses, in the system's order.
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.push_back(std::move(text));
  }
  ::freeifaddrs(list);
  return addresses;
}

std::mutex g_sourceLock;
LocalAddressSource g_source;  // empty: the system's

}  // namespace

std::optional<std::vector<std::u16string>> EthernetIpv4Addresses() {
  LocalAddressSource source;
  {
    // Copies the source and calls it after the lock is released, so a slow source holds up nobody.
    std::lock_guard guard(g_sourceLock);
    source = g_source;
  }
  return source ? source() : SystemAddresses();
}

ScopedLocalAddresses::ScopedLocalAddresses(LocalAddressSource source) {
  std::lock_guard guard(g_sourceLock);
  m_previous = std::exchange(g_source, std::move(source));
}

ScopedLocalAddresses::~ScopedLocalAddresses() {
  std::lock_guard guard(g_sourceLock);
  g_source = std::move(m_previous);
}

}  // namespace zorvik
