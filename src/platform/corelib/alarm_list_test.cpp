/*
 * Checks the AL* calls against a CoreLibrary built afresh in each test, so each begins with an
 * empty list and positions count from 0. The plain cases add, look up and remove a handful of
 * records with known answers. Two longer ones drive the list with a repeatable number sequence and
 * compare it with a simple model: a walk over the items, or a plain row of messages. The last sets
 * a writer against a reader thread, where AlarmListLock keeps an item whole while it is read.
 */
#include "platform/corelib/alarm_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/corelib/alarm_event_engine.h"
#include "platform/corelib/core_library.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

CAlarmRecord Item(std::u16string_view message, std::int32_t sourceKind = kAlarmSourceTag) {
  CAlarmRecord record;
  record.Message = message;
  record.SourceKind = sourceKind;
  return record;
}

TEST(AlarmList, ItemsAreOwnedCopiesByPositionAndKey) {
  CoreLibrary library;
  CAlarmRecord mine = Item(u"Level high");
  ASSERT_EQ(ALAddAlarmItem(u"5:0:0:2", mine), 0);
  // Altering the caller's record after the add would show up in the check of position 0 below if
  // the list kept a reference instead of a copy.
  mine.Message = u"changed after the add";
  ASSERT_EQ(ALAddAlarmItem(u"6:0:0:1", Item(u"Pressure")), 1);
  ASSERT_EQ(ALAddAlarmItem(u"5:0:0:2", Item(u"Level high again")), 2);
  EXPECT_EQ(ALGetListAlarmSize(), 3);

  CAlarmRecord* first = ALGetAlarmItem(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Message.view(), u"Level high");
  EXPECT_EQ(first->KeyText.view(), u"5:0:0:2");
  EXPECT_EQ(ALGetAlarmItemByKey(u"5:0:0:2")->Message.view(), u"Level high again") << "the newest of a key";
  EXPECT_EQ(ALGetAlarmItem(3), nullptr);
  EXPECT_EQ(ALGetAlarmItem(-1), nullptr);
  EXPECT_EQ(ALGetAlarmItemByKey(u"7:0:0:1"), nullptr);

  // The key stands at positions 0 and 2; removal by key takes the newest, position 2, so the
  // lookup falls back to the one at position 0.
  ASSERT_EQ(ALRemoveAlarmItemByKey(u"5:0:0:2"), 1);
  EXPECT_EQ(ALGetAlarmItemByKey(u"5:0:0:2")->Message.view(), u"Level high") << "the older one is found again";
  ASSERT_EQ(ALRemoveAlarmItem(0), 1);
  EXPECT_EQ(ALGetAlarmItemByKey(u"5:0:0:2"), nullptr);
  EXPECT_EQ(ALGetAlarmItem(0)->Message.view(), u"Pressure") << "positions close up";
  // One item is left, so position 1 equals the count and is already out of range.
  EXPECT_EQ(ALRemoveAlarmItem(1), 0);
  EXPECT_EQ(ALRemoveAlarmItemByKey(u"none"), 0);

  CAlarmRecord copy;
  ASSERT_EQ(ALGetAlarmItemSafe(0, copy), 1);
  EXPECT_EQ(copy.Message.view(), u"Pressure");
  EXPECT_EQ(ALGetAlarmItemSafe(1, copy), 0);

  const std::uint64_t before = ALGetAlarmChanges();
  ALSetAlarmChanged();
  EXPECT_EQ(ALGetAlarmChanges(), before + 1);
}

TEST(AlarmList, OpcItemsGoTogetherWithTheirAcknowledgements) {
  CoreLibrary library;
  ALAddAlarmItem(u"opc1", Item(u"a", kAlarmSourceOpc));
  ALAddAlarmItem(u"tag", Item(u"b"));
  ALAddAlarmItem(u"opc2", Item(u"c", kAlarmSourceOpc));
  ALAddAlarmItem(u"drv", Item(u"d", kAlarmSourceDriver));
  ASSERT_EQ(ALEnqueueOpcAlarmAck(u"opc1", u"seen"), 1);
  // One size is passed for both buffers, so each must have room for that many characters.
  char16_t key[16] = {};
  char16_t comment[16] = {};
  ASSERT_EQ(ALDequeueOpcAlarmAck(key, comment, 16), 1);
  EXPECT_EQ(std::u16string(key), u"opc1");
  EXPECT_EQ(std::u16string(comment), u"seen");
  // This acknowledgement is queued only to be thrown away: the removal below must empty the queue
  // as well as take the two OPC items, leaving the tag and driver items listed.
  ASSERT_EQ(ALEnqueueOpcAlarmAck(u"opc2", u""), 1);
  EXPECT_EQ(ALRemoveAllOPCAlarmEvent(), 2);
  EXPECT_EQ(ALGetListAlarmSize(), 2);
  EXPECT_EQ(ALDequeueOpcAlarmAck(key, comment, 16), 0) << "waiting acknowledgements go with them";
}

