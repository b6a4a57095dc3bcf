/*
 * Converts Windows-1252 bytes to UTF-16 one by one, replacing whatever scratch held before.
 */
#include "tcp/command_names.h"

#include "util/wide_text.h"

namespace zorvik {

void WidenName(std::span<const std::uint8_t> bytes, std::u16string& scratch) {
  scratch.clear();
  for (std::uint8_t byte : bytes) scratch.push_back(Cp1252ToChar16(byte));
}

}  // namespace zorvik
