// The real zorvik program, end to end: start-up, the tasks, a second instance, SIGTERM and the
// exit code, on test projects in temporary folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "core/main_frame.h"
#include "core/process_commands.h"
#include "core/zorvik_app.h"
#include "platform/corelib/process_modules.h"
#include "platform/win/process_mailbox.h"
#include "platform/win/shared_memory.h"
#include "testing/eventually.h"
#include "testing/test_files.h"
#include "testing/zorvik_process.h"

extern char** environ;

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::ReadFileText;
using test::TempFolder;
using test::WriteFileText;
using test::TwoValuesOf;
using test::Zorvik;

// The positions of `texts` in `output`, each searched after the previous one; npos when missing.
std::size_t FindInOrder(const std::string& output, const std::vector<std::string>& texts, std::string* missing) {
  std::size_t at = 0;
  for (const std::string& text : texts) {
    const std::size_t found = output.find(text, at);
    if (found == std::string::npos) {
      *missing = text;
      return std::string::npos;
    }
    at = found + text.size();
  }
  return at;
}

#define EXPECT_IN_ORDER(output, ...)                                         \
  do {                                                                       \
    std::string missing;                                                     \
    EXPECT_NE(FindInOrder(output, __VA_ARGS__, &missing), std::string::npos) \
        << "missing or out of order: " << missing << "\n"                    \
        << output;                                                           \
  } while (false)

// For a `zorvik get --every` watch: true once the last complete value of `tag` satisfies `holds`.
template <typename Holds>
auto LastValueOf(const std::string& tag, Holds holds) {
  return [prefix = "\n" + tag + " = ", holds](const std::string& output) {
    const std::size_t at = output.rfind(prefix);
    if (at == std::string::npos) return false;
    const std::size_t end = output.find('\n', at + 1);
    if (end == std::string::npos) return false;
    char* parsed = nullptr;
    const std::string value = output.substr(at + prefix.size(), end - at - prefix.size());
    const double number = std::strtod(value.c_str(), &parsed);
    return parsed != value.c_str() && holds(number);
  };
}

const std::vector<std::string> kAllTasks = {"Recipe", "Report", "Sched",       "Alarm",     "Trend",
                                            "Math",   "Script", "TCPServer",   "TCPCl",     "OPCUACLIENT",
                                            "OPCClient", "XDB"};

// The tasks of kAllTasks whose subsystem is built.
const std::vector<std::string> kBuiltTasks = {"Recipe", "Report",    "Math",      "XDB",        "Script",     "Sched",
                                              "Alarm",  "TCPServer", "OPCClient", "OPCUACLIENT", "Trend", "TCPCl"};

class ZorvikProcessConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short cycles so that every task ends quickly.
    std::string periods = "[Period]\r\n";
    for (const std::string& task : kAllTasks) periods += task + "=5\r\n";
    WriteFileText(temp_ / "bin" / "Corvane32.ini", periods + "[OEM]\r\nSplashWndTime=0\r\n");
    Project("");
    for (const char* folder : {"Config", "Web", "Hst", "Alarm", "Security", "Log"})
      fs::create_directories(temp_ / "project" / folder);
    WriteFileText(temp_ / "project" / "Database" / "tagl.txt", "Level Real \"Tank level\"\r\nCount Integer\r\n");
    WriteFileText(temp_ / "project" / "Config" / "math001.mat", "Counter\r\nmath\r\n0\r\n1\r\nE\r\n\fTCount\tECount + 1\r\n");
    // A database gateway sheet without triggers, so that XDB starts and stays idle.
    WriteFileText(temp_ / "project" / "Config" / "DB001.xdb",
                  "Idle\r\nDB\r\n0\r\n1\r\nSidle\r\n" + std::string("T\r\nT\r\nI0\r\nSt\r\nS\r\nS\r\n") +
                      "T\r\nT\r\nT\r\nT\r\nT\r\nT\r\nT\r\nT\r\nT\r\nT\r\nT\r\nT\r\nT\r\n\fTCount\tSn\r\n");
    WriteFileText(temp_ / "project" / "Config" / "idle.xdc", "[Connection]\r\nDatabase=idle.sqlite\r\n");
    // An OPC DA group whose server is not there: the OPC DA client starts and stays idle.
    WriteFileText(temp_ / "project" / "Config" / "OpcCl001.opc",
                  "Idle\r\nOpcCl\r\n0\r\n1\r\nSZorvik.NoServer.1\r\n\fTCount\tSDev.Count\tR0\tF0\tF0\r\n");
    // An OPC UA group without a connection: the OPC UA client starts and stays idle.
    WriteFileText(temp_ / "project" / "Config" / "UaCl001.ua", "Idle\r\nUaCl\r\n0\r\n0\r\n;\r\n");
    // A TCP client link without a server address: the TCP client starts and stays idle.
    WriteFileText(temp_ / "project" / "Config" / "TCPCl001.tcp",
                  "Idle\r\nTCPCl\r\n0\r\n0\r\nT\r\nS\r\nE0\r\nI0\r\nI0\r\nI0\r\n\f\r\n");
    // A trend group without triggers, so that the trend task starts and stays idle.
    WriteFileText(temp_ / "project" / "Config" / "trend001.trd", "Idle\r\ntrend\r\n0\r\n0\r\n;\r\n");
    WriteFileText(temp_ / "project" / "Config" / "sched001.sch",
                  "Counter\r\nsched\r\n0\r\n1\r\nS\r\n\fR1\tT\tM00:00:01\tD\tTCount\teCount + 1\te\r\n");
  }

  void Project(const std::string& sections) {
    // The TCP server listens on a port of its own on the loopback, so runs never meet.
    WriteFileText(projectFile(), "[Options]\r\nCorvaneVersion=1\r\n[TCP]\r\nPort=0\r\nBindAddress=127.0.0.1\r\n" +
                                     sections);
  }
  fs::path projectFile() const { return temp_ / "project" / "Test.app"; }

  // Each test has its own program folder and runtime folder, so runs never meet other runs.
  std::vector<std::string> Environment() const {
    return {"ZORVIK_HOME=" + (temp_ / "bin").string(),
            "ZORVIK_CORE_SETTINGS=" + (temp_ / "bin" / "Corvane32.ini").string(),
            "ZORVIK_RUNTIME_DIR=" + runFolder().string()};
  }
  fs::path runFolder() const { return temp_ / "run"; }
  std::unique_ptr<Zorvik> Run(std::vector<std::string> arguments) const {
    return std::make_unique<Zorvik>(arguments, Environment());
  }
  std::unique_ptr<Zorvik> RunProject(std::vector<std::string> more = {}) const {
    more.insert(more.begin(), projectFile().string());
    return Run(more);
  }

  void SetUpRunFolder() const {
    fs::create_directories(runFolder());
    fs::permissions(runFolder(), fs::perms::owner_all, fs::perm_options::replace);
  }

  TempFolder temp_;
};

TEST_F(ZorvikProcessConcurrency, StartsRegistersEveryTaskAndFinishesInOrderOnSigterm) {
  SetUpRunFolder();
  std::unique_ptr<Zorvik> zorvik = RunProject();
  ASSERT_TRUE(zorvik->WaitFor("Start-up: done")) << zorvik->Output();
  zorvik->Signal(SIGTERM);
  EXPECT_EQ(zorvik->Wait(), 0);
  const std::string& output = zorvik->Output();

  EXPECT_IN_ORDER(output, {"Start-up: binding the ole32 entry points", "Start-up: looking for a running instance",
                           "Start-up: culture", "Start-up: initialising OLE", "Start-up: initialising the core library",
                           "Start-up: registering the window class", "Start-up: starting the OLE server",
                           "Start-up: initialising sockets",
                           "Start-up: splash window", "Start-up: reading the options",
                           "Start-up: loading the database and mail libraries", "Start-up: creating the main frame",
                           "Start-up: registering the process ZORVIK", "Start-up: checking the right to run",
                           "Start-up: starting the start-up tasks", "Starting task TCPSERVER", "Starting task BGTASK",
                           "Starting task DRIVER", "Starting task OPCCLIENT", "Starting task OPCSERVER",
                           "Starting task TCPCLIENT", "Starting task OPCUACLIENT", "Starting task XDB",
                           "Start-up: done"});
  // The math task is built: it runs the project's math sheet.
  EXPECT_NE(output.find("Math window created successful!"), std::string::npos);
  // The database library is built in.
  EXPECT_EQ(output.find("Cannot load library VnDB.dll"), std::string::npos);
  // The OPC UA connection library is built in, so the OPC support libraries initialise and the
  // OPC UA client starts.
  EXPECT_EQ(output.find("Task OPCUACLIENT is not started"), std::string::npos);
  for (const std::string& task : kAllTasks) {
    // A built task says nothing of its registration: its finishing below shows it.
    if (std::find(kBuiltTasks.begin(), kBuiltTasks.end(), task) != kBuiltTasks.end()) continue;
    EXPECT_NE(output.find("Task '" + task + "' registered"), std::string::npos) << task;
    EXPECT_NE(output.find("Task '" + task + "': the "), std::string::npos) << task;
  }
  // The built-in ole32 gives start-up its COM task allocator, which the OPC DA server task needs.
  EXPECT_EQ(output.find("Task OPCSERVER is not started"), std::string::npos);
  EXPECT_EQ(output.find("Cannot register class factory"), std::string::npos);
  EXPECT_IN_ORDER(output, {"Finishing all tasks...", "Task 'Report' is finishing", "Task 'Recipe' is finishing",
                           "Task 'Sched' is finishing", "Task 'Alarm' is finishing", "Task 'TCPCl' is finishing",
                           "Task 'TCPServer' is finishing", "Task 'OPCUACLIENT' is finishing",
                           "Task 'Script' is finishing", "Task 'Math' is finishing",
                           "Task 'Trend' is finishing",
                           "Task 'OPCClient' is finishing", "Task 'xdb' is finishing", "All tasks was finished.",
                           "Run-Time was finished successfully."});
  // The same lines are in the project's run-time log, and the start is recorded.
  std::string log;
  for (const auto& entry : fs::directory_iterator(temp_ / "project" / "Log")) log += ReadFileText(entry.path());
  EXPECT_NE(log.find("All tasks was finished."), std::string::npos);
  const std::string info = test::ReadAsciiText(temp_ / "project" / "Web" / "Dump" / "appinfo.ini");
  EXPECT_NE(info.find("Started="), std::string::npos);
  EXPECT_EQ(info.find("Fail:"), std::string::npos);
}

