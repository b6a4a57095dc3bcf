/*
 * Checks the text lookup and the loading of translations against real files in a temporary folder.
 * Each fixture test writes string tables around a pretended program path, loads a culture, and
 * then looks at the returned path, the texts and sometimes the captured log. The table in force
 * belongs to the whole process, so the fixture puts English back after each test.
 */
#include "core/resource_strings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/captured_log.h"
#include "testing/test_files.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

TEST(ResourceStrings, EnglishTable) {
  EXPECT_EQ(LoadResourceString(177), u"Your security group does not allow to run this application.");
  EXPECT_EQ(LoadResourceString(544),
            u"Invalid task name '%s'!\n\nPlease contact your software vendor.");
  EXPECT_EQ(LoadResourceString(643), u" (Retry %d)") << "blanks are part of the text";
  test::CapturedLog log;
  // 9999 lies in the gap between 739 and 32779, so the search does land on a row and must reject
  // it.
  EXPECT_EQ(LoadResourceString(9999), u"");
  EXPECT_TRUE(log.Has({u"9999"}));
}

// A program "Run.exe" in a folder of its own, with culture folders beside it.
class LanguageResource : public ::testing::Test {
 protected:
  void TearDown() override { FreeLanguageResource(); }

  // Only a path: the program file itself is never created, because the loader works on its name
  // and folder alone.
  std::u16string Program(std::string_view name = "Run.exe") const {
    return Utf8ToUtf16((app() / name).string());
  }
  fs::path app() const { return temp_ / "App"; }

  void WriteTable(const fs::path& file, std::string_view utf8) const {
    fs::create_directories(file.parent_path());
    // Binary mode keeps "\r\n" and the mark bytes as given. The temporary stream closes at the end
    // of the statement, so the file is complete before a load reads it.
    std::ofstream(file, std::ios::binary) << utf8;
  }

  test::TempFolder temp_;
};

TEST_F(LanguageResource, RegionFallsBackToItsLanguageFolder) {
  WriteTable(app() / "fr" / "Run-exe-mui.txt", "177=Votre groupe ne permet pas de lancer.\n");
  // The empty folder is the point: it hides the usable table in "de" from the de-CH load below.
  fs::create_directories(app() / "de-CH");
  WriteTable(app() / "de" / "Run-exe-mui.txt", "177=Deutsch\n");

  EXPECT_EQ(LoadLanguageResourceDll(u"fr-CA", Program()),
            Utf8ToUtf16((app() / "fr" / "Run-exe-mui.txt").string()));
  EXPECT_EQ(LoadResourceString(177), u"Votre groupe ne permet pas de lancer.");
  EXPECT_EQ(LoadResourceString(176), u"Your security group does not allow to close this application.")
      << "a string the table leaves out stays English";

  // The culture's own folder is taken first, even when the file is not in it.
  EXPECT_EQ(LoadLanguageResourceDll(u"de-CH", Program()), u"");
  EXPECT_EQ(LoadResourceString(177), u"Your security group does not allow to run this application.");
}

TEST_F(LanguageResource, WithoutCultureFolderTheProgramFolderServes) {
  WriteTable(app() / "Run-exe-mui.txt", "442=Fin.\n");
  EXPECT_NE(LoadLanguageResourceDll(u"it-IT", Program()), u"");
  EXPECT_EQ(LoadResourceString(442), u"Fin.");
  EXPECT_NE(LoadLanguageResourceDll(u"", Program()), u"") << "an LCID without culture name";
  EXPECT_EQ(LoadResourceString(442), u"Fin.");
}

