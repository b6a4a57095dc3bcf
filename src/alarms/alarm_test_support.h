// Helpers of the alarm task's tests: alarm worksheets written as the development environment
// writes them.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "alarms/alarm_task.h"
#include "core/core_test_support.h"
#include "util/wide_text.h"

namespace zorvik {

// An alarm worksheet: its type line, version and header fields 1, 2, ... (each behind its
// type letter) up to the terminator `end` ("" for a file that ends there).
inline std::string AlarmSheet(const std::vector<std::string>& fields, const std::string& type = "alarm",
                              const std::string& version = "0", const std::string& end = ";") {
  std::string text = "Alarm sheet\r\n" + type + "\r\n" + version + "\r\n0\r\n";
  for (std::size_t i = 0; i < fields.size(); ++i)
    text += std::string(1, static_cast<char>(CAlarmTask::kFieldLetters[i + 1])) + fields[i] + "\r\n";
  if (!end.empty()) text += end + "\r\n";
  return text;
}

// Header fields 1-23 of a group: beep and save on, the given list, acknowledgement-record and
// time-stamp settings, and the counter tags.
inline std::vector<std::string> GroupFields(const std::string& list, const std::string& recordAck, const std::string& mode,
                                     const std::string& count = "Count", const std::string& unacked = "Unacked") {
  return {"Tanks", "1", "1", list, "0", recordAck, "1", count, unacked, "", "", "1",
          "0",     "0", "0", "0",  "0", "0",       "0", "0",   "",      "", mode};
}

// A project with the test's tags at UTC+2 all year, alarm worksheets, and the task.
class AlarmTaskFixture : public CoreTaskTest {
 protected:
  // The tag list of the test's project.
  virtual const char* Tags() const = 0;
  void SetUp() override {
    CoreTaskTest::SetUp();
    if (const char* zone = std::getenv("TZ")) savedZone_ = zone;
    setenv("TZ", "EET-2", 1);  // UTC+2 all year
    tzset();
    std::filesystem::create_directories(configFolder());
    WriteFileText(projectFolder() / "Database" / "tagl.txt", Tags());
    ASSERT_TRUE(library_.LoadTagList(projectFolder() / "Database" / "tagl.txt"));
  }
  void TearDown() override {
    if (started_) task_.Finish();
    if (savedZone_)
      setenv("TZ", savedZone_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    CoreTaskTest::TearDown();
  }
  void Sheet(int number, const std::vector<std::string>& fields) {
    char name[32];
    std::snprintf(name, sizeof name, "alarm%03d.alr", number);
    WriteFileText(configFolder() / name, AlarmSheet(fields));
  }
  void StartTask() {
    ASSERT_TRUE(task_.Start(false, false));
    started_ = true;
  }
  static TagAddressKey Key(std::u16string_view name) {
    TagAddressKey key;
    EXPECT_NE(DBGetVar(key, name), 0) << Utf16ToUtf8(name);
    return key;
  }
  static TagRecord Find(const TagAddressKey& key) {
    TagRecord record;
    EXPECT_NE(CVFindVar(key, nullptr, &record, 0), 0);
    return record;
  }
  // A record as the evaluation builds it for an activation.
  static CAlarmRecord Alarm(std::u16string_view tag, int typeBit, int group, bool ackRequired) {
    CAlarmRecord record;
    record.Key = Key(tag);
    record.Flags.SetTypeBit(static_cast<std::uint32_t>(typeBit));
    record.Flags.SetAckRequired(ackRequired ? 1 : 0);
    record.Flags.SetUnacknowledged(ackRequired ? 1 : 0);
    record.Flags.SetActive(1);
    record.Group = static_cast<std::uint16_t>(group);
    return record;
  }
  std::filesystem::path AlarmFolder() const { return projectFolder() / "Alarm"; }
  void Set(std::u16string_view section, std::u16string_view key, std::u16string_view value) {
    ASSERT_EQ(APSetStr(std::u16string(section).c_str(), std::u16string(key).c_str(), std::u16string(value).c_str()),
              1);
  }
  // The counter tags against a recount of the list, for groups 1 and 2.
  void ExpectCountersMatchTheList(const char* step) {
    SCOPED_TRACE(step);
    std::array<int, 8> listed{}, unacked{};
    for (int position = 0; position < ALGetListAlarmSize(); ++position) {
      CAlarmRecord item;
      ASSERT_EQ(ALGetAlarmItemSafe(position, item), 1);
      if (item.SourceKind != kAlarmSourceTag) continue;
      ++listed[item.Group];
      if (item.Flags.Unacknowledged() != 0) ++unacked[item.Group];
    }
    EXPECT_EQ(CVReadInt(Key(u"Count")), listed[1]);
    EXPECT_EQ(CVReadInt(Key(u"Unacked")), unacked[1]);
    EXPECT_EQ(CVReadInt(Key(u"Count2")), listed[2]);
    EXPECT_EQ(CVReadInt(Key(u"Unacked2")), unacked[2]);
  }

  CAlarmTask task_;
  bool started_ = false;
  std::optional<std::string> savedZone_;
};

}  // namespace zorvik