// The demo project as ./run.sh starts it, with its background tasks only: the script task
// compiles the demo's scripts, its start-up script names the operator, and its task script
// counts a fill cycle when tank 0 runs full and drains the tank.
TEST_F(ZorvikProcessConcurrency, TheDemoScriptsMoveTagValuesInTheRunningInstance) {
  SetUpRunFolder();
  fs::copy(ZORVIK_DEMO_PROJECT, temp_ / "demo", fs::copy_options::recursive);
  std::unique_ptr<Zorvik> zorvik = Run({(temp_ / "demo" / "Demo.app").string(), "/start:BGTASK"});
  ASSERT_TRUE(zorvik->WaitFor("Start-up: done")) << zorvik->Output();
  // The script task compiles on its own thread, which may run after the start-up is done.
  for (const char* file : {"script0001.qlc", "scriptstartup.qlc"})
    EXPECT_TRUE(test::Eventually([&] { return fs::exists(temp_ / "demo" / "Config" / file); })) << file;
  Zorvik watch({"get", "Operator", "FillCount", "Level[0]", "--every", "100"}, Environment(), false);
  EXPECT_TRUE(watch.WaitFor("Operator = Demo operator\n")) << watch.Output();
  // The scheduler moves Level[0] each second from the value it read, so a set that falls
  // between its read and its write is lost: set again until the script has counted a fill.
  bool counted = false;
  for (int attempt = 0; attempt < 5 && !counted; ++attempt) {
    Zorvik fill({"set", "Level[0]", "95"}, Environment(), false);
    EXPECT_EQ(fill.Wait(), 0) << fill.Output();
    counted = watch.WaitUntil(LastValueOf("FillCount", [](double count) { return count >= 1; }), 10000);
  }
  ASSERT_TRUE(counted) << watch.Output();
  // The script drained the tank to half; the scheduler then lowers it a step a second.
  EXPECT_TRUE(watch.WaitUntil(LastValueOf("Level[0]", [](double level) { return level <= 50; })))
      << watch.Output();
  watch.Signal(SIGTERM);
  watch.Wait();
  zorvik->Signal(SIGTERM);
  EXPECT_EQ(zorvik->Wait(), 0);
  EXPECT_IN_ORDER(zorvik->Output(),
                  {"Starting task BGTASK", "Start-up: done", "Finishing all tasks...", "Task 'Alarm' is finishing",
                   "Thread 'Script' is finishing...", "Task 'Script' is finishing ...",
                   "Task 'Script' was finished sucessfully!", "Task 'Math' is finishing", "All tasks was finished."});
  EXPECT_EQ(zorvik->Output().find("Exception"), std::string::npos) << zorvik->Output();
  EXPECT_EQ(zorvik->Output().find("Error"), std::string::npos) << zorvik->Output();
  EXPECT_EQ(zorvik->Output().find("SCRIPT"), std::string::npos) << zorvik->Output();
}

// The OPC DA server task of the real program on the demo project: it registers the server's
// class under HKEY_CLASSES_ROOT of the registry file, and a stop from the terminal revokes it.
TEST_F(ZorvikProcessConcurrency, TheOpcServerTaskRegistersOnTheDemoAndIsRevokedByStop) {
  SetUpRunFolder();
  WriteFileText(temp_ / "bin" / "Corvane32.ini",
                "[LogDebug]\r\nCategory9=1\r\n[Period]\r\nOPCServer=5\r\n[OEM]\r\nSplashWndTime=0\r\n");
  fs::copy(ZORVIK_DEMO_PROJECT, temp_ / "demo", fs::copy_options::recursive);
  std::unique_ptr<Zorvik> zorvik = Run({(temp_ / "demo" / "Demo.app").string(), "/start:OPCSERVER"});
  ASSERT_TRUE(zorvik->WaitFor("Start-up: done")) << zorvik->Output();
  ASSERT_TRUE(zorvik->WaitFor("Vantor Scada OPCServer registered successfully!")) << zorvik->Output();
  const std::string registry = ReadFileText(runFolder() / "Registry.txt");
  for (const std::string& text : {std::string("Vantor.Scada.OPC"), std::string("{CD049E4B-67FB-4673-BF09-8D47896E3D09}"),
                                  std::string("LocalServer32"), fs::canonical(ZORVIK_BINARY).string(),
                                  std::string("Interactive User")})
    EXPECT_NE(registry.find(text), std::string::npos) << text << "\n" << registry;

  Zorvik stop({"stop", "OPCSERVER"}, Environment(), false);
  EXPECT_EQ(stop.Wait(), 0) << stop.Output();
  EXPECT_TRUE(zorvik->WaitFor("Vantor Scada OPCServer unregistered successfully!")) << zorvik->Output();
  zorvik->Signal(SIGTERM);
  EXPECT_EQ(zorvik->Wait(), 0);
  EXPECT_IN_ORDER(zorvik->Output(), {"Starting task OPCSERVER", "OPCServer has started successfully!",
                                     "Vantor Scada OPCServer registered successfully!",
                                     "Vantor Scada OPCServer unregistered successfully!",
                                     "OPCServer has finished successfully!", "Run-Time was finished successfully."});
  EXPECT_EQ(zorvik->Output().find("CEMessageBox"), std::string::npos) << zorvik->Output();
}

// The automation server of the real program: start-up registers its class in the registry file
// and starts its thread; exit stops the thread after the run-time's last line.
TEST_F(ZorvikProcessConcurrency, TheOleServerIsRegisteredAtStartUpAndItsThreadStoppedAtExit) {
  SetUpRunFolder();
  Project("[StartupTasks]\r\nCount=1\r\nTask0=XDB\r\n");
  std::unique_ptr<Zorvik> zorvik = RunProject();
  ASSERT_TRUE(zorvik->WaitFor("Start-up: done")) << zorvik->Output();
  const std::string registry = ReadFileText(runFolder() / "Registry.txt");
  for (const std::string& text : {std::string("Vantor.OLE.Server"), std::string("{6DF174E4-B556-4069-9FA2-7ACAA08A69F3}"),
                                  std::string("Vantor OLE Server"), std::string("LocalServer32"),
                                  fs::canonical(ZORVIK_BINARY).string()})
    EXPECT_NE(registry.find(text), std::string::npos) << text << "\n" << registry;
  zorvik->Signal(SIGTERM);
  EXPECT_EQ(zorvik->Wait(), 0);
  EXPECT_IN_ORDER(zorvik->Output(), {"Start-up: initialising the core library", "Start-up: starting the OLE server",
                                     "Start-up: initialising sockets", "Start-up: done", "All tasks was finished.",
                                     "Run-Time was finished successfully.", "Vantor OLE Server exited successfully!"});
  EXPECT_EQ(zorvik->Output().find("CEMessageBox"), std::string::npos) << zorvik->Output();
  EXPECT_EQ(zorvik->Output().find("Fail to finish OLEServer thread"), std::string::npos) << zorvik->Output();
}