TEST(AlarmList, GroupRecordsAreMadeBySetAndResetByInit) {
  CoreLibrary library;
  EXPECT_EQ(ALGetGroup(2), nullptr);
  CAlarmGroupRecord* group = ALSetGroup(2);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(ALGetGroup(2), group);
  ASSERT_EQ(ALSetGroupName(2, u"Boilers"), 1);
  group->ColoursOn = 1;
  group->FirstColours[CAlarmGroupRecord::kActive] = 0xFF;
  EXPECT_EQ(ALGetGroup(2)->Name(), u"Boilers");
  // The reset works in place: the pointer got from ALSetGroup is still the group's record
  // afterwards, which the checks below read through.
  ALInitAlarmGroup(group);
  EXPECT_EQ(group->Name(), u"");
  EXPECT_EQ(group->ColoursOn.load(), 0u);
  EXPECT_EQ(group->FirstColours[CAlarmGroupRecord::kActive].load(), 0u);
  // 0 and 4096 lie just outside the valid group numbers 1 to 4095.
  EXPECT_EQ(ALSetGroup(0), nullptr);
  EXPECT_EQ(ALSetGroup(4096), nullptr);
}

TEST(AlarmList, ExternalAlarmsQueueUpToTheirBoundAndCountDrops) {
  CoreLibrary library;
  library.Alarms().External().SetCapacity(2);
  EXPECT_EQ(ALEnqueueExternalAlarm(Item(u"one", kAlarmSourceDriver)), 1);
  EXPECT_EQ(ALEnqueueExternalAlarm(Item(u"two", kAlarmSourceDriver)), 1);
  EXPECT_EQ(ALEnqueueExternalAlarm(Item(u"three", kAlarmSourceDriver)), 0);
  EXPECT_EQ(ALEnqueueExternalAlarm(Item(u"four", kAlarmSourceDriver)), 0);
  // With room for two, "three" and "four" are both refused, and each refusal counts, not just the
  // first of the burst.
  EXPECT_EQ(library.Alarms().External().Drops(), 2u);
  CAlarmRecord taken;
  ASSERT_EQ(ALDequeueExternalAlarm(taken), 1);
  EXPECT_EQ(taken.Message.view(), u"one");
  // Taking "one" freed a single place, so "five" gets in behind "two"; the two dequeues that
  // follow yield "two" and then "five".
  EXPECT_EQ(ALEnqueueExternalAlarm(Item(u"five", kAlarmSourceDriver)), 1);
  ASSERT_EQ(ALDequeueExternalAlarm(taken), 1);
  ASSERT_EQ(ALDequeueExternalAlarm(taken), 1);
  EXPECT_EQ(taken.Message.view(), u"five");
  EXPECT_EQ(ALDequeueExternalAlarm(taken), 0);

  // A queue that grows while its oldest record is not at the front keeps the order.
  library.Alarms().External().SetCapacity(10);
  std::vector<std::u16string> expected;
  // One record leaves after each third add, so the queue peaks at 9 (12 adds less 3 taken) and
  // stays under the capacity of 10. r0 to r3 are taken inside the loop; r4 to r11 remain for the
  // drain below.
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(ALEnqueueExternalAlarm(Item(FormatWide(u"r%d", i), kAlarmSourceDriver)), 1);
    expected.push_back(FormatWide(u"r%d", i));
    if (i % 3 == 2) {
      ASSERT_EQ(ALDequeueExternalAlarm(taken), 1);
      EXPECT_EQ(taken.Message.view(), expected.front());
      expected.erase(expected.begin());
    }
  }
  for (const std::u16string& message : expected) {
    ASSERT_EQ(ALDequeueExternalAlarm(taken), 1);
    EXPECT_EQ(taken.Message.view(), message);
  }
  EXPECT_EQ(ALDequeueExternalAlarm(taken), 0);
}

