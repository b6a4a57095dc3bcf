// BSTR: UTF-16 text in task memory with its length in bytes (32 bits) just before the
// characters and a terminator after them, so it may hold zeros. A null BSTR reads as empty.
#pragma once

#include <cstdint>
#include <string_view>

namespace zorvik {

using BSTR = char16_t*;

// Null for a null text.
BSTR SysAllocString(const char16_t* text);
// `length` characters from `text`, or that many zeros when `text` is null.
BSTR SysAllocStringLen(const char16_t* text, std::uint32_t length);
BSTR SysAllocString(std::u16string_view text);
void SysFreeString(BSTR text);
std::uint32_t SysStringLen(BSTR text);
std::uint32_t SysStringByteLen(BSTR text);
// The characters, zeros included; empty for null.
std::u16string_view BstrView(BSTR text);

}  // namespace zorvik
