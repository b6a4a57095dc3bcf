// Any bytes already in a day file: the writer appends a line that reads back whole, and
// leaves every byte that was there as it was.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "alarms/alarm_history_files.h"
#include "testing/fuzz_support.h"
#include "util/scrambled_text_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  if (size == 0) return 0;
  // The first byte chooses the format, the rest is the file.
  const bool scrambled = (data[0] & 1) != 0;
  const std::string before(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::filesystem::path path = zorvik::fuzz::InputFile(".alh", data + 1, size - 1);
  {
    zorvik::AlarmHistoryFiles files;
    if (files.Append(path, u"fuzz line", scrambled, false).outcome != zorvik::AlarmHistoryFiles::Outcome::kWritten)
      std::abort();
    if (!files.EndCycle().empty()) std::abort();
  }
  std::ifstream in(path, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (after.compare(0, before.size(), before) != 0) std::abort();
  zorvik::CScrambledTextFile reader(scrambled);
  if (!reader.Open(path, zorvik::CKELStdioFile::modeRead)) std::abort();
  std::u16string line;
  std::u16string last;
  bool any = false;
  while (reader.ReadString(line)) {
    last = line;
    any = true;
  }
  if (!any || last != u"fuzz line") std::abort();
  return 0;
}
