// The TCP server as the real program runs it (/start:TCPSERVER): a loopback client is greeted
// and negotiates, writes a tag and is acknowledged, evaluates expressions, bursts and storms of
// connections are admitted or refused with their answer, the server finishes on SIGTERM, a port
// in use stops the task, and a viewer that waits for the server is asked for once the server
// listens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <iostream>
#include <latch>
#include <thread>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tcp/loopback/loopback_client.h"
#include "tcp/tag_service_fixture.h"
#include "util/byte_buffer.h"
#include "util/wide_text.h"
#include "testing/loopback_listener.h"
#include "testing/test_files.h"
#include "testing/zorvik_process.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::LoopbackClient;
using test::WriteFileText;
using test::Zorvik;

class TcpServerProcessConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::FreeLoopbackPort();
    WriteFileText(temp_.path() / "bin" / "Corvane32.ini",
                  "[Period]\r\nTCPServer=2\r\n[OEM]\r\nSplashWndTime=0\r\n[LogDebug]\r\nCategory8=1\r\n");
    for (const char* folder : {"Config", "Web", "Hst", "Alarm", "Security", "Log", "Database"})
      fs::create_directories(temp_.path() / "project" / folder);
    Project("");
    fs::create_directories(temp_.path() / "run");
    fs::permissions(temp_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  void Project(const std::string& sections) {
    WriteFileText(temp_.path() / "project" / "Test.app",
                  "[Options]\r\nCorvaneVersion=1\r\n[TCP]\r\nPort=" + std::to_string(port_) +
                      "\r\nBindAddress=127.0.0.1\r\n" + sections);
  }
  std::unique_ptr<Zorvik> Run(std::vector<std::string> more) const {
    more.insert(more.begin(), (temp_.path() / "project" / "Test.app").string());
    return std::make_unique<Zorvik>(
        more, std::vector<std::string>{"ZORVIK_HOME=" + (temp_.path() / "bin").string(),
                                       "ZORVIK_CORE_SETTINGS=" + (temp_.path() / "bin" / "Corvane32.ini").string(),
                                       "ZORVIK_RUNTIME_DIR=" + (temp_.path() / "run").string()});
  }

  // Connected, greeted as `digit` and negotiated to protocol 2 at `version`.
  ::testing::AssertionResult Linked(LoopbackClient& client, char digit, int version, Zorvik& zorvik) const {
    if (!client.Connect(port_) || !client.SendGreeting(digit) || client.ReadGreetingAnswer().empty() ||
        !client.Negotiate(2, false, false, version))
      return ::testing::AssertionFailure() << zorvik.Output();
    return ::testing::AssertionSuccess();
  }

  test::TempFolder temp_;
  std::uint16_t port_ = 0;
};

TEST_F(TcpServerProcessConcurrency, ALoopbackClientIsServedUntilTheServerFinishes) {
  std::unique_ptr<Zorvik> zorvik = Run({"/start:TCPSERVER"});
  ASSERT_TRUE(zorvik->WaitFor("TCPServer: listening on port")) << zorvik->Output();
  LoopbackClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(client.SendGreeting('5'));
  const std::string answer = client.ReadGreetingAnswer();
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.rfind("\x02" "1\x10", 0), 0u) << answer;
  EXPECT_TRUE(client.Negotiate(3, true, true, 25)) << zorvik->Output();
  ASSERT_TRUE(zorvik->WaitFor("TCPServer: Connected to client 127.0.0.1"));
  zorvik->Signal(SIGTERM);
  EXPECT_EQ(zorvik->Wait(), 0);
  EXPECT_TRUE(client.WaitClosedByServer());
  const std::string& output = zorvik->Output();
  const std::size_t finishing = output.find("TCPServer is finishing...");
  ASSERT_NE(finishing, std::string::npos) << output;
  EXPECT_NE(output.find("TCPServer has finished successfully!", finishing), std::string::npos) << output;
  EXPECT_NE(output.find("All tasks was finished."), std::string::npos) << output;
  EXPECT_EQ(output.find("Exception"), std::string::npos) << output;
}

