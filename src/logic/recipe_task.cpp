/*
 * Carries out recipe commands: RunCommand reads the worksheet into sheet 0, works out the recipe
 * file name from its header and then loads, saves, deletes or initialises that file. Loading,
 * saving and initialising share one walk over the worksheet rows, and a small visitor in each
 * format function decides what happens to an element. XML files find values by tag name, while DAT
 * files depend on line and token order alone, so DAT saving and loading must step through the rows
 * alike. Sheet 0 has to be loaded before the header or the rows are read, and it is freed when the
 * command ends.
 */
#include "logic/recipe_task.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "core/resource_strings.h"
#include "logic/command_files.h"
#include "logic/recipe_dat_file.h"
#include "logic/recipe_file_writer.h"
#include "logic/recipe_sheet.h"
#include "logic/recipe_walk.h"
#include "logic/recipe_xml_file.h"
#include "platform/corelib/corelib.h"
#include "platform/expr/expression_engine.h"
#include "platform/win/confined_path.h"
#include "platform/win/file_search.h"
#include "util/diagnostic_log.h"
#include "util/text_file.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Seven letters for the seven header fields, in the order of the kField constants from 0 to 6.
constexpr std::u16string_view kHeaderLetters = u"SSRTRRR";
// WalkRecipeTags casts the cells of column 0 to TagAddressKey and those of column 1 to
// std::u16string, so these letters and those casts have to change together.
constexpr std::u16string_view kBodyLetters = u"TS";
constexpr int kValueSize = 1025;
constexpr int kNameSize = 1024;
// The command number is added to this: load takes 205, save 206, delete 207 and init 208, so the
// four texts must stay consecutive and in the order of RecipeCommand.
constexpr std::uint32_t kFirstPrefixText = 205;
// The text is used as a format and has to take the held name, the row number and the array
// position, in that order.
constexpr std::uint32_t kInvalidNameText = 543;
constexpr std::u16string_view kStyleSheet = u"recipe.xsl";

std::unique_ptr<CRecipeCommandTask> MakeCRecipeTask() { return std::make_unique<CRecipeTask>(); }

// The value text of the element, read into `text`.
std::u16string_view ReadValue(const TagAddressKey& key, char16_t (&text)[kValueSize]) {
  // Visitors reuse one buffer for the whole walk. Ending the text here first means a read that
  // stores nothing gives an empty value, not the value of the element before.
  text[0] = u'\0';
  CVReadString(key, text, kValueSize);
  return text;
}

// Returns a copy because the view from ReadValue points into a buffer that ends with this call.
std::u16string ValueText(const TagAddressKey& key) {
  char16_t text[kValueSize];
  return std::u16string(ReadValue(key, text));
}

std::optional<std::u16string> VarName(const TagAddressKey& key) {
  char16_t name[kNameSize];
  if (DBGetVarName(key, name, kNameSize) == 0) return std::nullopt;
  return std::u16string(name);
}

// The names of the elements a walk visits. The tag database names one element of a tag (or
// of a tag's member); the next elements only have the index rewritten: a recipe names every
// element it moves.
class ElementNames {
 public:
  // The element's name as DBGetVarName gives it, valid until the next call; null when the
  // element has none.
  const std::u16string* Of(const TagAddressKey& key) {
    // The walk stores positions negated, so index -3 means position 3.
    const int position = std::abs(static_cast<int>(key.index));
    if (position > 0) {
      Named* named = Find(key);
      if (named != nullptr && RewriteIndex(*named, key, position)) return &named->name;
    }
    char16_t text[kNameSize];
    // Reached for position 0, for a tag not held yet and when RewriteIndex refused; the database
    // then decides whether the element has a name at all.
    if (DBGetVarName(key, text, kNameSize) == 0) return nullptr;
    m_plain = text;
    const std::u16string digits = Digits(position);
    // A name is held for rewriting only if its first bracket encloses exactly the expected digits.
    // "Pumps[1].A" at position 1 has "1]" after the bracket, so the digits start at offset 6 and
    // are one long. Names of another shape are returned as they are and asked for again next time.
    const std::size_t open = m_plain.find(u'[');
    // A name at the buffer's length may have been cut, index part and all.
    if (position == 0 || m_plain.size() + 1 >= kNameSize || open == std::u16string::npos ||
        m_plain.compare(open + 1, digits.size() + 1, digits + u']') != 0)
      return &m_plain;
    // An entry may still exist here, when its rewrite was refused. It is then overwritten with the
    // fresh name, and its array size goes back to -1 to be asked for again.
    Named* named = Find(key);
    if (named == nullptr) {
      // Rows name few tags at a time: a walk that names more only starts over.
      if (m_named.size() == kMostNamed) m_named.clear();
      named = &m_named.emplace_back();
    }
    *named = Named{key, std::move(m_plain), open + 1, digits.size(), -1};
    return &named->name;
  }

