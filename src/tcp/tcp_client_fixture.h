// The TCP client task on the test's thread, its cycle run by the test on a clock that each
// sleep moves on, against a scripted server that the test plays byte by byte (or our own
// server task on the same thread).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/core_test_support.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/runtime_log.h"
#include "platform/win/clock.h"
#include "tcp/loopback/loopback_client.h"
#include "tcp/tcp_client_task.h"
#include "testing/loopback_listener.h"
#include "testing/sleep_skipping_clock.h"
#include "util/wide_text.h"

namespace zorvik::test {

// A server whose every byte the test writes: it accepts, reads what the client sent, writes,
// closes or resets.
class ScriptedServer {
 public:
  explicit ScriptedServer(int backlog = 4) : listener_(ListenOnLoopback(port_, backlog)) {}
  ~ScriptedServer() {
    Drop();
    if (listener_ >= 0) ::close(listener_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_; }
  // A waiting connection becomes the one the test plays (the previous one is closed).
  bool TryAccept() {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 0) != 1) return false;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return false;
    Drop();
    fd_ = fd;
    ++accepted_;
    return true;
  }
  // Waits up to `waitMs` for a connection (a client in another process).
  bool AwaitAccept(int waitMs) {
    pollfd waiting{listener_, POLLIN, 0};
    return ::poll(&waiting, 1, waitMs) == 1 && TryAccept();
  }
  bool Write(const ByteString& bytes) const {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // What the client sent so far: every byte that arrives within `waitMs` (the first) or 100 ms
  // (the others) of the last one. Nothing else runs the client meanwhile, so what it sent is on
  // its way already: the first may be waited for long, the rest come together.
  ByteString Read(int waitMs = kGiveUpMs) const {
    ByteString bytes;
    std::uint8_t chunk[4096];
    pollfd waiting{fd_, POLLIN, 0};
    while (fd_ >= 0 && ::poll(&waiting, 1, waitMs) == 1) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got <= 0) break;
      bytes.insert(bytes.end(), chunk, chunk + got);
      waitMs = 100;
    }
    return bytes;
  }
  // Exactly `count` bytes, waiting up to 30 s for each part; fewer when they do not come.
  ByteString ReadExactly(std::size_t count) const {
    ByteString bytes(count);
    std::size_t got = 0;
    pollfd waiting{fd_, POLLIN, 0};
    while (got < count && fd_ >= 0 && ::poll(&waiting, 1, kGiveUpMs) == 1) {
      const ssize_t read = ::recv(fd_, bytes.data() + got, count - got, MSG_DONTWAIT);
      if (read <= 0) break;
      got += static_cast<std::size_t>(read);
    }
    bytes.resize(got);
    return bytes;
  }
  void Close() { Drop(); }
  // The peer then sees a reset, not an orderly close.
  void Reset() {
    if (fd_ < 0) return;
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    Drop();
  }

 private:
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  static constexpr int kGiveUpMs = 30000;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int fd_ = -1;
  int accepted_ = 0;
};

// "|" stands for DLE, "<" for STX, ">" for ETX.
inline ByteString TextBytes(std::string_view text) {
  ByteString bytes;
  for (const char c : text)
    bytes.push_back(c == '|' ? kDle : c == '<' ? kStx : c == '>' ? kEtx : static_cast<std::uint8_t>(c));
  return bytes;
}

inline const ByteString kClientGreeting = TextBytes("<1|1|8|1|1>");

// One ".tcp" worksheet, written line by line as the worksheet reader reads it.
struct ClientSheetSpec {
  std::string statusTag = "Status";
  std::string address = {};
  std::string disable = "0";
  std::string allFields = "0";
  std::string receiveOnly = "0";
  std::string clientIsMaster = "0";
  // Local tag and remote name of each body row.
  std::vector<std::pair<std::string, std::string>> rows = {};

