// Thread priority levels of the device (0 highest ... 3 normal ... 7 lowest) on Linux threads.
// A level is applied to the calling thread as its nice value: 0..7 give -15, -10, -5, 0, 5, 10,
// 15, 19. Raising a thread above normal needs the right to (CAP_SYS_NICE); without it the call
// fails and the thread keeps its priority.
#pragma once

namespace zorvik {

// False (the thread unchanged) for a level outside 0..7 or when the system refuses.
bool SetCurrentThreadPriorityLevel(int level);

}  // namespace zorvik