 private:
  static constexpr std::size_t kMostNamed = 64;

  // The index in key, the digits standing at indexAt and digitCount must describe the same
  // element. RewriteIndex moves all of them together or leaves all of them alone, and key
  // therefore holds the element named last.
  struct Named {
    TagAddressKey key;  // the element the tag database named
    std::u16string name;
    std::size_t indexAt = 0;  // where the index digits stand in the name
    std::size_t digitCount = 0;
    int arraySize = -1;  // of its tag, asked for when a second element is named; a position past it has no name
  };

  static std::size_t DigitCount(int position) {
    // Starts at 1 so that 0 counts as one digit: 9 gives 1, 10 gives 2 and 1999 gives 4.
    std::size_t count = 1;
    for (; position >= 10; position /= 10) ++count;
    return count;
  }

  // The digits of `position` (not negative), written back from `end`.
  static void WriteDigits(char16_t* end, int position) {
    // Works from the last digit to the first, 205 being written as 5, 0, 2. Testing after the step
    // lets position 0 still write its single digit. The caller must have left DigitCount(position)
    // characters before `end`.
    do {
      *--end = static_cast<char16_t>(u'0' + position % 10);
      position /= 10;
    } while (position != 0);
  }

  // The walk mostly moves to the next index: its last digit goes up, carrying as far as needed.
  // False, with the name untouched, when the digits are all nines.
  static bool CountUp(Named& named) {
    char16_t* const first = named.name.data() + named.indexAt;
    char16_t* const end = first + named.digitCount;
    // Moves left over the trailing nines. For 1099 it stops behind the 0, which becomes 1, and the
    // two nines become zeros: 1100.
    char16_t* carry = end;
    while (carry != first && carry[-1] == u'9') --carry;
    // A number such as 99 needs one more digit, which cannot be made in place; RewriteIndex then
    // widens the name to take 100.
    if (carry == first) return false;
    ++carry[-1];
    for (; carry != end; ++carry) *carry = u'0';
    return true;
  }

  static std::u16string Digits(int position) {
    std::u16string text(DigitCount(position), u'0');
    WriteDigits(text.data() + text.size(), position);
    return text;
  }

  // The entry of the key's tag, member and field; the walk mostly asks for the one after the last.
  Named* Find(const TagAddressKey& key) {
    // The search starts one past the last hit and wraps round at the end, trying each entry once.
    // A class row that asks for members A, B, A, B in turn so finds each at the first try once
    // both are held.
    for (std::size_t tried = 0; tried < m_named.size(); ++tried, ++m_next) {
      if (m_next >= m_named.size()) m_next = 0;
      TagAddressKey other = key;
      // Taking over the entry's index leaves every other part of the key to decide the comparison.
      other.index = m_named[m_next].key.index;
      if (other == m_named[m_next].key) return &m_named[m_next++];
    }
    return nullptr;
  }

  // False, with the name left as it was, when the element has no name or one the buffer would cut.
  bool RewriteIndex(Named& named, const TagAddressKey& key, int position) {
    // Asked for once per entry. When the tag cannot be found the size becomes 0, which refuses
    // each later position and sends Of back to the database.
    if (named.arraySize < 0) {
      const TagDefinition* definition = nullptr;
      named.arraySize = CVFindVar(named.key, &definition, nullptr, 0) != 0 && definition != nullptr
                            ? definition->ArraySize()
                            : 0;
    }
    // The array size is itself the highest valid position, so only a greater one is refused.
    if (position > named.arraySize) return false;
    // Counting up keeps the name's length, so this path needs no check against the buffer size.
    if (position == std::abs(static_cast<int>(named.key.index)) + 1 && CountUp(named)) {
      named.key = key;
      return true;
    }
    const std::size_t digitCount = DigitCount(position);
    // Applies the same limit as Of does to a fresh name, with one character for the terminator. A
    // 1022 character name going from one digit to two gives 1022 - 1 + 2 + 1 = 1024 and is
    // refused.
    if (named.name.size() - named.digitCount + digitCount + 1 >= kNameSize) return false;
    // Mostly as many digits as the last index: written over them in place, with no string made.
    if (digitCount != named.digitCount) {
      // Only makes room: the zeros are placeholders that WriteDigits overwrites, and text after
      // the index, such as "].A", shifts along.
      named.name.replace(named.indexAt, named.digitCount, digitCount, u'0');
      named.digitCount = digitCount;
    }
    WriteDigits(named.name.data() + named.indexAt + digitCount, position);
    named.key = key;
    return true;
  }

