/*
 * Tries the fixed loopback spellings first, then a one-entry cache, and only then fetches the
 * interface addresses, whose result replaces that entry.
 */
#include "tcp/local_address.h"

#include "platform/net/local_addresses.h"
#include "platform/win/clock.h"
#include "util/wide_text.h"

namespace zorvik {

bool LocalAddressTest::IsLocal(std::u16string_view address) {
  if (address.empty()) return true;
  for (const std::u16string_view loopback : {u"localhost", u"127.0.0.1", u"0.0.0.0"})
    if (EqualsNoCase(address, loopback)) return true;
  // Held through the fetch as well, so threads asking at the same moment wait and can then use the
  // entry just stored instead of fetching again.
  std::lock_guard guard(m_lock);
  const std::uint32_t now = TickCount();
  if (m_cached && m_text == address && TicksBetween(m_tick, now) < kLocalAddressCacheMs)
    return m_answer;
  const auto addresses = EthernetIpv4Addresses();
  if (!addresses) return false;
  bool answer = false;
  for (const std::u16string& own : *addresses) answer = answer || EqualsNoCase(own, address);
  m_cached = true;
  m_text = std::u16string(address);
  m_answer = answer;
  m_tick = now;
  return answer;
}

bool IsLocalAddress(std::u16string_view address) {
  static LocalAddressTest test;
  return test.IsLocal(address);
}

}  // namespace zorvik
