// The command table through real loopback clients: which service each frame reaches, in which
// text form, what a closing or disconnected client still runs, and what reaches the main
// window after a screen client's subscriptions change.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/main_frame.h"
#include "platform/corelib/corelib_process.h"
#include "platform/security/security.h"
#include "platform/win/window.h"
#include "tcp/tcp_server_fixture.h"
#include "tcp/tcp_services.h"
#include "util/client_scope.h"

namespace zorvik {
namespace {

using namespace std::string_literals;
using test::LoopbackClient;
using test::TcpServerTest;

// Reads a call's text up to its first terminator and gives it as UTF-8. The check at the end looks
// at the four bytes past the span, so the buffer behind the text must reach that far.
std::string TextOf(const ServiceCall& call) {
  std::string text;
  if (call.wide) {
    std::u16string wide;
    // Wide text comes as byte pairs, low byte first: 'a' 0 'b' 0 gives "ab". The i + 1 bound
    // leaves out an odd last byte.
    for (std::size_t i = 0; i + 1 < call.text.size(); i += 2) {
      const auto ch = static_cast<char16_t>(call.text[i] | (call.text[i + 1] << 8));
      if (ch == 0) break;
      wide.push_back(ch);
    }
    text = Utf16ToUtf8(wide);
  } else {
    // Under protocol 1 the span includes the four zero bytes the server appended: "Axyz" arrives
    // here as x y z 0 0 0 0 and must read as "xyz".
    for (std::uint8_t byte : call.text) {
      if (byte == 0) break;
      text.push_back(static_cast<char>(byte));
    }
  }
  // Handlers read texts up to a terminator: four zero bytes must follow.
  for (int i = 0; i < 4; ++i)
    if (call.text.data()[call.text.size() + static_cast<std::size_t>(i)] != 0) text += "(unterminated)";
  return text;
}

// Every command service writes one line "name[:name][:text][/frame length]"; 'S' "end" marks
// the end of a test's frames instead.
class Recorder {
 public:
  // Takes over the services numbered below SendTagUpdates; the later ones keep their handlers, so
  // they add no lines to what a test compares. The handlers hold this recorder's address.
  void Install(TcpServiceTable& table) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(TcpService::SendTagUpdates); ++i) {
      const auto service = static_cast<TcpService>(i);
      table.Set(service, [this, service](const ServiceCall& call) { Add(service, call); });
    }
  }
  // A copy made under the lock, since handlers may still be adding lines while the test compares.
  std::vector<std::string> Lines() {
    std::lock_guard guard(m_lock);
    return m_lines;
  }
  bool Ended() const { return m_ended.load(); }

 private:
  void Add(TcpService service, const ServiceCall& call) {
    // The length is tested before bytes 1 to 3 are read. "Send" is 4 bytes long, but 8 under
    // protocol 1 with its four zero bytes, hence "at least" and not "equal".
    if (service == TcpService::ChangeScreen && call.frameLength >= 4 &&
        std::string(reinterpret_cast<const char*>(call.frame->GetData()) + 1, 3) == "end") {
      m_ended = true;
      return;
    }
    std::string line = Utf16ToUtf8(TcpServiceTable::Name(service));
    // A part that the call leaves empty is left out of the line. Commands run once for each name
    // pass no frame length, so "1a" gives "Tag unsubscription:a" with no "/2".
    if (!call.name.empty()) line += ":" + Utf16ToUtf8(call.name);
    if (!call.text.empty()) line += ":" + TextOf(call);
    if (call.frameLength != 0) line += "/" + std::to_string(call.frameLength);
    // The line is built before the lock is taken, so handlers of several clients wait for each
    // other only during the push.
    std::lock_guard guard(m_lock);
    m_lines.push_back(line);
  }

  std::mutex m_lock;
  std::vector<std::string> m_lines;
  // Set by the handler's thread and polled by the test's, without the lock.
  std::atomic<bool> m_ended{false};
};

