// Helpers for tests that work on real files: a temporary folder per test and raw byte access.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "util/byte_buffer.h"
#include "util/text_file.h"
#include "util/wide_text.h"

namespace zorvik::test {

using Bytes = std::vector<std::uint8_t>;

// The modes the tests open their text files with.
inline constexpr unsigned kRead = CKELStdioFile::modeRead;
inline constexpr unsigned kCreateWrite = CKELStdioFile::modeCreate | CKELStdioFile::modeWrite;

// A folder of its own, removed with everything in it at the end of the test.
class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::path(::testing::TempDir()) /
            ("zorvik_util_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }
  // `relative` inside the folder, written with backslashes as the program writes paths.
  std::u16string WindowsPath(std::u16string_view relative) const {
    std::u16string path = std::filesystem::path(path_).u16string() + u"/" + std::u16string(relative);
    for (char16_t& ch : path)
      if (ch == u'/') ch = u'\\';
    return path;
  }

 private:
  std::filesystem::path path_;
};

// ZORVIK_RUNTIME_DIR (the user's runtime and state folders) names `folder`, made private, while
// this object lives: what a test of this process opens there (the registry file) stays its own.
class PrivateRuntimeFolder {
 public:
  explicit PrivateRuntimeFolder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    ::setenv("ZORVIK_RUNTIME_DIR", folder.c_str(), 1);
  }
  ~PrivateRuntimeFolder() { ::unsetenv("ZORVIK_RUNTIME_DIR"); }
  PrivateRuntimeFolder(const PrivateRuntimeFolder&) = delete;
  PrivateRuntimeFolder& operator=(const PrivateRuntimeFolder&) = delete;
};

inline void WriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file's bytes given as text, its folders made as needed.
inline void WriteFileText(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The ASCII text of a UTF-16LE file: its zero bytes dropped.
inline std::string ReadAsciiText(const std::filesystem::path& path) {
  std::string text = ReadFileText(path);
  std::erase(text, '\0');
  return text;
}

inline Bytes ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes Bytes16(std::uint16_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
}

inline Bytes Utf16Le(std::u16string_view text) {
  Bytes bytes;
  for (char16_t ch : text) {
    bytes.push_back(static_cast<std::uint8_t>(ch & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(ch >> 8));
  }
  return bytes;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The bytes below the buffer's cursor.
inline Bytes Content(const CByteBuffer& buffer) {
  return Bytes(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

// A path as the wide text the core's functions take.
inline std::u16string Wide(const std::filesystem::path& path) { return Utf8ToUtf16(path.string()); }

}  // namespace zorvik::test
