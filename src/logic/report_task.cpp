/*
 * Turns a report command into finished output: finds and loads the report's sheet, fills its
 * template into a temporary file, then prints that file, names it to a web client or writes it to
 * a disk file inside the project folder. ExecuteCommand is the way in; RunCommand takes the steps
 * in a fixed order, because later ones rely on members set by earlier ones: the header cells, then
 * m_outputPath, then m_rtf. A failing step logs and gives kReportFailed, and ExecuteCommand
 * reports the status and frees the sheets after success and failure alike.
 */
#include "logic/report_task.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>

#include "core/resource_strings.h"
#include "logic/command_files.h"
#include "logic/recipe_sheet.h"
#include "logic/report_text.h"
#include "platform/corelib/corelib.h"
#include "platform/win/confined_path.h"
#include "platform/win/file_search.h"
#include "util/diagnostic_log.h"
#include "util/text_file.h"
#include "util/wide_text.h"

// POSIX leaves this declaration to the program; StartPrintProgram passes it on so that a print
// program inherits this process's environment.
extern char** environ;

namespace zorvik {
namespace {

constexpr std::uint32_t kPrintPrefix = 209;
constexpr std::uint32_t kDiskPrefix = 210;
constexpr int kReportEventType = 4;
constexpr std::size_t kLineBytes = 8191;       // RTF template lines
constexpr std::size_t kTextLineChars = 8192;   // text template lines
constexpr std::size_t kSheetLineChars = 1024;
constexpr CommandSheetLayout kReportSheetLayout{u"Report", 5, u"\f;", kSheetLineChars};
constexpr std::u16string_view kTextPrinter = u"trunel";
constexpr std::u16string_view kRtfPrinter = u"Pelkam";

std::unique_ptr<CReportCommandTask> MakeCReportTask() { return std::make_unique<CReportTask>(); }

// unique_ptr does not call its deleter for null, so fclose gets only open files. The result of
// fclose is dropped here, which is why the writers flush and check before they return.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// A new file that did not exist, open for writing (mode 0600); null when it cannot be made.
FileHandle CreateExclusive(const std::filesystem::path& path) {
  // With O_EXCL the open fails when the name exists, even as a symbolic link, so an existing file
  // is neither overwritten nor followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // fdopen takes over the descriptor only when it succeeds; after a failure it still has to be
  // closed here.
  FileHandle file(::fdopen(fd, "wb"));
  if (!file) ::close(fd);
  return file;
}

std::u16string FileNameOf(std::u16string_view path) {
  const std::size_t slash = path.find_last_of(u"\\/");
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

// A dot counts only after the last separator: with ".rtf", "a/STATUS.rep" gives "a/STATUS.rtf",
// while "a.b/STATUS" has no extension and gives "a.b/STATUS.rtf".
std::u16string WithExtension(std::u16string_view path, std::u16string_view extension) {
  const std::size_t dot = path.rfind(u'.');
  const std::size_t slash = path.find_last_of(u"\\/");
  const bool hasDot = dot != std::u16string_view::npos && (slash == std::u16string_view::npos || dot > slash);
  return std::u16string(hasDot ? path.substr(0, dot) : path) + std::u16string(extension);
}

// Tabs to blanks up to the next column that is a multiple of 8.
std::u16string ExpandTabs(std::u16string_view line) {
  std::u16string out;
  out.reserve(line.size());
  for (const char16_t c : line) {
    if (c != u'\t') {
      out.push_back(c);
      continue;
    }
    // A tab gives at least one blank, hence the test after the push: at column 2 it adds 6 blanks,
    // at column 8 it adds 8 and ends at 16.
    do out.push_back(u' ');
    while (out.size() % 8 != 0);
  }
  return out;
}

// Whole: a filled line may be longer than its template line, and cutting it would lose values.
std::string Narrowed(std::u16string_view text) { return Utf16ToCp1252(text); }

// Blanks and slashes both separate, and runs of them give no empty tokens. "STATUS /p" becomes
// "STATUS" and "p", without the slash; "../STATUS" becomes ".." and "STATUS", so a report name
// cannot contain a forward slash.
std::vector<std::u16string> SplitCommand(std::u16string_view text) {
  std::vector<std::u16string> tokens;
  std::u16string token;
  for (const char16_t c : text) {
    if (c == u' ' || c == u'/') {
      if (!token.empty()) tokens.push_back(std::move(token));
      token.clear();
    } else {
      token.push_back(c);
    }
  }
  if (!token.empty()) tokens.push_back(std::move(token));
  return tokens;
}

// An empty file gives an empty string; nullopt is kept for a file that cannot be opened or read,
// so callers can tell the two apart.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// write may take only part of the bytes or be interrupted by a signal, so the loop goes on with
// the rest and repeats after EINTR.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void InstallReportTask() { SetReportTaskFactory(&MakeCReportTask); }

// A missing file or a failed removal is ignored: the overload with an error code reports instead
// of throwing, so this can be called on failure paths.
void DeleteFileIfExists(const std::u16string& path) {
  if (path.empty()) return;
  std::error_code error;
  std::filesystem::remove(OnDisk(path), error);
}

CReportTask::CReportTask() {
  m_name = u"Report";
  SetSheetNaming(u"*", u".rep", 0);
  SetHeaderFields(u"SRSRR");
}

// Outputs still in the private folder go with it. Web outputs lie in another folder and stay.
CReportTask::~CReportTask() {
  ReapPrintPrograms();
  if (m_privateFolder.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(m_privateFolder, error);
}

void CReportTask::Finish() {
  if (GetTaskId() < 0) return;
  StopThread(false);
  FinishTask();
}

std::int32_t CReportTask::HeaderInt(int field) const { return SheetHeaderInt(*this, field); }

std::u16string CReportTask::HeaderText(int field) const { return SheetHeaderText(*this, field); }

// --- Commands -------------------------------------------------------------------------------

int CReportTask::ExecuteCommand(std::uint32_t wParam, char16_t* text) {
  std::u16string prefix, reportName;
  int result = kReportFailed;
  try {
    result = RunCommand(wParam, text, prefix, reportName);
  } catch (const std::exception& failure) {
    LogLine(LogLevel::Error, FormatWide(u"Report: command %u failed: %hs", wParam, failure.what()));
  }
  // Collects print programs that have ended since earlier commands; one just started usually stays
  // in the list until a later call.
  ReapPrintPrograms();
  ReportCommandStatus(prefix, reportName, result, kReportEventType);
  FreeSheets();
  CVTrace(FormatWide(u"Report command returned %d.", result));
  return result;
}

// The text is both input and output: a web print overwrites it with its reply, so that buffer must
// hold kReportCommandChars. The tokens are copies, which the reply does not disturb.
int CReportTask::RunCommand(std::uint32_t wParam, char16_t* text, std::u16string& prefix, std::u16string& reportName) {
  if (text == nullptr) return kReportFailed;
  const std::u16string_view whole(text, WideLength(text));
  if (whole.size() > kMaxCommandChars) {
    LogLine(LogLevel::Error, FormatWide(u"Report: a command text of %u characters is longer than %u; refused",
                                        whole.size(), kMaxCommandChars));
    return kReportFailed;
  }
  const std::vector<std::u16string> tokens = SplitCommand(whole);
  const std::u16string name = tokens.empty() ? std::u16string() : tokens[0];
  const std::u16string options = tokens.size() > 1 ? tokens[1] : std::u16string();
  reportName = name;
  const std::u16string path = ReportSheetPath(name);
  if (path.empty()) return kReportFailed;
  reportName = path;
  if (!LoadReportSheet(path)) return kReportFailed;
  // The web flag shares wParam with the command number and is masked off before the number is
  // compared.
  const bool web = (wParam & kReportWebFlag) != 0;
  const std::uint32_t command = wParam & ~kReportWebFlag;
  if (!CreateOutputFile(web)) return kReportFailed;
  // A partly written output is removed under the current m_outputPath, which WriteRtfOutput may
  // have changed since the file was created.
  if (!WriteOutput(path)) {
    DeleteFileIfExists(m_outputPath);
    return kReportFailed;
  }
  if (command == kReportPrint) {
    prefix = LoadResourceString(kPrintPrefix);
    // The output is not deleted here, since the print program runs on its own and may open it
    // after this returns.
    if (!web) return PrintOutput(options);
    // The web client fetches the output by this name.
    CopyToBuffer(FormatWide(u"%d\t%s", m_rtf, FileNameOf(m_outputPath)), text,
                 static_cast<int>(kReportCommandChars));
    return kReportOk;
  }
  if (command == kReportDisk) {
    prefix = LoadResourceString(kDiskPrefix);
    std::u16string diskFile;
    GetDiskFileName(diskFile);
    const int result = WriteToDisk(diskFile);
    // The temporary output goes whether or not the disk file could be written.
    DeleteFileIfExists(m_outputPath);
    return result;
  }
  return kReportOk;
}

// Gives an empty path for a refused name. The folder check is made on the resolved path, not on
// the name as typed; whether the sheet exists is left to LoadReportSheet.
std::u16string CReportTask::ReportSheetPath(std::u16string_view name) {
  const std::u16string text(name);
  std::u16string path = APIsAppendAppPath(text.c_str()) ? APAppConfigPath(text) : text;
  if (name.empty() || !IsPathInside(path, APGetAppConfigPath())) {
    LogLine(LogLevel::Error,
            FormatWide(u"Report: the report \"%s\" lies outside the configuration folder; refused", name));
    return {};
  }
  AppendExtensionWhenNone(path, u".rep");
  return WithNameCase(path, true);
}

bool CReportTask::LoadReportSheet(const std::u16string& path) {
  // Freed before the first check, so that a failed load leaves no header cells of an earlier
  // report.
  FreeSheets();
  if (!CKELStdioFile::IsExistingFile(OnDisk(path))) {
    LogLine(LogLevel::Error, FormatWide(u"Report: the worksheet %s does not exist", path));
    return false;
  }
  const std::optional<RecipeSheetText> sheet = ReadCommandSheet(OnDisk(path), kReportSheetLayout);
  if (!sheet) return false;
  // One sheet with a header and no body rows: a report needs only its header fields.
  m_headerTables.resize(1);
  m_bodyTables.resize(1);
  m_rowCounts.assign(1, 0);
  m_sheetCount = 1;
  for (int field = 0; field < kReportSheetLayout.headerFields; ++field)
    SetHeaderCell(0, field, sheet->header[static_cast<std::size_t>(field)]);
  return true;
}

// A web output goes to the project's Web folder. Others go to a private folder that is made at the
// first need and reused until the destructor removes it.
bool CReportTask::CreateOutputFile(bool web) {
  m_outputPath.clear();
  std::filesystem::path folder;
  std::error_code error;
  if (web) {
    folder = OnDisk(APAppPath(u"Web"));
    std::filesystem::create_directories(folder, error);
  } else {
    if (m_privateFolder.empty()) {
      const char* temp = std::getenv("TMPDIR");
      std::string pattern = std::string(temp != nullptr && *temp != '\0' ? temp : "/tmp") + "/zorvik-report-XXXXXX";
      // mkdtemp writes the name it chose over the X's in the pattern, so the pattern holds the
      // real folder afterwards.
      if (::mkdtemp(pattern.data()) != nullptr) m_privateFolder = pattern;
    }
    folder = m_privateFolder;
  }
  std::string pattern = (folder / "repXXXXXX.tmp").string();
  // The 4 is the length of ".tmp", which follows the X's. An empty folder is not tried, as the
  // file would then land in the working directory. The file is created at once, which reserves its
  // name.
  const int fd = folder.empty() ? -1 : ::mkstemps(pattern.data(), 4);
  if (fd < 0) {
    LogLine(LogLevel::Error, FormatWide(u"Report: no output file can be made in %hs: %hs", folder.string(),
                                        std::string(std::strerror(errno))));
    return false;
  }
  ::close(fd);
  m_outputPath = Utf8ToUtf16(pattern);
  return true;
}

// The template lies beside the sheet: for STATUS.rep, STATUS.rtf is used when it can be opened,
// otherwise STATUS.txt. With both present the RTF one wins.
bool CReportTask::WriteOutput(const std::u16string& reportPath) {
  const std::filesystem::path rtfTemplate = OnDisk(WithExtension(reportPath, u".rtf"));
  if (std::ifstream(rtfTemplate, std::ios::binary)) return WriteRtfOutput(rtfTemplate);
  return WriteTextOutput(OnDisk(WithExtension(reportPath, u".txt")));
}

bool CReportTask::WriteRtfOutput(const std::filesystem::path& templatePath) {
  // Read later by PrintOutput, by WriteToDisk and for the web reply.
  m_rtf = 1;
  // The reserved .tmp file is given up for a name ending in .rtf. That name is not reserved yet,
  // hence the exclusive creation below.
  DeleteFileIfExists(m_outputPath);
  m_outputPath = WithExtension(m_outputPath, u".rtf");
  FileHandle in(std::fopen(templatePath.c_str(), "rb"));
  FileHandle out = CreateExclusive(std::filesystem::path(Utf16ToUtf8(m_outputPath)));
  if (!in || !out) {
    LogLine(LogLevel::Error, FormatWide(u"Report: the template %hs or the output %s cannot be opened",
                                        templatePath.string(), m_outputPath));
    return false;
  }
  const bool fixed = HeaderInt(kFieldOwnWidth) == 0;
  std::array<char, kLineBytes + 1> line{};
  // fgets reads at most kLineBytes bytes a time; a longer line comes in pieces, each filled on its
  // own. Line ends stay in the text and are copied with it.
  while (std::fgets(line.data(), static_cast<int>(line.size()), in.get()) != nullptr) {
    const std::string bytes = Narrowed(ReportTextToRtf(Cp1252ToUtf16(line.data()), kReportRtfMode, fixed));
    if (std::fwrite(bytes.data(), 1, bytes.size(), out.get()) != bytes.size()) return false;
  }
  // fgets gives null at the end and on an error alike, so ferror tells them apart. The flush
  // brings out write errors that buffering still hides.
  return std::ferror(in.get()) == 0 && std::fflush(out.get()) == 0;
}

bool CReportTask::WriteTextOutput(const std::filesystem::path& templatePath) {
  m_rtf = 0;
  CKELStdioFile in;
  if (!in.Open(templatePath, CKELStdioFile::modeRead)) {
    LogLine(LogLevel::Error, FormatWide(u"Report: the template %hs cannot be opened", templatePath.string()));
    return false;
  }
  const bool fixed = HeaderInt(kFieldOwnWidth) == 0;
  const bool unicode = HeaderInt(kFieldUnicode) != 0;
  const std::filesystem::path outputPath(Utf16ToUtf8(m_outputPath));
  CKELStdioFile unicodeOut;
  FileHandle ansiOut;
  // Only one of the two outputs is opened; for a Unicode report ansiOut stays null, which the
  // return below relies on.
  const bool opened = unicode ? unicodeOut.Open(outputPath, CKELStdioFile::modeCreate | CKELStdioFile::modeWrite)
                              : (ansiOut = FileHandle(std::fopen(outputPath.c_str(), "wb"))) != nullptr;
  if (!opened) {
    LogLine(LogLevel::Error, FormatWide(u"Report: the output %s cannot be opened", m_outputPath));
    return false;
  }
  std::array<char16_t, kTextLineChars + 1> line{};
  while (in.ReadString(line.data(), line.size()) != nullptr) {
    // Tabs are expanded before the fields are filled, so the columns follow the template and not
    // the length of the values.
    const std::u16string filled = ReportTextToRtf(ExpandTabs(line.data()), kReportTextMode, fixed) + u"\n";
    if (unicode) {
      unicodeOut.WriteString(filled);
      continue;
    }
    const std::string bytes = Narrowed(filled);
    if (std::fwrite(bytes.data(), 1, bytes.size(), ansiOut.get()) != bytes.size()) return false;
  }
  return !ansiOut || std::fflush(ansiOut.get()) == 0;
}

// --- Printing -------------------------------------------------------------------------------

int CReportTask::PrintOutput(std::u16string_view options) {
  const std::string output = Utf16ToUtf8(m_outputPath);
  if (m_rtf != 0) {
    StartPrintProgram(kRtfPrinter, {output, "/p", "/remove"});
  } else {
    std::vector<std::string> arguments{output};
    if (!options.empty()) arguments.push_back(Utf16ToUtf8(options));
    StartPrintProgram(kTextPrinter, std::move(arguments));
  }
  return kReportOk;
}

void CReportTask::StartPrintProgram(std::u16string_view program, std::vector<std::string> arguments) {
  std::filesystem::path file;
  std::error_code error;
  // The name with ".exe" is tried first and kept when both exist.
  for (const std::u16string& name : {std::u16string(program) + u".exe", std::u16string(program)}) {
    const std::filesystem::path candidate = ResolvePathNoCase(APCorvaneBinPath(name));
    if (file.empty() && std::filesystem::is_regular_file(candidate, error)) file = candidate;
  }
  if (file.empty()) {
    CVTrace(FormatWide(u"Report: the print program %s is not in the program's folder; the output %s stays", program,
                       m_outputPath));
    return;
  }
  arguments.insert(arguments.begin(), file.string());
  // These pointers lead into the strings of arguments, which must not change until the spawn; the
  // program's path is therefore inserted before they are collected. The closing null ends the list
  // for posix_spawn.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int failure = ::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ);
  if (failure != 0) {
    CVTrace(FormatWide(u"Report: the print program %hs cannot be started: %hs", file.string(),
                       std::string(std::strerror(failure))));
    return;
  }
  m_printPrograms.push_back(child);
}

void CReportTask::ReapPrintPrograms() {
  // waitpid with WNOHANG gives 0 while the child runs, so only those stay listed. An ended child
  // gives its id and an unknown one -1, and both are dropped. Without this call ended children
  // would remain as zombies.
  std::erase_if(m_printPrograms, [](pid_t child) { return ::waitpid(child, nullptr, WNOHANG) != 0; });
}

// --- Disk -----------------------------------------------------------------------------------

void CReportTask::GetDiskFileName(std::u16string& name) {
  // The header text is evaluated for each command, so the file name can change from one report to
  // the next.
  name = Evaluated(HeaderText(kFieldDiskFile));
  if (!name.empty() && APIsAppendAppPath(name.c_str())) name = APAppPath(name);
  name = WithNameCase(name, true);
}

int CReportTask::WriteToDisk(std::u16string& name) {
  if (!name.empty() && APIsAppendAppPath(name.c_str())) name = APAppPath(name);
  if (name.empty() || !IsPathInside(name, APGetAppPath())) {
    LogLine(LogLevel::Error, FormatWide(u"Report: the disk file \"%s\" lies outside the project folder; refused", name));
    return kReportFailed;
  }
  // Read before the disk file is opened, so that an unreadable output does not leave the disk file
  // truncated.
  const std::optional<std::string> output = ReadWholeFile(std::filesystem::path(Utf16ToUtf8(m_outputPath)));
  if (!output) return kReportFailed;
  const bool append = HeaderInt(kFieldAppend) != 0;
  const std::filesystem::path disk = OnDisk(name);
  // Appending does without O_APPEND, because an RTF join has to overwrite the closing brace of the
  // existing text; the position is set by hand below.
  const int fd = ::open(disk.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (append ? 0 : O_TRUNC), 0644);
  if (fd < 0) {
    LogLine(LogLevel::Error, FormatWide(u"Report: the disk file %s cannot be opened: %hs", name,
                                        std::string(std::strerror(errno))));
    return kReportFailed;
  }
  std::string_view bytes = *output;
  bool ok = true;
  if (append) {
    const std::optional<std::string> existing = ReadWholeFile(disk);
    ok = existing.has_value();
    off_t at = ok ? static_cast<off_t>(existing->size()) : 0;
    if (ok && !existing->empty() && m_rtf != 0) {
      // Two documents become one: the disk file's last group closes after the output's body.
      const std::size_t lastBrace = existing->rfind('}');
      const std::size_t firstBrace = bytes.find('{');
      if (lastBrace == std::string::npos) {
        LogLine(LogLevel::Warning, FormatWide(u"Report: the disk file %s holds no \"}\"; the report is appended whole",
                                              name));
      } else {
        // With "{A}" on disk and "{B}" as output, the last brace is at 2: a line feed replaces it,
        // the output loses its "{", and "B}" follows at 3, giving "{A\nB}".
        at = static_cast<off_t>(lastBrace);
        if (firstBrace != std::string_view::npos) bytes.remove_prefix(firstBrace + 1);
        ok = ::lseek(fd, at, SEEK_SET) == at && WriteAll(fd, "\n");
        ++at;
      }
    } else if (ok && !existing->empty() && HeaderInt(kFieldUnicode) != 0 &&
               APCorvaneGetInt(u"Install", u"SaveAsUnicode", 1) != 0 && bytes.starts_with("\xFF\xFE")) {
      // Drops the output's UTF-16 byte order mark, which belongs only at the start of a file and
      // would otherwise stand in the middle of the joined text.
      bytes.remove_prefix(2);
    }
    ok = ok && ::lseek(fd, at, SEEK_SET) == at;
  }
  ok = ok && WriteAll(fd, bytes);
  // An RTF join may end before the old end of the file.
  if (ok) {
    // The position is now the end of what was written. If "{A}" was followed by four line feeds, 7
    // bytes in all, the join with "{B}" ends at 5 and the last 2 bytes are cut off.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    ok = end >= 0 && ::ftruncate(fd, end) == 0;
  }
  // close stands first so that it runs after a failure too; its own result counts because a write
  // error may show only then.
  ok = ::close(fd) == 0 && ok;
  if (!ok) LogLine(LogLevel::Error, FormatWide(u"Report: the disk file %s cannot be written", name));
  return ok ? kReportOk : kReportFailed;
}

}  // namespace zorvik
