// The OPC UA client task of the real zorvik program, with its built-in connection library:
// started from its worksheet and stopped by a terminal command, connected to the node-opcua
// peer over a secured channel as a user, and the peer's alarm condition in the alarm task's
// list, acknowledged from it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <optional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "opc/ua/ua_client_task_test_fixture.h"
#include "opc/ua/ua_client_test_support.h"
#include "opc/ua/ua_fake_server.h"
#include "opc/ua/ua_test_peer.h"
#include "platform/records/alarm_event_records.h"
#include "platform/dataprotection/data_protection_module.h"
#include "platform/db/sqlite/sqlite_file.h"
#include "testing/test_files.h"
#include "testing/zorvik_process.h"
#include "util/log_text.h"
#include "util/wide_text.h"

namespace zorvik::opcua {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using test::WriteFileText;
using test::Zorvik;

class UaClientProcessConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileText(temp_ / "bin" / "Corvane32.ini",
                  "[Period]\r\nOPCUACLIENT=5\r\n[OEM]\r\nSplashWndTime=0\r\n[LogDebug]\r\nCategory12=1\r\n");
    WriteFileText(project() / "Test.app",
                  "[Options]\r\nCorvaneVersion=1\r\n[StartupTasks]\r\nCount=1\r\nTask0=OPCUACLIENT\r\nCheckWinCE=1\r\n"
                  "[OPC]\r\nUaLogPath=" + TraceFile().string() + "\r\nUaTraceLevel=3\r\n");
    for (const char* folder : {"Config", "Web", "Log"}) fs::create_directories(project() / folder);
    WriteFileText(project() / "Database" / "tagl.txt", kUaTestTags);
    WriteFileText(project() / "Config" / "UaCl001.ua", UaSheetSpec().Text());
    // Nothing listens there: the connection stands, failing to connect, until it is destroyed.
    WriteFileText(project() / "Config" / "Plant.UaConnection",
                  "[UaConnection]\r\nEndpointUrl=opc.tcp://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()) +
                      "\r\n");
  }

  fs::path project() const { return temp_ / "project"; }
  fs::path TraceFile() const { return project() / "Log" / "ua.log"; }
  std::unique_ptr<Zorvik> Run(const std::vector<std::string>& arguments) const {
    return std::make_unique<Zorvik>(arguments, test::PrivateFolders(temp_.path()));
  }

  TempFolder temp_;
};

TEST_F(UaClientProcessConcurrency, TheTaskStartsWithItsLibraryAndAStopCommandDestroysItsConnections) {
  std::unique_ptr<Zorvik> instance = Run({(project() / "Test.app").string()});
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
  ASSERT_TRUE(instance->WaitFor("OPC UA Client: 1 group(s) set up, 1 connection(s)")) << instance->Output();
  EXPECT_EQ(instance->Output().find("Task OPCUACLIENT is not started"), std::string::npos) << instance->Output();
  EXPECT_TRUE(fs::exists(TraceFile()));

  std::unique_ptr<Zorvik> stop = Run({"stop", "OPCUACLIENT"});
  EXPECT_EQ(stop->Wait(), 0) << stop->Output();
  EXPECT_EQ(stop->Output(), "stopped OPCUACLIENT\n");
  EXPECT_TRUE(instance->WaitFor("OPC UA Client: 1 connection(s) destroyed, the trace file closed"))
      << instance->Output();
  EXPECT_TRUE(instance->WaitFor("Task 'OPCUACLIENT' was finished sucessfully!")) << instance->Output();

  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0) << instance->Output();
  const std::string& output = instance->Output();
  EXPECT_EQ(output.find("COpcUaClientTask::"), std::string::npos) << output;
  EXPECT_EQ(output.find("LeakSanitizer"), std::string::npos) << output;
}