// The command table and the jobs as the program wires them: unknown bytes are traced, every
// command finds its service, a tag subscription is answered, and the periodic job of a
// local thin client that added tags tells it the log and event-logging states.
TEST_F(TcpServerProcessConcurrency, FramesReachTheCommandTableAndThePeriodicJobRuns) {
  std::unique_ptr<Zorvik> zorvik = Run({"/start:TCPSERVER"});
  ASSERT_TRUE(zorvik->WaitFor("TCPServer: listening on port")) << zorvik->Output();
  LoopbackClient client;
  ASSERT_TRUE(Linked(client, '5', 25, *zorvik));
  for (const char* frame : {"q", "5x", "5y"}) ASSERT_TRUE(client.SendFrame(frame[0], frame + 1));
  // One built-in tag by name: count 1, kind 2, "Second" with an empty alias.
  const std::string second = "Second";
  test::ByteString subscribe = {1, 0, 0, 0, 2, static_cast<std::uint8_t>(second.size())};
  subscribe.insert(subscribe.end(), second.begin(), second.end());
  subscribe.push_back(0);
  ASSERT_TRUE(client.SendFrame('0', subscribe));
  std::vector<std::string> flags;
  std::optional<test::LoopbackFrame> reply;
  while (flags.size() < 2 || !reply) {
    std::optional<test::LoopbackFrame> frame = client.ReadFrame();
    ASSERT_TRUE(frame.has_value()) << zorvik->Output();
    if (frame->command == 'Y') flags.emplace_back(frame->payload.begin(), frame->payload.end());
    if (frame->command == '0') reply = std::move(frame);
  }
  EXPECT_EQ(flags, (std::vector<std::string>{"S0", "E0"}));
  // Count 1, accepted, the alias, one element.
  const test::ByteString head = {1, 0, 0, 0, 1, static_cast<std::uint8_t>(second.size()), 'S', 'e', 'c', 'o', 'n', 'd',
                                 1, 0, 0, 0};
  ASSERT_GE(reply->payload.size(), head.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), reply->payload.begin()));
  ASSERT_TRUE(zorvik->WaitFor("TCPServer: Received invalid command (q).")) << zorvik->Output();
  zorvik->Signal(SIGTERM);
  EXPECT_EQ(zorvik->Wait(), 0);
  const std::string& output = zorvik->Output();
  // Every command has its service now: short trend-source frames are dropped, never refused.
  EXPECT_EQ(output.find("are not served"), std::string::npos) << output;
  EXPECT_EQ(output.find("Exception"), std::string::npos) << output;
}

// A tag write of the binary protocol as the program wires it: written in the client's name,
// acknowledged by 'O' (ClientWaitResponse 1), and read back by a subscription.
TEST_F(TcpServerProcessConcurrency, AWriteFrameIsWrittenAndAcknowledged) {
  Project("ClientWaitResponse=1\r\n");
  WriteFileText(temp_.path() / "project" / "Database" / "tagl.txt", "Level Real\r\n");
  std::unique_ptr<Zorvik> zorvik = Run({"/start:TCPSERVER"});
  ASSERT_TRUE(zorvik->WaitFor("TCPServer: listening on port")) << zorvik->Output();
  LoopbackClient client;
  ASSERT_TRUE(Linked(client, '1', 20, *zorvik));
  // Count 1, an item by name "Level", a Real 4.25.
  test::ByteString write = {1, 0, 0, 0, 2, 5, 'L', 'e', 'v', 'e', 'l', 2};
  const auto real = std::bit_cast<std::uint64_t>(4.25);
  for (int i = 0; i < 8; ++i) write.push_back(static_cast<std::uint8_t>(real >> (8 * i)));
  ASSERT_TRUE(client.SendFrame('2', write));
  std::optional<test::LoopbackFrame> frame = client.ReadFrame();
  ASSERT_TRUE(frame.has_value()) << zorvik->Output();
  ASSERT_EQ(frame->command, 'O');
  ASSERT_EQ(frame->payload.size(), 6u);
  EXPECT_EQ(frame->payload[0], 1);
  // The value reads back through a subscription: count, accepted, alias, one element, Real.
  ASSERT_TRUE(client.SendFrame('0', test::ByteString{1, 0, 0, 0, 2, 5, 'L', 'e', 'v', 'e', 'l', 0}));
  frame = client.ReadFrame();
  ASSERT_TRUE(frame.has_value()) << zorvik->Output();
  ASSERT_EQ(frame->command, '0');
  ASSERT_GE(frame->payload.size(), 24u);
  EXPECT_EQ(frame->payload[15], 2);
  double value = 0;
  std::memcpy(&value, frame->payload.data() + 16, sizeof value);
  EXPECT_EQ(value, 4.25);
  ASSERT_TRUE(zorvik->WaitFor("Remote write: Level by writer 0x")) << zorvik->Output();
  zorvik->Signal(SIGTERM);
  EXPECT_EQ(zorvik->Wait(), 0);
  const std::string& output = zorvik->Output();
  EXPECT_NE(output.find("from 127.0.0.1 (TCP Client)"), std::string::npos) << output;
  EXPECT_EQ(output.find("Exception"), std::string::npos) << output;
}

