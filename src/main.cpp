// The run-time process entry point: zorvik [PROJECT] [/start:TASK]; and the terminal commands
// that talk to the running instance: zorvik tasks | start TASK | stop TASK | exit, and
// zorvik get NAME... [--every MS] | set NAME VALUE.
#include <CLI/CLI.hpp>

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alarms/alarm_task.h"
#include "comserver/ole_server_thread.h"
#include "comserver/opc_server_task.h"
#include "core/execution_tasks_dialog.h"
#include "core/main_frame.h"
#include "core/process_commands.h"
#include "core/resource_strings.h"
#include "core/zorvik_app.h"
#include "datasources/gateway_bindings.h"
#include "datasources/grid_data_source_trend.h"
#include "datasources/xdb_task.h"
#include "drivers/driver_library_copies.h"
#include "drivers/driver_task.h"
#include "drivers/legacy/legacy_driver_task.h"
#include "logic/script_task.h"
#include "logic/math_task.h"
#include "logic/recipe_task.h"
#include "logic/report_task.h"
#include "logic/scheduler_task.h"
#include "opc/da/opc_client_task.h"
#include "opc/ua/ua_client_task.h"
#include "core/startup_close.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/fatal_signal.h"
#include "platform/security/security.h"
#include "platform/win/process_mailbox.h"
#include "platform/win/window.h"
#include "remote/remote_services.h"
#include "tcp/tcp_client_task.h"
#include "tcp/tcp_server_task.h"
#include "trends/trend_task.h"
#include "util/descriptor_limit.h"
#include "util/diagnostic_log.h"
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
    if (m_signal != 0) RequestClose();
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
      m_signal = signal;
      RequestClose();
    }
  }

  // Called with m_lock held.
  void RequestClose() {
    if (m_window == 0) {
      // Logged as it arrives: the log shows how soon the start-up acts on it.
      const char* name = sigabbrev_np(m_signal);
      zorvik::CVTrace(u"Start-up: a close request arrives: signal SIG" +
                      zorvik::Utf8ToUtf16(name != nullptr ? name : "?"));
      zorvik::RequestCloseDuringStartup();
      return;
    }
    if (const std::shared_ptr<zorvik::Window> window = zorvik::Window::FromHandle(m_window)) {
      window->Post(zorvik::UM_MAIN_CLOSE_REQUEST, zorvik::kCloseRequestBySignal, m_signal);
      window->Post(zorvik::WM_CLOSE);
    }
  }

  std::mutex m_lock;
  std::uintptr_t m_window = 0;
  int m_signal = 0;
  std::thread m_thread;
};

// Lines of the platform layer before the run-time log has a project: they wait in the run-time
// log for its file (and with --log-stderr go to standard error at once); the terminal shows the
// errors among them. Once a project is open the run-time log takes them over.
void ShowOnlyErrorsOnTheTerminal(bool everyLine) {
  zorvik::SetLogSink([everyLine](zorvik::LogLevel level, std::u16string_view line) {
    static constexpr std::u16string_view kPrefixes[] = {u"Debug: ", u"", u"Warning: ", u"Error: "};
    zorvik::CVTrace(std::u16string(kPrefixes[static_cast<int>(level)]) + std::u16string(line));
    if (level == zorvik::LogLevel::Error && !everyLine) std::cerr << "zorvik: " << zorvik::Utf16ToUtf8(line) << "\n";
  });
}

int Fail(const std::string& text) {
  std::cerr << "zorvik: " << text << "\n";
  return 1;
}

// Every mistake on the command line: the reason, the usage line and exit code 2.
int UsageError(const std::string& text) {
  std::cerr << "zorvik: " << text << "\n"
            << "usage: zorvik [--log-stderr] [PROJECT] [/start:TASK] | tasks | start TASK | stop TASK | exit | "
               "get NAME... [--every MS] | set NAME VALUE | recipe ACTION NAME | report ACTION NAME | "
               "hash-password (zorvik --help tells more)\n";
  return 2;
}

// The password from standard input; on a terminal without echo, as a password prompt reads it.
std::string ReadPassword() {
  termios saved{};
  const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::cerr << "Password: " << std::flush;
  }
  std::string password;
  std::getline(std::cin, password);
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  return password;
}

// A word that names no file and looks like no file name is a mistyped command, not a project.
bool IsUnknownCommandWord(const std::string& argument) {
  std::error_code error;
  return argument.find_first_of("/.") == std::string::npos && !std::filesystem::exists(argument, error);
}

