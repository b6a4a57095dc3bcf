// The script task's compiled files: compiling what changed, writing and reading ".qlc" files,
// and joining the compiled texts into the generated source.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/resource_strings.h"
#include "core/zorvik_app.h"
#include "logic/script_compiled_file.h"
#include "logic/script_task.h"
#include "platform/corelib/corelib.h"
#include "platform/expr/expression_engine.h"
#include "platform/win/file_search.h"
#include "util/atomic_file.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {

namespace fs = std::filesystem;

constexpr std::u16string_view kTagListName = u"tagl.txt";
constexpr std::u16string_view kGlobalCompiledName = u"scriptrt.qlc";
constexpr std::u16string_view kStartupCompiledName = u"scriptstartup.qlc";
constexpr std::u16string_view kStartupScriptName = u"scriptstartup.gql";
constexpr std::uint32_t kDatabaseNotFoundString = 522;
constexpr std::uint32_t kErrorCompilingString = 523;
constexpr std::uint32_t kInvalidExecutionString = 524;
constexpr std::uint32_t kCompilingErrorString = 525;
constexpr std::uint32_t kInvalidCompiledFileString = 526;
constexpr std::uint32_t kScriptWorksheetString = 714;
constexpr std::u16string_view kCannotOpenFile = u"can not open file ";
// Also passed to the compiler as the size of its error buffer, so the array and the argument must
// keep using this one constant.
constexpr int kCompileErrorChars = 1024;
// Origin types of the debug header.
constexpr int kOriginGlobal = 3;
constexpr int kOriginStartup = 4;
constexpr int kOriginTask = 5;

// A folder of that name does not count, and a path that cannot be examined counts as missing
// instead of throwing.
bool IsExistingFile(std::u16string_view path) {
  std::error_code error;
  return fs::is_regular_file(ResolvePathNoCase(path), error);
}

// The text must not be empty, since back() needs a character; BuildScriptSource handles empty
// texts before it calls this. The line feed keeps a following "End Sub" on its own line and the
// line count right.
void AppendTextLine(std::u16string& piece, std::u16string_view text) {
  piece += text;
  if (text.back() != u'\n') piece += u'\n';
}

}  // namespace

// Entry 2 is worksheet 1, so it gives script0001.qlc; SourceFilePath numbers its entries the same
// way, which keeps each source paired with its compiled file.
std::u16string CScriptTask::CompiledFilePath(int entryIndex) {
  if (entryIndex == 0) return APAppConfigPath(kGlobalCompiledName);
  if (entryIndex == 1) return APAppConfigPath(kStartupCompiledName);
  std::u16string path;
  GetSheetFileName(path, SheetPrefix(), kCompiledExtension, entryIndex - 1);
  return path;
}

std::u16string CScriptTask::SourceFilePath(int entryIndex) {
  if (entryIndex == 0) return APAppConfigPath(kGlobalScriptFileName);
  if (entryIndex == 1) return APAppConfigPath(kStartupScriptName);
  std::u16string path;
  GetSheetFileName(path, SheetPrefix(), u".ql", entryIndex - 1);
  return path;
}

