// The remote function table through loopback clients of a running server: each function's
// reply to good and bad requests, the event record both ways, the trace without a frame, the
// expression's update notice, the trend finder, the labels, the refused write, the file
// services kept inside their folders, and the access policy.
#include "remote/remote_functions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "datasources/trend_data_source_base.h"
#include "platform/corelib/alarm_event_engine.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/display_queries.h"
#include "remote/remote_services.h"
#include "tcp/expression_commands.h"
#include "tcp/tag_service_fixture.h"
#include "tcp/tag_update_fan_out.h"
#include "testing/test_files.h"

namespace zorvik {
namespace {

using test::KeyOf;
using test::LoopbackClient;
using test::WriteFileText;

// These characters are the client kinds given to Join, and the kind can change the form of a
// reply: for the same Date tag a '3' client gets 12/31/2026 with order and separator, while a '1'
// client gets 31.12.2026 as stored.
constexpr char kTcpClient = '1';
constexpr char kViewer = '3';

// Records the events instead of the event log.
class EventRecorder final : public AlarmEventEngine {
 public:
  void EnqueueExternalAlarm(const CAlarmRecord&) override {}
  void GenerateEvent(const CEventRecord& record) override {
    std::lock_guard guard(m_lock);
    m_events.push_back(record);
  }
  // Returns a copy made under the lock, so a test can walk the list while GenerateEvent may still
  // be appending to it from another thread.
  std::vector<CEventRecord> Events() {
    std::lock_guard guard(m_lock);
    return m_events;
  }

 private:
  std::mutex m_lock;
  std::vector<CEventRecord> m_events;
};

// A source whose newest and oldest records are known without a history file.
class KnownEndsSource final : public CTrendDataSourceBase {
 public:
  // The 2.5 comes back as text with six decimals: request "8\t77" is answered "0\t1\t2.500000".
  bool GetSourceEndTime(CTrendValue& out) override {
    out = CTrendValue::FromDouble(2.5);
    return true;
  }
  // Reports that there is no oldest record and leaves the output alone, which request "9\t77"
  // shows as "0\t0\t0".
  bool GetSourceStartTime(CTrendValue&) override { return false; }
};

// Runs a server over four tags with the remote functions installed and the events diverted into
// events_. Each test calls Start itself, so that it can first write files or change settings that
// must be there when the server comes up.
class RemoteFunctionConcurrency : public test::TagServiceTest {
 protected:
  RemoteFunctionConcurrency() : TagServiceTest(u"Level Real\nName String\nCount Integer\nEmpty String\n") {}
  void SetUp() override {
    TagServiceTest::SetUp();
    // SetAlarmEventEngine hands back the engine it replaces. It is kept so that TearDown can put
    // it back; otherwise later tests would go on sending their events to this recorder.
    previousEngine_ = SetAlarmEventEngine(events_);
  }
  void TearDown() override {
    SetAlarmEventEngine(previousEngine_);
    TagServiceTest::TearDown();
  }
  bool Start() {
    if (!TagServiceTest::Start()) return false;
    // The base Start must succeed first, since the functions are installed into the services of
    // server_. The lookup knows key 77 only; any other key, such as the 12 in "8\t12", gets a null
    // source and the answer "0\t0\t0".
    InstallRemoteFunctions(server_->Services(), [this](CClientSocket&, std::uint64_t key) -> CTrendDataSourceBase* {
      return key == 77 ? &trend_ : nullptr;
    });
    return true;
  }
  // The reply of one request, its line feed taken off; nullopt when none came.
  std::optional<std::string> Call(LoopbackClient& client, const std::string& request) {
    if (!client.SendFrame('C', request)) return std::nullopt;
    // Frames of other commands can arrive before the answer and are passed over, but at most eight
    // frames are read, so a missing answer ends in nullopt instead of an endless loop.
    for (int frames = 0; frames < 8; ++frames) {
      const std::optional<test::LoopbackFrame> frame = Next(client);
      if (!frame) return std::nullopt;
      if (frame->command != 'C') continue;
      std::string text(frame->payload.begin(), frame->payload.end());
      while (!text.empty() && text.back() == '\0') text.pop_back();
      // Zero bytes at the end are already gone, so the last character must be the line feed. A
      // reply without one is returned with a prefix that matches no expected text, which makes the
      // comparison fail and print what came.
      if (text.empty() || text.back() != '\n') return "(no line feed) " + text;
      text.pop_back();
      return text;
    }
    return std::nullopt;
  }
  std::filesystem::path Web() const { return projectFolder() / "Web"; }

