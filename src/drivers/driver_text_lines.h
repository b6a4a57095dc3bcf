// Line reading shared by the driver files (".tfc", ".QXM", ".msg"): each reader takes a line
// into a fixed buffer, as the stored formats were written for. A longer line keeps what fits
// and its rest is dropped (logged once per line), so one overlong line can never shift the
// lines after it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/text_file.h"

namespace zorvik {

// The next line cut to `bufferSize` - 1 characters; false at the end of the file or when the
// file is not open. A read error throws std::system_error: each file decides what it means.
bool ReadCutLine(CKELStdioFile& file, std::u16string& line, std::size_t bufferSize);

// One line of at most 255 characters read as a decimal number (_wtol); 0 at the end of the
// file or when the file is not open.
int ReadIntLine(CKELStdioFile& file);

// Opens a text file for reading; false (nothing logged) when it does not exist or is a folder.
bool OpenDriverTextFile(CKELStdioFile& file, std::u16string_view path);

// Whether `path` names an existing file that is not a folder (found without regard to case).
bool IsDriverFile(std::u16string_view path);

}  // namespace zorvik
