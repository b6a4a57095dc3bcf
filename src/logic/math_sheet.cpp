// The math worksheets and compiled math files: counting and reading the worksheets, the
// out-of-date test, compiling a group into its compiled file, and loading the compiled files
// into the group arrays.
#include "logic/math_sheet.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "core/zorvik_app.h"
#include "logic/math_task.h"
#include "platform/corelib/corelib.h"
#include "platform/expr/expression_engine.h"
#include "platform/win/file_search.h"
#include "util/atomic_file.h"
#include "util/diagnostic_log.h"
#include "util/little_endian.h"
#include "util/text_file.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

constexpr char16_t kDatabaseFile[] = u"tagl.txt";
constexpr int kLengthWordSize = 2;
// A tag key is stored as tag, index, member, field and extra, one word each, which makes 10 bytes.
constexpr int kKeyWords = 5;

// The bytes of a compiled file, read field by field; every read fails once the bytes end.
class CompiledMathBytes {
 public:
  // Only a view is kept, so the bytes must outlive the reader.
  explicit CompiledMathBytes(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

  bool Word(std::uint16_t& value) {
    // The subtraction cannot wrap, because the position moves only after a check and so never
    // passes the end.
    if (m_bytes.size() - m_at < kLengthWordSize) return false;
    value = static_cast<std::uint16_t>(GetLittleEndian(m_bytes.data() + m_at, kLengthWordSize));
    m_at += kLengthWordSize;
    return true;
  }
  bool Key(TagAddressKey& key) {
    std::uint16_t words[kKeyWords];
    // The key is filled in only after all five words have been read, so a file cut within a key
    // leaves it untouched.
    for (std::uint16_t& word : words)
      if (!Word(word)) return false;
    key.tag = words[0];
    // The index is signed: a stored 0xFFFF is read as -1.
    key.index = static_cast<std::int16_t>(words[1]);
    key.member = words[2];
    key.field = words[3];
    key.extra = words[4];
    return true;
  }
  // A code block of 2 to `maximum` bytes, its length word first.
  MathCode Code(int maximum) {
    std::uint16_t length = 0;
    // The length counts its own two bytes: a length of 5 means that 3 more follow. A length
    // outside the limits is refused before anything is allocated.
    if (!Word(length) || length < kLengthWordSize || length > maximum) return nullptr;
    const std::size_t rest = length - kLengthWordSize;
    if (m_bytes.size() - m_at < rest) return nullptr;
    MathCode code(new std::uint8_t[length]);
    // The length word is put back in front, so the block in memory has the same layout as in the
    // file.
    PutLittleEndian(code.get(), length, kLengthWordSize);
    std::copy_n(m_bytes.data() + m_at, rest, code.get() + kLengthWordSize);
    m_at += rest;
    return code;
  }

 private:
  std::span<const std::uint8_t> m_bytes;
  std::size_t m_at = 0;
};

std::u16string PathText(const fs::path& path) { return Utf8ToUtf16(path.string()); }

// The last-write time of an existing file, or nothing.
std::optional<fs::file_time_type> LastWriteTime(const fs::path& path) {
  std::error_code error;
  // The form with an error code does not throw, so a missing file simply gives no time.
  const fs::file_time_type time = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  return time;
}

std::optional<std::vector<std::uint8_t>> ReadWholeFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  // An open stream is not proof enough, as a directory can be opened too on POSIX systems. An
  // empty file is returned as an empty vector, which ReadCompiledMathFile then refuses.
  if (!file || !CKELStdioFile::IsExistingFile(path)) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

const std::u16string& CellText(const void* cell) {
  // Static, because the function returns a reference that must stay valid after a call with a null
  // cell.
  static const std::u16string kEmpty;
  return cell != nullptr ? *static_cast<const std::u16string*>(cell) : kEmpty;
}

}  // namespace

// --- The compiled file's form -----------------------------------------------------------

