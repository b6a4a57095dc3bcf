// Task messages in blocks, for a client that keeps a task of its own in the library: tag
// events armed on many elements at once, and the task's waiting messages taken at once.
//
// Contract:
// - CVPrepareEventBlock arms (arm nonzero) or disarms `record` on each of the `count` keys as
//   CVPrepareEvent does; the number of keys done. `count` <= 0 does nothing.
// - CVGetMessageBlock takes up to `capacity` waiting messages of `taskId`, oldest first, into
//   `records`; how many. A write-state record that a message owned is freed here and its
//   lParam given as 0, since a block hands out copies. A bad task id gives 0 and a log line.
// - Thread-safe, as the single calls.
#pragma once

#include "platform/corelib/corelib_queues.h"
#include "platform/corelib/corelib_tags.h"

namespace zorvik {

int CVPrepareEventBlock(int arm, const TagAddressKey* keys, const TaskMessage& record, int count, int flag);
int CVGetMessageBlock(TaskMessage* records, int capacity, int taskId);

}  // namespace zorvik
