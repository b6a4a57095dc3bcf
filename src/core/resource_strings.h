// The program's texts by resource string id: one English table in the source, overridden by
// the string table file of the culture chosen at start-up.
//
// String table file (one per culture; a translator writes it):
// - Named after the program file: its name without a "dll", "exe" or "ocx" extension (which
//   then follows as "-" + extension), then "-mui.txt": "zorvik-mui.txt" for "zorvik",
//   "Run-exe-mui.txt" for "Run.exe".
// - It lies in the program's folder, in the subfolder of the culture ("de-CH") or of its
//   nearest parent culture ("de"), or, without such a subfolder, in the program's folder.
// - UTF-16LE when it starts with FF FE, else UTF-8 (a leading EF BB BF is skipped).
// - One "id=text" per line, id in decimal. The text is everything after the first '=', blanks
//   included; "\n", "\t" and "\\" in it stand for a line break, a tab and a backslash.
//   Empty lines and lines starting with '#' are skipped. An id the English table does not
//   have, or a line of another form, is logged and skipped; the other lines still count.
//
// Thread-safe: the table is switched whole, so a reader sees the old or the new table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik {

// The text of a resource string in the language in force; the empty text, with a log line,
// for an id that no table has.
std::u16string LoadResourceString(std::uint32_t id);

// The English text of the program itself; empty for an unknown id.
std::u16string_view EnglishResourceString(std::uint32_t id);

// Makes the string table of `culture` the one in force, or the English table when the culture
// is "en-US", has no file, or is not a culture name of the culture table (logged: the name
// becomes part of a path). `programFile` is the path of the program file, whose folder and
// name give the file's place and name. Returns the path of the loaded file, or empty when the
// English table is in force.
std::u16string LoadLanguageResourceDll(std::u16string_view culture,
                                       std::u16string_view programFile);

// Puts the English table back in force (the release at exit).
void FreeLanguageResource();

}  // namespace zorvik
