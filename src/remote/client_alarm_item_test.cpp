/*
 * Checks the row time, the record comparisons, the filling of rows and the date and clock split.
 * Times are built from calendar parts by one helper, and records start from their defaults, so
 * each check differs from its base in a known field. The row test runs as one sequence on a single
 * vector, and its later steps depend on the rows left by the earlier ones.
 */
#include "remote/client_alarm_item.h"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

// Seconds stay 0. A date that does not convert fails the expectation but still returns, so the
// calling test goes on.
FileTime FileTimeAt(std::uint16_t year, std::uint16_t month, std::uint16_t day, std::uint16_t hour,
                    std::uint16_t minute, std::uint16_t ms = 0) {
  FileTime time;
  EXPECT_TRUE(SystemTimeToFileTime({.wYear = year, .wMonth = month, .wDay = day, .wHour = hour, .wMinute = minute,
                                    .wMilliseconds = ms},
                                   time));
  return time;
}

TEST(ClientAlarmItem, RowTimeIsTheLaterOfTheStateChangesThatAreSet) {
  const FileTime on = FileTimeAt(2026, 3, 1, 8, 0);
  const FileTime early = FileTimeAt(2026, 3, 1, 9, 0);
  const FileTime late = FileTimeAt(2026, 3, 1, 10, 0);
  // An empty FileTime has zero ticks, which is how a state change that has not happened is marked.
  struct Case {
    const char* name;
    FileTime ack;
    FileTime norm;
    FileTime expected;
  } cases[] = {
      {"neither", {}, {}, on},
      {"acknowledged only", early, {}, early},
      {"normal only", {}, early, early},
      {"normalised before it was acknowledged", late, early, late},
      {"acknowledged before it went normal", early, late, late},
      {"both at the same time", early, early, early},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CAlarmRecord alarm;
    alarm.ActivationTime = on;
    alarm.AckTime = c.ack;
    alarm.NormTime = c.norm;
    EXPECT_EQ(GetAlarmRowTime(alarm), c.expected);
  }
}

