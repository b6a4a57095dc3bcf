/*
 * Builds the bytes of a compiled script file and takes them apart again. The writer joins the
 * execution code, a ten-byte header and the scrambled text; the reader walks the same order with
 * an offset and checks each length against the bytes that remain before using it. The caller must
 * say whether an execution block stands in front, since the reader does not detect it.
 */
#include "logic/script_compiled_file.h"

#include <algorithm>

#include "util/little_endian.h"
#include "util/scrambled_text_file.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {

constexpr std::uint16_t kUtf16Size = 2;
constexpr std::uint16_t kAnsiSize = 1;
constexpr std::uint32_t kScrambledMode = 2;
constexpr std::uint32_t kPlainMode = 0;
constexpr std::uint32_t kRefusedMode = 1;
constexpr std::size_t kTextHeaderBytes = 10;  // character size, L, mode

}  // namespace

std::string CompiledScriptFileBytes(const std::vector<std::uint8_t>& executionCode, std::u16string_view text) {
  const auto textBytes = static_cast<std::uint32_t>((text.size() + 1) * 2);
  // Rounds up to the next multiple of 16 strictly above the text: 3 characters take 8 bytes with
  // the terminator and give 16, while 7 characters take 16 and give 32. The zeros left in the
  // buffer serve as terminator and padding.
  const std::uint32_t length = textBytes - textBytes % 16 + 16;
  std::vector<std::uint8_t> bytes(executionCode);
  std::uint8_t header[kTextHeaderBytes];
  PutLittleEndian(header, kUtf16Size, 2);
  PutLittleEndian(header + 2, length, 4);
  PutLittleEndian(header + 6, kScrambledMode, 4);
  bytes.insert(bytes.end(), header, header + kTextHeaderBytes);
  std::vector<std::uint8_t> data(length, 0);
  for (std::size_t i = 0; i < text.size(); ++i) PutLittleEndian(&data[i * 2], text[i], 2);
  CByteScrambler().Encode(data, data);
  bytes.insert(bytes.end(), data.begin(), data.end());
  return std::string(bytes.begin(), bytes.end());
}

bool ReadCompiledScriptFile(std::span<const std::uint8_t> bytes, bool withExecutionCode, CompiledScriptData& data) {
  data = {};
  std::size_t at = 0;
  if (withExecutionCode) {
    if (bytes.size() < 2) return false;
    const auto length = static_cast<std::size_t>(GetLittleEndian(bytes.data(), 2));
    if (length < 2 || length > bytes.size()) return false;
    data.executionCode.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    at = length;
  }
  // The block length was checked against the file size, so this subtraction cannot wrap below
  // zero.
  if (bytes.size() - at < kTextHeaderBytes) return false;
  const auto characterSize = static_cast<std::uint16_t>(GetLittleEndian(&bytes[at], 2));
  const auto dataLength = static_cast<std::uint32_t>(GetLittleEndian(&bytes[at + 2], 4));
  const auto mode = static_cast<std::uint32_t>(GetLittleEndian(&bytes[at + 6], 4));
  at += kTextHeaderBytes;
  if (mode == kRefusedMode || dataLength > bytes.size() - at || dataLength > kMaxCompiledTextBytes) return false;
  std::vector<std::uint8_t> text(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(at + dataLength));
  // A mode other than 0 and 1 is decoded too, not just the 2 the writer uses.
  if (mode != kPlainMode) CByteScrambler().Decode(text, text);
  if (characterSize == kAnsiSize) {
    const auto end = std::find(text.begin(), text.end(), std::uint8_t{0});
    if (end == text.end()) return false;
    data.text = Cp1252ToUtf16(std::string_view(reinterpret_cast<const char*>(text.data()),
                                               static_cast<std::size_t>(end - text.begin())));
    return true;
  }
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const auto unit = static_cast<char16_t>(GetLittleEndian(&text[i], 2));
    if (unit == u'\0') return true;
    data.text.push_back(unit);
  }
  // No terminator was found, so the partial text is dropped; execution code read before it stays
  // in place.
  data.text.clear();
  return false;
}

}  // namespace zorvik