  std::u16string m_plain;
  std::vector<Named> m_named;
  std::size_t m_next = 0;
};

// Members are numbered from 1, as the walk counts them. The result is empty when the member has no
// name.
std::u16string MemberName(int classNumber, int member) {
  char16_t name[kNameSize];
  if (DBClassGetMemberName(classNumber, member, name, kNameSize) == 0) return {};
  return name;
}

// The zero value of the element's type, as the number formats "%ld" and "%f" write it.
std::u16string_view InitValue(const TagAddressKey& key) {
  // Strings and other types get the empty text. The views refer to literals, so they stay valid
  // after the return.
  switch (CVTypeVar(key)) {
    case static_cast<int>(TagType::Boolean):
    case static_cast<int>(TagType::Integer):
      return u"0";
    case static_cast<int>(TagType::Real):
      return u"0.000000";
    default:
      return {};
  }
}

bool IsStringTag(const TagAddressKey& key) { return CVTypeVar(key) == static_cast<int>(TagType::String); }

// The length test has to come first: with a shorter text the subtraction would wrap round and
// substr would throw.
bool EndsWithNoCase(std::u16string_view text, std::u16string_view end) {
  return text.size() >= end.size() && EqualsNoCase(text.substr(text.size() - end.size()), end);
}

// After a save or init: the style sheet the file names, from the program's folder, unless the
// recipe's folder has one.
void CopyStyleSheet(const std::filesystem::path& recipeFile) {
  // Runs only once the recipe itself is written. A failed copy is logged as a warning and does not
  // change the command's result.
  const std::filesystem::path folder = recipeFile.parent_path();
  std::error_code error;
  // The lookup ignores case, so a sheet stored as "RECIPE.XSL" also counts as the folder's own and
  // is kept.
  const std::filesystem::path present = ResolvePathNoCase(Utf8ToUtf16((folder / "recipe.xsl").string()));
  if (std::filesystem::is_regular_file(present, error)) return;
  const std::filesystem::path source = ResolvePathNoCase(APCorvaneBinPath(kStyleSheet));
  if (!std::filesystem::copy_file(source, folder / "recipe.xsl", std::filesystem::copy_options::overwrite_existing,
                                  error))
    LogLine(LogLevel::Warning, FormatWide(u"Recipe: %s cannot be copied to %s: %s", source.string(), folder.string(),
                                          error.message()));
}

}  // namespace

void InstallRecipeTask() { SetRecipeTaskFactory(&MakeCRecipeTask); }

CRecipeTask::CRecipeTask() {
  m_name = u"Recipe";
  SetSheetNaming(u"*", u".rcp", 0);
  SetHeaderFields(kHeaderLetters);
  SetBodyColumns(kBodyLetters);
  m_checkColumnLetters = false;
  m_bodyColumns[0].values[0] = 14;
  m_bodyColumns[1].values[0] = 1;
  m_bodyColumns[1].values[1] = 1;
  m_bodyColumns[1].values[2] = CVGetMaxArray();
  m_bodyColumns[1].values[3] = 8;
  char16_t enabled[32] = {};
  // Read once per task object, so a changed setting takes effect only with a new task. Text other
  // than "TRUE", in whatever case, leaves comments off.
  APGetStr(u"Recipe", u"EnableComments", u"FALSE", enabled, 32);
  m_commentsEnabled = EqualsNoCase(enabled, u"TRUE");
}

CRecipeTask::~CRecipeTask() { FreeSheets(); }

void CRecipeTask::Finish() {
  if (GetTaskId() < 0) return;
  StopThread(false);
  FinishTask();
}

