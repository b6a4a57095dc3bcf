/*
 * Sends hand-built request payloads through a RemoteCallExecutor and compares the replies, mostly
 * byte for byte. The fixture loads two tags, so that calls which look up a tag have something to
 * find. Two tests give the executor a lookup of their own, which adds one special row and passes
 * other ids on to FindRemoteCallRow. The frame reader is tested directly, without an executor.
 */
#include "remote/remote_call.h"

#include <gtest/gtest.h>

#include "core/core_test_support.h"
#include "platform/corelib/tag_list.h"
#include "remote/remote_call_test_support.h"
#include "remote/remote_frame_reader.h"

namespace zorvik {
namespace {

using test::Bytes;
using test::IntBytes;
using test::RemoteRequest;
using test::RunRemoteCall;
using test::TextBytes;

constexpr std::u16string_view kTags = u"Level Real \"Tank level\"\nCount Integer\n";

class RemoteCallTest : public CoreTaskTest {
 protected:
  // The base SetUp runs first, because the tags are loaded into the library_ that the base fixture
  // provides.
  void SetUp() override {
    CoreTaskTest::SetUp();
    library_.LoadTagList(ParseTagList(kTags));
  }
  // Looks the tag up and lays its address out as five 16-bit words, low byte first: the 10 bytes a
  // key argument takes.
  Bytes Key(std::u16string_view name) {
    TagAddressKey key;
    EXPECT_NE(DBGetVar(key, name), 0);
    Bytes out;
    for (const std::uint16_t word : {key.tag, static_cast<std::uint16_t>(key.index), key.member, key.field, key.extra})
      test::PutU16(out, word);
    return out;
  }
  std::optional<Bytes> Run(const RemoteRequest& request) { return RunRemoteCall(executor_, request.Payload()); }

