/*
 * Tests the worksheet reader and the global script reader on files written into a temporary
 * folder. Helpers produce the plain, protected and scrambled forms, and table-driven cases compare
 * the members and the log after each read. Retry behaviour is measured on a clock that skips its
 * sleeps, with a socket standing in for a file that cannot be opened. The second fixture builds on
 * the first and adds the project folder that the global reader expects.
 */
#include "logic/script_files.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/win/clock.h"
#include "testing/captured_log.h"
#include "testing/data_protection_test_settings.h"
#include "testing/sleep_skipping_clock.h"
#include "testing/test_files.h"
#include "util/protected_file.h"
#include "util/scrambled_text_file.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::Concat;
using test::TempFolder;
using test::Utf16Le;
using test::Wide;
using test::WriteBytes;
using test::kCreateWrite;

// The two leading bytes are the UTF-16 little-endian byte order mark, by which the reader can tell
// the file from 8-bit text.
Bytes Utf16File(std::u16string_view text) { return Concat({{0xFF, 0xFE}, Utf16Le(text)}); }

// A protected file whose one enciphered line holds `text`, as the combined form is stored.
void WriteProtectedText(const fs::path& path, std::u16string_view text, std::u16string_view password) {
  CProtectedFile file;
  // A failed ASSERT leaves only this helper, not the test that called it; the test then goes on
  // with whatever file exists.
  ASSERT_TRUE(file.Open(path, kCreateWrite, password));
  ASSERT_TRUE(file.IsEnciphered());
  file.WriteString(text);
  // Ends the stored line. The line feeds inside the text are part of the enciphered content, which
  // is what makes it the combined form.
  file.WriteString(u"\n");
}

void WriteScrambled(const fs::path& path, std::u16string_view text) {
  CScrambledTextFile file(true);
  ASSERT_TRUE(file.Open(path, kCreateWrite));
  file.WriteString(text);
}

// A UNIX socket in place of a file: it exists, but no open succeeds, as with a file that
// another program keeps to itself.
class SocketInPlace {
 public:
  // Binding creates the socket's entry in the file system, so the path must not exist yet. The
  // length check matters because sun_path is a short fixed array; the copy stops one byte early,
  // so the zeroed structure keeps its terminator.
  explicit SocketInPlace(const fs::path& path) {
    m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path.string().size(), sizeof address.sun_path);
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  // Closing frees the descriptor but leaves the entry on disk, so the path still exists
  // afterwards.
  ~SocketInPlace() { ::close(m_fd); }
  // A copy would close the same descriptor a second time.
  SocketInPlace(const SocketInPlace&) = delete;
  SocketInPlace& operator=(const SocketInPlace&) = delete;

 private:
  int m_fd = -1;
};

class ScriptFilesTest : public ::testing::Test {
 protected:
  // SetPassword consults the data protection settings, so test settings stay in force for the
  // length of each test.
  test::ScopedTestDataProtectionSettings settings_;
  TempFolder folder_;
};

// --- Script worksheet files -----------------------------------------------------------------

struct SheetCase {
  // The expected fields count for refused files too, because the reader fills its members as it
  // goes and keeps them on failure.
  const char* name;
  Bytes bytes;  // empty: written by `write` instead
  void (*write)(const fs::path& path);
  bool read;
  std::u16string field0, section, execution, language, source;
  const char16_t* logged;  // a part of a log line, or null
};

// Longer than the 2048 characters that are split into header fields, so a source taken from the
// fields alone would come out cut.
const std::u16string kLongSource = std::u16string(3000, u'x');

