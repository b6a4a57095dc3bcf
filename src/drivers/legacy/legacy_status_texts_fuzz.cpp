// Status text files come with drivers made elsewhere: any pair of files must load to texts,
// and any status must find a text of at most 79 characters.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "drivers/legacy/legacy_status_texts.h"
#include "testing/fuzz_support.h"
#include "util/wide_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  static const std::filesystem::path folder = std::filesystem::current_path();
  static const std::filesystem::path driver = folder / ("legacy" + std::to_string(getpid()) + ".msg");
  static const std::filesystem::path common = folder / ("corcomm" + std::to_string(getpid()) + ".msg");
  // The first half is the driver's file, the rest the common one.
  const std::size_t half = size / 2;
  std::ofstream(driver, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(half));
  std::ofstream(common, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data + half), static_cast<std::streamsize>(size - half));
  zorvik::LegacyStatusTexts texts;
  try {
    texts.Load(zorvik::Utf8ToUtf16(driver.string()), zorvik::Utf8ToUtf16(common.string()));
  } catch (const std::system_error&) {
  }
  for (const std::int32_t status : {0, 1, 255, 256, -1, -255, -256, INT32_MIN, INT32_MAX})
    if (texts.Format(status).size() > zorvik::LegacyStatusTexts::kStatusChars) std::abort();
  return 0;
}
