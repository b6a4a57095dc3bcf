// The real zorvik program, end to end: start-up, the tasks, a second instance, SIGTERM and the
// exit code, on test projects in temporary folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "core/mapping_test_lock.h"
#include "core/process_commands.h"
#include "core/zorvik_app.h"
#include "platform/win/process_mailbox.h"
#include "platform/win/shared_memory.h"
#include "util/file_test_support.h"

extern char** environ;

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadFileText;
using testing_support::TempFolder;
using testing_support::WriteFileText;

// A safety net only: every wait ends on the line it waits for, or on the program's exit.
constexpr int kGiveUpMs = 60000;

// The settings writer keeps ini files in UTF-16LE: the ASCII text of one.
std::string ReadIniText(const fs::path& path) {
  std::string text = ReadFileText(path);
  std::erase(text, '\0');
  return text;
}

// One run of the program with its standard output and error read through a pipe.
class Zorvik {
 public:
  Zorvik(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    int pipeFds[2];
    EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    m_read = pipeFds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<std::string> all = {ZORVIK_BINARY, "--log-stderr"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment;
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&m_pid, ZORVIK_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
  }
  ~Zorvik() {
    if (m_pid > 0 && !m_exited) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    ::close(m_read);
  }
  Zorvik(const Zorvik&) = delete;
  Zorvik& operator=(const Zorvik&) = delete;

  // Reads until the output holds `text` (true) or the program closed its output (false).
  bool WaitFor(const std::string& text) {
    while (m_output.find(text) == std::string::npos)
      if (!ReadMore()) return false;
    return true;
  }
  void Signal(int signal) { ::kill(m_pid, signal); }
  // Reads everything and returns the exit code (-1 when it did not exit normally).
  int Wait() {
    while (ReadMore()) {
    }
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_exited = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& Output() const { return m_output; }

 private:
  bool ReadMore() {
    pollfd fd{m_read, POLLIN, 0};
    if (::poll(&fd, 1, kGiveUpMs) <= 0) return false;
    char buffer[4096];
    const ssize_t count = ::read(m_read, buffer, sizeof buffer);
    if (count <= 0) return false;
    m_output.append(buffer, static_cast<std::size_t>(count));
    return true;
  }

  pid_t m_pid = 0;
  int m_read = -1;
  bool m_exited = false;
  std::string m_output;
};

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

const std::vector<std::string> kAllTasks = {"Recipe", "Report", "Sched",       "Alarm",     "Trend",
                                            "Math",   "Script", "TCPSERVER",   "TCPClient", "OPCUACLIENT",
                                            "OPCClient", "XDB"};

class ZorvikProcessTest : public ::testing::Test {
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
  }

  void Project(const std::string& sections) {
    WriteFileText(projectFile(), "[Options]\r\nCorvaneVersion=1\r\n" + sections);
  }
  fs::path projectFile() const { return temp_ / "project" / "Test.app"; }

  // Each test has its own program folder and mailbox folder, so runs never meet other runs.
  std::unique_ptr<Zorvik> Run(std::vector<std::string> arguments) const {
    return std::make_unique<Zorvik>(arguments, std::vector<std::string>{
                                                   "ZORVIK_HOME=" + (temp_ / "bin").string(),
                                                   "ZORVIK_CORE_SETTINGS=" + (temp_ / "bin" / "Corvane32.ini").string(),
                                                   "XDG_RUNTIME_DIR=" + (temp_ / "run").string()});
  }
  std::unique_ptr<Zorvik> RunProject(std::vector<std::string> more = {}) const {
    more.insert(more.begin(), projectFile().string());
    return Run(more);
  }

  void SetUpRunFolder() const {
    fs::create_directories(temp_ / "run");
    fs::permissions(temp_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  }

  TempFolder temp_;
};

TEST_F(ZorvikProcessTest, StartsRegistersEveryTaskAndFinishesInOrderOnSigterm) {
  SetUpRunFolder();
  std::unique_ptr<Zorvik> zorvik = RunProject();
  ASSERT_TRUE(zorvik->WaitFor("Task 'OPCClient' registered")) << zorvik->Output();
  zorvik->Signal(SIGTERM);
  EXPECT_EQ(zorvik->Wait(), 0);
  const std::string& output = zorvik->Output();

  EXPECT_IN_ORDER(output, {"Start-up: binding the ole32 entry points", "Start-up: looking for a running instance",
                           "Start-up: culture", "Start-up: initialising OLE", "Start-up: initialising the core library",
                           "Start-up: registering the window class", "Start-up: initialising sockets",
                           "Start-up: splash window", "Start-up: reading the options",
                           "Start-up: loading the database and mail libraries", "Start-up: creating the main frame",
                           "Start-up: registering the process ZORVIK", "Start-up: checking the right to run",
                           "Start-up: starting the start-up tasks", "Starting task TCPSERVER", "Starting task BGTASK",
                           "Starting task DRIVER", "Starting task OPCCLIENT", "Starting task OPCSERVER",
                           "Starting task TCPCLIENT", "Starting task OPCUACLIENT", "Starting task XDB",
                           "Start-up: done"});
  for (const std::string& task : kAllTasks) {
    EXPECT_NE(output.find("Task '" + task + "' registered"), std::string::npos) << task;
    EXPECT_NE(output.find("Task '" + task + "': the "), std::string::npos) << task;
  }
  EXPECT_IN_ORDER(output, {"Finishing all tasks...", "Task 'Report' is finishing", "Task 'Recipe' is finishing",
                           "Task 'Sched' is finishing", "Task 'Alarm' is finishing", "Task 'TCPClient' is finishing",
                           "Task 'TCPSERVER' is finishing", "Task 'OPCUACLIENT' is finishing",
                           "Task 'Script' is finishing", "Task 'Math' is finishing", "Task 'Trend' is finishing",
                           "Task 'OPCClient' is finishing", "Task 'XDB' is finishing", "All tasks was finished.",
                           "Run-Time was finished successfully."});
  // The same lines are in the project's run-time log, and the start is recorded.
  std::string log;
  for (const auto& entry : fs::directory_iterator(temp_ / "project" / "Log")) log += ReadFileText(entry.path());
  EXPECT_NE(log.find("All tasks was finished."), std::string::npos);
  const std::string info = ReadIniText(temp_ / "project" / "Web" / "Dump" / "appinfo.ini");
  EXPECT_NE(info.find("Started="), std::string::npos);
  EXPECT_EQ(info.find("Fail:"), std::string::npos);
}

TEST_F(ZorvikProcessTest, SecondInstanceHandsItsStartArgumentToTheFirstAndExits) {
  SetUpRunFolder();
  Project("[StartupTasks]\r\nCount=1\r\nTask0=XDB\r\nCheckWinCE=1\r\n");
  std::unique_ptr<Zorvik> first = RunProject();
  ASSERT_TRUE(first->WaitFor("Task 'XDB' registered")) << first->Output();

  std::unique_ptr<Zorvik> second = RunProject({"/START:OPCCLIENT"});
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_NE(second->Output().find("Another instance runs: task 'OPCCLIENT' handed to it (result 1)"), std::string::npos)
      << second->Output();
  EXPECT_EQ(second->Output().find("Start-up: culture"), std::string::npos);

  // The first started it, waiting for it.
  EXPECT_TRUE(first->WaitFor("Task 'OPCClient' registered"));
  // Without "/start:" the second only finds the first.
  std::unique_ptr<Zorvik> third = RunProject();
  EXPECT_EQ(third->Wait(), 0);
  EXPECT_NE(third->Output().find("Another instance runs: it is brought to the front"), std::string::npos);

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_IN_ORDER(first->Output(), {"Task 'OPCClient' is finishing", "Task 'XDB' is finishing"});
}

struct FailureCase {
  const char* name;
  std::string projectSections;  // "-": no project file at all; "/": a folder in its place
  std::vector<std::string> arguments;
  std::string text;            // in the output
  std::string information;     // in Started of the application information; empty: not written
};

class ZorvikStartupFailureTest : public ZorvikProcessTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ZorvikStartupFailureTest, EndsWithTheTextAndANonZeroExit) {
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
    EXPECT_NE(ReadIniText(temp_ / "project" / "Web" / "Dump" / "appinfo.ini").find("Started=Fail: " + test.information),
              std::string::npos);
  }
}

