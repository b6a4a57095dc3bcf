// Tests of the scheduler task: a project with a tag list, an application object with its
// compile buffer, scheduler worksheets written by the tests and a manual clock that the tests
// move; the task runs its cycle on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/core_test_support.h"
#include "core/zorvik_app.h"
#include "logic/scheduler_task.h"
#include "platform/corelib/corelib.h"
#include "platform/win/clock.h"
#include "util/wide_text.h"

namespace zorvik {

inline constexpr char kSchedulerTestTags[] =
    "Count Integer\r\nOther Integer\r\nLevel Real\r\nLabel String\r\nFlag Boolean\r\nTrigger Integer\r\n"
    "A Integer\r\nB Integer\r\nOff Integer\r\n";

// One worksheet row: kind, trigger, time, date, target, expression, disable expression.
struct SchedRow {
  std::string kind, trigger, time, date, target, expression, disable;
};

inline std::string SchedSheet(const std::vector<SchedRow>& rows) {
  std::string text = "Schedule\r\nsched\r\n0\r\n" + std::to_string(rows.size()) + "\r\nS\r\n\f";
  if (rows.empty()) text += "\r\n";
  for (const SchedRow& row : rows)
    text += "R" + row.kind + "\tT" + row.trigger + "\tM" + row.time + "\tD" + row.date + "\tT" + row.target + "\te" +
            row.expression + "\te" + row.disable + "\r\n";
  return text;
}

class SchedulerTaskTest : public CoreTaskTest {
 protected:
  // Tuesday 15 December 2026, 09:00 local time.
  static constexpr int kYear = 2026, kMonth = 12, kDay = 15;

  void SetUp() override {
    CoreTaskTest::SetUp();
    std::filesystem::create_directories(configFolder());
    WriteFileText(projectFolder() / "Database" / "tagl.txt", kSchedulerTestTags);
    ASSERT_TRUE(library_.LoadTagList(projectFolder() / "Database" / "tagl.txt"));
    app_.m_compileBuffer.assign(kCompileBufferSize, 0);
  }
  void TearDown() override {
    if (task_ != nullptr) task_->Finish();
    task_.reset();
    ResetRegionalSettings();
    CoreTaskTest::TearDown();
  }

  void Project(const std::string& settings) {
    WriteFileText(projectFile(), "[Options]\r\nCorvaneVersion=1\r\n" + settings);
    CloseProject();
    ASSERT_TRUE(OpenProject(Wide(projectFile())));
  }
  void Sheet(int number, const std::vector<SchedRow>& rows) { WriteFileText(SheetFile(number), SchedSheet(rows)); }
  // The worksheet file of group `number`; its first row is line 6.
  std::string SheetFile(int number) const {
    char name[32];
    std::snprintf(name, sizeof name, "sched%03d.sch", number);
    return (configFolder() / name).string();
  }
  // The task started on the test's thread, its clock at `start`.
  CSchedulerTask& Started(std::chrono::system_clock::time_point start, std::uint32_t tick = 1000) {
    clock_ = std::make_unique<ManualClock>(tick, start);
    installed_ = std::make_unique<ScopedClock>(*clock_);
    task_ = std::make_unique<CSchedulerTask>();
    EXPECT_TRUE(task_->StartTask(false));
    return *task_;
  }
  CSchedulerTask& StartedAt(int hour, int minute = 0, int second = 0, std::uint32_t tick = 1000) {
    return Started(LocalInstant(kYear, kMonth, kDay, hour, minute, second, 0), tick);
  }
  // Moves the clock forward to `when` and runs one cycle.
  void CycleAt(std::chrono::system_clock::time_point when) {
    const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(when - clock_->WallTime());
    ASSERT_GE(step.count(), 0);
    clock_->Advance(static_cast<std::uint32_t>(step.count()));
    task_->TaskMain();
  }
  // Cycles every `periodMs` for `totalMs`.
  void CycleFor(std::uint32_t totalMs, std::uint32_t periodMs = 200) {
    for (std::uint32_t spent = 0; spent < totalMs; spent += periodMs) {
      clock_->Advance(periodMs);
      task_->TaskMain();
    }
  }

  static TagAddressKey Key(std::u16string_view name) {
    TagAddressKey key;
    EXPECT_NE(DBGetVar(key, name), 0) << Utf16ToUtf8(name);
    return key;
  }
  static int Int(std::u16string_view name) { return CVReadInt(Key(name)); }

  CZorvikApp app_;
  std::unique_ptr<ManualClock> clock_;
  std::unique_ptr<ScopedClock> installed_;
  std::unique_ptr<CSchedulerTask> task_;
};

}  // namespace zorvik
