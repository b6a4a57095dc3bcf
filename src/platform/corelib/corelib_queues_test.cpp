/*
 * Tests the per-task message queues of the core library through its free functions. The fixture
 * keeps a CoreLibrary running and registers two tasks, since the calls take a task id but no
 * library. Most tests post records with CVGenerateMessage, take them out singly, in batches or by
 * priority, and check order, counts and return values. Others cover wake events, searches that
 * skip one sender, the removers, the reuse of task ids and a full queue. A message counts as
 * waiting until it is taken, removed or its task ends, so several tests depend on the queue being
 * empty again before the next step.
 */
#include "platform/corelib/corelib_queues.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_queue_batch.h"
#include "platform/corelib/corelib_queue_clean.h"
#include "platform/corelib/math_value.h"
#include "platform/win/event.h"
#include "testing/captured_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Members are initialised in the order they are declared, so the library is running before the two
// CVTaskInit calls, and it is destroyed after everything declared below it. Moving a task id above
// it would register the task without a library.
class CoreLibraryQueues : public testing::Test {
 protected:
  // Builds a record with the background priority 999 unless told otherwise. The sender window is
  // fixed at 0x77, so a test can check that this field comes through the queue unchanged.
  static TaskMessage Make(int target, std::uint32_t id, std::uint16_t wParam, std::intptr_t lParam,
                          int priority = 999) {
    TaskMessage message;
    CVMakeMessage(message, target, id, wParam, lParam, priority, 0x77);
    return message;
  }

  CoreLibrary library;
  const int task = CVTaskInit(u"ALARM", 0x55, 10);
  const int other = CVTaskInit(u"TREND", 0, 11);
};

TEST_F(CoreLibraryQueues, MakeMessageFillsEveryField) {
  TaskMessage message;
  CVMakeMessageEx(message, 3, 1434, 0xFFFF, -2, 2, 0x99, 11, 12, 13);
  EXPECT_EQ(message.targetTask, 3);
  EXPECT_EQ(message.sourceTask, -1);
  EXPECT_EQ(message.messageId, 1434u);
  EXPECT_EQ(message.wParam, 0xFFFF);
  EXPECT_EQ(message.lParam, -2);
  EXPECT_EQ(message.priority, 2);
  EXPECT_EQ(message.senderWindow, 0x99);
  EXPECT_EQ(message.detail, 11u);
  EXPECT_EQ(message.extra, 12u);
  EXPECT_EQ(message.flags, 13);
  // The same record is filled again on purpose: detail held 11 and flags held 13, so the zeros
  // below show that the short form clears these fields and does not leave old contents behind.
  CVMakeMessage(message, 4, 1024, 1, 2, 999, 0);
  EXPECT_EQ(message.detail, 0u);
  EXPECT_EQ(message.flags, 0);
}

TEST_F(CoreLibraryQueues, MessagesOfACycleComeInOrder) {
  EXPECT_NE(task, other);
  // The index goes into both the id and wParam, so a swapped, lost or doubled message shows at
  // once. The ids run from 1024 to 1073.
  for (std::uint16_t i = 0; i < 50; ++i) ASSERT_EQ(CVGenerateMessage(Make(task, 1024 + i, i, i), task), 1);
  ASSERT_EQ(CVGenerateMessage(Make(other, 2000, 0, 0), -1), 1);  // -1: the record's target
  EXPECT_EQ(CVGetNumMessages(task), 50);
  EXPECT_EQ(CVGetNumMessages(other), 1);
  TaskMessage message;
  for (std::uint16_t i = 0; i < 50; ++i) {
    ASSERT_EQ(CVGetMessage(message, task), 1);
    EXPECT_EQ(message.messageId, 1024u + i);
    EXPECT_EQ(message.wParam, i);
    EXPECT_EQ(message.senderWindow, 0x77);
  }
  EXPECT_EQ(CVGetMessage(message, task), 0);
  // A post to another id than the record names goes there, retargeted.
  ASSERT_EQ(CVGenerateMessage(Make(other, 3000, 0, 0), task), 1);
  ASSERT_EQ(CVGetMessage(message, task), 1);
  EXPECT_EQ(message.targetTask, task);
}

