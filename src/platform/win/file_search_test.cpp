/*
 * Checks path resolution, wildcard matching and folder searches, and the rule for when a folder
 * listing may be kept. The fixture tests build real files in a temporary folder, ask for them by
 * Windows-style paths in another letter case, and compare with the spelling on disk. They need a
 * file system that tells case apart, since some put names that differ only in case side by side.
 * The tests without the fixture work on values alone and touch no disk.
 */
#include "platform/win/file_search.h"
#include "platform/win/folder_listings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "testing/test_files.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

class FileSearchTest : public testing::Test {
 protected:
  // Parent folders come first because an ofstream does not create them and would fail without a
  // sign. An existing file is cut to `size` bytes.
  void MakeFile(const fs::path& relative, std::size_t size = 0) {
    fs::create_directories((m_root / relative).parent_path());
    std::ofstream(m_root / relative) << std::string(size, 'x');
  }
  std::u16string Windows(std::u16string_view relative) const {
    return m_folder.WindowsPath(relative);
  }

  test::TempFolder m_folder;
  // Refers to the path held by m_folder, so m_folder has to stay declared before it: members are
  // initialised in declaration order.
  const fs::path& m_root = m_folder.path();
};

TEST_F(FileSearchTest, LookupIgnoresCaseButPrefersExactName) {
  MakeFile("Alarms/Alarm001.ALR");
  EXPECT_EQ(ResolvePathNoCase(Windows(u"alarms\\alarm001.alr")), m_root / "Alarms/Alarm001.ALR");
  EXPECT_EQ(ResolvePathNoCase(Windows(u"Alarms/Alarm001.ALR")), m_root / "Alarms/Alarm001.ALR");

  // Three spellings now share the folder. Capitals sort before small letters in bytes ('L' is
  // 0x4C, 'l' is 0x6C), so the order is ALARM001.alr, Alarm001.ALR, alarm001.alr.
  MakeFile("Alarms/alarm001.alr");
  MakeFile("Alarms/ALARM001.alr");
  EXPECT_EQ(ResolvePathNoCase(Windows(u"Alarms\\alarm001.alr")), m_root / "Alarms/alarm001.alr");
  EXPECT_EQ(ResolvePathNoCase(Windows(u"ALARMS\\Alarm001.ALR")), m_root / "Alarms/Alarm001.ALR");
  // Neither spelling exact: the first in byte order.
  EXPECT_EQ(ResolvePathNoCase(Windows(u"alarms\\aLARM001.ALR")), m_root / "Alarms/ALARM001.alr");
}

TEST_F(FileSearchTest, MissingPartsAreKeptAsGiven) {
  MakeFile("Trend/keep.txt");
  EXPECT_EQ(ResolvePathNoCase(Windows(u"TREND\\New.hst")), m_root / "Trend/New.hst");
  // Once "none" is missing nothing below it can be matched, so TREND keeps its capitals although
  // the root holds a folder Trend.
  EXPECT_EQ(ResolvePathNoCase(Windows(u"none\\TREND\\x")), m_root / "none/TREND/x");
  // A relative path stays relative; no current folder is put in front.
  EXPECT_EQ(ResolvePathNoCase(u"relative\\Path.txt"), fs::path("relative/Path.txt"));
}

TEST(FileSearch, SeparatorsBecomeSlashes) {
  // Characters are replaced one for one: the doubled separator stays doubled and the drive letter
  // is kept.
  EXPECT_EQ(NormalizeSeparators(u"C:\\a/b\\\\c"), u"C:/a/b//c");
  EXPECT_EQ(NormalizeSeparators(u""), u"");
}

