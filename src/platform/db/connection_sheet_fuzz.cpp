// Connection sheets come from projects made elsewhere: any bytes must load or be refused with
// a reason, and a refused sheet leaves the record as it was.
#include "platform/db/connection_sheet.h"
#include "testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  const std::filesystem::path path = zorvik::fuzz::InputFile("sheet.xdc", data, size);
  zorvik::CDbConnectionSettings settings;
  settings.text2 = u"before";
  std::u16string error;
  const bool loaded = zorvik::LoadConnectionSheet(path, settings, error);
  if (loaded == !error.empty() && !loaded) __builtin_trap();
  if (!loaded && settings.text2.view() != u"before") __builtin_trap();
  if (loaded && !zorvik::MakeConnectionConfig(settings, error)) __builtin_trap();
  return 0;
}