// The binary write of one Real item by name, with quality and stamp when `withFields` (the
// field list 24 and 25 is set).
test::ByteString RealWrite(const std::string& name, double value, bool withFields) {
  test::ByteString write;
  write.reserve(25 + name.size());  // one allocation (GCC 12 misreads the growth from six bytes as an overrun)
  write.insert(write.end(), {1, 0, 0, 0, 2, static_cast<std::uint8_t>(name.size())});
  write.insert(write.end(), name.begin(), name.end());
  if (withFields) write.insert(write.end(), {192, 0, 1, 0, 0, 0, 0, 0, 0, 0});
  write.push_back(2);
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) write.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return write;
}

// The value of a Real tag as a subscription of a client at protocol 2 reads it.
std::optional<double> SubscribedReal(LoopbackClient& client, const std::string& name) {
  test::ByteString subscribe = {1, 0, 0, 0, 2, static_cast<std::uint8_t>(name.size())};
  subscribe.insert(subscribe.end(), name.begin(), name.end());
  subscribe.push_back(0);
  if (!client.SendFrame('0', subscribe)) return std::nullopt;
  for (;;) {
    const std::optional<test::LoopbackFrame> frame = client.ReadFrame();
    if (!frame) return std::nullopt;
    if (frame->command != '0') continue;
    // Count, accepted, alias, one element, its kind, the value.
    const std::size_t at = 4 + 1 + 1 + name.size() + 4 + 1;
    if (frame->payload.size() < at + 8 || frame->payload[at - 1] != 2) return std::nullopt;
    double value = 0;
    std::memcpy(&value, frame->payload.data() + at, sizeof value);
    return value;
  }
}

