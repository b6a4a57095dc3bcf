// The terminal commands that the README and docs/ show, each run through the real zorvik
// program against a running copy of the demo, with what it must print. A command shown in a
// `sh` block of the docs without a line in the table fails, and so does a line of the table
// that the docs no longer show.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/demo_process_fixture.h"
#include "testing/test_files.h"
#include "testing/zorvik_process.h"

namespace zorvik::test {
namespace {

namespace fs = std::filesystem;

fs::path SourceRoot() { return fs::path(ZORVIK_DEMO_DIR).parent_path().parent_path(); }

std::string ReadWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

// The terminal commands of the `sh` blocks of the README and docs/*.md: lines, or parts of a
// line between ";", that start with "zorvik " or "./run.sh " and a command of a running
// instance, without their "#" comments.
std::set<std::string> DocumentedCommands() {
  static const std::set<std::string> kInstanceCommands = {"tasks", "start", "stop",   "exit",
                                                          "get",   "set",   "recipe", "report"};
  std::vector<fs::path> files = {SourceRoot() / "README.md"};
  for (const auto& entry : fs::directory_iterator(SourceRoot() / "docs"))
    if (entry.path().extension() == ".md") files.push_back(entry.path());
  std::set<std::string> commands;
  for (const fs::path& file : files) {
    std::istringstream lines(ReadWhole(file));
    bool inShell = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("```")) {
        inShell = !inShell && line == "```sh";
        continue;
      }
      if (!inShell) continue;
      if (const std::size_t comment = line.find(" #"); comment != std::string::npos) line.resize(comment);
      std::istringstream parts(line);
      for (std::string part; std::getline(parts, part, ';');) {
        const std::string command = Trimmed(part);
        std::istringstream words(command);
        std::string program, verb;
        words >> program >> verb;
        if ((program == "zorvik" || program == "./run.sh") && kInstanceCommands.contains(verb))
          commands.insert(command);
      }
    }
  }
  return commands;
}

struct DocCommand {
  const char* shown;                   // as the docs show it
  std::vector<std::string> arguments;  // as run here (./run.sh passes its arguments to zorvik)
  int exitCode;
  std::vector<std::string> printed;  // each must be in what it prints
  bool watch = false;                // runs until stopped: stopped once it printed twice
};

// In the order they run: the commands that change the instance come after those that look,
// and `exit` last.
const std::vector<DocCommand>& Table() {
  static const std::vector<DocCommand> table = {
      {"zorvik tasks",
       {"tasks"},
       0,
       {"Name         Task              Status\n", "BGTASK       Background Tasks  Started\n",
        "DRIVER       Drivers           Started\n"}},
      {"./run.sh tasks", {"tasks"}, 0, {"DRIVER       Drivers           Started\n"}},
      {"zorvik get Level Pumps[1].Speed [--every MS]",
       {"get", "Level", "Pumps[1].Speed", "--every", "100"},
       0,
       {"Level = ", "\nPumps[1].Speed = "},
       true},
      {"./run.sh get SimRamp SimSine --every 1000",
       {"get", "SimRamp", "SimSine", "--every", "1000"},
       0,
       {"SimRamp = ", "\nSimSine = "},
       true},
      {"zorvik get OpcLevel[0] OpcLevel[1] RemoteSetpoint --every 500",
       {"get", "OpcLevel[0]", "OpcLevel[1]", "RemoteSetpoint", "--every", "500"},
       0,
       {"OpcLevel[0] = ", "\nOpcLevel[1] = ", "\nRemoteSetpoint = "},
       true},
      {"zorvik set Level 42.5", {"set", "Level", "42.5"}, 0, {}},
      {"zorvik set Level[0] 37.5", {"set", "Level[0]", "37.5"}, 0, {}},
      {"zorvik set OpcSetpoint 55.5", {"set", "OpcSetpoint", "55.5"}, 0, {}},
      {"./run.sh set SimSetpoint 42.5", {"set", "SimSetpoint", "42.5"}, 0, {}},
      {"./run.sh get SimSetpointEcho SimWriteStatus",
       {"get", "SimSetpointEcho", "SimWriteStatus"},
       0,
       {"SimSetpointEcho = ", "\nSimWriteStatus = "}},
      {"zorvik stop XDB", {"stop", "XDB"}, 0, {"stopped XDB\n"}},
      {"zorvik start XDB", {"start", "XDB"}, 0, {"started XDB\n"}},
      {"zorvik stop OPCSERVER", {"stop", "OPCSERVER"}, 0, {"stopped OPCSERVER\n"}},
      {"zorvik start OPCSERVER", {"start", "OPCSERVER"}, 0, {"started OPCSERVER\n"}},
      {"zorvik recipe save BATCH", {"recipe", "save", "BATCH"}, 0, {"OK\n"}},
      {"zorvik recipe load BATCH", {"recipe", "load", "BATCH"}, 0, {"OK\n"}},
      {"zorvik recipe init BATCH", {"recipe", "init", "BATCH"}, 0, {"OK\n"}},
      {"zorvik recipe delete BATCH", {"recipe", "delete", "BATCH"}, 0, {"OK\n"}},
      {"zorvik report disk STATUS", {"report", "disk", "STATUS"}, 0, {"OK\n"}},
      {"zorvik report print STATUS", {"report", "print", "STATUS"}, 0, {"OK\n"}},
      {"zorvik exit", {"exit"}, 0, {"the run-time closed\n"}},
  };
  return table;
}