TEST_F(ZorvikProcessConcurrency, SecondInstanceHandsItsStartArgumentToTheFirstAndExits) {
  SetUpRunFolder();
  Project("[StartupTasks]\r\nCount=1\r\nTask0=XDB\r\nCheckWinCE=1\r\n");
  std::unique_ptr<Zorvik> first = RunProject();
  ASSERT_TRUE(first->WaitFor("Start-up: done")) << first->Output();

  std::unique_ptr<Zorvik> second = RunProject({"/START:OPCCLIENT"});
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_NE(second->Output().find("Another instance runs: task 'OPCCLIENT' handed to it (result 1)"), std::string::npos)
      << second->Output();
  EXPECT_EQ(second->Output().find("Start-up: culture"), std::string::npos);

  // The first started it, waiting for it: result 1 above; its finish below.
  // Without "/start:" the second has nothing to hand over: it says who runs and fails.
  std::unique_ptr<Zorvik> third = RunProject();
  EXPECT_EQ(third->Wait(), 1);
  EXPECT_NE(third->Output().find("zorvik: a run-time already runs project " + projectFile().string() + " (pid " +
                                 std::to_string(first->Pid()) + ")"),
            std::string::npos)
      << third->Output();

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_IN_ORDER(first->Output(), {"Task 'OPCClient' is finishing", "Task 'xdb' is finishing"});
}

struct FailureCase {
  const char* name;
  std::string projectSections;  // "-": no project file at all; "/": a folder in its place
  std::vector<std::string> arguments;
  std::string text;            // in the output
  std::string information;     // in Started of the application information; empty: not written
};

class ZorvikStartupFailureConcurrency : public ZorvikProcessConcurrency, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ZorvikStartupFailureConcurrency, EndsWithTheTextAndANonZeroExit) {
  SetUpRunFolder();
  const FailureCase& test = GetParam();
  if (test.projectSections == "-" || test.projectSections == "/") {
    fs::remove(projectFile());
    if (test.projectSections == "/") fs::create_directories(projectFile());
  } else {
    WriteFileText(projectFile(), test.projectSections);
  }
  if (std::string(test.name) == "refused_run_right")
    WriteFileText(temp_ / "project" / "Security" / "Security.ini", "[Guest]\r\nRights=8\r\n");
  std::unique_ptr<Zorvik> zorvik = RunProject(test.arguments);
  EXPECT_NE(zorvik->Wait(), 0);
  EXPECT_NE(zorvik->Output().find(test.text), std::string::npos) << zorvik->Output();
  EXPECT_EQ(zorvik->Output().find("Start-up: done"), std::string::npos);
  if (!test.information.empty()) {
    EXPECT_NE(test::ReadAsciiText(temp_ / "project" / "Web" / "Dump" / "appinfo.ini").find("Started=Fail: " + test.information),
              std::string::npos);
  }
}

const std::string kRunRefused = "Your security group does not allow to run this application.";
const std::string kInvalidFile = "The run-time cannot start because your application file is invalid.";

