/*
 * Checks the file functions of the expression language against real files in a temporary project.
 * Each test creates files of a known age, runs an expression text through MTCompile and MTExecute,
 * and then looks at the returned number, the disk and, for refusals, the log. A refusal appears
 * only when the code runs, so compilation is expected to succeed even for forbidden paths.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_test_fixture.h"
#include "platform/expr/expression_engine.h"
#include "platform/expr/expression_test_fixture.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

class ExpressionFiles : public CoreLibProjectTest {
 protected:
  enum class Age { Old, Future };

  fs::path File(const fs::path& path, Age age) {
    WriteFileText(path, "x");
    const auto now = fs::file_time_type::clock::now();
    // An Old file, written 48 hours ago, lies before the cut-off of one day ahead, so a matching
    // clean-up deletes it.
    fs::last_write_time(path, age == Age::Old ? now - std::chrono::hours(48) : now + std::chrono::hours(72));
    return path;
  }

  // The cut-off of the clean-up: the local time one day ahead, as a date.
  static std::u16string Cutoff() {
    FileTime now;
    SystemTimeToFileTime(GetLocalTime(), now);
    return LocalFileTimeText(FileTime{now.ticks + 86400 * kFileTimeTicksPerSecond}, 1);
  }

  // Compiles into a 2048-byte buffer with flags 0 and runs, as the clean-up does.
  static int RunText(std::u16string_view text) {
    std::uint8_t buffer[2048];
    const std::u16string source(text);
    EXPECT_EQ(MTCompile(source.c_str(), buffer, 2048, 0), 0) << Utf16ToUtf8(text);
    MathValue result;
    // A failed run gives -1, which keeps it apart from a successful run that deleted nothing and
    // gives 0.
    return MTExecute(buffer, result, -1, -1, -1, nullptr) ? MTGetInteger(result) : -1;
  }

  CoreLibrary library;
};

TEST_F(ExpressionFiles, TheSystemFolderIsOneSetting) {
  EXPECT_EQ(ExpressionSystemFolder(), Wide(temp_.path() / "State") + u"/");
  const fs::path system = temp_.path() / "device-windows";
  // The setting is written without a final slash, so the next check also shows that one is added.
  ASSERT_EQ(CVWritePrivateProfileString(u"Paths", u"SystemFolder", Wide(system).c_str()), 1);
  EXPECT_EQ(ExpressionSystemFolder(), Wide(system) + u"/");
  File(system / "a.smtp", Age::Old);
  File(temp_.path() / "State" / "a.smtp", Age::Old);
  // Both folders hold an a.smtp, so the count of 1 and the surviving file show that "\WINDOWS\"
  // leads to the configured folder alone, whatever the letter case.
  EXPECT_EQ(RunText(FormatWide(uR"x(DeleteOlderFiles("\WINDOWS\", "*.SMTP", "%s"))x", Cutoff())), 1);
  EXPECT_FALSE(fs::exists(system / "a.smtp"));
  EXPECT_TRUE(fs::exists(temp_.path() / "State" / "a.smtp"));
}

TEST_F(ExpressionFiles, PathsOutsideTheProjectAndSystemFoldersAreRefused) {
  const fs::path outside = File(temp_.path() / "outside.txt", Age::Old);
  const fs::path inside = File(projectFolder() / "Config" / "inside.txt", Age::Old);
  test::CapturedLog log;
  // This path begins with the project folder's own text, so the refusal depends on ".." being
  // resolved before the folders are compared.
  EXPECT_EQ(RunText(uR"x(FileDelete(GetAppPath() + "..\outside.txt"))x"), -1);
  EXPECT_EQ(RunText(u"FileDelete(\"" + Wide(outside) + u"\")"), -1);
  EXPECT_EQ(RunText(FormatWide(uR"x(DeleteOlderFiles(GetAppPath() + "Config\..\..\", "*", "%s"))x", Cutoff())), -1);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(log.Contains(u"lies outside the project and system folders"));

  // A relative path is taken from the project folder; a missing file there is an answer of 0, not
  // a failure.
  EXPECT_EQ(RunText(u"FileDelete(\"Config\\missing.txt\")"), 0);
  EXPECT_EQ(RunText(u"FileDelete(\"Config\")"), 0);  // a folder is no file
  EXPECT_EQ(RunText(u"FileDelete(\"config\\INSIDE.txt\")"), 1);
  EXPECT_FALSE(fs::exists(inside));
  // 01/01/2030 reads the same with day or month first, so the regional date order cannot change
  // the outcome.
  EXPECT_EQ(RunText(uR"x(DeleteOlderFiles(GetAppPath() + "NoSuchFolder\", "*", "01/01/2030"))x"), 0);
  // The cut-off is parsed before the folder is searched, so a bad date with the pattern "*"
  // deletes nothing.
  EXPECT_EQ(RunText(uR"x(DeleteOlderFiles(GetAppPath(), "*", "not a date"))x"), -1);
  EXPECT_TRUE(log.Contains(u"DeleteOlderFiles: 'not a date' is not a date and time"));
}

}  // namespace
}  // namespace zorvik
