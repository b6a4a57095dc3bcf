// Tests of the recipe task: a fresh project with its tags and core library per test, and recipe
// worksheets written by the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logic/recipe_task.h"
#include "core/core_test_support.h"
#include "platform/corelib/corelib.h"

namespace zorvik {

inline constexpr char kRecipeTestTags[] =
    "class Motor\r\nMotor.A Integer\r\nMotor.B String\r\n"
    "Count Integer\r\nLevel Real\r\nLabel String\r\nFlag Boolean\r\nArr Integer[3]\r\nTexts String[1]\r\n"
    "Pumps Motor[1]\r\nBatch String\r\nHolder String\r\nNames String[1]\r\nBig Integer[1999]\r\n";

struct SheetRow {
  std::string tag;
  std::string count;
};

class RecipeTaskTest : public CoreTaskTest {
 protected:
  void SetUp() override {
    WriteFileText(coreSettings(), "[LogDebug]\r\nCategory0=1\r\n");
    WriteFileText(projectFolder() / "Database" / "tagl.txt", kRecipeTestTags);
    CoreTaskTest::SetUp();
    NewTask();
  }
  void TearDown() override {
    task_->Finish();
    task_.reset();
    CoreTaskTest::TearDown();
  }

  // A task made now reads the project's settings now.
  void NewTask() {
    if (task_ != nullptr) task_->Finish();
    task_ = std::make_unique<CRecipeTask>();
    ASSERT_TRUE(task_->StartTask(false));
  }

  // A recipe worksheet in the configuration folder: header fields 1-6, then the rows.
  void Sheet(const std::string& name, const std::vector<std::string>& fields, const std::vector<SheetRow>& rows) {
    std::string text = "Test recipe\r\n*\r\n0\r\n" + std::to_string(rows.size()) + "\r\n";
    for (const std::string& field : fields) text += "\t" + field + "\r\n";
    text += ">";
    for (const SheetRow& row : rows) text += row.tag + "\t" + row.count + "\r\n";
    WriteFileText(configFolder() / name, text);
  }
  // Worksheet "name.rcp" of a text file named `file`: XML, or DAT in Unicode or 8-bit form.
  void XmlSheet(const std::string& name, const std::string& file, const std::vector<SheetRow>& rows,
                const std::string& indirection = "0") {
    Sheet(name + ".rcp", {file, "0", "", "1", "0", indirection}, rows);
  }
  void DatSheet(const std::string& name, const std::string& file, const std::vector<SheetRow>& rows, bool ansi = false,
                const std::string& indirection = "0") {
    Sheet(name + ".rcp", {file, "0", "", "0", ansi ? "1" : "0", indirection}, rows);
  }

  int Run(int command, std::u16string_view sheet) { return task_->ExecuteCommand(command, std::u16string(sheet).c_str()); }

  static TagAddressKey Key(std::u16string_view name) {
    TagAddressKey key;
    EXPECT_NE(DBGetVar(key, name), 0) << Utf16ToUtf8(name);
    return key;
  }
  static void Set(std::u16string_view name, std::u16string_view value) { CVWriteString(Key(name), value, -1); }
  static std::u16string Get(std::u16string_view name) {
    char16_t text[2048] = {};
    CVReadString(Key(name), text, 2048);
    return text;
  }

  std::unique_ptr<CRecipeTask> task_;
};

}  // namespace zorvik