// Worksheets are found with one search of the folder instead of a test per number; the two entries
// with fixed names are tested directly.
std::vector<bool> CScriptTask::PresenceMarks(bool compiled) {
  std::vector<bool> marks(static_cast<std::size_t>(m_sheetCount) + 2, false);
  const std::u16string first = compiled ? std::u16string(kGlobalCompiledName) : std::u16string(kGlobalScriptFileName);
  const std::u16string second = compiled ? std::u16string(kStartupCompiledName) : std::u16string(kStartupScriptName);
  marks[0] = IsExistingFile(APAppConfigPath(first));
  marks[1] = IsExistingFile(APAppConfigPath(second));
  const std::u16string folder = APGetAppConfigPath();
  if (folder.empty()) return marks;
  const std::u16string pattern = std::u16string(SheetPrefix()) + (compiled ? u"*.qlc" : u"*.ql");
  for (const FoundFile& file : FindFiles(folder, pattern)) {
    // The fixed compiled names also match "script*.qlc" but are no worksheets; their marks are
    // already set above.
    if (file.isDirectory || EqualsNoCase(file.name, kGlobalCompiledName) || EqualsNoCase(file.name, kStartupCompiledName))
      continue;
    // The number is the four characters before the last dot: in script0012.ql the dot is at 10, so
    // characters 6 to 9 give 12, which marks entry 13. A dot before position 5 leaves no room for
    // a prefix and four digits.
    const std::size_t dot = file.name.rfind(u'.');
    if (dot == std::u16string::npos || dot < 5) continue;
    // Numbers outside the worksheets (0, or above the count) name no entry.
    const int number = WideAtol(std::u16string_view(file.name).substr(dot - 4, 4));
    if (number >= 1 && number <= m_sheetCount) marks[static_cast<std::size_t>(number) + 1] = true;
  }
  return marks;
}

bool CScriptTask::CompileChangedScripts(std::u16string& errorText) {
  const std::u16string tagList = APAppDatabasePath(kTagListName);
  std::error_code error;
  const fs::path tagListFile = ResolvePathNoCase(tagList);
  // Without the tag list nothing is compiled and the start fails, even when every compiled file is
  // present.
  if (!fs::is_regular_file(tagListFile, error)) {
    errorText = LoadResourceString(kDatabaseNotFoundString) + tagList;
    return false;
  }
  const fs::file_time_type tagListTime = fs::last_write_time(tagListFile, error);
  const std::vector<bool> sources = PresenceMarks(false);
  const std::vector<bool> compiled = PresenceMarks(true);
  for (int entry = 0; entry < static_cast<int>(sources.size()); ++entry) {
    const auto e = static_cast<std::size_t>(entry);
    if (!sources[e]) continue;  // a compiled file without source is loaded as it is
    bool compile = !compiled[e];
    if (!compile) {
      // A time that cannot be read comes back as the smallest possible one, so such a compiled
      // file counts as old.
      const fs::file_time_type compiledTime = fs::last_write_time(ResolvePathNoCase(CompiledFilePath(entry)), error);
      const fs::file_time_type sourceTime = fs::last_write_time(ResolvePathNoCase(SourceFilePath(entry)), error);
      // Equal times count as up to date. A file compiled at 10:05 from a source of 10:00 is
      // compiled again when the tag list dates from 10:10.
      compile = compiledTime < sourceTime || compiledTime < tagListTime;
    }
    // A script with mistakes does not end the start: CompileScript returns false only when the
    // compiler library is missing or the result can be written nowhere.
    if (compile && !CompileScript(entry)) {
      errorText = LoadResourceString(kErrorCompilingString) + SourceFilePath(entry);
      return false;
    }
  }
  return true;
}

std::u16string CScriptTask::CompileErrorFile(int entryIndex, std::int32_t line) {
  std::u16string text = u" File: " + SourceFilePath(entryIndex);
  if (entryIndex != 0 || line <= 0) return text;
  // The global procedures join several files: the line is also named in the file it came from.
  std::u16string name;
  std::int32_t fileLine = line;
  // MapLine takes the line in the joined text and changes both arguments to the file and the line
  // within it.
  m_globalFiles.MapLine(name, fileLine);
  return text + FormatWide(u" (%s, line %d)", name, fileLine);
}

