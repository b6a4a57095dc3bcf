// The trend task tests' project: a tag list with marked tags of groups 1 to 4 and 7, trend
// worksheets written per test, and readers of the rows and the task's queue.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "core/core_test_support.h"
#include "trends/trend_task.h"
#include "util/wide_text.h"

namespace zorvik::test {

namespace fs = std::filesystem;

// A tag is marked by history.group, and Pumps gets its marks from the members of its class. Many
// has one position more than the 240 rows a group may hold, and Orphan is marked for a group that
// the tests give no worksheet.
inline constexpr char kTrendTags[] =
    "class Pump\r\nPump.Running Boolean history.group=2\r\nPump.Speed Real history.group=2 history.deadband=0.5\r\n"
    "Level Real[3] history.group=1 history.deadband=2\r\nTemp Real history.group=1\r\nFlow Real\r\n"
    "Trigger Integer\r\nStart Integer\r\nBatchNo Integer\r\nLot Integer\r\nDel Integer\r\nReset Integer\r\n"
    "Disable Boolean\r\nOrphan Real history.group=7\r\nPumps Pump[3]\r\nMany Real[240] history.group=3\r\n"
    "Echo Real history.group=4\r\nXH__NotHistoricalLogging Integer\r\nExists Integer\r\nLotName String\r\n";

// A trend worksheet: header fields 1..17 (each behind its type letter; missing ones empty),
// then body rows of five tab-separated cells (each behind its letter).
inline std::string TrendSheet(std::vector<std::string> fields, const std::vector<std::string>& rows = {},
                       const std::string& type = "trend", const std::string& version = "0") {
  // Pads a shorter list with empty fields and cuts a longer one, so the body starts on the same
  // line in every worksheet.
  fields.resize(17);
  std::string text = "Group\r\n" + type + "\r\n" + version + "\r\n" + std::to_string(rows.size()) + "\r\n";
  for (std::size_t i = 0; i < fields.size(); ++i)
    text += std::string(1, static_cast<char>(CTrendTask::kHeaderLetters[i + 1])) + fields[i] + "\r\n";
  if (rows.empty()) return text + ";\r\n";
  text += "\f";
  for (const std::string& row : rows) text += row + "\r\n";
  return text;
}

// Only the tag and the label vary; the dead band and the other cells are fixed at zero.
inline std::string Row(const std::string& tag, const std::string& label) {
  return "G" + tag + "\tF0\tS" + label + "\tF0\tI0";
}

struct TrendRow {
  std::u16string name;
  double deadBand;
  std::u16string label;
  friend bool operator==(const TrendRow&, const TrendRow&) = default;
};

// GoogleTest finds this function by the namespace of TrendRow, so the two must stay together.
inline void PrintTo(const TrendRow& row, std::ostream* out) {
  *out << Utf16ToUtf8(row.name) << "/" << row.deadBand << "/" << Utf16ToUtf8(row.label);
}

class TrendTaskTest : public CoreTaskTest {
 protected:
  // The base set-up runs first, since the folders used here come from it.
  void SetUp() override {
    CoreTaskTest::SetUp();
    fs::create_directories(configFolder());
    WriteFileText(projectFolder() / "Database" / "tagl.txt", kTrendTags);
    ASSERT_TRUE(library_.LoadTagList(projectFolder() / "Database" / "tagl.txt"));
  }
  void Sheet(int number, const std::string& text) {
    char name[32];
    std::snprintf(name, sizeof name, "trend%03d.trd", number);
    WriteFileText(configFolder() / name, text);
  }
  void RemoveSheets() {
    for (const auto& entry : fs::directory_iterator(configFolder())) fs::remove(entry.path());
  }
  // The project is closed and opened again so that the new settings take effect; call this before
  // StartTask.
  void Settings(const std::string& sections) {
    WriteFileText(projectFile(), "[Options]\r\nCorvaneVersion=1\r\n" + sections);
    CloseProject();
    ASSERT_TRUE(OpenProject(Wide(projectFile())));
  }
  // An unknown name is reported with EXPECT because GoogleTest's fatal assertions need a function
  // that returns void.
  static TagAddressKey Key(std::u16string_view name) {
    TagAddressKey key;
    EXPECT_NE(DBGetVar(key, name), 0) << Utf16ToUtf8(name);
    return key;
  }
  static std::vector<TrendRow> Rows(const CTrendTask& task, int group) {
    std::vector<TrendRow> rows;
    // The cells are untyped pointers, so each cast has to match its column: key, dead band, label.
    for (int row = 0; row < task.GetSheetRowCount(group); ++row) {
      char16_t name[256] = {};
      DBGetVarName(*static_cast<const TagAddressKey*>(task.GetBodyCell(group, row, 0)), name, 256);
      rows.push_back({name, *static_cast<const double*>(task.GetBodyCell(group, row, 1)),
                      *static_cast<const std::u16string*>(task.GetBodyCell(group, row, 2))});
      EXPECT_EQ(*static_cast<const double*>(task.GetBodyCell(group, row, 3)), 0.0);
    }
    return rows;
  }
  // Every message waiting in the task's queue: (id, wParam, lParam).
  static std::vector<std::tuple<std::uint32_t, std::uint16_t, std::intptr_t>> Queued(int taskId) {
    // Reading removes the messages, so a call also serves to empty the queue.
    std::vector<std::tuple<std::uint32_t, std::uint16_t, std::intptr_t>> queued;
    TaskMessage message;
    while (CVGetMessage(message, taskId) != 0) queued.emplace_back(message.messageId, message.wParam, message.lParam);
    return queued;
  }
};

}  // namespace zorvik::test
