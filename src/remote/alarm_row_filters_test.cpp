/*
 * Checks the row filters one at a time, with a row that passes an open query and a single change
 * per case that should keep or reject it. Tables hold the cases for alarms and for events, and
 * every case gets a fresh query, so no setting carries over. A last test covers an expression that
 * cannot be read. Window cases work with single ticks to pin down the bounds.
 */
#include "remote/alarm_row_filters.h"

#include <gtest/gtest.h>

#include <functional>

#include "remote/alarm_control_test_support.h"

namespace zorvik {
namespace {

using AlarmRowFiltersTest = test::AlarmControlTest;

// The first case shows that the unchanged row passes, so a rejection in a later case comes from
// that case's own change. The cases also show what the row holds: group 1, priority 100, type Hi,
// active and unacknowledged.
TEST_F(AlarmRowFiltersTest, EachFixedFilterAloneDecidesAnAlarmRow) {
  const FileTime when = At(2026, 12, 1, 8, 0);
  struct Case {
    const char* name;
    std::function<void(CAlarmControlQuery&, CAlarmRecord&)> set;
    bool passes;
  } cases[] = {
      {"nothing set", [](auto&, auto&) {}, true},
      {"group not selected", [](auto& q, auto&) { q.GroupSelected[0] = 0; q.GroupSelected[2] = 1; }, false},
      {"group selected", [](auto& q, auto&) { q.GroupSelected[0] = 0; q.GroupSelected[1] = 1; }, true},
      {"group 0 always", [](auto& q, auto& a) { q.GroupSelected[0] = 0; a.Group = 0; }, true},
      {"group 1001 with group 1 selected",
       [](auto& q, auto& a) { q.GroupSelected[0] = 0; q.GroupSelected[1] = 1; a.Group = 1001; }, true},
      {"selection matches", [](auto& q, auto& a) { q.SetSelectionPattern(u"ab*"); a.SetSelection(u"abc"); }, true},
      {"selection differs", [](auto& q, auto& a) { q.SetSelectionPattern(u"X*"); a.SetSelection(u"abc"); }, false},
      {"priority below the range", [](auto& q, auto&) { q.MinPriority = 200; q.MaxPriority = 300; }, false},
      {"priority inside the range", [](auto& q, auto&) { q.MinPriority = 100; q.MaxPriority = 100; }, true},
      {"type of other case", [](auto& q, auto&) { q.TypeFilter = u"hi"; }, true},
      {"other type", [](auto& q, auto&) { q.TypeFilter = u"Lo"; }, false},
      {"state active unacknowledged", [](auto& q, auto&) { q.StateFilter = 1; }, true},
      {"state acknowledged", [](auto& q, auto&) { q.StateFilter = 2; }, false},
      {"tag pattern", [](auto& q, auto&) { q.TagNamePattern = CAlarmControlQuery::Pattern(u"lev*"); }, true},
      {"other tag", [](auto& q, auto&) { q.TagNamePattern = CAlarmControlQuery::Pattern(u"Flow"); }, false},
      {"external alarm's tag text",
       [](auto& q, auto& a) {
         // The pattern is stored directly and so is written in upper case, while the row's text
         // "pump1" is upper-cased by the filter. The question mark stands for the 1.
         q.TagNamePattern = u"PUMP?";
         a.SourceKind = kAlarmSourceDriver;
         a.KeyText = u"pump1";
       },
       true},
      {"message pattern", [](auto& q, auto&) { q.MessagePattern = CAlarmControlQuery::Pattern(u"*level"); }, true},
      {"other message", [](auto& q, auto&) { q.MessagePattern = u"LOW*"; }, false},
      {"user pattern", [](auto& q, auto&) { q.UserPattern = u"OP*"; }, true},
      {"other user", [](auto& q, auto&) { q.UserPattern = u"ENG*"; }, false},
      {"inside the window",
       [when](auto& q, auto&) {
         q.UseTimeWindow = 1;
         // The window begins exactly at the row's time, so the case passes only if the start bound
         // is inclusive.
         q.WindowStart = when;
         q.WindowEnd = FileTime{when.ticks + 1};
       },
       true},
      {"outside the window",
       [when](auto& q, auto&) {
         q.UseTimeWindow = 1;
         // Starting a single tick after the row's time is enough to reject it.
         q.WindowStart = FileTime{when.ticks + 1};
         q.WindowEnd = FileTime{when.ticks + 2};
       },
       false},
      {"current alarms ignore the window",
       [when](auto& q, auto&) {
         q.ListKind = 0;
         q.UseTimeWindow = 1;
         // The end is left unset, so this window would reject the row if a list of current alarms
         // looked at it.
         q.WindowStart = FileTime{when.ticks + 1};
       },
       true},
      {"the row time of an acknowledged alarm",
       [when](auto& q, auto& a) {
         // The row's time becomes the acknowledgement at 9:00, inside the window. The activation
         // at 8:00 lies one tick before its start and would be rejected.
         a.AckTime = At(2026, 12, 1, 9, 0);
         q.UseTimeWindow = 1;
         q.WindowStart = FileTime{when.ticks + 1};
         q.WindowEnd = At(2026, 12, 1, 10, 0);
       },
       true},
      {"expression", [](auto& q, auto&) { SetAlarmFilterText(q, u"[Priority] > 500"); }, false},
      {"expression passed", [](auto& q, auto& a) { SetAlarmFilterText(q, u"[Priority] > 500"); a.Flags.SetPriority(600); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CAlarmControlQuery query;
    Open(query, 1);
    // The alarm is made anew for each case as well, since some cases change the row and not the
    // query.
    CAlarmRecord alarm = Alarm(when);
    c.set(query, alarm);
    EXPECT_EQ(FilterAlarmRow(query, alarm), c.passes ? 1 : 0);
  }
}

TEST_F(AlarmRowFiltersTest, EachFixedFilterAloneDecidesAnEventRow) {
  const FileTime when = At(2026, 12, 1, 8, 0);
  struct Case {
    const char* name;
    std::function<void(CAlarmControlQuery&)> set;
    bool passes;
  } cases[] = {
      {"groups, selection, priority and state do not apply",
       [](auto& q) {
         // These four settings would each reject an alarm row, and an event has to pass with all
         // of them set.
         q.GroupSelected[0] = 0;
         q.SetSelectionPattern(u"X");
         q.MinPriority = 5;
         q.StateFilter = 2;
       },
       true},
      {"type", [](auto& q) { q.TypeFilter = u"recipe"; }, true},
      {"other type", [](auto& q) { q.TypeFilter = u"Display"; }, false},
      {"tag pattern", [](auto& q) { q.TagNamePattern = u"FL*"; }, true},
      {"other tag", [](auto& q) { q.TagNamePattern = u"LEVEL"; }, false},
      {"message", [](auto& q) { q.MessagePattern = u"RECIPE*"; }, true},
      {"user", [](auto& q) { q.UserPattern = u"OP*"; }, false},
      {"outside the window",
       [when](auto& q) {
         q.UseTimeWindow = 1;
         // The window test is shared with alarm rows, so an event one tick before the start is
         // rejected in the same way.
         q.WindowStart = FileTime{when.ticks + 1};
         q.WindowEnd = FileTime{when.ticks + 2};
       },
       false},
      {"priority expression", [](auto& q) { SetAlarmFilterText(q, u"[Priority] > 500"); }, false},
      {"type expression", [](auto& q) { SetAlarmFilterText(q, u"[Type] = 'Recipe'"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CAlarmControlQuery query;
    Open(query, 3);
    c.set(query);
    EXPECT_EQ(FilterEventRow(query, Event(when)), c.passes ? 1 : 0);
  }
}

TEST_F(AlarmRowFiltersTest, ABadExpressionIsTracedOnceAndRejectsEveryRow) {
  CAlarmControlQuery query;
  Open(query, 2);
  SetAlarmFilterText(query, u"([Priority] > 500 ,");
  // The same unreadable expression in other letter case counts as unchanged, so it leaves no
  // second trace line.
  SetAlarmFilterText(query, u"([PRIORITY] > 500 ,");
  EXPECT_EQ(FilterTraceLines(), 1u);
  const FileTime when = At(2026, 12, 1, 8, 0);
  // The row would pass an open query; the unreadable expression alone rejects it. It does not
  // count as an expression that is not set.
  EXPECT_EQ(FilterAlarmRow(query, Alarm(when)), 0);
  EXPECT_EQ(FilterEventRow(query, Event(when)), 0);
  SetAlarmFilterText(query, u"");
  // Clearing the text lifts the rejection, so a bad expression leaves nothing behind in the query.
  EXPECT_EQ(FilterAlarmRow(query, Alarm(when)), 1);
}

}  // namespace
}  // namespace zorvik
