// A close request (SIGINT, SIGTERM) that arrives while the start-up runs, before the main
// window exists to receive it: the start-up looks at it between its steps and while it waits
// for a task to start, and gives up at once.
#pragma once

namespace zorvik {

// Safe from any thread.
void RequestCloseDuringStartup();
bool CloseRequestedDuringStartup();

}  // namespace zorvik
