/*
 * Decides whether a peer address may connect, from ranges read out of a binary file. Load reads
 * the whole file and hands its bytes to Parse, which sets the enabled flag and keeps the ranges as
 * text. IsAddressAllowed turns the address and both ends of each range into numbers on every call,
 * so a range with an unreadable end is still kept and listed but never matches.
 */
#include "tcp/allowed_address_list.h"

#include <arpa/inet.h>

#include <fstream>
#include <iterator>

#include "platform/corelib/corelib_log.h"
#include "util/byte_buffer.h"
#include "util/wide_string_holder.h"
#include "util/wide_text.h"

namespace zorvik {

bool ParseIpv4(std::u16string_view text, std::uint32_t& address) {
  std::string narrow;
  for (const char16_t ch : text) {
    // Refused before the cast, which keeps only the low byte: U+0131 would otherwise become 0x31,
    // the digit '1'.
    if (ch > 0x7F) return false;
    narrow.push_back(static_cast<char>(ch));
  }
  in_addr parsed{};
  if (::inet_pton(AF_INET, narrow.c_str(), &parsed) != 1) return false;
  address = ntohl(parsed.s_addr);
  return true;
}

AllowedAddressList::LoadResult AllowedAddressList::Load(const std::filesystem::path& file) {
  m_enabled = false;
  m_ranges.clear();
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return LoadResult::Missing;
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  const LoadResult result = Parse(bytes);
  if (result == LoadResult::Damaged)
    CVTrace(FormatWide(u"TCPServer: the allowed address file '%s' is damaged: only the %d ranges read before the "
                       u"damage admit clients",
                       Utf8ToUtf16(file.string()), static_cast<int>(m_ranges.size())));
  return result;
}

AllowedAddressList::LoadResult AllowedAddressList::Parse(std::span<const std::uint8_t> bytes) {
  m_enabled = false;
  m_ranges.clear();
  CByteBuffer buffer;
  buffer.Write(bytes.data(), bytes.size());
  buffer.Rewind();
  std::uint16_t unused = 0;
  std::uint16_t enabled = 0;
  std::uint32_t count = 0;
  if (!buffer.ReadInt16(unused) || !buffer.ReadInt16(enabled) || !buffer.ReadInt32(count)) {
    // Without a whole header the flag is unknown; left false, it would admit every address.
    m_enabled = true;
    return LoadResult::Damaged;
  }
  m_enabled = enabled != 0;
  if (!m_enabled) return LoadResult::Loaded;
  CWideStringHolder<64> from;
  CWideStringHolder<64> to;
  for (std::uint32_t i = 0; i < count; ++i) {
    // A huge count costs nothing by itself, since the loop ends at the first text that cannot be
    // read.
    if (!buffer.ReadString(from) || !buffer.ReadString(to)) return LoadResult::Damaged;
    m_ranges.push_back({std::u16string(from.view()), std::u16string(to.view())});
  }
  return LoadResult::Loaded;
}

bool AllowedAddressList::IsAddressAllowed(std::u16string_view address) const {
  if (!m_enabled) return true;
  std::uint32_t value = 0;
  if (!ParseIpv4(address, value)) return false;
  for (const AddressRange& range : m_ranges) {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    if (ParseIpv4(range.from, from) && ParseIpv4(range.to, to) && from <= to && from <= value && value <= to)
      return true;
  }
  return false;
}

}  // namespace zorvik
