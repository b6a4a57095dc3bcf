// Unsolicited message texts come from drivers made elsewhere: any text must split into a
// header and a station without tabs.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "drivers/drv_unsolicited_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  const zorvik::UnsolicitedText message(text);
  if (message.header.find(u'\t') != std::u16string::npos || message.station.find(u'\t') != std::u16string::npos)
    std::abort();
  if (message.hasStation && message.header.empty()) std::abort();
  return 0;
}
