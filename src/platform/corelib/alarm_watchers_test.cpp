/*
 * Adds alarms through the alarm list and checks what each registered watcher can take out, by
 * group, order and capacity.
 */
#include "platform/corelib/alarm_watchers.h"

#include <gtest/gtest.h>

#include "platform/corelib/alarm_list.h"
#include "platform/corelib/core_library.h"

namespace zorvik {
namespace {

CAlarmRecord Alarm(std::uint16_t group, std::u16string_view message) {
  CAlarmRecord record;
  record.Group = group;
  record.Message = message;
  return record;
}

TEST(AlarmWatchers, EachWatcherGetsItsGroupsAddsInOrderWithinItsBound) {
  CoreLibrary library;
  std::int32_t all = 0;
  std::int32_t second = 0;
  // `all` takes every group but has room for two records, so it keeps the first two of three.
  // `second` takes group 2 only, so it skips the first alarm and gets the other two.
  ASSERT_EQ(ALWatcherRegister(all, 0, 2), 1);
  ASSERT_EQ(ALWatcherRegister(second, 2, 8), 1);
  EXPECT_NE(all, second);
  ALAddAlarmItem(u"a", Alarm(1, u"first"));
  ALAddAlarmItem(u"b", Alarm(2, u"second"));
  ALAddAlarmItem(u"c", Alarm(2, u"third"));  // past the bound of `all`: dropped and counted
  CAlarmRecord taken;
  ASSERT_EQ(ALWatcherDequeueAlarm(all, taken), 1);
  EXPECT_EQ(taken.Message.view(), u"first");
  ASSERT_EQ(ALWatcherDequeueAlarm(all, taken), 1);
  EXPECT_EQ(taken.Message.view(), u"second");
  // A full queue drops the newcomer, not its oldest record, so nothing is left after two takes.
  EXPECT_EQ(ALWatcherDequeueAlarm(all, taken), 0);
  ASSERT_EQ(ALWatcherDequeueAlarm(second, taken), 1);
  EXPECT_EQ(taken.Message.view(), u"second");
  ASSERT_EQ(ALWatcherDequeueAlarm(second, taken), 1);
  EXPECT_EQ(taken.Message.view(), u"third");
  EXPECT_EQ(ALWatcherUnregister(all), 1);
  EXPECT_EQ(ALWatcherUnregister(all), 0);
  EXPECT_EQ(ALWatcherDequeueAlarm(all, taken), 0);
  // The registry is static and outlives `library`, so a watcher left behind would still count
  // towards the limit in later tests.
  EXPECT_EQ(ALWatcherUnregister(second), 1);
}

}  // namespace
}  // namespace zorvik
