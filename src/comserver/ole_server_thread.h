// The OLE server thread: the automation server's own single-threaded apartment, in which its
// class factory is registered and every client call is served through the thread's message
// pump until the run-time stops.
//
// Contract:
// - StartOleServerThread(application): only with the application's COM allocator and no thread
//   yet; writes the automation server's registration, clears the stop flag and starts the
//   thread. Start-up does not wait for it.
// - The thread's exit codes: 0 after a stop, -1 without an application, -2 when no apartment
//   could be entered, -3 when the class factory could not be made, -4 when it could not be
//   registered. A failure shows its message (a trace line on this system) and the run-time
//   goes on without the automation server. S_FALSE from the apartment counts as success; the
//   fall-back to the multithreaded apartment is traced.
// - A pass pumps waiting messages for at most 20 ms of the process clock (cut short when the
//   tick count wraps), then sleeps 10 ms; the stop flag is read at the start of a pass, so a
//   stop takes effect once the call being dispatched has returned and the pass has ended.
// - StopOleServerThread(application): with no thread, nothing. Otherwise sets the stop flag
//   and waits up to 60000 ms of the process clock; a thread still running then is detached
//   (a thread is never killed: it runs on to its own end) and reported. The fields go back to
//   null and 0 and "Vantor OLE Server exited successfully!" is traced in every case.
// - The stop flag is the only datum two threads share, always under its lock.
#pragma once

#include <cstdint>
#include <optional>

#include "comserver/server_class_factory.h"
#include "platform/com/ole32_functions.h"

namespace zorvik {

class CZorvikApp;

inline constexpr std::uint32_t kOleServerStopTimeoutMs = 60000;

// The ole32 entry points the thread calls and how it makes its class factory; the process's
// table and a new COleServerFactory unless a test gives others.
struct OleServerThreadSetup {
  Ole32Functions ole32 = Ole32();
  ServerClassFactory* (*makeFactory)() = nullptr;
};

// The thread's procedure; its exit code.
int OleServerThreadProc(CZorvikApp* application, const OleServerThreadSetup& setup);

void StartOleServerThread(CZorvikApp& application, const OleServerThreadSetup& setup = {});
void StopOleServerThread(CZorvikApp& application);

// Whether the thread has its class factory registered: clients that start with the run-time
// wait for it.
bool IsOleServerRegistered();

// The exit code of the last thread that ended; empty while none has, or one runs.
std::optional<int> LastOleServerThreadExitCode();

// Makes start-up and exit start and stop the thread.
void InstallOleServerThread();

}  // namespace zorvik