TEST_F(ScriptFilesTest, WorksheetFilesOfEachFormReadToTheirFields) {
  const SheetCase cases[] = {
      {"plain form in UTF-16",
       Utf16File(u"\"First\"\r\nScript\r\n1|2\r\nskipped\r\nETank > 1\r\n\fVBScript\r\nskipped too\r\nDim a\r\n"
                 u"a = 1\r\n"),
       nullptr, true, u"\"First\"", u"Script", u"Tank > 1", u"VBScript", u"Dim a\r\na = 1\r\n", nullptr},
      {"combined form in a protected file", {},
       [](const fs::path& path) {
         // The quotes around the first field vanish here, whereas the plain form above keeps them:
         // only the combined form goes through the quote-aware split.
         WriteProtectedText(path,
                            u"\"Quoted first\"\nScript\n3|4\nskipped\nECount = 2\n\fJScript\nskipped\nline one\n"
                            u"line two",
                            u"secret");
       },
       true, u"Quoted first", u"Script", u"Count = 2", u"JScript", u"line one\nline two", nullptr},
      {"combined form: the source is whole beyond the first 2048 characters", {},
       [](const fs::path& path) {
         // The 36 characters up to the end of "first" leave 2012 for the long run, so the split
         // ends inside it. The expected source is still complete because everything after the
         // eighth line feed is taken from the whole text.
         WriteProtectedText(path, u"f\nScript\n1|2\nx\nE1\n\fVBScript\nx\nfirst\n" + kLongSource + u"\nlast",
                            u"secret");
       },
       true, u"f", u"Script", u"1", u"VBScript", u"first\n" + kLongSource + u"\nlast", nullptr},
      {"header that ends at the end of the file", Utf16File(u"a\r\nScript\r\n1|2\r\n"), nullptr, true, u"a",
       u"Script", u"", u"VBScript", u"", nullptr},
      {"third line with one part", Utf16File(u"a\r\nScript\r\n12\r\nx\r\nE1\r\n\fVBScript\r\nx\r\nsrc\r\n"),
       nullptr, false, u"a", u"Script", u"", u"VBScript", u"", u"its third line \"12\" does not hold two numbers"},
      {"a quoted bar does not split the third line", Utf16File(u"a\r\nScript\r\n\"1|2\"\r\n"), nullptr, false, u"a",
       u"Script", u"", u"VBScript", u"", u"does not hold two numbers"},
      {"line that does not decipher ends the header", {},
       [](const fs::path& path) {
         WriteProtectedText(path, u"f\nScript\n5|6\nx\nE7", u"secret");
         Bytes bytes = test::ReadBytes(path);
         WriteBytes(path, Concat({bytes, Utf16Le(u"Z123456789ABCDEF0123456789ABCDEF\r\n\fJScript\r\n")}));
       },
       true, u"f", u"Script", u"7", u"VBScript", u"", u"line 2 cannot be deciphered"},
      {"8-bit plain file", {},
       [](const fs::path& path) {
         // Byte E9 is an accented e in Windows-1252. A hex escape in C++ swallows all hex digits
         // that follow it, so each one here is followed by a character that is not one.
         test::WriteFileText(path, "caf\xE9\r\nScript\r\n1|2\r\nx\r\nE1\r\n\fVBScript\r\nx\r\nMsgBox \"\xE9t\xE9\"\r\n");
       },
       true, u"caf\u00E9", u"Script", u"1", u"VBScript", u"MsgBox \"\u00E9t\u00E9\"\r\n", nullptr},
      {"UTF-16 text with an odd byte count", Concat({Utf16File(u"a\r\nScript\r\n1|2\r\nx\r\nE1\r\n\fVBScript\r\nx\r\nab"),
                                                     {0x41}}),
       nullptr, false, u"a", u"Script", u"1", u"VBScript", u"", u"has an odd number of bytes"},
  };
  for (const SheetCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder_ / "script0001.ql";
    // The cases share one path, so the file of the previous case is removed before the next is
    // written.
    fs::remove(path);
    if (c.write != nullptr) c.write(path);
    else WriteBytes(path, c.bytes);
    // Created after the file is written, so that it holds only what the read logs.
    test::CapturedLog log;
    // The password comes from the file itself, as in a real start: the protection header names it,
    // and a plain file gives an empty one.
    CScriptSheetFile file(GetProtectedFilePassword(path));
    EXPECT_EQ(file.ReadFile(Wide(path), false), c.read);
    EXPECT_EQ(file.m_field0, c.field0);
    EXPECT_EQ(file.m_section, c.section);
    EXPECT_EQ(file.m_execution, c.execution);
    EXPECT_EQ(file.m_language, c.language);
    EXPECT_EQ(file.m_source, c.source);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Has({c.logged, u"script0001.ql"})) << Utf16ToUtf8(log.Text());
    } else {
      // A case without an expected message must stay silent, so a new log line on a successful
      // read fails here.
      EXPECT_EQ(log.Count(), 0u) << Utf16ToUtf8(log.Text());
    }
    EXPECT_FALSE(log.Contains(u"secret"));
  }
}

