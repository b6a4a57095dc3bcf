// Tests of the script task: worksheet files, a project with a tag list, and the task with the
// turns of its task scripts recorded or run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/core_test_support.h"
#include "core/zorvik_app.h"
#include "logic/script_compiled_file.h"
#include "logic/script_task.h"
#include "platform/corelib/corelib.h"
#include "platform/script/script_engine.h"
#include "platform/win/clock.h"
#include "testing/test_files.h"
#include "util/wide_text.h"

namespace zorvik {

namespace fs = std::filesystem;

inline std::string Utf16Sheet(std::u16string_view text) {
  const test::Bytes bytes = test::Concat({{0xFF, 0xFE}, test::Utf16Le(text)});
  return std::string(bytes.begin(), bytes.end());
}

// A plain worksheet file with its first header line, execution expression and source.
inline std::string Sheet(std::u16string_view first, std::u16string_view execution, std::u16string_view source) {
  return Utf16Sheet(std::u16string(first) + u"\r\nScript\r\n1|2\r\nx\r\nE" + std::u16string(execution) +
                    u"\r\n\fVBScript\r\nx\r\n" + std::u16string(source));
}

// The script task with the turns of its task scripts recorded (each takes `runMs` on the
// installed clock, and the scripts in `throwing` throw) or, with `recording` false, run.
class RecordingScriptTask : public CScriptTask {
 public:
  ~RecordingScriptTask() override {
    if (GetTaskId() >= 0) Finish();
  }
  void RunTaskScript(int k) override {
    if (!recording) return CScriptTask::RunTaskScript(k);
    runs.push_back(k);
    if (clock != nullptr) clock->Advance(runMs);
    if (std::find(throwing.begin(), throwing.end(), k) != throwing.end()) throw std::runtime_error("script failed");
  }
  std::u16string HeaderText(int sheetIndex, int field) const {
    const auto* text = static_cast<const std::u16string*>(GetHeaderCell(sheetIndex, field));
    return text != nullptr ? *text : u"(none)";
  }
  bool Threaded() const { return m_thread != nullptr; }
  void FlagForDeletion(int entry) { m_deleteAtFinish[static_cast<std::size_t>(entry)] = 1; }
  // Compiled texts, global files and sheet count as loading would leave them.
  void SetLoaded(std::vector<std::u16string> texts, std::vector<std::int32_t> fileStarts = {},
                 std::vector<std::u16string> filePaths = {}) {
    m_compiledTexts = std::move(texts);
    m_sheetCount = static_cast<int>(m_compiledTexts.size()) - 2;
    m_globalFiles.m_fileStarts = std::move(fileStarts);
    m_globalFiles.m_filePaths = std::move(filePaths);
  }
  std::int32_t HeaderLineCount() const { return m_headerLineCount; }
  const std::vector<std::int32_t>& SectionStarts() const { return m_sectionStarts; }

  std::vector<int> runs;
  ManualClock* clock = nullptr;
  std::uint32_t runMs = 0;
  std::vector<int> throwing;
  bool recording = true;  // false: the turns run the scripts
};

inline constexpr char kScriptTestTags[] = "Count Integer\r\nLevel Real[2]\r\nLabel String\r\n";

// A compiled file with an empty text (and, for a worksheet, the empty expression).
inline std::string CompiledFile(const std::string& name, std::u16string_view text = u"") {
  const bool worksheet = name != "scriptrt.qlc" && name != "scriptstartup.qlc";
  return CompiledScriptFileBytes(worksheet ? std::vector<std::uint8_t>{4, 0, 0, 0} : std::vector<std::uint8_t>{}, text);
}

// A project with a tag list, the application's compile buffer and the script libraries, as
// start-up makes them.
class ScriptTaskTest : public CoreTaskTest {
 protected:
  void SetUp() override {
    CoreTaskTest::SetUp();
    fs::create_directories(configFolder());
    test::WriteFileText(tagList(), kScriptTestTags);
    ASSERT_TRUE(library_.LoadTagList(tagList()));
    app_.m_compileBuffer.assign(kCompileBufferSize, 0);
    RegisterScriptModules();
    CScriptTask::ResetVBScriptWarning();
  }
  fs::path tagList() const { return projectFolder() / "Database" / "tagl.txt"; }
  static TagAddressKey Key(std::u16string_view name) {
    TagAddressKey key;
    EXPECT_EQ(DBGetVar(key, name), 1) << Utf16ToUtf8(name);
    return key;
  }
  void WriteConfig(const std::string& name, const std::string& bytes) const {
    test::WriteFileText(configFolder() / name, bytes);
  }
  void SetTimeSlice(const char16_t* ms) const {
    ASSERT_NE(CVWritePrivateProfileString(u"TimeSlice", u"Script", ms, APCorvane32INI().c_str()), 0);
  }

  CZorvikApp app_;
};


}  // namespace zorvik
