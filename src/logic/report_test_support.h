// Tests of the report task: a fresh project with tags, report worksheets and templates
// written by the test, and the task started on the calling thread.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/core_test_support.h"
#include "logic/report_task.h"
#include "platform/corelib/corelib.h"

namespace zorvik {

inline std::string LeBytes(std::u16string_view text) {
  const test::Bytes bytes = test::Utf16Le(text);
  return std::string(bytes.begin(), bytes.end());
}

class ReportTaskTest : public CoreTaskTest {
 protected:
  void SetUp() override {
    test::WriteFileText(coreSettings(), "[LogDebug]\r\nCategory0=1\r\n");
    test::WriteFileText(projectFolder() / "Database" / "tagl.txt", "Count Integer\r\nTank1 Real\r\nLabel String\r\n");
    CoreTaskTest::SetUp();
    std::filesystem::create_directories(configFolder());
    task_ = std::make_unique<CReportTask>();
    ASSERT_TRUE(task_->StartTask(false));
    Write(u"Count", u"255");
    Write(u"Tank1", u"3.14159");
  }
  void TearDown() override {
    task_->Finish();
    task_.reset();
    CoreTaskTest::TearDown();
  }
  static void Write(std::u16string_view name, std::u16string_view value) {
    TagAddressKey key;
    ASSERT_EQ(DBGetVar(key, name), 1);
    CVWriteString(key, value, -1);
  }
  // Worksheet NAME.REP with header fields 1-4 (append, disk file, UTF-16, own width).
  void Sheet(const std::string& name, const std::string& append, const std::string& diskFile,
             const std::string& unicode, const std::string& ownWidth) const {
    test::WriteFileText(configFolder() / (name + ".REP"), "Report\r\n*\r\n0\r\n0\r\n\t" + append + "\r\n\t" + diskFile +
                                                            "\r\n\t" + unicode + "\r\n\t" + ownWidth + "\r\n\f\r\n");
  }
  void Template(const std::string& file, const std::string& bytes) const {
    test::WriteFileText(configFolder() / file, bytes);
  }
  // The command's result; `text` receives the answer of a web command.
  int Run(std::uint32_t wParam, std::u16string_view command, std::u16string* text = nullptr) {
    std::array<char16_t, kReportCommandChars> buffer{};
    std::u16string(command).copy(buffer.data(), std::min(command.size(), buffer.size() - 1));
    const int result = task_->ExecuteCommand(wParam, buffer.data());
    if (text != nullptr) *text = buffer.data();
    return result;
  }
  std::string Project(const std::string& name) const { return test::ReadFileText(projectFolder() / name); }

  std::unique_ptr<CReportTask> task_;
};

}  // namespace zorvik