// The lines mistakes in the execution expression and the source are said at: the file's in the
// plain form, the deciphered text's in the combined form, where a quoted field may span two.
TEST_F(ScriptFilesTest, TheExecutionExpressionAndTheSourceKeepTheirLines) {
  const struct {
    const char* name;
    std::u16string text;
    bool protectedFile;
    int line;
    int sourceLine;  // of the source's first line
  } cases[] = {
      {"plain form", u"a\r\nScript\r\n1|2\r\nx\r\nETank > 1\r\n\fVBScript\r\nx\r\nsrc\r\n", false, 5, 8},
      {"combined form", u"a\nScript\n1|2\nx\nETank > 1\n\fVBScript\nx\nsrc", true, 5, 8},
      {"combined form with a quoted line feed", u"\"a\nb\"\nScript\n1|2\nx\nETank > 1\n\fVBScript\nx\nsrc", true, 6,
       9},
      {"no fifth line", u"a\r\nScript\r\n1|2\r\n", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder_ / "script0001.ql";
    fs::remove(path);
    if (c.protectedFile)
      WriteProtectedText(path, c.text, u"secret");
    else
      WriteBytes(path, Utf16File(c.text));
    CScriptSheetFile file(GetProtectedFilePassword(path));
    ASSERT_TRUE(file.ReadFile(Wide(path), false));
    EXPECT_EQ(file.m_execution, c.line > 0 ? u"Tank > 1" : u"");
    EXPECT_EQ(file.m_executionLine, c.line);
    EXPECT_EQ(file.m_sourceLine, c.sourceLine);
    EXPECT_EQ(file.m_readPath, Wide(path));
  }
}

// Checks the choice in two ways: by the member after construction, and by reading the file with
// it, since the chosen password is the one the open call receives. The plain file shows that a
// password it does not need does no harm to the read.
TEST_F(ScriptFilesTest, TheFilesPasswordIsChosenAgainstTheConfigurationScriptPassword) {
  const std::u16string builtIn = u"#TestScript";
  // Asked from the settings and not written out, so the test follows the derivation whatever it
  // yields.
  const std::u16string derived = GetConfigScriptPassword();
  struct Case {
    const char* name;
    std::u16string written;  // empty: a plain file
    std::u16string chosen;
  };
  const Case cases[] = {
      {"a password of its own", u"secret", u"secret"},
      {"the built-in password", builtIn, builtIn},
      {"its derived form", derived, derived},
      {"none", u"", derived},
  };
  const std::u16string text = u"f\nScript\n1|2\nx\nE1\n\fVBScript\nx\nsource";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = folder_ / "scriptstartup.gql";
    fs::remove(path);
    if (c.written.empty()) {
      WriteBytes(path, Utf16File(u"f\r\nScript\r\n1|2\r\nx\r\nE1\r\n\fVBScript\r\nx\r\nsource"));
    } else {
      WriteProtectedText(path, text, c.written);
    }
    CScriptSheetFile file(GetProtectedFilePassword(path));
    EXPECT_EQ(file.m_password, c.chosen);
    ASSERT_TRUE(file.Read(Wide(path)));
    EXPECT_EQ(file.m_source, u"source");
  }
}

TEST_F(ScriptFilesTest, TheFallbackPathReplacesWhatFollowsTheLastDot) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"/p/Config/script0001.ql", u"/p/Config/script0001.gic"},
      {u"/p/Config/scriptstartup.gql", u"/p/Config/scriptstartup.gic"},
      {u"a.b.c", u"a.b.gic"},
      {u"noext", u"noextgic"},
      {u".ql", u".qlgic"},
      {u"dot.", u"dot.gic"},
  };
  // Only the last dot counts, so "a.b.c" keeps "a.b". Without a dot, or with one only in front,
  // nothing is cut and the letters are appended.
  for (const auto& [path, fallback] : cases) EXPECT_EQ(CScriptSheetFile::FallbackPath(path), fallback) << Utf16ToUtf8(path);
}

