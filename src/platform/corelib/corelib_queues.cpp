/*
 * Carries the task-message calls to the queues held by the running core library. A task gets its
 * id from CVTaskInit, posters fill a record and hand it to CVGenerateMessage, and the task takes
 * it on its own cycle, until CVTaskEnd closes the queue. The calls on an existing queue go through
 * QueueOf, which logs a bad id under the caller's name; the caller then turns the null into its
 * own failure value, -1 for the removers and 0 for the others. Order, bounds and locking are left
 * to MessageQueue.
 */
#include "platform/corelib/corelib_queues.h"

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_queue_batch.h"
#include "platform/corelib/corelib_queue_clean.h"
#include "platform/corelib/math_value.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// The open-or-ended queue of a task id; null (logged) for a bad id.
MessageQueue* QueueOf(int taskId, std::u16string_view operation) {
  CoreLibrary* library = RunningCoreLibrary(operation);
  if (library == nullptr) return nullptr;
  MessageQueue* queue = library->Queues().Find(taskId);
  if (queue == nullptr)
    LogLine(LogLevel::Warning, FormatWide(u"%s: task id %d is not registered", operation, taskId));
  return queue;
}

}  // namespace

// Write-state messages carry their record through lParam, so two requests for one line can differ
// in lParam and still be the same; the identity words decide then. If either message has no
// record, the plain lParam values are compared. Priority, flags and sender do not count.
bool IsSameRequest(const TaskMessage& a, const TaskMessage& b) {
  if (a.targetTask != b.targetTask || a.messageId != b.messageId || a.wParam != b.wParam) return false;
  const WriteStateRecord* first = WriteStateOf(a.messageId, a.lParam);
  const WriteStateRecord* second = WriteStateOf(b.messageId, b.lParam);
  if (first != nullptr && second != nullptr) return first->identity == second->identity;
  return a.lParam == b.lParam;
}

int CVTaskInit(std::u16string_view taskName, std::intptr_t taskWindow, std::uint32_t threadId) {
  CoreLibrary* library = RunningCoreLibrary(u"CVTaskInit");
  if (library == nullptr) return -1;
  int id = library->Queues().Register(taskName, taskWindow, threadId);
  if (id < 0)
    LogLine(LogLevel::Error,
            FormatWide(u"CVTaskInit: no task id is free for %s (%d tasks run)", taskName, kMaxTasks));
  return id;
}

int CVTaskEnd(int taskId) {
  CoreLibrary* library = RunningCoreLibrary(u"CVTaskEnd");
  if (library == nullptr) return 0;
  // The queue is closed before the armed records are removed, so a record that fires in between
  // meets a queue that refuses it. The generation tells DisarmTask which run of the id has ended,
  // as another task may register on the same id between the two calls. A second end of the same
  // run finds nothing and returns 0.
  if (std::optional<MessageQueue::Generation> ended = library->Queues().End(taskId)) {
    library->Tags().DisarmTask(taskId, *ended);
    return 1;
  }
  LogLine(LogLevel::Warning, FormatWide(u"CVTaskEnd: task id %d is not running", taskId));
  return 0;
}

int CVSetMessageWake(int taskId, std::shared_ptr<Event> wake) {
  MessageQueue* queue = QueueOf(taskId, u"CVSetMessageWake");
  return queue != nullptr && queue->SetWake(std::move(wake)) ? 1 : 0;
}

void CVMakeMessage(TaskMessage& record, int targetTask, std::uint32_t messageId,
                   std::uint16_t wParam, std::intptr_t lParam, int priority,
                   std::intptr_t senderWindow) {
  CVMakeMessageEx(record, targetTask, messageId, wParam, lParam, priority, senderWindow, 0);
}

void CVMakeMessageEx(TaskMessage& record, int targetTask, std::uint32_t messageId,
                     std::uint16_t wParam, std::intptr_t lParam, int priority,
                     std::intptr_t senderWindow, std::uint32_t detail, std::uint32_t extra,
                     std::uint16_t flags) {
  // Clears a reused record first; sourceTask is no parameter here and would otherwise keep its old
  // value instead of -1.
  record = TaskMessage{};
  record.targetTask = static_cast<std::int16_t>(targetTask);
  record.messageId = messageId;
  record.wParam = wParam;
  record.lParam = lParam;
  // Only 16 bits are kept: -1 becomes 65535, behind the background's 999, and 65537 becomes 1,
  // ahead of it.
  record.priority = static_cast<std::uint16_t>(priority);
  record.flags = flags;
  record.senderWindow = senderWindow;
  record.detail = detail;
  record.extra = extra;
}