bool CScriptTask::CompileExecution(int sheetIndex, std::vector<std::uint8_t>& code) {
  const auto* expression = static_cast<const std::u16string*>(GetHeaderCell(sheetIndex, 1));
  // A worksheet without an expression cell is compiled as an empty text.
  const std::u16string text = expression != nullptr ? *expression : std::u16string();
  // This buffer belongs to the application, not to the task, so the result is copied out before
  // anything else is compiled into it.
  std::vector<std::uint8_t>& buffer = CZorvikApp::Current()->m_compileBuffer;
  // A failed compilation leaves the empty form in the buffer, so the script never runs.
  std::u16string why;
  const bool compiled = MTCompileUnlogged(text.c_str(), buffer.data(), static_cast<int>(buffer.size()), why) == 0;
  if (!compiled) {
    CVTrace(FormatWide(LoadResourceString(kInvalidExecutionString), sheetIndex + 1, text));
    LogHeaderMistake(LogLevel::Error, sheetIndex, 1, SheetExpressionMistake(text, why, u"the script never runs"));
  }
  // The block begins with its own length in bytes, and only that much is kept. The limit stops a
  // length beyond the buffer from making the copy read past its end.
  const auto length = std::min(static_cast<std::size_t>(CompiledLength(buffer.data())), buffer.size());
  code.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
  return compiled;
}

bool CScriptTask::CompileScript(int entryIndex) {
  const auto e = static_cast<std::size_t>(entryIndex);
  std::vector<std::uint8_t> executionCode;
  // A bad expression only marks the file for deletion at finish; the script itself is still
  // compiled and written, with the empty form as its condition.
  if (entryIndex >= 2 && !CompileExecution(entryIndex - 2, executionCode)) m_deleteAtFinish[e] = 1;
  // The library is loaded for the first entry that needs it and serves the later ones. The module
  // stays in a member because the function pointer is valid only while it is loaded.
  if (m_scriptCompile == nullptr) {
    m_compilerModule = LoadModuleIfPresent(kScriptCompilerModule);
    if (m_compilerModule != nullptr) m_scriptCompile = m_compilerModule->GetEntryAs<ScriptCompileFn>("ScriptCompile");
    if (m_scriptCompile == nullptr) {
      LogLine(LogLevel::Error, FormatWide(u"Script: the script compiler %s cannot be loaded", kScriptCompilerModule));
      return false;
    }
  }
  char16_t* compiled = nullptr;
  std::int32_t code = 0;
  std::int32_t line = 0;
  char16_t errorText[kCompileErrorChars] = {};
  std::u16string compiledText;
  // Success takes both a nonzero result and a text. The two flags tell the kinds of entry apart: 1
  // and 1 for the global procedures, 0 and 1 for the start-up script, 0 and 0 for a task script.
  if (m_scriptCompile(nullptr, m_languages[e].c_str(), m_sources[e].c_str(), &compiled, nullptr, entryIndex == 0 ? 1 : 0,
                      entryIndex <= 1 ? 1 : 0, &code, errorText, kCompileErrorChars, &line, nullptr, entryIndex,
                      nullptr) != 0 &&
      compiled != nullptr) {
    compiledText = compiled;
  } else {
    CVTrace(FormatWide(LoadResourceString(kCompilingErrorString), line, errorText, code) + CompileErrorFile(entryIndex, line));
    // A worksheet's script is also said where it stands, as the worksheets' other mistakes are.
    const SourcePlace* source = e < m_sourcePlaces.size() ? &m_sourcePlaces[e] : nullptr;
    const std::u16string why = FormatWide(u"the script does not compile: %s (%d); it runs with an empty text", errorText, code);
    if (source != nullptr && source->firstLine > 0 && line > 0) {
      LogSheetMistake(LogLevel::Error, {m_name, source->file, source->firstLine + line - 1}, why);
    } else if (entryIndex == 0 && line > 0) {
      // The global procedures join several files: said in the one the line came from.
      std::u16string name;
      std::int32_t fileLine = line;
      m_globalFiles.MapLine(name, fileLine);
      LogSheetMistake(LogLevel::Error, {m_name, name, fileLine}, why);
    }
    // The entry still gets a compiled file, with an empty text, so that loading finds one. Finish
    // deletes it, and the next start compiles the script and reports the mistake again.
    m_deleteAtFinish[e] = 1;
  }
  // The text was allocated by the library and has been copied by now. It is freed on the failed
  // path too, where null does no harm.
  std::free(compiled);

  std::u16string path = CompiledFilePath(entryIndex);
  bool temporary = false;
  if (!WriteCompiledFile(path, entryIndex, executionCode, compiledText)) {
    // The configuration folder refuses the file: the run goes on with a private copy.
    path = MakeTemporaryCompiledFile();
    temporary = true;
    // When the private copy cannot be written either, the start fails; an unwritten file left
    // behind goes with the private folder.
    if (path.empty() || !WriteCompiledFile(path, entryIndex, executionCode, compiledText)) return false;
  }
  RecordCompiledFile(entryIndex, path, temporary);
  return true;
}