// The connection that cannot connect tells its status into the worksheet's status tags, and
// the failure into the log.
TEST_F(UaClientProcessConcurrency, AConnectionThatCannotConnectIsToldInTheStatusTags) {
  WriteFileText(project() / "Database" / "tagl.txt", std::string(kUaTestTags) + "Code0 Integer\r\nText0 String\r\n");
  UaSheetSpec sheet;
  sheet.fields = {{1, "Plant"}, {2, "Code0"}, {3, "Text0"}, {15, "1"}};
  WriteFileText(project() / "Config" / "UaCl001.ua", sheet.Text());
  std::unique_ptr<Zorvik> instance = Run({(project() / "Test.app").string()});
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
  EXPECT_TRUE(instance->WaitFor("Error: OPC UA Client: Connection 'Plant' => ")) << instance->Output();
  auto watch = std::make_unique<Zorvik>(std::vector<std::string>{"get", "Code0", "--every", "100"},
                                       test::PrivateFolders(temp_.path()), false);
  // A bad status code has its top bit set: a negative integer.
  EXPECT_TRUE(watch->WaitFor("Code0 = -")) << watch->Output();
  watch.reset();
  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0) << instance->Output();
}

// The milliseconds of the day of a log line's time stamp ("YYYY-MM-DD HH:MM:SS.mmm").
std::optional<std::int64_t> LoggedAt(const std::string& output, const std::string& text) {
  const std::size_t at = output.find(text);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t line = output.rfind('\n', at) == std::string::npos ? 0 : output.rfind('\n', at) + 1;
  int hours = 0, minutes = 0, seconds = 0, millis = 0;
  if (std::sscanf(output.c_str() + line, "%*d-%*d-%*d %d:%d:%d.%d", &hours, &minutes, &seconds, &millis) != 4) {
    return std::nullopt;
  }
  return ((hours * 60 + minutes) * 60 + seconds) * std::int64_t{1000} + millis;
}

// What the documentation says a reply may make the process hold besides what it held: the
// reply's bytes twice (its chunks and the message made of them) and the decoder's budget.
constexpr std::int64_t kReplyPeakBound = 64 << 20;