int CVGenerateMessage(const TaskMessage& record, int targetTask) {
  // The target is changed in a copy, so the caller can post one record to several tasks, and the
  // queue looked up matches the target stored in the message.
  TaskMessage copy = record;
  if (targetTask != -1) copy.targetTask = static_cast<std::int16_t>(targetTask);
  MessageQueue* queue = QueueOf(copy.targetTask, u"CVGenerateMessage");
  if (queue == nullptr) return 0;
  // Post itself decides whether the queue accepts the message; asking IsOpen beforehand would
  // leave a gap in which the task could end.
  if (queue->Post(copy)) return 1;
  // A full queue has said so once for the burst.
  if (!queue->IsOpen())
    LogLine(LogLevel::Warning, FormatWide(u"CVGenerateMessage: task %d has ended; message %u dropped",
                                          copy.targetTask, copy.messageId));
  return 0;
}

int CVGetNumMessages(int taskId) {
  MessageQueue* queue = QueueOf(taskId, u"CVGetNumMessages");
  return queue != nullptr ? queue->Count() : 0;
}

int CVGetMessage(TaskMessage& record, int taskId) {
  MessageQueue* queue = QueueOf(taskId, u"CVGetMessage");
  return queue != nullptr && queue->Take(record) ? 1 : 0;
}

int CVGetMessageByPriority(TaskMessage& record, int taskId) {
  MessageQueue* queue = QueueOf(taskId, u"CVGetMessageByPriority");
  return queue != nullptr && queue->TakeMostUrgent(record) ? 1 : 0;
}

int CVGetMessages(TaskMessage* records, int max, int taskId) {
  MessageQueue* queue = QueueOf(taskId, u"CVGetMessages");
  // The id is looked up before `max` is tested, so a bad id is logged even when `max` is 0 or
  // less.
  return queue != nullptr && max > 0 ? queue->TakeSome(records, max) : 0;
}

int CVFindMessage(const TaskMessage& record, int taskId) {
  MessageQueue* queue = QueueOf(taskId, u"CVFindMessage");
  if (queue == nullptr) return 0;
  // The answer holds only for that moment: the task may take the message before the caller acts on
  // it.
  return queue->Contains([&](const TaskMessage& waiting) { return IsSameRequest(waiting, record); })
             ? 1
             : 0;
}

int CVFindMessageNotFrom(const TaskMessage& record, int taskId, int writerTask) {
  MessageQueue* queue = QueueOf(taskId, u"CVFindMessageNotFrom");
  if (queue == nullptr) return 0;
  // IsSameRequest ignores the source task, so the writer has to be passed to the queue separately.
  return queue->ContainsNotFrom(writerTask, [&](const TaskMessage& waiting) { return IsSameRequest(waiting, record); })
             ? 1
             : 0;
}

int CVCleanMessageQueue(int taskId) {
  MessageQueue* queue = QueueOf(taskId, u"CVCleanMessageQueue");
  return queue != nullptr ? queue->Clear() : -1;
}

int CVCleanMessage(int taskId, std::uint32_t messageId) {
  MessageQueue* queue = QueueOf(taskId, u"CVCleanMessage");
  if (queue == nullptr) return -1;
  return queue->RemoveIf([&](const TaskMessage& waiting) { return waiting.messageId == messageId; });
}

int CVCleanMessagesWhere(int taskId, const std::function<bool(const TaskMessage&)>& match) {
  MessageQueue* queue = QueueOf(taskId, u"CVCleanMessagesWhere");
  if (queue == nullptr) return -1;
  return queue->RemoveIf(match);
}

int CVDelMessagesInTaskLParam(int taskId, std::intptr_t lParam) {
  MessageQueue* queue = QueueOf(taskId, u"CVDelMessagesInTaskLParam");
  if (queue == nullptr) return -1;
  // Compares the bare value whatever the message id, so a message whose lParam is a plain number
  // equal to the address is dropped too. Messages already taken, or waiting in another task's
  // queue, are not touched.
  return queue->RemoveIf([&](const TaskMessage& waiting) { return waiting.lParam == lParam; });
}

void CVFreeMessage(TaskMessage* message) { delete message; }

// The arguments are not looked at, so a write-state record in lParam is not freed here and stays
// with whoever took the message.
std::intptr_t CVDefaultTaskProc(std::intptr_t, std::uint32_t, std::uint16_t, std::intptr_t) {
  return 0;
}

}  // namespace zorvik