bool CScriptTask::WriteCompiledFile(const std::u16string& path, int entryIndex,
                                    const std::vector<std::uint8_t>& executionCode, const std::u16string& compiledText) {
  // The whole content is built in memory and then put in place in one step, so a broken write
  // leaves no half file for a later start to read. A failure is only a warning because the caller
  // may still turn to a private copy.
  const std::string bytes = CompiledScriptFileBytes(executionCode, compiledText);
  std::error_code error;
  if (WriteFileAtomically(ResolvePathNoCase(path), bytes, error))
    return true;
  LogLine(LogLevel::Warning, FormatWide(u"Script: the compiled file %s of entry %d cannot be written: %hs", path, entryIndex,
                                        error.message()));
  return false;
}

std::u16string CScriptTask::MakeTemporaryCompiledFile() {
  std::error_code error;
  // The folder is made for the first refused file and shared by the later ones, until
  // DeleteCompiledFileRecords removes it.
  if (m_privateFolder.empty()) {
    // mkdtemp makes the folder exclusively and readable by this user only (0700).
    std::string folder = (fs::temp_directory_path(error) / "zorvik-script-XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, so afterwards it holds the real name
    // of the folder.
    if (error || mkdtemp(folder.data()) == nullptr) {
      LogLine(LogLevel::Error, u"Script: no private folder for temporary compiled files can be made");
      return {};
    }
    m_privateFolder = folder;
  }
  std::string file = (m_privateFolder / "scriptXXXXXX").string();
  const int descriptor = mkstemp(file.data());
  if (descriptor < 0) {
    LogLine(LogLevel::Error, FormatWide(u"Script: no temporary compiled file can be made in %hs", m_privateFolder.string()));
    return {};
  }
  // Only the reserved name is needed: WriteCompiledFile opens the path itself, and an open
  // descriptor would leak with each entry.
  close(descriptor);
  return Utf8ToUtf16(file);
}

void CScriptTask::RecordCompiledFile(int entryIndex, std::u16string path, bool temporary) {
  std::u16string previous;
  if (CCompiledScriptFile* record = FindCompiledFile(entryIndex, previous)) {
    // The earlier temporary file must go before its path is overwritten, because the record's
    // destructor deletes only the file it names at the end.
    if (record->m_temporary) {
      std::error_code error;
      fs::remove(ResolvePathNoCase(record->m_path), error);
    }
    record->m_path = std::move(path);
    record->m_temporary = temporary;
    return;
  }
  m_compiledFiles.push_back(std::make_unique<CCompiledScriptFile>(entryIndex, std::move(path), temporary));
}

// The path argument is changed only when a record is found.
CCompiledScriptFile* CScriptTask::FindCompiledFile(int entryIndex, std::u16string& path) {
  if (entryIndex <= 0) return nullptr;
  for (const std::unique_ptr<CCompiledScriptFile>& record : m_compiledFiles) {
    if (record->m_entryIndex != entryIndex) continue;
    path = record->m_path;
    return record.get();
  }
  return nullptr;
}

bool CScriptTask::LoadCompiledScripts(std::u16string& errorText) {
  // Both tables start afresh with empty elements. An entry with neither source nor compiled file
  // stays empty and becomes an "Empty Script" line in the generated source.
  m_executionCode.assign(static_cast<std::size_t>(m_sheetCount), {});
  m_compiledTexts.assign(static_cast<std::size_t>(m_sheetCount) + 2, {});
  const std::vector<bool> sources = PresenceMarks(false);
  const std::vector<bool> compiled = PresenceMarks(true);
  for (std::size_t e = 0; e < sources.size(); ++e)
    if ((sources[e] || compiled[e]) && !LoadCompiledScript(static_cast<int>(e) - 2, errorText)) return false;
  return true;
}

bool CScriptTask::LoadCompiledScript(int k, std::u16string& errorText) {
  const int entryIndex = k + 2;
  const bool sourceExists = IsExistingFile(SourceFilePath(entryIndex));
  std::u16string path;
  // A file written in this run comes before the one in the configuration folder, since it may be a
  // private copy made because that folder refused the write.
  if (FindCompiledFile(entryIndex, path) == nullptr) path = CompiledFilePath(entryIndex);
  std::string file;
  if (ReadWholeFile(ResolvePathNoCase(path), file) != 0) {
    errorText += std::u16string(kCannotOpenFile) + path;
    // An unreadable compiled file ends the start only while its source exists; otherwise the entry
    // stays empty and loading goes on.
    return !sourceExists;
  }
  // LoadCompiledScripts has already sized both tables; they grow here only for a call with an
  // index beyond them.
  if (k >= 0 && static_cast<int>(m_executionCode.size()) < k + 1) m_executionCode.resize(static_cast<std::size_t>(k) + 1);
  if (m_compiledTexts.size() < static_cast<std::size_t>(entryIndex) + 1) m_compiledTexts.resize(static_cast<std::size_t>(entryIndex) + 1);
  m_compiledTexts[static_cast<std::size_t>(entryIndex)].clear();
  CompiledScriptData data;
  // The flag says whether execution code is expected: only worksheets (k of 0 or more) have it, as
  // CompileScript leaves it empty for the first two entries.
  if (!ReadCompiledScriptFile({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()}, k >= 0, data)) {
    errorText += LoadResourceString(kInvalidCompiledFileString) + path;
    return false;
  }
  if (k >= 0) m_executionCode[static_cast<std::size_t>(k)] = std::move(data.executionCode);
  m_compiledTexts[static_cast<std::size_t>(entryIndex)] = std::move(data.text);
  return true;
}

// Builds the body first, because the debug header in front of it lists the line where each section
// begins. Those lines count from 1 at the start of the body, so the header's own length is kept
// apart in m_headerLineCount.
void CScriptTask::BuildScriptSource() {
  std::u16string body;
  body.reserve(16384);
  m_sectionStarts.assign(std::max<std::size_t>(1, m_compiledTexts.size()), 0);
  bool optionAdded = false;
  std::int32_t line = 1;
  for (std::size_t e = 0; e < m_compiledTexts.size(); ++e) {
    const std::u16string& text = m_compiledTexts[e];
    const int entry = static_cast<int>(e);
    std::u16string piece;
    if (text.empty()) {
      piece = FormatWide(u"'Ln:%d - Empty Script (Id: %d)\n", line, entry);
      // VBScript accepts Option Explicit only ahead of other statements, so it is placed in the
      // first section even when there are no global procedures.
      if (e == 0) {
        piece += u"Option Explicit\n";
        optionAdded = true;
      }
    } else if (e == 0) {
      const bool hasOption = text.find(u"Option Explicit") != std::u16string::npos;
      piece = FormatWide(hasOption ? u"'Ln:%d - Global Procedure\n" : u"'Ln:%d - Global Procedure\nOption Explicit\n", line);
      // Remembered because the added line moves the global text down by one more line.
      optionAdded = !hasOption;
      AppendTextLine(piece, text);
      piece += u"\n";
    } else if (e == 1) {
      piece = FormatWide(u"'Ln:%d - StartUp Script\n", line);
      AppendTextLine(piece, text);
      piece += u"\n\n";
    } else {
      // Each task script becomes a procedure of its own: entry 2 is wrapped in "Sub Script0001".
      // An empty one gets only its comment line and no procedure.
      piece = FormatWide(u"'Ln:%d - Task Script %04d\nSub Script%04d\n", line, entry - 1, entry - 1);
      AppendTextLine(piece, text);
      piece += u"End Sub\n";
    }
    body += piece;
    // The start is the section's comment line, and the next start follows from the line feeds, so
    // each piece must end with one. With empty global and start-up entries and a one-line task
    // script, the sections start at 1, 3 and 4, and the next one at 8.
    m_sectionStarts[e] = line;
    line += static_cast<std::int32_t>(CountLineFeeds(piece));
  }

  std::u16string origins;
  if (m_globalFiles.m_fileStarts.empty()) {
    origins = FormatWide(u"'*** 1;0;0;0;%d;scriptglobal.gql\n", kOriginGlobal);
  } else {
    const std::u16string configFolder = ToUpperWide(APGetAppConfigPath());
    // The comment line moves a start of 1 to 2, and an added Option Explicit moves it to 3. The
    // starts are changed in place, so building twice without reading the global files again would
    // shift them twice.
    for (std::size_t j = 0; j < m_globalFiles.m_fileStarts.size(); ++j) {
      // Error lines are mapped with starts counted in the generated body.
      m_globalFiles.m_fileStarts[j] += optionAdded ? 2 : 1;
      std::u16string path = ToUpperWide(j < m_globalFiles.m_filePaths.size() ? m_globalFiles.m_filePaths[j] : u"");
      // Cuts the configuration folder out of the path; both are in upper case so that case does
      // not matter. An empty folder skips the loop, since an empty search text is found at once,
      // erases nothing and would repeat forever.
      for (std::size_t at = configFolder.empty() ? std::u16string::npos : path.find(configFolder); at != std::u16string::npos;
           at = path.find(configFolder, at))
        path.erase(at, configFolder.size());
      origins += FormatWide(u"'*** %d;-1;0;0;%d;%s\n", m_globalFiles.m_fileStarts[j], kOriginGlobal, path);
    }
  }
  // Gives 0 for a section that does not exist, as the worksheet count may exceed the number of
  // compiled texts.
  const auto sectionStart = [this](std::size_t e) { return e < m_sectionStarts.size() ? m_sectionStarts[e] : 0; };
  origins += FormatWide(u"'*** %d;0;0;0;%d;ScriptStartup.gql\n", sectionStart(1), kOriginStartup);
  // Worksheets with an empty script are listed too, so the number of lines agrees with the sheet
  // count used in the header's length.
  for (std::size_t e = 2; e < static_cast<std::size_t>(m_sheetCount) + 2; ++e)
    origins += FormatWide(u"'*** %d;1;0;0;%d;SCRIPT%04d.ql\n", sectionStart(e), kOriginTask, static_cast<int>(e) - 1);

  const std::size_t fileCount = m_globalFiles.m_fileStarts.size();
  // Counts the marker line, the column line, one line per global file (one in place of none), the
  // start-up line and one per worksheet: 2 files and 3 worksheets give 3 + 3 + 2 = 8.
  m_headerLineCount = static_cast<std::int32_t>((fileCount > 0 ? fileCount + 1 : 2) + static_cast<std::size_t>(m_sheetCount) + 2);
  const std::u16string columns = u"'*** line;OffSet;Object+1;Command+1;OriginType;File\n";
  const std::u16string rest = columns + origins;
  // The size in the marker line covers the column and origin lines in UTF-16 units, without the
  // marker line itself or the body.
  m_generatedSource = FormatWide(u"'*** Vantor Debug Header Start ***;%d;%d;%s\n", m_headerLineCount,
                                 static_cast<int>(rest.size()), LoadResourceString(kScriptWorksheetString)) +
                      rest + body;
}

}  // namespace zorvik
