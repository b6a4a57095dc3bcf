// The worksheet operations of the task base: naming, counting, loading and reading sheets,
// and the typed cell tables.
#include <algorithm>
#include <functional>
#include <optional>
#include <system_error>

#include "core/sheet_file_reader.h"
#include "core/task_base.h"
#include "platform/corelib/corelib.h"
#include "util/diagnostic_log.h"
#include "util/text_file.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {
// A task with this prefix takes any file with its extension as a sheet, in the order found,
// instead of files numbered by name.
constexpr char16_t kSearchPrefix[] = u"*";
// A prefix this long names one file for every sheet number.
constexpr std::size_t kNumberedPrefixLimit = 6;

std::u16string PathText(const std::filesystem::path& path) { return Utf8ToUtf16(path.string()); }
}  // namespace

bool KTTaskExt::IsSearchPrefix() const { return SheetPrefix() == kSearchPrefix; }

// Sheet indexes count from 0, sheet numbers in file names from 1. The count and the table size are
// both checked because the tables are separate vectors that a count alone does not vouch for; the
// test for negative values must come before the cast.
bool KTTaskExt::IsValidSheet(int sheetIndex) const {
  return sheetIndex >= 0 && sheetIndex < m_sheetCount && static_cast<std::size_t>(sheetIndex) < m_headerTables.size();
}

// With prefix ABC, number 7 and extension .X the name is ABC007.X. The number is taken modulo
// 1000, so 1007 gives the same name; a prefix of six or more characters gets no number at all.
void KTTaskExt::GetSheetFileName(std::u16string& path, std::u16string_view prefix, std::u16string_view extension,
                                 int sheetNumber) {
  std::u16string name(prefix);
  if (prefix.size() < kNumberedPrefixLimit) name += FormatWide(u"%03u", static_cast<unsigned>(sheetNumber) % 1000);
  name += extension;
  path = APAppConfigPath(name);
}

// For the search prefix this is the number of files, for the others the highest number in use. If
// only sheets 1 and 7 exist the result is 7, and the gaps 2 to 6 are later loaded as empty sheets.
int KTTaskExt::GetSheetCount() {
  const std::u16string folder = APGetAppConfigPath();
  if (folder.empty()) {
    LogLine(LogLevel::Error, FormatWide(u"Task %s: no project is open; no worksheets", m_name));
    return 0;
  }
  const std::u16string_view prefix = SheetPrefix();
  if (IsSearchPrefix()) {
    int count = 0;
    for (const FoundFile& entry :
         FindFiles(folder, std::u16string(kSearchPrefix) + std::u16string(SheetExtension()), FoundDetail::nameAndKind))
      count += entry.isDirectory ? 0 : 1;
    return count;
  }
  // The number is read from the text right behind the prefix, so 007.X counts as 7.
  int highest = 0;
  for (const FoundFile& entry :
       FindFiles(folder, std::u16string(prefix) + u"*" + std::u16string(SheetExtension()), FoundDetail::nameAndKind))
    highest = std::max(highest, WideAtol(std::u16string_view(entry.name).substr(prefix.size())));
  return highest;
}

// Returns the number of sheets with empty tables ready for them, or 0 when there are none; in that
// case the earlier sheets have been freed all the same.
int KTTaskExt::PrepareSheetTables() {
  // Must come before the tables are sized again, because FreeSheets relies on the old count to
  // find the cells it has to free.
  if (!m_headerTables.empty()) FreeSheets();
  const int count = GetSheetCount();
  if (count <= 0) {
    // Nothing configured is no fault: the task has nothing to do.
    LogLine(LogLevel::Info, FormatWide(u"Task %s: no worksheet %s*%s in %s", m_name, SheetPrefix(), SheetExtension(),
                                        APGetAppConfigPath()));
    return 0;
  }
  GrowSheetTables(count);
  return count;
}

// Returns false both when there is nothing to load and when a sheet is rejected. It stops at the
// first rejected sheet; the sheets before it stay loaded.
bool KTTaskExt::LoadSheets() {
  const int count = PrepareSheetTables();
  if (count == 0) return false;
  // Lives across the whole loop, since each LoadSheet call takes the next found file from it.
  SheetSearchHandle search;
  for (int number = 1; number <= count; ++number) {
    // LoadSheet advances the number it is given, so it gets a copy; with the loop variable itself
    // every second sheet would be skipped.
    int sheetNumber = number;
    if (!LoadSheet(sheetNumber, search)) return false;
  }
  return true;
}

