// The real program serving a project of the test's own over TCP on a free loopback port, and a
// TCP client of it at protocol 2.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tcp/loopback/loopback_client.h"
#include "testing/test_files.h"
#include "testing/zorvik_process.h"

namespace zorvik::test {

class RemoteProcess {
 public:
  // The TCP trace is on: the start waits for the server's line that it listens.
  RemoteProcess() {
    namespace fs = std::filesystem;
    WriteFileText(m_temp.path() / "bin" / "Corvane32.ini",
                  "[Period]\r\nTCPServer=2\r\n[OEM]\r\nSplashWndTime=0\r\n[LogDebug]\r\nCategory8=1\r\n");
    for (const char* folder : {"Config", "Web", "Hst", "Alarm", "Security", "Log", "Database"})
      fs::create_directories(Project() / folder);
    WriteFileText(Project() / "Database" / "tagl.txt", "Level Real \"Tank level\"\r\n");
    WriteFileText(Project() / "Test.app", "[Options]\r\nCorvaneVersion=1\r\n[TCP]\r\nPort=" + std::to_string(m_port) +
                                              "\r\nBindAddress=127.0.0.1\r\n");
    fs::create_directories(m_temp.path() / "run");
    fs::permissions(m_temp.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
  }

  std::filesystem::path Project() const { return m_temp.path() / "project"; }

  // Starts the TCP server alone and connects the client; false (with the program's output
  // in the test's failure) when either does not come up.
  bool Start() {
    m_zorvik = std::make_unique<Zorvik>(
        std::vector<std::string>{(Project() / "Test.app").string(), "/start:TCPSERVER"},
        std::vector<std::string>{"ZORVIK_HOME=" + (m_temp.path() / "bin").string(),
                                 "ZORVIK_CORE_SETTINGS=" + (m_temp.path() / "bin" / "Corvane32.ini").string(),
                                 "ZORVIK_RUNTIME_DIR=" + (m_temp.path() / "run").string()});
    const bool up = m_zorvik->WaitFor("TCPServer: listening on port") && m_client.Connect(m_port) &&
                    m_client.SendGreeting('1') && !m_client.ReadGreetingAnswer().empty() &&
                    m_client.Negotiate(2, false, false, 25);
    EXPECT_TRUE(up) << m_zorvik->Output();
    return up;
  }

  LoopbackClient& Client() { return m_client; }
  Zorvik& Program() { return *m_zorvik; }

 private:
  TempFolder m_temp;
  std::uint16_t m_port = FreeLoopbackPort();
  std::unique_ptr<Zorvik> m_zorvik;
  LoopbackClient m_client;
};

}  // namespace zorvik::test
