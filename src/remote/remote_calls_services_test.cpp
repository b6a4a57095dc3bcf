// The core services, expression and alarm families through the executor, against the real
// core library and expression engine, with the session a connection keeps.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/records/alarm_record_image.h"
#include "core/core_test_support.h"
#include "core/main_frame.h"
#include "platform/corelib/alarm_list.h"
#include "platform/corelib/alarm_event_engine.h"
#include "platform/corelib/alarm_watchers.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_queues.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/general_exports.h"
#include "platform/corelib/tag_list.h"
#include "platform/expr/expression_catalog.h"
#include "platform/expr/expression_engine.h"
#include "platform/expr/expression_functions.h"
#include "remote/remote_call.h"
#include "remote/remote_call_families.h"
#include "remote/remote_call_session.h"
#include "remote/remote_call_test_support.h"
#include "util/byte_buffer.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using test::Bytes;
using test::IntBytes;
using test::IntOf;
using test::KeyBytes;
using test::RemoteReply;
using test::RemoteRequest;
using test::TextOf;

// The session is created with this writer, so a request naming it writes as the connection itself;
// another task's id in that place is replaced.
constexpr std::int32_t kOwnWriter = 0x00010005;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Copies the eight bytes as they are in memory, the form in which the calls take a real number.
Bytes DoubleBytes(double value) {
  Bytes out(8);
  std::memcpy(out.data(), &value, 8);
  return out;
}

