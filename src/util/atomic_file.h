// Whole files: the replacement that a crash cannot tear (the new content goes to a temporary
// file in the same folder, is flushed to disk and then renamed over the old file, so a reader
// sees either the old or the new file, never a mix), and the read of a file in one go.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zorvik {

// Creates missing parent folders. An existing file keeps its permission bits; a new one gets
// 0666 less the umask, as an ordinary create would. On failure the old file is untouched,
// no temporary file is left and `error` tells why.
bool WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         std::error_code& error);

// Appends the file's bytes; returns the errno of the failure (EISDIR for anything but a
// regular file), 0 when the whole file was read.
int ReadWholeFile(const std::filesystem::path& path, std::string& bytes);

// Writes every byte to the descriptor, going on after short writes and interruptions.
// False on an error (errno tells which).
bool WriteAllBytes(int fd, std::string_view bytes);

}  // namespace zorvik
