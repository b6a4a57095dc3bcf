// Driver command texts come from other processes: any text must split into fields that are
// tab-free parts of it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "drivers/driver_window.h"
#include "testing/fuzz_support.h"
#include "util/wide_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  const std::u16string text = zorvik::Utf8ToUtf16(std::string(reinterpret_cast<const char*>(data), size));
  const zorvik::DriverCommandFields fields = zorvik::SplitDriverCommand(text);
  for (const std::u16string* field : {&fields.station, &fields.header, &fields.address, &fields.value, &fields.tagName})
    if (field->find(u'\t') != std::u16string::npos || (!field->empty() && text.find(*field) == std::u16string::npos))
      std::abort();
  return 0;
}
