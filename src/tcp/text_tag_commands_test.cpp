// The tag commands of protocol-1 clients through loopback clients of a running server: the
// lines of '0' and their element texts, the field list of 'F', and the text writes of '2'
// as the server task drains them.
#include "tcp/text_tag_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/corelib/corelib_remote.h"
#include "tcp/tag_service_fixture.h"
#include "tcp/tag_text.h"
#include "tcp/tag_value_record.h"

namespace zorvik {
namespace {

using test::ByteString;
using test::KeyOf;
using test::LoopbackClient;
using test::LoopbackFrame;

constexpr char16_t kTags[] =
    u"Level Real\n"
    u"Count Integer\n"
    u"Label String\n"
    u"Pair Real[2]\n"
    u"Texts String[3]\n"
    u"Limited Real \"\" alarm.hihi=90 alarm.lo=10\n";

constexpr FileTime kStamp{0x01DB'1111'A222'3333};

std::string ValueOf(std::u16string_view name) {
  std::array<char16_t, kMaxValueTextLength + 1> text{};
  CVReadString(KeyOf(name), text.data(), static_cast<int>(text.size()));
  return Utf16ToUtf8(text.data());
}

std::string Halves(FileTime stamp) {
  return std::to_string(static_cast<std::int32_t>(stamp.HighDateTime())) + "|" +
         std::to_string(static_cast<std::int32_t>(stamp.LowDateTime()));
}

ByteString PlainBytes(std::string_view text) { return ByteString(text.begin(), text.end()); }

class TextTagConcurrency : public test::TagServiceTest {
 protected:
  TextTagConcurrency() : TagServiceTest(kTags) {}
  bool Start() {
    if (!TagServiceTest::Start()) return false;
    InstallTextTagServices(server_->Services());
    return true;
  }
  // A client that stays at protocol 1 and tells its version.
  CClientSocket* JoinText(LoopbackClient& client, char digit, int version) {
    CClientSocket* socket = Greeted(client, digit);
    if (socket == nullptr) return nullptr;
    const std::string digits = {static_cast<char>('0' + version / 10), static_cast<char>('0' + version % 10)};
    // A refused version closes the client: it is looked for in the list first.
    if (!client.SendFrame('V', digits) ||
        !CycleUntil([&] { return !server_->IsListedClient(socket) || socket->ClientVersion() == version; }) ||
        !server_->IsListedClient(socket))
      return nullptr;
    const std::optional<LoopbackFrame> answer = Next(client);
    return answer && answer->command == 'V' ? socket : nullptr;
  }
  // Protocol-1 frames carry no number to wait for: the reply tells that the command ran. The
  // frames of a reply (a group ends after 100 ms of work, and the clock runs fast here) are
  // read until they hold `lines` lines; another command's frame ends the reply.
  std::optional<std::string> TextReply(LoopbackClient& client, std::uint8_t command, std::string_view text,
                                       std::size_t lines = 1) {
    if (!client.SendFrame(command, PlainBytes(text))) return std::nullopt;
    std::string reply;
    while (static_cast<std::size_t>(std::count(reply.begin(), reply.end(), '\n')) < lines) {
      const std::optional<LoopbackFrame> frame = Next(client);
      if (!frame) return std::nullopt;
      const std::string payload(frame->payload.begin(), frame->payload.end());
      if (frame->command != '0') return reply + static_cast<char>(frame->command) + payload;
      reply += payload;
    }
    return "0" + reply;
  }
  bool JobsDone(CClientSocket* socket) {
    return CycleUntil([&] { return !socket->ReadLockedFlag(ClientFlag::Busy) && server_->PendingJobKinds(socket).empty(); });
  }
  // 'F' has no reply: an add-tags command of an empty line behind it answers once it ran.
  bool AddFields(LoopbackClient& client, std::string_view names) {
    return client.SendFrame('F', PlainBytes(names)) && TextReply(client, '0', "\n") == "00\n";
  }
  // The '2' handler as a job runs it: the lines wait until the task's next drain.
  void WriteLines(CClientSocket& socket, std::string_view lines) {
    server_->Services().Run(TcpService::WriteTagsText,
                            {.client = socket, .text = {reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size()}});
  }
  std::size_t Subscribed(CClientSocket* socket, const std::u16string& name) {
    std::lock_guard guard(socket->Tags().subscriptionLock);
    const auto found = socket->Tags().subscriptions.find(name);
    return found == socket->Tags().subscriptions.end() ? 0 : found->second.size();
  }
};

TEST_F(TextTagConcurrency, AddTagsAnswersOneLinePerTag) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  CVWriteDouble(KeyOf(u"Level"), 2.5, -1);
  CVWriteInt(KeyOf(u"Count"), 7, -1);
  LoopbackClient client;
  CClientSocket* socket = JoinText(client, '1', 1);
  ASSERT_NE(socket, nullptr);
  // A name alone is its own alias; an unknown name is refused; an alias in another case than
  // the name counts as none.
  const std::optional<std::string> reply = TextReply(client, '0', "Level\nCount\tC\nNope\ncount\tCOUNT", 4);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, "01Level\t" + ValueOf(u"Level") + "\n1C\t" + ValueOf(u"Count") + "\n0Nope\n1COUNT\t" +
                        ValueOf(u"Count") + "\n");
  ASSERT_TRUE(JobsDone(socket));
  EXPECT_EQ(Subscribed(socket, u"C"), 1u);
  EXPECT_TRUE(socket->ReadLockedFlag(ClientFlag::TagsAdded));
}

TEST_F(TextTagConcurrency, AVersionOneClientGetsAWholeArrayUnderOneAliasOnce) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  for (int e = 0; e <= 2; ++e) {
    TagAddressKey key = KeyOf(u"Pair");
    key.index = static_cast<std::int16_t>(-e);
    CVWriteDouble(key, e + 0.5, -1);
  }
  LoopbackClient client;
  CClientSocket* socket = JoinText(client, '1', 1);
  ASSERT_NE(socket, nullptr);
  std::string values;
  for (const char16_t* element : {u"Pair[0]", u"Pair[1]", u"Pair[2]"}) values += "\t" + ValueOf(element);
  EXPECT_EQ(TextReply(client, '0', "Pair\tP\n"), "01P" + values + "\n");
  EXPECT_EQ(Subscribed(socket, u"P"), 3u);
  // An element named explicitly as 0 asks for the whole array as well.
  EXPECT_EQ(TextReply(client, '0', "Pair\tP\nPair[0]\tQ\n", 2), "00P\n1Q" + values + "\n");
}