TEST_F(CoreLibraryQueues, BatchesTakeTheOldestInOrderUpToTheirSize) {
  for (std::uint16_t i = 0; i < 7; ++i) ASSERT_EQ(CVGenerateMessage(Make(task, 1024 + i, i, i), task), 1);
  std::array<TaskMessage, 3> batch{};
  std::vector<std::uint32_t> ids;
  // Seven messages in batches of three come out as 3, 3 and 1; the final 0 is the answer of an
  // empty queue. The collected ids prove that the order also holds across batch borders.
  for (int expected : {3, 3, 1, 0}) {
    const int taken = CVGetMessages(batch.data(), static_cast<int>(batch.size()), task);
    ASSERT_EQ(taken, expected);
    for (int i = 0; i < taken; ++i) ids.push_back(batch[static_cast<std::size_t>(i)].messageId);
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1024, 1025, 1026, 1027, 1028, 1029, 1030}));
  ASSERT_EQ(CVGenerateMessage(Make(task, 1024, 0, 0), task), 1);
  // A batch size of 0 takes nothing and must leave the message waiting, which the count and the
  // last call confirm. A task id beyond the table answers 0, not the -1 that the removers give.
  EXPECT_EQ(CVGetMessages(batch.data(), 0, task), 0);
  EXPECT_EQ(CVGetNumMessages(task), 1);
  EXPECT_EQ(CVGetMessages(batch.data(), 3, kMaxTasks + 5), 0);
  EXPECT_EQ(CVGetMessages(batch.data(), 3, task), 1);
}

TEST_F(CoreLibraryQueues, AWakeEventIsSetByEveryQueuedMessageUntilTheTaskEnds) {
  // An auto-reset event is consumed by the wait that succeeds. So a true wait followed by a false
  // one shows that the event was set and then used up, and a timeout of 0 keeps the test from
  // blocking.
  auto wake = std::make_shared<Event>(Event::ResetKind::Auto, false);
  ASSERT_EQ(CVSetMessageWake(task, wake), 1);
  EXPECT_FALSE(wake->Wait(0));
  ASSERT_EQ(CVGenerateMessage(Make(task, 1024, 0, 0), task), 1);
  EXPECT_TRUE(wake->Wait(0));
  EXPECT_FALSE(wake->Wait(0));
  // Another task's messages leave it alone.
  ASSERT_EQ(CVGenerateMessage(Make(other, 1024, 0, 0), other), 1);
  EXPECT_FALSE(wake->Wait(0));
  // A null event detaches the wake, and posting still works without one. It is attached again
  // further down so that CVTaskEnd has a wake to let go of.
  ASSERT_EQ(CVSetMessageWake(task, nullptr), 1);
  ASSERT_EQ(CVGenerateMessage(Make(task, 1025, 0, 0), task), 1);
  EXPECT_FALSE(wake->Wait(0));
  ASSERT_EQ(CVSetMessageWake(task, wake), 1);
  ASSERT_EQ(CVTaskEnd(task), 1);
  EXPECT_EQ(CVGenerateMessage(Make(task, 1026, 0, 0), task), 0);
  EXPECT_EQ(CVSetMessageWake(task, wake), 0);
  // A task registered later on the same id starts without it.
  int reused = -1;
  // Ended ids are handed out again after the fresh ones are used up, so this keeps registering
  // tasks until the old id comes back. A negative answer means the table is full and ends the
  // loop, and the assertion below then fails.
  while ((reused = CVTaskInit(u"LATER", 0, 12)) >= 0 && reused != task) {
  }
  ASSERT_EQ(reused, task);
  ASSERT_EQ(CVGenerateMessage(Make(task, 1027, 0, 0), task), 1);
  EXPECT_FALSE(wake->Wait(0));
}

TEST_F(CoreLibraryQueues, FindMessageComparesTargetIdWParamAndLParam) {
  ASSERT_EQ(CVGenerateMessage(Make(task, 1026, 0, 0x10002), task), 1);
  EXPECT_EQ(CVFindMessage(Make(task, 1026, 0, 0x10002, 2), task), 1);  // priority differs: same request
  // Each of these probes changes one compared part against the queued request: lParam, wParam, id,
  // and last the queue that is searched. A single difference is enough for no match.
  EXPECT_EQ(CVFindMessage(Make(task, 1026, 0, 0x10003), task), 0);
  EXPECT_EQ(CVFindMessage(Make(task, 1026, 1, 0x10002), task), 0);
  EXPECT_EQ(CVFindMessage(Make(task, 1027, 0, 0x10002), task), 0);
  EXPECT_EQ(CVFindMessage(Make(task, 1026, 0, 0x10002), other), 0);
  TaskMessage taken;
  ASSERT_EQ(CVGetMessage(taken, task), 1);
  EXPECT_EQ(CVFindMessage(Make(task, 1026, 0, 0x10002), task), 0);
}

