/*
 * Reads script worksheet files and the combined global script file into plain members that the
 * caller uses afterwards. Both paths open the file through the same retry helper, take the header
 * line by line, and hand what follows to ReadRemainingText, which depends on the position the line
 * reads left behind. A worksheet in the combined form is the exception: its source is cut from the
 * deciphered lines already in memory. I/O exceptions are caught and logged here, so callers see
 * them as a false result. Line numbers are tracked along the way, so that a position in a script
 * can be traced back to its file.
 */
#include "logic/script_files.h"

#include <algorithm>
#include <system_error>

#include "platform/win/file_search.h"
#include "platform/win/wait.h"
#include "util/data_protection_settings.h"
#include "util/diagnostic_log.h"
#include "util/scrambled_text_file.h"
#include "util/split_quoted_text.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {

constexpr int kOpenRetries = 5;
constexpr std::uint32_t kOpenRetryMs = 100;
// Only this much of a line is split into header fields.
constexpr std::size_t kHeaderSplitChars = 2048;
// The combined form's source starts after this many line feeds of the whole text.
constexpr int kCombinedSourceLineFeeds = 8;
constexpr unsigned kReadDenyWrite = CKELStdioFile::modeRead | CKELStdioFile::shareDenyWrite;

// Opens through `open` (true when opened), again up to five times 100 ms apart; `error` holds
// the last attempt's failure.
template <typename Open>
bool OpenWithRetries(Open&& open, std::error_code& error) {
  // The first attempt runs at once and each retry sleeps before it, so a file that never opens
  // costs six attempts and 500 ms, with no wait after the last.
  if (open(error)) return true;
  for (int retry = 0; retry < kOpenRetries; ++retry) {
    SleepFor(kOpenRetryMs);
    if (open(error)) return true;
  }
  return false;
}

void LogOpenFailure(std::u16string_view path, const std::error_code& error) {
  LogLine(LogLevel::Error, FormatWide(u"Script file %s cannot be opened (tried %d times): %hs", path,
                                      kOpenRetries + 1, error.message()));
}

void LogOddLength(std::u16string_view path) {
  LogLine(LogLevel::Error, FormatWide(u"Script file %s: its text after the header has an odd number of bytes, "
                                      u"which is no UTF-16 text; the file is not loaded",
                                      path));
}

// A line of the combined form: a form feed that follows a line feed.
bool HoldsCombinedForm(std::u16string_view line) { return line.find(u"\n\f") != std::u16string_view::npos; }

// Appends the fields of a header line, and to `lines` the line each begins on: a line of the
// combined form holds several, one per line feed, and the file's own line ends count too, so
// that the lines are those of the deciphered text. `nextLine` is the line `line` begins on and
// becomes the line after it.
void AppendHeaderFields(std::u16string_view line, std::vector<std::u16string>& fields, std::vector<int>& lines,
                        int& nextLine) {
  const int first = nextLine;
  // Counts the line feeds inside the line plus its own end: a line that begins on 1 and holds two
  // line feeds makes the next one begin on 4.
  nextLine += static_cast<int>(CountLineFeeds(line)) + 1;
  // A line without a line feed is one field with its quotes kept. A lone line feed also lands here
  // and gives an empty field, so that later fields keep their index.
  if (line.find(u'\n') == std::u16string_view::npos || line.size() < 2) {
    std::u16string field(line);
    std::erase(field, u'\n');
    fields.push_back(std::move(field));
    lines.push_back(first);
    return;
  }
  std::vector<std::u16string> pieces;
  SplitQuotedText(line.substr(0, kHeaderSplitChars), pieces, u'\n', true);
  int at = first;
  for (std::u16string& piece : pieces) {
    lines.push_back(at);
    at += static_cast<int>(CountLineFeeds(piece)) + 1;
    fields.push_back(std::move(piece));
  }
}

// The text after its first `count` line feeds; empty when it has fewer.
std::u16string_view AfterLineFeeds(std::u16string_view text, int count) {
  std::size_t at = 0;
  for (int i = 0; i < count; ++i) {
    const std::size_t found = text.find(u'\n', at);
    if (found == std::u16string_view::npos) return {};
    at = found + 1;
  }
  return text.substr(at);
}

// Drops the one-character mark in front of a field, so "ETank > 1" gives "Tank > 1"; a missing
// field stays empty.
std::u16string WithoutFirstCharacter(std::u16string_view text) {
  return text.empty() ? std::u16string() : std::u16string(text.substr(1));
}

}  // namespace

std::size_t CountLineFeeds(std::u16string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), u'\n'));
}