bool ReadCompiledMathFile(std::span<const std::uint8_t> bytes, CompiledMathGroup& group) {
  // The layout is the header code, a word with the number of rows, then a tag key and a code block
  // for each row. When false is returned, the group may hold the rows read before the fault.
  CompiledMathBytes file(bytes);
  group.headerCode = file.Code(kMaxHeaderCode);
  if (group.headerCode == nullptr) return false;
  std::uint16_t rowCount = 0;
  if (!file.Word(rowCount)) return false;
  // A group without rows is valid and keeps both row pointers null, so users of them must test for
  // null.
  if (rowCount == 0) return true;
  group.rows = std::make_unique<MathRowMap>();
  group.specialRows = std::make_unique<MathSpecialRows>();
  for (std::uint32_t row = 0; row < rowCount; ++row) {
    auto entry = std::make_unique<MathRowEntry>();
    if (!file.Key(entry->tag)) return false;
    const auto number = static_cast<std::uint16_t>(row);
    // Rows are read in ascending order, so the list of special rows is sorted too.
    if (entry->tag.tag == kMathSpecialTagNumber) group.specialRows->push_back(number);
    entry->code = file.Code(kMaxRowCode);
    if (entry->code == nullptr) return false;
    group.rows->rows.emplace(number, std::move(entry));
  }
  return true;
}

void AppendMathWord(std::string& bytes, std::uint16_t value) {
  std::uint8_t word[kLengthWordSize];
  PutLittleEndian(word, value, kLengthWordSize);
  bytes.append(reinterpret_cast<const char*>(word), kLengthWordSize);
}

void AppendMathKey(std::string& bytes, const TagAddressKey& key) {
  // The order must match the one in CompiledMathBytes::Key. A negative index keeps its bits
  // through the cast, so -1 comes back as -1.
  for (std::uint16_t word : {key.tag, static_cast<std::uint16_t>(key.index), key.member, key.field, key.extra})
    AppendMathWord(bytes, word);
}

void AppendMathCode(std::string& bytes, const std::uint8_t* code) {
  // The compiled length includes the length word, so one append writes the whole block in the form
  // that Code reads.
  bytes.append(reinterpret_cast<const char*>(code), static_cast<std::size_t>(CompiledLength(code)));
}

// --- Worksheets -------------------------------------------------------------------------

std::u16string CMathTask::SheetPath(int group) {
  std::u16string path;
  GetSheetFileName(path, kSheetPrefix, kSheetExtension, group);
  return PathText(ResolvePathNoCase(path));
}

std::u16string CMathTask::CompiledPath(int group) {
  std::u16string path;
  GetSheetFileName(path, kSheetPrefix, kCompiledExtension, group);
  return PathText(ResolvePathNoCase(path));
}

bool CMathTask::LoadSheets() {
  if (!m_headerTables.empty()) FreeSheets();
  // Compiled files are counted first and the worksheets second, so that the naming is left on the
  // worksheets for the loading below.
  SetSheetNaming(kSheetPrefix, kCompiledExtension, 0);
  const int compiled = GetSheetCount();
  SetSheetNaming(kSheetPrefix, kSheetExtension, 0);
  // The larger count wins: two worksheets and three compiled files give three groups, so a project
  // with compiled files only still has its groups.
  const int count = std::max(GetSheetCount(), compiled);
  // The count stays 0 until every sheet has loaded, so a failure midway leaves no groups to
  // compile or run.
  m_groupCount = 0;
  // A project without math runs no math task; nothing to report.
  if (count <= 0) return false;
  SheetSearchHandle search;
  for (int number = 1; number <= count; ++number) {
    int sheetNumber = number;
    if (!LoadSheet(sheetNumber, search)) return false;
  }
  m_groupCount = count;
  return true;
}

// --- Compiling --------------------------------------------------------------------------

