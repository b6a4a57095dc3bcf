// Communication URLs come from the project's tag list: any text must parse to a URL whose
// texts are parts of it, and filling in an array index must keep every other character.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "drivers/comm_url.h"
#include "testing/fuzz_support.h"
#include "util/wide_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  const std::u16string text = zorvik::Utf8ToUtf16(std::string(reinterpret_cast<const char*>(data), size));
  const zorvik::CCommUrl url(text.c_str());
  if (url.source != text.c_str() || url.address.size() > zorvik::CCommUrl::kMaxChars ||
      url.driverName.size() > zorvik::CCommUrl::kMaxChars)
    std::abort();
  if (url.address.find(u'/') != std::u16string::npos && text.find(u"\\u002F") == std::u16string::npos) std::abort();
  const std::u16string filled = zorvik::ReplaceArrayIndex(text, 42);
  if (text.find(u"%%i%%") == std::u16string::npos && filled != text) std::abort();
  return 0;
}