// A server that accepts the connection and then says nothing holds each call for the call
// time-out, here a minute; one that sends a reply of the largest size made of nested arrays
// holds the connection in its taking in and decoding. A stop of the task still ends within
// two seconds, whether the connection is still connecting, went silent once connected, or
// takes in such a reply; and the reply, refused whole, costs the process no more than the
// documentation states. The stop is timed in the run-time's own log, from the command's
// arrival to the task's end, so that the start of the terminal command is not counted.
TEST_F(UaClientProcessConcurrency, AStopEndsTheTaskWithinTwoSecondsWhateverTheServerHoldsOrSends) {
  using testing::FakeBehaviour;
  using testing::kResidentPerHeapByte;
  using testing::ResetResidentPeak;
  using testing::ResidentPeakOf;
  constexpr std::int64_t kStopBoundMs = 2000;
  UaSheetSpec sheet;
  sheet.fields = {{1, "Plant"}, {4, "100"}, {7, "1"}, {15, "1"}};
  sheet.rows = {{"Value2", "ns=2;s=Level", "0", "0", "0", ""}};
  WriteFileText(project() / "Config" / "UaCl001.ua", sheet.Text());
  struct Row {
    FakeBehaviour behaviour;
    const char* what;
  };
  const Row rows[] = {{FakeBehaviour::Silent, "connecting"},
                      {FakeBehaviour::StallAfterConnect, "connected, then silent"},
                      {FakeBehaviour::LargestNestedNamespaces, "taking in 16 MiB of nested arrays"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testing::FakeServer server(row.behaviour);
    WriteFileText(project() / "Config" / "Plant.UaConnection",
                  "[UaConnection]\r\nEndpointUrl=" + server.Url() + "\r\nCallTimeout=60000\r\n");
    std::unique_ptr<Zorvik> instance = Run({(project() / "Test.app").string()});
    ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
    // A connect waits for the server's acknowledgement, a call after the session opened
    // waits for its answer, or the server holds its reply to the namespace read.
    const auto held = [&] {
      return testing::Eventually([&] {
        const testing::FakeRequests requests = server.Requests();
        switch (row.behaviour) {
          case FakeBehaviour::Silent: return requests.connections > 0;
          case FakeBehaviour::StallAfterConnect: return requests.unanswered > 0;
          default: return requests.holding;
        }
      });
    };
    ASSERT_TRUE(held());
    const bool nested = row.behaviour == FakeBehaviour::LargestNestedNamespaces;
    if (nested) {
      // Refused whole once, within the bound; the connection tries again and the server
      // holds its next reply.
      const bool peakReset = ResetResidentPeak(instance->Pid());
      const std::int64_t before = ResidentPeakOf(instance->Pid());
      server.Release();
      ASSERT_TRUE(instance->WaitFor("the namespace array could not be read (0x80080000)")) << instance->Output();
      if (peakReset) {
        const std::int64_t grown = ResidentPeakOf(instance->Pid()) - before;
        RecordProperty("peak_growth_bytes", std::to_string(grown));
        EXPECT_LT(grown, kResidentPerHeapByte * kReplyPeakBound);
      }
      ASSERT_TRUE(held());
    }
    std::unique_ptr<Zorvik> stop = Run({"stop", "OPCUACLIENT"});
    // The stop arrives while the client takes the reply in or decodes it (the command takes
    // a while to start).
    if (nested) server.Release();
    EXPECT_EQ(stop->Wait(), 0) << stop->Output() << instance->Output();
    EXPECT_EQ(stop->Output(), "stopped OPCUACLIENT\n");
    ASSERT_TRUE(instance->WaitFor("Task 'OPCUACLIENT' was finished sucessfully!")) << instance->Output();
    const std::optional<std::int64_t> asked = LoggedAt(instance->Output(), "is stopped by a terminal command");
    const std::optional<std::int64_t> ended = LoggedAt(instance->Output(), "Task 'OPCUACLIENT' was finished");
    ASSERT_TRUE(asked && ended) << instance->Output();
    // Across midnight the day's milliseconds start again.
    const std::int64_t took = (*ended - *asked + 86400000) % 86400000;
    RecordProperty(std::string("stop_ms_") + std::to_string(&row - rows), std::to_string(took));
    EXPECT_LT(took, kStopBoundMs) << instance->Output();
    instance->Signal(SIGTERM);
    EXPECT_EQ(instance->Wait(), 0) << instance->Output();
  }
}

// The connection's security keys as a project writes them: a policy and mode, trust on first
// use, and a user whose password stands only in its enciphered form. The right password brings
// the server's value into the tag; a wrong one keeps the connection down, so the password is
// really what logs the user in.
TEST_F(UaClientProcessConcurrency, ASecuredConnectionWithAUserBringsTheServersValueIntoItsTag) {
  if (!testing::TestPeer::Available()) GTEST_SKIP() << testing::kPeerMissing;
  testing::TestPeer peer(std::string(ZORVIK_TESTDATA_DIR) + "/peer_space_secured.json");
  ASSERT_TRUE(peer.Start()) << "the OPC UA peer did not start";
  struct Case {
    const char* policy;
    const char* mode;
    std::u16string_view password;
    bool connects;
  };
  const Case cases[] = {
      {"Aes128_Sha256_RsaOaep", "SignAndEncrypt", u"Tank-Farm 7", true},
      {"Basic256Sha256", "Sign", u"Tank-Farm 8", false},
  };
  UaSheetSpec sheet;
  sheet.fields = {{1, "Plant"}, {4, "100"}, {7, "1"}, {15, "1"}};
  sheet.rows = {{"Value2", "nsu=urn:zorvik:test:plant;s=Level", "0", "0", "0", ""}};
  WriteFileText(project() / "Config" / "UaCl001.ua", sheet.Text());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " " + c.mode);
    WriteFileText(project() / "Config" / "Plant.UaConnection",
                  "[UaConnection]\r\nEndpointUrl=" + peer.Url() + "\r\nSecurityPolicy=" + c.policy +
                      "\r\nSecurityMode=" + c.mode + "\r\nTrustOnFirstUse=1\r\nUserName=operator\r\nPassword=" +
                      Utf16ToUtf8(DataProtectionProtect(c.password)) + "\r\n");
    std::unique_ptr<Zorvik> instance = Run({(project() / "Test.app").string()});
    ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
    EXPECT_TRUE(instance->WaitFor("OPC UA: the endpoint of " + peer.Url() + " uses " + c.policy + " with " + c.mode))
        << instance->Output();
    if (c.connects) {
      auto watch = std::make_unique<Zorvik>(std::vector<std::string>{"get", "Value2", "--every", "100"},
                                           test::PrivateFolders(temp_.path()), false);
      EXPECT_TRUE(watch->WaitFor("Value2 = 42.5")) << watch->Output() << instance->Output();
    } else {
      EXPECT_TRUE(instance->WaitFor("OPC UA: no connection to " + peer.Url() + " (0x801F0000)")) << instance->Output();
    }
    instance->Signal(SIGTERM);
    EXPECT_EQ(instance->Wait(), 0) << instance->Output();
    EXPECT_EQ(test::ReadFileText(TraceFile()).find(Utf16ToUtf8(c.password)), std::string::npos);
    EXPECT_EQ(instance->Output().find(Utf16ToUtf8(c.password)), std::string::npos);
  }
  // The server's certificate was taken on first use into the PKI folder beside the file.
  const fs::path trusted = project() / "Config" / "pki" / "trusted";
  ASSERT_TRUE(fs::is_directory(trusted));
  EXPECT_EQ(std::distance(fs::directory_iterator(trusted), fs::directory_iterator()), 1);
}