TEST_F(TextTagConcurrency, AVersionTwoClientGetsItsFieldsAfterEveryElement) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  const TagAddressKey limited = KeyOf(u"Limited");
  CVWriteDoubleEx(limited, 5, 64, kStamp, -1);
  LoopbackClient client;
  CClientSocket* socket = JoinText(client, '1', 2);
  ASSERT_NE(socket, nullptr);
  // A second 'F' appends; the text behind the last line feed is no name.
  ASSERT_TRUE(AddFields(client, "QUALITY\n4\n"));
  ASSERT_TRUE(AddFields(client, "15\n58\nTIMESTAMP\nNOFIELD\n25"));
  EXPECT_EQ(socket->Tags().fields.Get().List().size(), 5u);
  const std::string field58 = std::to_string(CVReadIntUnblock(WithFieldCode(limited, 58)));
  double low = 0;
  CVReadDouble(WithFieldCode(limited, 4), low);
  std::array<char, 64> lowText{};
  std::snprintf(lowText.data(), lowText.size(), "%f", low);
  // The stamp comes back as it was written: UTC, no local-time shift.
  EXPECT_EQ(TextReply(client, '0', "Limited\n"),
            "01Limited\t" + ValueOf(u"Limited") + "|64|" + lowText.data() + "|0|" + field58 + "|" + Halves(kStamp) + "\n");
}

TEST_F(TextTagConcurrency, ElementTextsPastHalfTheBufferSize) {
  Set(u"BufferSize", u"2048");
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  // Four texts of 400 characters: more than the 1024 of half the buffer.
  for (int e = 0; e <= 3; ++e) {
    TagAddressKey key = KeyOf(u"Texts");
    key.index = static_cast<std::int16_t>(-e);
    CVWriteString(key, std::u16string(400, u'x'), -1);
  }
  struct Case {
    char digit;
    int version;
    std::string reply;
  };
  // A TCP client is told of the overflow; other clients (an RPC client here) read the refusal.
  LoopbackClient clients[2];
  int next = 0;
  for (const Case& c : {Case{'1', 1, "E01"}, Case{'4', 20, "00Texts\n"}}) {
    SCOPED_TRACE(c.digit);
    LoopbackClient& client = clients[next++];
    CClientSocket* socket = JoinText(client, c.digit, c.version);
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(TextReply(client, '0', "Texts\n"), c.reply);
  }
  EXPECT_TRUE(LogHas("Error message size. Warning sent to client."));
}