// Sizes the five per-sheet tables together, so that one index fits them all; sheets already there
// keep their contents. It is meant for growing: resizing to a smaller count would drop cell
// pointers without passing them to FreeCellValue.
void KTTaskExt::GrowSheetTables(int sheetCount) {
  const auto count = static_cast<std::size_t>(sheetCount);
  m_headerTables.resize(count);
  m_bodyTables.resize(count);
  m_bodyBlocks.resize(count);
  m_rowCounts.resize(count, 0);
  m_sheetLines.resize(count);
  m_sheetCount = sheetCount;
}

// The folder is listed once, at the first call, and each call then hands out one file. Directories
// are passed over as in GetSheetCount, so that both agree on the number of sheets. An empty path
// means that no file is left.
std::filesystem::path KTTaskExt::NextSearchedFile(SheetSearchHandle& search) {
  if (!search.open) {
    search.entries = FindFiles(APGetAppConfigPath(), std::u16string(kSearchPrefix) + std::u16string(SheetExtension()));
    search.next = 0;
    search.open = true;
  }
  while (search.next < search.entries.size()) {
    const FoundFile& entry = search.entries[search.next++];
    if (!entry.isDirectory) return ResolvePathNoCase(APAppConfigPath(entry.name));
  }
  // The handle goes back to its closed state, so a further call would list the folder anew and
  // begin with the first file.
  search = SheetSearchHandle{};
  return {};
}

// Turns a sheet number into an index and moves the caller's number on, even when it is refused: 0
// returns -1 and leaves 1 behind.
int KTTaskExt::BeginSheetLoad(int& sheetNumber) {
  const int number = sheetNumber++;
  if (number < 1) {
    LogLine(LogLevel::Error, FormatWide(u"Task %s: there is no worksheet number %d", m_name, number));
    return -1;
  }
  // A sheet past the current count is allowed: number 5 with two sheets present makes room for
  // five.
  if (number > m_sheetCount) GrowSheetTables(number);
  return number - 1;
}

// Under the search prefix the file depends on how far the search has come and not on the number,
// so sheets have to be loaded in turn from 1.
bool KTTaskExt::LoadSheet(int& sheetNumber, SheetSearchHandle& search) {
  const int index = BeginSheetLoad(sheetNumber);
  if (index < 0) return false;
  const int number = index + 1;
  std::filesystem::path file;
  if (IsSearchPrefix()) {
    // Sheet 1 begins a new search, whatever an earlier load left in the handle.
    if (number == 1) search = SheetSearchHandle{};
    file = NextSearchedFile(search);
    if (file.empty()) {
      LogLine(LogLevel::Error, FormatWide(u"Task %s: no further worksheet *%s for sheet %d", m_name, SheetExtension(),
                                          number));
      return false;
    }
  } else {
    std::u16string path;
    GetSheetFileName(path, SheetPrefix(), SheetExtension(), number);
    file = ResolvePathNoCase(path);
  }
  return LoadSheetFile(index, file);
}

// The span covers only the first m_bodyColumnCount entries of the column array; entries behind
// them are no part of the declared format.
SheetFormat KTTaskExt::DeclaredSheetFormat() const {
  return {SheetPrefix(), m_expectedVersion, m_headerFieldCount,
          std::span(m_bodyColumns.data(), static_cast<std::size_t>(m_bodyColumnCount)), m_checkColumnLetters};
}

// Has three results: no value when the file cannot be opened, false when the read callback returns
// false or the sheet is rejected with a logged reason, and true when the callback succeeds.
// Exceptions of other types pass through to the caller.
std::optional<bool> KTTaskExt::ReadSheetSafely(const std::filesystem::path& file,
                                               const std::function<bool(SheetFileReader&)>& read) const {
  // Stands outside the try block so that the handler can still ask it for the line number.
  SheetFileReader reader(file, DeclaredSheetFormat());
  if (!reader.Open()) return std::nullopt;
  try {
    return read(reader);
  } catch (const SheetFormatError& error) {
    LogLine(LogLevel::Error, FormatWide(u"Task %s: %s; the worksheet is rejected", m_name, error.text));
  } catch (const std::system_error& error) {
    // The failure is reported for the line after the last one the reader counted.
    LogLine(LogLevel::Error, FormatWide(u"Task %s: worksheet %s: line %d: cannot be read: %hs; the worksheet is rejected",
                                        m_name, PathText(file), reader.LineNumber() + 1, error.what()));
  }
  return false;
}

