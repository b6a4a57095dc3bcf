// The settings and tags database families through the executor, against the real core library.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/core_test_support.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/tag_list.h"
#include "remote/remote_call.h"
#include "remote/remote_call_test_support.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using test::Bytes;
using test::IntBytes;
using test::RemoteReply;
using test::RemoteRequest;
using test::TextOf;

// Longer than the 128 characters id 138 answers with, so that TagNamesNumbersAndClasses sees the
// cut.
const std::u16string kLongDescription(200, u'd');

std::u16string TagList() {
  return u"class Motor \"A pump motor\"\n"
         u"Motor.Speed Real \"Speed in rpm\"\n"
         u"Level Real \"" + kLongDescription + u"\"\n"
         u"Count Integer \"Items\"\n"
         u"Label String\n"
         u"Pumps Motor[3]\n";
}
// The tests count on the order in TagList(): Level is 27, so Count is 28, Label 29 and Pumps 30. A
// tag put between them moves the numbers after it.
constexpr std::int32_t kLevel = 27;
constexpr std::int32_t kPumps = 30;

class RemoteCallFamilies : public CoreTaskTest {
 protected:
  void SetUp() override {
    CoreTaskTest::SetUp();
    library_.LoadTagList(ParseTagList(TagList()));
  }
  // Runs the request as the given peer and splits the answer into its result and its outputs; the
  // number to pass is that of the Out and InOut arguments. A run or parse that fails is reported
  // here and gives an empty reply. The log checks look for this address.
  RemoteReply Call(const RemoteRequest& request, std::size_t outputs, RemotePeer peer = RemotePeer::Local) {
    const std::optional<Bytes> bytes = test::RunRemoteCall(executor_, request.Payload(), {peer, u"10.1.2.3"});
    EXPECT_TRUE(bytes);
    std::optional<RemoteReply> reply = bytes ? test::ParseRemoteReply(*bytes, outputs) : std::nullopt;
    EXPECT_TRUE(reply);
    return reply.value_or(RemoteReply{});
  }
  static Bytes Ints(std::initializer_list<std::int32_t> values) {
    Bytes out;
    for (const std::int32_t value : values) test::PutU32(out, static_cast<std::uint32_t>(value));
    return out;
  }
  static Bytes WideBlock(std::u16string_view text) { return test::TextBytes(text); }

  RemoteCallExecutor executor_;
};