  RemoteCallExecutor executor_;
};

TEST(RemoteFrameReader, CountsAndLengthsAreCheckedBeforeTheyAreUsed) {
  const Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  RemoteFrameReader reader(bytes);
  std::uint32_t count = 0;
  EXPECT_FALSE(reader.ReadCount(count, 1));  // 0x04030201 elements in 5 bytes
  // A refused count gives back the four bytes it read, so the 8-byte read below still starts at
  // the first byte.
  EXPECT_EQ(reader.Position(), 0u);
  std::span<const std::uint8_t> view;
  EXPECT_FALSE(reader.ReadBytes(10, view));
  // 2^40 cut to 32 bits is 0, so this read would succeed if the length were narrowed before the
  // check.
  EXPECT_FALSE(reader.ReadBytes(std::uint64_t{1} << 40, view));
  EXPECT_TRUE(reader.ReadBytes(8, view));
  std::uint16_t word = 7;
  // One byte is left after the eight: the 2-byte read fails, leaves the caller's 7 alone and does
  // not use up the byte that ReadU8 then gets.
  EXPECT_FALSE(reader.ReadU16(word));
  EXPECT_EQ(word, 7);
  std::uint8_t last = 0;
  EXPECT_TRUE(reader.ReadU8(last));
  EXPECT_EQ(last, 9);
  const Bytes counted = {2, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
  RemoteFrameReader exact(counted);
  // Two elements of 4 bytes need exactly the 8 bytes left, so the limit itself is accepted.
  EXPECT_TRUE(exact.ReadCount(count, 4));
  EXPECT_EQ(count, 2u);
}

// A reply is 01 00, each non-input argument with its size, then the sized result. Id 1000 has a
// row and answers a 4-byte zero; an id without a row ends in a result of size 0, after its
// outputs.
TEST_F(RemoteCallTest, RepliesOfTheEdgeListAreByteExact) {
  struct Case {
    const char* name;
    RemoteRequest request;
    Bytes reply;
  } cases[] = {
      {"no function with N = 0", RemoteRequest(1000), {1, 0, 4, 0, 0, 0, 0, 0, 0, 0}},
      {"an unknown id echoes an output as zeros", RemoteRequest(5000).Out(8),
       {1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"direction 2 is read and echoed", RemoteRequest(5000).InOut({7, 8, 9}), {1, 0, 3, 0, 0, 0, 7, 8, 9, 0, 0, 0, 0}},
      {"an input is never part of the reply", RemoteRequest(5000).In({1, 2}).Out(1), {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"any leading word", RemoteRequest(1000, 0xBEEF), {1, 0, 4, 0, 0, 0, 0, 0, 0, 0}},
      {"an id in a family without a line", RemoteRequest(143).Out(2), {1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.request), c.reply);
  }
}

TEST_F(RemoteCallTest, RequestsThatFailTheirRowOrThePayloadAreAnsweredWithoutRunning) {
  // The shortest reply: 01 00 and a result of size 0, with no outputs echoed.
  const Bytes cut = {1, 0, 0, 0, 0, 0};
  Bytes tooShort = RemoteRequest(105).Int(1).Payload();
  // The payload is 10 header bytes, 5 for direction and size, and 4 of data. Dropping 2 leaves an
  // argument that announces 4 bytes and has 2.
  tooShort.resize(tooShort.size() - 2);
  struct Case {
    const char* name;
    Bytes request;
    Bytes reply;
  } cases[] = {
      {"too few arguments", RemoteRequest(105).Int(27).Payload(), cut},
      {"a 3-byte int", RemoteRequest(105).In({27, 0, 0}).Out(4).Payload(), {1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"an unterminated text", RemoteRequest(112).In(TextBytes(u"Level", false)).InOut({5, 5, 5, 5, 5, 5, 5, 5, 5, 5}).Payload(),
       {1, 0, 10, 0, 0, 0, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 0, 0, 0, 0}},
      {"a 9-byte key", RemoteRequest(100).InOut({1, 2, 3, 4, 5, 6, 7, 8, 9}).Text(u"Level").Payload(),
       {1, 0, 9, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 0}},
      {"an output of 4 GB", RemoteRequest(103).Int(27).Out(0xFFFFFFFFu).Payload(), cut},
      {"N = 2^32-1 in a 20-byte payload", RemoteRequest(105).Count(0xFFFFFFFFu).In({1, 2, 3, 4, 5}).Payload(), cut},
      {"cut inside an argument", tooShort, cut},
      {"a size beyond the payload", RemoteRequest(105).Arg(0, {1, 2, 3, 4}, 4000).Payload(), cut},
      {"too short to hold an id", Bytes{0, 0, 105}, cut},
  };
  // Guards the case named after its size: 10 header bytes, 5 for direction and size, 5 of data.
  // Inserting a case before it shifts this index.
  ASSERT_EQ(cases[5].request.size(), 20u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunRemoteCall(executor_, c.request), c.reply);
  }
  // Each case has to count as rejected, even those whose reply still echoes an output.
  EXPECT_EQ(executor_.Rejected(), std::size(cases));
  // One line for the whole burst.
  const std::string log = RunLog();
  std::size_t lines = 0;
  for (std::size_t at = log.find("not run"); at != std::string::npos; at = log.find("not run", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u);
}

TEST_F(RemoteCallTest, TextCapacitiesFromAnIntAreClampedAndNeverBelowTheTerminator) {
  struct Case {
    std::int32_t n;
    std::u16string text;
  } cases[] = {{-1, u""}, {0, u""}, {3, u"Le"}, {0x7FFFFFFF, u"Level"}};
  // The capacity includes the terminator, so 3 leaves room for "Le". At -1 and 0 the reply still
  // holds the 2-byte terminator.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const std::optional<Bytes> reply = Run(RemoteRequest(101).In(Key(u"Level")).Out(2050).Int(c.n));
    ASSERT_TRUE(reply);
    const std::optional<test::RemoteReply> parsed = test::ParseRemoteReply(*reply, 1);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(test::TextOf(parsed->outputs[0]), c.text);
    // The output is as long as the text needs, not as the client named: "Level" takes (5 + 1) * 2
    // = 12 bytes, not 2050.
    EXPECT_EQ(parsed->outputs[0].size(), (c.text.size() + 1) * 2);
  }
}

TEST_F(RemoteCallTest, OutputsGetWhatTheRowNeedsNotWhatTheClientNames) {
  // Id 103's size output is one int, whatever size the client names.
  const std::optional<test::RemoteReply> reply = test::ParseRemoteReply(*Run(RemoteRequest(103).Int(27).Out(500000)), 1);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->outputs[0], IntBytes(0));
  EXPECT_EQ(reply->result, IntBytes(1));
}

const RemoteCallRow kThrowingRow{7777, RemoteAccess::Read, {RemoteArgSpec{RemoteArg::Int}}, [](RemoteCallContext& call) {
                                   // Set before the throw, so a reply sent from the half-finished
                                   // call would carry a result and fail the test.
                                   call.SetResult32(1);
                                   throw std::runtime_error("handler failed");
                                 }};

// The id 7777 lies beyond the real table's range, so this row hides no real one.
const RemoteCallRow* LookupWithThrowingRow(std::int64_t id) {
  return id == kThrowingRow.id ? &kThrowingRow : FindRemoteCallRow(id);
}

// A good call follows each throw on the same executor, which shows that nothing of the failed call
// leaks into the next reply.
TEST_F(RemoteCallTest, AHandlerThatThrowsSendsNoReplyAndTheNextCallRuns) {
  RemoteCallExecutor executor(LookupWithThrowingRow);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(RunRemoteCall(executor, RemoteRequest(7777).Int(1).Out(64).Payload()), std::nullopt);
    EXPECT_EQ(RunRemoteCall(executor, RemoteRequest(1000).Payload()), (Bytes{1, 0, 4, 0, 0, 0, 0, 0, 0, 0}));
  }
  EXPECT_TRUE(LogHas("Exception: TCPServer => ExecuteRemoteProcedureCall() function :: ID: 7777"));
}

// Writes Int(0) characters 'x' into a text of 4, with a terminator only where one fits.
const RemoteCallRow kFillingRow{7778, RemoteAccess::Read, {RemoteArgSpec{RemoteArg::Int}, RemoteArgSpec{RemoteArg::TextOut, 4}},
                                [](RemoteCallContext& call) {
                                  char16_t* text = call.BeginTextOut(1);
                                  const int n = call.Int(0);
                                  // Does not check n against the capacity: a value above 4 would
                                  // write past the text, so the test must stay within 4.
                                  for (int i = 0; i < n; ++i) text[i] = u'x';
                                  // With n = 3 the terminator goes to index 3; with n = 4 none is
                                  // written and EndTextOut has to end the text.
                                  if (n < call.TextOutCapacity(1)) text[n] = u'\0';
                                  call.EndTextOut(1);
                                }};

const RemoteCallRow* LookupWithFillingRow(std::int64_t id) {
  return id == kFillingRow.id ? &kFillingRow : FindRemoteCallRow(id);
}

TEST_F(RemoteCallTest, ATextOutputKeepsWhatFitsWithItsTerminator) {
  RemoteCallExecutor executor(LookupWithFillingRow);
  const struct Case {
    std::int32_t written;
    std::u16string_view text;
  } cases[] = {{0, u""}, {3, u"xxx"}, {4, u"xxx"}};  // the last one fills it to the brim
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    // The client names an output of 0 bytes, yet the text comes back: the row's capacity decides.
    const std::optional<Bytes> reply = RunRemoteCall(executor, RemoteRequest(7778).Int(c.written).Out(0).Payload());
    ASSERT_TRUE(reply);
    const std::optional<test::RemoteReply> parsed = test::ParseRemoteReply(*reply, 1);
    ASSERT_TRUE(parsed);
    // For 4 written characters the last x gives way to the terminator, so 3 and 4 give the same 8
    // bytes.
    EXPECT_EQ(parsed->outputs[0], TextBytes(c.text));
  }
}

}  // namespace
}  // namespace zorvik
