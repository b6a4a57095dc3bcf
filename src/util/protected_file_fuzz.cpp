// Protected files come from projects made elsewhere: any bytes must open as a plain or an
// enciphered file and read line by line, with a wrong password as with the right one.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/fuzz_support.h"
#include "util/protected_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  static const std::filesystem::path path =
      std::filesystem::current_path() / ("protected" + std::to_string(getpid()) + ".txt");
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::u16string carried = zorvik::GetProtectedFilePassword(path);
  for (const std::u16string& password : {carried, std::u16string(u"wrong")}) {
    zorvik::CProtectedFile file;
    if (!file.Open(path, zorvik::CKELStdioFile::modeRead, password)) continue;
    try {
      std::u16string line;
      std::vector<char16_t> buffer(17);
      for (int i = 0; i < 1000 && file.ReadString(line); ++i) {
        if (file.ReadString(buffer.data(), buffer.size()) == nullptr) break;
      }
    } catch (const std::system_error&) {
    }
  }
  return 0;
}