class DispatchTest : public TcpServerTest {
 protected:
  // A client of kind `digit` at `protocol`, wide when asked; the recorder serves its frames.
  CClientSocket* Ready(LoopbackClient& client, char digit, const char* protocol, bool wide) {
    // Comes before the greeting, so that the client's first command already meets the recorder. A
    // test that wants a handler of its own sets it after this call.
    recorder_.Install(server_->Services());
    CClientSocket* socket = Greeted(client, digit);
    if (socket == nullptr || !SendProtocol(client, socket, protocol)) return nullptr;
    // The test client keeps its own copy of the modes, which has to follow what the server agreed
    // to.
    client.Modes().protocolVersion = static_cast<std::uint16_t>(std::stoi(protocol));
    if (wide) {
      // The request goes out before the client's own mode changes. The wait then holds back the
      // test's frames until the server's side is wide too, or their text would be taken as 8-bit.
      if (!client.SendFrame('W')) return nullptr;
      client.Modes().wide = true;
      if (!CycleUntil([&] { return socket->Wire().Modes().wide; })) return nullptr;
    }
    return socket;
  }
  // The frames, then the end mark; true once the mark ran (after every frame before it).
  bool Run(LoopbackClient& client, const std::vector<std::string>& frames) {
    for (const std::string& frame : frames) {
      // The first character is the command byte and the rest the payload, so a frame string must
      // not be empty. The size comes from the string, not from a terminator: the zeros in
      // "Ga\0b\0"s are sent as well.
      const std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(frame.data()) + 1,
                                                  frame.size() - 1);
      if (!client.SendFrame(static_cast<std::uint8_t>(frame[0]), payload)) return false;
    }
    // The end mark stays set once it ran, so with one recorder only the first Run of a test really
    // waits.
    return client.SendFrame('S', "end") && CycleUntil([&] { return recorder_.Ended(); });
  }

  Recorder recorder_;
};

// One row of the command table: the frames sent in order by a client in the given mode, and
// exactly the lines the recorder must then hold. The name becomes part of the test's name, so it
// may hold only letters and digits.
struct DispatchCase {
  const char* name;
  const char* protocol;
  bool wide;
  bool closing;
  std::vector<std::string> frames;
  std::vector<std::string> lines;
};

// TEST_P needs the parameter interface on its fixture; the plain tests do without it and get a
// suite name of their own through the alias.
class CommandTableConcurrency : public DispatchTest, public ::testing::WithParamInterface<DispatchCase> {};
using CommandDispatchConcurrency = DispatchTest;

TEST_P(CommandTableConcurrency, EachFrameReachesItsService) {
  const DispatchCase& test = GetParam();
  ASSERT_TRUE(StartServer());
  LoopbackClient client;
  CClientSocket* socket = Ready(client, '1', test.protocol, test.wide);
  ASSERT_NE(socket, nullptr);
  // Set only after the negotiation is through. 'S' is among the commands a closing client still
  // runs, so the end mark arrives in these cases too.
  socket->SetLockedFlag(ClientFlag::Closing, test.closing);
  ASSERT_TRUE(Run(client, test.frames));
  // Comparing the whole list checks the order as well, and that no further service ran.
  EXPECT_EQ(recorder_.Lines(), test.lines);
}