INSTANTIATE_TEST_SUITE_P(
    Failures, ZorvikStartupFailureConcurrency,
    ::testing::Values(
        FailureCase{"unknown_task_name", "[Options]\r\nCorvaneVersion=1\r\n[StartupTasks]\r\nCount=1\r\nTask0=ALARMS\r\n"
                                         "CheckWinCE=1\r\n",
                    {}, "CEMessageBox (16) - Invalid task name 'ALARMS'!", ""},
        FailureCase{"unknown_start_argument", "[Options]\r\nCorvaneVersion=1\r\n", {"/start:NOSUCH"},
                    "Invalid task name 'NOSUCH'!", ""},
        FailureCase{"refused_run_right", "[Options]\r\nCorvaneVersion=1\r\n", {}, "CEMessageBox (0) - " + kRunRefused,
                    kRunRefused},
        FailureCase{"no_application_version", "[Options]\r\n", {}, "CEMessageBox (0) - " + kInvalidFile, kInvalidFile},
        FailureCase{"unreadable_project_file", std::string("\x01\xFF\xFE\x00garbage\x00\x01", 14), {}, kInvalidFile,
                    kInvalidFile},
        FailureCase{"missing_project_file", "-", {}, "cannot be opened", ""},
        FailureCase{"project_file_is_a_folder", "/", {}, "cannot be opened", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZorvikProcessConcurrency, MissingProjectFolderIsAClearError) {
  SetUpRunFolder();
  std::unique_ptr<Zorvik> zorvik = Run({(temp_ / "nowhere" / "Test.app").string()});
  EXPECT_EQ(zorvik->Wait(), 1);
  EXPECT_NE(zorvik->Output().find("cannot be opened"), std::string::npos) << zorvik->Output();
}

TEST_F(ZorvikProcessConcurrency, MissingDriverLibraryIsShownWithItsFullPathAndStartUpGoesOn) {
  SetUpRunFolder();
  Project("[StartupTasks]\r\nCount=1\r\nTask0=DRIVER\r\nCheckWinCE=1\r\n[UsedDrivers]\r\nCount=1\r\nTask0=1 SIMDRV\r\n");
  std::unique_ptr<Zorvik> zorvik = RunProject();
  ASSERT_TRUE(zorvik->WaitFor("Start-up: done")) << zorvik->Output();
  zorvik->Signal(SIGTERM);
  EXPECT_EQ(zorvik->Wait(), 0);
  EXPECT_NE(zorvik->Output().find("CEMessageBox (16) - Cannot load " + (temp_ / "bin" / "Drv" / "SIMDRV.so").string() +
                                  "."),
            std::string::npos)
      << zorvik->Output();
  // A driver that cannot run is an error, which a terminal without --log-stderr shows too.
  EXPECT_NE(zorvik->Output().find("Error: Cannot load " + (temp_ / "bin" / "Drv" / "SIMDRV.so").string() + "."),
            std::string::npos)
      << zorvik->Output();
}

TEST_F(ZorvikProcessConcurrency, UnknownCultureFallsBackToEnglish) {
  SetUpRunFolder();
  WriteFileText(temp_ / "bin" / "Zorvik.ini", "[Language]\r\nCultureName=../../etc\r\n");
  Project("[StartupTasks]\r\nCount=1\r\nTask0=XDB\r\nCheckWinCE=1\r\n");
  std::unique_ptr<Zorvik> zorvik = RunProject();
  ASSERT_TRUE(zorvik->WaitFor("Start-up: done")) << zorvik->Output();
  zorvik->Signal(SIGINT);
  EXPECT_EQ(zorvik->Wait(), 0);
  EXPECT_NE(zorvik->Output().find("Unknown culture \"../../etc\": the English texts are used"), std::string::npos)
      << zorvik->Output();
}

TEST_F(ZorvikProcessConcurrency, TerminalCommandsListStartAndStopTasksOfTheRunningInstance) {
  SetUpRunFolder();
  WriteFileText(temp_ / "bin" / "Corvane32.ini",
            "[Period]\r\nXDB=5\r\nOPCClient=5\r\n[RuntimeTasks]\r\nTask0=XDB\r\nTask1=OPCCLIENT\r\n"
            "OPCCLIENT=OPC DA client\r\n[OEM]\r\nSplashWndTime=0\r\n");
  Project("[StartupTasks]\r\nCount=1\r\nTask0=XDB\r\nCheckWinCE=1\r\n");
  // Without an instance the commands say so.
  std::unique_ptr<Zorvik> none = Run({"tasks"});
  EXPECT_EQ(none->Wait(), 1);
  EXPECT_NE(none->Output().find("no running run-time for this user"), std::string::npos) << none->Output();

  std::unique_ptr<Zorvik> instance = RunProject();
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
  const auto command = [this](std::vector<std::string> arguments, int expectedExit) {
    std::unique_ptr<Zorvik> run = Run(std::move(arguments));
    EXPECT_EQ(run->Wait(), expectedExit) << run->Output();
    return run->Output();
  };
  std::string output = command({"tasks"}, 0);
  EXPECT_NE(output.find("Name       Task           Status\nOPCCLIENT  OPC DA client\nXDB        XDB            Started\n"), std::string::npos)
      << output;
  // The command answers once the task started.
  EXPECT_NE(command({"start", "OPCCLIENT"}, 0).find("started OPCCLIENT"), std::string::npos);
  output = command({"tasks"}, 0);
  EXPECT_NE(output.find("OPCCLIENT  OPC DA client  Started\nXDB        XDB            Started\n"), std::string::npos) << output;
  EXPECT_NE(command({"stop", "opcclient"}, 0).find("stopped opcclient"), std::string::npos);
  EXPECT_NE(command({"start", "NOSUCH"}, 1).find("there is no task 'NOSUCH'"), std::string::npos);

  // A user without the stop and close rights: the stop is refused and the exit leaves it running.
  WriteFileText(temp_ / "project" / "Security" / "Security.ini", "[Guest]\r\nRights=14\r\n");
  EXPECT_NE(command({"stop", "XDB"}, 1).find("refused to stop XDB: the user lacks the right"), std::string::npos);
  EXPECT_NE(command({"exit"}, 1).find("refused to close: the user lacks the close right"), std::string::npos);
  EXPECT_TRUE(instance->WaitFor("Your security group does not allow to close this application."));
  WriteFileText(temp_ / "project" / "Security" / "Security.ini", "[Guest]\r\nRights=14,8\r\n");
  EXPECT_NE(command({"exit"}, 0).find("the run-time closed"), std::string::npos);
  EXPECT_EQ(instance->Wait(), 0);
  EXPECT_IN_ORDER(instance->Output(), {"Task 'OPCClient' is finishing", "Finishing all tasks...",
                                       "Task 'xdb' is finishing", "All tasks was finished."});
}

// The driver task on the simulator driver that the build puts beside the program.
class DriverProcessConcurrency : public ZorvikProcessConcurrency {
 protected:
  void SetUp() override {
    ZorvikProcessConcurrency::SetUp();
    SetUpRunFolder();
    const fs::path built = fs::path(ZORVIK_BINARY).parent_path() / "Drv";
    fs::create_directories(temp_ / "bin" / "Drv");
    for (const char* name : {"SIM.so", "SIM.ini", "SIM.msg"}) fs::copy_file(built / name, temp_ / "bin" / "Drv" / name);
    WriteFileText(temp_ / "bin" / "Corvane32.ini", "[OEM]\r\nSplashWndTime=0\r\n[LogDebug]\r\nCategory1=1\r\n");
    Project("[StartupTasks]\r\nCount=1\r\nTask0=DRIVER\r\nCheckWinCE=1\r\n[UsedDrivers]\r\nCount=1\r\n"
            "Task0=1 SIM\r\n");
    WriteFileText(temp_ / "project" / "Config" / "SIM001.drv",
                  "Levels\r\nSIM\r\n0\r\n1\r\nTBlinkSlow\r\nV0\r\nT\r\nT\r\nT\r\nV0\r\nT\r\nT\r\nSA\r\nS\r\nI0\r\n"
                  "I0\r\nF0\r\nF0\r\n\fTLevel\tBRAMP:0:100:1\tF\tF\r\n");
  }
};

TEST_F(DriverProcessConcurrency, DriverTaskStartsOnSimAndFinishesCleanly) {
  std::unique_ptr<Zorvik> zorvik = RunProject();
  ASSERT_TRUE(zorvik->WaitFor("Driver SIM SIM simulator 1.0 initialized!")) << zorvik->Output();
  zorvik->Signal(SIGTERM);
  EXPECT_EQ(zorvik->Wait(), 0);
  EXPECT_IN_ORDER(zorvik->Output(), {"Starting task DRIVER", "Driver SIM SIM simulator 1.0 initialized!",
                                     "Finishing all tasks...", "Thread 'SIM' is finishing...",
                                     "Task 'SIM' was finished sucessfully!", "All tasks was finished."});
  EXPECT_EQ(zorvik->Output().find("Exception"), std::string::npos) << zorvik->Output();
}

// The task asks to be stopped under its registered name, "DriverSIM": its slot is finished.
TEST_F(DriverProcessConcurrency, DriverTaskWhoseStartUpFailsIsStoppedBySlot) {
  WriteFileText(temp_ / "project" / "Config" / "SIM.tfc", "COM\r\n");
  std::unique_ptr<Zorvik> zorvik = RunProject();
  ASSERT_TRUE(zorvik->WaitFor("Task 'SIM' was finished sucessfully!")) << zorvik->Output();
  zorvik->Signal(SIGTERM);
  EXPECT_EQ(zorvik->Wait(), 0);
  EXPECT_IN_ORDER(zorvik->Output(), {"Error loading configuration file.", "Thread 'SIM' is finishing...",
                                     "Task 'SIM' was finished sucessfully!", "Error initializating driver !",
                                     "Finishing all tasks...", "All tasks was finished."});
}

// The road of a value in the real process: a ramp read on a trigger reaches its tag, and a tag
// written by another process is written to the simulator's register and read back; the
// terminal's get and set are that other process.
TEST_F(DriverProcessConcurrency, ValuesMoveFromTheDriverIntoTagsAndBack) {
  WriteFileText(temp_ / "project" / "Database" / "tagl.txt",
                "Level Real\r\nSetpoint Real\r\nEcho Real\r\nWriteStatus Integer\r\n");
  WriteFileText(temp_ / "project" / "Config" / "SIM001.drv",
                "Read\r\nSIM\r\n0\r\n2\r\nTBlinkSlow\r\nV0\r\nT\r\nT\r\nT\r\nV0\r\nT\r\nT\r\nSA\r\nS\r\nI0\r\n"
                "I0\r\nF0\r\nF0\r\n\fTLevel\tBRAMP:0:100:1\tF\tF\r\nTEcho\tBREG:1\tF\tF\r\n");
  WriteFileText(temp_ / "project" / "Config" / "SIM002.drv",
                "Write\r\nSIM\r\n0\r\n1\r\nT\r\nV0\r\nT\r\nT\r\nT\r\nV1\r\nT\r\nTWriteStatus\r\nSA\r\nS\r\n"
                "I0\r\nI0\r\nF0\r\nF0\r\n\fTSetpoint\tBREG:1\tF\tF\r\n");
  std::unique_ptr<Zorvik> zorvik = RunProject();
  ASSERT_TRUE(zorvik->WaitFor("Start-up: done")) << zorvik->Output();
  Zorvik watch({"get", "Level", "Echo", "--every", "100"}, Environment(), false);
  EXPECT_TRUE(watch.WaitUntil(TwoValuesOf("Level"))) << "the ramp moves\n" << watch.Output();

  Zorvik set({"set", "Setpoint", "42.5"}, Environment(), false);
  EXPECT_EQ(set.Wait(), 0) << set.Output();
  EXPECT_EQ(set.Output(), "");
  EXPECT_TRUE(watch.WaitFor("Echo = 42.5\n")) << "written to register 1 and read back\n" << watch.Output();
  watch.Signal(SIGTERM);
  watch.Wait();

  Zorvik status({"get", "WriteStatus"}, Environment(), false);
  EXPECT_EQ(status.Wait(), 0);
  EXPECT_EQ(status.Output(), "WriteStatus = 0\n");
  Zorvik unknown({"get", "Level", "Nope"}, Environment(), false);
  EXPECT_EQ(unknown.Wait(), 1);
  EXPECT_NE(unknown.Output().find("zorvik: 'Nope' is no tag of the running run-time"), std::string::npos)
      << unknown.Output();

  zorvik->Signal(SIGTERM);
  EXPECT_EQ(zorvik->Wait(), 0);
  EXPECT_EQ(zorvik->Output().find("Exception"), std::string::npos) << zorvik->Output();
}

// The main sheet and the tags whose URL names the driver are read in blocks on the main
// trigger; the driver's unsolicited reports reach their worksheet's tags through its window.
TEST_F(DriverProcessConcurrency, MainSheetBlocksUrlTagsAndUnsolicitedReportsReachTheirTags) {
  WriteFileText(temp_ / "project" / "Database" / "tagl.txt",
                "Main Real\r\nUrl Real[1] comm.url=DRIVER/sim/RAMP:1%%i%%:100:1/0/0/Read/Always\r\n"
                "PushCount Real\r\nPushed Real\r\n");
  WriteFileText(temp_ / "project" / "Config" / "SIM.QXM",
                "0\r\nmain\r\n\r\n\r\n\r\n\r\n\r\n0\r\n0\r\n0\r\n1\r\nMain\tA\tRAMP:0:100:1\t0\t1\r\n");
  WriteFileText(temp_ / "project" / "Config" / "SIM001.drv",
                "Push\r\nSIM\r\n0\r\n1\r\nTBlinkSlow\r\nV0\r\nT\r\nT\r\nT\r\nV0\r\nT\r\nT\r\nSA\r\nS\r\nI0\r\n"
                "I0\r\nF0\r\nF0\r\n\fTPushCount\tBPUSH:PUSHED\tF\tF\r\n");
  WriteFileText(temp_ / "project" / "Config" / "SIM002.drv",
                "Pushed\r\nSIM\r\n0\r\n1\r\nT\r\nV0\r\nT\r\nT\r\nT\r\nV0\r\nT\r\nT\r\nSA\r\nSpushed\r\nI0\r\n"
                "I0\r\nF0\r\nF0\r\n\fTPushed\tBRAMP:7:100:1\tF\tF\r\n");
  std::unique_ptr<Zorvik> zorvik = RunProject();
  ASSERT_TRUE(zorvik->WaitFor("Start-up: done")) << zorvik->Output();
  Zorvik watch({"get", "Main", "Url[1]", "Pushed", "--every", "100"}, Environment(), false);
  EXPECT_TRUE(watch.WaitUntil(TwoValuesOf("Main"))) << "the main sheet's block\n" << watch.Output();
  EXPECT_TRUE(watch.WaitUntil(TwoValuesOf("Url[1]"))) << "the URL's element 1\n" << watch.Output();
  EXPECT_TRUE(watch.WaitUntil(TwoValuesOf("Pushed"))) << "two unsolicited reports\n" << watch.Output();
  watch.Signal(SIGTERM);
  watch.Wait();
  zorvik->Signal(SIGTERM);
  EXPECT_EQ(zorvik->Wait(), 0);
  EXPECT_NE(zorvik->Output().find("Driver window created successful!"), std::string::npos) << zorvik->Output();
  EXPECT_EQ(zorvik->Output().find("Exception"), std::string::npos) << zorvik->Output();
}

// Tag queries of another process, as a tool or viewer sends them: through the query mapping
// and a message to the running instance's main window.
class TagQueryClient {
 public:
  explicit TagQueryClient(const fs::path& runtimeFolder) {
    const char* saved = std::getenv("ZORVIK_RUNTIME_DIR");
    if (saved != nullptr) m_saved = saved;
    setenv("ZORVIK_RUNTIME_DIR", runtimeFolder.c_str(), 1);
    bool existed = false;
    m_block = SharedMemory::Create(kExternTaskMapping, kQueryBlockSize, existed);
    EXPECT_TRUE(m_block.has_value());
  }
  ~TagQueryClient() {
    m_block.reset();
    if (m_saved) {
      setenv("ZORVIK_RUNTIME_DIR", m_saved->c_str(), 1);
    } else {
      unsetenv("ZORVIK_RUNTIME_DIR");
    }
  }
  TagQueryClient(const TagQueryClient&) = delete;
  TagQueryClient& operator=(const TagQueryClient&) = delete;

  // The instance's result and the text field after it.
  std::pair<std::intptr_t, std::u16string> Ask(std::uint32_t command, std::u16string_view name,
                                               std::u16string_view text = u"") {
    std::uint8_t* block = m_block->data();
    for (int i = 0; i < 4; ++i) block[i] = static_cast<std::uint8_t>(command >> (8 * i));
    PutMappingText(block + kQueryNameOffset, kQueryNameSize, name);
    PutMappingText(block + kQueryTextOffset, kQueryTextSize, text);
    const std::optional<std::intptr_t> result =
        SendProcessMessage(kMainWindowClass, MailboxMessage{UM_MAIN_EXPORT_TAGS, 0, 0, std::nullopt});
    return {result.value_or(-1), GetMappingText(block + kQueryTextOffset, kQueryTextSize)};
  }

 private:
  std::optional<std::string> m_saved;
  std::optional<SharedMemory> m_block;
};

TEST_F(ZorvikProcessConcurrency, TagNamesWithComputedIndexesResolveInTheRunningInstance) {
  SetUpRunFolder();
  WriteFileText(temp_ / "project" / "Database" / "tagl.txt", "Idx Integer\r\nTank Real[5]\r\nHolder String\r\n");
  std::unique_ptr<Zorvik> instance = RunProject();
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
  {
    TagQueryClient client(temp_ / "run");
    EXPECT_EQ(client.Ask(1, u"Idx", u"2").first, kExportDone);
    EXPECT_EQ(client.Ask(1, u"Tank[2]", u"42.5").first, kExportDone);
    EXPECT_EQ(client.Ask(0, u"Tank[Idx]"), std::make_pair(std::intptr_t{kExportDone}, std::u16string(u"42.5")));
    EXPECT_EQ(client.Ask(0, u"Tank[Idx + 1]").second, u"0");
    // A name that holds itself is refused, and the instance lives on.
    EXPECT_EQ(client.Ask(1, u"Holder", u"Tank[@Holder]").first, kExportDone);
    EXPECT_EQ(client.Ask(0, u"Tank[@Holder]").first, kExportNoSuchTag);
    EXPECT_EQ(client.Ask(0, u"Tank[Idx]").second, u"42.5");
  }
  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0);
  EXPECT_NE(instance->Output().find("the index '@Holder' nests tag names more than 8 deep"), std::string::npos)
      << instance->Output();
}

// The math sheet counts every cycle; another process's request runs a group that has its
// compiled file and is refused for one that has none.
TEST_F(ZorvikProcessConcurrency, MathGroupsRunInTheRunningInstanceAndOnRequest) {
  SetUpRunFolder();
  std::unique_ptr<Zorvik> instance = RunProject();
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
  EXPECT_TRUE(fs::exists(temp_ / "project" / "Config" / "math001.mac"));
  {
    TagQueryClient client(temp_ / "run");
    EXPECT_TRUE(test::Eventually([&client] { return client.Ask(0, u"Count").second != u"0"; }));
    const auto request = [](std::uint64_t group) {
      return SendProcessMessage(kMainWindowClass, MailboxMessage{UM_MAIN_RUN_MATH_MACRO, group, 0, std::nullopt});
    };
    // While the task's own cycle is in group 1 the request is refused (2) by the recursion guard,
    // so it is asked until it meets the group idle.
    std::optional<std::intptr_t> runOne;
    EXPECT_TRUE(test::Eventually([&] { return (runOne = request(1)) != std::optional<std::intptr_t>(2); }));
    EXPECT_EQ(runOne, std::optional<std::intptr_t>(0));
    EXPECT_EQ(request(7), std::optional<std::intptr_t>(2));
  }
  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0);
  EXPECT_IN_ORDER(instance->Output(), {"Math window created successful!", "Task 'Math' is finishing",
                                       "Task 'Math' was finished sucessfully!"});
}

