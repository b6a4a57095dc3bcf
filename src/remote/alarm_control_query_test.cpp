/*
 * Checks the window parsing, the change detection and the queries against records saved in a test
 * history, with the clock held at noon of one day. Most tests save alarms or events, open a query
 * of some kind and compare its row count and rows with what was saved. Fixed time makes "today"
 * and the bounds of a window exact, down to the last millisecond of a day. The incremental test
 * depends on its order: each query changes what the next one regards as already given.
 */
#include "remote/alarm_control_query.h"

#include <gtest/gtest.h>

#include <tuple>

#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/display_queries.h"
#include "platform/win/clock.h"
#include "remote/alarm_control_test_support.h"
#include "testing/test_files.h"

namespace zorvik {
namespace {

// Today is 2026-12-15, 12:00 local (the zone is UTC).
class AlarmControlQueryTest : public test::AlarmControlTest {
 protected:
  void SetUp() override {
    test::AlarmControlTest::SetUp();
    APSetStr(u"History", u"Format", u"1");  // events go to their database too
  }
  // Written in the configured date order, the one ReadDateText expects, so the cases hold whatever
  // that order is.
  static std::u16string Date(int day, int month, int year) {
    char16_t text[64] = {};
    EXPECT_NE(CVGetDateFormated(day, month, year, text, 64), 0);
    return text;
  }
  // The low half comes first, as ReadHashTime reads it.
  static std::u16string HashTime(FileTime time) {
    return FormatWide(u"%u#%u", static_cast<unsigned>(time.ticks & 0xFFFFFFFFu),
                      static_cast<unsigned>(time.ticks >> 32));
  }
  // A failed ASSERT in a helper leaves only the helper: the failure is recorded, but the calling
  // test goes on.
  void SaveAlarm(const CAlarmRecord& alarm) { ASSERT_TRUE(library_.History().SaveAlarm(alarm)); }
  void SaveEvent(const CEventRecord& event) { ASSERT_TRUE(library_.History().SaveEvent(event)); }

