/*
 * Exercises the settings functions against real files: a test puts exact bytes on disk, reads or
 * writes through the public functions, and often compares the bytes left behind. That way it also
 * notices a write that disturbs lines it should not touch. The fixture supplies an open project
 * and a temporary folder. SettingsConcurrency is the same fixture under a second suite name, used
 * for the test with threads.
 */
#include "platform/corelib/corelib_settings.h"

#include <gtest/gtest.h>

#include <climits>
#include <thread>
#include <vector>

#include "platform/corelib/corelib_test_fixture.h"
#include "testing/captured_log.h"
#include "util/diagnostic_log.h"

namespace zorvik {
namespace {

using Settings = CoreLibProjectTest;
using SettingsConcurrency = CoreLibProjectTest;

TEST_F(Settings, ProjectFileInBothEncodings) {
  // The same text twice: once with one byte per character, where \xE9 stands alone, and once as
  // UTF-16.
  const std::string files[] = {
      "[TCP]\r\nPort=1234\r\nName=Caf\xE9\r\n",
      Utf16File(u"[TCP]\r\nPort=1234\r\nName=Caf\xE9\r\n"),
  };
  for (const std::string& file : files) {
    WriteFileText(projectFile(), file);
    // Section and key are asked for in another case than the file has them.
    EXPECT_EQ(APGetInt(u"tcp", u"PORT", 0), 1234);
    EXPECT_EQ(APGetStr(u"TCP", u"Name"), u"Caf\xE9");
    // An exact fit: four characters and the terminator.
    char16_t text[5];
    EXPECT_EQ(APGetStr(u"TCP", u"Name", u"", text, 5), 4);
    EXPECT_EQ(std::u16string(text), u"Caf\xE9");
    EXPECT_EQ(APGetStr(u"TCP", u"Name", u"", text, 3), 2) << "cut to size - 1";
    EXPECT_EQ(std::u16string(text), u"Ca");
    EXPECT_EQ(APSetStr(u"TCP", u"Port", u"4321"), 1);
    // The expected bytes are the original ones with only the number replaced, so a write that
    // changed the encoding or the line ends would fail.
    std::string expected = file;
    // A first byte of FF is the start of the UTF-16 byte order mark. There the four digits take 8
    // bytes, and substr(2) drops the mark that Utf16File puts in front.
    if (file[0] == '\xFF')
      expected.replace(expected.find(Utf16File(u"1234").substr(2)), 8,
                       Utf16File(u"4321").substr(2));
    else
      expected.replace(expected.find("1234"), 4, "4321");
    EXPECT_EQ(ReadFileText(projectFile()), expected) << "the rest of the file as it was";
    EXPECT_EQ(APGetInt(u"TCP", u"Port", 0), 4321);
  }
}

TEST_F(Settings, DefaultsWhenFileSectionOrKeyIsMissing) {
  EXPECT_EQ(APGetInt(u"Nothing", u"Here", 77), 77);
  EXPECT_EQ(APGetStr(u"Options", u"Missing", u"dflt  "), u"dflt") << "trailing blanks dropped";
  EXPECT_EQ(CVGetPrivateProfileInt(u"Period", u"DRIVER", 200), 200) << "no core settings file";
  EXPECT_EQ(CVGetPrivateProfileString(u"A", u"B", u"d", Wide(temp_.path() / "none.ini")), u"d");
  // Starts with old text, to show that an empty result still overwrites the buffer with a
  // terminator.
  char16_t text[8] = u"old";
  EXPECT_EQ(APGetStr(u"Options", u"Missing", nullptr, text, 8), 0);
  EXPECT_EQ(text[0], u'\0');
  EXPECT_EQ(APGetStr(nullptr, u"CorvaneVersion", u"d", text, 8), 1) << "no section: the default";
  EXPECT_EQ(APGetStr(u"Options", u"CorvaneVersion", u"d", text, 0), 0);
  // Size 1 has room for the terminator alone, so the "d" left by the call with a null section is
  // cleared and the count is 0.
  EXPECT_EQ(APGetStr(u"Options", u"CorvaneVersion", u"d", text, 1), 0);
  EXPECT_EQ(text[0], u'\0');
}

TEST_F(Settings, IntegersReadAsWtol) {
  // The default is 99, which no text here converts to, so falling back (the empty value) can be
  // told from converting to 0 ("abc"). "010" is 10 because a leading zero does not mean octal. A
  // quote would stop the conversion at 0, so the quoted 42 shows that the quotes are removed
  // first.
  struct Case {
    const char* text;
    int value;
  } cases[] = {
      {"12", 12},
      {"  -7", -7},
      {"+5", 5},
      {"12abc", 12},
      {"0x1F", 0},
      {"abc", 0},
      {"", 99},
      {"\"42\"", 42},
      {"010", 10},
      {"99999999999", INT_MAX},
      {"-99999999999", INT_MIN},
  };
  // Each case gets the key K and its index, so the empty value is K6.
  std::string file = "[N]\r\n";
  for (std::size_t i = 0; i < std::size(cases); ++i)
    file += "K" + std::to_string(i) + "=" + cases[i].text + "\r\n";
  WriteFileText(coreSettings(), file);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::u16string key = u"K" + Utf8ToUtf16(std::to_string(i));
    EXPECT_EQ(APCorvaneGetInt(u"N", key.c_str(), 99), cases[i].value) << cases[i].text;
  }
}

TEST_F(Settings, WritesCreateFilesAndFoldersAndDeleteEntries) {
  const std::u16string appId = APAppHstPath(u"AppID.txt");
  // Neither the file nor its entry is there yet; a new file is written as UTF-16.
  EXPECT_EQ(CVWritePrivateProfileString(u"Info", u"AppID", u"abc", appId.c_str()), 1);
  EXPECT_EQ(ReadFileText(projectFolder() / "Hst" / "AppID.txt"),
            Utf16File(u"[Info]\r\nAppID=abc\r\n"));
  EXPECT_EQ(CVGetPrivateProfileString(u"info", u"appid", u"", appId), u"abc");

  const std::u16string file = Wide(temp_.path() / "x.ini");
  WriteFileText(temp_.path() / "x.ini", "[A]\nk=1\nj=2\n[B]\nx=1\n");
  // A null value removes one line and a null key removes a section with its header. The null
  // section after them must fail and leave the file as those two calls made it.
  EXPECT_EQ(CVWritePrivateProfileString(u"A", u"k", nullptr, file.c_str()), 1);
  EXPECT_EQ(CVWritePrivateProfileString(u"B", nullptr, nullptr, file.c_str()), 1);
  EXPECT_EQ(CVWritePrivateProfileString(nullptr, u"k", u"v", file.c_str()), 0);
  EXPECT_EQ(ReadFileText(temp_.path() / "x.ini"), "[A]\nj=2\n");

  EXPECT_EQ(APCorvaneSetStr(u"Period", u"DRIVER", u"20"), 1);
  EXPECT_EQ(APCorvaneGetInt(u"Period", u"driver", 0), 20);
  // With no file argument the CV form must find what APCorvaneSetStr has just written.
  EXPECT_EQ(CVGetPrivateProfileInt(u"Period", u"DRIVER", 0), 20) << "the core settings by default";
}

TEST_F(Settings, BadEntriesAndUnreadableFilesChangeNothing) {
  WriteFileText(projectFile(), "[A]\r\nk=1\r\n");
  {
    test::CapturedLog log;
    // If this value were written as it stands, its line breaks would add a section of their own to
    // the file.
    EXPECT_EQ(APSetStr(u"A", u"k", u"1\r\n[Injected]\r\nx=1"), 0);
    // Written out, this would be the line "k=x=1", which no longer shows where the key ends.
    EXPECT_EQ(APSetStr(u"A", u"k=x", u"1"), 0);
    EXPECT_EQ(log.Lines().size(), 2u);
    for (const auto& line : log.Lines())
      EXPECT_EQ(line.find(u"[Injected]"), std::u16string::npos) << "values are not logged";
  }
  EXPECT_EQ(ReadFileText(projectFile()), "[A]\r\nk=1\r\n");

  // A folder where a settings file should be: it cannot be read.
  const std::filesystem::path folder = temp_.path() / "folder.ini";
  std::filesystem::create_directories(folder);
  test::CapturedLog log;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(CVGetPrivateProfileInt(u"A", u"k", 5, Wide(folder).c_str()), 5);
  // Checked before the write below, which may log a line of its own.
  EXPECT_EQ(log.Lines().size(), 1u) << "one line, not one per read";
  EXPECT_EQ(CVWritePrivateProfileString(u"A", u"k", u"1", Wide(folder).c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST_F(Settings, ChangesOnDiskAreSeenAndNamesMatchWithoutCase) {
  WriteFileText(projectFolder() / "Drv.INI", "[A]\nk=1\n");
  const std::u16string asked = Wide(projectFolder() / "drv.ini");
  EXPECT_EQ(CVGetPrivateProfileInt(u"A", u"k", 0, asked.c_str()), 1);
  // The new text is one byte longer, so the change shows in the size even if the modification time
  // is too coarse to tell the two writes apart.
  WriteFileText(projectFolder() / "Drv.INI", "[A]\nk=22\n");  // rewritten in place, new size
  EXPECT_EQ(CVGetPrivateProfileInt(u"A", u"k", 0, asked.c_str()), 22);
  // Writing under the other spelling must reach the existing file. On a case-sensitive file system
  // a second file could otherwise appear beside it, which the last check rules out.
  EXPECT_EQ(CVWritePrivateProfileString(u"A", u"j", u"3", asked.c_str()), 1);
  EXPECT_EQ(ReadFileText(projectFolder() / "Drv.INI"), "[A]\nk=22\nj=3\n")
      << "the file found is written";
  EXPECT_FALSE(std::filesystem::exists(projectFolder() / "drv.ini"));
}

TEST_F(Settings, NothingWithoutAProject) {
  CloseProject();
  EXPECT_EQ(APGetInt(u"Options", u"CorvaneVersion", -1), -1);
  // Capturing starts after the read, so the single line counted belongs to the refused write.
  test::CapturedLog log;
  EXPECT_EQ(APSetStr(u"Options", u"X", u"1"), 0);
  EXPECT_EQ(log.Lines().size(), 1u);
}

// Many tasks read settings while others write them: every read sees a whole value, and every
// write lands.
TEST_F(SettingsConcurrency, ReadsAndWritesFromManyThreads) {
  // Each writer has its own section, so the 40 keys are distinct and no write may replace another.
  constexpr int kWriters = 4;
  constexpr int kKeys = 10;
  std::vector<std::thread> threads;
  std::atomic<int> badReads{0};
  std::atomic<bool> writing{true};
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([w] {
      const std::u16string section = u"W" + Utf8ToUtf16(std::to_string(w));
      for (int k = 0; k < kKeys; ++k) {
        const std::u16string key = u"K" + Utf8ToUtf16(std::to_string(k));
        const std::u16string value = Utf8ToUtf16(std::to_string(1000 + k));
        APSetStr(section.c_str(), key.c_str(), value.c_str());
      }
    });
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      while (writing.load()) {
        for (int w = 0; w < kWriters; ++w) {
          const std::u16string section = u"W" + Utf8ToUtf16(std::to_string(w));
          // The default equals the value written to K0, so the answer is 1000 both before and
          // after the write; another number means a damaged read.
          const int value = APGetInt(section.c_str(), u"K0", 1000);
          if (value != 1000) ++badReads;
          // No writer touches this entry, so getting the default 0 would mean that the file was
          // seen missing or incomplete during a write.
          if (APGetInt(u"Options", u"CorvaneVersion", 0) != 1) ++badReads;
        }
      }
    });
  for (auto& thread : threads) thread.join();
  // The readers loop until this is cleared, so it must come after the writers are joined and
  // before the readers are, or the second join would never return.
  writing = false;
  for (auto& thread : readers) thread.join();
  EXPECT_EQ(badReads.load(), 0);
  for (int w = 0; w < kWriters; ++w)
    for (int k = 0; k < kKeys; ++k) {
      const std::u16string section = u"W" + Utf8ToUtf16(std::to_string(w));
      const std::u16string key = u"K" + Utf8ToUtf16(std::to_string(k));
      // The default 0 differs from the written values 1000 to 1009, so a lost write shows up here.
      EXPECT_EQ(APGetInt(section.c_str(), key.c_str(), 0), 1000 + k);
    }
}

}  // namespace
}  // namespace zorvik