// The process as a user meets it from a second terminal: commands of several terminals at once,
// the answers and exit codes, what the terminal shows, and what the log says.
class ZorvikTerminalConcurrencyTest : public ZorvikProcessConcurrency {
 protected:
  void SetUp() override {
    ZorvikProcessConcurrency::SetUp();
    SetUpRunFolder();
    WriteFileText(temp_ / "bin" / "Corvane32.ini",
                  "[Period]\r\nXDB=5\r\nOPCClient=5\r\nTCPCl=5\r\n[RuntimeTasks]\r\nTask0=XDB\r\nTask1=OPCCLIENT\r\n"
                  "[OEM]\r\nSplashWndTime=0\r\n[LogDebug]\r\nCategory8=1\r\n");
    Project("[StartupTasks]\r\nCount=2\r\nTask0=XDB\r\nTask1=OPCCLIENT\r\nCheckWinCE=1\r\n");
  }
  // A terminal command: its exit code and output.
  std::pair<int, std::string> Command(std::vector<std::string> arguments) const {
    std::unique_ptr<Zorvik> run = Run(std::move(arguments));
    const int code = run->Wait();
    return {code, run->Output()};
  }
  std::unique_ptr<Zorvik> StartInstance() const {
    std::unique_ptr<Zorvik> instance = RunProject();
    EXPECT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
    return instance;
  }
};

TEST_F(ZorvikTerminalConcurrencyTest, CommandsOfTwoTerminalsAtOnceBothTakeEffectWithTheirOwnAnswers) {
  std::unique_ptr<Zorvik> instance = StartInstance();
  for (int round = 0; round < 8; ++round) {
    for (const char* action : {"stop", "start"}) {
      std::unique_ptr<Zorvik> first = Run({action, "XDB"});
      std::unique_ptr<Zorvik> second = Run({action, "OPCCLIENT"});
      const std::string done = std::string(action) + (action[2] == 'o' ? "ped " : "ed ");
      EXPECT_EQ(first->Wait(), 0) << first->Output();
      EXPECT_EQ(second->Wait(), 0) << second->Output();
      EXPECT_EQ(first->Output(), done + "XDB\n") << "round " << round;
      EXPECT_EQ(second->Output(), done + "OPCCLIENT\n") << "round " << round;
    }
  }
  const auto [code, table] = Command({"tasks"});
  EXPECT_EQ(code, 0);
  EXPECT_NE(table.find("OPCCLIENT  OPCCLIENT  Started\nXDB        XDB        Started\n"), std::string::npos) << table;
  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0);
  EXPECT_NE(instance->Output().find("Task 'XDB' is stopped by a terminal command (process "), std::string::npos);
  EXPECT_NE(instance->Output().find("The run-time closes: signal SIGTERM"), std::string::npos) << instance->Output();
}

struct TerminalCase {
  const char* name;
  std::vector<std::string> arguments;
  int exitCode;
  std::string output;
};

