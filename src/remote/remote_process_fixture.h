// The real program on a scratch project with only its TCP server running, and loopback
// clients that join it at protocol 2 with client version 25.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tcp/loopback/loopback_client.h"
#include "testing/loopback_listener.h"
#include "testing/test_files.h"
#include "testing/zorvik_process.h"

namespace zorvik::test {

class RemoteProcess {
 public:
  // Writes the project (its tag list, and the project file with `settings` after its [TCP]
  // section) and starts the program; true once it listens. `startTask` empty: the project's
  // [StartupTasks] start.
  bool Start(const std::string& tags, const std::string& settings = {},
             const std::string& startTask = "TCPSERVER") {
    namespace fs = std::filesystem;
    port_ = FreeLoopbackPort();
    WriteFileText(temp_.path() / "bin" / "Corvane32.ini",
                  "[Period]\r\nTCPServer=2\r\n[OEM]\r\nSplashWndTime=0\r\n[LogDebug]\r\nCategory8=1\r\n");
    for (const char* folder : {"Config", "Web", "Hst", "Alarm", "Security", "Log", "Database"})
      fs::create_directories(Project() / folder);
    WriteFileText(Project() / "Database" / "tagl.txt", tags);
    WriteFileText(Project() / "Test.app", "[Options]\r\nCorvaneVersion=1\r\n[TCP]\r\nPort=" + std::to_string(port_) +
                                              "\r\nBindAddress=127.0.0.1\r\n" + settings);
    fs::create_directories(temp_.path() / "run");
    fs::permissions(temp_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> arguments = {(Project() / "Test.app").string()};
    if (!startTask.empty()) arguments.push_back("/start:" + startTask);
    zorvik_ = std::make_unique<Zorvik>(
        std::move(arguments),
        std::vector<std::string>{"ZORVIK_HOME=" + (temp_.path() / "bin").string(),
                                 "ZORVIK_CORE_SETTINGS=" + (temp_.path() / "bin" / "Corvane32.ini").string(),
                                 "ZORVIK_RUNTIME_DIR=" + (temp_.path() / "run").string()});
    return zorvik_->WaitFor("TCPServer: listening on port");
  }
  bool Join(LoopbackClient& client) {
    return client.Connect(port_) && client.SendGreeting('1') && !client.ReadGreetingAnswer().empty() &&
           client.Negotiate(2, false, false, 25);
  }
  std::filesystem::path Project() const { return temp_.path() / "project"; }
  Zorvik& Program() { return *zorvik_; }
  std::uint16_t Port() const { return port_; }

 private:
  TempFolder temp_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Zorvik> zorvik_;
};

}  // namespace zorvik::test