// "Connect, write, close": every frame the client sent before its close is run, whether it
// came in one segment with others or behind a field list.
TEST_F(TcpServerProcessConcurrency, FramesSentJustBeforeACloseAreAllRun) {
  std::string tags;
  for (int i = 0; i < 10; ++i) tags += "W" + std::to_string(i) + " Real\r\n";
  WriteFileText(temp_.path() / "project" / "Database" / "tagl.txt", tags + "Fielded Real\r\n");
  std::unique_ptr<Zorvik> zorvik = Run({"/start:TCPSERVER"});
  ASSERT_TRUE(zorvik->WaitFor("TCPServer: listening on port")) << zorvik->Output();
  {
    LoopbackClient writer;
    ASSERT_TRUE(Linked(writer, '1', 20, *zorvik));
    test::ByteString segment;
    for (int i = 0; i < 10; ++i) {
      const test::ByteString frame = writer.BuildFrame('2', RealWrite("W" + std::to_string(i), i + 0.5, false));
      segment.insert(segment.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(writer.SendRaw(segment));
    writer.Close();
  }
  {
    LoopbackClient writer;
    ASSERT_TRUE(Linked(writer, '1', 20, *zorvik));
    test::ByteString segment = writer.BuildFrame('F', test::ByteString{2, 0, 2, '2', '5', 2, '2', '4'});
    const test::ByteString write = writer.BuildFrame('2', RealWrite("Fielded", 7.25, true));
    segment.insert(segment.end(), write.begin(), write.end());
    ASSERT_TRUE(writer.SendRaw(segment));
    writer.Close();
  }
  ASSERT_TRUE(zorvik->WaitFor("Remote write: Fielded")) << zorvik->Output();
  LoopbackClient reader;
  ASSERT_TRUE(Linked(reader, '1', 20, *zorvik));
  for (int i = 0; i < 10; ++i) {
    const std::string name = "W" + std::to_string(i);
    ASSERT_TRUE(zorvik->WaitFor("Remote write: " + name + " ")) << zorvik->Output();
    EXPECT_EQ(SubscribedReal(reader, name), i + 0.5) << name;
  }
  EXPECT_EQ(SubscribedReal(reader, "Fielded"), 7.25);
  zorvik->Signal(SIGTERM);
  EXPECT_EQ(zorvik->Wait(), 0);
  EXPECT_EQ(zorvik->Output().find("Exception"), std::string::npos) << zorvik->Output();
}

// The Real value of a kind-3 item of '0' (subscribe and write) by name, stamped 0.
test::ByteString AddWithValue(const std::string& name, double value) {
  test::ByteString add;
  add.reserve(24 + name.size());
  add.insert(add.end(), {1, 0, 0, 0, 3, static_cast<std::uint8_t>(name.size())});
  add.insert(add.end(), name.begin(), name.end());
  add.insert(add.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) add.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return add;
}

// A client that sends its frames in one go and closes at once: the last value lands, however
// far its frames outnumber the frames a client may have waiting (16), and whichever command
// carries it.
TEST_F(TcpServerProcessConcurrency, APeersCloseNeverDropsAFrameThatArrived) {
  WriteFileText(temp_.path() / "project" / "Database" / "tagl.txt", "Level Real\r\n");
  std::unique_ptr<Zorvik> zorvik = Run({"/start:TCPSERVER"});
  ASSERT_TRUE(zorvik->WaitFor("TCPServer: listening on port")) << zorvik->Output();
  struct Case {
    int writes;
    bool lastByAdd;  // the last value comes as a kind-3 item of '0'
  };
  LoopbackClient reader;
  ASSERT_TRUE(Linked(reader, '1', 20, *zorvik));
  double expected = 0;
  for (const Case& c : {Case{17, false}, Case{100, false}, Case{1000, false}, Case{1, true}, Case{40, true}}) {
    SCOPED_TRACE(::testing::Message() << c.writes << " writes, the last by '0': " << c.lastByAdd);
    LoopbackClient writer;
    ASSERT_TRUE(Linked(writer, '1', 20, *zorvik));
    test::ByteString segment;
    for (int i = 1; i <= c.writes; ++i) {
      expected += 1;
      const bool add = c.lastByAdd && i == c.writes;
      const test::ByteString frame =
          add ? writer.BuildFrame('0', AddWithValue("Level", expected)) : writer.BuildFrame('2', RealWrite("Level", expected, false));
      segment.insert(segment.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(writer.SendRaw(segment));
    writer.Close();
    std::optional<double> value;
    for (int attempt = 0; attempt < 3000 && value != expected; ++attempt) {
      value = SubscribedReal(reader, "Level");
      ASSERT_TRUE(value.has_value()) << zorvik->Output();
      if (value != expected) ::usleep(10000);
    }
    EXPECT_EQ(value, expected);
  }
  zorvik->Signal(SIGTERM);
  EXPECT_EQ(zorvik->Wait(), 0);
  EXPECT_EQ(zorvik->Output().find("Exception"), std::string::npos) << zorvik->Output();
}

// Clients that connect together are all admitted: each gets its connect answer and its
// negotiation answered, also while the clients of an earlier burst leave. No time is asserted
// (the machine may be loaded); the slowest answer is printed.
TEST_F(TcpServerProcessConcurrency, ABurstOfClientsIsAdmittedWhileOthersLeave) {
  std::unique_ptr<Zorvik> zorvik = Run({"/start:TCPSERVER"});
  ASSERT_TRUE(zorvik->WaitFor("TCPServer: listening on port")) << zorvik->Output();
  constexpr int kBurst = 50;
  using Clock = std::chrono::steady_clock;
  std::vector<std::unique_ptr<LoopbackClient>> earlier;
  for (int wave = 0; wave < 2; ++wave) {
    SCOPED_TRACE(wave == 0 ? "a burst" : "a burst while the first one leaves");
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < kBurst; ++i) clients.push_back(std::make_unique<LoopbackClient>());
    std::vector<double> answered(kBurst, -1);
    std::latch start(kBurst + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kBurst; ++i) {
      threads.emplace_back([&, i] {
        LoopbackClient& client = *clients[static_cast<std::size_t>(i)];
        start.arrive_and_wait();
        const Clock::time_point begun = Clock::now();
        if (!client.Connect(port_) || !client.SendGreeting('1') || client.ReadGreetingAnswer().empty()) return;
        const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
        if (client.Negotiate(2, false, false, 20)) answered[static_cast<std::size_t>(i)] = seconds;
      });
    }
    start.arrive_and_wait();
    // The earlier burst leaves as this one arrives, half of it with a reset.
    for (std::size_t i = 0; i < earlier.size(); ++i) {
      if (i % 2 == 0) earlier[i]->Close(); else earlier[i]->Reset();
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(std::count(answered.begin(), answered.end(), -1.0), 0) << zorvik->Output();
    std::cout << "slowest connect answer of " << kBurst << " clients at once: "
              << *std::max_element(answered.begin(), answered.end()) << " s\n";
    earlier = std::move(clients);
  }
  // The clients that stayed are still served.
  ASSERT_TRUE(earlier.front()->SendFrame('3', std::string_view("1+1")));
  EXPECT_EQ(earlier.front()->ReadGreetingAnswer(), "\x02" "3" "11+1\t2\n" "\x03") << zorvik->Output();
  zorvik->Signal(SIGTERM);
  EXPECT_EQ(zorvik->Wait(), 0);
  EXPECT_EQ(zorvik->Output().find("Exception"), std::string::npos) << zorvik->Output();
}

// A storm of connections of every sort at once, with the allow-list admitting this machine's
// own address only: every admissible client gets its connect answer and negotiates, every
// client the list keeps out gets the refusal answer, silent and half-greeted connections and
// clients that go at once hold nobody up, and a client linked before the storm is served
// throughout. No time is asserted (the machine may be loaded); the slowest answers are printed.
TEST_F(TcpServerProcessConcurrency, AStormOfConnectionsAnswersTheAdmissibleAndRefusesTheRest) {
  // Enabled, one range: 127.0.0.1 alone.
  test::Bytes allowList = {0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
  for (int end = 0; end < 2; ++end) {
    const std::string address = "127.0.0.1";
    allowList.push_back(static_cast<std::uint8_t>(address.size()));
    allowList.insert(allowList.end(), address.begin(), address.end());
  }
  test::WriteBytes(temp_.path() / "project" / "Security" / "taglips.bin", allowList);
  std::unique_ptr<Zorvik> zorvik = Run({"/start:TCPSERVER"});
  ASSERT_TRUE(zorvik->WaitFor("TCPServer: listening on port")) << zorvik->Output();
  LoopbackClient steady;
  ASSERT_TRUE(Linked(steady, '1', 20, *zorvik));

  using Clock = std::chrono::steady_clock;
  const std::string refusal = "\x02" "131073" "\x10" "1" "\x03";
  enum class Outcome { Admitted, Refused, Held, Gone };
  struct Role {
    const char* name;
    const char* source;  // another loopback address is not this machine's, and not listed
    char digit;          // 0: no greeting
    std::size_t greetingBytes;  // of the greeting sent, all when 0
    Outcome outcome;
  };
  const std::vector<Role> roles = {
      {"a TCP client of this machine", nullptr, '1', 0, Outcome::Admitted},
      {"a TCP client of another address (not checked against the list)", "127.0.0.2", '1', 0, Outcome::Admitted},
      {"a web client of an unlisted address", "127.0.0.2", '2', 0, Outcome::Refused},
      {"a viewer of an unlisted address", "127.0.0.2", '3', 0, Outcome::Refused},
      {"a thin client of an unlisted address", "127.0.0.2", '5', 0, Outcome::Refused},
      {"a connection that says nothing", nullptr, 0, 0, Outcome::Held},
      {"a connection that sends half a greeting", nullptr, '1', 5, Outcome::Held},
      {"a connection reset before its greeting", nullptr, 0, 0, Outcome::Gone},
      {"a client that closes right after its greeting", nullptr, '1', 0, Outcome::Gone},
      {"a client reset right after its greeting", "127.0.0.2", '5', 0, Outcome::Gone},
  };
  constexpr int kEach = 20;
  const std::size_t total = roles.size() * kEach;
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (std::size_t i = 0; i < total; ++i) clients.push_back(std::make_unique<LoopbackClient>());
  // The answer time in s, -1 for a client whose outcome was not its role's.
  std::vector<double> answered(total, -1);
  std::latch start(static_cast<std::ptrdiff_t>(total) + 1);
  std::latch stormOver(1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < total; ++i) {
    threads.emplace_back([&, i] {
      const Role& role = roles[i % roles.size()];
      LoopbackClient& client = *clients[i];
      start.arrive_and_wait();
      const Clock::time_point begun = Clock::now();
      if (!client.Connect(port_, "127.0.0.1", role.source)) return;
      if (role.digit != 0) {
        test::ByteString greeting = test::GreetingBytes(role.digit);
        if (role.greetingBytes != 0) greeting.resize(role.greetingBytes);
        if (!client.SendRaw(greeting)) return;
      }
      const auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - begun).count(); };
      switch (role.outcome) {
        case Outcome::Admitted: {
          const std::string answer = client.ReadGreetingAnswer();
          const double at = seconds();
          if (!answer.empty() && answer != refusal && client.Negotiate(2, false, false, 20)) answered[i] = at;
          break;
        }
        case Outcome::Refused:
          if (client.ReadGreetingAnswer() == refusal) answered[i] = seconds();
          break;
        case Outcome::Held:
          answered[i] = 0;
          stormOver.wait();
          break;
        case Outcome::Gone:
          if (role.digit == '1') client.Close(); else client.Reset();
          answered[i] = 0;
          break;
      }
    });
  }
  start.arrive_and_wait();
  // Served while the storm comes in.
  ASSERT_TRUE(steady.SendFrame('3', std::string_view("1+1")));
  EXPECT_EQ(steady.ReadGreetingAnswer(), "\x02" "3" "11+1\t2\n" "\x03") << zorvik->Output();
  // Every client but the held ones is done.
  for (std::size_t i = 0; i < total; ++i)
    if (roles[i % roles.size()].outcome != Outcome::Held) threads[i].join();
  ASSERT_TRUE(steady.SendFrame('3', std::string_view("2+2")));
  EXPECT_EQ(steady.ReadGreetingAnswer(), "\x02" "3" "12+2\t4\n" "\x03") << zorvik->Output();
  stormOver.count_down();
  for (std::size_t i = 0; i < total; ++i)
    if (threads[i].joinable()) threads[i].join();
  for (std::size_t r = 0; r < roles.size(); ++r) {
    SCOPED_TRACE(roles[r].name);
    double slowest = 0;
    int failed = 0;
    for (std::size_t i = r; i < total; i += roles.size()) {
      if (answered[i] < 0) ++failed;
      slowest = std::max(slowest, answered[i]);
    }
    EXPECT_EQ(failed, 0) << zorvik->Output();
    if (roles[r].outcome == Outcome::Admitted || roles[r].outcome == Outcome::Refused)
      std::cout << "slowest answer of " << kEach << " x " << roles[r].name << ": " << slowest << " s\n";
  }
  zorvik->Signal(SIGTERM);
  EXPECT_EQ(zorvik->Wait(), 0);
  EXPECT_EQ(zorvik->Output().find("Exception"), std::string::npos) << zorvik->Output();
}

// The size of the program's log files.
std::uintmax_t LogBytes(const fs::path& folder) {
  std::uintmax_t bytes = 0;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error))
    if (entry.path().extension() == ".log") bytes += entry.file_size(error);
  return bytes;
}

// A text field in the 8-bit archive form of the trend and database payloads, of any length.
void PutArchiveText(test::ByteString& bytes, const std::string& text) {
  CByteBuffer archive;
  archive.WriteString(Utf8ToUtf16(text), false);
  bytes.insert(bytes.end(), archive.GetData(), archive.GetData() + archive.GetLength());
}

// What a client sends never floods the log: each input below once wrote a line per item, or a
// line as long as the input, with trace category 8 on. Now each grows the log by a bounded
// amount (lines cut at 1024 characters, at most 300 a minute of one client).
TEST_F(TcpServerProcessConcurrency, ClientInputGrowsTheLogByABoundedAmount) {
  Project("MaxFrameSize=4000000\r\n");
  WriteFileText(temp_.path() / "project" / "Database" / "tagl.txt", "Level Real\r\n");
  // An empty file is an empty SQLite database: the gateway opens it and meets the table name.
  WriteFileText(temp_.path() / "project" / "Database" / "plant.db", "");
  std::unique_ptr<Zorvik> zorvik = Run({"/start:TCPSERVER"});
  ASSERT_TRUE(zorvik->WaitFor("TCPServer: listening on port")) << zorvik->Output();
  const fs::path logs = temp_.path() / "project" / "Log";
  const std::string big(500000, 'N');
  const struct {
    const char* input;
    std::function<bool(LoopbackClient&)> send;
  } cases[] = {
      // Far more than the 300 lines a minute one client may write.
      {"'6' with 80000 unknown names",
       [](LoopbackClient& client) {
         test::ClientPayload names;
         names.U16(0).U64(77).U32(80000);
         for (int i = 0; i < 80000; ++i) names.U16(0).Str("NoTag" + std::to_string(i * 7919));
         return client.SendFrame('6', names.Get());
       }},
      {"'C' 4 reads of 500 KB names",
       [&](LoopbackClient& client) {
         for (int i = 0; i < 4; ++i)
           if (!client.SendFrame('C', "4\t" + big + std::to_string(i))) return false;
         return true;
       }},
      {"'G' outside paths",
       [](LoopbackClient& client) {
         for (int i = 0; i < 150; ++i) {
           const std::string file = "../../../outside" + std::to_string(i) + ".txt";
           if (!client.SendFrame('G', "P9\t0\t0\t0\t1\t\r\t10\t" + file + "\t0\t0\t0\t1\t0\t\r\t0\t\r")) return false;
         }
         return true;
       }},
      {"'5' a trend source over a 500 KB file name",
       [&](LoopbackClient& client) {
         test::ClientPayload head = test::TrendSourceHead(0);
         head.Str("0").U32(1).U16(1).Str("1").Str("k1").U16(2).U16(1);
         test::ByteString create = head.Get();
         PutArchiveText(create, big + ".txt\t0\t0\t1\t0\t0\t\r\t1");
         const test::ClientPayload tail = test::ClientPayload().U16(0).U16(0).U8(0).U64(0).U32(16384).U16(1).U16(0).Str("").U16(1);
         create.insert(create.end(), tail.Get().begin(), tail.Get().end());
         for (int i = 0; i < 8; ++i)
           if (!client.SendFrame('5', create)) return false;
         return true;
       }},
      {"'5' a trend source with a 500 KB annotation table, asked for its range",
       [&](LoopbackClient& client) {
         test::ClientPayload start = test::TrendSourceHead(0);
         start.Str("0").U32(1).U16(1).Str("1").Str("k1").U16(2).U16(1).Str("plant.txt\t0\t0\t1\t0\t0\t\r\t1");
         start.U16(0).U16(0).U8(0).U64(0).U32(16384).U16(1).U16(0);
         test::ByteString create = start.Get();
         PutArchiveText(create, big);
         create.push_back(1);
         create.push_back(0);
         for (int i = 0; i < 4; ++i)
           if (!client.SendFrame('5', create) || !client.SendFrame('5', test::TrendSourceRange())) return false;
         return true;
       }},
      {"'G' a database grid over a 500 KB gateway table name",
       [&](LoopbackClient& client) {
         const std::string connection = "0|SQLite|plant.db|\r|60|1|1|" + big + "|0|0|0|\r|";
         const std::string populate = "P9\t0\t0\t2\t2\tid\t3\tname\t1\t0|0|" + connection + connection + "\t\r";
         for (int i = 0; i < 4; ++i)
           if (!client.SendFrame('G', populate)) return false;
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    LoopbackClient client;
    ASSERT_TRUE(Linked(client, '1', 25, *zorvik));
    const std::uintmax_t before = LogBytes(logs);
    const auto begun = std::chrono::steady_clock::now();
    // Its frames run in order: once this remote function is answered, the input was handled.
    std::atomic<bool> done{false};
    bool answered = false;
    std::thread exchange([&] {
      answered = c.send(client) && client.SendFrame('C', std::string_view("8\t5"));
      while (answered) {
        const std::optional<test::LoopbackFrame> frame = client.ReadFrame();
        answered = frame.has_value();
        if (answered && frame->command == 'C' &&
            std::string(frame->payload.begin(), frame->payload.end()).starts_with("0\t0\t0"))
          break;
      }
      done = true;
    });
    // The program's error lines go to a pipe this test reads: it is read meanwhile, so that a
    // full pipe never holds the program.
    while (!done) zorvik->WaitUntil([](const std::string&) { return false; }, 50);
    exchange.join();
    ASSERT_TRUE(answered) << zorvik->Output();
    const std::uintmax_t grown = LogBytes(logs) - before;
    EXPECT_LT(grown, 400u * 1024u);
    std::cout << c.input << ": the log grew by " << grown << " bytes in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count() << " s\n";
  }
  {
    SCOPED_TRACE("a 100 KB greeting");
    const std::uintmax_t before = LogBytes(logs);
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(client.SendGreeting('2', std::string(100000, 'a') + ":" + std::string(100000, 'b')));
    client.ReadGreetingAnswer();
    LoopbackClient other;
    ASSERT_TRUE(Linked(other, '1', 25, *zorvik));
    EXPECT_LT(LogBytes(logs) - before, 64u * 1024u);
  }
  zorvik->Signal(SIGTERM);
  EXPECT_EQ(zorvik->Wait(), 0);
}

TEST_F(TcpServerProcessConcurrency, ExpressionAndRecipeCommandsRunInTheServer) {
  WriteFileText(temp_.path() / "project" / "Database" / "tagl.txt", "Level Real\r\n");
  std::unique_ptr<Zorvik> zorvik = Run({"/start:TCPSERVER"});
  ASSERT_TRUE(zorvik->WaitFor("TCPServer: listening on port")) << zorvik->Output();
  LoopbackClient client;
  ASSERT_TRUE(Linked(client, '1', 20, *zorvik));
  ASSERT_TRUE(client.SendFrame('3', std::string_view("Level+1.5\nLevel+\n")));
  EXPECT_EQ(client.ReadGreetingAnswer(), "\x02" "3" "1Level+1.5\t1.5\n" "0Level+\n" "\x03") << zorvik->Output();
  // No recipe task runs: traced, and the client is still served.
  ASSERT_TRUE(client.SendFrame('R', std::string_view("1\tBatch.rcp")));
  ASSERT_TRUE(zorvik->WaitFor("because 'Background Task' is not running!")) << zorvik->Output();
  ASSERT_TRUE(client.SendFrame('3', std::string_view("Level*2")));
  EXPECT_EQ(client.ReadGreetingAnswer(), "\x02" "3" "1Level*2\t0\n" "\x03") << zorvik->Output();
  zorvik->Signal(SIGTERM);
  EXPECT_EQ(zorvik->Wait(), 0);
  EXPECT_EQ(zorvik->Output().find("Exception"), std::string::npos) << zorvik->Output();
}

TEST_F(TcpServerProcessConcurrency, APortInUseStopsTheServerTaskOnce) {
  const int busy = test::ListenOnLoopbackPort(port_);
  ASSERT_GE(busy, 0);
  std::unique_ptr<Zorvik> zorvik = Run({"/start:TCPSERVER"});
  const std::string refused = "TCPServer: Couldn't create socket (Port: " + std::to_string(port_) + ") - Error: 10048";
  ASSERT_TRUE(zorvik->WaitFor(refused)) << zorvik->Output();
  ASSERT_TRUE(zorvik->WaitFor("Task 'TCPServer' was finished sucessfully!")) << zorvik->Output();
  zorvik->Signal(SIGTERM);
  EXPECT_EQ(zorvik->Wait(), 0);
  ::close(busy);
  const std::string& output = zorvik->Output();
  EXPECT_EQ(output.find(refused), output.rfind(refused)) << output;
}

TEST_F(TcpServerProcessConcurrency, AWaitingViewerIsAskedForOnceTheServerListens) {
  Project("[StartupTasks]\r\nCount=1\r\nTask0=VIEWER\r\nCheckWinCE=1\r\n");
  std::unique_ptr<Zorvik> zorvik = Run({});
  ASSERT_TRUE(zorvik->WaitFor("The viewer \"")) << zorvik->Output();
  zorvik->Signal(SIGTERM);
  EXPECT_EQ(zorvik->Wait(), 0);
  const std::string& output = zorvik->Output();
  EXPECT_LT(output.find("TCPServer: listening on port"), output.find("The viewer \"")) << output;
  EXPECT_EQ(output.find("so the viewer is not asked for"), std::string::npos) << output;
}

}  // namespace
}  // namespace zorvik
