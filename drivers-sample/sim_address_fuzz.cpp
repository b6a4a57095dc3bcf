// Fuzz target: the simulator's address syntax, as worksheets hand it over (UTF-16).
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string text(size / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  if (const auto address = sim::ParseAddress(text)) {
    if (address->kind == sim::Kind::Register && (address->number < 0 || address->number >= sim::kRegisters))
      __builtin_trap();
  }
  sim::TypeOf(text);
  sim::CompareNoCase(text, u"reg:1");
  return 0;
}