  std::shared_ptr<EventRecorder> events_ = std::make_shared<EventRecorder>();
  std::shared_ptr<AlarmEventEngine> previousEngine_;
  KnownEndsSource trend_;
};

TEST_F(RemoteFunctionConcurrency, EachFunctionAnswersItsRequests) {
  std::filesystem::create_directories(Web());
  WriteFileText(Web() / "A.tra", "a");
  WriteFileText(Web() / "B.tra", "b");
  WriteFileText(projectFolder() / "Lists" / "f1.txt", "1");
  WriteFileText(projectFolder() / "Lists" / "f2.txt", "2");
  std::filesystem::create_directories(projectFolder() / "Lists" / "sub");
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  // The values must be set before the table runs: "6\tLevel*2" expects 5 because Level holds 2.5
  // here.
  CVWriteDouble(KeyOf(u"Level"), 2.5, -1);
  CVWriteString(KeyOf(u"Name"), u"North", -1);
  LoopbackClient tcp;
  ASSERT_NE(Join(tcp, kTcpClient, 20), nullptr);
  struct Case {
    std::string request;
    std::string reply;
  };
  // The cases run in this order over one connection and share the server's state, so a case may
  // depend on an earlier one: Count gets its 12 from the last case but one. A request that is not
  // a number ("abc") is answered like an unknown function.
  const std::vector<Case> cases = {
      {"0", "1"},
      {"20", "1"},
      {"abc", "1"},
      {"1", "0\t0"},
      {"2", "0\t0"},
      {"4\tNoSuchTag", "0\t1"},
      {"8\t12", "0\t0\t0"},
      {"8\tseventy-seven", "0\t0\t0"},
      {"8\t77", "0\t1\t2.500000"},
      {"9\t77", "0\t0\t0"},
      {"6\tLevel*2", "0\t1\t2\t5\t192"},
      {"6\tLevel+", "0\t0"},
      {"13\tuser", "1\tUSER\t"},
      {"13\twhat", "0\tWHAT\t"},
      {"14\t0F10", "1\t0FFE"},
      {"15\t\tLists/*.txt\t0", "0\t0\tf1.txt|f2.txt|"},
      {"15\t\tLists/*.none\t0", "0\t0\t"},
      {"15\t\t/etc/*\t0", "0\t0\t"},
      {"15\t\tLists/../../*\t0", "0\t0\t"},
      {"16\t", "0"},
      {"16\tanna", "1"},
      {"18\t8", "0\t1"},
      {"18\t9999999999", "0\t0"},
      {"19", "0\tA.tra;B.tra"},
      {"5\tNoSuchTag\tx\t192\t0\t0", "0\t1"},
      {"5\tCount\t12\t192\t0\t0", "0\t0"},
      {"5\tCount\tabc\t192\t0\t0", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(Call(tcp, c.request), c.reply);
  }
  // The last case tried to write "abc" and was answered 2. The 12 of the case before it must have
  // survived that refusal.
  EXPECT_EQ(CVReadInt(KeyOf(u"Count")), 12);
  // A tag with an empty value gives an empty but present value field, then quality and stamp.
  const std::optional<std::string> empty = Call(tcp, "4\tEmpty");
  ASSERT_TRUE(empty);
  // Searching backwards from position 0 can match at the start only. The rest of the reply is left
  // unchecked because the time stamp differs from run to run.
  EXPECT_EQ(empty->rfind("0\t0\t\t192\t", 0), 0u) << *empty;
  // The log names the requested number less one: request 0 is logged as -1, and request 20 as 19.
  EXPECT_TRUE(LogHas("TCPServer::Function -1 does not exist!"));
  EXPECT_TRUE(LogHas("TCPServer::Function 19 does not exist!"));
  EXPECT_TRUE(LogHas("TCPServer: the write of client 127.0.0.1 to tag Count was refused"));
  EXPECT_TRUE(LogHas("asked for the files \"/etc/*\", which are not in the project folder"));
  // Without translation files the list is a present, empty field.
  std::filesystem::remove(Web() / "A.tra");
  std::filesystem::remove(Web() / "B.tra");
  EXPECT_EQ(Call(tcp, "19"), "0\t");
}

TEST_F(RemoteFunctionConcurrency, ATraceIsLoggedCleanAndAnswersNothing) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient tcp;
  ASSERT_NE(Join(tcp, kTcpClient, 20), nullptr);
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
  // and d, e and f are hex digits. The control character must appear in the log as a question
  // mark.
  ASSERT_TRUE(tcp.SendFrame('C', std::string("7\tabc\x01" "def")));
  // The next frame answers the request after the trace: the trace sent none.
  EXPECT_EQ(Call(tcp, "18\t8"), "0\t1");
  EXPECT_TRUE(LogHas("abc?def"));
  // A request of 2000 characters is traced cut at 1024.
  ASSERT_TRUE(tcp.SendFrame('C', "7\t" + std::string(1023, 'x') + "yz"));
  EXPECT_EQ(Call(tcp, "1"), "0\t0");
  // The text sent is 1023 times x and then "yz", 1025 characters in all. The y is number 1024 and
  // the last one kept; the z must be gone.
  EXPECT_TRUE(LogHas(std::string(1023, 'x') + "y"));
  EXPECT_FALSE(LogHas(std::string(1023, 'x') + "yz"));
}

TEST_F(RemoteFunctionConcurrency, EventsKeepTheirRecordForEachClientForm) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient modern;
  ASSERT_NE(Join(modern, kTcpClient, 20), nullptr);
  // Type, time (high, low), then ten texts; custom fields travel with "|" for TAB.
  EXPECT_EQ(Call(modern, "3\t5\t30000000\t12345\tLevel\tbob\tnote\tHigh\t3\t2\tST1\tc\tn9\ta|b"),
            "0\t5\t30000000\t12345\tLevel\tbob\tnote\tHigh\t3\t2\tST1\tc\tn9\ta|b");
  // The user comes from the client's label when the request leaves it empty.
  ASSERT_EQ(Call(modern, "16\tanna"), "1");
  // The empty user field is filled with anna, and the fields left off the end of the request come
  // back as empty ones, so the reply has its full number of fields.
  EXPECT_EQ(Call(modern, "3\t5\t0\t0\t\t\t\tm"), "0\t5\t0\t0\t\tanna\t\tm\t\t\t\t\t\t");
  EXPECT_TRUE(LogHas("TCPServer: event of type 5 by client 127.0.0.1 under the labels user \"anna\""));