// A missing file is a valid empty sheet and returns true; only a rejected sheet returns false.
bool KTTaskExt::LoadSheetFile(int sheetIndex, const std::filesystem::path& file) {
  if (!CKELStdioFile::IsExistingFile(file)) {
    EmptySheet(sheetIndex);
    return true;
  }
  const std::optional<bool> read = ReadSheetSafely(file, [&](SheetFileReader& reader) {
    ReadSheetFile(sheetIndex, reader);
    return true;
  });
  // A file that cannot be opened leaves the sheet as it was.
  if (read.value_or(true)) return true;
  // ReadSheetFile stores cells while it reads, so a sheet rejected halfway has to be emptied or
  // its first rows would remain.
  EmptySheet(sheetIndex);
  return false;
}

// Fills the sheet in file order: preamble into header field 0, then the header fields, then the
// rows. An exception thrown on the way is left to ReadSheetSafely.
void KTTaskExt::ReadSheetFile(int sheetIndex, SheetFileReader& reader) {
  // Has to happen before the reference below is taken. NoteHeaderLine may resize the same vector,
  // but with this entry present it does not, so the reference stays valid during the read.
  if (m_sheetLines.size() <= static_cast<std::size_t>(sheetIndex))
    m_sheetLines.resize(static_cast<std::size_t>(sheetIndex) + 1);
  SheetLines& lines = m_sheetLines[static_cast<std::size_t>(sheetIndex)];
  lines.file = PathText(reader.Path());
  lines.header.assign(static_cast<std::size_t>(std::max(m_headerFieldCount, 1)), 0);
  lines.firstRow = 0;
  // Refers to the file name kept in the sheet's own entry; NoteHeaderLine recognises that by the
  // text's address and skips copying the name.
  SheetCellPlace place{m_name, lines.file, 0};
  std::uint16_t rowCount = 0;
  SetHeaderCell(sheetIndex, 0, reader.ReadPreamble(rowCount));
  m_rowCounts[static_cast<std::size_t>(sheetIndex)] = rowCount;
  // Counts from 1 because field 0 has already come from the preamble.
  int given = 1;
  const bool hasBody = reader.ReadHeader([&](int field, std::u16string_view text) {
    place.line = reader.LineNumber();
    SetHeaderCell(sheetIndex, field, text, &place);
    given = field + 1;
  });
  // Fields the file leaves out are set from empty text. With five declared fields and field 2 the
  // last one given, fields 3 and 4 are filled here.
  for (int field = given; field < m_headerFieldCount; ++field) SetHeaderCell(sheetIndex, field, u"");
  int rows = 0;
  std::vector<std::u16string_view> cells;
  // The row count is tested before ReadRow is called, so no row beyond the declared count is read
  // from the file.
  for (; hasBody && rows < rowCount && reader.ReadRow(cells); ++rows) {
    place.line = reader.LineNumber();
    if (rows == 0) lines.firstRow = place.line;
    for (int column = 0; column < m_bodyColumnCount; ++column) {
      const auto piece = static_cast<std::size_t>(column);
      // A row with too few cells gets empty text in the remaining columns; cells beyond the
      // declared columns are ignored.
      SetBodyCell(sheetIndex, rows, column, piece < cells.size() ? cells[piece] : std::u16string_view(), &place);
    }
  }
  // Replaces the declared count by the rows really read: 10 declared and 7 present gives 7. The
  // value fits, as it cannot exceed the 16-bit count from the preamble.
  m_rowCounts[static_cast<std::size_t>(sheetIndex)] = static_cast<std::uint16_t>(rows);
  reader.Close();
}

void KTTaskExt::LogRowMistake(LogLevel level, int sheetIndex, int row, std::u16string_view what) const {
  const auto at = static_cast<std::size_t>(sheetIndex);
  if (sheetIndex >= 0 && at < m_sheetLines.size() && m_sheetLines[at].firstRow > 0 && row >= 0 &&
      row < GetSheetRowCount(sheetIndex)) {
    LogSheetMistake(level, {m_name, m_sheetLines[at].file, m_sheetLines[at].firstRow + row}, what);
    return;
  }
  LogLine(level, FormatWide(u"Task %s: sheet %d, row %d: %s", m_name, sheetIndex + 1, row + 1, what));
}

