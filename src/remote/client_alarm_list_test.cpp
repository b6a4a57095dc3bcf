// Text alarm lists over the real alarm engine and history files written by the alarm-file
// writer: the period rules, the page placement, the row text and the order of every sort
// mode against the one-row-at-a-time insertion that the order is defined by.
#include "remote/client_alarm_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "platform/corelib/alarm_list.h"
#include "platform/corelib/display_queries.h"
#include "platform/win/clock.h"
#include "remote/alarm_control_test_support.h"
#include "remote/client_alarm_item.h"

namespace zorvik {
namespace {

// Checks text alarm lists by filling the alarm engine, the history files or both, building a list
// and reading back its rows or its whole 'L' reply. Most tests take a list from List, change a few
// fields, call RebuildAlarmList and compare Messages or AlarmListPageText. The row text and filter
// tests skip the build and call FormatAlarmRow directly. List and Messages depend on each other:
// the column of 4 that List sets is the slice that Messages cuts out. InsertOneByOne supplies the
// expected order for the sort mode test.
class ClientAlarmListTest : public test::AlarmControlTest {
 protected:
  // Rows show only the message in a column of 4, so a row text names its alarm.
  CClientAlarmList List(bool history, int maxAlarms = 300, bool showLast = true) {
    CClientAlarmList list(AlarmListSettings{maxAlarms, showLast});
    list.ListId = 7;
    list.PageSize = 4;
    list.IsHistory = history ? 1 : 0;
    list.NeedsRebuild = 1;
    // Years count from 1900, so 126 is 2026, the year of the alarms and of the al26 file names.
    list.Year = 126;
    list.Month = 1;
    // The field starts at 0, which would reject the priority of 100 that Numbered gives by
    // default.
    list.PriorityTo = 1023;
    list.MessageWidth = 4;
    return list;
  }
  // Reads RowTexts and not Records, because Records is empty after a history build.
  static std::vector<std::u16string> Messages(const CClientAlarmList& list) {
    std::vector<std::u16string> messages;
    for (int i = 0; i < list.ListCount; ++i) {
      // Three characters of acknowledge mark stand before the message, so the column of 4 starts
      // at index 3.
      std::u16string text = list.RowTexts[static_cast<std::size_t>(i)].substr(3, 4);
      // Strips the padding: "m07 " becomes "m07". For a column of blanks find_last_not_of gives
      // npos, which plus 1 is 0, so the text becomes empty.
      text.erase(text.find_last_not_of(u' ') + 1);
      messages.push_back(text);
    }
    return messages;
  }
  // A line in the file of that name, as the alarm task writes it.
  void WriteTo(const std::u16string& name, const CAlarmRecord& alarm) {
    std::vector<char16_t> line(kMaxAlarmLineLength + 1);
    const int length = ALMergeAlarmMessage(line.data(), alarm, static_cast<int>(line.size()));
    // A failed ASSERT leaves only this helper; the calling test goes on and then fails on its
    // rows.
    ASSERT_EQ(alarmFiles_.Append(DayFile(name), std::u16string_view(line.data(), static_cast<std::size_t>(length)),
                                 false, true)
                  .outcome,
              AlarmHistoryFiles::Outcome::kWritten);
    ASSERT_TRUE(alarmFiles_.EndCycle().empty());
  }
  // Two digits keep each name at three characters, so it fits the message column uncut.
  static CAlarmRecord Numbered(int n, FileTime time, int priority = 100) {
    CAlarmRecord alarm = Alarm(time, FormatWide(u"m%02d", n), priority);
    return alarm;
  }
};

// The order one row at a time: where each passing row goes among those before it.
std::vector<std::u16string> InsertOneByOne(const std::vector<CAlarmRecord>& gathered, const CClientAlarmList& list) {
  // The rows point into `gathered`, so nothing is copied and the caller's vector must stay
  // unchanged meanwhile.
  std::vector<const CAlarmRecord*> rows;
  for (const CAlarmRecord& record : gathered) {
    auto at = rows.end();
    const auto priority = record.Flags.Priority();
    // A current list sorted by time compares no times: the order of arrival stands, and descending
    // just puts each new row in front.
    if (list.SortMode == 0 && list.IsHistory == 0) {
      at = list.AscendingTime != 0 ? rows.end() : rows.begin();
    } else if (list.SortMode == 0) {
      const FileTime time = GetAlarmRowTime(record);
      // Stops at the first row strictly later, or strictly earlier when descending, so rows of an
      // equal time stay before the new one.
      at = std::find_if(rows.begin(), rows.end(), [&](const CAlarmRecord* row) {
        const int order = CompareFileTime(GetAlarmRowTime(*row), time);
        return list.AscendingTime != 0 ? order > 0 : order < 0;
      });
    } else if (list.DescendingPriority != 0) {
      // Goes before the first row of lower priority, so ties keep their order of arrival:
      // priorities 5, 9, 5, 1 of m00 to m03 give m01, m00, m02, m03.
      at = std::find_if(rows.begin(), rows.end(), [&](const CAlarmRecord* row) { return row->Flags.Priority() < priority; });
    } else {
      // Ascending priority searches from the back for a lower priority and inserts after it, so a
      // new row lands before its equals. The same 5, 9, 5, 1 give m03, m02, m00, m01. With no
      // lower priority the row goes to the front.
      at = rows.begin();
      for (auto back = rows.end(); back != rows.begin(); --back) {
        if ((*(back - 1))->Flags.Priority() < priority) {
          at = back;
          break;
        }
      }
    }
    rows.insert(at, &record);
  }
  std::vector<std::u16string> messages;
  // The cut to MaxAlarms comes after every row has been placed; a build must give the same rows
  // although it drops surplus ones while gathering.
  for (std::size_t i = 0; i < rows.size() && i < static_cast<std::size_t>(list.Settings.maxAlarms); ++i)
    messages.emplace_back(rows[i]->Message.view());
  return messages;
}

TEST_F(ClientAlarmListTest, EverySortModeOrdersAsRowsInsertedOneByOneKeepingTheFirstRows) {
  // Twelve alarms over three times and three priorities: every key has ties.
  const FileTime times[] = {At(2026, 1, 3, 8), At(2026, 1, 3, 9), At(2026, 1, 3, 7)};
  // Three times and four priority slots have no common factor, so twelve alarms pair each time
  // with each slot exactly once.
  const int priorities[] = {5, 9, 5, 1};
  std::vector<CAlarmRecord> alarms;
  for (int n = 0; n < 12; ++n) alarms.push_back(Numbered(n, times[n % 3], priorities[n % 4]));
  // Its activation is 9:00, so an acknowledgement at 10:00 makes m04 the latest row. A descending
  // history then starts m04, m01, m07, m10, m00.
  alarms[4].AckTime = At(2026, 1, 3, 10);  // orders by its acknowledgement
  for (const CAlarmRecord& alarm : alarms) {
    ASSERT_GE(ALAddAlarmItem(FormatWide(u"Level.%d", ALGetListAlarmSize()), alarm), 0);
    WriteAlarm(alarm);
  }
  struct Mode {
    int sortMode;
    int ascendingTime;
    int descendingPriority;
  };
  for (const bool history : {false, true}) {
    // Sort mode 2 is neither by time nor by priority: the build still returns true but holds no
    // rows.
    for (const Mode mode : {Mode{0, 1, 1}, Mode{0, 0, 1}, Mode{1, 1, 1}, Mode{1, 1, 0}, Mode{2, 1, 1}}) {
      SCOPED_TRACE(testing::Message() << "history " << history << " sort " << mode.sortMode << " ascending time "
                                      << mode.ascendingTime << " descending priority " << mode.descendingPriority);
      // Twelve passing alarms against a maximum of 5 force the build to drop rows while it
      // gathers.
      CClientAlarmList list = List(history, 5);
      list.SortMode = mode.sortMode;
      list.AscendingTime = mode.ascendingTime;
      list.DescendingPriority = mode.descendingPriority;
      ASSERT_TRUE(RebuildAlarmList(list));
      const std::vector<std::u16string> expected =
          mode.sortMode > 1 ? std::vector<std::u16string>{} : InsertOneByOne(alarms, list);
      EXPECT_EQ(Messages(list), expected);
    }
  }
}

TEST_F(ClientAlarmListTest, HistoryPeriodsFromMonthlyAndDailyFiles) {
  struct Case {
    const char* name;
    bool monthly;       // the monthly files of January and February exist
    int month, dayFrom, dayTo;
    std::vector<std::u16string> rows;
  };
  // The sets differ in how a period is read. Month -1 takes all daily files of the year but only
  // January's monthly file. With DayTo 0 the daily files give no day at all, while a monthly file
  // is read without a day test, so j1 of 4 January passes a DayFrom of 5. A DayTo of 32 empties
  // the whole range, even though d3 and d9 lie within it.
  const std::vector<Case> cases = {
      {"month -1 with monthly files: January's only", true, -1, 0, 0, {u"j1", u"j2"}},
      {"month -1 with daily files: every day of the year", false, -1, 0, 0, {u"d3", u"d9", u"f7"}},
      {"days 5 to 0 with daily files: none", false, 1, 5, 0, {}},
      {"days 5 to 0 with a monthly file: no day test", true, 1, 5, 0, {u"j1", u"j2"}},
      {"days 5 to 9 of January's daily files", false, 1, 5, 9, {u"d9"}},
      {"days 9 to 5: none", false, 1, 9, 5, {}},
      {"day 32: none", false, 1, 1, 32, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files left open from the case before could keep Windows from deleting them, and remove_all
    // would then throw.
    alarmFiles_.CloseAll();
    // The name x only serves to get the directory; no such file is needed.
    std::filesystem::remove_all(DayFile(u"x").parent_path());
    if (c.monthly) {
      WriteTo(u"al2601.alh", Alarm(At(2026, 1, 4), u"j1"));
      WriteTo(u"al2601.alh", Alarm(At(2026, 1, 8), u"j2"));
      WriteTo(u"al2602.alh", Alarm(At(2026, 2, 4), u"f1"));
    } else {
      WriteAlarm(Alarm(At(2026, 1, 3, 8), u"d3"));
      WriteAlarm(Alarm(At(2026, 1, 9, 8), u"d9"));
      WriteAlarm(Alarm(At(2026, 2, 7, 8), u"f7"));
    }
    CClientAlarmList list = List(true);
    list.Month = c.month;
    list.DayFrom = c.dayFrom;
    list.DayTo = c.dayTo;
    // A period without rows still counts as a build, so true is expected for the empty cases too.
    ASSERT_TRUE(RebuildAlarmList(list));
    EXPECT_EQ(Messages(list), c.rows);
    if (c.rows.empty()) {
      // After the list identifier 7 come the rows on the page, the rows in the list and the first
      // row, all 0 here.
      EXPECT_EQ(AlarmListPageText(list), u"L7\t0\t0\t0\t\t");
    }
  }
}

TEST_F(ClientAlarmListTest, AMonthOverMaxAlarmsFromAMonthlyFileAndFromDailyFiles) {
  // Eight passing alarms, newest first in the files; MaxAlarms 5, ascending time.
  std::vector<CAlarmRecord> alarms;
  // m00 falls on 20 January and m07 on 13 January, so the file order is the reverse of the
  // ascending display order.
  for (int n = 0; n < 8; ++n) alarms.push_back(Numbered(n, At(2026, 1, 20 - n, 8)));
  for (const CAlarmRecord& alarm : alarms) WriteAlarm(alarm);
  CClientAlarmList daily = List(true, 5);
  ASSERT_TRUE(RebuildAlarmList(daily));
  EXPECT_EQ(Messages(daily), (std::vector<std::u16string>{u"m07", u"m06", u"m05", u"m04", u"m03"}))
      << "every line gathered, the first five of the order kept";

  // The daily files are still there, so the second build also shows that a monthly file is
  // preferred to them.
  for (const CAlarmRecord& alarm : alarms) WriteTo(u"al2601.alh", alarm);
  // Here the limit applies before the ordering: reading stops after m00 to m04, and m07, the
  // earliest alarm, never gets in.
  CClientAlarmList monthly = List(true, 5);
  ASSERT_TRUE(RebuildAlarmList(monthly));
  EXPECT_EQ(Messages(monthly), (std::vector<std::u16string>{u"m04", u"m03", u"m02", u"m01", u"m00"}))
      << "the first five lines of the file, then ordered";
}

TEST_F(ClientAlarmListTest, FirstRowOfThePage) {
  // The same ten alarms go to the engine and to the history, so both kinds of list have 10 rows,
  // one minute apart.
  for (int n = 0; n < 10; ++n) {
    ASSERT_GE(ALAddAlarmItem(FormatWide(u"Level.%d", n), Numbered(n, At(2026, 1, 3, 8, n))), 0);
    WriteAlarm(Numbered(n, At(2026, 1, 3, 8, n)));
  }
  // The last full page of 10 rows starts at 10 - 4 = 6. Showing the last alarm moves a current
  // list there whatever row was sent. A history list is moved when its first row lies past the
  // rows: to 6 with the setting, to 0 without it.
  struct Case {
    const char* name;
    bool history, showLast;
    int firstRow;
    int expectedFirstRow;
  } cases[] = {
      {"current, last alarm shown: the last page", false, true, 0, 6},
      {"current without it: the row sent", false, false, 2, 2},
      {"history past the rows, last alarm shown", true, true, 20, 6},
      {"history past the rows without it", true, false, 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CClientAlarmList list = List(c.history, 300, c.showLast);
    list.FirstRow = c.firstRow;
    ASSERT_TRUE(RebuildAlarmList(list));
    EXPECT_EQ(list.ListCount, 10);
    EXPECT_EQ(list.FirstRow, c.expectedFirstRow);
    std::u16string rows;
    // A row is three blanks of mark, the message padded to 4 and a blank, then a no-colour flag of
    // 1 with both colours 0.
    for (int i = c.expectedFirstRow; i < c.expectedFirstRow + 4; ++i)
      rows += FormatWide(u"   m%02d  \t1\t0\t0\n", i);
    EXPECT_EQ(AlarmListPageText(list), FormatWide(u"L7\t4\t10\t%d\t\t", c.expectedFirstRow) + rows);
  }
}

TEST_F(ClientAlarmListTest, RowTexts) {
  CAlarmRecord alarm = Alarm(At(2026, 3, 14, 15, 9, 26), u"Tank high");
  // A FileTime tick is 100 ns, so 10000 ticks make a millisecond and this adds 535 ms.
  alarm.ActivationTime.ticks += 535 * 10000;
  alarm.AckTime = At(2026, 3, 14, 16, 0, 1);
  std::array<char16_t, 64> date{};
  // The expected dates come from the formatter itself, so the test holds for whatever date format
  // it yields. Month 0 gives the form for a list that shows day and year but no month.
  CVGetDateFormated(14, 3, 2026, date.data(), 64);
  const std::u16string day(date.data());
  CVGetDateFormated(14, 0, 2026, date.data(), 64);
  const std::u16string dayAndYear(date.data());
  struct Case {
    const char* name;
    std::function<void(CClientAlarmList&)> set;
    std::u16string text;
  };
  // Each shown column is followed by one blank, so "Tank high" in a width of 12 ends in 3 + 1
  // blanks. A time that is not set keeps its width in blanks: hour and minute become two blanks, a
  // blank for the colon and two blanks, so later columns stay aligned.
  const std::vector<Case> cases = {
      {"nothing shown: the three blanks of the mark", [](CClientAlarmList&) {}, u"   "},
      {"the mark", [](CClientAlarmList& l) { l.ShowAckMark = 1; }, u" * "},
      {"message cut", [](CClientAlarmList& l) { l.MessageWidth = 4; }, u"   Tank "},
      {"message padded", [](CClientAlarmList& l) { l.MessageWidth = 12; }, u"   Tank high    "},
      {"tag and message", [](CClientAlarmList& l) { l.TagNameWidth = 6; l.MessageWidth = 2; },
       u"   Level  Ta "},
      {"a width of 2^31 is cut to 1024", [](CClientAlarmList& l) { l.MessageWidth = 0x7FFFFFFF; },
       u"   Tank high" + std::u16string(1024 - 9, u' ') + u" "},
      {"clock parts with their separators", [](CClientAlarmList& l) { l.ShowHour = l.ShowMinute = l.ShowSecond = l.ShowMillisecond = 1; },
       u"15:09:26.535    "},
      {"minutes and milliseconds", [](CClientAlarmList& l) { l.ShowMinute = l.ShowMillisecond = 1; }, u"09.535    "},
      {"date and hour", [](CClientAlarmList& l) { l.ShowDay = l.ShowMonth = l.ShowYear = l.ShowHour = 1; },
       day + u" 15    "},
      {"acknowledge and normalise times",
       [](CClientAlarmList& l) { l.ShowHour = l.ShowMinute = l.ShowAckTime = l.ShowNormTime = 1; },
       std::u16string(u"15:09 ") + u"   " + u" 16:00 " + u" " + u"  " + u" " + u"  " + u" "},
      {"a blank normalise time with its date",
       [](CClientAlarmList& l) { l.ShowDay = l.ShowYear = l.ShowSecond = l.ShowNormTime = 1; },
       dayAndYear + u" 26 " + u"   " + u" " + u"  " + u" " + u"    " + u" " + u"  " + u" "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CClientAlarmList list = List(false);
    // List sets a width of 4; 0 hides the message, so each case shows just what it turns on.
    list.MessageWidth = 0;
    c.set(list);
    std::u16string text;
    ASSERT_EQ(FormatAlarmRow(list, &alarm, text, 0, 1023), 1);
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(ClientAlarmListTest, FiltersRejectRows) {
  CAlarmRecord alarm = Alarm(At(2026, 1, 7, 8), u"Tank high", 100, 2);
  alarm.SetSelection(u"Area1");
  struct Case {
    const char* name;
    std::function<void(CClientAlarmList&)> set;
    int passes;
  };
  // A GroupFilter left at 0 accepts the alarm's group 2, as the other passing cases show.
  const std::vector<Case> cases = {
      {"its group", [](CClientAlarmList& l) { l.GroupFilter = 2; }, 1},
      {"another group", [](CClientAlarmList& l) { l.GroupFilter = 3; }, 0},
      {"priority above the range", [](CClientAlarmList& l) { l.PriorityTo = 99; }, 0},
      {"selection in another case", [](CClientAlarmList& l) { l.SelectionFilter = u"AREA1"; }, 1},
      {"another selection", [](CClientAlarmList& l) { l.SelectionFilter = u"Area2"; }, 0},
      {"history day inside", [](CClientAlarmList& l) { l.IsHistory = 1; l.DayFrom = 7; l.DayTo = 7; }, 1},
      {"history day outside", [](CClientAlarmList& l) { l.IsHistory = 1; l.DayFrom = 8; l.DayTo = 9; }, 0},
      {"day range of a current list is no filter", [](CClientAlarmList& l) { l.DayFrom = 8; l.DayTo = 9; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CClientAlarmList list = List(false);
    c.set(list);
    std::u16string text;
    // The range is a separate argument, so the list's own bounds must be handed over for the
    // priority case to have any effect.
    EXPECT_EQ(FormatAlarmRow(list, &alarm, text, list.PriorityFrom, list.PriorityTo), c.passes);
  }
  CClientAlarmList list = List(false);
  std::u16string text;
  EXPECT_EQ(FormatAlarmRow(list, nullptr, text, 0, 1023), 0);
}

TEST_F(ClientAlarmListTest, TheReplyCarriesGroupColoursByRowState) {
  CAlarmGroupRecord* group = ALSetGroup(1);
  group->ColoursOn = 1;
  // Index 0 colours an unacknowledged active alarm, 1 an acknowledged one and 2 one that is no
  // longer active.
  for (std::size_t i = 0; i < 3; ++i) {
    group->FirstColours[i] = static_cast<std::uint32_t>(10 + i);
    group->SecondColours[i] = static_cast<std::uint32_t>(20 + i);
  }
  ALSetGroup(2);  // colours off
  CAlarmRecord active = Numbered(0, At(2026, 1, 3, 8));
  CAlarmRecord normal = Numbered(1, At(2026, 1, 3, 8));
  // Its unacknowledged flag is left alone, yet it gets the colours of index 2: being inactive
  // decides first.
  normal.Flags.SetActive(0);
  CAlarmRecord acknowledged = Numbered(2, At(2026, 1, 3, 8));
  acknowledged.Flags.SetUnacknowledged(0);
  CAlarmRecord off = Numbered(3, At(2026, 1, 3, 8));
  off.Group = 2;
  // Group 9 was never set up; its rows must come out without colour, like those of a group with
  // colours off.
  CAlarmRecord unknown = Numbered(4, At(2026, 1, 3, 8));
  unknown.Group = 9;
  for (const CAlarmRecord* alarm : {&active, &normal, &acknowledged, &off, &unknown})
    ASSERT_GE(ALAddAlarmItem(u"Level", *alarm), 0);
  CClientAlarmList list = List(false);
  // All five rows must fit on one page, as the last page would otherwise hide the first ones.
  list.PageSize = 5;
  ASSERT_TRUE(RebuildAlarmList(list));
  // The second colour is sent before the first: m00 carries 20 and then 10.
  EXPECT_EQ(AlarmListPageText(list),
            u"L7\t5\t5\t0\t\t"
            u"   m00  \t0\t20\t10\n"
            u"   m01  \t0\t22\t12\n"
            u"   m02  \t0\t21\t11\n"
            u"   m03  \t1\t0\t0\n"
            u"   m04  \t1\t0\t0\n");
  EXPECT_FALSE(RebuildAlarmList(list)) << "no change of the engine since";
}

TEST_F(ClientAlarmListTest, ACurrentListIsBuiltAgainAfterAChangeAndAtTheTickWrap) {
  // Starts 0x100 ticks before the 32-bit counter wraps, which leaves room for the short steps
  // before the wrap.
  ManualClock clock(0xFFFFFF00u);
  ScopedClock scoped(clock);
  ASSERT_GE(ALAddAlarmItem(u"Level", Numbered(0, At(2026, 1, 3, 8))), 0);
  CClientAlarmList list = List(false);
  clock.Advance(10);
  ASSERT_TRUE(RebuildAlarmList(list));
  clock.Advance(10);
  // Time alone does not make a current list due; the engine must have changed.
  EXPECT_FALSE(RebuildAlarmList(list));
  ASSERT_GE(ALAddAlarmItem(u"Level", Numbered(1, At(2026, 1, 3, 9))), 0);
  clock.Advance(10);
  ASSERT_TRUE(RebuildAlarmList(list));
  EXPECT_EQ(Messages(list), (std::vector<std::u16string>{u"m00", u"m01"}));
  // The tick goes from 0xFFFFFF1E to 0x11E, now below the tick of the last build, and that alone
  // makes the list due.
  clock.Advance(0x200);  // past the wrap
  EXPECT_TRUE(RebuildAlarmList(list));
  // The build after the wrap stored the new low tick, so the list is not built over and over.
  EXPECT_FALSE(RebuildAlarmList(list));
}

}  // namespace
}  // namespace zorvik