// The walk from the first item to the last that the choice stands for: before an
// unacknowledged item is seen every item of at least the best priority so far is taken; the
// first unacknowledged one is taken whatever its priority, then only unacknowledged ones of at
// least the best priority.
int WalkForLastAlarm() {
  int chosen = -1;
  std::uint32_t best = 0;
  bool unacknowledgedSeen = false;
  // Items are read without AlarmListLock, which is fine only because the tests that call this
  // start no second thread.
  for (int position = 0; position < ALGetListAlarmSize(); ++position) {
    const CAlarmRecord* item = ALGetAlarmItem(position);
    const std::uint32_t priority = item->Flags.Priority();
    const bool unacknowledged = item->Flags.Unacknowledged() != 0;
    // Example, as (unacknowledged, priority): (0,3), (1,1), (0,3), (1,1). Position 0 is taken
    // first; position 1 replaces it despite its lower priority; position 2 is skipped as
    // acknowledged; position 3 ties with the best and wins as the later one. The answer is 3.
    if (!unacknowledgedSeen && unacknowledged)
      unacknowledgedSeen = true;
    else if (chosen >= 0 && (priority < best || (unacknowledgedSeen && !unacknowledged)))
      continue;
    chosen = position;
    best = priority;
  }
  return chosen;
}

// Adds, removals, acknowledgements in place and told rises of rank, in a fixed pseudo-random
// order: the ranked choice is always the walk's.
TEST(AlarmList, TheLastAlarmChoiceIsTheWalksAfterEveryChange) {
  CoreLibrary library;
  EXPECT_EQ(ALChooseLastAlarm(), -1);
  // A fixed seed repeats the same steps on every run, so a reported step number can be reproduced.
  // The upper 16 bits are used because the low bits of such a generator repeat after short
  // periods.
  std::uint32_t seed = 12345;
  const auto next = [&seed](std::uint32_t range) {
    seed = seed * 1103515245U + 12345U;
    return (seed >> 16) % range;
  };
  for (int step = 0; step < 3000; ++step) {
    const int count = ALGetListAlarmSize();
    const std::uint32_t what = next(10);
    // Of ten draws, 0 to 3 add, 4 and 5 remove, 6 and 7 acknowledge, 8 and 9 raise. An empty list
    // must add whatever was drawn, since the branches below would otherwise take a remainder by a
    // count of 0.
    if (count == 0 || what < 4) {
      CAlarmRecord record = Item(u"item");
      record.Flags.SetPriority(next(4));
      record.Flags.SetUnacknowledged(next(2));
      // Only 40 different keys are used, so several items often share one and the lookup by key
      // has to pick the newest.
      ALAddAlarmItem(FormatWide(u"K%d", static_cast<int>(next(40))), record);
    } else if (what < 6) {
      ALRemoveAlarmItem(static_cast<int>(next(static_cast<std::uint32_t>(count))));
    } else if (what < 8) {
      // The rank falls here without ALRerankAlarmItem, as the contract allows; the next choice has
      // to notice the outdated rank by itself.
      ALGetAlarmItem(static_cast<int>(next(static_cast<std::uint32_t>(count))))->Flags.SetUnacknowledged(0);
    } else {
      const std::u16string key = FormatWide(u"K%d", static_cast<int>(next(40)));
      if (CAlarmRecord* item = ALGetAlarmItemByKey(key)) {
        item->Flags.SetUnacknowledged(1);
        item->Flags.SetPriority(item->Flags.Priority() + next(3));
        // Required before the next choice: the item may have risen above the rank it was last
        // listed with.
        ALRerankAlarmItem(key);
      }
    }
    ASSERT_EQ(ALChooseLastAlarm(), WalkForLastAlarm()) << "step " << step;
  }
}

