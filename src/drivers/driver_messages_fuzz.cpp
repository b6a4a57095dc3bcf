// Driver message files come with drivers made elsewhere: any file must read to texts, and any
// code must find a text or the status form.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "drivers/driver_messages.h"
#include "testing/fuzz_support.h"
#include "util/wide_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  static const std::filesystem::path path =
      std::filesystem::current_path() / ("driver" + std::to_string(getpid()) + ".msg");
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  zorvik::DriverMessageMap map;
  try {
    zorvik::ParseMessageFile(map, zorvik::Utf8ToUtf16(path.string()), size % 2 == 0);
  } catch (const std::system_error&) {
  }
  zorvik::CWideStringHolder<64> text;
  for (const int code : {0, 1, -1, 12, -12, INT32_MIN, INT32_MAX}) zorvik::GetDriverMessageText(map, code, text);
  return 0;
}
