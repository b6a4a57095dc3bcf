#include "platform/corelib/alarm_event_engine.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvik {
namespace {

TEST(AlarmAcknowledgementRequests, GoToTheAlarmTasksHandlerAsOneTabbedText) {
  EXPECT_EQ(ALAckAlarms(u"k", u"Hi", u"c", u"u", u"s"), 0);  // no alarm task runs
  std::u16string request;
  SetAlarmAckHandler([&](std::u16string_view text) {
    request = text;
    return 3;
  });
  EXPECT_EQ(ALAckAlarms(u"k1,k2", u"Hi", u"by\thand", u"anna", u"PANEL"), 1);
  // A TAB inside a text would shift the later columns.
  EXPECT_EQ(request, u"k1,k2\tHi\tby hand\tanna\tPANEL");
  SetAlarmAckHandler([](std::u16string_view) { return 0; });
  EXPECT_EQ(ALAckAlarms(u"k", u"", u"", u"", u""), 0);
  SetAlarmAckHandler({});
  EXPECT_EQ(ALAckAlarms(u"k", u"", u"", u"", u""), 0);
}

}  // namespace
}  // namespace zorvik