// The "*a*b*c" pair needs a matcher that can go back: in "xxaxxbxxcxc" the first c, at index 8, is
// followed by more text, so the last star has to stretch to the c at index 10. Without that final
// c the name fails. The last case folds a letter outside ASCII.
TEST(FileSearch, WildcardsIgnoreCase) {
  struct Case {
    std::u16string_view pattern, name;
    bool matches;
  } cases[] = {
      {u"*", u"anything.txt", true},
      {u"*.*", u"noextension", true},
      {u"*.*", u"a.b.c", true},
      {u"*.alh", u"alAB0101.ALH", true},
      {u"*.alh", u"alAB0101.alhx", false},
      {u"al??0101.alh", u"alAB0101.alh", true},
      {u"al??0101.alh", u"alA0101.alh", false},
      {u"??????.hst", u"240131.HST", true},
      {u"*a*b*c", u"xxaxxbxxcxc", true},
      {u"*a*b*c", u"xxaxxbxxcx", false},
      {u"ev*.evt", u"EVAB0101.EVT", true},
      {u"*.ALR", u"x.alr.bak", false},
      {u"", u"", true},
      {u"", u"a", false},
      {u"?", u"", false},
      {u"a*", u"a", true},
      {u"\u00c4*", u"\u00e4rger", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesWildcard(c.pattern, c.name), c.matches)
        << Utf16ToUtf8(c.pattern) << " vs " << Utf16ToUtf8(c.name);
  }
}

TEST_F(FileSearchTest, FindListsMatchesWithTheirDetails) {
  MakeFile("Hist/alAB0102.alh", 10);
  MakeFile("Hist/ALAB0101.ALH", 3);
  MakeFile("Hist/other.txt");
  fs::create_directories(m_root / "Hist/sub.alh");
  // UTIME_OMIT leaves the access time alone; the second entry sets the modification time. Its
  // 123456789 ns become 1234567 ticks of 100 ns, the last 89 ns being dropped.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(utimensat(AT_FDCWD, (m_root / "Hist/alAB0102.alh").c_str(), times, 0), 0);

  const std::vector<FoundFile> found = FindFiles(Windows(u"HIST"), u"*.ALH");
  // The three are the two files and the folder sub.alh, since a folder is matched by its name like
  // a file. The assertion stops the test before the indexing below could run past the end.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].name, u"ALAB0101.ALH");
  EXPECT_EQ(found[0].size, 3u);
  EXPECT_EQ(found[1].name, u"alAB0102.alh");
  EXPECT_EQ(found[1].size, 10u);
  EXPECT_FALSE(found[1].isDirectory);
  // 1700000000 s after 1970 in 100-ns units after 1601, plus the fraction.
  EXPECT_EQ(found[1].lastWriteTime.ticks,
            (1'700'000'000ULL + 11'644'473'600ULL) * 10'000'000ULL + 1'234'567ULL);
  EXPECT_EQ(found[2].name, u"sub.alh");
  EXPECT_TRUE(found[2].isDirectory);

  for (const FoundFile& file : FindFiles(Windows(u"Hist"), u"*"))
    EXPECT_TRUE(file.name != u"." && file.name != u"..");
  EXPECT_TRUE(FindFiles(Windows(u"Hist"), u"*.none").empty());
  EXPECT_TRUE(FindFiles(Windows(u"NoSuchFolder"), u"*").empty());
}

TEST_F(FileSearchTest, FindByNameAndKindFollowsLinksAndSkipsDeadOnes) {
  MakeFile("Cfg/sheet001.trd", 4);
  fs::create_directories(m_root / "Cfg/folder.trd");
  fs::create_directory_symlink(m_root / "Cfg/folder.trd", m_root / "Cfg/linked.trd");
  // The target is never created, so this name matches the pattern but must not be listed.
  fs::create_symlink(m_root / "Cfg/missing", m_root / "Cfg/dead.trd");
  struct Expected {
    std::u16string name;
    bool isDirectory;
  };
  // In the order of the result. linked.trd counts as a folder because the kind is that of the
  // link's target.
  const Expected expected[] = {{u"folder.trd", true}, {u"linked.trd", true}, {u"sheet001.trd", false}};
  const std::vector<FoundFile> found = FindFiles(Windows(u"cfg"), u"*.TRD", FoundDetail::nameAndKind);
  ASSERT_EQ(found.size(), std::size(expected));
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].name, expected[i].name);
    EXPECT_EQ(found[i].isDirectory, expected[i].isDirectory) << Utf16ToUtf8(found[i].name);
    // Zero even for the file of 4 bytes: this detail level leaves the size unread.
    EXPECT_EQ(found[i].size, 0u);
  }
  // The full listing gives the same entries.
  const std::vector<FoundFile> full = FindFiles(Windows(u"cfg"), u"*.TRD");
  ASSERT_EQ(full.size(), found.size());
  // Index 2 is sheet001.trd, whose size only the full listing fills in.
  EXPECT_EQ(full[2].size, 4u);
}

