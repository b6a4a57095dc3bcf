/*
 * Builds and frees length-prefixed UTF-16 strings, each one task-memory block holding a 32-bit
 * byte count, the characters and a zero. Callers hold a pointer to the characters, so reading the
 * length or freeing the block first steps back four bytes.
 */
#include "platform/com/bstr.h"

#include <cstring>

#include "platform/com/task_memory.h"

namespace zorvik {

namespace {
std::uint32_t* LengthWord(BSTR text) { return reinterpret_cast<std::uint32_t*>(text) - 1; }
}  // namespace

BSTR SysAllocStringLen(const char16_t* text, std::uint32_t length) {
  // The cap is 0x3FFFFFFF characters, or 0x7FFFFFFE bytes.
  if (length > 0x7FFFFFFEu / sizeof(char16_t)) return nullptr;  // the byte length must fit its word
  const std::size_t bytes = std::size_t{length} * sizeof(char16_t);
  // Three characters take 4 + 6 + 2 = 12 bytes.
  auto* block = static_cast<std::uint8_t*>(CoTaskMemAlloc(sizeof(std::uint32_t) + bytes + sizeof(char16_t)));
  if (block == nullptr) return nullptr;
  const auto byteLength = static_cast<std::uint32_t>(bytes);
  std::memcpy(block, &byteLength, sizeof(byteLength));
  auto* characters = reinterpret_cast<char16_t*>(block + sizeof(std::uint32_t));
  if (text != nullptr) {
    std::memcpy(characters, text, bytes);
  } else {
    std::memset(characters, 0, bytes);
  }
  characters[length] = u'\0';
  return characters;
}

BSTR SysAllocString(const char16_t* text) {
  if (text == nullptr) return nullptr;
  return SysAllocStringLen(text, static_cast<std::uint32_t>(std::char_traits<char16_t>::length(text)));
}

BSTR SysAllocString(std::u16string_view text) {
  // A default view has null data and length 0, which gives an allocated empty string, where a null
  // pointer gives null.
  return SysAllocStringLen(text.data(), static_cast<std::uint32_t>(text.size()));
}

void SysFreeString(BSTR text) {
  // The allocation begins at the length word, so that address must go back to the allocator.
  if (text != nullptr) CoTaskMemFree(LengthWord(text));
}

std::uint32_t SysStringByteLen(BSTR text) {
  if (text == nullptr) return 0;
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, LengthWord(text), sizeof(bytes));
  return bytes;
}

std::uint32_t SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(char16_t); }

std::u16string_view BstrView(BSTR text) {
  if (text == nullptr) return {};
  return {text, SysStringLen(text)};
}

}  // namespace zorvik