// The alarm task beside the client, its history in the alarm database, and a group of the
// client that takes the peer's events; started until the group's subscription stands.
class UaServerAlarmProcessConcurrency : public UaClientProcessConcurrency {
 protected:
  struct AlarmRow {
    std::u16string message, key;
    CAlarmFlags flags;
  };

  std::unique_ptr<Zorvik> StartWith(const testing::TestPeer& peer) {
    WriteFileText(project() / "Test.app",
                  "[Options]\r\nCorvaneVersion=1\r\n[StartupTasks]\r\nCount=2\r\nTask0=OPCUACLIENT\r\nTask1=BGTASK\r\n"
                  "CheckWinCE=1\r\n[OPC]\r\nUaLogPath=" + TraceFile().string() +
                      "\r\nUaTraceLevel=3\r\n[History]\r\nFormat=1\r\n");
    // Alarm group 1: saved and listed, acknowledgement required, no counter tags.
    WriteFileText(project() / "Config" / "alarm001.alr",
                  "Plant alarms\r\nalarm\r\n0\r\n0\r\nSPlant\r\nR0\r\nR1\r\nR1\r\nR0\r\nR1\r\nR1\r\nT\r\nT\r\nT\r\nT\r\n"
                  "R1\r\nR0\r\nR1\r\nF255\r\nF16777215\r\nF65535\r\nF0\r\nF32768\r\nF0\r\nV0\r\nV0\r\nI0\r\n;\r\n");
    WriteFileText(project() / "Config" / "Plant.UaConnection", "[UaConnection]\r\nEndpointUrl=" + peer.Url() + "\r\n");
    UaSheetSpec sheet;
    sheet.fields = {{1, "Plant"}, {4, "100"}, {6, "i=2253"}, {7, "1"}, {15, "1"}};
    sheet.rows = {{"Value2", "nsu=urn:zorvik:test:plant;s=Level", "0", "0", "0", ""}};
    WriteFileText(project() / "Config" / "UaCl001.ua", sheet.Text());
    std::unique_ptr<Zorvik> instance = Run({(project() / "Test.app").string()});
    if (!instance->WaitFor("Start-up: done")) {
      ADD_FAILURE() << instance->Output();
      return instance;
    }
    // The group's subscription stands once the server's value is in its tag.
    auto watch = std::make_unique<Zorvik>(std::vector<std::string>{"get", "Value2", "--every", "100"},
                                         test::PrivateFolders(temp_.path()), false);
    EXPECT_TRUE(watch->WaitFor("Value2 = 42.5")) << watch->Output() << instance->Output();
    return instance;
  }