TEST_F(ZorvikTerminalConcurrencyTest, AnswersTellWhatHappenedAndTheExitCodeAgrees) {
  WriteFileText(temp_ / "project" / "Security" / "Security.ini", "[Guest]\r\nRights=14\r\n");
  std::unique_ptr<Zorvik> instance = StartInstance();
  const TerminalCase cases[] = {
      {"unknown task", {"start", "FOO"}, 1, "zorvik: there is no task 'FOO'"},
      {"unknown task to stop", {"stop", "FOO"}, 1, "zorvik: there is no task 'FOO'"},
      {"start of a running task", {"start", "xdb"}, 0, "xdb is running already\n"},
      {"stop of a stopped task", {"stop", "TCPCLIENT"}, 0, "TCPCLIENT is not running\n"},
      {"stop without the right", {"stop", "XDB"}, 1, "zorvik: the running run-time refused to stop XDB"},
      {"exit without the right", {"exit"}, 1, "zorvik: the running run-time refused to close"},
      {"start that starts nothing", {"start", "VIEWER"}, 1, "zorvik: the start of VIEWER failed"},
  };
  for (const TerminalCase& test : cases) {
    const auto [code, output] = Command(test.arguments);
    EXPECT_EQ(code, test.exitCode) << test.name << "\n" << output;
    EXPECT_NE(output.find(test.output), std::string::npos) << test.name << "\n" << output;
  }
  // The instance is unharmed and still answers.
  EXPECT_EQ(Command({"start", "TCPCLIENT"}).first, 0);
  EXPECT_TRUE(instance->WaitFor("TCPClient has started successfully!"));
  EXPECT_NE(instance->Output().find("Terminal command of process "), std::string::npos);

  // `tasks` asks the instance: a terminal without the core settings variable sees its list.
  std::vector<std::string> environment = Environment();
  std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("ZORVIK_CORE_SETTINGS="); });
  Zorvik tasks({"tasks"}, environment);
  EXPECT_EQ(tasks.Wait(), 0);
  EXPECT_NE(tasks.Output().find("OPCCLIENT  OPCCLIENT  Started\nXDB        XDB        Started\n"), std::string::npos) << tasks.Output();

  WriteFileText(temp_ / "project" / "Security" / "Security.ini", "[Guest]\r\nRights=14,8\r\n");
  const auto [code, output] = Command({"exit"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(output, "the run-time closed\n");
  EXPECT_EQ(instance->Wait(), 0);
  EXPECT_NE(instance->Output().find("The run-time closes: the terminal command 'zorvik exit' of process "),
            std::string::npos);
}

TEST_F(ZorvikTerminalConcurrencyTest, WithoutAnInstanceTheCommandsSaySoAndAnEmptyListGivesAHint) {
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"tasks"}, {"start", "XDB"}, {"exit"}}) {
    const auto [code, output] = Command(arguments);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(output, "zorvik: no running run-time for this user\n");
  }
  WriteFileText(temp_ / "bin" / "Corvane32.ini", "[Period]\r\nXDB=5\r\nOPCClient=5\r\n[OEM]\r\nSplashWndTime=0\r\n");
  std::unique_ptr<Zorvik> instance = StartInstance();
  const auto [code, output] = Command({"tasks"});
  EXPECT_EQ(code, 0);
  EXPECT_NE(output.find("lists no tasks: its core settings " + (temp_ / "bin" / "Corvane32.ini").string() +
                        " have no [RuntimeTasks] Task0"),
            std::string::npos)
      << output;
  instance->Signal(SIGINT);
  EXPECT_EQ(instance->Wait(), 0);
}

// The messages of another process (this test process) reach the main window through its
// mailbox: only those another process may send are taken, and a close needs the close right.
TEST_F(ZorvikTerminalConcurrencyTest, MessagesOfAnotherProcessAreCheckedAndACloseNeedsTheRight) {
  WriteFileText(temp_ / "project" / "Security" / "Security.ini", "[Guest]\r\nRights=14\r\n");
  std::unique_ptr<Zorvik> instance = StartInstance();
  ::setenv("ZORVIK_RUNTIME_DIR", runFolder().c_str(), 1);
  const auto send = [](std::uint32_t message) {
    return SendProcessMessage(kMainWindowClass, MailboxMessage{message, 0, 0, {}});
  };
  EXPECT_EQ(send(UM_MAIN_RESUME_TASKS), 0);
  EXPECT_TRUE(instance->WaitFor("message 0x568 from process " + std::to_string(::getpid()) +
                                " refused: only the run-time's own messages are taken"));
  EXPECT_EQ(send(UM_MAIN_CLOSE_REQUEST), 0);
  EXPECT_EQ(send(WM_CLOSE), 0);
  EXPECT_TRUE(instance->WaitFor("Close request of process " + std::to_string(::getpid()) + " refused"));
  // The module "ZORVIK" that other processes reach by name goes through the same checks.
  EXPECT_EQ(SendProcessMessage(ModuleMailboxName(u"ZORVIK"), MailboxMessage{UM_MAIN_CLOSE_REQUEST, 0, 0, {}}), 0);
  EXPECT_TRUE(PostProcessMessage(ModuleMailboxName(u"ZORVIK"), MailboxMessage{UM_MAIN_TIMER_TICK, 0, 0, CopyData{}}));
  EXPECT_TRUE(instance->WaitFor("message 0x533 from process " + std::to_string(::getpid()) + " refused"));
  EXPECT_EQ(Command({"tasks"}).first, 0);  // still running

  WriteFileText(temp_ / "project" / "Security" / "Security.ini", "[Guest]\r\nRights=14,8\r\n");
  EXPECT_EQ(send(WM_CLOSE), 0);
  ::unsetenv("ZORVIK_RUNTIME_DIR");
  EXPECT_EQ(instance->Wait(), 0);
  EXPECT_NE(instance->Output().find("The run-time closes: a close request of process " + std::to_string(::getpid())),
            std::string::npos);
}

// The children of the process that a stop leaves, in zombie state.
std::vector<pid_t> ZombieChildren(pid_t parent) {
  std::vector<pid_t> zombies;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold blanks and brackets.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state == 'Z')
      zombies.push_back(std::stoi(entry.path().filename().string()));
  }
  return zombies;
}

TEST_F(ZorvikTerminalConcurrencyTest, ViewerProcessesAreReaped) {
  // A viewer that ends at once, as one would that cannot reach the run-time.
  WriteFileText(temp_ / "bin" / "Ostrin.exe", "#!/bin/sh\nexit 3\n");
  fs::permissions(temp_ / "bin" / "Ostrin.exe", fs::perms::owner_all);
  std::unique_ptr<Zorvik> instance = StartInstance();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Command({"start", "VIEWER"}), std::make_pair(0, std::string("started VIEWER\n")));
  EXPECT_EQ(Command({"stop", "VIEWER"}), std::make_pair(0, std::string("VIEWER is not running\n")));
  // Each viewer ends and is collected within a tick of the main window's timer.
  for (int ended = 0; ended < 3;) {
    ASSERT_TRUE(instance->WaitFor("ended with exit code 3")) << instance->Output();
    ended = 0;
    for (std::size_t at = instance->Output().find("ended with exit code 3"); at != std::string::npos;
         at = instance->Output().find("ended with exit code 3", at + 1))
      ++ended;
  }
  EXPECT_EQ(ZombieChildren(instance->Pid()), std::vector<pid_t>{});
  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0);
}

struct NewcomerCase {
  const char* name;
  std::string project;  // the project argument, relative to the temporary folder
  std::string content;  // written there unless empty
  std::string reason;   // the last line on the terminal
};

TEST_F(ZorvikTerminalConcurrencyTest, ANewcomersFailedStartUpShowsOnlyItsReason) {
  fs::create_directories(temp_ / "folder");
  const NewcomerCase cases[] = {
      {"missing", "none/Test.app", "", "the project file \"" + (temp_ / "none/Test.app").string() + "\" does not exist"},
      {"folder", "folder", "",
       "\"" + (temp_ / "folder").string() + "\" is a folder: name the project file in it, for example "
       "examples/demo/Demo.app"},
      {"garbage", "project/Garbage.app", std::string("\x01\xFF\xFE\x00garbage\x00\x01", 14),
       "The run-time cannot start because your application file is invalid. ([Options] CorvaneVersion is missing"},
  };
  for (const NewcomerCase& test : cases) {
    if (!test.content.empty()) WriteFileText(temp_ / test.project, test.content);
    Zorvik zorvik({(temp_ / test.project).string()}, Environment(), false);
    EXPECT_EQ(zorvik.Wait(), 1) << test.name;
    // The last line names the reason; nothing but errors comes before it.
    const std::string& output = zorvik.Output();
    const std::size_t lastLine = output.rfind('\n', output.size() >= 2 ? output.size() - 2 : 0);
    EXPECT_EQ(output.compare(lastLine == std::string::npos ? 0 : lastLine + 1, 8 + test.reason.size(),
                             "zorvik: " + test.reason),
              0)
        << test.name << "\n" << output;
    for (const char* normal : {"Start-up:", "Warning", "Debug", "Cannot load module"})
      EXPECT_EQ(output.find(normal), std::string::npos) << test.name << "\n" << output;
  }
}