TEST_F(FileSearchTest, EveryLookupSeesTheFolderAsItNowIs) {
  MakeFile("Cfg/keep.txt");
  // No step below creates this exact spelling, so each look-up of it depends on the names in the
  // folder, where a stale listing would show at once.
  const std::u16string wanted = Windows(u"CFG\\SETTINGS.INI");
  EXPECT_EQ(ResolvePathNoCase(wanted), m_root / "Cfg/SETTINGS.INI");
  // Where resolving still gives a path at which the file could be created, finding gives nothing.
  EXPECT_EQ(FindPathNoCase(wanted), std::nullopt);
  EXPECT_EQ(FindPathNoCase(Windows(u"none\\SETTINGS.INI")), std::nullopt);
  MakeFile("Cfg/settings.ini");
  EXPECT_EQ(ResolvePathNoCase(wanted), m_root / "Cfg/settings.ini");
  EXPECT_EQ(FindPathNoCase(wanted), m_root / "Cfg/settings.ini");
  fs::rename(m_root / "Cfg/settings.ini", m_root / "Cfg/Settings.Ini");
  EXPECT_EQ(ResolvePathNoCase(wanted), m_root / "Cfg/Settings.Ini");
  // Both spellings exist now, and SETTINGS.ini comes first because 'E' sorts before 'e'.
  MakeFile("Cfg/SETTINGS.ini");
  EXPECT_EQ(ResolvePathNoCase(wanted), m_root / "Cfg/SETTINGS.ini");
  fs::remove(m_root / "Cfg/Settings.Ini");
  fs::remove(m_root / "Cfg/SETTINGS.ini");
  EXPECT_EQ(ResolvePathNoCase(wanted), m_root / "Cfg/SETTINGS.INI");
  // A folder replaced by another of the same name.
  MakeFile("Cfg/settings.ini");
  // The path stays the same but the folder behind it is a new one, so a listing remembered by path
  // alone would answer with the old names.
  fs::rename(m_root / "Cfg", m_root / "Old");
  MakeFile("Cfg/Settings.ini");
  EXPECT_EQ(ResolvePathNoCase(wanted), m_root / "Cfg/Settings.ini");
  EXPECT_EQ(ResolvePathNoCase(Windows(u"cfg\\sub\\x.txt")), m_root / "Cfg/sub/x.txt");
  // A link to nothing is found by its name but holds no file.
  fs::create_symlink(m_root / "gone", m_root / "Cfg/Dangling.ini");
  EXPECT_EQ(ResolvePathNoCase(Windows(u"cfg\\dangling.INI")), m_root / "Cfg/Dangling.ini");
  EXPECT_EQ(FindPathNoCase(Windows(u"cfg\\dangling.INI")), std::nullopt);
}

// The gaps in order: 20 ms is under the 50 ms margin, 100 ms is over it, and 100.990 to 101.010 is
// again 20 ms although the second changed. With no nanoseconds the margin is 3 s, so 1.5 s fails
// and 4 s passes. In the last case the gap is negative.
TEST(FolderListings, KeptOnlyWhenTheFolderChangedWellBefore) {
  struct Case {
    timespec changed, listedAt;
    bool settled;
  } cases[] = {
      {{100, 500'000'000}, {100, 520'000'000}, false},  // the same few milliseconds
      {{100, 500'000'000}, {100, 600'000'000}, true},
      {{100, 990'000'000}, {101, 10'000'000}, false},
      {{100, 0}, {101, 500'000'000}, false},  // whole seconds: a coarse file system
      {{100, 0}, {104, 0}, true},
      {{200, 1}, {100, 0}, false},  // changed after (a clock set back)
  };
  for (const Case& c : cases)
    EXPECT_EQ(ListingIsSettled(c.changed, c.listedAt), c.settled) << c.changed.tv_sec << "." << c.changed.tv_nsec;
}

}  // namespace
}  // namespace zorvik