// Both settings stores hold the same section and keys with different values, so an answer tells
// which store its id reads: 4 and 5 give the lower-case name and 12, while 8, 9, 12 and 14 give
// the upper-case name and 34. The size counts differently too: asked for 5, id 4 gives "abcd" and
// id 9 "ABCDE".
TEST_F(RemoteCallFamilies, PathsAndSettingsAnswerAsTheirCalls) {
  APSetStr(u"Plant", u"Name", u"abcdefgh");
  APCorvaneSetStr(u"Plant", u"Name", u"ABCDEFGH");
  APSetStr(u"Plant", u"Count", u"12");
  APCorvaneSetStr(u"Plant", u"Count", u"34");
  // 300 characters cannot fit the 261 of a path answer, and id 1 then has to give the empty text,
  // not the first part.
  const std::u16string longName(300, u'n');
  struct Case {
    const char* name;
    RemoteRequest request;
    std::size_t outputs;
    std::u16string text;  // of the first output
    Bytes result;
  } cases[] = {
      {"1 database folder", RemoteRequest(1).Text(u"tagl.txt").Out(0), 1, APAppDatabasePath(u"tagl.txt"), {}},
      {"1 a path that does not fit 261 characters is not cut", RemoteRequest(1).Text(longName).Out(0), 1, u"", {}},
      {"4 n characters", RemoteRequest(4).Text(u"Plant").Text(u"Name").Text(u"").Out(0).Int(5), 1, u"abcd", {}},
      {"4 the default", RemoteRequest(4).Text(u"Plant").Text(u"None").Text(u"dflt").Out(0).Int(9), 1, u"dflt", {}},
      {"5", RemoteRequest(5).Text(u"Plant").Text(u"Count").Int(7), 0, u"", IntBytes(12)},
      {"5 the default", RemoteRequest(5).Text(u"Plant").Text(u"None").Int(7), 0, u"", IntBytes(7)},
      {"6 project folder", RemoteRequest(6).Text(u"x.txt").Out(0), 1, APAppPath(u"x.txt"), {}},
      {"7 relative", RemoteRequest(7).Text(u"x.txt"), 0, u"", IntBytes(1)},
      {"7 absolute", RemoteRequest(7).Text(u"/x.txt"), 0, u"", IntBytes(0)},
      {"8", RemoteRequest(8).Text(u"Plant").Text(u"Count").Int(7), 0, u"", IntBytes(34)},
      {"9 n + 1 characters", RemoteRequest(9).Text(u"Plant").Text(u"Name").Text(u"").Out(0).Int(5), 1, u"ABCDE", {}},
      {"10 program folder", RemoteRequest(10).Text(u"x.dll").Out(0), 1, APCorvaneBinPath(u"x.dll"), {}},
      {"11 core settings file", RemoteRequest(11).Out(0), 1, APCorvane32INI(), {}},
      {"12 n + 1 characters", RemoteRequest(12).Text(u"Plant").Text(u"Name").Text(u"").Out(0).Int(3), 1, u"ABC", {}},
      {"14", RemoteRequest(14).Text(u"Plant").Text(u"Count").Int(7), 0, u"", IntBytes(34)},
      {"15 configuration folder", RemoteRequest(15).Out(0), 1, APGetAppConfigPath(), {}},
      {"17 not supported", RemoteRequest(17).Out(4).InOut({1, 2, 3}), 2, u"", IntBytes(-6)},
      {"18", RemoteRequest(18), 0, u"", IntBytes(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RemoteReply reply = Call(c.request, c.outputs);
    EXPECT_EQ(reply.result, c.result);
    if (c.outputs == 0 || reply.outputs.empty()) continue;
    // The number that starts the case name picks this branch, so a renamed case has to keep it.
    // The outputs of id 17 are not compared as text.
    if (std::string_view(c.name).starts_with("17")) {
      EXPECT_EQ(reply.outputs[1], Bytes{});  // argument 1 comes back empty
      continue;
    }
    EXPECT_EQ(TextOf(reply.outputs[0]), c.text);
    // Two bytes a character plus the ending zero: "abcd" takes 10 bytes and the empty text 2, so
    // no unused buffer may follow the text.
    EXPECT_EQ(reply.outputs[0].size(), (c.text.size() + 1) * 2);
  }
}

// Secrets (the mail password, anything of [Security]) are read by no peer, whatever its
// rights: each gets the empty text and a refusal in the log.
TEST_F(RemoteCallFamilies, SecretSettingsAreReadByNoPeer) {
  // Both stores get the secrets, since id 4 reads the one and ids 9 and 12 the other. A setting
  // absent from the store would also read as the empty default and prove nothing.
  APSetStr(u"CNP", u"SMTP_Password", u"secret");
  APSetStr(u"Security", u"Key", u"hash");
  APCorvaneSetStr(u"CNP", u"SMTP_Password", u"secret");
  APCorvaneSetStr(u"Security", u"Key", u"hash");
  struct Case {
    std::uint32_t id;
    const char16_t* section;
    const char16_t* key;
  } cases[] = {{4, u"CNP", u"SMTP_Password"},  {4, u"Security", u"Key"},
               {9, u"CNP", u"SMTP_Password"},  {12, u"security", u"Key"},
               {321, u"CNP", u"smtp_password"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto read = [&](RemotePeer peer) {
      const RemoteReply reply =
          Call(RemoteRequest(c.id).Text(c.section).Text(c.key).Text(u"").Out(0).Int(64), 1, peer);
      // A reply without outputs becomes "?", so a failed call cannot pass for the expected empty
      // text.
      return reply.outputs.empty() ? std::u16string(u"?") : TextOf(reply.outputs[0]);
    };
    EXPECT_EQ(read(RemotePeer::Other), u"");
    EXPECT_TRUE(LogHas("TCPServer: client 10.1.2.3 asked 'D' " + std::to_string(c.id) + " for the secret setting ["));
    EXPECT_EQ(read(RemotePeer::Local), u"");
  }
}

TEST_F(RemoteCallFamilies, TheWebFolderLosesTheBlankItWasJoinedWith) {
  const std::u16string joined = APAppWebPath(u" ");
  ASSERT_EQ(joined.back(), u' ');
  EXPECT_EQ(TextOf(Call(RemoteRequest(16).Out(0), 1).outputs[0]), joined.substr(0, joined.size() - 1));
  // Comes last because the check above needs the open project. With none open the answer is the
  // empty text, just its two-byte ending zero.
  CloseProject();
  const RemoteReply empty = Call(RemoteRequest(16).Out(0), 1);
  EXPECT_EQ(empty.outputs[0], (Bytes{0, 0}));
}

TEST_F(RemoteCallFamilies, SettingsWritesAreControlAndFollowThePolicy) {
  // Ids 2 and 13 write the store that APCorvaneGetStr reads and id 3 the other one, so each case
  // brings its matching read.
  struct Case {
    std::uint32_t id;
    std::u16string (*read)();
  } cases[] = {{2, [] { return APCorvaneGetStr(u"Remote", u"Key", u""); }},
               {3, [] { return APGetStr(u"Remote", u"Key", u""); }},
               {13, [] { return APCorvaneGetStr(u"Remote", u"Key", u""); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto write = [&](std::u16string_view value, RemotePeer peer) {
      return Call(RemoteRequest(c.id).Text(u"Remote").Text(u"Key").Text(value), 0, peer).result;
    };
    EXPECT_EQ(write(u"local", RemotePeer::Local), IntBytes(1));
    EXPECT_EQ(c.read(), u"local");
    // A refused write has no result bytes at all, unlike a call that ran and answered 0. The read
    // after it shows the old value still in place.
    EXPECT_EQ(write(u"other", RemotePeer::Other), Bytes{});
    EXPECT_EQ(c.read(), u"local");
    EXPECT_TRUE(LogHas("Remote control request refused: peer 10.1.2.3, command 'D', id " + std::to_string(c.id)));
    EXPECT_EQ(write(u"listed", RemotePeer::AllowListed), IntBytes(1));
    // With 3 the peer refused above may write; with 1 even the allow-listed peer, accepted a
    // moment ago, is refused.
    APSetStr(u"TCP", u"RemoteControl", u"3");
    EXPECT_EQ(write(u"opened", RemotePeer::Other), IntBytes(1));
    EXPECT_EQ(c.read(), u"opened");
    APSetStr(u"TCP", u"RemoteControl", u"1");
    EXPECT_EQ(write(u"shut", RemotePeer::AllowListed), Bytes{});
    // The next id expects the allow-listed peer to be accepted again, which a RemoteControl left
    // at 1 would prevent. Key is reset in both stores because the ids write to different ones.
    APSetStr(u"TCP", u"RemoteControl", nullptr);
    APCorvaneSetStr(u"Remote", u"Key", nullptr);
    APSetStr(u"Remote", u"Key", nullptr);
  }
}

// Another program's edit of the project file: no write of this process tells of it, so it
// shows once the settings are looked at again, within the recheck interval.
TEST_F(RemoteCallFamilies, AnEditOfTheProjectFileByAnotherProgramTakesEffect) {
  const auto write = [&] { return Call(RemoteRequest(3).Text(u"Remote").Text(u"Key").Text(u"edited"), 0, RemotePeer::Other).result; };
  EXPECT_EQ(write(), Bytes{});
  test::WriteFileText(projectFile(), "[Options]\r\nCorvaneVersion=1\r\n[TCP]\r\nRemoteControl=3\r\n");
  // Running out of time only ends the loop; the write below then reports the failure. The steady
  // clock keeps the limit at 20 seconds even if the system time is changed.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ReadRemoteAccessSettings().control != 3 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(write(), IntBytes(1));
  EXPECT_EQ(APGetStr(u"Remote", u"Key", u""), u"edited");
}

TEST_F(RemoteCallFamilies, TagNamesNumbersAndClasses) {
  TagAddressKey level;
  ASSERT_EQ(DBGetVar(level, u"Level"), 1);
  const RemoteReply key = Call(RemoteRequest(100).Out(10).Text(u"Level"), 1);
  EXPECT_EQ(key.result, IntBytes(1));
  // Only the low 16 bits of this integer are compared with the tag number, so whatever the key
  // holds above them is masked off.
  EXPECT_EQ(test::IntOf(key.outputs[0]) & 0xFFFF, level.tag);
  EXPECT_EQ(TextOf(Call(RemoteRequest(105).Int(kLevel).Out(0), 1).outputs[0]), u"Level");
  const RemoteReply type = Call(RemoteRequest(104).Int(kPumps).Out(4).Out(0), 2);
  EXPECT_EQ(test::IntOf(type.outputs[0]), 4);  // class 1
  EXPECT_EQ(TextOf(type.outputs[1]), u"Motor");
  const RemoteReply description = Call(RemoteRequest(138).Int(kLevel).Out(0), 1);
  EXPECT_EQ(TextOf(description.outputs[0]), kLongDescription.substr(0, 128));
  EXPECT_EQ(TextOf(Call(RemoteRequest(129).Int(1).Int(1).Out(0), 1).outputs[0]), u"Speed");
  EXPECT_EQ(TextOf(Call(RemoteRequest(133).Int(1).Out(0), 1).outputs[0]), u"Motor");
  EXPECT_EQ(test::IntOf(Call(RemoteRequest(132).Out(4), 1).outputs[0]), 1);
  EXPECT_EQ(Call(RemoteRequest(124).Int(kPumps).Int(4), 0).result, IntBytes(1));
  EXPECT_EQ(Call(RemoteRequest(124).Int(kPumps).Int(5), 0).result, IntBytes(0));
  EXPECT_EQ(Call(RemoteRequest(134).Int(kLevel + 2), 0).result, IntBytes(1));  // Label
  EXPECT_EQ(Call(RemoteRequest(142), 0).result, IntBytes(CVGetVersion()));
  // The name splits into "Pumps", index 2 and member "Speed". The index comes back twice, as a
  // number in output 1 and as text in output 5.
  const RemoteReply split = Call(RemoteRequest(113).Text(u"Pumps[2].Speed").Out(0).Out(4).Out(0).Out(4).Out(4).Out(0).Out(0), 7);
  EXPECT_EQ(split.result, IntBytes(1));
  EXPECT_EQ(TextOf(split.outputs[0]), u"Pumps");
  EXPECT_EQ(test::IntOf(split.outputs[1]), 2);
  EXPECT_EQ(TextOf(split.outputs[2]), u"Speed");
  EXPECT_EQ(TextOf(split.outputs[5]), u"2");
}

TEST_F(RemoteCallFamilies, ConstantAnswersChangeNoArgument) {
  const Bytes received = {9, 8, 7, 6};
  std::vector<std::uint32_t> ids = {102, 139};
  for (std::uint32_t id = 114; id <= 122; ++id) ids.push_back(id);
  for (const std::uint32_t id : ids) {
    SCOPED_TRACE(id);
    const RemoteReply reply = Call(RemoteRequest(id).InOut(received).InOut(received), 2);
    EXPECT_EQ(reply.result, IntBytes(0));
    EXPECT_EQ(reply.outputs, (std::vector<Bytes>{received, received}));
  }
  // These three do change their output, from the four bytes sent to an empty text. The In argument
  // is not sent back, so output 0 is the InOut one.
  for (const std::uint32_t id : {135u, 136u, 137u}) {
    const RemoteReply reply = Call(RemoteRequest(id).In({}).InOut(received), 1);
    EXPECT_EQ(reply.outputs[0], (Bytes{0, 0}));
    EXPECT_EQ(reply.result, IntBytes(0));
  }
  EXPECT_EQ(Call(RemoteRequest(109), 0).result, IntBytes(1));
  EXPECT_EQ(Call(RemoteRequest(106), 0).result, IntBytes(0));
  EXPECT_EQ(Call(RemoteRequest(111), 0).result, IntBytes(0));
}

// The elements are sent as 7, and a tested name that is no tag sets its own to 0. In the first
// case TABs end A and B but not C, so the third element stays 7 and the count of tested names is
// 2.
TEST_F(RemoteCallFamilies, KztNamesCheckTestsOnlyNamesEndedByATab) {
  struct Case {
    const char* name;
    std::u16string text;
    std::int32_t count;
    Bytes elements;
    std::int32_t tested;
  } cases[] = {
      {"the text after the last TAB is no name", u"A\tB\tC", 3, Ints({0, 0, 7}), 2},
      {"'_' is 0 and not counted", u"_\tB\t", 2, Ints({0, 0}), 1},
      {"the count stops first", u"A\tB\tC\t", 1, Ints({0, 7, 7}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes received = Ints({7, 7, 7});
    // The array sent is as long as the expected one: 12 bytes, or 8 for the '_' case. In the last
    // case it is longer than its count of 1, so the two 7s that stay show where the call stopped.
    received.resize(c.count > 2 ? 12 : static_cast<std::size_t>(c.elements.size()));
    const RemoteReply reply =
        Call(RemoteRequest(108).Text(c.text).Int(c.count).InOut(received).InOut(Ints({5})), 2);
    EXPECT_EQ(reply.outputs[0], c.elements);
    EXPECT_EQ(test::IntOf(reply.outputs[1]), c.tested);
  }
}

TEST_F(RemoteCallFamilies, TagInformationBlock) {
  // The arrays take 4 bytes a tag and are filled with 0x55, so that an element the call leaves
  // unwritten shows up in the comparison.
  const auto request = [](std::int32_t first, std::int32_t count) {
    const Bytes array(static_cast<std::size_t>(count) * 4, 0x55);
    return RemoteRequest(110).Int(first).Int(count).Out(0).InOut(array).InOut(array).Out(0).Out(0).InOut(array).Out(4);
  };
  // Numbers past the last tag still get their place: one TAB per tag in each text, 0 or -1 in the
  // arrays. The last output counts the tags that exist, 0 here and 2 below.
  const RemoteReply past = Call(request(CVGetTotalCount() + 1, 2), 7);
  EXPECT_EQ(past.outputs[0], WideBlock(u"\t\t"));
  EXPECT_EQ(past.outputs[1], Ints({0, 0}));
  EXPECT_EQ(past.outputs[2], Ints({-1, -1}));
  EXPECT_EQ(past.outputs[3], WideBlock(u"\t\t"));
  EXPECT_EQ(past.outputs[4], WideBlock(u"\t\t"));
  EXPECT_EQ(past.outputs[5], Ints({0, 0}));
  EXPECT_EQ(test::IntOf(past.outputs[6]), 0);

  // Starts at 29, so the block holds Label and Pumps: Label is no array, has type 3 and an empty
  // class name, while Pumps is an array of 3 with type 4, the class Motor.
  const RemoteReply tags = Call(request(kPumps - 1, 2), 7);
  EXPECT_EQ(tags.outputs[0], WideBlock(u"Label\tPumps\t"));
  EXPECT_EQ(tags.outputs[1], Ints({0, 3}));
  EXPECT_EQ(tags.outputs[2], Ints({3, 4}));
  EXPECT_EQ(tags.outputs[3], WideBlock(u"\tMotor\t"));
  EXPECT_EQ(tags.outputs[5], Ints({0, 0}));
  EXPECT_EQ(test::IntOf(tags.outputs[6]), 2);
}

TEST_F(RemoteCallFamilies, VarBlockResolvesTheFirstNNames) {
  // The 30 bytes are three records of 10. With n = 2 the call fills those at 0 and 10, and the
  // 0xEE at 20 has to survive although the text holds more names.
  const RemoteReply reply = Call(RemoteRequest(140).InOut(Bytes(30, 0xEE)).Int(2).Text(u"Level\t\tNope\tCount"), 1);
  ASSERT_EQ(reply.outputs[0].size(), 30u);
  EXPECT_EQ(reply.outputs[0][0], kLevel);
  EXPECT_EQ(reply.outputs[0][10], 0);  // "Nope" resolves to no tag
  EXPECT_EQ(reply.outputs[0][20], 0xEE);  // past n: untouched
}

TEST_F(RemoteCallFamilies, GridRowsOfATextFileAndOfAnUnknownKind) {
  WriteFileText(projectFolder() / "rows.txt", "a1\tb1\r\na2\tb2\r\n");
  const RemoteReply rows = Call(RemoteRequest(141).Int(0).Text(u"rows.txt|1|0|0|0|0").Text(u"A\tB").Out(0).InOut(Ints({9})), 2);
  EXPECT_EQ(rows.outputs[0], WideBlock(u"a1\tb1\na2\tb2"));
  EXPECT_EQ(test::IntOf(rows.outputs[1]), 2);
  const RemoteReply unknown = Call(RemoteRequest(141).Int(1).Text(u"rows.txt").Text(u"A").Out(0).InOut(Ints({9})), 2);
  EXPECT_EQ(unknown.outputs[0], WideBlock(u""));
  // The 9 sent is no row count this file could give, so getting it back shows that the call left
  // the argument alone.
  EXPECT_EQ(test::IntOf(unknown.outputs[1]), 9);
  // A file outside the project is not opened: the sources' confinement holds for remote names.
  const RemoteReply outside = Call(RemoteRequest(141).Int(0).Text(u"/etc/passwd|1|0|0|0|0").Text(u"A").Out(0).InOut(Ints({9})), 2);
  EXPECT_EQ(outside.outputs[0], WideBlock(u""));
  EXPECT_EQ(test::IntOf(outside.outputs[1]), 9);
}

}  // namespace
}  // namespace zorvik