  LoopbackClient legacy;
  // Joining with 2 instead of 20 changes the form of function 3: the time travels as seven
  // separate date and time fields instead of two halves of a file time.
  ASSERT_NE(Join(legacy, kTcpClient, 2), nullptr);
  // Type, day, month, year, hour, minute, second, ms, tag, ninth text, user, third text,
  // message, station, value; a type other than 7 echoes no tag.
  EXPECT_EQ(Call(legacy, "3\t4\t31\t12\t2026\t23\t59\t58\t7\tLevel\tn9\tbob\tt3\tHello\tST\t2.5"),
            "0\t4\t31\t12\t2026\t23\t59\t58\t7\t\tn9\tbob\tt3\tHello\tST\t2.5");
  // Type 7 does echo its tag, unlike the type 4 event above.
  EXPECT_EQ(Call(legacy, "3\t7\t1\t1\t2026\t0\t0\t0\t0\tLevel\t\tbob"), "0\t7\t1\t1\t2026\t0\t0\t0\t0\tLevel\t\tbob\t\t\t\t");

  const std::vector<CEventRecord> events = events_->Events();
  // Each event was answered before the next was sent, so the records stand in sending order: two
  // of the first client, then two of the second.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].CustomFields.view(), u"a\tb");
  // The request carries the high half first (30000000, then 12345), whereas FromParts takes the
  // low half first.
  EXPECT_EQ(events[0].EventTime, FileTime::FromParts(12345, 30000000));
  EXPECT_EQ(events[0].HeaderWord, CEventRecord::kClearedWord);
  EXPECT_EQ(events[1].User.view(), u"anna");
  // The tag that the type 4 reply left empty is still kept in the record.
  EXPECT_EQ(events[2].TagName.view(), u"Level");
  EXPECT_EQ(events[2].HeaderWord, 0);
  EXPECT_TRUE(events[2].CustomFields.view().empty());
}

TEST_F(RemoteFunctionConcurrency, TheDateReachesAScreenClientInItsForm) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  ASSERT_NE(CVSetOrderDateAndSeparator(u"DMY", u".", 0), 0);
  ASSERT_NE(CVWriteString(KeyOf(u"Date"), u"31.12.2026", -1), 0);
  LoopbackClient viewer;
  ASSERT_NE(Join(viewer, kViewer, 20), nullptr);
  const std::optional<std::string> reply = Call(viewer, "4\tDate");
  ASSERT_TRUE(reply);
  // The viewer gets the date in month/day/year form, followed by the order and separator it is to
  // be shown with. The plain client below gets neither of these two fields.
  EXPECT_EQ(reply->rfind("0\t0\t12/31/2026\tDMY\t.\t192\t", 0), 0u) << *reply;
  LoopbackClient tcp;
  ASSERT_NE(Join(tcp, kTcpClient, 20), nullptr);
  const std::optional<std::string> plain = Call(tcp, "4\tDate");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->rfind("0\t0\t31.12.2026\t192\t", 0), 0u) << *plain;
  // Order and separator are set through a free function and not on this server, so the defaults
  // are put back for the tests that follow.
  CVSetOrderDateAndSeparator(kDefaultDateOrder, kDefaultDateSeparator, 0);
}