class DocsCommandsConcurrency : public DemoProcessTest {};

TEST_F(DocsCommandsConcurrency, EveryCommandTheDocsShowHasALineInTheTable) {
  const std::set<std::string> documented = DocumentedCommands();
  std::set<std::string> tabled;
  for (const DocCommand& command : Table()) tabled.insert(command.shown);
  for (const std::string& command : documented)
    EXPECT_TRUE(tabled.contains(command)) << "shown in the docs, not run by this test: " << command;
  for (const std::string& command : tabled)
    EXPECT_TRUE(documented.contains(command)) << "run by this test, no longer shown in the docs: " << command;
}


// The demo as ./run.sh starts it, with the simulator driver beside the program and its TCP
// server on a port of its own, driven by each command of the table in turn.
TEST_F(DocsCommandsConcurrency, EachCommandDoesAndPrintsWhatTheDocsSay) {
  CopyDemo({}, ReadWhole(SourceRoot() / "examples" / "Corvane32.ini") + "\n[OEM]\nSplashWndTime=0\n");
  InstallSimDriver();
  ASSERT_NO_FATAL_FAILURE(ListenOnAPortOfItsOwn());
  const fs::path app = project() / "Demo.app";
  std::unique_ptr<Zorvik> instance = Run({app.string()});
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();

  for (const DocCommand& command : Table()) {
    SCOPED_TRACE(command.shown);
    std::unique_ptr<Zorvik> run = Run(command.arguments, false);
    if (command.watch) {
      // A watch prints every name again each period: twice is enough to have seen it repeat.
      const std::string& first = command.printed.front();
      EXPECT_TRUE(run->WaitUntil([&first](const std::string& output) {
        const std::size_t at = output.find(first);
        return at != std::string::npos && output.find(first, at + first.size()) != std::string::npos;
      })) << run->Output();
      run->Signal(SIGINT);
      run->Wait();
    } else {
      EXPECT_EQ(run->Wait(), command.exitCode) << run->Output();
    }
    for (const std::string& text : command.printed)
      EXPECT_NE(run->Output().find(text), std::string::npos) << run->Output();
    // The terminal shows errors only: a command that did what was asked and has no answer to
    // print prints nothing.
    if (command.printed.empty()) {
      EXPECT_EQ(run->Output(), "");
    }
  }
  EXPECT_EQ(instance->Wait(), 0) << instance->Output();
}

}  // namespace
}  // namespace zorvik::test
