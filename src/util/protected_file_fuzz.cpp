// Protected files come from projects made elsewhere: any bytes must open as a plain or an
// enciphered file and read line by line, with a wrong password as with the right one.
#include <filesystem>
#include <string>
#include <vector>

#include "testing/fuzz_support.h"
#include "util/protected_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  const std::filesystem::path path = zorvik::fuzz::InputFile("protected.txt", data, size);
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