bool ReadRemainingText(CKELStdioFile& file, std::u16string& out) {
  out.clear();
  const std::uint64_t length = file.GetLength();
  const std::uint64_t position = file.GetPosition();
  if (position >= length) return true;
  // Only the scrambled file type can say whether its bytes need decoding, and a plain
  // CKELStdioFile must be accepted here as well, hence the cast at run time.
  const auto* scrambledFile = dynamic_cast<const CScrambledTextFile*>(&file);
  const bool scrambled = scrambledFile != nullptr && scrambledFile->IsScrambled();
  const bool utf16 = scrambled || file.IsUnicode();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length - position));
  // Checked on the byte count before anything is read, so a refused file leaves the output empty.
  if (utf16 && bytes.size() % 2 != 0) return false;
  // A read may deliver fewer bytes than asked for; the buffer shrinks to what came, so no zero
  // filling ends up in the text.
  bytes.resize(file.Read(bytes.data(), bytes.size()));
  if (!utf16) {
    out = Cp1252ToUtf16(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return true;
  }
  if (scrambled) CByteScrambler().Decode(bytes, bytes);
  out.resize(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return true;
}

// --- Script worksheet files -------------------------------------------------------------

CScriptSheetFile::CScriptSheetFile(std::u16string_view password) { SetPassword(password); }

// The result falls into three cases: a password that is neither empty, built-in nor derived is
// kept; the built-in one is kept too; an empty or derived one becomes the derived form. ReadFile
// passes the result to the open call, so this must run first, as the constructor sees to.
void CScriptSheetFile::SetPassword(std::u16string_view password) {
  const std::u16string builtIn = GetDataProtectionSettings()->configScriptPassword;
  const std::u16string derived = GetConfigScriptPassword();
  if (!password.empty() && password != builtIn && password != derived) {
    m_password = password;
  } else if (password != builtIn) {
    m_password = derived;
  } else {
    m_password = password;
  }
}

std::u16string CScriptSheetFile::FallbackPath(std::u16string_view path) {
  const std::size_t dot = path.rfind(u'.');
  if (dot == std::u16string_view::npos || dot == 0) return std::u16string(path) + u"gic";
  return std::u16string(path.substr(0, dot + 1)) + u"gic";
}

bool CScriptSheetFile::Read(std::u16string_view path) {
  if (ReadFile(path, false)) return true;
  // The initial section name doubles as the mark for "no section read yet". ReadOpenedFile
  // overwrites it even when it fails later, so a file that got that far is not replaced by its
  // fallback. The mark is not set back here, so an object that has read another section no longer
  // falls back.
  if (m_section != u"gscript") return false;
  const std::u16string fallback = FallbackPath(path);
  if (ReadFile(fallback, true)) return true;
  LogLine(LogLevel::Error, FormatWide(u"Script file %s cannot be read, nor its fallback %s", path, fallback));
  return false;
}

bool CScriptSheetFile::ReadFile(std::u16string_view path, bool fallback) {
  if (path.empty()) return false;
  const std::filesystem::path resolved = ResolvePathNoCase(path);
  // A missing file returns at once, without retries and without a log line of its own; the retries
  // are for a file that exists but will not open.
  if (!CKELStdioFile::IsExistingFile(resolved)) return false;
  CProtectedFile file;
  std::error_code error;
  if (!OpenWithRetries([&](std::error_code& e) { return file.Open(resolved, kReadDenyWrite, m_password, &e); },
                       error)) {
    LogOpenFailure(path, error);
    return false;
  }
  if (fallback) LogLine(LogLevel::Warning, FormatWide(u"Script file %s is read in place of its worksheet", path));
  // Line reads and ReadRemainingText may throw on I/O errors; members filled before the throw keep
  // their values.
  try {
    return ReadOpenedFile(file, path);
  } catch (const std::system_error& failure) {
    LogLine(LogLevel::Error, FormatWide(u"Script file %s cannot be read: %hs", path, failure.what()));
    return false;
  }
}

bool CScriptSheetFile::ReadOpenedFile(CProtectedFile& file, std::u16string_view path) {
  std::u16string whole;
  std::vector<std::u16string> fields;
  std::vector<int> fieldLines;
  int nextLine = 1;
  int languageLine = 0;
  bool combined = false;
  std::u16string line;
  // The qualified call takes the line as the base class reads it, and deciphering is done below,
  // where a failure can be logged with its line number and end the header without losing the
  // fields already read.
  for (int number = 1; file.CKELStdioFile::ReadString(line); ++number) {
    if (file.IsEnciphered() && !file.DecryptLine(line)) {
      LogLine(LogLevel::Error, FormatWide(u"Script file %s: line %d cannot be deciphered; the header ends there",
                                          path, number));
      break;
    }
    whole += line;
    combined = combined || HoldsCombinedForm(line);
    // A form feed in front marks the language line and ends a plain header. In the combined form
    // it stands inside a longer line, so the loop goes on to the end of the file.
    if (!line.empty() && line.front() == u'\f') {
      m_language = line.substr(1);
      languageLine = nextLine;
      break;
    }
    AppendHeaderFields(line, fields, fieldLines, nextLine);
  }
  // Gives an empty view for an index the header did not reach, so a short file needs no checks
  // below. The views point into the fields, which must not change from here on.
  const auto field = [&fields](std::size_t index) {
    return index < fields.size() ? std::u16string_view(fields[index]) : std::u16string_view();
  };
  m_field0 = field(0);
  m_section = field(1);
  std::vector<std::u16string> numbers;
  SplitQuotedText(field(2), numbers, u'|', false);
  if (numbers.size() < 2) {
    LogLine(LogLevel::Error, FormatWide(u"Script file %s: its third line \"%s\" does not hold two numbers "
                                        u"separated by \"|\"; the file is not loaded",
                                        path, field(2)));
    file.Close();
    return false;
  }
  m_execution = WithoutFirstCharacter(field(4));
  m_executionLine = fieldLines.size() > 4 ? fieldLines[4] : 0;
  m_readPath = path;
  if (combined) {
    m_language = WithoutFirstCharacter(field(5));
    // Seven line feeds precede the first source line and the eighth ends it. That line comes from
    // the fields, the rest from the whole text, because the fields cover only the first 2048
    // characters of a line.
    m_source = std::u16string(field(7)) + u"\n" + std::u16string(AfterLineFeeds(whole, kCombinedSourceLineFeeds));
    // Removes the line feed just added when nothing follows the first line, or else one at the end
    // of the text. The string holds at least that line feed, so back() has a character to look at.
    if (m_source.back() == u'\n') m_source.pop_back();
    m_sourceLine = fieldLines.size() > 7 ? fieldLines[7] : 0;
  } else {
    // The language line, then a line the task skips.
    m_sourceLine = languageLine > 0 ? languageLine + 2 : 0;
    std::u16string skipped;
    file.CKELStdioFile::ReadString(skipped);
    if (!ReadRemainingText(file, m_source)) {
      LogOddLength(path);
      file.Close();
      return false;
    }
  }
  file.Close();
  return true;
}

// --- The run-time global script file ----------------------------------------------------

bool CGlobalScriptFiles::SetProjectFolder(std::u16string_view folder) {
  if (folder.empty()) return false;
  m_projectFolder = folder;
  if (m_projectFolder.back() != u'\\' && m_projectFolder.back() != u'/') m_projectFolder.push_back(u'\\');
  return true;
}

std::u16string CGlobalScriptFiles::GetFilePath() const {
  return m_projectFolder + u"Config\\" + std::u16string(kGlobalScriptFileName);
}

void CGlobalScriptFiles::Reset() {
  m_text.clear();
  m_fileStarts.clear();
  m_filePaths.clear();
  m_lineCounter = 1;
}

bool CGlobalScriptFiles::Read() {
  Reset();
  const std::u16string path = GetFilePath();
  CScrambledTextFile file(true);
  std::error_code error;
  if (!OpenWithRetries(
          [&](std::error_code& e) { return file.Open(ResolvePathNoCase(path), kReadDenyWrite, &e); }, error)) {
    LogOpenFailure(path, error);
    return false;
  }
  // Clears whatever was read so far, so a header that breaks off halfway leaves no partial list
  // behind.
  const auto fail = [&](std::u16string_view why) {
    LogLine(LogLevel::Error, FormatWide(u"Script file %s: %s; the global procedures are not loaded", path, why));
    Reset();
    return false;
  };
  try {
    std::u16string line;
    // The first call passes over the line the reader skips, the second leaves the number of files
    // in the variable.
    if (!file.ReadString(line) || !file.ReadString(line)) return fail(u"the file ends before its number of files");
    const std::int32_t count = WideAtol(line);
    if (count < 1) return true;
    for (std::int32_t i = 0; i < count; ++i) {
      if (!file.ReadString(line)) return fail(FormatWide(u"the file ends before the first line of file %d", i + 1));
      const std::int32_t start = WideAtol(line);
      if (!file.ReadString(line)) return fail(FormatWide(u"the file ends before the path of file %d", i + 1));
      // Both lists grow only after both lines were read, which keeps them parallel; MapLine uses
      // one index for the two.
      m_fileStarts.push_back(start);
      m_filePaths.push_back(line);
    }
    if (!file.ReadString(line)) return fail(u"the file ends before its line counter");
    m_lineCounter = WideAtol(line);
    if (!ReadRemainingText(file, m_text)) {
      LogOddLength(path);
      Reset();
      return false;
    }
    return true;
  } catch (const std::system_error& failure) {
    return fail(FormatWide(u"cannot be read: %hs", failure.what()));
  }
}

void CGlobalScriptFiles::MapLine(std::u16string& name, std::int32_t& line) const {
  std::size_t found = m_fileStarts.size();
  for (std::size_t j = 0; j < m_fileStarts.size(); ++j)
    if (m_fileStarts[j] <= line) found = j;
  if (found == m_fileStarts.size()) {
    name = kGlobalScriptDefaultName;
    return;
  }
  line = line - m_fileStarts[found] + 1;
  const std::u16string& path = m_filePaths[found];
  const std::size_t backslash = path.rfind(u'\\');
  name = backslash != std::u16string::npos && backslash >= 2 ? path.substr(backslash + 1) : path;
}

}  // namespace zorvik
