/*
 * Repeats the single-message calls over arrays and counts the successes; a key that fails to arm
 * does not stop the ones after it.
 */
#include "platform/corelib/task_message_blocks.h"

#include "platform/corelib/math_value.h"

namespace zorvik {

int CVPrepareEventBlock(int arm, const TagAddressKey* keys, const TaskMessage& record, int count, int flag) {
  int done = 0;
  for (int i = 0; i < count; ++i)
    if (CVPrepareEvent(arm, keys[i], record, flag) != 0) ++done;
  return done;
}

int CVGetMessageBlock(TaskMessage* records, int capacity, int taskId) {
  int taken = 0;
  // Capacity is tested first, so no message is taken without a slot for it.
  while (taken < capacity && CVGetMessage(records[taken], taskId) != 0) {
    TaskMessage& record = records[taken];
    if (const WriteStateRecord* state = WriteStateOf(record.messageId, record.lParam)) {
      delete state;
      record.lParam = 0;
    }
    ++taken;
  }
  return taken;
}

}  // namespace zorvik
