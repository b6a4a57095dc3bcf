// The legacy driver task's status texts: its two files and the text of a status.
#include "drivers/legacy/legacy_status_texts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

class LegacyStatusTextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("legacy_status_" + std::to_string(getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::u16string File(const std::string& name, const std::string& text) {
    std::ofstream(folder_ / name, std::ios::binary) << text;
    return Utf8ToUtf16((folder_ / name).string());
  }

  fs::path folder_;
};

TEST_F(LegacyStatusTextsTest, StatusesFindTheirTexts) {
  LegacyStatusTexts texts;
  texts.Load(File("LEG.msg", "5;Old five\r\nno separator\r\n-3;negative\r\n5;Timeout\r\n7;" + std::string(100, 'x') +
                                 "\r\n255;Last\r\n"),
             File("corcomm.msg", "2;Port busy\r\n\r\n3;after the empty line\r\n"));
  struct Case {
    std::int32_t status;
    std::u16string text;
  };
  const std::vector<Case> cases = {
      {5, u"Timeout"},            // a later line wins
      {300, u"Status: 300"},      // beyond the driver's table
      {-2, u"Port busy"},         // the common text of 2
      {-3, u""},                  // an empty line ended the common file; the negative line has no place
      {3, u"Status: 3"},
      {255, u"Last"},
      {-256, u"Status: -256"},
      {7, std::u16string(79, u'x')},  // cut to 79 characters
      {0, u"Status: 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(texts.Format(c.status), c.text) << c.status;
}

TEST_F(LegacyStatusTextsTest, ANumberAbove255EndsBothFiles) {
  LegacyStatusTexts texts;
  texts.Load(File("LEG.msg", "1;One\r\n256;Too high\r\n2;Two\r\n"), File("corcomm.msg", "2;Port busy\r\n"));
  EXPECT_EQ(texts.Format(1), u"One");
  EXPECT_EQ(texts.Format(2), u"Status: 2");
  EXPECT_EQ(texts.Format(-2), u"");
  // In the common file it ends that file only; missing files leave the numbers.
  texts.Load(File("none.msg", "") + u"-missing", File("corcomm.msg", "4;Four\r\n999;x\r\n5;Five\r\n"));
  EXPECT_EQ(texts.Format(-4), u"Four");
  EXPECT_EQ(texts.Format(-5), u"");
  EXPECT_EQ(texts.Format(4), u"Status: 4");
  texts.Clear();
  EXPECT_EQ(texts.Format(-4), u"");
}

}  // namespace
}  // namespace zorvik