  std::string Text() const {
    std::string text = "TCP client test\r\nTCPCl\r\n0\r\n" + std::to_string(rows.size()) + "\r\nT" + statusTag +
                       "\r\nS" + address + "\r\nE" + disable + "\r\nI" + allFields + "\r\nI" + receiveOnly + "\r\nI" +
                       clientIsMaster + "\r\n\f";
    // The marker line holds body row 0.
    for (const auto& [local, remote] : rows) text += "S" + local + "|S" + remote + "\r\n";
    return rows.empty() ? text + "\r\n" : text;
  }
};

class TcpClientTest : public CoreTaskTest {
 protected:
  void SetUp() override {
    CoreTaskTest::SetUp();
    std::filesystem::create_directories(configFolder());
    WriteFileText(projectFolder() / "Database" / "tagl.txt",
                  "Status Integer\r\nStatus2 Integer\r\nOff Integer\r\nHost String\r\n");
    ASSERT_TRUE(library_.LoadTagList(projectFolder() / "Database" / "tagl.txt"));
    APCorvaneSetStr(u"LogDebug", u"Category8", u"1");
    ReloadRuntimeLogSettings();
  }
  void TearDown() override {
    StopClient();
    CoreTaskTest::TearDown();
  }

  void Sheet(int number, const ClientSheetSpec& spec) const {
    char name[32];
    std::snprintf(name, sizeof name, "TCPCl%03d.tcp", number);
    WriteFileText(configFolder() / name, spec.Text());
  }
  static void Set(const char16_t* key, const std::string& value) {
    APSetStr(u"TCP", key, Utf8ToUtf16(value).c_str());
  }

  bool StartClient() {
    task_ = std::make_unique<CTCPClientTask>();
    if (!task_->StartTask(false)) return false;
    started_ = task_->OnThreadStart();
    return started_;
  }
  void StopClient() {
    if (task_ == nullptr) return;
    if (started_) task_->OnThreadEnd();
    task_->Finish();
    task_.reset();
    started_ = false;
  }

  void Cycle() { task_->TaskMain(); }
  // Bounded by real time, not by a count of cycles: the clock skips the cycle's sleeps, so a
  // count passes in a moment while a loaded machine has not yet moved the bytes.
  template <typename Condition>
  bool CycleUntil(Condition condition) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      Cycle();
    }
    return true;
  }
  TCPClientConnection& Link(int sheet = 0) { return task_->Connection(sheet); }
  CTCPClientSocket* Socket(int sheet = 0) { return Link(sheet).socket; }
  static int TagInt(const char16_t* name) {
    TagAddressKey key;
    if (DBGetVar(key, name) == 0) return -99999;
    return CVReadInt(key);
  }
  static void WriteTag(const char16_t* name, int value) {
    TagAddressKey key;
    ASSERT_NE(DBGetVar(key, name), 0);
    CVWriteInt(key, value, -1);
  }
  // Accepts the client's connection and reads its greeting.
  bool AcceptGreeting(ScriptedServer& server, int sheet = 0) {
    if (!CycleUntil([&] { return server.TryAccept(); })) return false;
    if (!CycleUntil([&] { return Socket(sheet) != nullptr && Socket(sheet)->TcpConnected(); })) return false;
    return server.ReadExactly(kClientGreeting.size()) == kClientGreeting;
  }
  // The client linked with `answer` ("|" DLE, "<" STX, ">" ETX).
  bool Linked(ScriptedServer& server, std::string_view answer, int sheet = 0) {
    if (!AcceptGreeting(server, sheet) || !server.Write(TextBytes(answer))) return false;
    return CycleUntil([&] { return Link(sheet).linked; });
  }

  // Every sleep passes at once and moves the clock on by its 1 ms.
  SleepSkippingClock clock_{0xFFF0'0000u};
  ScopedClock scopedClock_{clock_};
  std::unique_ptr<CTCPClientTask> task_;
  bool started_ = false;
};

}  // namespace zorvik::test
