// The OPC UA server of the tests: tools/opcua-peer run by node on a free loopback port, with
// an address space from a JSON file, driven by commands on its stdin. Tests that need it skip
// with one message naming the fix when node or the peer's packages are missing.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/loopback_listener.h"

extern char** environ;

namespace zorvik::opcua::testing {

// The namespace of the plant's nodes in the peer's address space.
inline constexpr const char* kPlantNamespace = "urn:zorvik:test:plant";

inline constexpr const char* kPeerMissing =
    "OPC UA peer tests skipped: install nodejs and npm (tools/install-packages.sh) and run 'npm ci' in "
    "tools/opcua-peer";

class TestPeer {
 public:
  explicit TestPeer(std::string spaceFile = std::string(ZORVIK_TESTDATA_DIR) + "/peer_space.json")
      : m_spaceFile(std::move(spaceFile)) {
    char folder[] = "/tmp/zorvik-opcua-peer-XXXXXX";
    if (mkdtemp(folder)) m_tempFolder = folder;
  }
  ~TestPeer() {
    Kill();
    if (!m_tempFolder.empty()) std::filesystem::remove_all(m_tempFolder);
  }
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  static bool Available() {
    const std::string peer = ZORVIK_OPCUA_PEER_DIR;
    return std::filesystem::exists(peer + "/node_modules/node-opcua/package.json") &&
           std::system("node --version >/dev/null 2>&1") == 0;
  }

  // Starts the peer on `port` (0: a free one); false when it did not say READY in time.
  bool Start(std::uint16_t port = 0) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      m_port = port != 0 ? port : test::FreeLoopbackPort();
      if (Spawn() && WaitForLine("READY " + std::to_string(m_port))) return true;
      Kill();
      if (port != 0) return false;  // another port would not do
    }
    return false;
  }

  // Ends the peer at once, as a crash would.
  void Kill() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    if (m_input >= 0) close(m_input);
    if (m_output >= 0) close(m_output);
    m_input = m_output = -1;
    m_buffer.clear();
  }

  // One command line; true when the peer answered OK.
  bool Command(const std::string& line) {
    const std::string text = line + "\n";
    if (m_input < 0 || write(m_input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    std::string answer;
    return ReadLine(answer) && answer == "OK";
  }

  std::uint16_t Port() const { return m_port; }
  // The server's own private key (PEM), for tests that sign as the server would; empty
  // before the peer made it.
  std::filesystem::path PrivateKeyFile() const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(m_tempFolder, error)) {
      const std::filesystem::path key = entry.path() / "own" / "own" / "private" / "private_key.pem";
      if (std::filesystem::exists(key)) return key;
    }
    return {};
  }
  std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(m_port); }

 private:
  bool Spawn() {
    int toPeer[2];
    int fromPeer[2];
    if (pipe2(toPeer, O_CLOEXEC) != 0) return false;
    if (pipe2(fromPeer, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toPeer[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromPeer[1], 1);
    if (!std::getenv("ZORVIK_PEER_VERBOSE")) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string script = std::string(ZORVIK_OPCUA_PEER_DIR) + "/peer.js";
    const std::string port = std::to_string(m_port);
    std::vector<char*> argv{const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                            const_cast<char*>(port.c_str()), const_cast<char*>(m_spaceFile.c_str()), nullptr};
    std::string tmp = "TMPDIR=" + m_tempFolder;
    std::vector<char*> envp;
    for (char** entry = environ; *entry; ++entry) {
      if (std::string_view(*entry).substr(0, 7) != "TMPDIR=") envp.push_back(*entry);
    }
    envp.push_back(tmp.data());
    envp.push_back(nullptr);
    const int spawned = posix_spawnp(&m_pid, "node", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(toPeer[0]);
    close(fromPeer[1]);
    m_input = toPeer[1];
    m_output = fromPeer[0];
    if (spawned != 0) m_pid = -1;
    return spawned == 0;
  }

  bool WaitForLine(const std::string& wanted) {
    std::string line;
    while (ReadLine(line)) {
      if (line == wanted) return true;
    }
    return false;
  }

  // The next line of the peer's stdout; false when it ended or said nothing for a minute
  // (node starting on a loaded machine).
  bool ReadLine(std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const std::size_t end = m_buffer.find('\n');
      if (end != std::string::npos) {
        line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || m_output < 0) return false;
      pollfd entry{m_output, POLLIN, 0};
      if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t got = read(m_output, chunk, sizeof(chunk));
      if (got <= 0) return false;
      m_buffer.append(chunk, static_cast<std::size_t>(got));
    }
  }

  std::string m_spaceFile;
  std::string m_tempFolder;
  std::uint16_t m_port = 0;
  pid_t m_pid = -1;
  int m_input = -1;
  int m_output = -1;
  std::string m_buffer;
};

// The set-up the peer suites share: one peer per suite, started before its first test and
// ended after its last. Without node or the peer's packages every test skips with one
// message; a peer that did not start fails each test. A suite's own SetUp calls this one
// first and stops when it skipped or failed.
class PeerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!TestPeer::Available()) {
      std::printf("%s\n", kPeerMissing);
      return;
    }
    s_peer = std::make_unique<TestPeer>();
    if (!s_peer->Start()) s_peer.reset();
  }
  static void TearDownTestSuite() { s_peer.reset(); }

  void SetUp() override {
    if (!TestPeer::Available()) GTEST_SKIP() << kPeerMissing;
    ASSERT_TRUE(s_peer) << "the OPC UA peer did not start";
  }
  // Whether the suite's own set-up may go on.
  bool Ready() const { return !IsSkipped() && !HasFatalFailure(); }

  static inline std::unique_ptr<TestPeer> s_peer;
};

}  // namespace zorvik::opcua::testing