// A 32-bit count and the texts in the archive form.
Bytes TextBlock(std::uint32_t count, std::initializer_list<std::u16string_view> texts) {
  CByteBuffer buffer;
  buffer.Write(&count, sizeof count);
  for (const std::u16string_view text : texts) buffer.WriteString(text, true);
  return Bytes(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

// Builds the 32-byte message record: target at byte 0, message id at 4, lParam at 12, zeros to the
// end. TaskCallsActOnlyOnTheConnectionsTasks reads records that come back by the same offsets.
Bytes MessageImage(std::int16_t target, std::uint32_t messageId, std::int64_t lParam) {
  Bytes out;
  test::PutU16(out, static_cast<std::uint16_t>(target));
  test::PutU16(out, 0xFFFF);
  test::PutU32(out, messageId);
  test::PutU16(out, 0);
  test::PutU16(out, 0);
  // The 64-bit value goes out as its low half and then its high half; a negative one fills the
  // high half with ones.
  test::PutU32(out, static_cast<std::uint32_t>(lParam));
  test::PutU32(out, static_cast<std::uint32_t>(static_cast<std::uint64_t>(lParam) >> 32));
  out.resize(32, 0);
  return out;
}

// Runs requests through an executor inside the test process, against the real library and one
// session. Each test can therefore send a call and then check its effect by asking the library
// directly.
class RemoteServiceCalls : public CoreTaskTest {
 protected:
  void SetUp() override {
    CoreTaskTest::SetUp();
    // One tag of each type the calls deal with; the keys looked up below are what the requests
    // send.
    library_.LoadTagList(ParseTagList(u"Level Real \"Tank\"\nCount Integer\nLabel String\nFlag Boolean\n"));
    ASSERT_EQ(DBGetVar(level_, u"Level"), 1);
    ASSERT_EQ(DBGetVar(count_, u"Count"), 1);
    ASSERT_EQ(DBGetVar(label_, u"Label"), 1);
    ASSERT_EQ(DBGetVar(flag_, u"Flag"), 1);
  }
  // What the session registered ends while the library still runs, as at a disconnect.
  void TearDown() override {
    session_.reset();
    CoreTaskTest::TearDown();
  }
  // The number of outputs tells the parser how many blocks to expect. A call without a usable
  // reply fails the test but returns an empty reply, since a function with a return value cannot
  // use ASSERT.
  RemoteReply Call(const RemoteRequest& request, std::size_t outputs, RemotePeer peer = RemotePeer::Local) {
    // The session pointer is null once a test has reset session_, so from there on the tests ask
    // the library and make no more calls.
    const std::optional<Bytes> bytes =
        test::RunRemoteCall(executor_, request.Payload(), {peer, u"10.1.2.3", session_.get()});
    EXPECT_TRUE(bytes);
    std::optional<RemoteReply> reply = bytes ? test::ParseRemoteReply(*bytes, outputs) : std::nullopt;
    EXPECT_TRUE(reply);
    return reply.value_or(RemoteReply{});
  }
  // Registers through call 332, so the task belongs to the session; tasks made with CVTaskInit in
  // these tests do not.
  std::int32_t RegisterTask(std::u16string_view name) {
    return IntOf(Call(RemoteRequest(332).Text(name).Int(0).Int(0), 0).result);
  }

  // Each test has its own fixture and so its own executor, which is why Rejected() starts at 0 in
  // every test.
  RemoteCallExecutor executor_;
  // Held by pointer so that a test can end the session halfway, as a disconnect would, and look at
  // what remains.
  std::unique_ptr<RemoteCallSession> session_ = std::make_unique<RemoteCallSession>(kOwnWriter, u"10.1.2.3", 16);
  TagAddressKey level_, count_, label_, flag_;
};

// Every id with a good request: its reply has the function's form and the expected result.
TEST_F(RemoteServiceCalls, EveryIdAnswersAGoodRequest) {
  // Known starting values of all four types, written without the connection's writer.
  CVWriteDouble(level_, 12.5, -1);
  CVWriteInt(count_, 7, -1);
  CVWriteString(label_, u"abc", -1);
  CVWriteBool(flag_, 1, -1);
  const Bytes level = KeyBytes(level_);
  const Bytes count = KeyBytes(count_);
  const Bytes label = KeyBytes(label_);
  const Bytes twoKeys = Concat({count, level});
  // Compiled directly through the library and cut from 8192 bytes to the code's own length,
  // because call 811 takes the bytes together with that length.
  const Bytes code = [] {
    Bytes out(8192);
    EXPECT_EQ(MTCompile(u"1+2", out.data(), 8192), 0);
    out.resize(static_cast<std::size_t>(CompiledLength(out.data())));
    return out;
  }();
  struct Case {
    const char* name;
    RemoteRequest request;
    std::size_t outputs;
    std::optional<Bytes> result;  // nothing: any result of the function's form
  };
  // The two differ: none holds an empty result, so the reply must carry no result at all, while
  // any holds nothing, so the comparison is skipped.
  const std::optional<Bytes> none = Bytes{};
  const std::optional<Bytes> any;
  // The expected counts are read from the library while this table is built, before the first
  // call. A case that changed such a count would break a later one.
  std::vector<Case> cases = {
      {"300", RemoteRequest(300).Text(u"NOBODY"), 0, IntBytes(0)},
      {"302", RemoteRequest(302).In({192, 0}).Out(0), 1, none},
      {"303", RemoteRequest(303).Text(u"hello"), 0, none},
      {"305", RemoteRequest(305), 0, IntBytes(CVGetRealDatabaseSize())},
      {"306", RemoteRequest(306).In(label).Out(0).Int(10).Out(2).Out(8), 3, none},
      {"307", RemoteRequest(307).In(label).Text(u"xyz").Int(0).Int(0).Int(kOwnWriter), 0, none},
      {"308", RemoteRequest(308).In(label).Out(0).Int(10), 1, none},
      {"309", RemoteRequest(309).In(count).Int(9).Int(0).Int(0).Int(kOwnWriter), 0, none},
      {"310", RemoteRequest(310).In(Bytes(8, 1)).Out(0).Int(40).Int(2), 1, any},
      {"311", RemoteRequest(311).Text(u"01/02/2020 10:00:00").Out(8).Int(2), 1, any},
      {"312", RemoteRequest(312).Text(u"Tag").Int(1), 0, none},
      {"313", RemoteRequest(313).Int(1), 0, none},
      {"314", RemoteRequest(314), 0, IntBytes(CVIsDateTimeLog())},
      {"315", RemoteRequest(315).Int(8), 0, any},
      {"316", RemoteRequest(316).Int(1), 0, none},
      {"317", RemoteRequest(317), 0, IntBytes(0)},
      {"318", RemoteRequest(318).Out(0).Int(100), 1, none},
      {"319", RemoteRequest(319), 0, none},
      {"320", RemoteRequest(320).Text(u"None").Text(u"None").Int(42), 0, IntBytes(42)},
      {"321", RemoteRequest(321).Text(u"None").Text(u"None").Text(u"dflt").Out(0).Int(10), 1, none},
      {"322", RemoteRequest(322).In(level), 0, IntBytes(2)},
      {"323", RemoteRequest(323), 0, IntBytes(CVGetTotalCount())},
      {"324", RemoteRequest(324), 0, IntBytes(CVGetInternalCount())},
      {"325", RemoteRequest(325).Text(u"Level").Out(0).Out(0).Int(0), 2, IntBytes(1)},
      {"326", RemoteRequest(326), 0, IntBytes(CVGetMaxArray())},
      {"327", RemoteRequest(327), 0, IntBytes(CVGetBaseAppCount())},
      {"328", RemoteRequest(328), 0, IntBytes(CVGetSoftPLCCount())},
      {"329", RemoteRequest(329), 0, IntBytes(CVIsBaseTagsEnabled())},
      {"330", RemoteRequest(330), 0, IntBytes(0)},
      {"331", RemoteRequest(331).In(count), 0, any},
      {"333", RemoteRequest(333).Text(u"ZORVIK").Int(UM_MAIN_TIMER_TICK).In({0, 0}).Int(0), 0, none},
      {"334", RemoteRequest(334), 0, IntBytes(CVGetVersion())},
      {"335", RemoteRequest(335).In(level), 0, Bytes{192, 0}},
      {"336", RemoteRequest(336).Out(0), 1, IntBytes(0)},
      {"337", RemoteRequest(337).In(KeyBytes(flag_)), 0, IntBytes(1)},
      {"338", RemoteRequest(338).In(level).Out(8), 1, none},
      {"339", RemoteRequest(339).In(KeyBytes(flag_)).Int(0).Int(kOwnWriter), 0, none},
      {"340", RemoteRequest(340).In(count).Int(3).Int(kOwnWriter), 0, none},
      {"341", RemoteRequest(341).In(level).In(DoubleBytes(2.5)).Int(kOwnWriter), 0, none},
      {"342", RemoteRequest(342).In(label).Text(u"q").Int(kOwnWriter), 0, none},
      {"343", RemoteRequest(343), 0, IntBytes(CVGetAppCount())},
      {"344", RemoteRequest(344), 0, none},
      {"345", RemoteRequest(345), 0, none},
      {"346", RemoteRequest(346).Text(u"NOBODY"), 0, IntBytes(-1)},
      {"347", RemoteRequest(347), 0, IntBytes(CVGetNumTaskScreen())},
      {"348", RemoteRequest(348).In(level).In(DoubleBytes(3.5)).Int(0).Int(0).Int(kOwnWriter), 0, none},
      {"349", RemoteRequest(349).Text(u"{1+1}").Out(0).Int(20).Int(1), 1, any},
      {"350", RemoteRequest(350).Text(u"word").Out(0).Int(20), 1, none},
      {"351", RemoteRequest(351).In(KeyBytes(flag_)).Int(1).Int(0).Int(0).Int(kOwnWriter), 0, none},
      {"352", RemoteRequest(352).Int(3).Int(0), 0, none},
      {"353", RemoteRequest(353).Out(0).Int(40), 1, none},
      {"354", RemoteRequest(354).In(twoKeys).Int(2).Out(8).Out(4).Out(16), 3, none},
      {"355", RemoteRequest(355).In(twoKeys).Int(2).Out(8).Out(4).Out(16), 3, none},
      {"356", RemoteRequest(356).In(twoKeys).Int(2).Out(16).Out(4).Out(16), 3, none},
      {"357", RemoteRequest(357).In(twoKeys).Int(2).Out(0).Int(20).Out(4).Out(16), 3, none},
      {"358", RemoteRequest(358).In(KeyBytes(flag_)).Int(1).In(IntBytes(1)).In({192, 0}).In(Bytes(8, 0)).Int(kOwnWriter).Int(0).Int(0), 0, none},
      {"359", RemoteRequest(359).In(count).Int(1).In(IntBytes(4)).In({192, 0}).In(Bytes(8, 0)).Int(kOwnWriter).Int(0).Int(0), 0, none},
      {"360", RemoteRequest(360).In(level).Int(1).In(DoubleBytes(4.5)).In({192, 0}).In(Bytes(8, 0)).Int(kOwnWriter).Int(0).Int(0), 0, none},
      {"361", RemoteRequest(361).In(label).Int(1).Text(u"v").In({192, 0}).In(Bytes(8, 0)).Int(kOwnWriter).Int(0).Int(0), 0, none},
      {"362", RemoteRequest(362).In(count).Int(1).In(IntBytes(5)).Int(kOwnWriter).Int(0).Int(0), 0, none},
      {"366", RemoteRequest(366).In(label).Text(u"w").Int(kOwnWriter).Text(u"anna").Text(u"PANEL"), 0, none},
      {"367", RemoteRequest(367).Text(u"{Level}").Out(40).Int(4).Out(4).In(IntBytes(0)), 2, any},
      {"368", RemoteRequest(368).Text(u"{2*3}").Out(0).Int(20).Int(1).Int(kOwnWriter).Int(0).Int(0).In(IntBytes(0)), 1, any},
      {"369", RemoteRequest(369).Int(0).Text(u"word").Out(0).Int(20), 1, none},
      {"370", RemoteRequest(370).In(TextBlock(1, {u"{1+1}"})).Int(1).Int(20).Out(0), 1, none},
      {"371", RemoteRequest(371).In(TextBlock(1, {u"{Level}"})).Int(1).Out(0), 1, none},
      {"372", RemoteRequest(372).Int(8).Int(1).Int(0).Text(u"hello"), 0, none},
      {"373", RemoteRequest(373).Int(8).Int(1), 0, any},
      {"374", RemoteRequest(374).Int(3).Int(1).Int(0), 0, none},
      {"375", RemoteRequest(375).Out(0).Out(0).Int(10), 2, any},
      {"376", RemoteRequest(376).Int(0).Int(0), 0, IntBytes(0)},
      {"800", RemoteRequest(800).Int(0).Int(2).Out(0).Int(40).Out(0).Int(80).Out(8).Out(4), 4, none},
      {"801", RemoteRequest(801), 0, IntBytes(MTGetFunctionCount())},
      {"802", RemoteRequest(802).Text(u"1+2").Out(0).Int(8192).Int(1).InOut(IntBytes(0)).Int(0).Out(0), 3, IntBytes(0)},
      {"803", RemoteRequest(803).In(code).Out(0).Int(-1).Int(-1).Int(-1).Int(0), 1, none},
      {"804", RemoteRequest(804).Text(u"and"), 0, IntBytes(1)},
      {"805", RemoteRequest(805).Text(u"<=").Out(4), 1, IntBytes(1)},
      {"806", RemoteRequest(806).Text(u"Abs").Out(4), 1, IntBytes(1)},
      {"807", RemoteRequest(807).Int(FindExpressionFunction(u"Abs")).In(Bytes(2088, 0)).Int(1).Out(2088).Int(-1).Int(0).Int(0).Int(0), 1, none},
      {"808", RemoteRequest(808).Text(u"1+1\n").Int(0).Out(0).Int(-1), 1, none},
      {"809", RemoteRequest(809).Int(0).Int(2).Out(0).Int(40).Out(0).Int(80).Out(8).Out(4).Int(0), 4, none},
      {"810", RemoteRequest(810).In(TextBlock(1, {u"1+2"})).Int(1).Out(0).Out(4).Out(0), 3, none},
      {"811", RemoteRequest(811).In(Concat({IntBytes(1), IntBytes(static_cast<std::int32_t>(code.size())), code})).Int(1).Out(0), 1, none},
      {"900", RemoteRequest(900).In({1, 2, 3}).Out(0).Int(0), 1, IntBytes(1)},
      {"1100", RemoteRequest(1100), 0, IntBytes(0)},
      {"1101", RemoteRequest(1101).Int(0).Out(0), 1, IntBytes(0)},
      {"1102", RemoteRequest(1102).Int(1).Out(0).Int(20), 1, none},
      {"1103", RemoteRequest(1103).Text(u"").Text(u"").Text(u"").Text(u"").Text(u""), 0, IntBytes(0)},
      {"1104", RemoteRequest(1104).Out(4).Int(0).Int(8), 1, IntBytes(1)},
      {"1105", RemoteRequest(1105).In(IntBytes(999)), 0, IntBytes(0)},
      {"1106", RemoteRequest(1106).In(IntBytes(999)).Out(1112), 1, IntBytes(0)},
      {"1300", RemoteRequest(1300).Int(0).Int(0).Int(0).Int(0).Int(0).Int(0).Int(2).InOut({7, 8, 9}), 1, IntBytes(0)},
  };
  // The task's id is part of the next three requests, so it is registered first and its cases are
  // added at the end.
  const std::int32_t task = RegisterTask(u"REMOTE_T1");
  ASSERT_GE(task, 0);
  cases.push_back({"364", RemoteRequest(364).Int(1).In(count).In(MessageImage(static_cast<std::int16_t>(task), 1500, 7)).Int(1).Int(0), 0, IntBytes(1)});
  cases.push_back({"365", RemoteRequest(365).Out(64).InOut(IntBytes(2)).Int(task), 2, any});
  // Ends the task that 364 and 365 use, so it has to follow them.
  cases.push_back({"301", RemoteRequest(301).Int(task), 0, none});
  cases.push_back({"332", RemoteRequest(332).Text(u"REMOTE_T2").Int(0).Int(0), 0, any});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RemoteReply reply = Call(c.request, c.outputs);
    if (c.result) {
      EXPECT_EQ(reply.result, *c.result);
    }
    // Whatever the value, a result is absent, a 16-bit word or a 32-bit word; this is the one
    // check made on the result of the cases marked any.
    EXPECT_TRUE(reply.result.size() == 0 || reply.result.size() == 2 || reply.result.size() == 4);
  }
  // A request that did not fit its row would be counted here even where its reply happened to look
  // right.
  EXPECT_EQ(executor_.Rejected(), 0u);
  // The writes to Count run in table order, 9, 3, 4 and then 5, so 5 shows that 362 took effect
  // after 359.
  EXPECT_EQ(CVReadInt(count_), 5) << "362 wrote last";
  char16_t text[20];
  CVReadString(label_, text, 20);
  // Label went through several values as well; w from 366 is the last.
  EXPECT_EQ(std::u16string(text), u"w") << "366 wrote last";
}

TEST_F(RemoteServiceCalls, TextsAndRecordsOfTheCoreServices) {
  CVWriteString(label_, u"abcdef", -1);
  const RemoteReply read = Call(RemoteRequest(308).In(KeyBytes(label_)).Out(0).Int(3), 1);
  // A capacity of 3 cuts abcdef to abc, and the terminator comes on top of the three characters.
  EXPECT_EQ(read.outputs[0], test::TextBytes(u"abc"));
  const RemoteReply language = Call(RemoteRequest(353).Out(0).Int(40), 1);
  // Of the 40 characters offered, the reply carries those used plus the terminator, two bytes
  // each.
  EXPECT_EQ(language.outputs[0].size(), (CVGetCurrentLanguage().size() + 1) * 2);
  EXPECT_EQ(TextOf(language.outputs[0]), CVGetCurrentLanguage());
  const RemoteReply empty = Call(RemoteRequest(336).Out(0), 1);
  // An empty text is still its terminator, two zero bytes; compare the unknown tag below, whose
  // blocks have no bytes at all.
  EXPECT_EQ(empty.outputs[0], (Bytes{0, 0}));
  const RemoteReply none = Call(RemoteRequest(325).Text(u"NoSuchTag").Out(0).Out(0).Int(0), 2);
  EXPECT_EQ(none.result, IntBytes(0));
  // Result 0 goes with two blocks of length zero, so a client must look at the result before it
  // decodes a record.
  EXPECT_EQ(none.outputs, (std::vector<Bytes>{{}, {}}));
  const RemoteReply found = Call(RemoteRequest(325).Text(u"Label").Out(0).Out(0).Int(0), 2);
  // Guards the reads at index 0 and 2 below; an empty block would otherwise be read out of range.
  ASSERT_GE(found.outputs[1].size(), 3u);
  EXPECT_EQ(found.outputs[0][0], 2) << "tag definition record version";
  EXPECT_EQ(found.outputs[1][0], 1) << "tag record version";
  EXPECT_EQ(found.outputs[1][2], 3) << "String";
  const RemoteReply quality = Call(RemoteRequest(302).In({192, 0}).Out(0), 1);
  // Bytes 192, 0 are the 16-bit quality 192, whose text is Good.
  EXPECT_EQ(TextOf(quality.outputs[0]), u"Good");
}

TEST_F(RemoteServiceCalls, LogCategoryMaskTakesOneBitPerCategory) {
  // All categories are switched off first, because settings from start-up would add bits to the
  // mask.
  for (int category = 0; category <= 13; ++category) CVSetLogDebug(category, 0);
  CVSetLogDebug(8, 1);
  CVSetLogDebug(0, 1);
  // The log always dates its lines, so bit 11 is always set here.
  const std::int32_t dated = CVIsDateTimeLog() != 0 ? 1 << 11 : 0;
  // 65535 asks for the whole mask. Bits 0, 1 and 6 make 67, and with dated lines bit 11 adds 2048
  // for 2115.
  EXPECT_EQ(Call(RemoteRequest(315).Int(65535), 0).result, IntBytes(1 + 2 + 64 + dated));
  // A single category number is answered with 1 or 0 and not with its bit of the mask.
  EXPECT_EQ(Call(RemoteRequest(315).Int(8), 0).result, IntBytes(1));
  EXPECT_EQ(Call(RemoteRequest(315).Int(9), 0).result, IntBytes(0));
}

TEST_F(RemoteServiceCalls, StringBlocksSplitAtTabsAndJoinWithTabs) {
  // A second key for the same tag, so that one readback shows what the last value in the text
  // became.
  TagAddressKey second;
  ASSERT_EQ(DBGetVar(second, u"Label"), 1);
  const Bytes keys = Concat({KeyBytes(label_), KeyBytes(second)});
  // Both keys name Label: the second write wins, and each write is read back.
  struct Case {
    const char* name;
    std::u16string values;
    std::u16string expected;
  } cases[] = {
      {"a leading blank goes", u" a\tb", u"b"},
      {"two TABs separate like one", u"a\t\tb", u"b"},
      {"a single blank gives an empty value", u"a\t ", u""},
      {"fewer values than keys: the rest are empty", u"a", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two keys need two values of each kind: two 16-bit qualities and two 8-byte times.
    Call(RemoteRequest(361).In(keys).Int(2).Text(c.values).In({192, 0, 192, 0}).In(Bytes(16, 0)).Int(kOwnWriter).Int(0).Int(0), 0);
    char16_t text[40];
    CVReadString(label_, text, 40);
    EXPECT_EQ(std::u16string(text), c.expected);
  }
  CVWriteString(label_, u"abcdef", -1);
  const RemoteReply joined = Call(RemoteRequest(357).In(keys).Int(2).Out(0).Int(4).Out(4).Out(16), 3);
  // Each value is cut to 4 characters and followed by a TAB, the last one included, so two keys
  // give abcd twice and two TABs.
  EXPECT_EQ(joined.outputs[0], test::TextBytes(u"abcd\tabcd\t"));
  // One 16-bit quality for each key, here 192 twice.
  EXPECT_EQ(joined.outputs[1], (Bytes{192, 0, 192, 0}));
}

TEST_F(RemoteServiceCalls, ExpressionAndTagListBlocks) {
  // The expected blocks show the forms: 371 answers the number of texts and then, for each text,
  // its number of references and their keys, so plain gives 1, 0 and {Count} gives 1, 1 and the
  // key.
  struct Case {
    const char* name;
    std::uint32_t id;
    Bytes block;
    std::int32_t count;
    Bytes expected;
  } cases[] = {
      {"370 count 3 against 2: unchanged", 370, TextBlock(3, {u"{1}", u"{2}", u"{3}"}), 2, Bytes{5, 5}},
      {"371 count 3 against 2: unchanged", 371, TextBlock(3, {u"a", u"b", u"c"}), 2, Bytes{5, 5}},
      {"371 without references", 371, TextBlock(1, {u"plain"}), 1, Concat({IntBytes(1), IntBytes(0)})},
      {"371 one reference", 371, TextBlock(1, {u"{Count}"}), 1, Concat({IntBytes(1), IntBytes(1), KeyBytes(count_)})},
      {"370 two results", 370, TextBlock(2, {u"{1+1}", u"x{2*2}"}), 2, TextBlock(2, {u"2", u"x4"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteRequest request(c.id);
    request.In(c.block).Int(c.count);
    // Call 370 takes the room for a result text before its output block; 371 has no such argument.
    if (c.id == 370) request.Int(20);
    // The output is filled with 5, 5 in advance, so a call that leaves it alone can be told from
    // one that returns an empty block.
    request.InOut({5, 5});
    // In x{2*2} the part in braces is replaced and the rest stays, which gives x4.
    EXPECT_EQ(Call(request, 1).outputs[0], c.expected);
  }
}

TEST_F(RemoteServiceCalls, WritersComeFromTheirPositionsAndForeignWritersBecomeTheConnections) {
  // Created in the library and not through the connection, so to the session this is somebody
  // else's task.
  const std::int32_t driver = CVTaskInit(u"FAKEDRIVER", 0, 0);
  ASSERT_GE(driver, 0);
  TaskMessage armed;
  CVMakeMessage(armed, driver, 1500, 0, 0, 0, 0);
  // The event skips writes made by the driver itself. A message in the driver's queue therefore
  // shows that the write was made under another writer.
  ASSERT_NE(CVPrepareEvent(1, count_, armed, kEventSkipOwnWrites), 0);
  // A write in the driver's name would never reach the field: it becomes the connection's.
  Call(RemoteRequest(309).In(KeyBytes(count_)).Int(11).Int(driver).Int(driver).Int(driver), 0);
  EXPECT_EQ(CVReadInt(count_), 11);
  EXPECT_EQ(CVGetNumMessages(driver), 1) << "the driver hears of the write";
  // The replacement leaves a line in the log that names the task the client tried to write as.
  EXPECT_TRUE(LogHas("wrote as task " + std::to_string(driver)));
  // Each value differs from the one before it, so a write that did nothing would be seen at the
  // readback. Call 351 writes a truth value, which is why 24 arrives as 1.
  struct Case {
    const char* name;
    RemoteRequest request;
    std::int32_t value;
  } cases[] = {
      {"307 writer at 4", RemoteRequest(307).In(KeyBytes(count_)).Text(u"21").Int(driver).Int(driver).Int(kOwnWriter), 21},
      {"309 writer at 4", RemoteRequest(309).In(KeyBytes(count_)).Int(22).Int(driver).Int(driver).Int(kOwnWriter), 22},
      {"348 writer at 4", RemoteRequest(348).In(KeyBytes(count_)).In(DoubleBytes(23)).Int(driver).Int(driver).Int(kOwnWriter), 23},
      {"351 writer at 4", RemoteRequest(351).In(KeyBytes(count_)).Int(24).Int(driver).Int(driver).Int(kOwnWriter), 1},
      {"339 writer at 2", RemoteRequest(339).In(KeyBytes(count_)).Int(0).Int(kOwnWriter), 0},
      {"340 writer at 2", RemoteRequest(340).In(KeyBytes(count_)).Int(26).Int(kOwnWriter), 26},
      {"341 writer at 2", RemoteRequest(341).In(KeyBytes(count_)).In(DoubleBytes(27)).Int(kOwnWriter), 27},
      {"342 writer at 2", RemoteRequest(342).In(KeyBytes(count_)).Text(u"28").Int(kOwnWriter), 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the message left by the previous write, so that the count of 1 below stands for this
    // case's write alone.
    CVGetMessage(armed, driver);
    Call(c.request, 0);
    EXPECT_EQ(CVReadInt(count_), c.value);
    EXPECT_EQ(CVGetNumMessages(driver), 1) << "written under the connection's own writer";
  }
  // The session does not own this task and would not end it, so the test does.
  CVTaskEnd(driver);
}

TEST_F(RemoteServiceCalls, TaskCallsActOnlyOnTheConnectionsTasks) {
  // One task from outside the connection and one registered by it get the same messages, so a
  // difference below comes from ownership.
  const std::int32_t foreign = CVTaskInit(u"FOREIGN", 0, 0);
  ASSERT_GE(foreign, 0);
  const std::int32_t own = RegisterTask(u"REMOTE_OWN");
  ASSERT_GE(own, 0);
  // Forty messages to each queue, more than the 30 requested later, with i as lParam so that their
  // order can be checked.
  for (int i = 0; i < 40; ++i) {
    TaskMessage record;
    CVMakeMessage(record, foreign, 1500, 0, i, 0, 0);
    CVGenerateMessage(record, foreign);
    CVMakeMessage(record, own, 1500, 0, i, 0, 0);
    CVGenerateMessage(record, own);
  }
  // The answer is 0 taken, and the queue must still hold all 40: a call for a foreign task may not
  // remove messages on the way to its refusal.
  EXPECT_EQ(Call(RemoteRequest(365).Out(32 * 30).InOut(IntBytes(30)).Int(foreign), 2).result, IntBytes(0));
  EXPECT_EQ(CVGetNumMessages(foreign), 40);
  // The target is part of the message record and not an argument of its own, so arming has to
  // check the owner inside the image.
  EXPECT_EQ(Call(RemoteRequest(364).Int(1).In(KeyBytes(count_)).In(MessageImage(static_cast<std::int16_t>(foreign), 1500, 0)).Int(1).Int(0), 0).result, IntBytes(0));
  Call(RemoteRequest(301).Int(foreign), 0);
  // The name still leads to the same id, so call 301 left the foreign task running.
  EXPECT_EQ(CVGetNumTask(u"FOREIGN"), foreign);
  EXPECT_TRUE(LogHas("is not one the connection registered"));
  // A message id whose record would be read as an address is never armed.
  EXPECT_EQ(Call(RemoteRequest(364).Int(1).In(KeyBytes(count_)).In(MessageImage(static_cast<std::int16_t>(own), kWriteStateMessage, 0x1234)).Int(1).Int(0), 0).result, IntBytes(0));

  // 30 taken: the result says so, argument 1 still comes back with its 4 bytes at most.
  const RemoteReply taken = Call(RemoteRequest(365).Out(32 * 30).InOut(IntBytes(30)).Int(own), 2);
  EXPECT_EQ(taken.result, IntBytes(30));
  EXPECT_LE(taken.outputs[1].size(), 4u);
  // Thirty records of 32 bytes, 960 in all.
  ASSERT_EQ(taken.outputs[0].size(), 32u * 30);
  // The index counts 32-bit words, so 1 is byte 4, where MessageImage also puts the message id.
  EXPECT_EQ(IntOf(taken.outputs[0], 1), 1500) << "message id of the first record";
  // The second record starts at byte 32 and its lParam is 12 bytes in. The value 1 shows that
  // messages leave in the order they were posted.
  EXPECT_EQ(IntOf(Bytes(taken.outputs[0].begin() + 32 + 12, taken.outputs[0].begin() + 32 + 16)), 1) << "its lParam";
  // 40 posted less 30 taken leaves 10.
  EXPECT_EQ(CVGetNumMessages(own), 10);

  // The session's end ends its tasks.
  session_.reset();
  // The lookup gives -1 for the session's own task, while the foreign one, checked next, keeps its
  // id.
  EXPECT_EQ(CVGetNumTask(u"REMOTE_OWN"), -1);
  EXPECT_EQ(CVGetNumTask(u"FOREIGN"), foreign);
  CVTaskEnd(foreign);
}

TEST_F(RemoteServiceCalls, PostsCarryOnlyPlainValueMessages) {
  // Each id is posted with an lParam that would be taken as an address by its receiver, and each
  // must leave its own line in the log.
  for (const std::uint32_t id : {UM_MAIN_MANAGE_TASK, UM_MAIN_RECIPE_COMMAND, UM_MAIN_REPORT_COMMAND, 0x432u}) {
    SCOPED_TRACE(id);
    Call(RemoteRequest(333).Text(u"ZORVIK").Int(static_cast<std::int32_t>(id)).In({0, 0}).Int(0x1234), 0);
    // The log writes the id in capital hexadecimal digits without leading zeros, so the expected
    // text is built with %X; 0x432 gives "message 0x432 may carry an address".
    EXPECT_TRUE(LogHas(std::string("message 0x") + [&] {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%X", id);
      return std::string(hex);
    }() + " may carry an address"));
  }
}

TEST_F(RemoteServiceCalls, OversizedCountsAreRejectedBeforeAnyAllocation) {
  // c = 2^31 - 1 would need 20 GB of keys: the request fails its row and is echoed.
  const RemoteReply strings = Call(RemoteRequest(357).In(KeyBytes(count_)).Int(0x7FFFFFFF).Out(0).Int(0x7FFFFFFF).Out(4).Out(8), 3);
  EXPECT_EQ(strings.result, Bytes{});
  // The empty result alone could also come from a call that ran; the counter shows that this one
  // did not.
  EXPECT_EQ(executor_.Rejected(), 1u);
  // A large capacity with a real count is lowered so that the joined text fits a reply.
  const RemoteReply wide = Call(RemoteRequest(357).In(KeyBytes(count_)).Int(1).Out(0).Int(0x7FFFFFFF).Out(2).Out(8), 3);
  // Count still has its starting value 0, which gives one character and its TAB in spite of the
  // huge capacity.
  EXPECT_EQ(TextOf(wide.outputs[0]), std::u16string(u"0\t"));
  // The limit is divided by 2 for the bytes of a character and by 4 for the elements. The 1 added
  // on the left is the terminator, so with it four texts fill the reply exactly.
  EXPECT_EQ(ClampedElementCapacity(4, 0x7FFFFFFF) + 1, static_cast<std::int64_t>(kMaxRemoteOutputBytes / 2 / 4));
  // 1300 never returns more than its buffer holds.
  const RemoteReply echo = Call(RemoteRequest(1300).Int(0).Int(0).Int(0).Int(0).Int(0).Int(0).Int(1000).InOut({1, 2}), 1);
  // A length of 1000 against a buffer of two bytes returns the two bytes.
  EXPECT_EQ(echo.outputs[0], (Bytes{1, 2}));
  const RemoteReply negative = Call(RemoteRequest(1300).Int(0).Int(0).Int(0).Int(0).Int(0).Int(0).Int(-5).InOut({1, 2}), 1);
  // A negative length returns nothing, and is not taken as a large unsigned one.
  EXPECT_EQ(negative.outputs[0], Bytes{});
}

TEST_F(RemoteServiceCalls, FunctionLists) {
  const std::int32_t total = MTGetFunctionCount();
  ASSERT_GT(total, 2);
  // Starts at the last function and asks for three, so one slot is filled and two are left over.
  // The flags are filled with 9 to show that the unused ones are written too.
  const RemoteReply tail = Call(RemoteRequest(800).Int(total - 1).Int(3).Out(0).Int(40).Out(0).Int(200).InOut(Bytes(12, 9)).Out(4), 4);
  char16_t name[41];
  char16_t description[201];
  // The index starts at 0, so total - 1 is the last function. The sizes 41 and 201 match the 40
  // and 200 of the request with the terminator added.
  ASSERT_EQ(MTGetFunction(total - 1, name, 41, description, 201), 1);
  // One TAB follows each of the three slots, so empty slots can still be counted by a client that
  // splits the text.
  EXPECT_EQ(TextOf(tail.outputs[0]), std::u16string(name) + u"\t\t\t");
  EXPECT_EQ(TextOf(tail.outputs[1]), std::u16string(description) + u"\t\t\t");
  EXPECT_EQ(tail.outputs[2], Concat({IntBytes(1), IntBytes(0), IntBytes(0)}));
  // The number found is 1 although three were asked for; this is how a client sees the end of the
  // list.
  EXPECT_EQ(IntOf(tail.outputs[3]), 1);
  const RemoteReply enabled = Call(RemoteRequest(809).Int(0).Int(2).Out(0).Int(40).Out(0).Int(200).Out(8).Out(4).Int(0), 4);
  EXPECT_EQ(IntOf(enabled.outputs[3]), 2);
  ASSERT_EQ(MTGetFunction(0, name, 41, description, 201), 1);
  EXPECT_TRUE(TextOf(enabled.outputs[0]).starts_with(std::u16string(name) + u"\t"));
}

TEST_F(RemoteServiceCalls, CompileKeepsTheClientsBufferWhenAskedAndRunsOnlyItsOwnCode) {
  // The first word states 32 bytes but 8 are sent. The error position of 5 in the request makes
  // the call compile over this buffer.
  const Bytes received = {0x20, 0, 1, 2, 3, 4, 5, 6};
  const RemoteReply kept = Call(RemoteRequest(802).Text(u"1+").InOut(received).Int(8).Int(1).InOut(IntBytes(5)).Int(0).Out(0), 3);
  EXPECT_EQ(kept.result, IntBytes(1)) << "does not compile";
  // The length comes from the word at the start of the buffer after the failed compile, not from
  // the 8 bytes that were sent.
  EXPECT_EQ(kept.outputs[0].size(), 4u) << "the empty form's length";
  const RemoteReply compiled = Call(RemoteRequest(802).Text(u"2*21").Out(0).Int(8192).Int(1).InOut(IntBytes(0)).Int(0).Out(0), 3);
  ASSERT_EQ(compiled.result, IntBytes(0));
  // Of the 8192 bytes offered the reply carries as many as the code's first 16-bit word states,
  // low byte first.
  EXPECT_EQ(compiled.outputs[0].size(), static_cast<std::size_t>(compiled.outputs[0][0] | (compiled.outputs[0][1] << 8)));
  // The text argument comes back empty, as its terminator alone.
  EXPECT_EQ(compiled.outputs[2], (Bytes{0, 0}));
  const RemoteReply run = Call(RemoteRequest(803).In(compiled.outputs[0]).Out(0).Int(-1).Int(-1).Int(-1).Int(0), 1);
  // The record of an integer takes 30 bytes: a leading word, the type, the value, quality and
  // status of four bytes each, ten for the key and two for the state.
  EXPECT_EQ(run.outputs[0], Concat({Bytes{1, 0}, IntBytes(1), IntBytes(42), IntBytes(kQualityGood), IntBytes(0), Bytes(10, 0), Bytes{0, 0}}));
  Bytes foreign = compiled.outputs[0];
  // The last byte is changed and the length word is not, so the block passes the length check and
  // the comparison of the code is what stops it.
  foreign.back() ^= 1;
  const RemoteReply refused = Call(RemoteRequest(803).In(foreign).Out(0).Int(-1).Int(-1).Int(-1).Int(0), 1);
  // The refusal is still a full record, with type 0 and quality 0, so its form alone does not tell
  // a client that nothing ran.
  EXPECT_EQ(refused.outputs[0], Concat({Bytes{1, 0}, IntBytes(0), IntBytes(0), IntBytes(0), IntBytes(0), Bytes(10, 0), Bytes{0, 0}}));
  EXPECT_TRUE(LogHas("was not compiled by this server"));
}

TEST_F(RemoteServiceCalls, CompileBlockThenRunBlock) {
  // The 30 bytes expected in each place where a code did not run.
  const Bytes cleared = Concat({Bytes{1, 0}, IntBytes(0), IntBytes(0), IntBytes(0), IntBytes(0), Bytes(10, 0), Bytes{0, 0}});
  const RemoteReply bad = Call(RemoteRequest(810).In(TextBlock(1, {u"1+"})).Int(1).Out(0).Out(4).Out(0), 3);
  // The failed expression leaves a length of 0 after the count, so the block can go straight to
  // call 811, which answers that entry with a cleared record.
  EXPECT_EQ(bad.outputs[0], Concat({IntBytes(1), IntBytes(0)}));
  EXPECT_EQ(bad.outputs[2], Concat({IntBytes(1), IntBytes(0)}));
  EXPECT_NE(IntOf(bad.outputs[1]), 0);

  const RemoteReply codes = Call(RemoteRequest(810).In(TextBlock(2, {u"Count+1", u"3"})).Int(2).Out(0).Out(8).Out(0), 3);
  EXPECT_EQ(codes.outputs[1], Concat({IntBytes(0), IntBytes(0)}));
  // Two entries: the first lists one tag, Count, and the second, the constant 3, lists none.
  EXPECT_EQ(codes.outputs[2], Concat({IntBytes(2), IntBytes(1), KeyBytes(count_), IntBytes(0)}));
  // Written after compiling, so the 42 in the reply shows that the code holds the tag and not its
  // value at that time.
  CVWriteInt(count_, 41, -1);
  const RemoteReply run = Call(RemoteRequest(811).In(codes.outputs[0]).Int(2).Out(0), 1);
  EXPECT_EQ(run.outputs[0], Concat({Bytes{1, 0}, IntBytes(1), IntBytes(42), IntBytes(kQualityGood), IntBytes(0), Bytes(10, 0), Bytes{0, 0},
                                    Bytes{1, 0}, IntBytes(1), IntBytes(3), IntBytes(kQualityGood), IntBytes(0), Bytes(10, 0), Bytes{0, 0}}));
  Bytes changed = codes.outputs[0];
  // Four bytes of count and four of length come first, so offset 12 is the fifth byte of the first
  // code; both lengths stay intact.
  changed[12] ^= 0x40;  // a byte inside the first code
  // The refusal concerns one entry: the second code still runs and gives 3 in its own place.
  EXPECT_EQ(Call(RemoteRequest(811).In(changed).Int(2).Out(0), 1).outputs[0],
            Concat({cleared, Bytes{1, 0}, IntBytes(1), IntBytes(3), IntBytes(kQualityGood), IntBytes(0), Bytes(10, 0), Bytes{0, 0}}));

  // An expected 5 means that the output was left as sent. The entry of 8193 bytes passes the limit
  // of 8192 by one, and the last case states 2 entries where argument 1 says 1.
  struct Case {
    const char* name;
    Bytes block;
    Bytes expected;
  } cases[] = {
      {"an entry of 8193 bytes returns nothing", Concat({IntBytes(1), IntBytes(8193)}), Bytes{5}},
      {"an entry of length 0 gives a cleared record", Concat({IntBytes(1), IntBytes(0)}), cleared},
      {"a count other than argument 1's returns nothing", Concat({IntBytes(2), IntBytes(0)}), Bytes{5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(RemoteRequest(811).In(c.block).Int(1).InOut({5}), 1).outputs[0], c.expected);
  }
}

TEST_F(RemoteServiceCalls, ExpressionLinesRunOnlyEndedLines) {
  const auto records = [&](std::u16string_view text) {
    return Call(RemoteRequest(808).Text(text).Int(0).Out(0).Int(-1), 1).outputs[0];
  };
  const Bytes two = Concat({Bytes{1, 0}, IntBytes(1), IntBytes(2), IntBytes(kQualityGood), IntBytes(0), Bytes(10, 0), Bytes{0, 0}});
  // The text 5+5 has no line feed after it and adds no record, not even a cleared one.
  EXPECT_EQ(records(u"1+1\n5+5"), two);
  const Bytes cleared = Concat({Bytes{1, 0}, IntBytes(0), IntBytes(0), IntBytes(0), IntBytes(0), Bytes(10, 0), Bytes{0, 0}});
  // 2049 characters are one too many. The line gets a cleared record and the next line still runs.
  EXPECT_EQ(records(std::u16string(2049, u'1') + u"\n1+1\n"), Concat({cleared, two}));
  // A line that does not compile gives the same cleared record as one that is too long.
  EXPECT_EQ(records(u"1+\n"), cleared);
}

TEST_F(RemoteServiceCalls, VantorFunctionRunsOnDecodedImages) {
  // An image of zeros, with just the type and the value filled in; the other fields are taken as
  // zero.
  Bytes argument(2088, 0);
  argument[0] = 2;  // a real
  const Bytes minus = DoubleBytes(-2.5);
  // The value area starts at byte 8, after the four bytes of type and four that are not used.
  std::copy(minus.begin(), minus.end(), argument.begin() + 8);
  // The function is found by name, since its number depends on its place in the catalog.
  const RemoteReply reply = Call(RemoteRequest(807).Int(FindExpressionFunction(u"Abs")).In(argument).Int(1).Out(2088).Int(-1).Int(0).Int(0).Int(0), 1);
  ASSERT_EQ(reply.outputs[0].size(), 2088u);
  EXPECT_EQ(IntOf(reply.outputs[0]), 2);
  // Reading the value at the same offset shows that the result was encoded in the form the
  // argument had.
  EXPECT_EQ(Bytes(reply.outputs[0].begin() + 8, reply.outputs[0].begin() + 16), DoubleBytes(2.5));
}

TEST_F(RemoteServiceCalls, AlarmItemsTransformAndWatchers) {
  // With no alarms in the list, index 0 is already past the end and gives an empty block.
  EXPECT_EQ(Call(RemoteRequest(1101).Int(0).Out(0), 1).outputs[0], Bytes{});
  const RemoteReply failed = Call(RemoteRequest(900).In({1, 2}).InOut({7, 7, 7}).Int(9), 1);
  EXPECT_EQ(failed.result, IntBytes(0));
  // A failed transform leaves the client's three bytes as they were.
  EXPECT_EQ(failed.outputs[0], (Bytes{7, 7, 7}));
  EXPECT_EQ(Call(RemoteRequest(900).In({0x0F}).Out(0).Int(1), 1).outputs[0], (Bytes{0x0F}));

  // Registered before the alarm is added, so that the new item reaches this watcher's queue.
  const RemoteReply registered = Call(RemoteRequest(1104).Out(4).Int(0).Int(4), 1);
  ASSERT_EQ(registered.result, IntBytes(1));
  const std::int32_t handle = IntOf(registered.outputs[0]);
  CAlarmRecord alarm;
  alarm.Key = count_;
  alarm.Group = 1;
  // At 100 characters the message is longer than the 63 that fit the image's holder, so the cut
  // can be checked.
  const std::u16string message(100, u'm');
  ALSetAlrItemMessage(alarm, message);
  ASSERT_EQ(ALAddAlarmItem(u"Count.Hi", alarm), 0);
  const RemoteReply item = Call(RemoteRequest(1101).Int(0).Out(0), 1);
  EXPECT_EQ(item.result, IntBytes(1));
  EXPECT_EQ(item.outputs[0][0], 2) << "alarm item record version";
  EXPECT_EQ(item.outputs[0][2], count_.tag);
  // The list holds one item, so index 1 is the first one past its end.
  EXPECT_EQ(Call(RemoteRequest(1101).Int(1).Out(0), 1).outputs[0], Bytes{});

  const RemoteReply dequeued = Call(RemoteRequest(1106).In(IntBytes(handle)).Out(1112), 1);
  EXPECT_EQ(dequeued.result, IntBytes(1));
  const Bytes& image = dequeued.outputs[0];
  ASSERT_EQ(image.size(), 1112u);
  // The message holder: a zero word, 63 characters and the terminator, two zero words.
  EXPECT_EQ(IntOf(image, 18), 0);
  // 128 bytes are 64 characters: 63 of the message and the terminator.
  EXPECT_EQ(TextOf({image.data() + 76, 128}), message.substr(0, 63));
  EXPECT_EQ(Bytes(image.begin() + 204, image.begin() + 212), Bytes(8, 0));
  CAlarmRecord decoded;
  // Decoding the image with the library's own reader checks the layout as a whole, beyond the
  // fields compared above.
  ASSERT_TRUE(DecodeAlarmRecordImage(image, decoded));
  EXPECT_EQ(decoded.Key, count_);
  EXPECT_EQ(Call(RemoteRequest(1106).In(IntBytes(handle)).Out(1112), 1).result, IntBytes(0)) << "taken once";

  // Another connection's watcher is not this one's.
  std::int32_t foreign = 0;
  // Registered directly in the library, so the session does not know this handle.
  ASSERT_EQ(ALWatcherRegister(foreign, 0, 4), 1);
  EXPECT_EQ(Call(RemoteRequest(1105).In(IntBytes(foreign)), 0).result, IntBytes(0));
  // Unregistering still succeeds, which shows that the connection's call had not removed the
  // watcher.
  EXPECT_EQ(ALWatcherUnregister(foreign), 1);
  // The session's end unregisters its watchers.
  session_.reset();
  // The result 0 means there was nothing left to unregister.
  EXPECT_EQ(ALWatcherUnregister(handle), 0);
}

// The alarm task's thread adds and removes items while the connection reads them.
class RemoteAlarmCallsConcurrency : public RemoteServiceCalls {};

TEST_F(RemoteAlarmCallsConcurrency, ItemsAndWatchersWhileTheListChanges) {
  // A local form of Call that hands back the optional, so the loops below can stop at a missing
  // reply.
  const auto call = [&](const RemoteRequest& request, std::size_t outputs) {
    const std::optional<Bytes> bytes =
        test::RunRemoteCall(executor_, request.Payload(), {RemotePeer::Local, u"127.0.0.1", session_.get()});
    return bytes ? test::ParseRemoteReply(*bytes, outputs) : std::nullopt;
  };
  const std::optional<RemoteReply> registered = call(RemoteRequest(1104).Out(4).Int(0).Int(16), 1);
  ASSERT_TRUE(registered);
  const std::int32_t handle = IntOf(registered->outputs[0]);
  constexpr int kRounds = 300;
  // Tells the reading loop when the last item has been added; atomic because two threads use it.
  std::atomic<bool> done{false};
  std::thread alarmTask([&] {
    for (int i = 0; i < kRounds; ++i) {
      CAlarmRecord alarm;
      alarm.Group = 1;
      ALSetAlrItemMessage(alarm, FormatWide(u"alarm %d with a message longer than the inline room of its holder, %d", i, i));
      ALAddAlarmItem(u"K", alarm);
      // Keeps the list at three items or fewer between rounds, so index 1 keeps changing and is
      // sometimes absent.
      if (ALGetListAlarmSize() > 3) ALRemoveAlarmItem(0);
    }
    done = true;
  });
  int dequeued = 0;
  while (!done.load()) {
    const std::optional<RemoteReply> item = call(RemoteRequest(1101).Int(1).Out(0), 1);
    ASSERT_TRUE(item);
    // A result other than 1 is allowed, as the item may not exist at that moment; when there is
    // one, its record must be whole.
    if (item->result == IntBytes(1)) {
      EXPECT_EQ(item->outputs[0].at(0), 2) << "a whole alarm item record";
    }
    const std::optional<RemoteReply> watched = call(RemoteRequest(1106).In(IntBytes(handle)).Out(1112), 1);
    ASSERT_TRUE(watched);
    // Messages are taken while others arrive, so adding and taking overlap on the watcher's queue.
    if (watched->result == IntBytes(1)) ++dequeued;
  }
  // Joining first means that nothing more is added, so the loop after it can empty the queue for
  // good.
  alarmTask.join();
  while (call(RemoteRequest(1106).In(IntBytes(handle)).Out(1112), 1)->result == IntBytes(1)) ++dequeued;
  // 300 alarms can give at most 300 messages; a higher count would mean that one was delivered
  // twice. Fewer are accepted, since the reader may fall behind.
  EXPECT_LE(dequeued, kRounds);
  EXPECT_GT(dequeued, 0);
}

}  // namespace
}  // namespace zorvik