std::int32_t CRecipeTask::HeaderInt(int field) const { return SheetHeaderInt(*this, field); }

std::u16string CRecipeTask::HeaderText(int field) const { return SheetHeaderText(*this, field); }

// --- Commands -------------------------------------------------------------------------------

int CRecipeTask::ExecuteCommand(int command, const char16_t* sheetName) {
  // RunCommand fills these as it goes. Whatever it had set before failing or throwing still
  // reaches the status line, and both are empty if the worksheet was never loaded.
  std::u16string prefix, fileName;
  // Stays in force when RunCommand throws, so an exception is reported as a failed command.
  int result = kRecipeFailed;
  try {
    result = RunCommand(command, sheetName, prefix, fileName);
  } catch (const std::exception& failure) {
    LogLine(LogLevel::Error, FormatWide(u"Recipe: command %d on \"%s\" failed: %hs", command, sheetName, failure.what()));
  }
  ReportCommandStatus(prefix, fileName, result, 3);
  // Also reached after an exception, because the catch above does not leave the function.
  FreeSheets();
  if (CVGetLogDebug(0) != 0) CVTrace(FormatWide(u"Recipe command returned %d.", result));
  return result;
}

int CRecipeTask::RunCommand(int command, const char16_t* sheetName, std::u16string& prefix, std::u16string& fileName) {
  const std::u16string name = sheetName != nullptr ? sheetName : u"";
  std::u16string path = APIsAppendAppPath(name.c_str()) ? APAppConfigPath(name) : name;
  // Comes before the path is used to open anything, so a refused name never reaches
  // LoadRecipeSheet.
  if (!IsPathInside(path, APGetAppConfigPath())) {
    LogLine(LogLevel::Error,
            FormatWide(u"Recipe: the worksheet \"%s\" lies outside the configuration folder; refused", name));
    return kRecipeFailed;
  }
  // "recipe1" becomes "RECIPE1.RCP", while "mine.cfg" keeps its extension and becomes "MINE.CFG".
  // A dot in a folder name, as in "dir.old\recipe", does not count as an extension.
  AppendExtensionWhenNone(path, u".rcp");
  path = WithNameCase(path, true);
  if (!LoadRecipeSheet(path)) return kRecipeFailed;
  // Set only after a successful load, so a failure keeps the previous path. It is the path before
  // the ".RCP" retry, and the log messages of the walk quote it.
  m_lastSheetPath = path;
  // An unknown command succeeds once its worksheet has loaded. The file name and prefix are still
  // empty then.
  if (command < kRecipeLoad || command > kRecipeInit) return kRecipeOk;
  // Name and prefix are both set before the checks below, so that a refused recipe file still
  // shows up with its command in the status line.
  fileName = GetRecipeFileName(0);
  prefix = LoadResourceString(kFirstPrefixText + static_cast<std::uint32_t>(command));
  if (fileName.empty()) {
    LogLine(LogLevel::Error, FormatWide(u"Recipe: %s: the recipe file name (header field 1) is empty or cannot be "
                                        u"evaluated",
                                        m_lastSheetPath));
    return kRecipeFailed;
  }
  if (!IsPathInside(fileName, APGetAppPath())) {
    LogLine(LogLevel::Error, FormatWide(u"Recipe: %s: the recipe file \"%s\" lies outside the project folder; refused",
                                        m_lastSheetPath, fileName));
    return kRecipeFailed;
  }
  switch (command) {
    case kRecipeLoad:
      return LoadRecipe(0, fileName);
    case kRecipeSave:
      return SaveRecipe(0, fileName);
    case kRecipeDelete:
      return DeleteRecipe(0, fileName);
    // Only kRecipeInit is left here, as the range test above has turned away other numbers.
    default:
      return InitRecipe(0, fileName);
  }
}