// A task asks whether a request from others waits among the echoes of its own writes. Every
// way a message leaves the queue must leave the echoes counted right: one of the writer's
// echoes taken by that way, a request from another task posted after it is still found.
TEST_F(CoreLibraryQueues, FindNotFromTheWriterSeesOthersRequestsAfterEveryWayAMessageLeaves) {
  constexpr int kWriter = 7;
  constexpr int kOther = 3;
  // Make leaves the source as CVMakeMessage sets it, so the sender is written in afterwards. The
  // probes below pass -1 here, because the sender to leave out is a separate argument of
  // CVFindMessageNotFrom.
  const auto from = [&](int source, std::uint32_t id, std::uint16_t wParam, int priority = 999) {
    TaskMessage message = Make(task, id, wParam, 0x10002, priority);
    message.sourceTask = static_cast<std::int16_t>(source);
    return message;
  };
  // The single takes answer 1 for a message and the batch take and removers answer a count, so one
  // check for 1 fits all the ways out of the queue.
  struct Case {
    const char* way;
    std::function<int()> takeTheEcho;  // the number of messages it removed
  };
  TaskMessage taken;
  std::array<TaskMessage, 4> batch;
  // The lambdas hold references to the record and the batch above, so both must be declared before
  // this table and live as long as it is used.
  const Case cases[] = {
      {"taken", [&] { return CVGetMessage(taken, task); }},
      {"taken in a batch", [&] { return CVGetMessages(batch.data(), static_cast<int>(batch.size()), task); }},
      {"taken by priority", [&] { return CVGetMessageByPriority(taken, task); }},
      {"cleaned by id", [&] { return CVCleanMessage(task, 1026); }},
      {"cleaned by lParam", [&] { return CVDelMessagesInTaskLParam(task, 0x10002); }},
      {"cleaned by a match", [&] { return CVCleanMessagesWhere(task, [](const TaskMessage&) { return true; }); }},
      {"the queue cleaned", [&] { return CVCleanMessageQueue(task); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    ASSERT_EQ(CVGenerateMessage(from(kWriter, 1026, 0), task), 1);
    EXPECT_EQ(CVFindMessageNotFrom(from(-1, 1026, 0), task, kWriter), 0) << "only the writer's own echo waits";
    EXPECT_EQ(CVFindMessage(from(-1, 1026, 0), task), 1);
    ASSERT_EQ(c.takeTheEcho(), 1);
    // This request differs from the echo in wParam, so it can't be mistaken for a leftover of the
    // echo. Leaving out the writer finds it; leaving out its own sender finds nothing.
    ASSERT_EQ(CVGenerateMessage(from(kOther, 1026, 1), task), 1);
    EXPECT_EQ(CVFindMessageNotFrom(from(-1, 1026, 1), task, kWriter), 1);
    EXPECT_EQ(CVFindMessageNotFrom(from(-1, 1026, 1), task, kOther), 0);
    // Among echoes of the writer's, before and after.
    ASSERT_EQ(CVGenerateMessage(from(kWriter, 1026, 1), task), 1);
    // wParam 2 exists only as an echo of the writer, here with priority 1 instead of 999. Leaving
    // out the writer must therefore give 0 and leaving out the other task 1, whatever the
    // priority.
    ASSERT_EQ(CVGenerateMessage(from(kWriter, 1026, 2, 1), task), 1);
    EXPECT_EQ(CVFindMessageNotFrom(from(-1, 1026, 1), task, kWriter), 1);
    EXPECT_EQ(CVFindMessageNotFrom(from(-1, 1026, 2), task, kWriter), 0);
    EXPECT_EQ(CVFindMessageNotFrom(from(-1, 1026, 2), task, kOther), 1);
    // One request and two echoes make 3. Emptying the queue here also gives the next row a clean
    // start.
    EXPECT_EQ(CVCleanMessageQueue(task), 3);
    EXPECT_EQ(CVFindMessageNotFrom(from(-1, 1026, 1), task, kWriter), 0);
  }
  // Sources outside the range of a message's source are no message's.
  ASSERT_EQ(CVGenerateMessage(from(kWriter, 1026, 0), task), 1);
  // 1 << 20 is 1048576, which does not fit the 16-bit source field, so it leaves out no message
  // and the echo from task 7 is found.
  EXPECT_EQ(CVFindMessageNotFrom(from(-1, 1026, 0), task, 1 << 20), 1);
  EXPECT_EQ(CVFindMessageNotFrom(from(-1, 1026, 0), task, -1), 1);
}

TEST_F(CoreLibraryQueues, RemoversDropTheMatchingMessagesOnly) {
  int objectA = 0, objectB = 0;
  const std::intptr_t a = reinterpret_cast<std::intptr_t>(&objectA);
  const std::intptr_t b = reinterpret_cast<std::intptr_t>(&objectB);
  // Four ids for two objects make eight messages. Removing those of the first object leaves four,
  // removing id 1032 leaves two, and both of these are id 1024 for the second object.
  for (std::uint32_t id : {1024u, 1032u, 1024u, 1032u}) {
    CVGenerateMessage(Make(task, id, 0, a), task);
    CVGenerateMessage(Make(task, id, 0, b), task);
  }
  EXPECT_EQ(CVDelMessagesInTaskLParam(task, a), 4);
  EXPECT_EQ(CVCleanMessage(task, 1032), 2);
  EXPECT_EQ(CVGetNumMessages(task), 2);
  TaskMessage message;
  ASSERT_EQ(CVGetMessage(message, task), 1);
  EXPECT_EQ(message.lParam, b);
  EXPECT_EQ(message.messageId, 1024u);
  EXPECT_EQ(CVCleanMessageQueue(task), 1);
  EXPECT_EQ(CVGetNumMessages(task), 0);
  // An id without a task answers -1, which keeps it apart from 0, the count when nothing matched.
  EXPECT_EQ(CVCleanMessageQueue(4000), -1);
  EXPECT_EQ(CVDelMessagesInTaskLParam(-1, a), -1);
  // A picked write-state message frees its record (the sanitizer sees a leak otherwise).
  CVGenerateMessage(Make(task, 1024, 1, 0), task);
  CVGenerateMessage(Make(task, kWriteStateMessage, 0xFFFF, reinterpret_cast<std::intptr_t>(new WriteStateRecord)), task);
  CVGenerateMessage(Make(task, 1024, 2, 0), task);
  EXPECT_EQ(CVCleanMessagesWhere(task, [](const TaskMessage& m) { return m.wParam != 2; }), 2);
  ASSERT_EQ(CVGetMessage(message, task), 1);
  EXPECT_EQ(message.wParam, 2);
  EXPECT_EQ(CVCleanMessagesWhere(-1, [](const TaskMessage&) { return true; }), -1);
  EXPECT_EQ(CVDefaultTaskProc(0, 1078, 1, 2), 0);
}

// Each row: the priorities posted in order (wParam = position), then the positions taken.
TEST_F(CoreLibraryQueues, APriorityTakeGivesTheLowestNumberFirstAndKeepsOrderWithinAPriority) {
  struct Case {
    const char* name;
    std::vector<int> posted;
    std::vector<int> taken;
  };
  // In the third row the priorities are 2, 999, 1, 2, 1. The two with priority 1 at positions 2
  // and 4 come first, then positions 0 and 3 with priority 2, and position 1 with 999 last.
  const Case cases[] = {
      {"background only: as posted", {999, 999, 999}, {0, 1, 2}},
      {"writes ahead of reads", {999, 999, 2, 999, 2}, {2, 4, 0, 1, 3}},
      {"1 before 2", {2, 999, 1, 2, 1}, {2, 4, 0, 3, 1}},
      {"a lone write at the back", {999, 999, 999, 999, 999, 999, 2}, {6, 0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < c.posted.size(); ++i)
      ASSERT_EQ(CVGenerateMessage(Make(task, 1024, static_cast<std::uint16_t>(i), 0, c.posted[i]), task), 1);
    std::vector<int> taken;
    TaskMessage message;
    while (CVGetMessageByPriority(message, task) != 0) taken.push_back(message.wParam);
    EXPECT_EQ(taken, c.taken);
  }
  // What the removers drop no longer counts: the background then comes in its order.
  CVGenerateMessage(Make(task, 1024, 0, 0), task);
  // The one urgent message is removed before any take. If the queue still counted it, the next
  // priority take could look for a message that is gone instead of giving the oldest background
  // one, wParam 0.
  CVGenerateMessage(Make(task, 1026, 1, 0, 2), task);
  CVGenerateMessage(Make(task, 1024, 2, 0), task);
  EXPECT_EQ(CVCleanMessage(task, 1026), 1);
  TaskMessage message;
  ASSERT_EQ(CVGetMessageByPriority(message, task), 1);
  EXPECT_EQ(message.wParam, 0);
  EXPECT_EQ(CVCleanMessageQueue(task), 1);
  CVGenerateMessage(Make(task, 1024, 5, 0), task);
  ASSERT_EQ(CVGetMessageByPriority(message, task), 1);
  EXPECT_EQ(message.wParam, 5);
  EXPECT_EQ(CVGetMessageByPriority(message, 4000), 0);
}

TEST_F(CoreLibraryQueues, AnEndedTaskRefusesPostsAndItsIdIsNotReusedWhileFreshOnesRemain) {
  ASSERT_EQ(CVGenerateMessage(Make(task, 1024, 0, 0), task), 1);
  // Ending the task discards what was waiting. After that a post, and also a second end, answer 0.
  ASSERT_EQ(CVTaskEnd(task), 1);
  EXPECT_EQ(CVGetNumMessages(task), 0);
  EXPECT_EQ(CVGenerateMessage(Make(task, 1024, 0, 0), task), 0);
  EXPECT_EQ(CVTaskEnd(task), 0);
  EXPECT_EQ(CVGenerateMessage(Make(999, 1024, 0, 0), 999), 0);
  // Target -1 means the record's own target, here -5, which is no task either, so the post is
  // refused.
  EXPECT_EQ(CVGenerateMessage(Make(-5, 1024, 0, 0), -1), 0);
  const int again = CVTaskInit(u"ALARM", 0x55, 12);
  EXPECT_GE(again, 0);
  EXPECT_NE(again, task);
  EXPECT_EQ(CVGenerateMessage(Make(again, 1024, 0, 0), again), 1);
}

TEST_F(CoreLibraryQueues, IdsOfEndedTasksAreReusedOnceAllAreTaken) {
  std::vector<int> ids{task, other};
  // Registers until the table is full. The list starts with the two tasks of the fixture, so its
  // size must come to exactly kMaxTasks.
  for (int id; (id = CVTaskInit(u"T", 0, 0)) >= 0;) ids.push_back(id);
  EXPECT_EQ(static_cast<int>(ids.size()), kMaxTasks);
  ASSERT_EQ(CVTaskEnd(ids[100]), 1);
  // The id just freed is the single one left, so it must be the answer; the registration after it
  // finds none and gives -1.
  EXPECT_EQ(CVTaskInit(u"T", 0, 0), ids[100]);
  EXPECT_EQ(CVTaskInit(u"T", 0, 0), -1);
}

TEST(CoreLibraryQueueBounds, AFullQueueDropsWithACounterAndOneLogLinePerBurst) {
  CoreLibrary library;
  library.Queues().SetCapacity(3);
  const int task = CVTaskInit(u"SLOWTASK", 0, 1);
  test::CapturedLog log;
  TaskMessage message;
  CVMakeMessage(message, task, 1024, 0, 0, 999, 0);
  auto burst = [&](int posts) {
    int queued = 0;
    for (int i = 0; i < posts; ++i) queued += CVGenerateMessage(message, task);
    return queued;
  };
  // Of ten posts three fit and seven are dropped. The log line is written at the first drop of the
  // burst, which is why it says 1 and not 7.
  EXPECT_EQ(burst(10), 3);
  EXPECT_EQ(library.Queues().Find(task)->Drops(), 7u);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Has({u"SLOWTASK", u"full", u"1 dropped"})) << Utf16ToUtf8(log.Text());
  EXPECT_EQ(burst(5), 0);
  EXPECT_EQ(log.Lines().size(), 1u) << "one line for the whole burst";
  TaskMessage taken;
  ASSERT_EQ(CVGetMessage(taken, task), 1);
  // The five drops before brought the count to 12. One of these three posts takes the freed place
  // and the next two are dropped, making 14; the new line is written at the first of them and says
  // 13.
  EXPECT_EQ(burst(3), 1);  // a post gets through: the burst ended, the next one is reported
  EXPECT_EQ(library.Queues().Find(task)->Drops(), 14u);
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_TRUE(log.Has({u"SLOWTASK", u"13 dropped"})) << Utf16ToUtf8(log.Text());

  // Tag changes to a full queue are dropped the same way, and a full queue frees the
  // write-state copies it refuses.
  library.LoadTagList(ParseTagList(u"Level Real\n"));
  TagAddressKey level;
  ASSERT_EQ(DBGetVar(level, u"Level"), 1);
  WriteStateRecord armed;
  CVMakeMessage(message, task, kWriteStateMessage, 0, reinterpret_cast<std::intptr_t>(&armed), 2, 0);
  ASSERT_EQ(CVPrepareEvent(1, level, message, 0), 1);
  // The write itself succeeds although its notice finds no room: the drop count goes from 14 to 15
  // and the three waiting messages stay.
  ASSERT_EQ(CVWriteDouble(level, 1, -1), 1);
  EXPECT_EQ(library.Queues().Find(task)->Drops(), 15u);
  EXPECT_EQ(CVGetNumMessages(task), 3);
}

}  // namespace
}  // namespace zorvik
