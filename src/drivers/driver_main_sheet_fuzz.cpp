// A ".QXM" main sheet comes with a project made elsewhere: any file must read to lines (or to
// an error) and order them without harm.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "drivers/driver_main_sheet.h"
#include "testing/fuzz_support.h"
#include "util/wide_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  static const std::filesystem::path path =
      std::filesystem::current_path() / ("main" + std::to_string(getpid()) + ".QXM");
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  zorvik::CDriverMainSheet sheet;
  std::vector<std::uint8_t> buffer(zorvik::kMainSheetWorkBufferSize);
  try {
    zorvik::ReadMainSheetFile(u"SIM", zorvik::Utf8ToUtf16(path.string()), sheet, 1, buffer.data());
  } catch (const std::system_error&) {
    return 0;
  }
  zorvik::OrderMainSheet(sheet, true, [](const zorvik::CDriverSheetLine& a, const zorvik::CDriverSheetLine& b) {
    return a.address.view().compare(b.address.view());
  });
  return 0;
}