TEST_F(LanguageResource, EnglishAndUnknownCulturesUseTheProgramTexts) {
  WriteTable(app() / "Run-exe-mui.txt", "442=Fin.\n");
  ASSERT_NE(LoadLanguageResourceDll(u"it-IT", Program()), u"");
  // Spelled in odd case to show that the comparison ignores it. No "Unknown culture" case is
  // involved; the load ends right after the release.
  EXPECT_EQ(LoadLanguageResourceDll(u"EN-us", Program()), u"");
  EXPECT_EQ(LoadResourceString(442), u"Run-Time was finished successfully.")
      << "the loaded table is released";

  // A name outside the table never becomes part of a path.
  WriteTable(temp_ / "Run-exe-mui.txt", "442=Escaped\n");
  // Each name would find a table if it got past the check: ".." the one above the program's
  // folder, "../App" the program's own by a detour, and "xx-YY" the same one for lack of a folder.
  for (std::u16string_view culture : {u"..", u"xx-YY", u"../App"}) {
    // A new capture per culture, so a message logged for an earlier name cannot satisfy the check
    // for a later one.
    test::CapturedLog log;
    EXPECT_EQ(LoadLanguageResourceDll(culture, Program()), u"");
    EXPECT_TRUE(log.Has({u"Unknown culture"})) << Utf16ToUtf8(culture);
    EXPECT_EQ(LoadResourceString(442), u"Run-Time was finished successfully.");
  }
}

TEST_F(LanguageResource, FileNameFollowsTheProgramFile) {
  const struct {
    const char* program;
    const char* table;
  } cases[] = {
      {"zorvik", "zorvik-mui.txt"},
      {"Run.EXE", "Run-EXE-mui.txt"},
      {"lib.dll", "lib-dll-mui.txt"},
      {"ctl.ocx", "ctl-ocx-mui.txt"},
      {"tool.bin", "tool.bin-mui.txt"},
  };
  for (const auto& c : cases) {
    WriteTable(app() / c.table, "547=ok\n");
    EXPECT_EQ(LoadLanguageResourceDll(u"nl-NL", Program(c.program)),
              Utf8ToUtf16((app() / c.table).string()))
        << c.program;
    // Removed so that the next case can succeed only with the table name it expects itself.
    fs::remove(app() / c.table);
  }
  EXPECT_EQ(LoadLanguageResourceDll(u"nl-NL", Program(".exe")), u"") << "nothing before the extension";
  EXPECT_EQ(LoadLanguageResourceDll(u"nl-NL", u"Run.exe"), u"") << "no folder";
}

TEST_F(LanguageResource, BadLinesAreSkippedAndTheRestCounts) {
  WriteTable(app() / "es" / "Run-exe-mui.txt",
             "\xEF\xBB\xBF# comment\r\n"
             "\r\n"
             "545= Tarea \r\n"
             "546\r\n"
             "x=y\r\n"
             "9999=no such string\r\n"
             "544=Nombre '%s'!\\n\\nBarra \\\\ y \\q\r\n"
             "547=Iniciada");
  test::CapturedLog log;
  ASSERT_NE(LoadLanguageResourceDll(u"es-MX", Program()), u"");
  EXPECT_EQ(LoadResourceString(545), u" Tarea ");
  EXPECT_EQ(LoadResourceString(544), u"Nombre '%s'!\n\nBarra \\ y \\q");
  EXPECT_EQ(LoadResourceString(547), u"Iniciada");
  EXPECT_EQ(LoadResourceString(546), u"Status");
  EXPECT_TRUE(log.Has({u"line 4"}));
  EXPECT_TRUE(log.Has({u"line 5"}));
  EXPECT_TRUE(log.Has({u"line 6", u"9999"}));
}

TEST_F(LanguageResource, Utf16File) {
  // Mark bytes first, then low byte before high byte, so U+0417 is stored as 17 04.
  const Bytes bytes = test::Concat(
      {{0xFF, 0xFE}, test::Utf16Le(u"547=\u0417\u0430\u043f\u0443\u0449\u0435\u043d\u043e\r\n")});
  fs::create_directories(app() / "ru");
  test::WriteBytes(app() / "ru" / "Run-exe-mui.txt", bytes);
  ASSERT_NE(LoadLanguageResourceDll(u"ru-RU", Program()), u"");
  EXPECT_EQ(LoadResourceString(547), u"\u0417\u0430\u043f\u0443\u0449\u0435\u043d\u043e");
}

}  // namespace
}  // namespace zorvik