TEST_F(ZorvikTerminalConcurrencyTest, AGoodStartUpAndCloseShowNothingAndTheLogKeepsTheEarlyLines) {
  Zorvik instance({projectFile().string()}, Environment(), false);
  // The run-time answers once its main window is made; poll it as a user would.
  for (int tries = 0; Command({"tasks"}).first != 0; ++tries) {
    ASSERT_LT(tries, 600);
    ::usleep(100000);
  }
  EXPECT_EQ(Command({"stop", "XDB"}).first, 0);
  instance.Signal(SIGTERM);
  EXPECT_EQ(instance.Wait(), 0);
  EXPECT_EQ(instance.Output(), "");
  std::string log;
  for (const auto& entry : fs::directory_iterator(temp_ / "project" / "Log")) log += ReadFileText(entry.path());
  EXPECT_IN_ORDER(log, {"Start-up: binding the ole32 entry points", "Project \"", "Start-up: done",
                        "The run-time closes: signal SIGTERM", "Run-Time was finished successfully."});
}

TEST_F(ZorvikTerminalConcurrencyTest, ASquattedRuntimeFolderIsAClearErrorAndAnotherCanBeNamed) {
  fs::permissions(runFolder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace);
  Zorvik refused({projectFile().string()}, Environment(), false);
  EXPECT_EQ(refused.Wait(), 1);
  // Said once, as the one reason of the failed start.
  EXPECT_EQ(refused.Output(), "zorvik: Runtime folder \"" + runFolder().string() +
                                  "\" is not a private folder of ours (it must be a folder of user " +
                                  std::to_string(::geteuid()) +
                                  " with mode 0700): refused; ZORVIK_RUNTIME_DIR may name another\n");
  const auto [code, output] = Command({"tasks"});
  EXPECT_EQ(code, 1);
  EXPECT_NE(output.find("no running run-time for this user"), std::string::npos) << output;

  // The same project runs with a runtime folder of its own.
  std::vector<std::string> environment = Environment();
  environment.push_back("ZORVIK_RUNTIME_DIR=" + (temp_ / "elsewhere" / "run").string());
  environment.erase(std::find_if(environment.begin(), environment.end(),
                                 [](const std::string& entry) { return entry.starts_with("ZORVIK_RUNTIME_DIR="); }));
  Zorvik instance({"--log-stderr", projectFile().string()}, environment, false);
  ASSERT_TRUE(instance.WaitFor("Start-up: done")) << instance.Output();
  instance.Signal(SIGTERM);
  EXPECT_EQ(instance.Wait(), 0);
}

TEST_F(ZorvikTerminalConcurrencyTest, ASecondInstanceWhoseTaskIsRefusedExitsWithTheReason) {
  std::unique_ptr<Zorvik> instance = StartInstance();
  Zorvik second({projectFile().string(), "/start:NOSUCH"}, Environment(), false);
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_EQ(second.Output(), "zorvik: the running run-time refused task 'NOSUCH': there is no such task\n");
  EXPECT_TRUE(instance->WaitFor("Invalid task name 'NOSUCH'!"));
  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0);
}

struct WrongInputCase {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // before the fixture's: these win
  int exitCode;
  std::string line;  // the start of the reason's line on the terminal: the first of a usage error, else the last
};

// Mistakes a user makes meet one clear line and an exit code that tells the truth: 2 for the
// command line, 1 for what the run-time refused.
TEST_F(ZorvikTerminalConcurrencyTest, WrongInputGetsOneClearLineAndATruthfulExitCode) {
  WriteFileText(temp_ / "project" / "Database" / "tagl.txt",
                "Level Real\r\nCount Integer\r\nFlag Boolean\r\nLabel String\r\n");
  std::unique_ptr<Zorvik> instance = StartInstance();
  const std::string pid = std::to_string(instance->Pid());
  const std::string project = fs::absolute(projectFile()).string();
  WriteFileText(temp_ / "other" / "Other.app", "[Options]\r\nCorvaneVersion=1\r\n");
  const std::string otherRuntime = "ZORVIK_RUNTIME_DIR=" + (temp_ / "run2").string();
  const std::string refused = "zorvik: the value is not written: CVWriteString: ";
  const std::string usage = "usage: zorvik [--log-stderr] [PROJECT]";
  const WrongInputCase cases[] = {
      {"text into a Real", {"set", "Level", "abc"}, {}, 1, refused + "'abc' is not a number for Level"},
      {"number with a tail", {"set", "Level", "12abc"}, {}, 1, refused + "'12abc' is not a number for Level"},
      {"decimal comma", {"set", "Level", "1,5"}, {}, 1, refused + "'1,5' is not a number for Level"},
      {"hexadecimal", {"set", "Count", "0x10"}, {}, 1, refused + "'0x10' is not a number for Count"},
      {"Integer out of range", {"set", "Count", "3000000000"}, {}, 1,
       refused + "3000000000 is out of the Integer range"},
      {"word into a Boolean", {"set", "Flag", "yes"}, {}, 1, refused + "'yes' is not a number for Flag"},
      {"long text", {"set", "Label", std::string(3000, 'x')}, {}, 1,
       "zorvik: the text was cut to its first 1024 of 3000 characters"},
      {"no tag", {"set", "Nothing", "1"}, {}, 1, "zorvik: 'Nothing' is no tag of the running run-time"},
      {"good value", {"set", "Level", "2.5"}, {}, 0, ""},
      {"unknown command word", {"bogus"}, {}, 2, "zorvik: 'bogus' is no command and no project file"},
      {"unknown option", {"--bogus"}, {}, 2, "zorvik: The following argument was not expected: --bogus"},
      {"missing value", {"set", "Level"}, {}, 2, "zorvik: VALUE is required"},
      {"value out of range", {"get", "Level", "--every", "0"}, {}, 2, "zorvik: --every: Value 0 not in range"},
      {"two projects", {"a.app", "b.app"}, {}, 2, "zorvik: more than one project given: a.app, b.app"},
      {"a project that does not exist while one runs", {"bogus.app"}, {}, 1,
       "zorvik: the project file \"bogus.app\" does not exist"},
      {"another project while one runs", {(temp_ / "other" / "Other.app").string()}, {}, 1,
       "zorvik: a run-time already runs project " + project + " (pid " + pid + ")"},
      {"the same project without a task", {projectFile().string()}, {}, 1,
       "zorvik: a run-time already runs project " + project + " (pid " + pid + ")"},
      {"missing core settings", {projectFile().string()},
       {otherRuntime, "ZORVIK_CORE_SETTINGS=" + (temp_ / "bin" / "Missing.ini").string()}, 1,
       "zorvik: the core settings file \"" + (temp_ / "bin" / "Missing.ini").string() +
           "\" named by ZORVIK_CORE_SETTINGS does not exist"},
      {"the project run from another runtime folder", {projectFile().string()}, {otherRuntime}, 1,
       "zorvik: another run-time runs project " + project + " (pid " + pid + ")"},
  };
  for (const WrongInputCase& test : cases) {
    std::vector<std::string> environment = test.environment;
    for (const std::string& entry : Environment()) environment.push_back(entry);
    Zorvik run(test.arguments, environment, false);
    EXPECT_EQ(run.Wait(), test.exitCode) << test.name << "\n" << run.Output();
    const std::string& output = run.Output();
    if (test.line.empty()) {
      EXPECT_EQ(output, "") << test.name;
      continue;
    }
    const std::size_t lastLine = output.rfind('\n', output.size() >= 2 ? output.size() - 2 : 0);
    const std::size_t at = test.exitCode == 2 || lastLine == std::string::npos ? 0 : lastLine + 1;
    EXPECT_EQ(output.compare(at, test.line.size(), test.line), 0) << test.name << "\n" << output;
    EXPECT_EQ(test.exitCode == 2, output.find("\n" + usage) != std::string::npos) << test.name << "\n" << output;
  }
  EXPECT_EQ(Command({"get", "Level"}), std::make_pair(0, std::string("Level = 2.5\n")));
  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0);
  // The refused run-times wrote nothing into the project: its log holds one start-up only.
  std::string log;
  for (const auto& entry : fs::directory_iterator(temp_ / "project" / "Log")) log += ReadFileText(entry.path());
  EXPECT_EQ(log.find("Start-up: done"), log.rfind("Start-up: done"));
}

struct SetCase {
  const char* tag;
  const char* value;
  int exitCode;
  std::string said;   // the asking terminal's line; empty: nothing
  const char* reads;  // what `get` shows afterwards
};

