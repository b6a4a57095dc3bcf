// Driver settings files come with projects and drivers made elsewhere: any ".tfc" or ".ini"
// must read to settings or to a refusal, and fill the records within their bounds.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "drivers/driver_comm_settings.h"
#include "testing/fuzz_support.h"
#include "util/wide_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  static const std::filesystem::path path =
      std::filesystem::current_path() / ("settings" + std::to_string(getpid()) + ".tfc");
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::u16string file = zorvik::Utf8ToUtf16(path.string());
  zorvik::DriverCommSettings settings;
  DrvCommParameters parameters{};
  DrvConnectionBlock block{};
  try {
    if (zorvik::ReadCommSettingsTfc(file, settings) == zorvik::TfcReadResult::Read)
      zorvik::FillCommRecords(settings, parameters, block);
  } catch (const std::system_error&) {
  }
  zorvik::ReadCommSettingsIni(file, settings);
  zorvik::FillCommRecords(settings, parameters, block);
  zorvik::ReadDriverInfoFlags(file);
  return 0;
}