bool CMathTask::CompileSheets(std::u16string& error) {
  const fs::path database = ResolvePathNoCase(APAppDatabasePath(kDatabaseFile));
  const std::optional<fs::file_time_type> databaseTime =
      CKELStdioFile::IsExistingFile(database) ? LastWriteTime(database) : std::nullopt;
  // The tag list is needed because its time takes part in the out-of-date test; without it no
  // group is compiled.
  if (!databaseTime) {
    error = u"Database file not found " + PathText(database);
    return false;
  }
  for (int group = 1; group <= m_groupCount; ++group) {
    const std::u16string sheet = SheetPath(group);
    const std::optional<fs::file_time_type> sheetTime = LastWriteTime(Utf16ToUtf8(sheet));
    // Without a worksheet there is nothing to compile from, so an existing compiled file is left
    // as it is.
    if (!sheetTime) continue;
    const std::optional<fs::file_time_type> compiledTime = LastWriteTime(Utf16ToUtf8(CompiledPath(group)));
    // The compiled file must be at least as new as both sources; equal times count as up to date.
    // With a worksheet of 10:00, a tag list of 10:05 and a compiled file of 10:02, the group is
    // compiled again.
    if (compiledTime && *compiledTime >= *sheetTime && *compiledTime >= *databaseTime) continue;
    if (!CompileSheet(group)) {
      error = u"Error compiling " + sheet;
      return false;
    }
  }
  return true;
}

void CMathTask::AppendCompiled(std::u16string_view text, int index, int row, std::string& bytes) {
  // The buffer is shared by all expressions and overwritten by each, so the code is appended to
  // the bytes before this method returns.
  std::vector<std::uint8_t>& buffer = CZorvikApp::Current()->m_compileBuffer;
  const std::u16string source(text);
  std::u16string message;
  // A mistake does not stop the group: it is logged, the empty expression takes its place, and the
  // remaining rows are still compiled.
  if (MTCompileUnlogged(source.c_str(), buffer.data(), static_cast<int>(buffer.size()), message) != 0) {
    // The buffer must not pass on whatever the expression before left in it.
    std::fill_n(buffer.begin(), kEmptyCodeSize, std::uint8_t{0});
    // The empty code still needs its length word, since AppendMathCode takes the number of bytes
    // from the code itself.
    PutLittleEndian(buffer.data(), kEmptyCodeSize, kLengthWordSize);
    const std::u16string what = SheetExpressionMistake(text, message, u"it is written as the empty expression");
    // A row of -1 stands for the header expression, which has no row to name in the log.
    if (row < 0)
      LogHeaderMistake(LogLevel::Error, index, 1, what);
    else
      LogRowMistake(LogLevel::Error, index, row, what);
  }
  AppendMathCode(bytes, buffer.data());
}

bool CMathTask::CompileSheet(int group) {
  const CZorvikApp* app = CZorvikApp::Current();
  const int index = group - 1;
  const std::u16string sheet = SheetPath(group);
  const std::u16string compiled = CompiledPath(group);
  // Tested here because AppendCompiled uses the application and its buffer without checking them.
  // The size must suffice for the longest code, that of the header.
  if (app == nullptr || app->m_compileBuffer.size() < static_cast<std::size_t>(kMaxHeaderCode)) {
    LogLine(LogLevel::Error, FormatWide(u"Math: no compile buffer for %s", sheet));
    return false;
  }
  std::string bytes;
  AppendCompiled(CellText(GetHeaderCell(index, 1)), index, -1, bytes);
  const int rows = GetSheetRowCount(index);
  AppendMathWord(bytes, static_cast<std::uint16_t>(rows));
  for (int row = 0; row < rows; ++row) {
    const auto* tag = static_cast<const TagAddressKey*>(GetBodyCell(index, row, 0));
    // A row without a tag gets a key of zeros and is not left out, so the later rows keep their
    // numbers.
    AppendMathKey(bytes, tag != nullptr ? *tag : TagAddressKey{});
    AppendCompiled(CellText(GetBodyCell(index, row, 1)), index, row, bytes);
  }
  // Written whole or not at all: a torn file would be newer than its worksheet and never
  // compiled again.
  std::error_code error;
  if (WriteFileAtomically(Utf16ToUtf8(compiled), bytes, error)) return true;
  LogLine(LogLevel::Error,
          FormatWide(u"Math: %s cannot be written: %hs", compiled, error.message()));
  return false;
}

// --- Loading ----------------------------------------------------------------------------

