/*
 * Checks how names are joined to the project's and the program's folders, how opening and closing
 * a project swaps its paths and settings together, and how the program's own folders are chosen.
 * The ProjectPaths tests compare results with the folders their fixture reports for an open
 * project, while the plain tests open and close projects themselves. The open project and the core
 * folders are state shared by the whole process, so tests that change them go back with
 * CloseProject or ResetCoreFolders.
 */
#include "platform/corelib/corelib_project.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/corelib/corelib_test_fixture.h"

namespace zorvik {
namespace {

using ProjectPaths = CoreLibProjectTest;

std::u16string WithBackslashes(std::u16string path) {
  std::replace(path.begin(), path.end(), u'/', u'\\');
  return path;
}

TEST_F(ProjectPaths, FolderFunctionsJoinNamesToTheStandardFolders) {
  const std::u16string project = Wide(projectFolder()) + u"/";
  const std::u16string program = Wide(bin()) + u"/";
  using Join = std::u16string (*)(std::u16string_view);
  using JoinOut = int (*)(const char16_t*, char16_t*, int);
  // The member types pick the overload: the same name written twice in a row gives the
  // text-returning form for `join` and the text-out form for `joinOut`.
  struct Case {
    Join join;
    JoinOut joinOut;
    std::u16string folder;
  } cases[] = {
      {APAppPath, APAppPath, project},
      {APAppConfigPath, APAppConfigPath, project + u"Config/"},
      {APAppWebPath, APAppWebPath, project + u"Web/"},
      {APAppHstPath, APAppHstPath, project + u"Hst/"},
      {APAppAlarmPath, APAppAlarmPath, project + u"Alarm/"},
      {APAppDatabasePath, APAppDatabasePath, project + u"Database/"},
      {APAppSecurityPath, APAppSecurityPath, project + u"Security/"},
      {APCorvaneBinPath, APCorvaneBinPath, program},
      {APCorvaneDrvPath, APCorvaneDrvPath, program + u"Drv/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.folder));
    EXPECT_EQ(c.join(u"tagl.txt"), c.folder + u"tagl.txt");
    EXPECT_EQ(c.join(u"Dump\\DRV001.DRV"), c.folder + u"Dump/DRV001.DRV") << "either separator";
    // A leading separator neither doubles the '/' nor makes the name absolute, even though
    // APIsAppendAppPath answers 0 for such a name.
    EXPECT_EQ(c.join(u"\\lead.txt"), c.folder + u"lead.txt");
    char16_t path[kMaxPath];
    // The 5 is the length of "x.ini"; the terminator is not counted, so a folder of 7 characters
    // gives 12.
    EXPECT_EQ(c.joinOut(u"x.ini", path, kMaxPath), static_cast<int>(c.folder.size() + 5));
    EXPECT_EQ(std::u16string(path), c.folder + u"x.ini");
  }
  EXPECT_EQ(APGetAppPath(), project);
  EXPECT_EQ(APGetAppConfigPath(), project + u"Config/");
  EXPECT_EQ(APGetAppHstPath(), project + u"Hst/");
  EXPECT_EQ(GetAppFolder(AppFolder::Log), project + u"Log/");
  EXPECT_EQ(GetAppFolder(AppFolder::Dump), project + u"Web/Dump/");
  EXPECT_EQ(APGetAppIniPath(), Wide(projectFile()));
  EXPECT_EQ(APCorvane32INI(), Wide(coreSettings()));
}

TEST_F(ProjectPaths, APathThatDoesNotFitIsNotCut) {
  char16_t path[kMaxPath];
  // A character other than the terminator goes in first, so the check below proves that the
  // failing call wrote the empty text.
  path[0] = u'x';
  EXPECT_EQ(APAppPath(std::u16string(300, u'a').c_str(), path, kMaxPath), 0);
  EXPECT_EQ(path[0], u'\0');
  const std::u16string whole = APCorvane32INI();
  // The size counts the terminator: a path of 20 characters fails with 20 and returns 20 with 21.
  EXPECT_EQ(APCorvane32INI(path, static_cast<int>(whole.size())), 0)
      << "no room for the terminator";
  EXPECT_EQ(APCorvane32INI(path, static_cast<int>(whole.size() + 1)),
            static_cast<int>(whole.size()));
  EXPECT_EQ(std::u16string(path), whole);
}

TEST(ProjectPathsNoProject, ProjectFoldersAreEmptyWithoutAProject) {
  CloseProject();
  EXPECT_FALSE(IsProjectOpen());
  EXPECT_EQ(APGetAppPath(), u"");
  EXPECT_EQ(APAppConfigPath(u"a.txt"), u"");
  char16_t path[kMaxPath] = u"old";
  EXPECT_EQ(APAppWebPath(u"a.txt", path, kMaxPath), 0);
  EXPECT_EQ(path[0], u'\0');
  EXPECT_EQ(APGetAppIniPath(), u"");
}

TEST(ProjectOpen, AMissingProjectFileOpensNothing) {
  TempFolder temp;
  EXPECT_FALSE(OpenProject(Wide(temp.path() / "missing.app")));
  EXPECT_FALSE(OpenProject(Wide(temp.path())));  // a folder is not a project file
  EXPECT_FALSE(IsProjectOpen());
}

TEST(ProjectOpen, OpeningAnotherProjectReplacesTheFirst) {
  TempFolder temp;
  WriteFileText(temp.path() / "one" / "one.app", "[A]\nk=1\n");
  WriteFileText(temp.path() / "two" / "two.app", "[A]\nk=2\n");
  // Either separator, and a name whose case differs from the disk's.
  ASSERT_TRUE(OpenProject(WithBackslashes(Wide(temp.path() / "one" / "ONE.APP"))));
  // The path kept is spelled as on the disk, not as the caller typed it.
  EXPECT_EQ(APGetAppIniPath(), Wide(temp.path() / "one" / "one.app"));
  EXPECT_EQ(APGetInt(u"A", u"k", 0), 1);
  ASSERT_TRUE(OpenProject(Wide(temp.path() / "two" / "two.app")));
  EXPECT_EQ(APGetAppPath(), Wide(temp.path() / "two") + u"/");
  EXPECT_EQ(APGetInt(u"A", u"k", 0), 2);
  CloseProject();
  // The default comes back instead of 2, so no value of the closed project is still cached.
  EXPECT_EQ(APGetInt(u"A", u"k", 0), 0);
}

TEST(ProjectPathsTable, RelativeNamesAreAppended) {
  struct Case {
    const char16_t* name;
    // A drive needs a letter before the colon, which is why "1:x" counts as relative while "c:x"
    // does not.
    int relative;
  } cases[] = {
      {u"file.txt", 1}, {u"sub\\file.txt", 1}, {u"..\\up.txt", 1}, {u"", 1},    {nullptr, 1},
      {u"/abs/x", 0},   {u"\\abs\\x", 0},      {u"C:\\x", 0},      {u"c:x", 0}, {u"1:x", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(APIsAppendAppPath(c.name), c.relative) << (c.name ? Utf16ToUtf8(c.name) : "null");
}

TEST(ProjectCoreFolders, DefaultsComeFromTheEnvironment) {
  ::setenv("ZORVIK_HOME", "/opt/zorvik", 1);
  ::unsetenv("ZORVIK_CORE_SETTINGS");
  CoreFolders folders = DefaultCoreFolders();
  EXPECT_EQ(folders.bin, u"/opt/zorvik/");
  EXPECT_EQ(folders.settings, u"/opt/zorvik/Corvane32.ini");
  ::setenv("ZORVIK_CORE_SETTINGS", "/etc/zorvik/core.ini", 1);
  EXPECT_EQ(DefaultCoreFolders().settings, u"/etc/zorvik/core.ini");
  ::unsetenv("ZORVIK_HOME");
  ::unsetenv("ZORVIK_CORE_SETTINGS");
  EXPECT_FALSE(DefaultCoreFolders().bin.empty()) << "the program's own folder";

  // The folder is given without its final '/', and the join has to supply it.
  SetCoreFolders({u"/x/bin", u"/x/bin/Core.ini"});
  EXPECT_EQ(APCorvaneDrvPath(u"SIM.ini"), u"/x/bin/Drv/SIM.ini");
  EXPECT_EQ(APCorvane32INI(), u"/x/bin/Core.ini");
  ResetCoreFolders();
  EXPECT_EQ(APCorvane32INI(), DefaultCoreFolders().settings);
}

}  // namespace
}  // namespace zorvik
