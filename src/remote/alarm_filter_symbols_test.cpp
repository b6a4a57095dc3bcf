/*
 * Runs filters against one fixed alarm and one fixed event and checks which rows pass, how the
 * default comment setting acts, and how AlarmFilterText handles bad, repeated and overlong texts.
 * The records are built afresh on each call, so a test can change its copy freely.
 */
#include "remote/alarm_filter_symbols.h"

#include <gtest/gtest.h>

#include "platform/corelib/alarm_list.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/tag_list.h"
#include "remote/alarm_control_test_support.h"

namespace zorvik {
namespace {

class AlarmFilterSymbolsTest : public test::AlarmControlTest {
 protected:
  static CAlarmRecord Alarm() {
    CAlarmRecord alarm;
    EXPECT_NE(DBGetVar(alarm.Key, u"Level"), 0);
    alarm.Flags.SetPriority(600);
    alarm.Flags.SetTypeBit(2);
    alarm.Flags.SetAckRequired(1);
    alarm.Flags.SetUnacknowledged(1);
    alarm.Group = 7;
    alarm.Value = 91.5;
    alarm.Message = u"High level";
    // Fills three of the ten custom columns, which lets a filter on the fourth test for an empty
    // one.
    alarm.CustomFields = u"a\tb\tc";
    alarm.ActivationTime = FileTime{133500000000000000};
    return alarm;
  }
  static CEventRecord Event() {
    CEventRecord event;
    event.EventType = 3;
    event.Message = u"Recipe loaded";
    event.TagName = u"Level";
    event.EventTime = FileTime{133500000000000000};
    return event;
  }
};

TEST_F(AlarmFilterSymbolsTest, ColumnsTakeTheirValuesFromAlarmsAndEvents) {
  ASSERT_NE(ALSetGroup(7), nullptr);  // a group without a name
  struct Case {
    const char* filter;
    bool alarm;
    bool event;
  } cases[] = {
      {"[Priority] > 500", true, false},
      {"[Ack Required] = 1", true, false},
      {"[Tag Name] = 'LEVEL'", true, true},
      {"[Type] = 'HI'", true, false},
      {"[Type] = 'RECIPE'", false, true},
      {"[Group] = 'GROUP 007'", true, false},
      {"[Custom 01] = 'A' AND [Custom 03] = 'C'", true, false},
      {"[Custom 04] = ''", true, true},
      {"[Value] > 91", true, false},
      {"[Message] LIKE 'HIGH*'", true, false},
      {"[Comment] = 'HIGH LEVEL'", false, false},
      {"", true, true},
  };
  // Shared by all cases, so each Prepare must also replace the used columns of the filter before
  // it.
  CAlarmFilterSymbols symbols;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // Prepare compiles the text as given. The upper-casing that AlarmFilterText::Set does is
    // therefore done here.
    ASSERT_TRUE(symbols.Prepare(ToUpperWide(Utf8ToUtf16(c.filter))));
    EXPECT_EQ(symbols.EvaluateAlarm(Alarm()), c.alarm);
    EXPECT_EQ(symbols.EvaluateEvent(Event()), c.event);
  }
  // Names both columns so that their cells are filled and can be inspected below.
  ASSERT_TRUE(symbols.Prepare(u"[ACK REQUIRED] = 0 AND [TYPE] <> ''"));
  EXPECT_FALSE(symbols.EvaluateAlarm(Alarm()));  // it needs an acknowledgement
  EXPECT_TRUE(symbols.EvaluateEvent(Event()));
  // The alarm evaluated just before left "1" in this cell, so "0" shows that the event replaced
  // it.
  EXPECT_EQ(symbols.Values[0], u"0");  // the event's ack required
  EXPECT_EQ(symbols.Values[7], u"RECIPE");
}

TEST_F(AlarmFilterSymbolsTest, TheMessageStandsInForAnEmptyCommentOnlyWhenSet) {
  for (const int setting : {0, 1}) {
    SCOPED_TRACE(setting);
    APSetStr(u"AlarmCtrl", u"UseMessageAsDefaultComment", setting != 0 ? u"1" : u"0");
    // A new object for each setting, because the value is kept after the first Prepare.
    CAlarmFilterSymbols symbols;
    ASSERT_TRUE(symbols.Prepare(u"[COMMENT] = 'HIGH LEVEL'"));
    EXPECT_EQ(symbols.EvaluateAlarm(Alarm()), setting != 0);
    // A comment of its own wins over the message under either setting.
    CAlarmRecord commented = Alarm();
    commented.Comment = u"checked";
    EXPECT_FALSE(symbols.EvaluateAlarm(commented));
    // With the setting on, the event's comment reads "RECIPE LOADED", which still differs from the
    // filter's text.
    EXPECT_EQ(symbols.EvaluateEvent(Event()), false);
  }
}

TEST_F(AlarmFilterSymbolsTest, ABadFilterRejectsEveryRowAndIsTracedOncePerText) {
  CAlarmFilterSymbols symbols;
  AlarmFilterText text;
  text.Set(symbols, u"([Priority] > 500 ,");
  EXPECT_EQ(text.Text(), u"([PRIORITY] > 500 ,");
  EXPECT_FALSE(symbols.EvaluateAlarm(Alarm()));
  EXPECT_FALSE(symbols.EvaluateEvent(Event()));
  EXPECT_EQ(FilterTraceLines(), 1u);
  text.Set(symbols, u"([priority] > 500 ,");  // the same text in other case: not parsed again
  EXPECT_EQ(FilterTraceLines(), 1u);
  // A good text in between makes the next bad one count as changed, so it is compiled again and
  // only the record of reported texts keeps the trace count at one.
  text.Set(symbols, u"[Priority] > 500");
  EXPECT_TRUE(symbols.EvaluateAlarm(Alarm()));
  text.Set(symbols, u"([Priority] > 500 ,");  // known to be bad for this list
  EXPECT_EQ(FilterTraceLines(), 1u);
  EXPECT_FALSE(symbols.EvaluateAlarm(Alarm()));
  // The filter text is cut at 2050 characters.
  text.Set(symbols, u"[Message] = '" + std::u16string(3000, u'x') + u"'");
  // The text has 13 + 3000 + 1 = 3014 characters before the cut, which takes its closing quote
  // away.
  EXPECT_EQ(text.Text().size(), kMaxAlarmFilterText);
}

}  // namespace
}  // namespace zorvik
