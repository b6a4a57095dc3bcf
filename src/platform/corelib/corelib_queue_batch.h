// Taking a task's waiting messages in batches (with corelib_queues.h), for a task whose queue
// fills faster than one lock a message can empty it.
#pragma once

#include "platform/corelib/corelib_queues.h"

namespace zorvik {

// Takes up to `max` of the oldest messages, in order, under one lock; the number taken (0 for
// a bad task id). Messages taken are no longer seen by the removers: a task that drains in
// batches must check what a message names when it handles it.
int CVGetMessages(TaskMessage* records, int max, int taskId);

}  // namespace zorvik
