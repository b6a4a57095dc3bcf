/*
 * Presents a text file as grid records, one per line, and edits it by rewriting it whole. Open
 * builds the separator set and resolves the name, then OpenFile confines the path and opens it;
 * MoveNext reads lines, turns the separators into one character and skips lines the filter
 * rejects. m_lineNumber counts lines, m_recordNumber counts accepted ones, and m_recordLines links
 * the two so that an edit finds its line. An edit reopens the file, which leaves the source before
 * the first record. New file names and separators take effect at the next Open.
 */
#include "datasources/grid_data_source_text_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <system_error>

#include "platform/corelib/client_paths.h"
#include "platform/corelib/corelib.h"
#include "platform/expr/expression_engine.h"
#include "platform/win/confined_path.h"
#include "platform/win/file_search.h"
#include "util/archive.h"
#include "util/atomic_file.h"
#include "util/client_scope.h"
#include "util/diagnostic_log.h"
#include "util/wide_string_holder.h"
#include "util/wide_text.h"

namespace zorvik {

const CRuntimeClass CGridDataSourceTextFile::classCGridDataSourceTextFile{
    "CGridDataSourceTextFile", 0, &CreateRuntimeObject<CGridDataSourceTextFile>};

namespace {

const RuntimeClassRegistration textFileRegistration(CGridDataSourceTextFile::classCGridDataSourceTextFile);

constexpr std::size_t kLineBufferReserve = 16384;

std::u16string Wide(const std::filesystem::path& path) { return Utf8ToUtf16(path.string()); }

// The path with its links and ".." resolved when it lies inside the project folder (not the
// folder itself); false otherwise.
bool ConfineToProject(std::u16string_view path, std::filesystem::path& confined) {
  std::optional<std::filesystem::path> real = ResolveInsideFolder(path, APGetAppPath(), false);
  if (!real) return false;
  confined = std::move(*real);
  return true;
}

// A file that nobody may write: the read-only attribute of the device, kept even for root.
bool HasReadOnlyAttribute(const std::filesystem::path& path) {
  // The mask 0222 covers the write bits of owner, group and others: mode 0444 counts as read-only,
  // 0644 does not. A missing file or a folder gives false.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0222) == 0;
}

}  // namespace

CGridDataSourceTextFile::CGridDataSourceTextFile() { m_lineBuffer.reserve(kLineBufferReserve); }

CGridDataSourceTextFile::~CGridDataSourceTextFile() { CGridDataSourceTextFile::Close(); }

// Reading has to follow the order of writing exactly, since the archive carries no field names:
// version, file name, separator flags, custom separators, read-only setting. A new field belongs
// at the end, behind a higher version.
void CGridDataSourceTextFile::Serialize(CArchive& archive) {
  if (archive.IsStoring()) {
    archive.WriteWord(kArchiveVersion);
    archive.WriteString(m_fileName);
    // Flags are 32 bits wide in memory but one 16-bit word each in the archive, so only the low
    // half is stored.
    for (const std::int32_t flag : m_separatorFlags) archive.WriteWord(static_cast<std::uint16_t>(flag));
    archive.WriteString(m_customSeparators);
    archive.WriteWord(static_cast<std::uint16_t>(m_readOnly));
    return;
  }
  const std::uint16_t version = archive.ReadWord();
  m_fileName = archive.ReadString();
  for (std::int32_t& flag : m_separatorFlags) flag = archive.ReadWord();
  m_customSeparators = archive.ReadString();
  // Version 0 data has no read-only word. Reading one anyway would take bytes that belong to
  // whatever follows, so the setting becomes 0.
  m_readOnly = version >= 1 ? archive.ReadWord() : 0;
}

// The order matters beyond lookup, because FormatRecordLine uses the first character as its
// fallback: with comma and semicolon on, the set is ",;" and the fallback is a comma. The lookup
// tables are not touched here; OpenFile refreshes them.
void CGridDataSourceTextFile::BuildSeparatorSet() {
  m_separatorSet.clear();
  if (m_separatorFlags[kTab]) m_separatorSet.push_back(u'\t');
  if (m_separatorFlags[kBlank]) m_separatorSet.push_back(u' ');
  if (m_separatorFlags[kComma]) m_separatorSet.push_back(u',');
  if (m_separatorFlags[kSemicolon]) m_separatorSet.push_back(u';');
  if (m_separatorFlags[kCustom]) m_separatorSet += m_customSeparators;
}

// Low characters are answered from the table. The others search the set only if it holds a high
// separator at all, so text in other scripts usually costs one test.
bool CGridDataSourceTextFile::IsSeparator(char16_t ch) const {
  if (ch < m_isLowSeparator.size()) return m_isLowSeparator[ch];
  return m_hasHighSeparator && m_separatorSet.find(ch) != std::u16string::npos;
}

void CGridDataSourceTextFile::RefreshSeparatorLookup() {
  m_isLowSeparator.fill(false);
  m_hasHighSeparator = false;
  for (const char16_t ch : m_separatorSet) {
    if (ch < m_isLowSeparator.size())
      m_isLowSeparator[ch] = true;
    else
      m_hasHighSeparator = true;
  }
  // Counts the characters as listed, so a custom separator that repeats a comma uses up a place.
  // An empty set is excluded because front() below needs at least one character.
  m_fewSeparators = !m_separatorSet.empty() && m_separatorSet.size() <= kFewSeparators;
  if (!m_fewSeparators) return;
  // Unused slots repeat the first separator, so they can never match a character outside the set:
  // ",;" becomes ", ; , ,".
  m_separatorList.fill(m_separatorSet.front());
  std::copy(m_separatorSet.begin(), m_separatorSet.end(), m_separatorList.begin());
}

// Replaces one character by one, so the length stays the same. With ",;" as the set and U+00FF as
// the separator character, "a;b,c" becomes three fields split by U+00FF. An empty set leaves the
// text alone.
void CGridDataSourceTextFile::ReplaceSeparators(std::u16string& text) const {
  const char16_t separator = static_cast<char16_t>(m_separatorChar);
  char16_t* const characters = text.data();
  const std::size_t count = text.size();
  if (m_fewSeparators) {
    const auto [a, b, c, d] = m_separatorList;
    for (std::size_t i = 0; i < count; ++i) {
      const char16_t ch = characters[i];
      // The single | evaluates all four comparisons without stopping early, so each character
      // takes the same work.
      characters[i] = ((ch == a) | (ch == b) | (ch == c) | (ch == d)) ? separator : ch;
    }
  } else if (!m_separatorSet.empty()) {
    for (std::size_t i = 0; i < count; ++i)
      if (IsSeparator(characters[i])) characters[i] = separator;
  }
}

bool CGridDataSourceTextFile::Open() {
  BuildSeparatorSet();
  // One element longer than the limit passed below and filled with zeros, which leaves room for a
  // terminator after a name of full length.
  char16_t name[kMaxFileName + 1] = {};
  CVExecuteString(m_fileName.c_str(), name, kMaxFileName, 1);
  CVTrimString(name);
  // The result is kept because MoveFirst, MoveTo, AddRecord and RewriteFile open the file again
  // from it, without evaluating the name a second time.
  m_resolvedPath = APIsAppendAppPath(name) ? APAppPath(std::u16string_view(name)) : std::u16string(name);
  return OpenFile(m_resolvedPath);
}

void CGridDataSourceTextFile::SetFileError(int error) {
  m_fileErrorCause = static_cast<std::int32_t>(FileErrorCauseOf(error));
  m_fileErrorCode = error;
}

bool CGridDataSourceTextFile::OpenAs(const std::filesystem::path& path, OpenMode mode, std::error_code& error) {
  // Opening for writing creates a missing file but keeps the content of an existing one, and holds
  // off other writers for as long as it is open. Reading shuts nobody out.
  const unsigned flags = mode == OpenMode::readWrite
                             ? CKELStdioFile::modeReadWrite | CKELStdioFile::modeCreate | CKELStdioFile::modeNoTruncate |
                                   CKELStdioFile::shareDenyWrite | CKELStdioFile::typeText
                             : CKELStdioFile::modeRead | CKELStdioFile::shareDenyNone | CKELStdioFile::typeText;
  if (!m_file.Open(path, flags, &error)) return false;
  m_openMode = mode;
  return true;
}

bool CGridDataSourceTextFile::OpenFile(const std::u16string& path) {
  m_fileErrorCause = 0;
  m_fileErrorCode = 0;
  // Line numbers noted for the earlier content may no longer fit, so the position and the record
  // list start afresh with each opening.
  m_recordNumber = 0;
  m_lineNumber = 0;
  m_recordLines.clear();
  Close();
  RefreshSeparatorLookup();

  std::filesystem::path confined;
  // A network client's file passes the one confinement of client paths; the project's own
  // sources only have to stay inside the project.
  const bool forClient = CurrentClientId().has_value();
  // An empty text means the path is accepted and confined holds the resolved path; otherwise the
  // text is the reason for the log.
  const std::u16string_view refusal = forClient ? ConfineClientPath(path, ClientPathUse::Any, confined)
                                      : ConfineToProject(path, confined) ? std::u16string_view()
                                                                          : u"it does not lie inside the project folder";
  if (!refusal.empty()) {
    // No system call has failed at this point, so the refusal is recorded as "permission denied"
    // to give callers an error code as well.
    SetFileError(EACCES);
    LogLine(LogLevel::Error, FormatWide(u"Grid text file: \"%s\" is refused: %s", path, refusal));
    return false;
  }
  std::error_code error;
  // Opening for writing creates a missing file: never for a client, which only names files.
  const bool writable = m_readOnly == 0 && !HasReadOnlyAttribute(confined) &&
                        (!forClient || std::filesystem::is_regular_file(confined, error));
  // If opening for writing fails, for instance because the file system forbids it, the file is
  // still opened for reading. m_openMode then makes IsReadOnly true and RewriteFile refuse. When
  // both attempts fail, the error reported is that of the read attempt.
  const bool opened = (writable && OpenAs(confined, OpenMode::readWrite, error)) || OpenAs(confined, OpenMode::read, error);
  if (!opened) {
    SetFileError(error.value());
    LogLine(LogLevel::Error, FormatWide(u"Grid text file: \"%s\" cannot be opened: %s", Wide(confined),
                                        Utf8ToUtf16(error.message())));
    return false;
  }
  m_openedPath = confined;
  // The first line starts at the position the opening left. MoveFirst and EditedContent return
  // here and not to byte 0, so a byte order mark already consumed is not read as text.
  m_dataStart = m_file.GetPosition();
  return true;
}

bool CGridDataSourceTextFile::IsOpen() { return m_file.IsOpen(); }

void CGridDataSourceTextFile::Close() {
  m_file.Close();
  m_openMode = OpenMode::closed;
}

bool CGridDataSourceTextFile::CanEditRecords() { return m_readOnly == 0; }

// Column names and types are collected at the time of the call, so the columns must be added
// first. Their order has to match the order of the fields in a line. The position does not change:
// records already passed are not checked again until MoveFirst.
bool CGridDataSourceTextFile::Query(std::u16string_view filter) {
  CGridDataSource::Query(filter);
  std::vector<std::u16string> names;
  std::vector<std::uint16_t> types;
  names.reserve(m_columns.size());
  types.reserve(m_columns.size());
  for (const auto& column : m_columns) {
    names.push_back(column->m_name);
    types.push_back(static_cast<std::uint16_t>(column->m_type));
  }
  if (m_filter.SetExpression(names, types, filter, u"[]")) return true;
  LogLine(LogLevel::Error, FormatWide(u"Grid text file: the filter \"%s\" does not parse: %s", std::u16string(filter),
                                      m_filter.GetErrorText()));
  return false;
}

bool CGridDataSourceTextFile::MoveFirst() {
  if (!IsOpen() && !OpenFile(m_resolvedPath)) return false;
  // m_recordLines is kept, since MoveNext overwrites its entries one by one as the records are
  // found again.
  m_file.Seek(static_cast<std::int64_t>(m_dataStart), CKELStdioFile::begin);
  m_recordNumber = 0;
  m_lineNumber = 0;
  return MoveNext();
}

bool CGridDataSourceTextFile::MoveNext() {
  if (!IsOpen()) return false;
  const char16_t separator = static_cast<char16_t>(m_separatorChar);
  try {
    // Repeats until a line passes the filter. A rejected line raises m_lineNumber but not
    // m_recordNumber.
    for (;;) {
      if (!m_file.ReadString(m_recordText)) return false;
      ++m_lineNumber;
      ReplaceSeparators(m_recordText);
      m_fields.clear();
      // Fields are cut only when there is a filter to use them. They are views into m_recordText
      // and hold only until the next line is read.
      if (!m_filterText.empty() && !m_recordText.empty()) {
        const std::u16string_view line(m_recordText);
        std::size_t start = 0;
        // Stops at the end of the line, so a trailing separator adds no empty field: "a,,b," gives
        // "a", "" and "b".
        while (start < line.size()) {
          const std::size_t end = std::min(line.find(separator, start), line.size());
          m_fields.push_back(line.substr(start, end - start));
          start = end + 1;
        }
      }
      if (!m_filter.Evaluate(std::span<const std::u16string_view>(m_fields))) continue;
      const auto index = static_cast<std::size_t>(m_recordNumber);
      if (index < m_recordLines.size())
        m_recordLines[index] = m_lineNumber;
      else
        m_recordLines.push_back(m_lineNumber);
      ++m_recordNumber;
      return true;
    }
  } catch (const std::system_error& failure) {
    LogLine(LogLevel::Error, FormatWide(u"Grid text file: \"%s\" cannot be read: %s", Wide(m_openedPath),
                                        Utf8ToUtf16(failure.code().message())));
    return false;
  }
}

// Records count from 1. The file is read forwards only, so going from record 5 to 3 restarts at
// record 1 and steps twice. The comparison is unsigned: -1 becomes 4294967295, which reads to the
// end of the file and returns false.
bool CGridDataSourceTextFile::MoveTo(std::int32_t record) {
  if (!IsOpen() && !OpenFile(m_resolvedPath)) return false;
  const auto wanted = static_cast<std::uint32_t>(record);
  if (wanted == static_cast<std::uint32_t>(m_recordNumber)) return true;
  if (wanted < static_cast<std::uint32_t>(m_recordNumber)) MoveFirst();
  while (static_cast<std::uint32_t>(m_recordNumber) < wanted)
    if (!MoveNext()) return false;
  return true;
}

// The size does not include the terminator, so the buffer needs size + 1 characters: a buffer of
// 64 is passed with 63. A longer record is cut.
int CGridDataSourceTextFile::GetRecordText(char16_t* buffer, int size) {
  if (buffer == nullptr) return 0;
  buffer[0] = u'\0';
  if (!IsOpen() || size <= 0) return 0;
  const std::size_t count = std::min(static_cast<std::size_t>(size), m_recordText.size());
  std::copy_n(m_recordText.data(), count, buffer);
  buffer[count] = u'\0';
  return static_cast<int>(count);
}

// A source of another class has none of these settings and changes nothing. The read-only setting
// is left out here and copied by CopyFrom.
void CGridDataSourceTextFile::CopySettings(const CGridDataSource& other) {
  const auto* from = dynamic_cast<const CGridDataSourceTextFile*>(&other);
  if (from == nullptr) return;
  m_fileName = from->m_fileName;
  m_separatorFlags = from->m_separatorFlags;
  m_customSeparators = from->m_customSeparators;
}

CGridDataSource* CGridDataSourceTextFile::CopyFrom(const CGridDataSource& other) {
  CGridDataSource::CopyFrom(other);
  CopySettings(other);
  if (const auto* from = dynamic_cast<const CGridDataSourceTextFile*>(&other)) m_readOnly = from->m_readOnly;
  return this;
}

void CGridDataSourceTextFile::SetFileName(std::u16string_view fileName) { m_fileName.assign(fileName); }
void CGridDataSourceTextFile::SetReadOnly(std::int32_t readOnly) { m_readOnly = readOnly; }

// The setting decides first, then the mode the open file really got. With the file closed only its
// attribute is left to ask, and a path outside the project counts as not read-only.
bool CGridDataSourceTextFile::IsReadOnly() {
  if (m_readOnly != 0) return true;
  if (IsOpen()) return m_openMode != OpenMode::readWrite;
  std::filesystem::path confined;
  return ConfineToProject(m_resolvedPath, confined) && HasReadOnlyAttribute(confined);
}

// Undoes ReplaceSeparators by taking the original separators from the template line in order. With
// tab and comma as the set, template "a\tb,c" and a record of four fields x, y, z, w, the result
// is x, tab, y, comma, z, and then the fallback tab before w.
std::u16string CGridDataSourceTextFile::FormatRecordLine(std::u16string_view templateLine,
                                                         std::u16string_view record) const {
  const char16_t separator = static_cast<char16_t>(m_separatorChar);
  const char16_t fallback = m_separatorSet.empty() ? u',' : m_separatorSet.front();
  std::u16string line;
  line.reserve(record.size());
  for (const char16_t ch : record) {
    if (ch != separator) {
      line.push_back(ch);
      continue;
    }
    const std::size_t at = templateLine.find_first_of(m_separatorSet);
    if (at == std::u16string_view::npos) {
      line.push_back(fallback);
      // Once the template has run out, it is emptied so that the remaining separators all use the
      // fallback.
      templateLine = {};
    } else {
      line.push_back(templateLine[at]);
      templateLine.remove_prefix(at + 1);
    }
  }
  return line;
}

bool CGridDataSourceTextFile::AddRecord(std::u16string_view record) {
  if (m_readOnly != 0) return false;
  if (!IsOpen() && !OpenFile(m_resolvedPath)) return false;
  return RewriteFile(Edit::add, record);
}

// Needs a current record. Each rewrite resets the record number to 0, so a second deletion fails
// until the source has been moved to a record again.
bool CGridDataSourceTextFile::DeleteRecord() {
  if (m_readOnly != 0 || !IsOpen() || m_recordNumber < 1) return false;
  return RewriteFile(Edit::remove, {});
}

bool CGridDataSourceTextFile::UpdateRecord(std::u16string_view record) {
  if (m_readOnly != 0 || !IsOpen() || m_recordNumber < 1) return false;
  return RewriteFile(Edit::update, record);
}

bool CGridDataSourceTextFile::EditedContent(Edit edit, std::u16string_view record, std::string& bytes) {
  if (m_file.IsUnicode()) bytes.append("\xFF\xFE");
  const std::int32_t changed =
      edit == Edit::add ? 0 : m_recordLines[static_cast<std::size_t>(m_recordNumber) - 1];
  bool replaced = false;
  try {
    m_file.Seek(static_cast<std::int64_t>(m_dataStart), CKELStdioFile::begin);
    for (std::int32_t line = 1; m_file.ReadString(m_lineBuffer); ++line) {
      if (line == changed && edit == Edit::remove) continue;
      if (line == changed && edit == Edit::update) {
        m_lineBuffer = FormatRecordLine(m_lineBuffer, record);
        replaced = true;
      }
      // Each line gets its end back, so a last line that had none gains one and an added record
      // starts on its own line.
      m_lineBuffer.push_back(u'\n');
      m_file.EncodeString(bytes, m_lineBuffer);
    }
  } catch (const std::system_error& failure) {
    LogLine(LogLevel::Error, FormatWide(u"Grid text file: \"%s\" cannot be read: %s", Wide(m_openedPath),
                                        Utf8ToUtf16(failure.code().message())));
    return false;
  }
  // An update whose line was not reached, because the file has become shorter, is appended and not
  // lost. The empty template makes every separator the fallback.
  if (edit == Edit::add || (edit == Edit::update && !replaced))
    m_file.EncodeString(bytes, FormatRecordLine({}, record) + u'\n');
  return true;
}

// The new content replaces the file in one rename while the old one is still open and locked,
// so no other writer slips in between and a failure leaves the old file whole.
bool CGridDataSourceTextFile::RewriteFile(Edit edit, std::u16string_view record) {
  if (m_openMode != OpenMode::readWrite) return false;
  std::string bytes;
  bool written = EditedContent(edit, record, bytes);
  if (written) {
    std::error_code error;
    written = WriteFileAtomically(m_openedPath, bytes, error);
    if (!written)
      LogLine(LogLevel::Error, FormatWide(u"Grid text file: \"%s\" cannot be rewritten, it is left as it was: %s",
                                          Wide(m_openedPath), Utf8ToUtf16(error.message())));
  }
  // Reopens after a failure too, because building the content has moved the read position, and
  // after the rename the old handle still refers to the replaced file. False can therefore also
  // mean that the content was written but the file could not be opened again.
  const bool reopened = OpenFile(m_resolvedPath);
  return written && reopened;
}

void CGridDataSourceTextFile::ReadSettings(CByteBuffer& settings) {
  CWideStringHolder<64> text;
  bool whole = settings.ReadString(text);
  m_fileName.assign(text.view());
  // The read stands to the left of &&, so it is made even after an earlier one has failed.
  for (std::int32_t& flag : m_separatorFlags) whole = settings.ReadInt32(flag) && whole;
  whole = settings.ReadString(text) && whole;
  m_customSeparators.assign(text.view());
  whole = settings.ReadInt32(m_readOnly) && whole;
  if (!whole) LogLine(LogLevel::Error, u"Grid text file: the settings stream ends early; the missing settings are kept");
}

void CGridDataSourceTextFile::ReadSettingsText(std::u16string_view settings, CTextTokenizer& tokenizer) {
  tokenizer.StartOrContinue(settings.substr(0, std::min(settings.size(), kMaxSettingsText)));
  // A missing token and a lone carriage return, as left at the end of a settings line, both count
  // as empty text.
  const auto text = [](std::optional<std::u16string_view> token) {
    return !token || *token == u"\r" ? std::u16string() : std::u16string(*token);
  };
  m_fileName = text(tokenizer.Next());
  for (std::int32_t& flag : m_separatorFlags) flag = tokenizer.NextInt();
  // A bar normally ends a token. This one is read with a different delimiter set so that a bar can
  // itself be a custom separator.
  m_customSeparators = text(tokenizer.Next(CTextTokenizer::kDelimitersKeepingBar));
  m_readOnly = tokenizer.NextInt();
}

}  // namespace zorvik
