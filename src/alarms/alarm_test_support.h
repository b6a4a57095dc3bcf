// Helpers of the alarm task's tests: alarm worksheets written as the development environment
// writes them.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "alarms/alarm_task.h"
#include "core/core_test_support.h"
#include "platform/corelib/alarm_message_text.h"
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
// time-stamp settings, the counter tags and the disable and acknowledge tags.
inline std::vector<std::string> GroupFields(const std::string& list, const std::string& recordAck, const std::string& mode,
                                     const std::string& count = "Count", const std::string& unacked = "Unacked",
                                     const std::string& disable = "", const std::string& ack = "") {
  return {"Tanks", "1", "1", list, "0", recordAck, "1", count, unacked, disable, ack, "1",
          "0",     "0", "0", "0",  "0", "0",       "0", "0",   "",      "",      mode};
}

// The records of every line of the plain day files in `folder`, oldest file first.
inline std::vector<CAlarmRecord> AlarmHistoryRecords(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::exists(folder))
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<CAlarmRecord> records;
  for (const auto& file : files) {
    const std::string bytes = ReadFileText(file);
    std::u16string text;
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
      text += static_cast<char16_t>(static_cast<std::uint8_t>(bytes[i]) | static_cast<std::uint8_t>(bytes[i + 1]) << 8);
    for (std::size_t start = text.find(u"\r\n\r\n") + 4; start < text.size();) {
      const std::size_t end = text.find(u"\r\n", start);
      CAlarmRecord& record = records.emplace_back();
      EXPECT_EQ(ALSplitAlarmMessage(std::u16string_view(text).substr(start, end - start), record), 1);
      start = end + 2;
    }
  }
  return records;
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
  // Starts `task` as thread start would, without a thread: settings, worksheets, the scan.
  void Start(CAlarmTask& task) {
    ASSERT_TRUE(task.Start(false, false));
    task.ReadSettings();
    task.GroupMail().resize(static_cast<std::size_t>(task.GetSheetCountLoaded()) + 1);
    for (int sheet = 0; sheet < task.GetSheetCountLoaded(); ++sheet) task.InitSheet(sheet);
    task.ScanAlarmTags(1);
  }
  // Writes a value; the armed change is taken by the task's cycle.
  static void Write(CAlarmTask& task, std::u16string_view tag, double value) {
    CVWriteDouble(Key(tag), value, -1);
    task.TaskMain();
  }
  static std::intptr_t Send(CAlarmTask& task, std::uint32_t id, std::uint16_t wParam = 0, std::intptr_t lParam = 0) {
    return task.TaskProc(0, id, wParam, lParam);
  }
  static std::pair<std::uint16_t, std::intptr_t> Packed(std::u16string_view tag) {
    std::pair<std::uint16_t, std::intptr_t> packed;
    CVMakeCVarParam(Key(tag), packed.first, packed.second);
    return packed;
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

  // The records of every history line in the day files so far, oldest file first.
  std::vector<CAlarmRecord> HistoryRecords() const { return AlarmHistoryRecords(AlarmFolder()); }

  CAlarmTask task_;
  bool started_ = false;
  std::optional<std::string> savedZone_;
};

// The task with its thread: every message its cycle handled is recorded, once handled.
class RecordingAlarmTask final : public CAlarmTask {
 public:
  std::intptr_t TaskProc(std::intptr_t window, std::uint32_t messageId, std::uint16_t wParam,
                         std::intptr_t lParam) override {
    const std::intptr_t result = CAlarmTask::TaskProc(window, messageId, wParam, lParam);
    {
      std::lock_guard guard(m_lock);
      m_ids.push_back(messageId);
    }
    m_changed.notify_all();
    return result;
  }
  // Until `count` messages `id` were handled in all.
  bool WaitFor(std::uint32_t id, std::ptrdiff_t count = 1) {
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::seconds(60),
                              [&] { return std::count(m_ids.begin(), m_ids.end(), id) >= count; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::uint32_t> m_ids;
};

}  // namespace zorvik