bool CRecipeTask::LoadRecipeSheet(const std::u16string& path) {
  FreeSheets();
  std::u16string file = path;
  if (!CKELStdioFile::IsExistingFile(OnDisk(file))) {
    // "OTHER.CFG" is tried again as "OTHER.CFG.RCP". A name already ending in ".RCP" gets no
    // second try.
    if (EndsWithNoCase(file, u".RCP") || !CKELStdioFile::IsExistingFile(OnDisk(file + u".RCP"))) {
      LogLine(LogLevel::Error, FormatWide(u"Recipe: the worksheet %s does not exist", path));
      return false;
    }
    file += u".RCP";
  }
  const std::optional<RecipeSheetText> sheet = ReadRecipeSheet(OnDisk(file));
  if (!sheet) return false;
  m_headerTables.resize(1);
  m_bodyTables.resize(1);
  m_rowCounts.assign(1, 0);
  m_sheetCount = 1;
  // A cell naming no tag is said with its line.
  SheetCellPlace place{m_name, file, 0};
  for (int field = 0; field < RecipeSheetText::kHeaderFields; ++field) {
    place.line = sheet->headerLines[static_cast<std::size_t>(field)];
    SetHeaderCell(0, field, sheet->header[static_cast<std::size_t>(field)], &place);
  }
  for (std::size_t row = 0; row < sheet->rows.size(); ++row) {
    place.line = sheet->rowLines[row];
    for (int column = 0; column < 2; ++column)
      SetBodyCell(0, static_cast<int>(row), column, sheet->rows[row][static_cast<std::size_t>(column)], &place);
  }
  // The count is raised from 0 only after the cells of all rows have been set.
  m_rowCounts[0] = static_cast<std::uint16_t>(sheet->rows.size());
  return true;
}

std::u16string CRecipeTask::GetRecipeFileName(int /*sheet*/) {
  const bool xml = HeaderInt(kFieldXml) != 0;
  std::u16string name = Evaluated(HeaderText(kFieldFileName));
  // Returned before a folder or extension is added, so that RunCommand can still recognise the
  // empty name and refuse it.
  if (name.empty()) return {};
  if (APIsAppendAppPath(name.c_str())) name = APAppPath(name);
  switch (HeaderInt(kFieldFileType)) {
    case 0:
      AppendExtensionWhenNone(name, xml ? u".XML" : u".DAT");
      break;
    case 1:
      AppendExtensionWhenNone(name, u".DBF");
      break;
    default:
      break;
  }
  // Type 0 with "{Batch}" holding "batch7" gives "batch7.xml" for XML and "BATCH7.DAT" otherwise.
  return WithNameCase(name, !xml);
}

int CRecipeTask::LoadRecipe(int sheet, const std::u16string& fileName) {
  return RunFileOperation(kRecipeLoad, sheet, fileName);
}

int CRecipeTask::SaveRecipe(int sheet, const std::u16string& fileName) {
  return RunFileOperation(kRecipeSave, sheet, fileName);
}

int CRecipeTask::RunFileOperation(int command, int sheet, const std::u16string& fileName) {
  const bool xml = HeaderInt(kFieldXml) != 0;
  switch (HeaderInt(kFieldFileType)) {
    case 0: {
      // Exactly one of the three tests below can match; deleting does not come through here.
      bool done = false;
      if (command == kRecipeLoad) done = xml ? LoadXmlFile(sheet, fileName) : LoadDatFile(sheet, fileName);
      if (command == kRecipeSave) done = xml ? SaveXmlFile(sheet, fileName) : SaveDatFile(sheet, fileName);
      if (command == kRecipeInit) done = xml ? InitXmlFile(sheet, fileName) : InitDatFile(sheet, fileName);
      return done ? kRecipeOk : kRecipeFailed;
    }
    // Load and save leave a trace, init does not, and all three fail.
    case 1:
      if (command == kRecipeLoad) CVTrace(u"DBF Read is not available !");
      if (command == kRecipeSave) CVTrace(u"DBF Write is not available !");
      return kRecipeFailed;
    default:
      return kRecipeFailed;
  }
}

int CRecipeTask::DeleteRecipe(int /*sheet*/, const std::u16string& fileName) {
  if (HeaderInt(kFieldFileType) != 0) return kRecipeFailed;
  const std::filesystem::path file = OnDisk(fileName);
  std::error_code error;
  // A file that is not there counts as deleted, so repeating the command succeeds.
  if (!std::filesystem::is_regular_file(file, error)) return kRecipeOk;
  if (std::filesystem::remove(file, error)) return kRecipeOk;
  LogLine(LogLevel::Error, FormatWide(u"Recipe: the file %s cannot be deleted: %s", file.string(), error.message()));
  return kRecipeFailed;
}

int CRecipeTask::InitRecipe(int sheet, const std::u16string& fileName) {
  return RunFileOperation(kRecipeInit, sheet, fileName);
}

// --- The tag walk ---------------------------------------------------------------------------

