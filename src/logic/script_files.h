// The project's script files as the script task reads them at start: the script worksheet
// files (task scripts and the start-up script, plain or in a protected file) and the run-time
// global script file (scrambled text that combines the global procedures of several files).
//
// Both readers open their file with five retries 100 ms apart on the platform clock, for a
// file that another program still holds. Every failure writes one log line naming the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/protected_file.h"
#include "util/text_file.h"

namespace zorvik {

inline constexpr std::u16string_view kDefaultScriptLanguage = u"VBScript";
inline constexpr std::u16string_view kGlobalScriptFileName = u"scriptrt.rtgql";
// The name errors in the global procedures carry when the global file names no file.
inline constexpr std::u16string_view kGlobalScriptDefaultName = u"scriptglobal.gql";

std::size_t CountLineFeeds(std::u16string_view text);

// The rest of `file` from its logical position (just after the last line read) as one text:
// UTF-16 for a Unicode file, decoded first for a scrambled one (scrambled files are UTF-16
// whatever their first bytes say), Windows-1252 for an 8-bit file. False, with `out` empty,
// when a UTF-16 rest has an odd number of bytes. I/O errors throw std::system_error.
bool ReadRemainingText(CKELStdioFile& file, std::u16string& out);

// One script worksheet file while it is read.
//
// Lines of both forms: 1 the first header line, 2 the section name, 3 at least two numbers
// separated by "|", 4 a line the task skips, 5 one leading character and the execution
// expression, 6 a form feed and the language, 7 skipped, then the source. The plain form has
// one file line each; the combined form (the usual form of a protected file) holds them in one
// deciphered text, recognised by a form feed right after a line feed.
class CScriptSheetFile {
 public:
  explicit CScriptSheetFile(std::u16string_view password);

  // Chooses the password from the one the file's protection header names (empty for a plain
  // file): a password of its own stands; the configuration-script password, built in or
  // derived, is read with its derived form, except that the built-in one stands as it is.
  void SetPassword(std::u16string_view password);

  // ReadFile of the path; when that fails before the section line was read, ReadFile of the
  // path's "gic" fallback (FallbackPath) decides.
  bool Read(std::u16string_view path);
  // False for an empty path, a missing file or a folder, a file that does not open within the
  // retries, a third line with fewer than two "|" parts, or an odd byte count after the
  // header of a UTF-16 file. `fallback` only marks the read of a fallback file in the log.
  bool ReadFile(std::u16string_view path, bool fallback);

  // Everything after the path's last dot replaced by "gic"; "gic" appended to the whole path
  // when it has no dot or its last dot is its first character.
  static std::u16string FallbackPath(std::u16string_view path);

  std::u16string m_field0;
  std::u16string m_section = u"gscript";
  std::u16string m_execution;
  std::u16string m_source;
  std::u16string m_language = std::u16string(kDefaultScriptLanguage);
  std::u16string m_password;
  // Where the execution expression stands: the file read (the fallback's when that was read)
  // and its line (0 when the file had no such line); lines as the combined form counts them.
  std::u16string m_readPath;
  int m_executionLine = 0;
  // The line of the file the source's first line stands on (0 when unknown).
  int m_sourceLine = 0;

 private:
  bool ReadOpenedFile(CProtectedFile& file, std::u16string_view path);
};

// The run-time global script file of the project ("Config\scriptrt.rtgql"), scrambled:
// a line the reader skips, the number of combined files n, then per file its first line in
// the global procedures and its path, then a line counter, then the procedures' text.
class CGlobalScriptFiles {
 public:
  // False for an empty folder. The folder is kept with a separator at its end.
  bool SetProjectFolder(std::u16string_view folder);
  std::u16string GetFilePath() const;
  void Reset();
  // False when the file does not open within the retries, a header line is missing, or the
  // text after the header has an odd byte count; n < 1 gives no files and an empty text.
  bool Read();
  // Turns a line of the global procedures into the file it came from and its line there:
  // the last file starting at or before it, counted from 1 in that file, named by the part of
  // its path after the last backslash when that backslash stands at position 2 or later.
  // Without such a file the name is "scriptglobal.gql" and the line stays.
  void MapLine(std::u16string& name, std::int32_t& line) const;

  std::u16string m_projectFolder;
  std::u16string m_text;
  std::int32_t m_lineCounter = 1;
  std::vector<std::int32_t> m_fileStarts;
  std::vector<std::u16string> m_filePaths;
};

}  // namespace zorvik