void KTTaskExt::LogHeaderMistake(LogLevel level, int sheetIndex, int field, std::u16string_view what) const {
  const auto at = static_cast<std::size_t>(sheetIndex);
  // A negative field becomes a huge value here and fails the size test below, so it ends in the
  // general message. A stored line of 0 means the same as an unknown line.
  const auto place = static_cast<std::size_t>(field);
  if (sheetIndex >= 0 && at < m_sheetLines.size() && place < m_sheetLines[at].header.size() &&
      m_sheetLines[at].header[place] > 0) {
    LogSheetMistake(level, {m_name, m_sheetLines[at].file, m_sheetLines[at].header[place]}, what);
    return;
  }
  LogLine(level, FormatWide(u"Task %s: sheet %d, header field %d: %s", m_name, sheetIndex + 1, field, what));
}

// Leaves the sheet usable and not bare: the old cells are freed, then the header fields are made
// again from empty text. No place is passed, so the cleared line numbers stay cleared.
void KTTaskExt::EmptySheet(int sheetIndex) {
  if (static_cast<std::size_t>(sheetIndex) < m_sheetLines.size()) m_sheetLines[static_cast<std::size_t>(sheetIndex)] = {};
  FreeSheetHeader(sheetIndex);
  FreeSheetBody(sheetIndex);
  SetHeaderCell(sheetIndex, 0, u"");
  for (int field = 1; field < m_headerFieldCount; ++field) SetHeaderCell(sheetIndex, field, u"");
  m_rowCounts[static_cast<std::size_t>(sheetIndex)] = 0;
}

// Reads one cell's text straight from the file and leaves the loaded tables alone. A column the
// row does not have still returns true, with empty text; a missing file, body or row returns
// false.
bool KTTaskExt::ReadSheetLine(int sheetIndex, int row, int column, std::u16string& text) {
  text.clear();
  std::u16string path;
  GetSheetFileName(path, SheetPrefix(), SheetExtension(), sheetIndex + 1);
  const std::filesystem::path file = ResolvePathNoCase(path);
  if (!CKELStdioFile::IsExistingFile(file)) {
    LogLine(LogLevel::Warning, FormatWide(u"Task %s: worksheet %s does not exist; no cell to read", m_name, path));
    return false;
  }
  return ReadSheetSafely(file, [&](SheetFileReader& reader) {
           std::uint16_t rowCount = 0;
           reader.ReadPreamble(rowCount);
           if (!reader.ReadHeader(nullptr)) return false;
           std::vector<std::u16string_view> cells;
           // Rows can only be reached in sequence, so row 2 takes three reads, and a failed read
           // at step current means the file has that many rows.
           for (int current = 0; current <= row; ++current) {
             if (reader.ReadRow(cells)) continue;
             LogLine(LogLevel::Warning, FormatWide(u"Task %s: worksheet %s has %d rows; there is no row %d", m_name,
                                                   PathText(file), current, row));
             return false;
           }
           // The cells are views, so the text is copied out here while the reader still exists.
           if (column >= 0 && static_cast<std::size_t>(column) < cells.size())
             text = cells[static_cast<std::size_t>(column)];
           return true;
         }).value_or(false);
}

// --- Cell tables ------------------------------------------------------------------------

char16_t KTTaskExt::LetterOf(int index, bool body) const {
  // Outside the arrays the letter is 0; this check keeps the lookups below within bounds.
  if (index < 0 || index >= (body ? kMaxBodyColumns : kMaxHeaderFields)) return 0;
  const auto at = static_cast<std::size_t>(index);
  return body ? m_bodyColumns[at].letter : m_headerFields[at].letter;
}

// The letter of the column or field decides what kind of value the untyped pointer refers to, so
// the value has to be freed with the same index and the same body flag.
void* KTTaskExt::MakeCellValue(int index, std::u16string_view text, bool body, const SheetCellPlace* place) {
  return MakeSheetCellValue(LetterOf(index, body), text, place);
}

void KTTaskExt::FreeCellValue(int index, void* value, bool body) { FreeSheetCellValue(LetterOf(index, body), value); }

