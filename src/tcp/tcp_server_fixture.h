// The server task on the test's thread, its cycle run by the test on a clock that each sleep
// moves on, against loopback clients. The worker pool runs on threads of its own, so the
// suites that use it are concurrency suites.
#pragma once

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/core_test_support.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/runtime_log.h"
#include "platform/win/clock.h"
#include "tcp/client_socket.h"
#include "tcp/listen_socket.h"
#include "tcp/loopback/loopback_client.h"
#include "tcp/tcp_server_task.h"
#include "testing/loopback_listener.h"
#include "testing/sleep_skipping_clock.h"
#include "util/wide_text.h"

namespace zorvik::test {

class TcpServerTest : public CoreTaskTest {
 protected:
  void SetUp() override {
    CoreTaskTest::SetUp();
    port_ = test::FreeLoopbackPort();
    Set(u"Port", Utf8ToUtf16(std::to_string(port_)));
    Set(u"BindAddress", u"127.0.0.1");
    APCorvaneSetStr(u"Period", u"TCPServer", u"3");
    APCorvaneSetStr(u"LogDebug", u"Category8", u"1");
    ReloadRuntimeLogSettings();
  }
  void TearDown() override {
    StopServer();
    CVSetTCPServer(1);
    CoreTaskTest::TearDown();
  }
  static void Set(const char16_t* key, const std::u16string& value) { APSetStr(u"TCP", key, value.c_str()); }

  bool StartServer() {
    server_ = std::make_unique<CTCPServerTask>();
    server_->SetManageTaskRequest([this](std::uintptr_t wParam, std::u16string_view task) {
      requests_.emplace_back(wParam, std::u16string(task));
    });
    EXPECT_TRUE(server_->StartTask(false));
    started_ = server_->OnThreadStart();
    return started_;
  }
  // Declared after the locals that a test's handlers use: the server stops before they go,
  // whichever way the test ends.
  class ServerStopper {
   public:
    explicit ServerStopper(TcpServerTest& test) : m_test(test) {}
    ~ServerStopper() { m_test.StopServer(); }
    ServerStopper(const ServerStopper&) = delete;
    ServerStopper& operator=(const ServerStopper&) = delete;

   private:
    TcpServerTest& m_test;
  };
  void StopServer() {
    if (server_ == nullptr) return;
    if (started_) server_->OnThreadEnd();
    server_->Finish();
    server_.reset();
  }

  void Cycle() { server_->TaskMain(); }
  template <typename Condition>
  bool CycleUntil(Condition condition) {
    // Bounded by real time, not by a count of cycles: the server's clock skips its sleeps, so a
    // count passes in a moment while a loaded machine has not yet run the worker thread.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      Cycle();
    }
    return true;
  }
  static bool Readable(const LoopbackClient& client) {
    // Two frames that came in one read leave the second in the client's buffer.
    if (client.HasBufferedBytes()) return true;
    pollfd waiting{client.Handle(), POLLIN, 0};
    return ::poll(&waiting, 1, 0) > 0;
  }
  // Every byte the client sent reached the server's socket (none waits for its
  // acknowledgement) and the server read it: frames it ignores leave no other trace.
  static bool ReadByServer(const LoopbackClient& client, const CClientSocket& socket) {
    int unacknowledged = 0;
    pollfd waiting{socket.Handle(), POLLIN, 0};
    return ::ioctl(client.Handle(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0 &&
           ::poll(&waiting, 1, 0) == 0;
  }
  bool AwaitReadable(const LoopbackClient& client) {
    return CycleUntil([&] { return Readable(client); });
  }
  const std::vector<CClientSocket*>& Clients() const { return server_->ListenSocket()->Clients(); }
  // Connects and waits for the server to accept: the new client.
  // `source`: the client's own loopback address (loopback_client.h).
  // Found by its peer end, not by a count: clients that left meanwhile lower the count.
  CClientSocket* Connect(LoopbackClient& client, const char* source = nullptr) {
    if (!client.Connect(port_, "127.0.0.1", source)) return nullptr;
    const auto own = client.OwnEnd();
    if (!own) return nullptr;
    CClientSocket* accepted = nullptr;
    CycleUntil([&] {
      for (CClientSocket* socket : Clients()) {
        std::u16string address;
        std::uint16_t port = 0;
        if (socket->GetPeerName(address, port) && port == own->second && Utf16ToUtf8(address) == own->first) {
          accepted = socket;
          return true;
        }
      }
      return false;
    });
    return accepted;
  }
  // Connects, greets with `digit` and reads the answer.
  CClientSocket* Greeted(LoopbackClient& client, char digit, const char* source = nullptr) {
    CClientSocket* socket = Connect(client, source);
    if (socket == nullptr || !client.SendGreeting(digit) || !AwaitReadable(client)) return nullptr;
    return client.ReadGreetingAnswer().empty() ? nullptr : socket;
  }
  // Sends 'P' and cycles until the server has taken the protocol version.
  bool SendProtocol(LoopbackClient& client, CClientSocket* socket, const char* protocol) {
    if (!client.SendFrame('P', protocol)) return false;
    return CycleUntil([&] { return socket->Wire().Modes().protocolVersion == std::stoi(protocol); });
  }
  // A TCP client greeted and at protocol 2.
  CClientSocket* ReadyTcpClient(LoopbackClient& client, const char* source = nullptr) {
    CClientSocket* socket = Greeted(client, '1', source);
    if (socket == nullptr || !SendProtocol(client, socket, "2")) return nullptr;
    client.Modes().protocolVersion = 2;
    return socket;
  }

  // Every sleep passes at once and moves the clock on by its 1 ms; it wraps during the tests.
  SleepSkippingClock clock_{0xFFFF'0000u};
  ScopedClock scopedClock_{clock_};
  std::uint16_t port_ = 0;
  std::unique_ptr<CTCPServerTask> server_;
  bool started_ = false;
  std::vector<std::pair<std::uintptr_t, std::u16string>> requests_;
};

}  // namespace zorvik::test
