/*
 * Builds worksheet file paths and, in the other direction, finds which sheet numbers exist by
 * parsing the file names in the configuration folder.
 */
#include "drivers/driver_sheet_files.h"

#include <algorithm>

#include "drivers/driver_sheet_records.h"
#include "platform/corelib/corelib.h"
#include "platform/win/file_search.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

std::u16string DriverSheetFileName(std::u16string_view prefix, std::u16string_view extension, int number) {
  const std::size_t digits = number > 999 ? 4 : 3;
  std::u16string name(prefix);
  // A three-digit number is added to prefixes of up to five characters, so "ABCDE" and 7 give
  // "ABCDE007"; a four-digit one to prefixes of up to six.
  if (prefix.size() < digits + 3) name += FormatWide(digits == 4 ? u"%04d" : u"%03d", number);
  name += extension;
  return APAppConfigPath(name);
}

int ScanDriverSheets(std::u16string_view prefix, std::u16string_view extension, std::vector<std::uint16_t>& present) {
  // Done before the folder check, so the early return leaves no stale marks.
  present.assign(kDriverSheetNumbers, 0);
  const std::u16string folder = APGetAppConfigPath();
  if (folder.empty()) return 0;
  int highest = 0;
  for (const FoundFile& entry : FindFiles(folder, std::u16string(prefix) + u"*" + std::u16string(extension))) {
    if (entry.isDirectory) continue;
    std::u16string_view name = entry.name;
    name = name.substr(0, name.find(u'.'));
    const int number = name.size() > prefix.size() ? WideAtol(name.substr(prefix.size())) : 0;
    // The number indexes `present` below, so it must be in range; 0 passes and is marked, but does
    // not raise the highest.
    if (number < 0 || number >= kDriverSheetNumbers) {
      LogLine(LogLevel::Warning, FormatWide(u"Driver worksheet %s: sheet numbers run from 1 to %d; the file is ignored",
                                            entry.name, kDriverSheetNumbers - 1));
      continue;
    }
    present[static_cast<std::size_t>(number)] = 1;
    highest = std::max(highest, number);
  }
  return highest;
}

}  // namespace zorvik