// Proves both directions: a difference in an ignored word still compares equal, while a difference
// in a compared field does not.
TEST(ClientAlarmItem, ComparisonsLeaveOutTheWordsThePartsDoNotCompare) {
  CAlarmRecord alarm;
  alarm.Message = u"High level";
  alarm.SetStation(u"PANEL");
  CAlarmRecord other = alarm;
  other.SourceDefinition = 77;
  EXPECT_EQ(IsSameAlarmRecord(alarm, other), 1);
  // Each change is applied alone to a fresh copy, so a field dropped from the comparison fails
  // under its own name instead of being hidden by another difference.
  const std::vector<std::pair<const char*, void (*)(CAlarmRecord&)>> changes = {
      {"bias", [](CAlarmRecord& r) { r.Bias = 60; }},
      {"kind", [](CAlarmRecord& r) { r.SourceKind = kAlarmSourceOpc; }},
      {"flag bit 25", [](CAlarmRecord& r) { r.Flags.SetReserved(1); }},
      {"text 6", [](CAlarmRecord& r) { r.Text6 = u"x"; }},
      {"custom fields", [](CAlarmRecord& r) { r.CustomFields = u"a\tb"; }},
      {"key extra", [](CAlarmRecord& r) { r.Key.extra = 1; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    CAlarmRecord changed = alarm;
    change(changed);
    EXPECT_EQ(IsSameAlarmRecord(alarm, changed), 0);
  }
  CEventRecord event;
  event.Message = u"Recipe loaded";
  CEventRecord second = event;
  second.SecondWord = 3;
  EXPECT_EQ(IsSameEventRecord(event, second), 1);
  second.Comment = u"c";
  EXPECT_EQ(IsSameEventRecord(event, second), 0);
  // Starts again from the equal record, since the comment set above would already make the
  // comparison fail.
  second = event;
  second.HeaderWord = 0;
  EXPECT_EQ(IsSameEventRecord(event, second), 0);
}

TEST(ClientAlarmItem, RowsHoldDeepCopiesOfOneRecordKind) {
  std::vector<CClientAlarmItem> rows;
  std::int32_t count = 0;
  CEventRecord event;
  event.EventType = 3;
  event.Message = std::u16string(64, u'm');
  CAlarmRecord alarm;
  alarm.Message = std::u16string(70, u'a');
  // The name fills all 17 places of SourceFile, so a holder that cut the last character would be
  // caught.
  const std::u16string file = u"al26030112345.alh";  // 17 characters
  EXPECT_EQ(AddEventRow(count, event, {}, rows), 1);
  EXPECT_EQ(AddAlarmRow(count, alarm, file, rows), 1);
  ASSERT_EQ(count, 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].IsAlarm, 0);
  EXPECT_EQ(IsSameAlarmRecord(rows[0].Alarm, CAlarmRecord{}), 1);
  EXPECT_EQ(IsSameEventRecord(rows[0].Event, event), 1);
  EXPECT_EQ(rows[0].SourceFile.view(), u"");
  EXPECT_EQ(rows[1].IsAlarm, 1);
  EXPECT_EQ(IsSameEventRecord(rows[1].Event, CEventRecord{}), 1);
  // The copy is taken before the original is altered; if the two shared text storage, the checks
  // below would see the new values.
  const CClientAlarmItem copy = rows[1];
  rows[1].Alarm.Message = u"changed";
  rows[1].SourceFile = u"x";
  EXPECT_EQ(copy.Alarm.Message.view(), std::u16string(70, u'a'));
  EXPECT_EQ(copy.SourceFile.view(), file);
  // A count behind the array's end stores there, growing it.
  count = 4;
  // Index 4 of a two-row vector makes five rows; rows 2 and 3 are default ones.
  AddEventRow(count, event, u"ev260301.evt", rows);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[4].SourceFile.view(), u"ev260301.evt");
  // A row refilled in place, as a keep-last read overwrites its oldest row: whatever it held,
  // it holds the new record alone.
  CEventRecord other;
  other.Message = u"second event";
  // The order makes every step change the row's kind: row 1 goes from alarm to event and back,
  // then row 0 from event to alarm and back. Each step therefore needs the record of the other
  // kind to be cleared.
  for (auto [at, refill] : std::vector<std::pair<std::int32_t, bool>>{{1, false}, {1, true}, {0, true}, {0, false}}) {
    SCOPED_TRACE(testing::Message() << "row " << at << (refill ? " gets an alarm" : " gets an event"));
    // The add functions advance the count they are given, so a copy is passed and the index stays
    // usable for the checks.
    std::int32_t slot = at;
    if (refill)
      AddAlarmRow(slot, alarm, file, rows);
    else
      AddEventRow(slot, other, {}, rows);
    EXPECT_EQ(rows[static_cast<std::size_t>(at)].IsAlarm, refill ? 1 : 0);
    EXPECT_EQ(IsSameAlarmRecord(rows[static_cast<std::size_t>(at)].Alarm, refill ? alarm : CAlarmRecord{}), 1);
    EXPECT_EQ(IsSameEventRecord(rows[static_cast<std::size_t>(at)].Event, refill ? CEventRecord{} : other), 1);
  }
}

// Two times eight days apart with the same clock time must split into equal clocks and ordered
// dates.
TEST(ClientAlarmItem, SplitTimesCompareClockTimesAcrossDays) {
  FileTime dateA, clockA, dateB, clockB;
  SplitFileTime(FileTimeAt(2026, 3, 1, 22, 15, 250), dateA, clockA);
  SplitFileTime(FileTimeAt(2026, 3, 9, 22, 15, 250), dateB, clockB);
  EXPECT_EQ(dateA, FileTimeAt(2026, 3, 1, 0, 0));
  EXPECT_EQ(clockA, FileTimeAt(1601, 1, 1, 22, 15, 250));
  EXPECT_EQ(CompareFileTimes(clockA, clockB), 0);
  EXPECT_EQ(CompareFileTimes(dateA, dateB), -1);
  EXPECT_EQ(CompareFileTimes(dateB, dateA), 1);
}

}  // namespace
}  // namespace zorvik