  // Must stay declared before useClock_, which takes it: members are built in this order and
  // destroyed in reverse, so the clock outlives its use.
  ManualClock clock_{0, *FileTimeToTimePoint(At(2026, 12, 15, 12, 0))};
  ScopedClock useClock_{clock_};
};

TEST_F(AlarmControlQueryTest, WindowTexts) {
  // Ticks are 100 ns, so 10000 of them are one millisecond and midnight less 10000 is 23:59:59.999
  // of the day before. An end of 18:30 is filled up to 18:30:59.999, written below as 18:31 less
  // 10000, and .250 adds 2500000. Only a zero start means today: a given start with "0#0" as its
  // end keeps a zero end.
  const FileTime given = At(2026, 12, 1, 8, 15, 30);
  struct Case {
    std::u16string start;
    std::u16string end;
    bool withClock;
    int result;
    FileTime from;
    FileTime to;
  } cases[] = {
      {u"0#0", u"0#0", true, 1, At(2026, 12, 15), FileTime{At(2026, 12, 16).ticks - 10000}},
      {u"0#0", u"0#0", false, 1, At(2026, 12, 15), At(2026, 12, 15)},
      {HashTime(given), u"0#0", true, 1, given, FileTime{}},
      {HashTime(given), HashTime(given), false, 1, At(2026, 12, 1), At(2026, 12, 1)},
      {u"", u"", true, 1, At(2026, 12, 15), FileTime{At(2026, 12, 16).ticks - 10000}},
      {Date(1, 12, 2026), Date(2, 12, 2026) + u" 18:30", true, 1, At(2026, 12, 1),
       FileTime{At(2026, 12, 2, 18, 31).ticks - 10000}},
      {Date(1, 12, 2026) + u"  08:15:30.250 ", Date(2, 12, 2026) + u" 18:30", false, 1, At(2026, 12, 1),
       At(2026, 12, 2)},
      {Date(1, 12, 2026) + u" 08:15:30.250", Date(2, 12, 2026), true, 1, FileTime{given.ticks + 2500000},
       FileTime{At(2026, 12, 3).ticks - 10000}},
      // What does not read fails the call, and never wraps into another time.
      {Date(1, 12, 2026) + u" 25:00", u"", true, 0, {}, {}},
      {u"", Date(2, 12, 2026) + u" 10:75", true, 0, {}, {}},
      {u"", Date(2, 12, 2026) + u" 10:x", true, 0, {}, {}},
      {u"no date", u"", true, 0, {}, {}},
      {u"45/45/2026", u"", false, 0, {}, {}},
      {u"x#0", u"0#0", true, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.start + u" .. " + c.end));
    CAlarmControlQuery query;
    query.StartText = c.start;
    query.EndText = c.end;
    FileTime from;
    FileTime to;
    ASSERT_EQ(ParseTimeWindow(query, from, to, c.withClock), c.result);
    // The bounds are not compared after a failure, since the start may already be written when the
    // end does not read.
    if (c.result == 0) continue;
    EXPECT_EQ(from, c.from);
    EXPECT_EQ(to, c.to);
  }
}

TEST_F(AlarmControlQueryTest, AChangeIsQueriedAgainAtChecksOneSixElevenSixteenAndTwentyOne) {
  CAlarmControlQuery query;
  Open(query, 1);
  // Takes the present tick as known, so that only the alarm saved below counts as a change.
  query.LastChangeTick = ALEVDBGetTick();
  EXPECT_EQ(HasDatabaseChanged(query), 0);
  SaveAlarm(Alarm(At(2026, 12, 15, 8, 0)));
  std::vector<int> changed;
  // Check 0 sees the change itself; checks 1 to 25 use up the recheck count, which is 25 at check
  // 1 and 5 at check 21.
  for (int check = 0; check <= 25; ++check)
    if (HasDatabaseChanged(query) != 0) changed.push_back(check);
  EXPECT_EQ(changed, (std::vector<int>{0, 1, 6, 11, 16, 21}));
  // Outside a window nothing is new.
  query.UseTimeWindow = 1;
  // The window is all of tomorrow, while the clock stands at noon today; the alarm saved next
  // moves the tick, yet the answer stays 0.
  query.WindowStart = At(2026, 12, 16);
  query.WindowEnd = At(2026, 12, 17);
  SaveAlarm(Alarm(At(2026, 12, 15, 8, 1)));
  EXPECT_EQ(HasDatabaseChanged(query), 0);
  EXPECT_EQ(IsNowInTimeWindow(query), 0);
}

TEST_F(AlarmControlQueryTest, EachKindReadsOnlyItsDatabase) {
  SaveAlarm(Alarm(At(2026, 12, 15, 8, 0), u"a"));
  SaveEvent(Event(At(2026, 12, 15, 8, 1), u"e"));
  SaveEvent(Event(At(2026, 12, 15, 8, 2), u"e"));
  // Kind, expected alarms, expected events. Kind 0 is in the list to show that it reads neither
  // database.
  const std::vector<std::tuple<int, std::size_t, std::size_t>> cases = {{1, 1, 0}, {2, 1, 2}, {3, 0, 2}, {0, 0, 0}};
  for (const auto& [kind, alarms, events] : cases) {
    SCOPED_TRACE(kind);
    CAlarmControlQuery query;
    Open(query, kind);
    // Without a window the limit comes from RowLimit, whose default is 0.
    query.RowLimit = 100;
    EXPECT_EQ(query.Query(false, false), static_cast<int>(alarms + events));
    EXPECT_EQ(query.AlarmRows.size(), alarms);
    EXPECT_EQ(query.EventRows.size(), events);
  }
}

TEST_F(AlarmControlQueryTest, IncrementalQueriesNeitherRepeatNorMissTheBoundaryTime) {
  const FileTime t1 = At(2026, 12, 15, 8, 0);
  const FileTime t2 = At(2026, 12, 15, 8, 1);
  SaveAlarm(Alarm(t1, u"one"));
  SaveAlarm(Alarm(t2, u"two"));
  SaveEvent(Event(t2, u"event"));
  CAlarmControlQuery query;
  Open(query, 2);
  query.RowLimit = 100;
  // Two alarms and one event; the newest time in both databases is now t2.
  ASSERT_EQ(query.Query(false, false), 3);
  EXPECT_EQ(query.LastAlarmTime, t2);
  EXPECT_EQ(query.Query(true, false), 0);  // the rows at t2 were sent
  SaveAlarm(Alarm(t2, u"same time"));
  SaveEvent(Event(t2, u"same time"));
  // The read starts at t2 again and meets old and new rows there; only the two new ones differ
  // from those remembered.
  ASSERT_EQ(query.Query(true, false), 2);
  EXPECT_EQ(query.AlarmRows[0].Message.view(), u"same time");
  EXPECT_EQ(query.EventRows[0].Message.view(), u"same time");
  // Both rows at t2 are remembered now, the one skipped last time as well as the new one, so
  // neither comes back.
  EXPECT_EQ(query.Query(true, false), 0);
  SaveAlarm(Alarm(At(2026, 12, 15, 8, 2), u"later"));
  ASSERT_EQ(query.Query(true, false), 1);
  EXPECT_EQ(query.AlarmRows[0].Message.view(), u"later");
}

TEST_F(AlarmControlQueryTest, AWindowedQueryTakesAtMostTheSettingsRows) {
  // 10000000 ticks are one second: the 80 alarms run from 08:00:00 to 08:01:19.
  for (int i = 0; i < 80; ++i) SaveAlarm(Alarm(FileTime{At(2026, 12, 15, 8, 0).ticks + i * 10000000ULL}));
  SaveAlarm(Alarm(At(2026, 12, 14, 8, 0), u"yesterday"));
  APSetStr(u"Objects", u"MaxMessagesAlarmControl", u"50");
  CAlarmControlQuery query;
  Open(query, 1);
  query.UseTimeWindow = 1;
  query.StartText = u"0#0";
  query.EndText = u"0#0";
  // RowLimit is not set here, so the 50 can only come from the setting.
  EXPECT_EQ(query.Query(false, false), 50);
  EXPECT_EQ(query.MaxRows, 50);
  EXPECT_EQ(query.WindowStart, At(2026, 12, 15));
  APSetStr(u"Objects", u"MaxMessagesAlarmControl", u"1000");
  // The new setting applies without reopening the query, and 80 rather than 81 rows show that
  // yesterday's alarm stays outside the window.
  EXPECT_EQ(query.Query(false, false), 80);
}

TEST_F(AlarmControlQueryTest, AWindowThatDoesNotReadOrEndsBeforeItStartsGivesNoRows) {
  SaveAlarm(Alarm(At(2026, 12, 15, 8, 0)));
  // The first end is a zero time and so lies before its start; the second start has an hour above
  // 23; the third window ends a day before it starts.
  const std::vector<std::pair<std::u16string, std::u16string>> windows = {
      {HashTime(At(2026, 12, 15)), u"0#0"},
      {Date(15, 12, 2026) + u" 24:00", Date(15, 12, 2026)},
      {Date(16, 12, 2026), Date(15, 12, 2026)}};
  for (const auto& [start, end] : windows) {
    SCOPED_TRACE(Utf16ToUtf8(start + u" .. " + end));
    CAlarmControlQuery query;
    Open(query, 1);
    query.UseTimeWindow = 1;
    query.StartText = start;
    query.EndText = end;
    EXPECT_EQ(query.Query(false, false), 0);
    EXPECT_TRUE(query.AlarmRows.empty());
  }
}

TEST_F(AlarmControlQueryTest, ADatabaseThatCannotOpenGivesNoRows) {
  // A plain file takes the folder's path, so no database can be created or opened beneath it.
  test::WriteFileText(projectFolder() / "Database", "a file where the folder should be");
  CAlarmControlQuery query;
  Open(query, 2);
  query.RowLimit = 100;
  EXPECT_EQ(query.Query(false, false), 0);
  EXPECT_TRUE(query.AlarmRows.empty());
  EXPECT_TRUE(query.EventRows.empty());
  // A read without rows must not move the last time, from which an incremental query would go on.
  EXPECT_EQ(query.LastAlarmTime.ticks, 0u);
}

TEST_F(AlarmControlQueryTest, TheClientListStartsAsItsConnectionExpects) {
  CClientAlarmControl list;
  // The base class starts with kind 1, the window in use, 16000 rows and priority 255; these
  // checks fail if the constructor stops replacing those values.
  EXPECT_EQ(list.ListKind, 0);
  EXPECT_EQ(list.UseTimeWindow, 0);
  EXPECT_EQ(list.LastChangeTick, 0xFFFFFFFFu);
  EXPECT_EQ(list.MaxRows, 0);
  EXPECT_EQ(list.MaxPriority, 0);
  EXPECT_EQ(list.AlarmDayPosition, -1);
  EXPECT_EQ(list.EventDayPosition, -1);
  EXPECT_EQ(list.RowTextBuffer.size(), CClientAlarmControl::kRowTextBufferBytes);
  EXPECT_EQ(list.DefaultColour1, 0xFFFFFFu);
  EXPECT_EQ(list.FirstListPending, 1);
  EXPECT_EQ(list.DeleteTick, ALEVGetDeleteTick());
  EXPECT_EQ(list.TranslateText(u"Tank full"), u"Tank full");
  // The text now passes through the translation buffer; the comparison also shows that no unused
  // zeros are left at its end.
  list.TranslateMessages = 1;
  EXPECT_EQ(list.TranslateText(u"Tank full"), u"Tank full");  // no translation tables here
}

}  // namespace
}  // namespace zorvik