// The lengths count the command byte and, under protocol 1, the four added zero bytes: "Axyz" is 4
// + 4 = 8 and "TG\0x\0" is 5 + 4 = 9. "TH\0" gives no line because wide protocol-1 trend text must
// begin with 'G'. "7x" and "7" reach nothing, as only 'T' after '7' counts. In the closing case,
// five of the nineteen frames are left.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandTableConcurrency,
    ::testing::Values(
        DispatchCase{"UnknownByte", "2", false, false, {"q", "Qx"}, {}},
        DispatchCase{"NamesBetweenLineFeeds", "2", false, false, {"1a\nbb\nc", "4x\n\ny"},
                     {"Tag unsubscription:a", "Tag unsubscription:bb", "Tag unsubscription:c",
                      "Expression deletion:x", "Expression deletion:y"}},
        DispatchCase{"TrendSourceAtOnceOnlyForT", "2", false, false, {"7T1", "7x", "7"}, {"Trend source/3"}},
        DispatchCase{"LoadTextRunsNothing", "2", false, false, {"Lhello"}, {}},
        DispatchCase{"LoadTextRunsNothingWide", "2", true, false, {"Lh\0i\0"s}, {}},
        DispatchCase{"ProtocolOneTextGetsFourZeroBytes", "1", false, false, {"Axyz", "0a", "2b", "Fc", "Td"},
                     {"Alarm lists:xyz/8", "Tag subscription (protocol 1):a/6", "Tag writing (protocol 1):b/6",
                      "Field list (protocol 1):c/6", "Trend samples (protocol 1):d/6"}},
        DispatchCase{"WideTextIsCopied", "2", true, false, {"Ga\0b\0"s, "Rr\0"s, "Aa\0"s},
                     {"Grid data:ab/5", "Recipe:r/3", "Alarm lists:a/3"}},
        DispatchCase{"WideProtocolOneTrendOnlyForG", "1", true, false, {"TG\0x\0"s, "TH\0"s},
                     {"Trend samples (protocol 1):Gx/9"}},
        DispatchCase{"EveryCommandOfAnOpenClient", "2", false, false,
                     {"0k", "2w", "3e", "5t", "6g", "Bb", "Cfn", "Dd", "Ff", "Gg", "Rr", "Ss", "Tt", "Uu", "Xx"},
                     {"Tag subscription/2", "Tag writing/2", "Expression:e/2", "Trend source/2",
                      "Trend group format/2", "Database call/2", "Remote function/3", "Remote core-library call/2",
                      "Field list/2", "Grid data:g/2", "Recipe:r/2", "Screen change/2", "Trend samples/2",
                      "Data source/2", "Disconnect request/2"}},
        DispatchCase{"AClosingClientRunsOnlyTheAlwaysCommands", "2", false, true,
                     {"0k", "1n", "2w", "3e", "4n", "5t", "6g", "Aa", "Bb", "Cc", "Dd", "Ff", "Gg", "Ll", "Rr", "Ss",
                      "Tt", "Uu", "Xx"},
                     {"Tag writing/2", "Database call/2", "Field list/2", "Screen change/2",
                      "Disconnect request/2"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandDispatchConcurrency, UnknownBytesAreTracedAndTheClientStays) {
  ASSERT_TRUE(StartServer());
  LoopbackClient client;
  CClientSocket* socket = Ready(client, '1', "2", false);
  ASSERT_NE(socket, nullptr);
  // The end mark runs after "q", so the byte has been dealt with by the time the checks below
  // look.
  ASSERT_TRUE(Run(client, {"q"}));
  EXPECT_TRUE(LogHas("TCPServer: Received invalid command (q)."));
  EXPECT_TRUE(recorder_.Lines().empty());
  EXPECT_EQ(server_->ClientCount(), 1u);
  EXPECT_FALSE(socket->ReadLockedFlag(ClientFlag::CloseNotified));
}

TEST_F(CommandDispatchConcurrency, TheRemoteFunctionTextAndTheWideTextBufferKeepTheirCopies) {
  ASSERT_TRUE(StartServer());
  LoopbackClient client;
  CClientSocket* socket = Ready(client, '1', "2", true);
  ASSERT_NE(socket, nullptr);
  // The order matters: in wide mode 'C' passes its text through the same wide-text buffer that 'L'
  // fills. Sent the other way round, the buffer would end up holding "fn". The end mark leaves the
  // buffer alone.
  ASSERT_TRUE(Run(client, {"Cf\0n\0"s, "Lh\0i\0"s}));
  EXPECT_EQ(socket->RemoteFunctionText(), u"fn");
  const CByteBuffer& wide = socket->WideText();
  // The written length covers the terminator: 4 bytes of text and four zero bytes make 8.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(wide.GetData()), wide.GetWrittenLength()),
            "h\0i\0\0\0\0\0"s);
}

TEST_F(CommandDispatchConcurrency, AfterARefusedProtocolEvenTheDisconnectRequestIsIgnored) {
  // With binary control on, the least protocol is 3, so the "2" sent below is refused and the
  // client is marked to disconnect.
  Set(u"EnableBinaryControl", u"1");
  Set(u"SupportPreviousClient", u"1");
  ASSERT_TRUE(StartServer());
  recorder_.Install(server_->Services());
  LoopbackClient client;
  CClientSocket* socket = Greeted(client, '1');
  ASSERT_NE(socket, nullptr);
  socket->SetLockedFlag(ClientFlag::Busy, true);  // not deleted while the test looks at it
  ASSERT_TRUE(client.SendFrame('P', "2"));
  ASSERT_TRUE(CycleUntil([&] { return socket->ReadLockedFlag(ClientFlag::Disconnect); }));
  // One request that otherwise runs at once, and two commands that even a closing client runs: the
  // disconnect flag is tested ahead of all of these. Calling ProcessCommand directly runs them on
  // the test's own thread, so no wait is needed before the checks.
  for (const char* bytes : {"7T", "Xx", "Ss"}) {
    CByteBuffer frame;
    frame.Write(bytes, 2);
    socket->ProcessCommand(frame, 0);
  }
  for (const char* command : {"7", "X", "S"})
    EXPECT_TRUE(LogHas(std::string("command '") + command + "' of client 127.0.0.1 ignored")) << command;
  EXPECT_TRUE(recorder_.Lines().empty());
  socket->SetLockedFlag(ClientFlag::Busy, false);
}

TEST_F(CommandDispatchConcurrency, AWideCopyThatCannotGrowEndsTheCommandQuietly) {
  Set(u"MaxFrameSize", u"16");
  ASSERT_TRUE(StartServer());
  LoopbackClient client;
  CClientSocket* socket = Ready(client, '1', "2", true);
  ASSERT_NE(socket, nullptr);
  // Longer than any frame the reader takes: handed in directly, as a reader never would.
  CByteBuffer frame;
  frame.WriteInt8('G');
  // Twenty characters make 40 bytes of payload, more than the 16 the wide-text buffer may take.
  for (int i = 0; i < 20; ++i) frame.WriteInt16(u'x');
  // Kept to show that the failed copy adds no line to the log: the command just returns before its
  // service is called.
  const std::string log = RunLog();
  socket->ProcessCommand(frame, 0);
  EXPECT_TRUE(recorder_.Lines().empty());
  EXPECT_EQ(RunLog(), log);
  // The limit itself still fits: 17 bytes are refused, 16 are taken.
  EXPECT_FALSE(socket->LoadWideText({frame.GetData(), 17}));
  EXPECT_TRUE(socket->LoadWideText({frame.GetData(), 16}));
}

TEST_F(CommandDispatchConcurrency, AHandlerThatThrowsIsRecordedAndTheNextFrameRuns) {
  ASSERT_TRUE(StartServer());
  // Installed here and not through Ready, which, called after the Set below, would put the
  // recorder back in place of the throwing handler.
  recorder_.Install(server_->Services());
  std::atomic<int> thrown{0};
  // Declared after the counter that the handler captures: destructors run in reverse order, so the
  // stopper goes while the counter still exists.
  const ServerStopper stopper(*this);
  server_->Services().Set(TcpService::AddFields, [&thrown](const ServiceCall&) {
    ++thrown;
    throw std::runtime_error("field list broken");
  });
  LoopbackClient client;
  CClientSocket* socket = Greeted(client, '1');
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(SendProtocol(client, socket, "2"));
  client.Modes().protocolVersion = 2;
  // The second 'F' shows that one exception does not keep the service from being called again, and
  // 'B' that other commands still run.
  ASSERT_TRUE(Run(client, {"Fa", "Fb", "Bc"}));
  EXPECT_EQ(thrown.load(), 2);
  EXPECT_EQ(recorder_.Lines(), (std::vector<std::string>{"Database call/2"}));
  EXPECT_TRUE(LogHas("TCPServer::Exception in CClientSocket::ProcessAddFieldCommand()! => "));
  EXPECT_TRUE(LogHas("Event 6: TCPServer::Exception in CClientSocket::ProcessAddFieldCommand()!"));
  EXPECT_TRUE(LogHas("field list broken"));
}

// Every command of a client, and every job it has run, works under that client's mark: the
// handlers below the server learn whom they serve without being told.
TEST_F(CommandDispatchConcurrency, EveryCommandAndJobRunsUnderItsClientsMark) {
  ASSERT_TRUE(StartServer());
  std::mutex lock;
  std::vector<std::pair<TcpService, std::optional<std::uint64_t>>> seen;
  std::atomic<bool> ended{false};
  // Goes through every service, unlike the recorder, because the periodic jobs must be seen here
  // as well.
  for (std::size_t i = 0; i < kTcpServiceCount; ++i) {
    const auto service = static_cast<TcpService>(i);
    server_->Services().Set(service, [&, service](const ServiceCall& call) {
      if (service == TcpService::ChangeScreen && call.frameLength >= 4 &&
          std::string(reinterpret_cast<const char*>(call.frame->GetData()) + 1, 3) == "end") {
        // No return here: the end mark is a command too, and its mark is recorded like the others.
        ended = true;
      }
      std::lock_guard guard(lock);
      seen.emplace_back(service, CurrentClientId());
    });
  }
  // Takes the lock itself, so it must not be called by code that already holds it.
  const auto seenBy = [&](std::uint64_t id, TcpService service) {
    std::lock_guard guard(lock);
    for (const auto& [what, client] : seen)
      if (what == service && client == id) return true;
    return false;
  };
  LoopbackClient viewer;
  LoopbackClient other;
  CClientSocket* viewerSocket = Greeted(viewer, '2');
  CClientSocket* otherSocket = ReadyTcpClient(other);
  ASSERT_NE(viewerSocket, nullptr);
  ASSERT_NE(otherSocket, nullptr);
  ASSERT_TRUE(SendProtocol(viewer, viewerSocket, "2"));
  viewer.Modes().protocolVersion = 2;
  // With equal ids the checks below could not tell one client's mark from the other's.
  ASSERT_NE(viewerSocket->ClientId(), otherSocket->ClientId());
  // Each command goes to both clients in turn, so their work can overlap and a mark left over from
  // the other client would show.
  for (const char* frame : {"0k", "3e", "5t", "7Tx", "Bb", "Dd", "Gg", "Uu"}) {
    ASSERT_TRUE(viewer.SendFrame(static_cast<std::uint8_t>(frame[0]), frame + 1));
    ASSERT_TRUE(other.SendFrame(static_cast<std::uint8_t>(frame[0]), frame + 1));
  }
  ASSERT_TRUE(other.SendFrame('S', "end"));
  // Only the other client sends an end mark. The viewer's commands may still be under way, which
  // is why each service is waited for below.
  ASSERT_TRUE(CycleUntil([&] { return ended.load(); }));
  // The periodic job of a screen client.
  ASSERT_TRUE(CycleUntil([&] { return seenBy(viewerSocket->ClientId(), TcpService::CheckAlarmLists); }));
  for (const TcpService service : {TcpService::AddTags, TcpService::Expression, TcpService::TrendSource,
                                   TcpService::DatabaseCall, TcpService::RemoteCall, TcpService::GridData,
                                   TcpService::DataSource})
    ASSERT_TRUE(CycleUntil([&] {
      return seenBy(viewerSocket->ClientId(), service) && seenBy(otherSocket->ClientId(), service);
    })) << Utf16ToUtf8(TcpServiceTable::Name(service));
  {
    std::lock_guard guard(lock);
    for (const auto& [service, client] : seen) {
      // A call that ran without a mark holds no id and equals neither client's, so it fails here
      // just as a wrong mark does.
      EXPECT_TRUE(client == viewerSocket->ClientId() || client == otherSocket->ClientId())
          << Utf16ToUtf8(TcpServiceTable::Name(service));
    }
  }
  // The server's own thread (here the test's) keeps no mark between its clients' work.
  EXPECT_EQ(CurrentClientId(), std::nullopt);
}

TEST_F(CommandDispatchConcurrency, AScreenClientsSubscriptionsReachTheMainWindow) {
  std::vector<std::uint32_t> posted;
  // A window class stays registered for the whole process, so a repeated run of the test must not
  // register it again.
  if (!WindowClass::IsRegistered(u"ZorvikTcpDispatchTest")) {
    ASSERT_TRUE(WindowClass::Register(u"ZorvikTcpDispatchTest"));
  }
  auto window = Window::Create(u"ZorvikTcpDispatchTest", u"Main",
                               [&posted](Window&, std::uint32_t message, std::uintptr_t, std::intptr_t) {
                                 // Only application messages, from WM_USER up, are kept; the
                                 // system's own messages to a new window would spoil the
                                 // comparison. The window's procedure runs on the thread that
                                 // created it, so the list needs no lock.
                                 if (message >= WM_USER) posted.push_back(message);
                                 return std::intptr_t{0};
                               });
  ASSERT_TRUE(window);
  // The dispatcher posts to the main module by name, so the test's window has to be registered
  // under that name to get the messages.
  ASSERT_EQ(CVExeInit(u"ZORVIK", window->Handle(), CurrentThreadId(), 2), 1);
  // Ends the registration before the window is destroyed, also when a failed assertion leaves the
  // test early.
  struct Unregister {
    std::shared_ptr<Window> window;
    ~Unregister() {
      CVExeEnd(u"ZORVIK");
      window->Destroy();
    }
  } unregister{window};
  // Comes after the window's guard, so it is destroyed first, while the window that the dispatcher
  // posts to still exists.
  const ServerStopper stopper(*this);
  ASSERT_TRUE(StartServer());
  LoopbackClient tcpClient;
  LoopbackClient viewer;
  CClientSocket* tcpSocket = Ready(tcpClient, '1', "2", false);
  ASSERT_NE(tcpSocket, nullptr);
  // Client kind 1 is no screen client: its two commands must add nothing to the posted messages.
  // Run returns when both are done, so a wrong message would come ahead of the viewer's.
  ASSERT_TRUE(Run(tcpClient, {"0a", "1b"}));
  CClientSocket* viewerSocket = Greeted(viewer, '3');
  ASSERT_NE(viewerSocket, nullptr);
  ASSERT_TRUE(SendProtocol(viewer, viewerSocket, "2"));
  viewer.Modes().protocolVersion = 2;
  ASSERT_TRUE(viewer.SendFrame('0', "a") && viewer.SendFrame('1', "b"));
  // Two commands with two messages each make four.
  ASSERT_TRUE(CycleUntil([&] { return posted.size() >= 4; }));
  // Further cycles give a message too many the time to arrive before the exact comparison.
  for (int i = 0; i < 50; ++i) Cycle();
  EXPECT_EQ(posted, (std::vector<std::uint32_t>{UM_MAIN_SCREEN_CHANGED, UM_MAIN_SCREEN_CHANGED_OPC,
                                                UM_MAIN_SCREEN_CHANGED, UM_MAIN_SCREEN_CHANGED_OPC}));
  // An add-tags command sets this flag for either kind of client; only the messages depend on the
  // kind.
  EXPECT_TRUE(tcpSocket->ReadLockedFlag(ClientFlag::TagsAdded));
  EXPECT_TRUE(viewerSocket->ReadLockedFlag(ClientFlag::TagsAdded));
}

// The remote user of a client is the writing thread's for its writes only.
TEST_F(CommandDispatchConcurrency, WritesRunAsTheClientsUserAndNothingOutlivesThem) {
  // With a single pool thread, a user left behind by one command would be seen by the next.
  Set(u"ThreadPoolSize", u"1");
  ASSERT_TRUE(StartServer());
  std::mutex lock;
  std::vector<std::string> seen;
  const auto record = [&](const char* what) {
    std::lock_guard guard(lock);
    // Gives "what=user@station", so "db=@" means that both settings were empty.
    seen.push_back(std::string(what) + "=" + Utf16ToUtf8(GetRemoteUserSetting(RemoteUserSetting::User)) + "@" +
                   Utf16ToUtf8(GetRemoteUserSetting(RemoteUserSetting::Station)));
  };
  for (const auto& [service, what] : {std::pair{TcpService::WriteTags, "write"}, {TcpService::AddTags, "add"},
                                      {TcpService::Expression, "expression"}, {TcpService::DatabaseCall, "db"}})
    server_->Services().Set(service, [&record, what](const ServiceCall&) { record(what); });
  std::atomic<bool> ended{false};
  const ServerStopper stopper(*this);
  server_->Services().Set(TcpService::ChangeScreen, [&ended](const ServiceCall&) { ended = true; });
  LoopbackClient client;
  CClientSocket* socket = Greeted(client, '1');
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(SendProtocol(client, socket, "2"));
  client.Modes().protocolVersion = 2;
  // The two 'B' frames follow a write and an expression, both of which run under the client's
  // user: each 'B' shows whether that user was taken back.
  for (const char* frame : {"2", "B", "0", "3", "B"}) ASSERT_TRUE(client.SendFrame(frame[0], "x"));
  ASSERT_TRUE(client.SendFrame('S', "end"));
  ASSERT_TRUE(CycleUntil([&] { return ended.load(); }));
  // An add-tags command counts as a write because its items can carry values, so it runs under the
  // user as well.
  EXPECT_EQ(seen, (std::vector<std::string>{"write=Undefined user@127.0.0.1", "db=@", "add=Undefined user@127.0.0.1",
                                            "expression=Undefined user@127.0.0.1", "db=@"}));
}

}  // namespace
}  // namespace zorvik