// Replaces the field's value and releases the old one first. The line is noted only when the text
// comes with a place in a file, so fields filled with empty text have none.
void KTTaskExt::SetHeaderCell(int sheetIndex, int field, std::u16string_view text, const SheetCellPlace* place) {
  if (!IsValidSheet(sheetIndex) || field < 0 || field >= kMaxHeaderFields) {
    LogLine(LogLevel::Error, FormatWide(u"Task %s: no header field %d of sheet %d", m_name, field, sheetIndex));
    return;
  }
  CSheetCellArray& header = m_headerTables[static_cast<std::size_t>(sheetIndex)];
  FreeCellValue(field, header.GetAt(static_cast<std::size_t>(field)), false);
  header.SetAtGrow(static_cast<std::size_t>(field), MakeCellValue(field, text, false, place));
  if (place != nullptr && place->line > 0) NoteHeaderLine(sheetIndex, field, *place);
}

void KTTaskExt::NoteHeaderLine(int sheetIndex, int field, const SheetCellPlace& place) {
  const auto at = static_cast<std::size_t>(sheetIndex);
  // Header cells can also be set with a place outside ReadSheetFile, so the entry may not exist
  // yet.
  if (m_sheetLines.size() <= at) m_sheetLines.resize(at + 1);
  SheetLines& lines = m_sheetLines[at];
  // The common reader's place names the file it keeps here already.
  if (lines.file.data() != place.file.data()) lines.file = std::u16string(place.file);
  const auto slot = static_cast<std::size_t>(field);
  if (lines.header.size() <= slot) lines.header.resize(slot + 1, 0);
  lines.header[slot] = place.line;
}

// Gives the address of the cell's pointer and makes missing columns and rows on the way. Columns
// grow separately and may differ in length, and the sheet's row count is not changed. Use the
// address at once, because a later growth of the column may move it.
void** KTTaskExt::BodySlot(int sheetIndex, int row, int column) {
  if (!IsValidSheet(sheetIndex) || row < 0 || column < 0 || column >= kMaxBodyColumns) {
    LogLine(LogLevel::Error, FormatWide(u"Task %s: no cell at row %d, column %d of sheet %d", m_name, row, column,
                                        sheetIndex));
    return nullptr;
  }
  auto& columns = m_bodyTables[static_cast<std::size_t>(sheetIndex)];
  while (columns.size() <= static_cast<std::size_t>(column)) columns.push_back(std::make_unique<CSheetCellArray>());
  CSheetCellArray& cells = *columns[static_cast<std::size_t>(column)];
  const auto at = static_cast<std::size_t>(row);
  // Guarded so that writing a low row does not cut the column short.
  if (at >= cells.GetSize()) cells.SetSize(at + 1);
  return &cells.At(at);
}

// The present value goes to ReparseSheetCellValue and is not freed first, as a header cell is:
// after MakeSheetBody it may belong to the sheet's block.
void KTTaskExt::SetBodyCell(int sheetIndex, int row, int column, std::u16string_view text,
                            const SheetCellPlace* place) {
  if (void** value = BodySlot(sheetIndex, row, column))
    ReparseSheetCellValue(LetterOf(column, true), *value, text, place);
}

// A position outside the sheet is logged by BodySlot, so only a column whose letter takes no tag
// reference is reported here.
void KTTaskExt::SetBodyTag(int sheetIndex, int row, int column, const TagAddressKey& key) {
  void** value = BodySlot(sheetIndex, row, column);
  if (value != nullptr && !StoreSheetCellTag(LetterOf(column, true), *value, key))
    LogLine(LogLevel::Error, FormatWide(u"Task %s: column %d of sheet %d holds no tag reference", m_name, column,
                                        sheetIndex));
}

// Works as SetBodyTag does, for columns that take a number.
void KTTaskExt::SetBodyNumber(int sheetIndex, int row, int column, double number) {
  void** value = BodySlot(sheetIndex, row, column);
  if (value != nullptr && !StoreSheetCellNumber(LetterOf(column, true), *value, number))
    LogLine(LogLevel::Error, FormatWide(u"Task %s: column %d of sheet %d holds no number", m_name, column,
                                        sheetIndex));
}

