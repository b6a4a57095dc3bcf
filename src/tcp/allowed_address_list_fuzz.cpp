// The allowed address file is written by another program: whatever its bytes, loading never
// reads past them, a file that parses is enabled or not by its word alone, and a damaged one
// always leaves the test on.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tcp/allowed_address_list.h"

namespace {
void Check(bool condition) {
  if (!condition) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zorvik::AllowedAddressList list;
  const auto result = list.Parse(std::span<const std::uint8_t>(data, size));
  if (result == zorvik::AllowedAddressList::LoadResult::Damaged) Check(list.Enabled());
  if (!list.Enabled()) Check(list.Ranges().empty() && list.IsAddressAllowed(u"anything"));
  if (list.Enabled()) Check(!list.IsAddressAllowed(u"not an address"));
  for (const auto& range : list.Ranges()) list.IsAddressAllowed(range.from);
  return 0;
}
