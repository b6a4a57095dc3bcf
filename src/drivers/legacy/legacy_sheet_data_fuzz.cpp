// A ".QXM" sheet data file comes with a project made elsewhere: any file must read to rows
// (or to an error) and order them without harm.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "drivers/legacy/legacy_sheet_data.h"
#include "testing/fuzz_support.h"
#include "util/wide_text.h"

// The Reset after a throw is the caller's part of ReadLegacySheetData's contract, and the checks
// below then run on no rows. An exception of another type is not caught, so it ends the run as a
// finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  // The process id keeps parallel fuzzing processes from writing the same file.
  static const std::filesystem::path path =
      std::filesystem::current_path() / ("legacy" + std::to_string(getpid()) + ".QXM");
  {
    // The inner scope closes the stream, so all bytes are in the file before it is read.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  zorvik::LegacySheetData sheetData;
  std::vector<std::uint8_t> buffer(zorvik::kSheetDataCompileBufferSize);
  try {
    zorvik::ReadLegacySheetData(u"LEG", zorvik::Utf8ToUtf16(path.string()), sheetData, buffer.data());
  } catch (const std::system_error&) {
    sheetData.Reset();
  }
  // An address is part of one line, so it stays under 2047 characters.
  for (const zorvik::CThreeStringRecord& row : sheetData.rows)
    if (row.address.size() >= zorvik::kSheetDataLineBufferSize) std::abort();
  const std::vector<std::int32_t> order = zorvik::OrderSheetDataRows(
      sheetData.rows, true, [](const zorvik::CThreeStringRecord& a, const zorvik::CThreeStringRecord& b) {
        return a.address.compare(b.address);
      });
  if (order.size() != sheetData.rows.size()) std::abort();
  return 0;
}