TEST_F(ScriptFilesTest, AFileThatDoesNotOpenIsRetriedThenItsFallbackIsRead) {
  const fs::path path = folder_ / "script0001.ql";
  // The path exists, so ReadFile gets past its existence check and into the retries; a missing
  // file would return before any wait.
  SocketInPlace held(path);
  test::SleepSkippingClock clock;
  ScopedClock scoped(clock);
  test::CapturedLog log;

  CScriptSheetFile file(u"");
  EXPECT_FALSE(file.Read(Wide(path)));
  // Five retries 100 ms apart, then the missing fallback.
  EXPECT_EQ(clock.Elapsed(), 500u);
  EXPECT_TRUE(log.Has({u"script0001.ql cannot be opened (tried 6 times)"})) << Utf16ToUtf8(log.Text());
  EXPECT_TRUE(log.Has({u"script0001.ql cannot be read, nor its fallback", u"script0001.gic"}));

  // The socket is still in place, so the second read goes through all retries on the worksheet
  // again before it turns to this file.
  WriteBytes(folder_ / "script0001.gic", Utf16File(u"f\r\nScript\r\n1|2\r\nx\r\nEgic\r\n\fVBScript\r\nx\r\nfrom gic"));
  CScriptSheetFile again(u"");
  EXPECT_TRUE(again.Read(Wide(path)));
  EXPECT_EQ(again.m_execution, u"gic");
  EXPECT_EQ(again.m_source, u"from gic");
  // Its mistakes are said at the file read.
  EXPECT_EQ(again.m_readPath, Wide(folder_ / "script0001.gic"));
  EXPECT_EQ(again.m_executionLine, 5);
  // Both reads spent 500 ms on the socket. The fallback opened at the first attempt and added
  // nothing.
  EXPECT_EQ(clock.Elapsed(), 1000u);
}

TEST_F(ScriptFilesTest, AFileWhoseSectionWasReadHasNoFallback) {
  const fs::path path = folder_ / "script0001.ql";
  // The third line has no bar, so the read fails, but only after the section was set to "Script".
  // The valid fallback next to it must therefore stay unused.
  WriteBytes(path, Utf16File(u"f\r\nScript\r\nnone\r\n"));
  WriteBytes(folder_ / "script0001.gic", Utf16File(u"f\r\nScript\r\n1|2\r\n"));
  CScriptSheetFile file(u"");
  EXPECT_FALSE(file.Read(Wide(path)));
  // A file whose section line is the initial one still gets its fallback.
  WriteBytes(path, Utf16File(u"f\r\ngscript\r\nnone\r\n"));
  CScriptSheetFile fallback(u"");
  EXPECT_TRUE(fallback.Read(Wide(path)));
}

// --- The run-time global script file --------------------------------------------------------

class GlobalScriptFilesTest : public ScriptFilesTest {
 protected:
  // Runs before each test. The folder has to exist before a test can write the file, and the
  // reader needs its project folder before GetFilePath gives a usable path.
  void SetUp() override {
    fs::create_directories(folder_ / "Config");
    ASSERT_TRUE(files_.SetProjectFolder(Wide(folder_.path())));
  }
  // Built with the host's separators, while the reader joins its path with backslashes; that both
  // reach the same file depends on ResolvePathNoCase.
  fs::path File() const { return folder_ / "Config" / "scriptrt.rtgql"; }

  CGlobalScriptFiles files_;
};

TEST_F(GlobalScriptFilesTest, TheProjectFolderEndsWithASeparator) {
  CGlobalScriptFiles files;
  EXPECT_FALSE(files.SetProjectFolder(u""));
  ASSERT_TRUE(files.SetProjectFolder(u"C:\\Project"));
  EXPECT_EQ(files.GetFilePath(), u"C:\\Project\\Config\\scriptrt.rtgql");
  ASSERT_TRUE(files.SetProjectFolder(u"/srv/project/"));
  // A forward slash at the end counts as a separator and no backslash is added, so the path may
  // mix the two.
  EXPECT_EQ(files.GetFilePath(), u"/srv/project/Config\\scriptrt.rtgql");
}

