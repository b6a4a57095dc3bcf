// Tests of the math task: a project with a tag list, an application object with its compile
// buffer (as start-up makes it), math worksheets and compiled files written by the tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/core_test_support.h"
#include "core/zorvik_app.h"
#include "logic/math_task.h"
#include "platform/corelib/corelib.h"
#include "platform/expr/expression_engine.h"
#include "util/wide_text.h"

namespace zorvik {

// Eleven tags, one a line as name, space and type, which SetUp writes to the tag file before each
// test.
inline constexpr char kMathTestTags[] =
    "Tank1 Real\r\nTank2 Real\r\nPump Boolean\r\nCount Integer\r\nOrder Integer\r\nResult Integer\r\n"
    "Label String\r\nA Integer\r\nB Integer\r\nC Integer\r\nFail Integer\r\n";

// A math worksheet: the header expression and rows of target and expression.
inline std::string MathSheet(const std::string& header, const std::vector<std::pair<std::string, std::string>>& rows) {
  // The header line is "E" and the expression. The form feed then opens the line that carries the
  // first row, so rows {{"A","B+1"}} end the text with "\fTA\tEB+1\r\n".
  std::string text = "Group\r\nmath\r\n0\r\n" + std::to_string(rows.size()) + "\r\nE" + header + "\r\n\f";
  if (rows.empty()) text += "\r\n";
  for (const auto& [target, expression] : rows) text += "T" + target + "\tE" + expression + "\r\n";
  return text;
}

// Tests write their files with Options and Sheet first and call Loaded afterwards, because Loaded
// reads, compiles and loads in one go. Set and Value then reach the tags by name.
class MathTaskTest : public CoreTaskTest {
 protected:
  void SetUp() override {
    CoreTaskTest::SetUp();
    std::filesystem::create_directories(configFolder());
    WriteFileText(database(), kMathTestTags);
    // A failed assertion here leaves SetUp at once, and the framework then skips the test body.
    ASSERT_TRUE(library_.LoadTagList(database()));
    app_.m_compileBuffer.assign(kCompileBufferSize, 0);
  }
  void TearDown() override {
    // The application object is a member and would outlive the base's TearDown, so its task is
    // destroyed first.
    app_.m_mathTask.reset();
    CoreTaskTest::TearDown();
  }

  std::filesystem::path database() const { return projectFolder() / "Database" / "tagl.txt"; }
  std::filesystem::path sheet(int group) const { return configFolder() / Name(group, ".mat"); }
  std::filesystem::path compiled(int group) const { return configFolder() / Name(group, ".mac"); }
  static std::string Name(int group, const char* extension) {
    char name[32];
    // Group 1 with ".mat" gives "math001.mat". Three digits are a minimum width, so group 1000
    // gives "math1000.mat".
    std::snprintf(name, sizeof name, "math%03d%s", group, extension);
    return name;
  }
  void Sheet(int group, const std::string& header, const std::vector<std::pair<std::string, std::string>>& rows) {
    WriteFileText(sheet(group), MathSheet(header, rows));
  }
  void Options(const std::string& options) {
    // Replaces the whole project file, so options from an earlier call are gone. Closing and
    // opening the project again comes after the write.
    WriteFileText(projectFile(), "[Options]\r\nCorvaneVersion=1\r\n" + options);
    CloseProject();
    ASSERT_TRUE(OpenProject(Wide(projectFile())));
  }
  // The task the application holds, with its worksheets read, compiled and loaded.
  CMathTask& Loaded() {
    // A second call destroys the task of the first, so a reference kept from that one dangles.
    app_.m_mathTask = std::make_unique<CMathTask>();
    auto& task = static_cast<CMathTask&>(*app_.m_mathTask);
    std::u16string error;
    // These are EXPECT checks because ASSERT needs a function returning void. A failure is
    // recorded and the next step still runs.
    EXPECT_TRUE(task.LoadSheets());
    EXPECT_TRUE(task.CompileSheets(error)) << Utf16ToUtf8(error);
    EXPECT_TRUE(task.LoadCompiledSheets(error)) << Utf16ToUtf8(error);
    return task;
  }

  static TagAddressKey Key(std::u16string_view name) {
    TagAddressKey key;
    // An unknown name fails the test but does not stop it; the key is returned all the same.
    EXPECT_NE(DBGetVar(key, name), 0) << Utf16ToUtf8(name);
    return key;
  }
  static double Value(std::u16string_view name) {
    double value = 0;
    CVReadDouble(Key(name), value);
    return value;
  }
  static void Set(std::u16string_view name, double value) { CVWriteDouble(Key(name), value, -1); }

  CZorvikApp app_;
};

}  // namespace zorvik