void CRecipeTask::WalkRecipeTags(const RecipeWalkOptions& options, RecipeWalkVisitor& visitor) {
  // Chooses the nesting: DAT takes all elements of one member before the next member, XML all
  // members of one element before the next element.
  const bool dat = options.nesting == RecipeNesting::ElementsInMembers;
  const bool perElement = HeaderInt(kFieldIndirection) != 0;
  const int rows = GetSheetRowCount(0);
  for (int r = 0; r < rows; ++r) {
    RecipeRowWalk row;
    row.options = options;
    row.row = r;
    const auto* countText = static_cast<const std::u16string*>(GetBodyCell(0, r, 1));
    row.count = WideAtol(Evaluated(countText != nullptr ? *countText : std::u16string()));
    // Text without a number evaluates to 0 and so means one element, as does "0" itself; "{1 + 1}"
    // means two. A negative count stays and makes the element loop run zero times.
    if (row.count == 0) row.count = 1;
    const auto* cell = static_cast<const TagAddressKey*>(GetBodyCell(0, r, 0));
    row.key = cell != nullptr ? *cell : TagAddressKey{};
    // Kept before the mark is cleared below; WalkRowElements returns to this key when it resolves
    // names per element.
    row.rowKey = row.key;
    const TagDefinition* definition = nullptr;
    // Looks up the tag written in the cell, before any indirection, so class number and member
    // count belong to that tag.
    if (CVFindVar(row.key, &definition, nullptr, 0) != 0 && definition != nullptr && definition->IsClass()) {
      row.classNumber = definition->classNumber;
      row.memberCount = DBClassGetMemberCount(row.classNumber);
    }
    if ((row.key.field & kIndirectMark) != 0 && (row.classNumber < 0 || options.classIndirect)) {
      row.key.field &= static_cast<std::uint16_t>(~kIndirectMark);
      // Class rows are never resolved element by element.
      row.resolvePerElement = perElement && row.classNumber < 0;
      // A held name that names no tag leaves no tag to walk, not the holder.
      if (!perElement && DBGetVar(row.key, ValueText(row.key)) == 0) row.key = TagAddressKey{};
    }
    // Looked up again because the key may now be another tag. For a row resolved per element this
    // is still the holder, whose array size then limits the walk.
    if (CVFindVar(row.key, &definition, nullptr, 1) == 0 || definition == nullptr) {
      if (options.load && (dat || CVGetLogDebug(0) != 0))
        CVTrace(u"Recipe: Invalid Tag or TagName is empty => " +
                FormatWide(u"%s -> Line Number: %d", m_lastSheetPath, r + 1));
      // Lets the DAT visitors account for the line of a row that has no tag.
      visitor.MissingRow(row.key);
      continue;
    }
    // A cell "Arr[2]" with count 2 starts at 2 and so covers positions 2 and 3.
    row.base = CVGetIndex(row.key);
    row.arraySize = definition->ArraySize();
    if (!dat) {
      WalkRowElements(row, 0, visitor);
      continue;
    }
    // A tag that is no class passes once, with member 0. A class with members A and B passes
    // twice, giving first A of each element and then B of each element.
    const int members = row.classNumber < 0 ? 1 : row.memberCount;
    for (int member = 1; member <= members; ++member) {
      visitor.BeginMember();
      visitor.EndMember(WalkRowElements(row, row.classNumber < 0 ? 0 : member, visitor));
    }
  }
}

