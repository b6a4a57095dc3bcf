// Removing a chosen set of a task's waiting messages (with corelib_queues.h).
#pragma once

#include <functional>

#include "platform/corelib/corelib_queues.h"

namespace zorvik {

// Drops the waiting messages of the task that `match` picks, freeing their write-state
// records; the number dropped, -1 for a bad task id. `match` runs under the queue's lock: it
// must not post or take.
int CVCleanMessagesWhere(int taskId, const std::function<bool(const TaskMessage&)>& match);

}  // namespace zorvik