// Puts all cells of the sheet into one block and points the table at them, which spares an
// allocation for each cell. The row count is left to the caller.
void KTTaskExt::MakeSheetBody(int sheetIndex, int rows, int columns) {
  if (!IsValidSheet(sheetIndex)) return;
  // Also clears the column list, so the columns appended below start at index 0. With no rows
  // wanted, the sheet keeps an empty body.
  FreeSheetBody(sheetIndex);
  if (rows <= 0) return;
  columns = std::clamp(columns, 0, kMaxBodyColumns);
  std::vector<char16_t> letters;
  for (int column = 0; column < columns; ++column) letters.push_back(LetterOf(column, true));
  auto block = std::make_unique<CSheetCellBlock>(letters, static_cast<std::size_t>(rows));
  if (m_bodyBlocks.size() <= static_cast<std::size_t>(sheetIndex)) m_bodyBlocks.resize(m_bodyTables.size());
  auto& table = m_bodyTables[static_cast<std::size_t>(sheetIndex)];
  for (int column = 0; column < columns; ++column) {
    CSheetCellArray& cells = *table.emplace_back(std::make_unique<CSheetCellArray>());
    cells.SetSize(static_cast<std::size_t>(rows));
    for (int row = 0; row < rows; ++row)
      cells.At(static_cast<std::size_t>(row)) = block->At(static_cast<std::size_t>(row), static_cast<std::size_t>(column));
  }
  // Moving the unique_ptr hands over ownership without moving the block itself, so the pointers
  // stored above stay valid.
  m_bodyBlocks[static_cast<std::size_t>(sheetIndex)] = std::move(block);
}

void* KTTaskExt::GetHeaderCell(int sheetIndex, int field) const {
  if (!IsValidSheet(sheetIndex) || field < 0) return nullptr;
  return m_headerTables[static_cast<std::size_t>(sheetIndex)].GetAt(static_cast<std::size_t>(field));
}

// The pointer still belongs to the table, and its type follows from the column's letter. An
// unknown sheet, a negative position or a column not yet made gives null.
void* KTTaskExt::GetBodyCell(int sheetIndex, int row, int column) const {
  if (!IsValidSheet(sheetIndex) || row < 0 || column < 0) return nullptr;
  const auto& columns = m_bodyTables[static_cast<std::size_t>(sheetIndex)];
  if (static_cast<std::size_t>(column) >= columns.size()) return nullptr;
  return columns[static_cast<std::size_t>(column)]->GetAt(static_cast<std::size_t>(row));
}

int KTTaskExt::GetSheetRowCount(int sheetIndex) const {
  return IsValidSheet(sheetIndex) ? m_rowCounts[static_cast<std::size_t>(sheetIndex)] : 0;
}

void KTTaskExt::FreeSheetHeader(int sheetIndex) {
  if (!IsValidSheet(sheetIndex)) return;
  CSheetCellArray& header = m_headerTables[static_cast<std::size_t>(sheetIndex)];
  for (std::size_t field = 0; field < header.GetSize(); ++field)
    FreeCellValue(static_cast<int>(field), header.GetAt(field), false);
  header.RemoveAll();
}

// A body can hold both kinds of cells: those inside the block and those allocated one by one, as
// for rows that BodySlot added later.
void KTTaskExt::FreeSheetBody(int sheetIndex) {
  if (!IsValidSheet(sheetIndex)) return;
  const auto at = static_cast<std::size_t>(sheetIndex);
  auto& columns = m_bodyTables[at];
  // Tasks that size the tables themselves have no blocks.
  const CSheetCellBlock* block = at < m_bodyBlocks.size() ? m_bodyBlocks[at].get() : nullptr;
  for (std::size_t column = 0; column < columns.size(); ++column) {
    for (std::size_t row = 0; row < columns[column]->GetSize(); ++row) {
      void* value = columns[column]->GetAt(row);
      // Cells inside the block are released with it; freeing them singly as well would release
      // them twice.
      if (block == nullptr || !block->Holds(value)) FreeCellValue(static_cast<int>(column), value, true);
    }
  }
  columns.clear();
  // Comes last because Holds still needs the block while the cells are gone through.
  if (block != nullptr) m_bodyBlocks[at].reset();
}

// The cells are freed sheet by sheet before the tables are cleared and the count is set to 0,
// because both helpers return at once for a sheet that IsValidSheet no longer accepts.
void KTTaskExt::FreeSheets() {
  for (int sheet = 0; sheet < m_sheetCount; ++sheet) {
    FreeSheetHeader(sheet);
    FreeSheetBody(sheet);
  }
  m_headerTables.clear();
  m_bodyTables.clear();
  m_bodyBlocks.clear();
  m_rowCounts.clear();
  m_sheetLines.clear();
  m_sheetCount = 0;
}

}  // namespace zorvik