bool CMathTask::LoadCompiledSheets(std::u16string& error) {
  // A negative count would turn into a huge size in the cast, so it is raised to 0 first.
  const auto count = static_cast<std::size_t>(std::max(m_groupCount, 0));
  // Clearing before resizing drops the codes of an earlier load; resizing alone would keep them in
  // the slots that remain.
  m_headerCode.clear();
  m_rowMaps.clear();
  m_specialRows.clear();
  m_headerCode.resize(count);
  m_rowMaps.resize(count);
  m_specialRows.resize(count);
  for (int index = 0; index < m_groupCount; ++index)
    if (!LoadCompiledSheet(index, error)) return false;
  return true;
}

bool CMathTask::LoadCompiledSheet(int index, std::u16string& error) {
  const int group = index + 1;
  const bool haveSheet = CKELStdioFile::IsExistingFile(Utf16ToUtf8(SheetPath(group)));
  const std::u16string path = CompiledPath(group);
  const std::optional<std::vector<std::uint8_t>> bytes = ReadWholeFile(Utf16ToUtf8(path));
  if (!bytes) {
    error += u"can not open file " + path;
    // A missing compiled file is a failure only if its worksheet exists. A number with neither is
    // a gap, and loading goes on. The text is appended in both cases, so callers must go by the
    // result and not by the text.
    return !haveSheet;
  }
  const auto at = static_cast<std::size_t>(index);
  // Makes room when a single group is loaded beyond the present arrays; groups already loaded keep
  // their places.
  if (m_headerCode.size() <= at) {
    m_headerCode.resize(at + 1);
    m_rowMaps.resize(at + 1);
    m_specialRows.resize(at + 1);
  }
  CompiledMathGroup loaded;
  const bool valid = ReadCompiledMathFile(*bytes, loaded);
  // The slots are replaced before the result is looked at, so a group's old codes do not survive
  // an invalid file.
  m_headerCode[at] = std::move(loaded.headerCode);
  m_rowMaps[at] = std::move(loaded.rows);
  m_specialRows[at] = std::move(loaded.specialRows);
  if (!valid) {
    error += u"invalid compiled file " + path;
    return false;
  }
  // Has to come after the rows are stored, because the report reads them from m_rowMaps.
  ReportUnknownTargets(index, haveSheet ? SheetPath(group) : path, haveSheet);
  return true;
}

void CMathTask::ReportUnknownTargets(int index, std::u16string_view file, bool haveSheet) {
  const MathRowMap* rows = m_rowMaps[static_cast<std::size_t>(index)].get();
  if (rows == nullptr) return;
  for (const auto& [row, entry] : rows->rows) {
    // A negative type means that the key leads to no tag; other rows need no report.
    if (CVTypeVar(entry->tag) >= 0) continue;
    std::u16string name;
    // The name as written in the worksheet is preferred; without a worksheet or a readable line,
    // only the number in the compiled key is left to show.
    if (!haveSheet || !ReadSheetLine(index, row, 0, name)) name = FormatWide(u"tag number %u", entry->tag.tag);
    const auto* cell = haveSheet ? static_cast<const TagAddressKey*>(GetBodyCell(index, row, 0)) : nullptr;
    // A name that names no tag was said by the worksheet's reader, with its line.
    if (cell != nullptr && cell->tag == 0 && !name.empty()) continue;
    const std::u16string what = FormatWide(u"the target '%s' is no tag; the row runs nothing", name);
    if (haveSheet)
      LogRowMistake(LogLevel::Error, index, row, what);
    else
      LogLine(LogLevel::Error, FormatWide(u"Math: %s, row %d: %s", file, row + 1, what));
  }
}

void CMathTask::FreeCompiledSheet(int index) {
  // The negative test comes first, because the cast would make such an index a huge one. An index
  // out of range is ignored.
  if (index < 0 || static_cast<std::size_t>(index) >= m_headerCode.size()) return;
  const auto at = static_cast<std::size_t>(index);
  // Only the slots are emptied. The arrays keep their size, so the indexes of the other groups
  // stay valid.
  m_headerCode[at].reset();
  if (at < m_rowMaps.size()) m_rowMaps[at].reset();
  if (at < m_specialRows.size()) m_specialRows[at].reset();
}

}  // namespace zorvik