// `set` takes a number one way whatever the tag's type: a value no tag of that type holds is
// refused with the value as it was typed, infinity in any spelling is no value, and a fraction
// into an Integer is cut off toward zero, never leaving -0. A refused command is the asking
// terminal's business: the run-time's own terminal, which shows errors only, stays empty.
TEST_F(ZorvikTerminalConcurrencyTest, SetTakesNumbersAlikeForEveryTypeAndRefusesWhatNoneHolds) {
  WriteFileText(temp_ / "project" / "Database" / "tagl.txt", "Level Real\r\nCount Integer\r\nFlag Boolean\r\n");
  Zorvik instance({projectFile().string()}, Environment(), false);
  const auto started = std::chrono::steady_clock::now();
  while (Command({"get", "Level"}).first != 0)
    ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120)) << instance.Output();
  const std::string refused = "zorvik: the value is not written: CVWriteString: ";
  const std::string integerRange = " is out of the Integer range of Count (-2147483648 to 2147483647)\n";
  const SetCase cases[] = {
      {"Level", "7", 0, "", "7"},
      {"Count", "7", 0, "", "7"},
      {"Level", "1e400", 1, refused + "1e400 is out of the range of numbers of Level\n", "7"},
      {"Level", "-1e400", 1, refused + "-1e400 is out of the range of numbers of Level\n", "7"},
      {"Level", "inf", 1, refused + "'inf' is not a number for Level\n", "7"},
      {"Count", "inf", 1, refused + "'inf' is not a number for Count\n", "7"},
      {"Count", "1e400", 1, refused + "1e400" + integerRange, "7"},
      {"Count", "2147483648", 1, refused + "2147483648" + integerRange, "7"},
      {"Count", "-2147483649", 1, refused + "-2147483649" + integerRange, "7"},
      {"Flag", "1e400", 1, refused + "1e400 is out of the range of numbers of Flag\n", "0"},
      {"Count", "abc", 1, refused + "'abc' is not a number for Count\n", "7"},
      {"Count", "2147483647", 0, "", "2147483647"},
      {"Count", "2.5", 0, "", "2"},
      {"Count", "-2.5", 0, "", "-2"},
      {"Count", "-0.5", 0, "", "0"},
      {"Level", "-0.5", 0, "", "-0.5"},
      {"Level", "1e308", 0, "", "1e+308"},
      {"Flag", "2.5", 0, "", "1"},
  };
  for (const SetCase& test : cases) {
    SCOPED_TRACE(std::string(test.tag) + " " + test.value);
    EXPECT_EQ(Command({"set", test.tag, test.value}), std::make_pair(test.exitCode, test.said));
    EXPECT_EQ(Command({"get", test.tag}), std::make_pair(0, std::string(test.tag) + " = " + test.reads + "\n"));
  }
  EXPECT_EQ(Command({"get", "Nope"}).first, 1);
  EXPECT_EQ(Command({"start", "BOGUS"}).first, 1);
  instance.Signal(SIGTERM);
  EXPECT_EQ(instance.Wait(), 0);
  EXPECT_EQ(instance.Output(), "");
}

// The demo as shipped, with its core settings and drivers, on a port of its own so that runs never meet.
constexpr long kLongOpcServerPeriodMs = 1000;
fs::path CopyDemo(const fs::path& temp) {
  fs::copy(ZORVIK_DEMO_PROJECT, temp / "demo", fs::copy_options::recursive);
  fs::copy_file(fs::path(ZORVIK_DEMO_PROJECT).parent_path() / "Corvane32.ini", temp / "bin" / "Corvane32.ini",
                fs::copy_options::overwrite_existing);
  fs::copy(fs::path(ZORVIK_BINARY).parent_path() / "Drv", temp / "bin" / "Drv", fs::copy_options::recursive);
  std::string app = ReadFileText(temp / "demo" / "Demo.app");
  EXPECT_NE(app.find("Port=1234"), std::string::npos);
  if (const std::size_t at = app.find("Port=1234"); at != std::string::npos) app.replace(at, 9, "Port=0");
  WriteFileText(temp / "demo" / "Demo.app", app);
  return temp / "demo" / "Demo.app";
}

// The demo as a new user starts it with ./run.sh: the full task list of its core settings, an
// empty terminal and a log without errors or warnings. Installed as usual, in a program folder
// the user may not write: the registry is the user's own, with what an older version kept in
// the program folder taken over.
TEST_F(ZorvikProcessConcurrency, TheDemoStartsWithAnEmptyTerminalAndAQuietLog) {
  SetUpRunFolder();
  const std::string app = CopyDemo(temp_.path()).string();
  // A long Period of the OPC server (the longest that still grants the demo's OPC client its
  // update rate), so that a teardown that waits a Period per call (below) takes far longer than
  // a loaded machine takes over the close.
  WriteFileText(temp_ / "bin" / "Corvane32.ini",
                ReadFileText(temp_ / "bin" / "Corvane32.ini") + "\r\n[Period]\r\nOPCServer=" +
                    std::to_string(kLongOpcServerPeriodMs) + "\r\n");
  WriteFileText(temp_ / "bin" / "Registry.txt", "[HKEY_CURRENT_USER\\Software\\Kept]\n\"Count\"=dword:00000005\n");
  fs::permissions(temp_ / "bin", fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  struct Writable {
    fs::path folder;
    ~Writable() { fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace); }
  } restore{temp_ / "bin"};
  Zorvik demo({app}, Environment(), false);
  std::string tasks;
  for (int tries = 0; tasks.find("TCPSERVER    TCP/IP Server     Started") == std::string::npos; ++tries) {
    ASSERT_LT(tries, 600) << tasks;
    ::usleep(100000);
    Zorvik list({"tasks"}, Environment(), false);
    list.Wait();
    tasks = list.Output();
  }
  EXPECT_NE(tasks.find("BGTASK       Background Tasks  Started"), std::string::npos) << tasks;
  EXPECT_NE(tasks.find("OPCSERVER    OPC Server        Started"), std::string::npos) << tasks;
  demo.Signal(SIGINT);
  EXPECT_EQ(demo.Wait(), 0);
  EXPECT_EQ(demo.Output(), "");
  std::string log;
  for (const auto& entry : fs::directory_iterator(temp_ / "demo" / "Log")) log += ReadFileText(entry.path());
  EXPECT_NE(log.find("Core settings: " + (temp_ / "bin" / "Corvane32.ini").string()), std::string::npos);
  // Acted on at once, by the run-time's own clock: the OPC DA client's teardown calls the
  // run-time's own OPC server, which once served one call per Period (1.7 s at the 200 ms default).
  const long closing =
      test::LoggedMilliseconds(log, "The run-time closes: signal SIGINT", "Run-Time was finished successfully.");
  EXPECT_GE(closing, 0) << log;
  EXPECT_LT(closing, 4 * kLongOpcServerPeriodMs) << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
  EXPECT_EQ(log.find("Warning"), std::string::npos) << log;
  const std::string registry = ReadFileText(runFolder() / "Registry.txt");
  EXPECT_NE(registry.find("\"Count\"=dword:00000005"), std::string::npos) << registry;
  EXPECT_NE(registry.find("Vantor.Scada.OPC"), std::string::npos) << registry;
}

// Ctrl+C at any moment of the demo's start-up closes it at once: the start-up gives up where it
// is instead of finishing first, and the process exits 0. Each moment is a line of the start-up
// (a fixed delay would fall after the start-up in an optimised build, which takes a few tens of
// milliseconds). The times are the run-time's own, from its log's time stamps: a loaded machine
// may deliver the signal late or take long over a sanitizer build's exit, neither of which the
// run-time decides; the bounds leave it seconds for what it does itself.
TEST_F(ZorvikProcessConcurrency, ACloseRequestDuringTheStartUpEndsItAtOnce) {
  SetUpRunFolder();
  const std::string app = CopyDemo(temp_.path()).string();
  const char* const moments[] = {"Start-up: binding the ole32 entry points", "Start-up: initialising the core library",
                                 "Start-up: creating the main frame", "Starting task BGTASK",
                                 "Starting task OPCCLIENT"};
  for (const std::string moment : moments) {
    // A loaded machine may deliver the signal only after the start-up's last look for it (the
    // last moments leave it a few milliseconds): such a run says nothing of the moment and is
    // run again, a few times at most.
    int code = -1;
    std::string output;
    for (int attempt = 1; attempt <= 5; ++attempt) {
      Zorvik demo({app}, Environment());
      ASSERT_TRUE(demo.WaitFor(moment)) << demo.Output();
      demo.Signal(SIGINT);
      code = demo.Wait();
      output = demo.Output();
      if (output.find("Start-up: done") == std::string::npos) break;
    }
    constexpr char kArrives[] = "Start-up: a close request arrives: signal SIGINT";
    const long actedOn = test::LoggedMilliseconds(output, kArrives, "Start-up: a close request ends it");
    const long ended = test::LoggedMilliseconds(output, kArrives, "Run-Time was finished successfully.");
    EXPECT_GE(actedOn, 0) << moment << "\n" << output;
    EXPECT_LT(actedOn, 5000) << moment << "\n" << output;
    EXPECT_GE(ended, 0) << moment << "\n" << output;
    EXPECT_LT(ended, 8000) << moment << "\n" << output;
    EXPECT_EQ(code, 0) << moment << "\n" << output;
    EXPECT_EQ(output.find("Start-up: done"), std::string::npos) << moment;
    EXPECT_EQ(output.find("zorvik: "), std::string::npos) << moment << "\n" << output;
  }
}

}  // namespace
}  // namespace zorvik