// Many removals from a long list, by position and by key: positions, keys and the last-alarm
// choice always agree with a plain row of the items, before and after the list drops the
// slots its removals left.
TEST(AlarmList, LongRunsOfRemovalsKeepPositionsAndKeys) {
  CoreLibrary library;
  std::vector<std::u16string> row;  // the messages by position; the key is "K" + message
  std::uint32_t seed = 777;
  const auto next = [&seed](std::uint32_t range) {
    seed = seed * 1103515245U + 12345U;
    return (seed >> 16) % range;
  };
  // A failed ASSERT inside this lambda leaves only the lambda, not the test, so the caller carries
  // on after it.
  const auto expectRow = [&](const char* when) {
    ASSERT_EQ(ALGetListAlarmSize(), static_cast<int>(row.size())) << when;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const CAlarmRecord* item = ALGetAlarmItem(static_cast<int>(i));
      ASSERT_NE(item, nullptr) << when << " " << i;
      ASSERT_EQ(item->Message.view(), row[i]) << when << " " << i;
      // Compares pointers, not texts. That works because each key is used once here, so position
      // and key must lead to the same object.
      ASSERT_EQ(ALGetAlarmItemByKey(u"K" + row[i]), item) << when << " " << i;
    }
    EXPECT_EQ(ALGetAlarmItem(static_cast<int>(row.size())), nullptr);
    EXPECT_EQ(ALChooseLastAlarm(), WalkForLastAlarm()) << when;
  };
  // Keeps counting through the three rounds, so no message, and hence no key, is ever used twice.
  int added = 0;
  // The row goes from 2000 to 100 items, then 600 to 50, then 350. The first two rounds remove far
  // more than half of what is listed, so retired slots come to outnumber live ones; the last adds
  // to a list that has been through that.
  for (const auto& [adds, removals] : {std::pair{2000, 1900}, std::pair{500, 550}, std::pair{300, 0}}) {
    for (int i = 0; i < adds; ++i) {
      CAlarmRecord record = Item(FormatWide(u"%d", added++));
      record.Flags.SetPriority(next(50));
      record.Flags.SetUnacknowledged(next(2));
      ASSERT_EQ(ALAddAlarmItem(u"K" + std::u16string(record.Message.view()), record), static_cast<int>(row.size()));
      row.emplace_back(record.Message.view());
    }
    expectRow("after the adds");
    // The row still holds at least 51 items whenever a position is drawn, so the range given to
    // next is never 0. The read at another place moves the list's remembered read position, which
    // the removal after it must not leave wrong.
    for (int i = 0; i < removals; ++i) {
      const auto position = static_cast<std::size_t>(next(static_cast<std::uint32_t>(row.size())));
      // A read at a random place between removals, then the removal by position or key.
      ASSERT_EQ(ALGetAlarmItem(static_cast<int>(next(static_cast<std::uint32_t>(row.size()))))->KeyText.view()[0], u'K');
      if (i % 2 == 0)
        ASSERT_EQ(ALRemoveAlarmItem(static_cast<int>(position)), 1);
      else
        ASSERT_EQ(ALRemoveAlarmItemByKey(u"K" + row[position]), 1);
      row.erase(row.begin() + static_cast<std::ptrdiff_t>(position));
      // A full comparison walks the whole list, so it is made only at every 97th removal.
      if (i % 97 == 0) expectRow("during the removals");
    }
    expectRow("after the removals");
  }
}

TEST(AlarmList, MessageAndSelectionOfARecord) {
  CAlarmRecord record;
  ALSetAlrItemMessage(record, std::u16string(100, u'x'));
  record.SetSelection(u"SEL");
  ALFreeMessageAndSelection(record);
  EXPECT_EQ(record.Message.view(), u"");
  EXPECT_EQ(record.GetSelection(), u"");
}

// The alarm task adds, changes in place and removes; another thread reads the whole list
// under the list's lock and must always see items whole.
TEST(AlarmListConcurrency, AReaderUnderTheLockSeesWholeItems) {
  CoreLibrary library;
  constexpr int kRounds = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      // Held for the whole pass, so the size tested by the loop and the items behind it cannot
      // change midway. The AL* calls inside take the lock again, which works because it is
      // recursive.
      AlarmListLock lock;
      for (int position = 0; position < ALGetListAlarmSize(); ++position) {
        const CAlarmRecord* item = ALGetAlarmItem(position);
        ASSERT_NE(item, nullptr);
        // Every item's value and message are changed together by the writer.
        EXPECT_EQ(item->Message.view(), FormatWide(u"%d", static_cast<int>(item->Value)));
      }
      CAlarmRecord copy;
      if (ALGetAlarmItemSafe(0, copy) != 0) {
        EXPECT_EQ(copy.Message.view(), FormatWide(u"%d", static_cast<int>(copy.Value)));
      }
      reads.fetch_add(1);
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    // Value and message agree before the add, so the reader finds the new item consistent even
    // before the change below.
    CAlarmRecord record;
    record.Value = round;
    record.Message = FormatWide(u"%d", round);
    ALAddAlarmItem(FormatWide(u"%d", round % 50), record);
    {
      // Both assignments must fall under one lock: released between them, the reader could meet
      // the new value beside the old message.
      AlarmListLock lock;
      CAlarmRecord* item = ALGetAlarmItemByKey(FormatWide(u"%d", round % 50));
      item->Value = round + 1;
      item->Message = FormatWide(u"%d", round + 1);
    }
    // At 41 items one is removed, at a position from 0 to 39, so the list holds at most 40 between
    // rounds while items leave from different places.
    if (ALGetListAlarmSize() > 40) ALRemoveAlarmItem(round % 40);
  }
  // The reader must have read at least once after the writes.
  const int seen = reads.load();
  while (reads.load() < seen + 1) std::this_thread::yield();
  // The reader tests the flag only between passes and finishes the current one. It must be joined
  // before the test ends, because it uses the library and the counters by reference.
  done = true;
  reader.join();
}

}  // namespace
}  // namespace zorvik