TEST_F(RemoteFunctionConcurrency, AnExpressionWithANotifyNumberMakesTheNextUpdateAFullRefresh) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient viewer;
  CClientSocket* socket = Join(viewer, kViewer, 20);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(viewer.SendFrame('0', test::ClientPayload().U32(1).U8(1).Key(KeyOf(u"Level")).Get()));
  // Reads up to the answer of the '0' request, so that the frames examined below come after it.
  for (std::optional<test::LoopbackFrame> frame = Next(viewer); frame && frame->command != '0'; frame = Next(viewer)) {
  }
  ASSERT_TRUE(viewer.SendFrame('C', std::string("6\t1+1\t1")));
  bool answered = false;
  bool refreshed = false;
  // The answer and the refresh may come in either order, with other frames between them, so both
  // are looked for in one loop of at most 16 frames.
  for (int frames = 0; frames < 16 && !(answered && refreshed); ++frames) {
    const std::optional<test::LoopbackFrame> frame = Next(viewer);
    ASSERT_TRUE(frame.has_value());
    if (frame->command == 'C') {
      EXPECT_EQ(std::string(frame->payload.begin(), frame->payload.end()).substr(0, 12), "0\t1\t1\t2\t192\n");
      answered = true;
    }
    if (frame->command == '1' && !frame->payload.empty() && frame->payload.back() == kFullRefreshMarker) refreshed = true;
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(refreshed);
}

TEST_F(RemoteFunctionConcurrency, LabelsChangeTheStationButNeverThePeer) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient tcp;
  CClientSocket* socket = Join(tcp, kTcpClient, 20);
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(Call(tcp, "17\t"), "0");
  EXPECT_EQ(Call(tcp, "17\tPANEL7"), "1");
  EXPECT_EQ(socket->PeerAddress(), u"PANEL7");
  EXPECT_EQ(socket->PlatformAddress(), u"127.0.0.1");
  EXPECT_EQ(Call(tcp, "5\tName\tSouth\t192\t0\t0"), "0\t0");
  EXPECT_TRUE(LogHas("TCPServer: write of tag Name by client 127.0.0.1 under the labels user"));
  EXPECT_TRUE(LogHas("station \"PANEL7\""));
  // The label reaches the write's record as its station.
  EXPECT_TRUE(LogHas("Remote write: Name by writer"));
  EXPECT_TRUE(LogHas("from PANEL7"));
}

