// The data-protection library, built in under its file name "VantorDataProtection.dll".
//
// Contract:
// - It exports exactly two entries:
//     DPIsEnabled () -> int: nonzero when [DataProtection] UnprotectSettings of the core
//       settings is nonzero (default 0, protection off).
//     DPUnprotect (text, buffer, size in characters) -> const char16_t*: the text deciphered
//       with the Data Protection cipher (with its length trailer) under the site's first key
//       (the derived form of the configured key text 1), or the text unchanged when it does
//       not decipher; copied into the buffer (cut to size - 1 characters), which is returned.
//       A null text or buffer, or a size below 1, returns null.
// - Nothing is logged: the texts are secrets. Thread-safe.
#pragma once

#include <optional>
#include <string>

namespace zorvik {

inline constexpr char16_t kDataProtectionModule[] = u"VantorDataProtection.dll";

using DPIsEnabledFn = int();
using DPUnprotectFn = const char16_t*(const char16_t* text, char16_t* buffer, int size);

// Registers the built-in module; again: replaces it with the same entries.
void RegisterDataProtectionModule();

// A stored form deciphered under the site's first key; null when the text is not one.
std::optional<std::u16string> DataProtectionUnprotect(std::u16string_view text);

// The stored form DPUnprotect reads back (tests and configuration tools make values with it).
std::u16string DataProtectionProtect(std::u16string_view text);

}  // namespace zorvik
