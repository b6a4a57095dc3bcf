// Task message queues: every task registers once and gets a task id that names its queue.
// Contract:
// - A post is a short enqueue under the queue's own lock. Tasks take their messages on their
//   own cycle; nothing is signalled, unless the task gave its queue a wake event
//   (CVSetMessageWake): then every queued message sets that event, so the task's sleep ends.
// - Each queue is first in, first out for the messages of one poster.
// - A queue whose task has ended refuses posts until a task registers on that id again. The
//   end of a task also removes every record armed for it (CVPrepareEvent), so a later task on
//   the same id receives nothing of it.
// - Every queue is bounded ([TaskQueues] MaxMessages of the core settings, read when the
//   library starts): a post to a full queue is refused and counted, and the first refusal of
//   a burst (until a post gets through again) writes one log line naming the task and the
//   count so far.
// - A write-state message (kWriteStateMessage, math_value.h) that waits owns its record: the
//   removers free it, a taker becomes its owner.
// - Every operation is safe from any thread. A bad task id is a failure and a log line.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace zorvik {

class Event;

// One task message. `sourceTask` is -1 unless the core library posted the message for a tag
// change, where it is the id of the writing task and `detail` the changed field (0: value).
struct TaskMessage {
  std::int16_t targetTask = -1;
  std::int16_t sourceTask = -1;
  std::uint32_t messageId = 0;
  std::uint16_t wParam = 0;
  std::intptr_t lParam = 0;
  std::uint16_t priority = 0;
  std::uint16_t flags = 0;
  std::intptr_t senderWindow = 0;
  std::uint32_t detail = 0;
  std::uint32_t extra = 0;

  friend bool operator==(const TaskMessage&, const TaskMessage&) = default;
};

// The fields by which CVFindMessage tells that "the same" message already waits: those the
// poster chooses, not the source and detail that a tag change fills in. Two write-state
// messages with records are the same when their records name the same line (identity word).
bool IsSameRequest(const TaskMessage& a, const TaskMessage& b);

inline constexpr int kMaxTasks = 1024;
// The priority of the work a task asks of itself at leisure (idle reads); messages of a lower
// number are taken ahead of it by CVGetMessageByPriority.
inline constexpr std::uint16_t kBackgroundPriority = 999;

// The task id (0 or more) that names the task's queue from now on; -1 when no id is free or
// the library is not running.
int CVTaskInit(std::u16string_view taskName, std::intptr_t taskWindow, std::uint32_t threadId);
// Empties and closes the task's queue and removes the records armed for it. Nonzero on success.
int CVTaskEnd(int taskId);

// Fill a record; the source is -1 and detail, extra and flags are 0 unless given.
void CVMakeMessage(TaskMessage& record, int targetTask, std::uint32_t messageId,
                   std::uint16_t wParam, std::intptr_t lParam, int priority,
                   std::intptr_t senderWindow);
void CVMakeMessageEx(TaskMessage& record, int targetTask, std::uint32_t messageId,
                     std::uint16_t wParam, std::intptr_t lParam, int priority,
                     std::intptr_t senderWindow, std::uint32_t detail, std::uint32_t extra = 0,
                     std::uint16_t flags = 0);

// Every message queued for the running task `taskId` from now on sets `wake` (null: none),
// until the task ends. Nonzero when set.
int CVSetMessageWake(int taskId, std::shared_ptr<Event> wake);

// Posts a copy to targetTask, or to the record's own target when targetTask is -1.
// Nonzero when queued; a write-state record then belongs to the queue, else stays the caller's.
int CVGenerateMessage(const TaskMessage& record, int targetTask);
// Messages waiting; 0 for a bad id.
int CVGetNumMessages(int taskId);
// Takes the oldest message; nonzero when one was taken.
int CVGetMessage(TaskMessage& record, int taskId);
// Takes the oldest of the messages with the lowest priority number: 1 before 2 before the
// background; the same as CVGetMessage while only background messages wait.
int CVGetMessageByPriority(TaskMessage& record, int taskId);
// Nonzero when a message with the same target, id, wParam and lParam waits.
int CVFindMessage(const TaskMessage& record, int taskId);
// As CVFindMessage, leaving out the tag-change messages of writes by task `writerTask` (a
// task's own writes come back to it as changes, and are not requests).
int CVFindMessageNotFrom(const TaskMessage& record, int taskId, int writerTask);

// The removers answer the number of messages dropped, -1 for a bad task id.
int CVCleanMessageQueue(int taskId);
int CVCleanMessage(int taskId, std::uint32_t messageId);
// Drops the waiting messages whose lParam is `lParam`, so an object can be freed safely.
int CVDelMessagesInTaskLParam(int taskId, std::intptr_t lParam);

// Frees a message record that its owner allocated with `new` (a buffer without a pool of its
// own gives its messages back here). A write-state record it points to is not freed.
void CVFreeMessage(TaskMessage* message);

// The handling of a message that its task does not handle: it is dropped; the result is 0.
std::intptr_t CVDefaultTaskProc(std::intptr_t window, std::uint32_t messageId,
                                std::uint16_t wParam, std::intptr_t lParam);

}  // namespace zorvik
