/*
 * Checks how the script task turns its source files into compiled files, and when a problem stops
 * the start or only leaves an error in the log. The tests put sources or ready-made compiled bytes
 * into the configuration folder, call StartTask on a RecordingScriptTask, and then look at the
 * files, the loaded texts and the log. Sources, file times and permissions have to be in place
 * before StartTask, because that call compiles and loads. CompiledTexts() holds the global
 * procedures at index 0, the start-up script at 1 and the task scripts from 2 on.
 */
#include <chrono>

#include "logic/script_task_test_fixture.h"
#include "platform/expr/expression_engine.h"
#include "testing/captured_log.h"
#include "util/scrambled_text_file.h"

namespace zorvik {
namespace {

using namespace std::chrono_literals;

class ScriptCompileTest : public ScriptTaskTest {
 protected:
  // The compiled text of an entry as its file holds it.
  std::u16string CompiledText(const std::string& name) const {
    // The flag passed to the reader says whether an execution expression comes before the text.
    // The prefix "script0" picks out the numbered task scripts, so "scriptstartup.qlc" and
    // "scriptrt.qlc" are read without one.
    const std::string bytes = test::ReadFileText(configFolder() / name);
    CompiledScriptData data;
    EXPECT_TRUE(ReadCompiledScriptFile({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                                       name.starts_with("script0"), data))
        << name;
    return data.text;
  }
  void SetTime(const std::string& name, fs::file_time_type time) const { fs::last_write_time(configFolder() / name, time); }
};

// Both ages are subtracted from the source's time, so a negative age means newer. In the third row
// the compiled file is at base + 5 s and the tag list at base + 10 s: it is newer than its source
// but older than the tag list, and compiles again. Equal times do not count as older.
TEST_F(ScriptCompileTest, AnEntryCompilesWhenItsFileIsMissingOrOlderThanItsSourceOrTheTagList) {
  struct Case {
    const char* what;
    bool compiledExists;
    bool sourceExists;
    std::chrono::seconds compiledAge;  // how much older than the source
    std::chrono::seconds tagListAge;   // how much older than the source
    bool compiles;
  };
  const Case cases[] = {
      {"missing compiled file", false, true, 0s, 10s, true},
      {"older than its source", true, true, 5s, 10s, true},
      {"newer than its source, older than the tag list", true, true, -5s, -10s, true},
      {"as new as its source", true, true, 0s, 10s, false},
      {"no source: loaded as it is", true, false, 0s, 10s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the folder keeps the compiled file of one row from being found by the next.
    fs::remove_all(configFolder());
    fs::create_directories(configFolder());
    // An hour in the past leaves room for the rows that add up to 10 s, so no file gets a time in
    // the future.
    const fs::file_time_type base = fs::file_time_type::clock::now() - 1h;
    if (c.sourceExists) {
      WriteConfig("script0001.ql", Sheet(u"f", u"1", u"Tags(\"Count\") = 1"));
      SetTime("script0001.ql", base);
    }
    if (c.compiledExists) {
      // The kept text differs from the source's text, so the loaded text alone shows whether the
      // entry was compiled again.
      WriteConfig("script0001.qlc", CompiledFile("script0001.qlc", u"' kept"));
      SetTime("script0001.qlc", base - c.compiledAge);
    }
    fs::last_write_time(tagList(), base - c.tagListAge);
    RecordingScriptTask task;
    ASSERT_TRUE(task.StartTask(false));
    const std::u16string expected = c.compiles ? u"Tags(\"Count\") = 1" : u"' kept";
    EXPECT_EQ(CompiledText("script0001.qlc"), expected);
    // The file and the text in memory are compared separately; index 2 is the first task script.
    EXPECT_EQ(task.CompiledTexts()[2], expected);
    task.Finish();
  }
}

// The expected file is built by hand: expression code, a 10-byte header, then the scrambled text.
// The 32 bytes of text and terminator already fill two blocks of 16, and L is still 48; the 18
// bytes of an 8-character text give 32.
TEST_F(ScriptCompileTest, CompiledFilesAreByteExact) {
  // A text of 15 characters is 32 bytes with its terminator: L = 48.
  WriteConfig("script0001.ql", Sheet(u"f", u"Count > 1", u"Dim abcdefghijk"));
  RecordingScriptTask task;
  ASSERT_TRUE(task.StartTask(false));
  task.Finish();
  std::vector<std::uint8_t> code(kCompileBufferSize);
  ASSERT_EQ(MTCompile(u"Count > 1", code.data(), static_cast<int>(code.size()), 1), 0);
  // The buffer is larger than the code, and only the length the code itself states goes into the
  // file.
  code.resize(static_cast<std::size_t>(CompiledLength(code.data())));
  std::vector<std::uint8_t> expected = code;
  // The header is a word, then L in four bytes, then the mode in four bytes, low byte first. The 2
  // in the mode goes with a scrambled text, as opposed to the 0 of the plain ANSI file below.
  for (const std::uint8_t byte : {2, 0, 48, 0, 0, 0, 2, 0, 0, 0}) expected.push_back(byte);
  const std::u16string text = u"Dim abcdefghijk";
  for (std::size_t i = 0; i < 48; ++i) {
    // UTF-16 is laid out low byte first: for i = 0 the shift is 0 and gives the low byte of 'D',
    // for i = 1 it is 8 and gives its high byte. From i = 30 on the bytes are zero, and these pass
    // through Transform as well, so terminator and padding are scrambled too.
    const std::uint8_t plain = i < text.size() * 2 ? static_cast<std::uint8_t>(text[i / 2] >> (8 * (i % 2))) : 0;
    expected.push_back(CByteScrambler::Transform(plain));
  }
  const std::string bytes = test::ReadFileText(configFolder() / "script0001.qlc");
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);
  // The global and start-up files have no expression; the reader also takes plain ANSI text.
  CompiledScriptData data;
  // Without an expression the header starts at byte 0. The 16 bytes of text hold one byte per
  // character, and 0xE9 has to come out as U+00E9.
  const std::uint8_t ansi[] = {1, 0, 16, 0, 0, 0, 0, 0, 0, 0, 'x', '=', 0xE9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(ReadCompiledScriptFile(ansi, false, data));
  EXPECT_EQ(data.text, u"x=\u00E9");
}

TEST_F(ScriptCompileTest, CorruptCompiledFilesAreRefusedAndStopTheStart) {
  // The shortest expression is only its own length word, 4, and two zero bytes.
  const std::vector<std::uint8_t> empty{4, 0, 0, 0};
  const std::string good = CompiledScriptFileBytes(empty, u"x = 1");
  std::string noTerminator = CompiledScriptFileBytes(empty, u"abcdefgh");  // L = 32; the first 16 bytes have no terminator
  noTerminator.resize(4 + 10 + 16);
  // Byte 6 is the low byte of L, behind 4 bytes of expression and the 2-byte word. Lowering L to
  // 16 makes it agree with the shortened file, so the absent terminator is the only reason left to
  // refuse it.
  noTerminator[6] = 16;
  // Each row damages one field of a good file. The strings with zero bytes are given an explicit
  // length, since a plain literal would end at its first zero. The good file has 4 + 10 + 16 = 30
  // bytes, so cutting it to 20 leaves 6 bytes of text where L says 16.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"length word below 2", std::string("\x01\x00", 2) + good.substr(4)},
      {"length word beyond the file", std::string("\xFF\x00", 2) + good.substr(2)},
      {"mode 1", good.substr(0, 10) + std::string("\x01", 1) + good.substr(11)},
      {"L beyond the rest", good.substr(0, 6) + std::string("\xFF\xFF\x00\x00", 4) + good.substr(10)},
      {"cut short", good.substr(0, 20)},
      {"no terminator", noTerminator},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // There is no source beside it, so the file is loaded as it is and not replaced by a fresh
    // compile.
    WriteConfig("script0001.qlc", c.bytes);
    RecordingScriptTask task;
    EXPECT_FALSE(task.StartTask(false));
    EXPECT_TRUE(LogHas("CEMessageBox (16) - Script Task => Error starting Script: invalid compiled file "));
    EXPECT_TRUE(LogHas("Delete the *.qlc files and restart the Run-Time."));
  }
}

TEST_F(ScriptCompileTest, WithoutTheTagListOrACompiledGlobalFileTheTaskDoesNotStart) {
  fs::remove(tagList());
  RecordingScriptTask task;
  EXPECT_FALSE(task.StartTask(false));
  EXPECT_TRUE(LogHas("Database file not found "));
  EXPECT_FALSE(LogHas("Error starting Script: Database"));  // the cause replaces string 519
  // A task whose start failed has the id -1.
  EXPECT_EQ(task.GetTaskId(), -1);
}

TEST_F(ScriptCompileTest, CompileErrorsAreTracedAndTheirFilesDeletedAtFinish) {
  WriteConfig("script0001.ql", Sheet(u"f", u"1 +", u"Dim a\r\nIf a Then\r\n"));
  WriteConfig("script0002.ql", Sheet(u"f", u"1", u"Tags(\"Nothing\") = 1"));
  RecordingScriptTask task;
  ASSERT_TRUE(task.StartTask(false));
  EXPECT_TRUE(LogHas("SCRIPT: Invalid 'Execution' expression, group: 1, expression: 1 +"));
  EXPECT_TRUE(LogHas("SCRIPT: Compiling Error => Line 3 : Syntax error: expected 'End If', found the end of the "
                     "statement (1001). File: " + Utf16ToUtf8(APAppConfigPath(u"script0001.ql"))));
  EXPECT_TRUE(LogHas("SCRIPT: Compiling Error => Line 1 : Unknown tag 'Nothing' (1003). File: " +
                     Utf16ToUtf8(APAppConfigPath(u"script0002.ql"))));
  // Each also one error at the file's line: the source begins on line 8.
  const auto at = [&](const char* file, int line) {
    return "Error: Task Script: worksheet " + (configFolder() / file).string() + ", line " + std::to_string(line) + ": ";
  };
  EXPECT_TRUE(LogHas(at("script0001.ql", 5) + "the expression \"1 +\" does not compile: "));
  EXPECT_TRUE(LogHas(at("script0001.ql", 10) + "the script does not compile: Syntax error: expected 'End If'"));
  EXPECT_TRUE(LogHas(at("script0002.ql", 8) + "the script does not compile: Unknown tag 'Nothing' (1003)"));
  // The expression that does not compile is the empty one; the scripts run with empty texts.
  EXPECT_EQ(task.CompiledTexts()[2], u"");
  EXPECT_EQ(task.CompiledTexts()[3], u"");
  // The file has to be read before Finish, which deletes it. With the file gone the next start
  // compiles the source again and reports the mistake again.
  const std::string bytes = test::ReadFileText(configFolder() / "script0001.qlc");
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x04\x00\x00\x00", 4));
  task.Finish();
  EXPECT_FALSE(fs::exists(configFolder() / "script0001.qlc"));
  EXPECT_FALSE(fs::exists(configFolder() / "script0002.qlc"));
}

// The global procedures join the project's procedure files; a mistake is said in the file and
// at the line it came from.
TEST_F(ScriptCompileTest, AGlobalProcedureThatDoesNotCompileIsOneErrorInItsOwnFileAndLine) {
  {
    // The inner scope ends the file object before the task reads the file.
    CScrambledTextFile file(true);
    ASSERT_TRUE(file.Open(configFolder() / "scriptrt.rtgql", CKELStdioFile::modeCreate | CKELStdioFile::modeWrite));
    // After the header line come the number of files, a first line and a path for each, and a
    // closing line number, here 6, one past the five lines of text.
    file.WriteString(u"header\r\n2\r\n1\r\nC:\\P\\Config\\first.gql\r\n3\r\nC:\\P\\Config\\second.gql\r\n6\r\n"
                     u"Sub One\r\nEnd Sub\r\nSub Two\r\nIf 1 Then\r\nEnd Sub\r\n");
  }
  // The If is found open at line 5 of the text, line 3 of the second file.
  RecordingScriptTask task;
  ASSERT_TRUE(task.StartTask(false));
  EXPECT_TRUE(LogHas("SCRIPT: Compiling Error => Line 5 : ")) << RunLog();
  EXPECT_TRUE(LogHas("Error: Task Script: worksheet second.gql, line 3: the script does not compile: ")) << RunLog();
}

TEST_F(ScriptCompileTest, AReadOnlyConfigurationFolderCompilesToPrivateTemporaryFiles) {
  WriteConfig("scriptstartup.gql", Sheet(u"s", u"", u"Tags(\"Count\") = 5"));
  WriteConfig("script0001.ql", Sheet(u"f", u"1", u"Tags(\"Count\") = 6"));
  // Folders in the files' places refuse them also where permissions do not (root).
  fs::create_directories(configFolder() / "scriptstartup.qlc");
  fs::create_directories(configFolder() / "script0001.qlc");
  // The folder is made read-only only after the sources and the blocking folders are in it.
  fs::permissions(configFolder(), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  // Declared outside the task's scope so that the paths can still be checked once the task is
  // gone.
  std::vector<fs::path> temporaries;
  {
    RecordingScriptTask task;
    ASSERT_TRUE(task.StartTask(false));
    EXPECT_EQ(task.CompiledTexts()[1], u"Tags(\"Count\") = 5");
    EXPECT_EQ(task.CompiledTexts()[2], u"Tags(\"Count\") = 6");
    EXPECT_FALSE(fs::is_regular_file(configFolder() / "script0001.qlc"));
    // The entry numbers are the same as the indexes of CompiledTexts(): 1 is the start-up script,
    // 2 the first task script.
    for (const int entry : {1, 2}) {
      std::u16string path;
      ASSERT_NE(task.FindCompiledFile(entry, path), nullptr);
      temporaries.emplace_back(Utf16ToUtf8(path));
      EXPECT_TRUE(fs::exists(temporaries.back()));
      // The temporary file's folder must be open to its owner alone, with no rights for group or
      // others.
      EXPECT_EQ(fs::status(temporaries.back().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    task.Finish();
  }
  for (const fs::path& path : temporaries) {
    EXPECT_FALSE(fs::exists(path));
    // Finish removes the private folder as well as the file in it.
    EXPECT_FALSE(fs::exists(path.parent_path()));
  }
  // The global procedures load from the configuration folder only.
  fs::permissions(configFolder(), fs::perms::owner_all, fs::perm_options::replace);
  {
    CScrambledTextFile file(true);
    ASSERT_TRUE(file.Open(configFolder() / "scriptrt.rtgql", CKELStdioFile::modeCreate | CKELStdioFile::modeWrite));
    file.WriteString(u"header\r\n0\r\n1\r\nSub Helper\r\nEnd Sub\r\n");
  }
  // Here the compiled global procedures cannot be written, and there is no temporary file to fall
  // back on, so the start fails.
  fs::create_directories(configFolder() / "scriptrt.qlc");
  fs::permissions(configFolder(), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  RecordingScriptTask task;
  EXPECT_FALSE(task.StartTask(false));
  std::u16string startup;
  EXPECT_EQ(task.FindCompiledFile(1, startup), nullptr);  // a failed start leaves no temporary file
  // Write permission comes back because a folder's entries cannot be removed without it.
  fs::permissions(configFolder(), fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_TRUE(LogHas("Script Task => Error starting Script: can not open file "));
  EXPECT_TRUE(LogHas("Delete the *.qlc files"));
}

}  // namespace
}  // namespace zorvik