TagAddressKey CRecipeTask::WalkRowElements(const RecipeRowWalk& row, int member, RecipeWalkVisitor& visitor) {
  const bool dat = row.options.nesting == RecipeNesting::ElementsInMembers;
  const bool debug = CVGetLogDebug(0) != 0;
  TagAddressKey key = row.key;
  // With no element handled the row's own key is returned, and EndMember judges the type by that.
  TagAddressKey last = row.key;
  for (int i = 0; i < row.count; ++i) {
    const int position = row.base + i;
    if (position > row.arraySize) {
      // A DAT walk passes a class row once per member, so only the first pass logs the message.
      // The XML walk logs it in debug mode only.
      if (dat ? member <= 1 : debug)
        CVTrace(u"Recipe: Invalid Tag Index => " +
                FormatWide(u"%s -> Line Number: %d, Index: %d", m_lastSheetPath, row.row + 1, position));
      break;
    }
    // The index is set on the copy, not on the walk's key before copying it: the copy then does
    // not wait for a store to a part of the key it reads whole (the visitor's read still may).
    TagAddressKey element = key;
    element.index = static_cast<std::int16_t>(-position);
    if (row.resolvePerElement) {
      const std::u16string held = ValueText(element);
      key = row.rowKey;
      // A held name that names no tag skips this element alone; the walk goes on with the next
      // position.
      if (DBGetVar(element, held) == 0) {
        if (debug) CVTrace(FormatWide(LoadResourceString(kInvalidNameText), held, row.row + 1, position));
        continue;
      }
    }
    // An element of the row's own tag exists once its position is within the array; only a
    // name held per element can name a tag that is not there.
    if (row.resolvePerElement && CVFindVar(element, nullptr, nullptr, 1) == 0) break;
    const RecipeElement at{i, row.count, position, row.arraySize};
    if (row.classNumber < 0) {
      visitor.Element(element, at);
      last = element;
      continue;
    }
    const std::optional<std::u16string> elementName = VarName(element);
    if (!elementName) continue;
    // Member 0 stands for all members, from 1 to memberCount; another number narrows the loop to
    // that member.
    const int first = member == 0 ? 1 : member;
    const int end = member == 0 ? row.memberCount : member;
    for (int m = first; m <= end; ++m) {
      TagAddressKey memberKey;
      if (DBGetVar(memberKey, *elementName + u"." + MemberName(row.classNumber, m)) == 0) continue;
      // In the XML nesting the visitor gets the member key with the element's negated position,
      // the form that ElementNames::Of expects.
      if (!dat) memberKey.index = element.index;
      visitor.Element(memberKey, at);
      last = memberKey;
    }
  }
  return last;
}

// --- XML files ------------------------------------------------------------------------------

bool CRecipeTask::SaveXmlFile(int /*sheet*/, const std::u16string& fileName) { return SaveXml(fileName, false); }
bool CRecipeTask::InitXmlFile(int /*sheet*/, const std::u16string& fileName) { return SaveXml(fileName, true); }

bool CRecipeTask::SaveXml(const std::u16string& fileName, bool init) {
  class Tags final : public RecipeWalkVisitor {
   public:
    Tags(RecipeXmlWriter& file, bool init) : m_file(file), m_init(init) {}
    void Element(const TagAddressKey& key, const RecipeElement&) override {
      const std::u16string* name = m_names.Of(key);
      if (name == nullptr) return;
      m_file.WriteTag(*name, m_init ? InitValue(key) : ReadValue(key, m_value));
    }

   private:
    RecipeXmlWriter& m_file;
    bool m_init;
    ElementNames m_names;
    char16_t m_value[kValueSize];
  };
  const std::filesystem::path path = OnDisk(fileName);
  RecipeXmlWriter file(path);
  Tags tags(file, init);
  WalkRecipeTags({RecipeNesting::MembersInElements, true, false}, tags);
  // The style sheet is copied only after the commit, so a failed save adds nothing to the folder.
  if (!file.Commit()) return false;
  CopyStyleSheet(path);
  return true;
}

bool CRecipeTask::LoadXmlFile(int /*sheet*/, const std::u16string& fileName) {
  class Apply final : public RecipeWalkVisitor {
   public:
    Apply(const CRecipeTagList& list, int taskId) : m_list(list), m_taskId(taskId) {}
    void Element(const TagAddressKey& key, const RecipeElement&) override {
      const std::u16string* name = m_names.Of(key);
      if (name == nullptr) return;
      const CRecipeTag* entry = m_list.FindNoCase(*name);
      // A tag missing from the file is still written, with the empty text: a String tag is
      // emptied, while a number refuses it and keeps its value.
      CVWriteString(key, entry != nullptr ? std::u16string_view(entry->m_value) : std::u16string_view(), m_taskId);
    }

   private:
    const CRecipeTagList& m_list;
    int m_taskId;
    ElementNames m_names;
  };
  CRecipeTagList list;
  // The whole file is read before the walk starts, so a file that cannot be read changes no tag.
  if (!list.ReadXmlFile(OnDisk(fileName))) return false;
  Apply apply(list, GetTaskId());
  WalkRecipeTags({RecipeNesting::MembersInElements, false, true}, apply);
  return true;
}

// --- DAT files ------------------------------------------------------------------------------