const std::string kRunRefused = "Your security group does not allow to run this application.";
const std::string kInvalidFile = "The run-time cannot start because your application file is invalid.";

INSTANTIATE_TEST_SUITE_P(
    Failures, ZorvikStartupFailureTest,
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

TEST_F(ZorvikProcessTest, MissingProjectFolderIsAClearError) {
  SetUpRunFolder();
  std::unique_ptr<Zorvik> zorvik = Run({(temp_ / "nowhere" / "Test.app").string()});
  EXPECT_EQ(zorvik->Wait(), 1);
  EXPECT_NE(zorvik->Output().find("cannot be opened"), std::string::npos) << zorvik->Output();
}

TEST_F(ZorvikProcessTest, MissingDriverLibraryIsShownWithItsFullPathAndStartUpGoesOn) {
  SetUpRunFolder();
  Project("[StartupTasks]\r\nCount=1\r\nTask0=DRIVER\r\nCheckWinCE=1\r\n[UsedDrivers]\r\nCount=1\r\nTask0=1 SIMDRV\r\n");
  std::unique_ptr<Zorvik> zorvik = RunProject();
  ASSERT_TRUE(zorvik->WaitFor("Start-up: done")) << zorvik->Output();
  zorvik->Signal(SIGTERM);
  EXPECT_EQ(zorvik->Wait(), 0);
  EXPECT_NE(zorvik->Output().find("CEMessageBox (16) - Cannot load " + (temp_ / "bin" / "Drv" / "SIMDRV.DLL").string() +
                                  "."),
            std::string::npos)
      << zorvik->Output();
}

TEST_F(ZorvikProcessTest, UnknownCultureFallsBackToEnglish) {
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

TEST_F(ZorvikProcessTest, TerminalCommandsListStartAndStopTasksOfTheRunningInstance) {
  const MappingTestLock lock;
  SetUpRunFolder();
  WriteFileText(temp_ / "bin" / "Corvane32.ini",
            "[Period]\r\nXDB=5\r\nOPCClient=5\r\n[RuntimeTasks]\r\nTask0=XDB\r\nTask1=OPCCLIENT\r\n"
            "OPCCLIENT=OPC DA client\r\n[OEM]\r\nSplashWndTime=0\r\n");
  Project("[StartupTasks]\r\nCount=1\r\nTask0=XDB\r\nCheckWinCE=1\r\n");
  // Without an instance the commands say so.
  std::unique_ptr<Zorvik> none = Run({"tasks"});
  EXPECT_EQ(none->Wait(), 1);
  EXPECT_NE(none->Output().find("no running instance"), std::string::npos) << none->Output();

  std::unique_ptr<Zorvik> instance = RunProject();
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
  const auto command = [this](std::vector<std::string> arguments, int expectedExit) {
    std::unique_ptr<Zorvik> run = Run(std::move(arguments));
    EXPECT_EQ(run->Wait(), expectedExit) << run->Output();
    return run->Output();
  };
  std::string output = command({"tasks"}, 0);
  EXPECT_NE(output.find("Task           Status\nOPC DA client\nXDB            Started\n"), std::string::npos)
      << output;
  EXPECT_NE(command({"start", "OPCCLIENT"}, 0).find("started OPCCLIENT"), std::string::npos);
  EXPECT_TRUE(instance->WaitFor("Task 'OPCClient' registered"));
  output = command({"tasks"}, 0);
  EXPECT_NE(output.find("OPC DA client  Started\nXDB            Started\n"), std::string::npos) << output;
  EXPECT_NE(command({"stop", "opcclient"}, 0).find("stopped opcclient"), std::string::npos);
  EXPECT_NE(command({"start", "NOSUCH"}, 1).find("not started"), std::string::npos);

  // A user without the stop and close rights: the stop is refused and the exit leaves it running.
  WriteFileText(temp_ / "project" / "Security" / "Security.ini", "[Guest]\r\nRights=14\r\n");
  EXPECT_NE(command({"stop", "XDB"}, 1).find("still running"), std::string::npos);
  EXPECT_NE(command({"exit"}, 0).find("close requested"), std::string::npos);
  EXPECT_TRUE(instance->WaitFor("Your security group does not allow to close this application."));
  WriteFileText(temp_ / "project" / "Security" / "Security.ini", "[Guest]\r\nRights=14,8\r\n");
  command({"exit"}, 0);
  EXPECT_EQ(instance->Wait(), 0);
  EXPECT_IN_ORDER(instance->Output(), {"Task 'OPCClient' is finishing", "Finishing all tasks...",
                                       "Task 'XDB' is finishing", "All tasks was finished."});
}

// The driver task on the simulator driver that the build puts beside the program.
class DriverProcessConcurrency : public ZorvikProcessTest {
 protected:
  void SetUp() override {
    ZorvikProcessTest::SetUp();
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

// Tag queries of another process, as a tool or viewer sends them: through the query mapping
// and a message to the running instance's main window.
class TagQueryClient {
 public:
  explicit TagQueryClient(const fs::path& runtimeFolder) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    if (saved != nullptr) m_saved = saved;
    setenv("XDG_RUNTIME_DIR", runtimeFolder.c_str(), 1);
    bool existed = false;
    m_block = SharedMemory::Create(kExternTaskMapping, kQueryBlockSize, existed);
    EXPECT_TRUE(m_block.has_value());
  }
  ~TagQueryClient() {
    m_block.reset();
    if (m_saved) {
      setenv("XDG_RUNTIME_DIR", m_saved->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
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

TEST_F(ZorvikProcessTest, TagNamesWithComputedIndexesResolveInTheRunningInstance) {
  const MappingTestLock lock;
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

}  // namespace
}  // namespace zorvik