TEST_F(GlobalScriptFilesTest, HeaderFilesAndTextAreRead) {
  struct Case {
    const char* name;
    std::u16string text;
    bool read;
    std::vector<std::int32_t> starts;
    std::vector<std::u16string> paths;
    std::int32_t counter;
    std::u16string global;
  };
  // With a count of 0 the reader stops there, so the counter stays 1 and not 7, and the text is
  // ignored. The third case promises three files but ends before the path of the second; the
  // first, already stored, must be gone again.
  const Case cases[] = {
      {"no files", u"header\r\n0\r\n7\r\nSub Ignored\r\n", true, {}, {}, 1, u""},
      {"two combined files",
       u"header\r\n2\r\n1\r\nC:\\Project\\Config\\First.gql\r\n12\r\nSecond.gql\r\n42\r\nSub A\r\nEnd Sub\r\n", true,
       {1, 12}, {u"C:\\Project\\Config\\First.gql", u"Second.gql"}, 42, u"Sub A\r\nEnd Sub\r\n"},
      {"shorter than its header says", u"header\r\n3\r\n1\r\nFirst.gql\r\n12\r\n", false, {}, {}, 1, u""},
      {"no number of files", u"header only", false, {}, {}, 1, u""},
      {"no line counter", u"header\r\n1\r\n1\r\nFirst.gql\r\n", false, {}, {}, 1, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteScrambled(File(), c.text);
    test::CapturedLog log;
    // The same object reads every case, so values left over from the successful second one would
    // show up in those after it.
    EXPECT_EQ(files_.Read(), c.read);
    EXPECT_EQ(files_.m_fileStarts, c.starts);
    EXPECT_EQ(files_.m_filePaths, c.paths);
    EXPECT_EQ(files_.m_lineCounter, c.counter);
    EXPECT_EQ(files_.m_text, c.global);
    // The message must appear exactly when the read fails, so a successful case that logs it fails
    // as well.
    EXPECT_EQ(log.Has({u"scriptrt.rtgql", u"the file ends before"}), !c.read) << Utf16ToUtf8(log.Text());
  }
}

TEST_F(GlobalScriptFilesTest, ATextCutInsideACharacterIsNotLoaded) {
  WriteScrambled(File(), u"header\r\n1\r\n1\r\nFirst.gql\r\n5\r\nSub A");
  Bytes bytes = test::ReadBytes(File());
  // "Sub A" takes 10 bytes after the counter line; one more makes 11, which cannot be whole 16-bit
  // units.
  bytes.push_back(0x12);
  WriteBytes(File(), bytes);
  test::CapturedLog log;
  EXPECT_FALSE(files_.Read());
  EXPECT_TRUE(log.Has({u"scriptrt.rtgql", u"odd number of bytes"}));
  // The file list was complete when the text was refused, so this shows that it is cleared along
  // with the rest.
  EXPECT_TRUE(files_.m_fileStarts.empty());
}

TEST_F(GlobalScriptFilesTest, AMissingFileIsRetriedAndFails) {
  test::SleepSkippingClock clock;
  ScopedClock scoped(clock);
  test::CapturedLog log;
  EXPECT_FALSE(files_.Read());
  // Unlike a worksheet, the global file has no check for existence first, so a missing one also
  // waits through the five retries.
  EXPECT_EQ(clock.Elapsed(), 500u);
  EXPECT_TRUE(log.Has({u"scriptrt.rtgql cannot be opened"}));
}

TEST_F(GlobalScriptFilesTest, LinesMapToTheirCombinedFile) {
  CGlobalScriptFiles files;
  std::u16string name;
  std::int32_t line = 7;
  // With no files at all, the default name is set and the line is left as it was.
  files.MapLine(name, line);
  EXPECT_EQ(name, u"scriptglobal.gql");
  EXPECT_EQ(line, 7);

  // The paths place the last backslash at different positions, to test the limit of 2 from which
  // the folder part is cut off.
  files.m_fileStarts = {5, 20, 30, 40};
  files.m_filePaths = {u"C:\\P\\Config\\first.gql", u"\\second.gql", u"ab\\third.gql", u"a\\fourth.gql"};
  struct Case {
    std::int32_t line;
    std::u16string name;
    std::int32_t mapped;
  };
  const Case cases[] = {
      {4, u"scriptglobal.gql", 4},  // before the first file
      {5, u"first.gql", 1},
      {19, u"first.gql", 15},
      {20, u"\\second.gql", 1},  // the backslash stands at position 0: the whole path
      {25, u"\\second.gql", 6},
      {31, u"third.gql", 2},  // position 2: cut
      {45, u"a\\fourth.gql", 6},  // position 1: the whole path
  };
  for (const Case& c : cases) {
    // MapLine overwrites its argument, so each case sets the line afresh.
    line = c.line;
    files.MapLine(name, line);
    EXPECT_EQ(name, c.name) << c.line;
    EXPECT_EQ(line, c.mapped) << c.line;
  }
}

}  // namespace
}  // namespace zorvik
