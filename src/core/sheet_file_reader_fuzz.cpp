// Worksheets come from projects made elsewhere (UTF-16, 8-bit or protected): any file must read
// to an error or to rows, never to harm.
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/sheet_file_reader.h"
#include "testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  static const std::filesystem::path path =
      std::filesystem::current_path() / ("sheet" + std::to_string(getpid()) + "001.tst");
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  static const std::array<zorvik::SheetFieldDef, 3> columns{{{u'S', {}}, {u'I', {}}, {u'R', {}}}};
  const zorvik::SheetFormat format{u"Rows", 0, 3, columns, true};
  zorvik::SheetFileReader reader(path, format);
  if (!reader.Open()) return 0;
  try {
    std::uint16_t rowCount = 0;
    reader.ReadPreamble(rowCount);
    if (!reader.ReadHeader([](int, std::u16string_view) {})) return 0;
    std::vector<std::u16string_view> cells;
    while (reader.ReadRow(cells)) {
    }
  } catch (const zorvik::SheetFormatError&) {
  } catch (const std::system_error&) {
  }
  return 0;
}
