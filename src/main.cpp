// The run-time process entry point: zorvik [PROJECT] [/start:TASK].
#include <CLI/CLI.hpp>

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/main_frame.h"
#include "core/zorvik_app.h"
#include "platform/corelib/corelib.h"
#include "platform/win/window.h"
#include "util/wide_text.h"

namespace {

// SIGTERM and SIGINT become the close request of the main window, on a thread of their own
// (sigwait), so that nothing runs in a signal handler. SIGUSR1 only ends that thread.
class CloseOnSignal {
 public:
  CloseOnSignal() {
    sigset_t signals = Signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any other thread exists
    m_thread = std::thread([this] { Run(); });
  }
  ~CloseOnSignal() {
    pthread_kill(m_thread.native_handle(), SIGUSR1);
    m_thread.join();
  }
  CloseOnSignal(const CloseOnSignal&) = delete;
  CloseOnSignal& operator=(const CloseOnSignal&) = delete;

  // The main window exists: a close asked for before goes to it now.
  void SetMainWindow(std::uintptr_t window) {
    std::lock_guard lock(m_lock);
    m_window = window;
    if (m_closeRequested) RequestClose();
  }

 private:
  static sigset_t Signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    return signals;
  }

  void Run() {
    const sigset_t signals = Signals();
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) != 0 || signal == SIGUSR1) return;
      std::lock_guard lock(m_lock);
      m_closeRequested = true;
      RequestClose();
    }
  }

  // Called with m_lock held.
  void RequestClose() {
    if (m_window == 0) return;
    if (const std::shared_ptr<zorvik::Window> window = zorvik::Window::FromHandle(m_window)) {
      window->Post(zorvik::UM_MAIN_CLOSE_REQUEST);
      window->Post(zorvik::WM_CLOSE);
    }
  }

  std::mutex m_lock;
  std::uintptr_t m_window = 0;
  bool m_closeRequested = false;
  std::thread m_thread;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"zorvik - HMI/SCADA run-time: runs a project's tags, drivers, alarms, history and links"};
  cli.set_version_flag("--version", std::string("zorvik ") + ZORVIK_VERSION);
  std::vector<std::string> arguments;
  cli.add_option("PROJECT", arguments,
                 "the project file (default: [Install] Project of the core settings); /start:TASK starts only that "
                 "task, or hands it to the instance that runs already");
  bool logToStandardError = false;
  cli.add_flag("--log-stderr", logToStandardError, "copy every run-time log line to standard error");
  CLI11_PARSE(cli, argc, argv);

  std::string project;
  std::vector<std::u16string> processArguments{zorvik::Utf8ToUtf16(argv[0])};
  for (const std::string& argument : arguments) {
    processArguments.push_back(zorvik::Utf8ToUtf16(argument));
    if (zorvik::IsStartArgument(processArguments.back())) continue;
    if (!project.empty()) {
      std::cerr << "zorvik: more than one project given: " << project << ", " << argument << "\n";
      return 2;
    }
    project = argument;
  }
  zorvik::SetLogToStandardError(logToStandardError);

  CloseOnSignal signals;
  zorvik::CZorvikApp app;
  app.SetArguments(std::move(processArguments));
  app.SetProjectFile(zorvik::Utf8ToUtf16(project));
  if (app.InitInstance()) {
    signals.SetMainWindow(app.MainFrame()->Handle());
    zorvik::RunMessageLoop();
  }
  return app.ExitInstance();
}
