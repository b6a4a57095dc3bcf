/*
 * Checks the table lookups directly, the default LCID through changed locale variables, and the
 * choice of culture through ini files written to a temporary folder. Two fixtures carry the state:
 * one saves and restores the environment around its test, the other owns the folder.
 */
#include "core/culture_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "testing/test_files.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

TEST(CultureTable, NamesByLcid) {
  const struct {
    std::uint32_t lcid;
    std::u16string_view name;
  } cases[] = {
      {0x0409, u"en-US"}, {0x0004, u"zh-CHS"}, {0x7C04, u"zh-CHT"}, {0x7C1A, u"sr"},
      {0x0014, u"no"},    {0x0414, u"nb-NO"},  {0x0814, u"nn-NO"},  {0x0065, u"div"},
      {0x0001, u"ar"},    {0x0407, u"de-DE"},  {0x500A, u"es-PR"},  {0x141A, u"bs-BA-Latn"},
      // Not in the table.
      {0x0C00, u""},      {0x0000, u""},       {0x0017, u""},       {0xFFFFFFFF, u""},
  };
  // Of the missing LCIDs, 0x0017 falls into a gap and 0xFFFFFFFF lies past the last entry, which
  // exercises both ways the binary search can fail.
  for (const auto& c : cases) EXPECT_EQ(CultureTable(c.lcid), c.name) << std::hex << c.lcid;
}

TEST(CultureTable, NamesAreCheckedWithoutRegardToCase) {
  EXPECT_EQ(CultureLcid(u"DE-ch"), 0x0807u);
  EXPECT_EQ(CultureLcid(u"sr-sp-latn"), 0x081Au);
  EXPECT_TRUE(IsKnownCultureName(u"En-Us"));
  // Only whole names match: "de-DE/.." starts with a known culture and must still be refused,
  // since names end up in file paths.
  for (std::u16string_view unknown : {u"", u"xx-YY", u"de-", u"de-DE/..", u"../de", u"de DE"})
    EXPECT_FALSE(IsKnownCultureName(unknown)) << Utf16ToUtf8(unknown);
}

// Sets the locale variables for one test and puts the old values back.
class LocaleEnvironment : public ::testing::Test {
 protected:
  static constexpr const char* kVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

  // Clears all three variables so that the locale of the machine running the test cannot outrank
  // the values a test sets.
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      // An unset variable is kept apart from an empty one, so TearDown can unset it again rather
      // than leave it empty.
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i])
        ::setenv(kVariables[i], saved_[i]->c_str(), 1);
      else
        ::unsetenv(kVariables[i]);
    }
  }

  // Runs parallel to kVariables: entry i holds the old value of variable i.
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(LocaleEnvironment, UserDefaultLcidFromTheLocale) {
  const struct {
    const char* locale;
    std::uint32_t lcid;
  } cases[] = {
      {"de_CH.UTF-8", 0x0807},  // a region of the table
      {"de_XX.UTF-8", 0x0007},  // a region the table lacks: its language
      {"fr_CA@euro", 0x0C0C},
      {"C", 0x0409},
      {"POSIX", 0x0409},
      {"", 0x0409},
      {"xx_YY", 0},  // no such language
  };
  for (const auto& c : cases) {
    ::setenv("LANG", c.locale, 1);
    EXPECT_EQ(GetUserDefaultLCID(), c.lcid) << c.locale;
  }
  ::setenv("LC_MESSAGES", "it_IT.UTF-8", 1);
  // LANG still holds "xx_YY" from the loop, which would give 0, so 0x0410 can only come from
  // LC_MESSAGES.
  EXPECT_EQ(GetUserDefaultLCID(), 0x0410u) << "LC_MESSAGES before LANG";
  ::setenv("LC_ALL", "ja_JP.UTF-8", 1);
  EXPECT_EQ(GetUserDefaultLCID(), 0x0411u) << "LC_ALL before all";
}

class CultureName : public ::testing::Test {
 protected:
  // Each call overwrites the same file; binary mode keeps the line ends exactly as given.
  std::u16string WriteIni(std::string_view content) {
    const std::filesystem::path path = temp_ / "Zorvik.ini";
    std::ofstream(path, std::ios::binary) << content;
    return Utf8ToUtf16(path.string());
  }

  test::TempFolder temp_;
};

TEST_F(CultureName, IniSettingWinsOverTheUserDefault) {
  EXPECT_EQ(GetCultureName(WriteIni("[Language]\r\nCultureName=fr-CA\r\n"), 0x0407), u"fr-CA");
}

TEST_F(CultureName, WithoutSettingTheUserDefaultLcidDecides) {
  const std::u16string missing = Utf8ToUtf16((temp_ / "missing.ini").string());
  EXPECT_EQ(GetCultureName(missing, 0x0407), u"de-DE");
  EXPECT_EQ(GetCultureName(WriteIni("[Language]\r\nCultureName=\r\n"), 0x0407), u"de-DE");
  EXPECT_EQ(GetCultureName(u"", 0x0814), u"nn-NO");
  EXPECT_EQ(GetCultureName(missing, 0x0C00), u"") << "an LCID the table lacks";
}

TEST_F(CultureName, LongSettingIsCut) {
  const std::string name(400, 'x');
  // The 400 characters are cut to 254, one less than the buffer of 255, whose last place is the
  // terminator's.
  EXPECT_EQ(GetCultureName(WriteIni("[Language]\r\nCultureName=" + name + "\r\n"), 0x0409).size(),
            254u);
}

}  // namespace
}  // namespace zorvik