bool CRecipeTask::SaveDatFile(int /*sheet*/, const std::u16string& fileName) { return SaveDat(fileName, false); }
bool CRecipeTask::InitDatFile(int /*sheet*/, const std::u16string& fileName) { return SaveDat(fileName, true); }

bool CRecipeTask::SaveDat(const std::u16string& fileName, bool init) {
  class Lines final : public RecipeWalkVisitor {
   public:
    Lines(RecipeFileWriter& file, const DatComments* comments, bool init)
        : m_file(file), m_comments(comments), m_init(init) {}
    void MissingRow(const TagAddressKey& key) override {
      if (m_init || !IsStringTag(key)) EndLine();
    }
    void Element(const TagAddressKey& key, const RecipeElement& at) override {
      m_file.Append(m_init ? InitValue(key) : ReadValue(key, m_value));
      // A string takes a line to itself. Numbers share one, each followed by a space if the row's
      // count is above 1, the last one included: "1 2 3 ".
      if (IsStringTag(key))
        EndLine();
      else if (at.count > 1)
        m_file.Append(u" ");
    }
    void EndMember(const TagAddressKey& last) override {
      // A string has already ended its line, and ending it again would add an empty one.
      if (!IsStringTag(last)) EndLine();
    }

   private:
    void EndLine() {
      // The current line length goes along so that the comment can be placed back at its column.
      if (m_comments != nullptr) m_file.Append(DatCommentTail(m_lineNumber++, m_file.LineLength(), *m_comments));
      m_file.EndLine();
    }
    RecipeFileWriter& m_file;
    const DatComments* m_comments;
    bool m_init;
    char16_t m_value[kValueSize];
    std::size_t m_lineNumber = 0;
  };
  const std::filesystem::path path = OnDisk(fileName);
  DatComments comments;
  // The comments come from the old recipe file, so they have to be read before the new one
  // replaces it.
  if (m_commentsEnabled) comments = ReadDatComments(path);
  RecipeFileWriter file(HeaderInt(kFieldAnsi) != 0 ? RecipeFileWriter::Form::Ansi : RecipeFileWriter::Form::Unicode,
                        path);
  Lines lines(file, m_commentsEnabled ? &comments : nullptr, init);
  WalkRecipeTags({RecipeNesting::ElementsInMembers, init, false}, lines);
  return file.Commit();
}

bool CRecipeTask::LoadDatFile(int /*sheet*/, const std::u16string& fileName) {
  class Apply final : public RecipeWalkVisitor {
   public:
    Apply(RecipeDatReader& file, int taskId) : m_file(file), m_taskId(taskId) {}
    // Drops the line that stands for a row without a tag; otherwise each later row would read the
    // line before its own.
    void MissingRow(const TagAddressKey&) override { m_file.NextLine(); }
    void BeginMember() override { TakeLine(); }
    void Element(const TagAddressKey& key, const RecipeElement& at) override {
      switch (CVTypeVar(key)) {
        case static_cast<int>(TagType::Boolean):
        case static_cast<int>(TagType::Integer):
          // The short-file case of the tests shows that a missing token ends up as 0.
          CVWriteInt(key, WideAtol(m_tokens.Next()), m_taskId);
          break;
        case static_cast<int>(TagType::Real):
          CVWriteDouble(key, WideToDouble(m_tokens.Next()), m_taskId);
          break;
        case static_cast<int>(TagType::String):
          // Takes the whole line, so spaces inside and in front of the text survive.
          CVWriteString(key, m_line, m_taskId);
          // Reads on only if this pass will reach another element. A line taken after the last one
          // would be lost to the next member or row.
          if (at.index + 1 < at.count && at.position < at.arraySize) TakeLine();
          break;
        default:
          break;
      }
    }

   private:
    void TakeLine() {
      // The line must be stored first, because the tokens are made from it.
      m_line = m_file.NextLine();
      m_tokens = DatTokens(m_line);
    }
    RecipeDatReader& m_file;
    int m_taskId;
    std::u16string m_line;
    DatTokens m_tokens;
  };
  RecipeDatReader file(m_commentsEnabled);
  if (!file.Open(OnDisk(fileName))) return false;
  Apply apply(file, GetTaskId());
  WalkRecipeTags({RecipeNesting::ElementsInMembers, false, true}, apply);
  return true;
}

}  // namespace zorvik
