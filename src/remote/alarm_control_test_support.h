// The fixture of the alarm-control tests: a project with a tag, the local zone set to UTC,
// history written by the real alarm-file writer and event engine, and a connection whose
// closing the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "alarms/alarm_history_files.h"
#include "core/core_test_support.h"
#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/history_day_files.h"
#include "platform/corelib/history_engine.h"
#include "platform/corelib/tag_list.h"
#include "platform/win/file_search.h"
#include "remote/alarm_control_query.h"
#include "testing/time_zone_fixture.h"
#include "util/wide_text.h"

namespace zorvik::test {

// Closes after the tag updates have been served `closeAfter` times (never when negative).
class CountingConnection final : public AlarmListConnection {
 public:
  bool IsClosing() const override { return closeAfter >= 0 && served >= closeAfter; }
  void ServeTagUpdates() override { ++served; }
  int served = 0;
  int closeAfter = -1;
};

class AlarmControlTest : public CoreTaskTest {
 protected:
  void SetUp() override {
    if (const char* zone = std::getenv("TZ")) savedZone_ = zone;
    setenv("TZ", "UTC0", 1);
    tzset();
    CoreTaskTest::SetUp();
    library_.LoadTagList(ParseTagList(u"Level Real\nFlow Real\n"));
  }
  void TearDown() override {
    CoreTaskTest::TearDown();
    if (savedZone_)
      setenv("TZ", savedZone_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  // The lines of the ungated trace of a filter that does not parse.
  std::size_t FilterTraceLines() const {
    const std::string log = RunLog();
    std::size_t lines = 0;
    for (std::size_t at = log.find("Error in alarm filter expression"); at != std::string::npos;
         at = log.find("Error in alarm filter expression", at + 1))
      ++lines;
    return lines;
  }

  static CAlarmRecord Alarm(FileTime time, std::u16string_view message = u"High level", int priority = 100,
                            std::uint16_t group = 1) {
    CAlarmRecord alarm;
    EXPECT_NE(DBGetVar(alarm.Key, u"Level"), 0);
    alarm.ActivationTime = time;
    alarm.Message = message;
    alarm.Flags.SetPriority(static_cast<std::uint32_t>(priority));
    alarm.Flags.SetTypeBit(2);
    alarm.Flags.SetActive(1);
    alarm.Flags.SetAckRequired(1);
    alarm.Flags.SetUnacknowledged(1);
    alarm.Group = group;
    alarm.User = u"operator";
    return alarm;
  }
  static CEventRecord Event(FileTime time, std::u16string_view message = u"Recipe loaded") {
    CEventRecord event;
    event.EventType = 3;
    event.EventTime = time;
    event.Message = message;
    event.TagName = u"Flow";
    event.User = u"engineer";
    return event;
  }

  static std::filesystem::path DayFile(const std::u16string& name) {
    return Utf16ToUtf8(NormalizeSeparators(APAppAlarmPath(name)));
  }
  // As the alarm task writes its history line: readable once the cycle ended.
  void WriteAlarm(const CAlarmRecord& alarm, bool scrambled = false) {
    std::vector<char16_t> line(kMaxAlarmLineLength + 1);
    const int length = ALMergeAlarmMessage(line.data(), alarm, static_cast<int>(line.size()));
    const std::filesystem::path file = DayFile(AlarmDayFileName(DayOf(alarm.ActivationTime)));
    ASSERT_EQ(alarmFiles_
                  .Append(file, std::u16string_view(line.data(), static_cast<std::size_t>(length)), scrambled,
                          /*makeFolder=*/true)
                  .outcome,
              AlarmHistoryFiles::Outcome::kWritten);
    ASSERT_TRUE(alarmFiles_.EndCycle().empty());
  }
  void WriteEvent(const CEventRecord& event) { ASSERT_TRUE(library_.History().SaveEvent(event)); }

  static FileTime DayOf(FileTime time) {
    SystemTime parts;
    FileTimeToSystemTime(time, parts);
    return At(parts.wYear, parts.wMonth, parts.wDay);
  }

  // A history query over every group and priority, without a window.
  static void Open(CAlarmControlQuery& query, int listKind) {
    query.ListKind = listKind;
    query.UseTimeWindow = 0;
    query.GroupSelected[0] = 1;
    query.MaxPriority = 1023;
  }

  AlarmHistoryFiles alarmFiles_;

 private:
  std::optional<std::string> savedZone_;
};

}  // namespace zorvik::test