TEST_F(TextTagConcurrency, WritesWaitForTheNextDrainAndFollowTheFieldList) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient client;
  CClientSocket* socket = JoinText(client, '1', 2);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(AddFields(client, "24\n25\n"));
  const std::string stamp = Halves(kStamp);
  WriteLines(*socket, "Level\t7.5|64|" + stamp + "\nLabel\t|0|" + stamp + "\nNo tab here\nCount->24\t8\n" +
                          "Limited->4\t12.5\nLimited->15\t1\nNope\t5\n");
  EXPECT_EQ(server_->TextWrites().Count(), 6);
  EXPECT_EQ(CVReadInt(KeyOf(u"Level")), 0);
  const int listener = CVTaskInit(u"WriteListener", 0, 0);
  TaskMessage record;
  CVMakeMessage(record, listener, 1024, 0, 0, 999, 0);
  ASSERT_NE(CVPrepareEvent(1, KeyOf(u"Level"), record, 0), 0);
  Cycle();
  EXPECT_EQ(server_->TextWrites().Count(), 0);
  double level = 0;
  CVReadDouble(KeyOf(u"Level"), level);
  EXPECT_EQ(level, 7.5);
  EXPECT_EQ(CVGetQuality(KeyOf(u"Level")), 64);
  EXPECT_EQ(CVGetTimeStamp(KeyOf(u"Level")).ticks, kStamp.ticks);
  // "|" first: an empty value with the quality and stamp that follow.
  EXPECT_EQ(ValueOf(u"Label"), "");
  EXPECT_EQ(CVGetQuality(KeyOf(u"Label")), 0);
  EXPECT_EQ(CVGetTimeStamp(KeyOf(u"Label")).ticks, kStamp.ticks);
  EXPECT_EQ(CVGetQuality(KeyOf(u"Count")), 8);
  double low = 0;
  CVReadDouble(WithFieldCode(KeyOf(u"Limited"), 4), low);
  EXPECT_EQ(low, 12.5);
  EXPECT_EQ(CVReadInt(WithFieldCode(KeyOf(u"Limited"), 15)), 1);
  EXPECT_TRUE(LogHas("without a TAB ignored: No tab here"));
  EXPECT_TRUE(LogHas("text write to unknown tag Nope dropped"));
  EXPECT_TRUE(LogHas("TCPServer: Updated 6 of 6 tag(s)"));
  TaskMessage posted;
  EXPECT_NE(CVGetMessage(posted, listener), 0);
  CVTaskEnd(listener);
}

TEST_F(TextTagConcurrency, AVersionOneClientWritesTheWholeTextAlsoAfterItLeft) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient client;
  CClientSocket* socket = JoinText(client, '1', 1);
  ASSERT_NE(socket, nullptr);
  WriteLines(*socket, "Label\ta|b\n");
  server_->ListenSocket()->CloseClient(socket, true);
  EXPECT_EQ(server_->ClientCount(), 0u);
  EXPECT_EQ(server_->TextWrites().Count(), 0);
  EXPECT_EQ(ValueOf(u"Label"), "a|b");
}

TEST_F(TextTagConcurrency, AThousandWaitingWritesGetHalfASecond) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient client;
  CClientSocket* socket = JoinText(client, '1', 2);
  ASSERT_NE(socket, nullptr);
  struct Case {
    int writes;
    std::uint32_t budget;
  };
  // [TimeSlice] TCPServer 200: half of it for the writes, and the messages get the other half.
  for (const Case& c : {Case{999, 100}, Case{1000, 500}}) {
    std::string lines;
    for (int i = 0; i < c.writes; ++i) lines += "Count\t" + std::to_string(i) + "\n";
    WriteLines(*socket, lines);
    Cycle();
    EXPECT_EQ(server_->CycleTextWriteBudget(), c.budget);
    EXPECT_EQ(server_->CycleMessageBudget(), 100u);
    EXPECT_EQ(CVReadInt(KeyOf(u"Count")), c.writes - 1);
  }
  Cycle();
  EXPECT_EQ(server_->CycleTextWriteBudget(), 0u);
  EXPECT_EQ(server_->CycleMessageBudget(), 200u);
}

TEST_F(TextTagConcurrency, AFullQueueDropsWritesAndSaysSoOncePerBurst) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient client;
  CClientSocket* socket = JoinText(client, '1', 2);
  ASSERT_NE(socket, nullptr);
  std::string lines;
  for (int i = 0; i < kMaxPendingTextWrites + 2; ++i) lines += "Count\t" + std::to_string(i) + "\n";
  WriteLines(*socket, lines);
  EXPECT_EQ(server_->TextWrites().Count(), kMaxPendingTextWrites);
  EXPECT_EQ(server_->TextWrites().Dropped(), 2u);
  EXPECT_TRUE(LogHas("is dropped (1 so far)"));
  EXPECT_FALSE(LogHas("is dropped (2 so far)"));
  Cycle();
  EXPECT_EQ(server_->TextWrites().Count(), 0);
  EXPECT_EQ(CVReadInt(KeyOf(u"Count")), kMaxPendingTextWrites - 1);
}

}  // namespace
}  // namespace zorvik