TEST_F(RemoteFunctionConcurrency, AWebFileIsDeletedOnlyInsideTheWebFolder) {
  std::filesystem::create_directories(Web() / "sub");
  WriteFileText(Web() / "sub" / "old.htm", "x");
  WriteFileText(projectFolder() / "keep.txt", "x");
  const std::filesystem::path outside = projectFolder().parent_path() / "outside-61";
  WriteFileText(outside / "keep.txt", "x");
  // The name "out/keep.txt" holds no ".." and looks as if it lies inside the web folder; only
  // following the link shows that it leads outside.
  std::filesystem::create_directory_symlink(outside, Web() / "out");
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient tcp;
  ASSERT_NE(Join(tcp, kTcpClient, 20), nullptr);
  const std::string absolute = (projectFolder() / "keep.txt").string();
  for (const std::string& name : {absolute, std::string("../keep.txt"), std::string("sub/../../keep.txt"),
                                  std::string("out/keep.txt"), std::string("")}) {
    SCOPED_TRACE(name);
    // The reply is 0 here and also for the file that really is deleted further down, so only the
    // disk and the log tell the two outcomes apart.
    EXPECT_EQ(Call(tcp, "12\t" + name), "0");
  }
  EXPECT_TRUE(std::filesystem::exists(projectFolder() / "keep.txt"));
  EXPECT_TRUE(std::filesystem::exists(outside / "keep.txt"));
  EXPECT_TRUE(LogHas("asked to delete \"out/keep.txt\", which is not a file of the web folder: nothing deleted"));
  // A backslash in the name counts as a folder separator, so this reaches sub/old.htm.
  EXPECT_EQ(Call(tcp, "12\tsub\\old.htm"), "0");
  EXPECT_FALSE(std::filesystem::exists(Web() / "sub" / "old.htm"));
  std::filesystem::remove_all(outside);
}

TEST_F(RemoteFunctionConcurrency, RefusedWritesAndControlAnswerTwo) {
  // Both settings are changed before Start. Each request below must then be answered with a bare
  // 2, whatever its function would otherwise reply.
  Set(u"RemoteWrite", u"0");
  Set(u"RemoteControl", u"0");
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient tcp;
  ASSERT_NE(Join(tcp, kTcpClient, 20), nullptr);
  for (const char* request : {"3\t1", "5\tCount\t3", "6\t1", "10\t\t\t\t\t", "11\t0\tr", "12\tx", "13\tUSER", "14\t00"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(Call(tcp, request), "2");
  }
  EXPECT_EQ(CVReadInt(KeyOf(u"Count")), 0);
  EXPECT_TRUE(events_->Events().empty());
  // The log tells the two refusals apart: function 5 falls under the write setting and function 12
  // under the control setting.
  EXPECT_TRUE(LogHas("Remote write request refused: peer 127.0.0.1, command 'C', id 5"));
  EXPECT_TRUE(LogHas("Remote control request refused: peer 127.0.0.1, command 'C', id 12"));
  // Reading stays open.
  const std::optional<std::string> read = Call(tcp, "4\tCount");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->rfind("0\t0\t0\t192\t", 0), 0u) << *read;
}

// The installed services as the program wires them: '3', '4' and 'C' of clients whose tags
// change under them and whose connections close while their requests still wait.
TEST_F(RemoteFunctionConcurrency, ExpressionsAndFunctionsMeetChangingTagsAndClosingConnections) {
  // The base Start is called directly, passing over the fixture's own, because this test installs
  // the services itself and does not use the trend lookup for key 77.
  ASSERT_TRUE(TagServiceTest::Start());
  InstallExpressionCommandServices(server_->Services());
  InstallRemoteServices(server_->Services());
  ServerStopper stopper(*this);
  {
    // The churn lives only in this block, so the last twenty cycles after it run without it.
    test::TagChurn churn(u"Level", u"Count");
    for (int round = 0; round < 4; ++round) {
      LoopbackClient first;
      LoopbackClient second;
      ASSERT_NE(Join(first, kTcpClient, 20), nullptr);
      ASSERT_NE(Join(second, kViewer, 20), nullptr);
      for (LoopbackClient* client : {&first, &second}) {
        // None of the replies is read, so requests and answers can still be pending when the
        // connections go away.
        ASSERT_TRUE(client->SendFrame('3', std::string("Level+Count\nCount*2")));
        ASSERT_TRUE(client->SendFrame('C', std::string("6\tLevel*Count\t1")));
        ASSERT_TRUE(client->SendFrame('4', std::string("Count*2\nnever kept")));
        ASSERT_TRUE(client->SendFrame('C', std::string("7\tround")));
        ASSERT_TRUE(client->SendFrame('3', std::string("Count*2\nLevel-1")));
      }
      for (int i = 0; i < 20; ++i) Cycle();
      first.Close();
      second.Reset();
      // Waits until no client and no dead socket is left, so that each round starts from an empty
      // server.
      ASSERT_TRUE(CycleUntil([&] { return server_->ClientCount() == 0 && server_->DeadSocketCount() == 0; }));
    }
  }
  for (int i = 0; i < 20; ++i) Cycle();
  EXPECT_FALSE(LogHas("Exception"));
}

}  // namespace
}  // namespace zorvik
