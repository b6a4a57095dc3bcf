// The peer addresses the TCP server admits: the file "taglips.bin" of the security folder,
// written by another program, and the test of one address against it.
//
// File (little-endian): u16 (not used), u16 enabled, u32 range count, then for each range two
// texts of the archive form (the lowest, then the highest dotted IPv4 address), 8-bit or
// UTF-16 after the FF FE FF marker. The ranges are read only when the enabled word is nonzero.
//
// Contract:
// - A missing file disables the test: every address is allowed.
// - A damaged file (it ends early or holds a damaged text) is logged always and fails closed:
//   the test stays enabled with the ranges read before the damage, so a file cut short never
//   opens the server to everyone.
// - IsAddressAllowed refuses, while enabled, an address that is not a dotted IPv4 address; a
//   range is used only when both ends parse and its lowest address is not above its highest.
// - Loaded once, read only afterwards: safe to ask from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik {

inline constexpr char16_t kAllowedAddressFile[] = u"taglips.bin";

struct AddressRange {
  std::u16string from;
  std::u16string to;
};

class AllowedAddressList {
 public:
  enum class LoadResult { Missing, Loaded, Damaged };

  LoadResult Load(const std::filesystem::path& file);
  LoadResult Parse(std::span<const std::uint8_t> bytes);

  bool IsAddressAllowed(std::u16string_view address) const;

  bool Enabled() const { return m_enabled; }
  const std::vector<AddressRange>& Ranges() const { return m_ranges; }

 private:
  bool m_enabled = false;
  std::vector<AddressRange> m_ranges;
};

// The address as a 32-bit number, the first octet most significant; false when the text is
// not a dotted IPv4 address.
bool ParseIpv4(std::u16string_view text, std::uint32_t& address);

}  // namespace zorvik