// The terminal commands. Exit code 0 when the running instance did what was asked (or it
// was so already), 1 otherwise, with the reason on standard error.
class InstanceCommand {
 public:
  CLI::App* tasks = nullptr;
  CLI::App* start = nullptr;
  CLI::App* stop = nullptr;
  CLI::App* exit = nullptr;
  CLI::App* recipe = nullptr;
  CLI::App* report = nullptr;
  std::string taskName;
  std::string recipeAction;
  std::string recipeName;
  std::string reportAction;
  std::string reportName;

  void Add(CLI::App& cli) {
    tasks = cli.add_subcommand("tasks", "list the tasks of [RuntimeTasks] in the running instance's core settings, "
                                        "with their state");
    start = cli.add_subcommand("start", "start a task in the running instance (its user needs the start right)");
    start->add_option("TASK", taskName, "the task name (BGTASK, DRIVER, XDB ...)")->required();
    stop = cli.add_subcommand("stop", "stop a task in the running instance (its user needs the stop right)");
    stop->add_option("TASK", taskName, "the task name")->required();
    exit = cli.add_subcommand("exit", "close the running instance and wait until it has gone (its user needs the "
                                      "close right)");
    recipe = cli.add_subcommand("recipe", "load, save, delete or init the recipe of a worksheet (NAME.rcp in the "
                                          "project's Config folder) in the running instance");
    recipe->add_option("ACTION", recipeAction, "load, save, delete or init")
        ->required()
        ->check(CLI::IsMember({"load", "save", "delete", "init"}));
    recipe->add_option("NAME", recipeName, "the recipe worksheet's name")->required();
    report = cli.add_subcommand("report", "print a report or write it to its disk file (NAME.rep in the project's "
                                          "Config folder) in the running instance");
    report->add_option("ACTION", reportAction, "print or disk")->required()->check(CLI::IsMember({"print", "disk"}));
    report->add_option("NAME", reportName, "the report worksheet's name")->required();
  }

  bool Given() const {
    return tasks->parsed() || start->parsed() || stop->parsed() || exit->parsed() || recipe->parsed() ||
           report->parsed();
  }

  int Run() const {
    using zorvik::TerminalCommand;
    if (!zorvik::FindProcessWindow(zorvik::kMainWindowClass)) return Fail("no running run-time for this user");
    if (recipe->parsed()) return RunRecipe();
    if (report->parsed()) return RunReport();
    const TerminalCommand command = tasks->parsed()   ? TerminalCommand::List
                                    : start->parsed() ? TerminalCommand::Start
                                    : stop->parsed()  ? TerminalCommand::Stop
                                                      : TerminalCommand::Exit;
    const std::optional<zorvik::TerminalReply> reply =
        zorvik::SendTerminalCommand(command, zorvik::Utf8ToUtf16(taskName));
    if (!reply) return Fail("the running run-time did not answer");
    const std::string text = zorvik::Utf16ToUtf8(reply->text);
    const char* action = command == TerminalCommand::Start ? "start" : "stop";
    switch (reply->result) {
      case zorvik::kTerminalDone:
        if (command == TerminalCommand::List) std::cout << text;
        if (command == TerminalCommand::Start) std::cout << "started " << taskName << "\n";
        if (command == TerminalCommand::Stop) std::cout << "stopped " << taskName << "\n";
        if (command == TerminalCommand::Exit) return WaitUntilClosed();
        return 0;
      case zorvik::kTerminalNoTasks:
        std::cout << "The running run-time lists no tasks: its core settings " << text
                  << " have no [RuntimeTasks] Task0.\n";
        return 0;
      case zorvik::kTerminalAlreadyRunning:
        std::cout << taskName << " is running already\n";
        return 0;
      case zorvik::kTerminalNotRunning:
        std::cout << taskName << " is not running\n";
        return 0;
      case zorvik::kTerminalUnknownTask:
        return Fail("there is no task '" + taskName +
                    "' (tasks: BGTASK, DRIVER, OPCCLIENT, OPCSERVER, OPCUACLIENT, TCPCLIENT, TCPSERVER, "
                    "TCPSERVERFLAG, VIEWER, XDB)");
      case zorvik::kTerminalRefused:
        return Fail(command == TerminalCommand::Exit
                        ? std::string("the running run-time refused to close: the user lacks the close right")
                        : "the running run-time refused to " + std::string(action) + " " + taskName +
                              ": the user lacks the right");
      case zorvik::kTerminalGaveUpThread:
        return Fail("stopped " + taskName + ", but a thread that did not end in time was given up; the run-time log "
                    "says which");
      case zorvik::kTerminalStopping:
        return Fail(taskName + " is still stopping; try again once its stop has ended");
      case zorvik::kTerminalNotStoppable:
        return Fail(taskName + " serves the task list's clients and is not stopped from it");
      case zorvik::kTerminalFailed:
        return Fail(command == TerminalCommand::Exit
                        ? std::string("the running run-time cannot close now")
                        : "the " + std::string(action) + " of " + taskName +
                              " failed; the run-time log says why");
      default:
        return Fail("the running run-time did not understand the command");
    }
  }

