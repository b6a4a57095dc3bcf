/*
 * Runs greetings through DecideGreeting with made-up checks and compares every field of the
 * decision, then checks the refusal bytes, the kind names and the connection counts. Each table
 * row joins a frame from Greeting, or raw bytes, with a server situation from Checks, and one
 * parameterised test goes through them all. The count test stands apart: it is a single sequence
 * of admissions and releases on one ClientCounts, where every expected number depends on the steps
 * before it.
 */
#include "tcp/greeting.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/corelib/corelib_remote.h"
#include "tcp/client_counts.h"
#include "testing/test_files.h"

namespace zorvik {
namespace {

using test::Bytes;

// The one address the test's isLocal accepts.
constexpr char16_t kLocal[] = u"127.0.0.1";
constexpr char16_t kRemote[] = u"10.0.0.9";
// The one address the list accepts in its Allowing state; kRemote is neither local nor listed.
constexpr char16_t kListed[] = u"10.0.0.5";

// STX digit DLE 1 DLE 8 DLE 1 DLE 1, then ETX, or DLE, the text and ETX.
Bytes Greeting(char digit, std::string_view text = {}, char eight = '8') {
  Bytes frame = {0x02, static_cast<std::uint8_t>(digit), 0x10, '1', 0x10, static_cast<std::uint8_t>(eight),
                 0x10, '1',  0x10, '1'};
  if (text.empty()) {
    frame.push_back(0x03);
    return frame;
  }
  frame.push_back(0x10);
  frame.insert(frame.end(), text.begin(), text.end());
  frame.push_back(0x03);
  return frame;
}

// Off lets every address through, Allowing just kListed, and Refusing none.
enum class List { Off, Allowing, Refusing };

GreetingChecks Checks(std::u16string_view platform, bool serverEnabled, List list, bool useWebIpSecurity = false) {
  GreetingChecks checks;
  checks.platformAddress = platform;
  checks.serverEnabled = serverEnabled;
  checks.useWebIpSecurity = useWebIpSecurity;
  checks.isLocal = [](std::u16string_view address) { return address == kLocal; };
  // The list state is captured by value because the checks are kept in the table long after this
  // call has returned.
  checks.isAllowed = [list](std::u16string_view address) {
    return list == List::Off || (list == List::Allowing && address == kListed);
  };
  return checks;
}

struct GreetingCase {
  const char* name;
  Bytes frame;
  GreetingChecks checks;
  // From here on the fields are expected results; those above are the input.
  int digit;
  ClientKind kind;
  GreetingAction action;
  bool local;
  std::u16string address;
  std::u16string identity;
};

using A = GreetingAction;
using K = ClientKind;

const std::vector<GreetingCase> kCases = {
    // Kinds.
    {"TcpClient", Greeting('1'), Checks(kRemote, true, List::Refusing), 1, K::Tcp, A::Answer, false, kRemote, u""},
    {"NineInPlaceOfEightIsUnrecognised", Greeting('1', {}, '9'), Checks(kRemote, true, List::Off), 0, K::Tcp,
     A::Continue, false, kRemote, u""},
    {"UnrecognisedUnderDigitOnesAdmission", Greeting('1', {}, '9'), Checks(kRemote, false, List::Off), 0, K::Tcp,
     A::Close, false, kRemote, u""},
    {"ShortFrameIsUnrecognised", Bytes{0x02, '2', 0x10}, Checks(kRemote, true, List::Off), 0, K::Tcp, A::Continue,
     false, kRemote, u""},
    {"WebClient", Greeting('2'), Checks(kListed, true, List::Allowing), 2, K::Web, A::Answer, false, kListed, u""},
    {"ViewerClient", Greeting('3', "ignored:text"), Checks(kRemote, true, List::Off), 3, K::Viewer, A::Answer, false,
     kRemote, u""},
    {"RpcClient", Greeting('4', "st"), Checks(kRemote, true, List::Off), 4, K::Rpc, A::Answer, false, u"st", u""},
    {"ThinClientLocal", Greeting('5'), Checks(kLocal, true, List::Refusing), 5, K::ThinViewer, A::Answer, true, kLocal,
     u""},
    {"ThinClientRemoteListed", Greeting('5'), Checks(kListed, true, List::Allowing), 5, K::ThinViewer, A::Answer,
     false, kListed, u""},
    // Admission.
    {"TcpClientServerClosed", Greeting('1'), Checks(kRemote, false, List::Off), 1, K::Tcp, A::Close, false, kRemote,
     u""},
    {"TcpClientServerClosedButLocal", Greeting('1'), Checks(kLocal, false, List::Refusing), 1, K::Tcp, A::Answer,
     false, kLocal, u""},
    {"TcpClientListUnderWebIpSecurity", Greeting('1'), Checks(kRemote, true, List::Refusing, true), 1, K::Tcp,
     A::Close, false, kRemote, u""},
    {"RpcClientListedUnderWebIpSecurity", Greeting('4'), Checks(kListed, true, List::Allowing, true), 4, K::Rpc,
     A::Answer, false, kListed, u""},
    {"WebClientServerClosed", Greeting('2'), Checks(kRemote, false, List::Off), 2, K::Tcp, A::Refuse, false, kRemote,
     u""},
    {"WebClientNotListed", Greeting('2'), Checks(kRemote, true, List::Refusing), 2, K::Tcp, A::Refuse, false, kRemote,
     u""},
    {"WebClientListOff", Greeting('2'), Checks(kRemote, true, List::Off), 2, K::Web, A::Answer, false, kRemote, u""},
    {"ViewerRemoteNotListed", Greeting('3'), Checks(kRemote, true, List::Refusing), 3, K::Tcp, A::Refuse, false,
     kRemote, u""},
    {"ViewerLocalNotListed", Greeting('3'), Checks(kLocal, true, List::Refusing), 3, K::Viewer, A::Answer, false,
     kLocal, u""},
    {"ViewerRemoteServerClosedListOff", Greeting('3'), Checks(kRemote, false, List::Off), 3, K::Viewer, A::Answer,
     false, kRemote, u""},
    {"ThinClientRemoteNotListed", Greeting('5'), Checks(kRemote, true, List::Refusing), 5, K::Tcp, A::Refuse, false,
     kRemote, u""},
    {"ThinClientRemoteServerClosed", Greeting('5'), Checks(kListed, false, List::Allowing), 5, K::Tcp, A::Refuse,
     false, kListed, u""},
    // The allow-list tests the platform's address; a claimed one only through a local relay.
    {"ClaimedListedAddressFromRemotePeer", Greeting('2', "10.0.0.5:station"), Checks(kRemote, true, List::Allowing), 2,
     K::Tcp, A::Refuse, false, kListed, u"station"},
    {"ClaimedListedAddressThroughLocalRelay", Greeting('2', "10.0.0.5:station"), Checks(kLocal, true, List::Allowing),
     2, K::Web, A::Answer, false, kListed, u"station"},
    {"ClaimedUnlistedAddressThroughLocalRelay", Greeting('2', "10.0.0.7"), Checks(kLocal, true, List::Allowing), 2,
     K::Tcp, A::Refuse, false, u"10.0.0.7", u""},
    // Greeting texts.
    {"TextAddressOnly", Greeting('2', "host"), Checks(kRemote, true, List::Off), 2, K::Web, A::Answer, false, u"host",
     u""},
    {"TextAddressAndIdentity", Greeting('2', "10.1.1.1:panel7"), Checks(kRemote, true, List::Off), 2, K::Web,
     A::Answer, false, u"10.1.1.1", u"panel7"},
    {"TextThreeParts", Greeting('2', "a:b:c"), Checks(kRemote, true, List::Off), 2, K::Web, A::Answer, false, u"a:b",
     u"c"},
    {"TextThreeColons", Greeting('2', "a:b:c:d"), Checks(kRemote, true, List::Off), 2, K::Web, A::Answer, false,
     kRemote, u""},
    {"TextOne", Greeting('5', "a:1"), Checks(kLocal, true, List::Off), 5, K::ThinViewer, A::Answer, true, u":1", u""},
    {"TextWithoutFinalEtx", Bytes{0x02, '2', 0x10, '1', 0x10, '8', 0x10, '1', 0x10, '1', 0x10, 'h', 'i'},
     Checks(kRemote, true, List::Off), 2, K::Web, A::Answer, false, u"hi", u""},
};

class Greetings : public ::testing::TestWithParam<GreetingCase> {};

TEST_P(Greetings, KindAdmissionAndText) {
  const GreetingCase& c = GetParam();
  const GreetingDecision decision = DecideGreeting(c.frame, c.checks);
  EXPECT_EQ(decision.digit, c.digit);
  EXPECT_EQ(decision.kind, c.kind);
  EXPECT_EQ(decision.action, c.action);
  EXPECT_EQ(decision.local, c.local);
  EXPECT_EQ(decision.address, c.address);
  EXPECT_EQ(decision.identity, c.identity);
}

// The row names become test names, so they have to be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Frames, Greetings, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GreetingAnswers, RefusalAnswerBytes) {
  // The literal is split because a hex escape takes in all the hex digits that follow it;
  // "\x02131073" would be read as one oversized character.
  const std::string expected = "\x02" "131073" "\x10" "1" "\x03";
  EXPECT_EQ(RefusalAnswer(), expected);
}

TEST(GreetingAnswers, KindNames) {
  EXPECT_EQ(GetClientKindName(ClientKind::Web), u"Web Client");
  EXPECT_EQ(GetClientKindName(ClientKind::Tcp), u"TCP Client");
  EXPECT_EQ(GetClientKindName(ClientKind::Viewer), u"Viewer Client");
  EXPECT_EQ(GetClientKindName(ClientKind::Rpc), u"RPC Client");
  EXPECT_EQ(GetClientKindName(ClientKind::ThinViewer), u"Viewer");
  // A value outside the named kinds falls back to the plain "Client".
  EXPECT_EQ(GetClientKindName(static_cast<ClientKind>(9)), u"Client");
}

// Clients of one kind sharing an identity count as one connection, while those without an identity
// count singly. The totals are read through the CVGetCurrent functions, which take no
// ClientCounts, so the object has to make its numbers known outside itself.
TEST(ClientCountsTest, OneIdentityCountsOnceUntilItsLastClientLeaves) {
  ClientCounts counts;
  const auto admitted = [](ClientKind kind, bool local, std::u16string identity) {
    GreetingDecision decision;
    decision.kind = kind;
    decision.local = local;
    decision.identity = std::move(identity);
    decision.action = GreetingAction::Answer;
    return decision;
  };
  counts.Admit(admitted(K::Web, false, u"panel"));
  counts.Admit(admitted(K::Web, false, u"panel"));
  EXPECT_EQ(CVGetCurrentWebConnections(), 1);
  // Two clients without an identity add two: 1 + 2 = 3.
  counts.Admit(admitted(K::Web, false, u""));
  counts.Admit(admitted(K::Web, false, u""));
  EXPECT_EQ(CVGetCurrentWebConnections(), 3);
  counts.Admit(admitted(K::ThinViewer, true, u"panel"));  // local: not counted
  // The same identity is already in use by web clients, but the kinds are counted apart, so this
  // one still counts.
  counts.Admit(admitted(K::ThinViewer, false, u"panel"));
  // A TCP client adds to neither total.
  counts.Admit(admitted(K::Tcp, false, u"panel"));
  EXPECT_EQ(CVGetCurrentThinClientConnections(), 1);

  // One of the two "panel" clients remains, so the total stays at 3; the release after it brings
  // 2.
  counts.Release(K::Web, false, u"panel");
  EXPECT_EQ(CVGetCurrentWebConnections(), 3);
  counts.Release(K::Web, false, u"panel");
  EXPECT_EQ(CVGetCurrentWebConnections(), 2);
  counts.Release(K::Web, false, u"panel");  // one too many: never below zero
  // Two clients without an identity were admitted and three are released; the surplus release must
  // leave the total at 0.
  counts.Release(K::Web, false, u"");
  counts.Release(K::Web, false, u"");
  counts.Release(K::Web, false, u"");
  EXPECT_EQ(CVGetCurrentWebConnections(), 0);
  counts.Release(K::ThinViewer, false, u"panel");
  EXPECT_EQ(CVGetCurrentThinClientConnections(), 0);
  // The object's own figure has to agree with the one read from outside.
  EXPECT_EQ(counts.WebConnections(), 0);
}

}  // namespace
}  // namespace zorvik
