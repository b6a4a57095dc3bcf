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

// The same replacement written in pieces, so that a large file needs no whole copy of itself
// in memory: Open, Write as often as needed, then Commit. A writer destroyed (or a write
// failing) before Commit removes its temporary file and leaves the old file untouched.
class AtomicFileWriter {
 public:
  AtomicFileWriter() = default;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  bool Open(const std::filesystem::path& path, std::error_code& error);
  bool Write(std::string_view bytes, std::error_code& error);
  // Flushes the temporary file to disk and renames it over the file. The replaced file's
  // blocks are freed a little later, on the shared DescriptorCloser's thread.
  bool Commit(std::error_code& error);

 private:
  void Discard();
  bool Fail(int failure, std::error_code& error);

  std::filesystem::path m_path;
  std::string m_temp;
  int m_fd = -1;
};

// Appends the file's bytes; returns the errno of the failure (EISDIR for anything but a
// regular file), 0 when the whole file was read.
int ReadWholeFile(const std::filesystem::path& path, std::string& bytes);

// Writes every byte to the descriptor, going on after short writes and interruptions.
// False on an error (errno tells which).
bool WriteAllBytes(int fd, std::string_view bytes);

}  // namespace zorvik
