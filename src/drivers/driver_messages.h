// The texts of driver results. A driver answers every call with a number; its own message
// file ("<prefix>.msg" in the driver folder) and the common file of the serial-communication
// library ("corcomm.msg" in the program's folder) turn those numbers into texts. Codes of the
// common file are kept negated, so a negative result finds the common text for its absolute
// value. The first file and the first line that define a code win.
//
// File form: one "code;text" per line, read as Unicode or ANSI text; at most 1024 characters
// of a line count (the rest of a longer line is dropped, not read as a line of its own); the
// code is read as _wtol reads it (0 without digits); lines without ';' are skipped.
//
// Threads: the map is filled once on the task thread before the hosts exist and only read
// afterwards, so readers need no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "util/wide_string_holder.h"

namespace zorvik {

using DriverMessageMap = std::map<std::int32_t, std::u16string>;

inline constexpr int kDriverMessageLineSize = 1024;
inline constexpr char16_t kCommonMessageFile[] = u"corcomm.msg";

// Adds the entries of one file; false when the file cannot be opened.
bool ParseMessageFile(DriverMessageMap& map, std::u16string_view path, bool negateCodes);

// The driver's file, then the common file, each from the language's subfolder when it holds
// the file, else from the folder itself. `driverPrefix` is the driver's sheet prefix.
void LoadDriverMessages(DriverMessageMap& map, std::u16string_view driverPrefix, std::u16string_view language);

// The code's text, or "Status: <code>" when the map has none (or only an empty text).
void GetDriverMessageText(const DriverMessageMap& map, int code, CWideStringHolder<64>& text);

}  // namespace zorvik