  // The rows the alarm task wrote of server alarms, oldest first.
  std::vector<AlarmRow> AlarmRows() const {
    std::vector<AlarmRow> found;
    const fs::path file = project() / "Database" / "AlarmHistory.db";
    SqliteFile alarms;
    if (!fs::exists(file) || !alarms.Open(file)) return found;
    const auto table = alarms.Query("SELECT Message, KeyText, Flags FROM Alarms WHERE SourceKind = 1 ORDER BY rowid");
    for (const auto& row : table ? *table : std::vector<std::vector<SqliteValue>>{})
      found.push_back({std::get<std::u16string>(row[0]), std::get<std::u16string>(row[1]),
                       CAlarmFlags{static_cast<std::uint32_t>(std::get<std::int64_t>(row[2]))}});
    return found;
  }

  std::set<std::u16string> AlarmKeys() const {
    std::set<std::u16string> distinct;
    for (const AlarmRow& row : AlarmRows()) distinct.insert(row.key);
    return distinct;
  }

  // Within a minute, looked at every 50 ms: the alarm database and the peer are asked each time.
  static bool Polled(const std::function<bool()>& condition) {
    return testing::Eventually([&] {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return false;
    });
  }

  // Eventually a row of `message` in that state.
  bool Reported(std::u16string_view message, bool active, bool unacknowledged) const {
    return Polled([&] {
      for (const AlarmRow& row : AlarmRows())
        if (row.message == message && (row.flags.Active() != 0) == active &&
            (row.flags.Unacknowledged() != 0) == unacknowledged)
          return true;
      return false;
    });
  }

  int Terminal(const std::vector<std::string>& arguments) const {
    Zorvik command(arguments, test::PrivateFolders(temp_.path()));
    return command.Wait();
  }

  // The acknowledgements the connection library traced as sent; none may have failed, and no
  // line of the trace is longer than a log line.
  int AcknowledgementsSent() const {
    std::istringstream trace(test::ReadFileText(TraceFile()));
    int sent = 0;
    for (std::string line; std::getline(trace, line);) {
      EXPECT_LE(Utf8ToUtf16(line).size(), 64 + kLogLineChars) << line.substr(0, 200);
      EXPECT_EQ(line.find("An acknowledgement failed"), std::string::npos) << line.substr(0, 200);
      sent += line.find("An acknowledgement was sent: condition '") != std::string::npos;
    }
    return sent;
  }
};

