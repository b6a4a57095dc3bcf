// The run-time process entry point: zorvik [PROJECT] [/start:TASK]; and the terminal commands
// that talk to the running instance: zorvik tasks | start TASK | stop TASK | exit.
#include <CLI/CLI.hpp>

#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/execution_tasks_dialog.h"
#include "core/main_frame.h"
#include "core/process_commands.h"
#include "core/zorvik_app.h"
#include "drivers/driver_task.h"
#include "platform/corelib/corelib.h"
#include "platform/security/security.h"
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

// The terminal commands. Exit code 0 when the instance did what was asked, 1 otherwise.
class InstanceCommand {
 public:
  CLI::App* tasks = nullptr;
  CLI::App* start = nullptr;
  CLI::App* stop = nullptr;
  CLI::App* exit = nullptr;
  std::string taskName;

  void Add(CLI::App& cli) {
    tasks = cli.add_subcommand("tasks", "list the tasks of [RuntimeTasks] (core settings) with the state they have "
                                        "in the running instance");
    start = cli.add_subcommand("start", "start a task in the running instance (its user needs the start right)");
    start->add_option("TASK", taskName, "the task name (BGTASK, DRIVER, XDB ...)")->required();
    stop = cli.add_subcommand("stop", "stop a task in the running instance (its user needs the stop right)");
    stop->add_option("TASK", taskName, "the task name")->required();
    exit = cli.add_subcommand("exit", "close the running instance (its user needs the close right)");
  }

  bool Given() const { return tasks->parsed() || start->parsed() || stop->parsed() || exit->parsed(); }

  int Run() const {
    if (!zorvik::FindProcessWindow(zorvik::kMainWindowClass)) {
      std::cerr << "zorvik: no running instance\n";
      return 1;
    }
    zorvik::RemoteTaskControl control;
    const std::u16string name = zorvik::Utf8ToUtf16(taskName);
    if (tasks->parsed()) {
      zorvik::CExecutionTasksDlg dialog(control, false);
      dialog.OnInitDialog();
      if (!dialog.Items().empty() && !control.LastResult()) return NoAnswer();
      std::cout << zorvik::Utf16ToUtf8(dialog.RenderTable());
      return 0;
    }
    if (start->parsed()) {
      const bool started = control.StartTask(name);
      if (!control.LastResult()) return NoAnswer();
      std::cout << (started ? "started " : "not started (refused, unknown or failed): ") << taskName << "\n";
      return started ? 0 : 1;
    }
    if (stop->parsed()) {
      control.StopTask(name);
      if (!control.LastResult()) return NoAnswer();
      const bool stopped = *control.LastResult() != 0;
      std::cout << (stopped ? "stopped " : "still running (refused or not stoppable): ") << taskName << "\n";
      return stopped ? 0 : 1;
    }
    zorvik::MailboxMessage close;
    close.message = zorvik::WM_CLOSE;
    if (!zorvik::SendProcessMessage(zorvik::kMainWindowClass, close)) return NoAnswer();
    std::cout << "close requested\n";
    return 0;
  }

 private:
  static int NoAnswer() {
    std::cerr << "zorvik: the running instance did not answer\n";
    return 1;
  }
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
  InstanceCommand instance;
  instance.Add(cli);
  CLI::App* hashPassword = cli.add_subcommand(
      "hash-password", "read a password from standard input and print the Password value of a user of Security.ini");
  CLI11_PARSE(cli, argc, argv);
  if (hashPassword->parsed()) {
    std::string password;
    std::getline(std::cin, password);
    if (password.empty()) {
      std::cerr << "zorvik: no password given\n";
      return 1;
    }
    std::cout << zorvik::Utf16ToUtf8(zorvik::MakePasswordRecord(zorvik::Utf8ToUtf16(password))) << "\n";
    return 0;
  }
  if (instance.Given()) {
    zorvik::SetLogToStandardError(logToStandardError);
    return instance.Run();
  }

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
  // The --log-stderr switch is the local log's starting state.
  zorvik::CVEnableLocalLog(logToStandardError ? 1 : 0);

  CloseOnSignal signals;
  zorvik::InstallDriverTasks();
  zorvik::CZorvikApp app;
  app.SetArguments(std::move(processArguments));
  app.SetProjectFile(zorvik::Utf8ToUtf16(project));
  if (app.InitInstance()) {
    signals.SetMainWindow(app.MainFrame()->Handle());
    zorvik::RunMessageLoop();
  }
  return app.ExitInstance();
}