 private:
  // The result's text: on standard output when it is "OK", else as the error.
  int RunRecipe() const {
    static constexpr const char* kActions[] = {"load", "save", "delete", "init"};
    const int command = static_cast<int>(std::find(std::begin(kActions), std::end(kActions), recipeAction) -
                                         std::begin(kActions));
    return Reported("recipe " + recipeAction + " " + recipeName,
                    zorvik::SendRecipeCommand(command, zorvik::Utf8ToUtf16(recipeName)));
  }

  int RunReport() const {
    const int command = reportAction == "print" ? 0 : 1;
    return Reported("report " + reportAction + " " + reportName,
                    zorvik::SendReportCommand(command, zorvik::Utf8ToUtf16(reportName)));
  }

  static int Reported(const std::string& what, const std::optional<std::intptr_t>& result) {
    if (!result) return Fail("the running run-time did not answer");
    const std::string text =
        *result >= 0 && *result <= 5
            ? zorvik::Utf16ToUtf8(zorvik::LoadResourceString(101 + static_cast<std::uint32_t>(*result)))
            : "result " + std::to_string(*result);
    if (*result != 0) return Fail(what + ": " + text);
    std::cout << text << "\n";
    return 0;
  }

  static int WaitUntilClosed() {
    const auto giveUp = std::chrono::steady_clock::now() + zorvik::kTaskCommandTimeout;
    while (zorvik::FindProcessWindow(zorvik::kMainWindowClass)) {
      if (std::chrono::steady_clock::now() > giveUp)
        return Fail("the running run-time accepted the close but still runs");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::cout << "the run-time closed\n";
    return 0;
  }
};

// The tag query of the running instance. Exit code 0 when every name named a tag and the
// instance answered, 1 otherwise, with the reason on standard error.
class TagCommand {
 public:
  CLI::App* get = nullptr;
  CLI::App* set = nullptr;
  std::vector<std::string> names;
  std::string name;
  std::string value;
  int everyMs = 0;

  void Add(CLI::App& cli) {
    get = cli.add_subcommand("get", "print the values of tags of the running instance, a line 'NAME = VALUE' each");
    get->add_option("NAME", names, "the tag names (Level, Tank[2], Pump.Speed ...)")->required();
    get->add_option("--every", everyMs, "print them again every MS milliseconds, until Ctrl+C")
        ->check(CLI::Range(1, 86400000));
    set = cli.add_subcommand("set", "write a value into a tag of the running instance");
    set->add_option("NAME", name, "the tag name")->required();
    set->add_option("VALUE", value, "the value: a number, or a text for a String tag")->required();
  }

  bool Given() const { return get->parsed() || set->parsed(); }

  int Run() const {
    if (!zorvik::FindProcessWindow(zorvik::kMainWindowClass)) return Fail("no running run-time for this user");
    if (set->parsed()) {
      std::u16string text = zorvik::Utf8ToUtf16(value);
      const std::size_t given = text.size();
      if (!Ask(zorvik::kTagQueryWrite, name, text)) return 1;
      if (given > zorvik::kTagQueryValueChars)
        return Fail("the text was cut to its first " + std::to_string(zorvik::kTagQueryValueChars) + " of " +
                    std::to_string(given) + " characters");
      return 0;
    }
    for (;;) {
      for (const std::string& tag : names) {
        std::u16string text;
        if (!Ask(zorvik::kTagQueryRead, tag, text)) return 1;
        std::cout << tag << " = " << zorvik::Utf16ToUtf8(text) << "\n";
      }
      std::cout.flush();
      if (everyMs == 0) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
    }
  }