// Every report of the peer's condition is a row under the key of the item it updates. An
// activation, a change and the return to normal are one item; the list's acknowledge-all
// reaches the server (which takes only the condition's latest event id) and the acknowledged
// report takes the item out of the list. A branch of the condition is an item of its own,
// acknowledged on its own.
TEST_F(UaServerAlarmProcessConcurrency, TheReportsOfAServerConditionAreOneAlarmItemThatTheListAcknowledgesAtTheServer) {
  if (!testing::TestPeer::Available()) GTEST_SKIP() << testing::kPeerMissing;
  testing::TestPeer peer;
  ASSERT_TRUE(peer.Start()) << "the OPC UA peer did not start";
  std::unique_ptr<Zorvik> instance = StartWith(peer);
  ASSERT_FALSE(HasFailure());

  ASSERT_TRUE(peer.Command("alarm raise"));
  EXPECT_TRUE(Reported(u"Alarm raised", true, true)) << instance->Output();
  ASSERT_TRUE(peer.Command("alarm change 900"));
  EXPECT_TRUE(Reported(u"Alarm changed", true, true)) << instance->Output();
  ASSERT_TRUE(peer.Command("alarm clear"));
  EXPECT_TRUE(Reported(u"Alarm cleared", false, true)) << instance->Output();
  const std::set<std::u16string> condition = AlarmKeys();
  ASSERT_EQ(condition.size(), 1u) << "one item for the condition's three reports";
  EXPECT_EQ(condition.begin()->substr(0, 6), u"Plant-");

  EXPECT_EQ(Terminal({"set", "AlarmAckAll", "1"}), 0);
  EXPECT_TRUE(Polled([&] { return peer.Command("alarm acked"); })) << instance->Output();
  EXPECT_TRUE(Polled([&] {
    const std::vector<AlarmRow> now = AlarmRows();
    return !now.empty() && now.back().flags.Active() == 0 && now.back().flags.Unacknowledged() == 0;
  })) << "the server's acknowledged report ends the item";
  EXPECT_EQ(AlarmKeys(), condition);

  // Raised again, a branch keeps the active state while the condition returns to normal.
  ASSERT_TRUE(peer.Command("alarm raise"));
  ASSERT_TRUE(peer.Command("alarm branch"));
  ASSERT_TRUE(peer.Command("alarm clear"));
  EXPECT_TRUE(Polled([&] { return AlarmKeys().size() == 2; })) << instance->Output();
  const std::set<std::u16string> items = AlarmKeys();
  ASSERT_EQ(items.size(), 2u);
  const std::u16string branchKey = *items.begin() == *condition.begin() ? *items.rbegin() : *items.begin();
  EXPECT_EQ(branchKey.substr(0, condition.begin()->size() + 1), *condition.begin() + u"@");
  EXPECT_EQ(Terminal({"set", "AlarmAckAll", "0"}), 0);
  EXPECT_TRUE(Polled([&] { return peer.Command("alarm acked") && peer.Command("alarm branches 0"); }))
      << instance->Output();

  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0) << instance->Output();
  EXPECT_EQ(AcknowledgementsSent(), 3);
}

// Conditions whose node ids are 2,000 and 100,000 characters long: each is one item of the
// list under a bounded key, and the list's acknowledge-all reaches the server for each, which
// takes it with the whole condition; nothing is dropped as naming no waiting alarm.
TEST_F(UaServerAlarmProcessConcurrency, ServerConditionsWithLongIdsAreAcknowledgedAtTheServer) {
  if (!testing::TestPeer::Available()) GTEST_SKIP() << testing::kPeerMissing;
  testing::TestPeer peer;
  ASSERT_TRUE(peer.Start()) << "the OPC UA peer did not start";
  std::unique_ptr<Zorvik> instance = StartWith(peer);
  ASSERT_FALSE(HasFailure());
  const std::vector<std::string> lengths{"2000", "100000"};
  for (const std::string& length : lengths) ASSERT_TRUE(peer.Command("long " + length + " raise")) << length;
  EXPECT_TRUE(Polled([&] { return AlarmKeys().size() == lengths.size(); })) << instance->Output();
  for (const std::u16string& key : AlarmKeys()) {
    EXPECT_EQ(key.substr(0, 6), u"Plant-");
    // The beginning of the condition, "#" and a digest of the whole.
    EXPECT_LE(key.size(), 6u + 512u) << Utf16ToUtf8(key.substr(0, 100));
  }

  EXPECT_EQ(Terminal({"set", "AlarmAckAll", "1"}), 0);
  for (const std::string& length : lengths) {
    SCOPED_TRACE(length);
    EXPECT_TRUE(Polled([&] { return peer.Command("long " + length + " acked"); }))
        << instance->Output().substr(0, 20000);
  }
  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0) << instance->Output().substr(0, 20000);
  EXPECT_EQ(instance->Output().find("names no alarm"), std::string::npos) << instance->Output().substr(0, 20000);
  EXPECT_EQ(AcknowledgementsSent(), 2);
}

}  // namespace
}  // namespace zorvik::opcua
