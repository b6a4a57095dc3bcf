// Cultures: the LCID-to-name table, the culture the program runs in, and the program's folder
// where "Zorvik.ini" lives.
//
// A culture name later becomes part of a file path (the per-culture string table), so only
// names of the table are ever accepted as cultures: IsKnownCultureName is the gate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik {

// The culture name of a Windows LCID (neutral cultures under their primary language id,
// specific ones under their full LCID); the empty text for an LCID not in the table.
std::u16string_view CultureTable(std::uint32_t lcid);

// The LCID of a culture name of the table, compared without regard to case; 0 when unknown.
std::uint32_t CultureLcid(std::u16string_view name);

// Whether the name is one of the table's culture names (without regard to case).
bool IsKnownCultureName(std::u16string_view name);

// The user's default LCID, from the locale of the environment (LC_ALL, LC_MESSAGES, LANG, in
// that order, as the C library chooses them): "de_CH.UTF-8" is 0x0807. A locale whose region
// is not in the table gives its language's neutral culture; "C", "POSIX" or no locale gives
// 0x0409 (en-US); a language not in the table gives 0.
std::uint32_t GetUserDefaultLCID();

// The program's folder, ending with '/': where "Zorvik.ini" and the culture folders lie.
std::u16string GetModuleFolder();

// The culture of the program: [Language] CultureName of the ini file (not read when the path
// is empty), else the culture of `userDefaultLcid`. At most 254 characters.
std::u16string GetCultureName(std::u16string_view iniPath,
                              std::uint32_t userDefaultLcid = GetUserDefaultLCID());

}  // namespace zorvik