 private:
  // `text` goes with the query and comes back with the answer.
  static bool Ask(std::uint32_t command, const std::string& name, std::u16string& text) {
    const std::optional<zorvik::TagQueryReply> reply =
        zorvik::SendTagQuery(command, zorvik::Utf8ToUtf16(name), text);
    if (!reply) return Fail("the running run-time did not answer") == 0;
    if (reply->result == zorvik::kExportNoSuchTag) return Fail("'" + name + "' is no tag of the running run-time") == 0;
    if (reply->result == zorvik::kExportWriteRefused)
      return Fail("the value is not written: " + zorvik::Utf16ToUtf8(reply->text)) == 0;
    if (reply->result != zorvik::kExportDone)
      return Fail("the running run-time could not answer for '" + name + "' (code " +
                  std::to_string(reply->result) + ")") == 0;
    text = reply->text;
    return true;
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
  TagCommand tags;
  tags.Add(cli);
  CLI::App* hashPassword = cli.add_subcommand(
      "hash-password", "read a password from standard input and print the Password value of a user of Security.ini");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp& request) {
    return cli.exit(request);
  } catch (const CLI::CallForAllHelp& request) {
    return cli.exit(request);
  } catch (const CLI::CallForVersion& request) {
    return cli.exit(request);
  } catch (const CLI::ParseError& error) {
    return UsageError(error.what());
  }
  ShowOnlyErrorsOnTheTerminal(logToStandardError);
  if (hashPassword->parsed()) {
    const std::string password = ReadPassword();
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
  if (tags.Given()) {
    zorvik::SetLogToStandardError(logToStandardError);
    return tags.Run();
  }

  std::string project;
  std::vector<std::u16string> processArguments{zorvik::Utf8ToUtf16(argv[0])};
  for (const std::string& argument : arguments) {
    processArguments.push_back(zorvik::Utf8ToUtf16(argument));
    if (zorvik::IsStartArgument(processArguments.back())) continue;
    if (IsUnknownCommandWord(argument)) return UsageError("'" + argument + "' is no command and no project file");
    if (!project.empty()) return UsageError("more than one project given: " + project + ", " + argument);
    project = argument;
  }
  // The --log-stderr switch is the local log's starting state.
  zorvik::CVEnableLocalLog(logToStandardError ? 1 : 0);

  // Trend groups keep their day files open, clients and links their sockets: the run-time may
  // use what the hard limit allows (a soft limit of 1024 is only the default).
  zorvik::RaiseDescriptorLimit();
  CloseOnSignal signals;
  // A file that reaches the file-size limit then fails its write (EFBIG) as on a full disk,
  // which every writer reports and survives; the signal would end the process without a word.
  ::signal(SIGXFSZ, SIG_IGN);
  zorvik::InstallFatalSignalHandlers();
  zorvik::InstallDriverTasks();
  zorvik::InstallLegacyDriverTasks();
  zorvik::InstallScriptTask();
  zorvik::InstallMathTask();
  zorvik::InstallRecipeTask();
  zorvik::InstallReportTask();
  zorvik::InstallXdbTask();
  zorvik::InstallGatewayBindings();
  zorvik::InstallTrendGridSource();
  zorvik::InstallSchedulerTask();
  zorvik::InstallAlarmTask();
  zorvik::InstallTrendTask();
  zorvik::InstallTcpServerTask();
  zorvik::InstallTcpClientTask();
  zorvik::InstallRemoteServices();
  zorvik::InstallOpcServerTask();
  zorvik::InstallOleServerThread();
  zorvik::InstallOpcClientTask();
  zorvik::opcua::InstallOpcUaClientTask();
  zorvik::CZorvikApp app;
  app.SetArguments(std::move(processArguments));
  app.SetProjectFile(zorvik::Utf8ToUtf16(project));
  if (app.InitInstance()) {
    signals.SetMainWindow(app.MainFrame()->Handle());
    zorvik::RunMessageLoop();
  }
  const int exitCode = app.ExitInstance();
  // A failed start-up ends with its reason, whatever the log showed before.
  if (exitCode != zorvik::CZorvikApp::kExitOk && !app.StartupFailure().empty())
    Fail(zorvik::Utf16ToUtf8(app.StartupFailure()));
  // A driver call that never came back keeps its thread inside its library: the library's exit
  // code must not run under it.
  if (zorvik::AnyThreadLeftInLibrary()) zorvik::ExitLeavingLibraries(exitCode);
  return exitCode;
}
