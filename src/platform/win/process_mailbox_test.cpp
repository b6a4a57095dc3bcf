/*
 * Drives the mailbox through real Unix-domain sockets, with senders in this process, in a second
 * process and, when run as root, under another user. Listeners run against a recording or a
 * blocking handler, and hand-written frames and fake listeners stand in for peers that break the
 * format or stop responding. The fixture moves the runtime folder to a temporary one, and each
 * test listens under a class name made from its own test name. Tests of the ProcessMailboxPeer
 * suite do their work only when another test starts them through RunPeer, and their outcome comes
 * back as its result.
 */
#include "platform/win/process_mailbox.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/object_name.h"
#include "testing/captured_log.h"
#include "testing/peer_process.h"
#include "testing/test_files.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kManageTask = 0x40D;  // WM_USER+13
constexpr std::uint32_t kExportTags = 0x586;  // WM_USER+390
constexpr std::uint32_t kCopyDataMessage = 0x4A;

// Records what the listener's handler receives. Answers a task command with wParam + 100 and
// anything else with its lParam.
class Recorder {
 public:
  // The returned function keeps `this`, so the recorder must outlive the mailbox. The tests
  // declare the recorder first, which destroys the mailbox, and stops its handler threads, before
  // the recorder goes.
  MailboxHandler Handler() {
    return [this](const MailboxMessage& message) -> std::intptr_t {
      std::lock_guard guard(m_lock);
      m_messages.push_back(message);
      m_changed.notify_all();
      return message.message == kManageTask ? static_cast<std::intptr_t>(message.wParam + 100)
                                            : static_cast<std::intptr_t>(message.lParam);
    };
  }
  // Returns a copy made under the lock, so a test can inspect it while handler threads are still
  // able to add messages.
  std::vector<MailboxMessage> Messages() {
    std::lock_guard guard(m_lock);
    return m_messages;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<MailboxMessage> m_messages;
};

// Low byte first, closed by a two-byte terminator: u"OPCCLIENT" has 9 characters and gives 9 * 2 +
// 2 = 20 bytes.
Bytes Utf16Bytes(std::u16string_view text) {
  Bytes bytes;
  for (char16_t ch : text) {
    bytes.push_back(static_cast<std::uint8_t>(ch));
    bytes.push_back(static_cast<std::uint8_t>(ch >> 8));
  }
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// A plain blocking client for writing frames by hand. Reads give up after ten seconds so a
// fault cannot hang the test.
class RawClient {
 public:
  explicit RawClient(const fs::path& path) : m_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying one byte less than the field holds leaves the last zero of the cleared address in
    // place, so the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    timeval limit{10, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { close(m_fd); }
  bool connected() const { return m_connected; }
  // True only when the whole buffer was taken. MSG_NOSIGNAL turns a write to a connection the
  // listener already closed into an error; without it SIGPIPE would end the test process.
  bool Write(const Bytes& bytes) {
    return send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Closes only the sending half: the listener sees the end of the input, while its answer can
  // still be read here.
  void FinishWriting() { shutdown(m_fd, SHUT_WR); }
  // Everything until the listener closes (a close with our bytes unread resets the
  // connection); `closed` is false when the wait gave up.
  Bytes ReadToEnd(bool& closed) {
    Bytes all;
    std::uint8_t buffer[256];
    for (;;) {
      const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        // Zero is an orderly close. When the receive time-out runs out, recv gives -1 with another
        // errno than ECONNRESET, so `closed` becomes false. Bytes that came before are returned in
        // both cases.
        closed = n == 0 || errno == ECONNRESET;
        return all;
      }
      all.insert(all.end(), buffer, buffer + n);
    }
  }

 private:
  int m_fd;
  bool m_connected = false;
};

// Kept apart from the codec's own Put, so an error in the codec cannot cancel itself out between
// the frames sent and the frames expected.
void PutLe(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A message frame written field by field, as the wire format fixes it.
Bytes MessageFrame(std::uint8_t kind, std::uint32_t message, std::uint64_t wParam,
                   std::int64_t lParam, const CopyData* data = nullptr) {
  Bytes body;
  PutLe(body, kind, 1);
  PutLe(body, message, 4);
  PutLe(body, wParam, 8);
  PutLe(body, static_cast<std::uint64_t>(lParam), 8);
  PutLe(body, data ? 1 : 0, 1);
  if (data) {
    PutLe(body, data->dwData, 8);
    PutLe(body, data->bytes.size(), 4);
    body.insert(body.end(), data->bytes.begin(), data->bytes.end());
  }
  Bytes frame;
  frame.reserve(4 + body.size());  // one allocation (GCC 12 misreads the growth from empty as an overread)
  PutLe(frame, body.size(), 4);
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

class ProcessMailboxTest : public testing::Test {
 protected:
  // Runs once for each suite built on this fixture, so each suite gets its own folder. The peer
  // tests use plain TEST and so do not replace the runtime folder their process starts with.
  static void SetUpTestSuite() {
    s_runtime = std::make_unique<test::TempFolder>();
    setenv("XDG_RUNTIME_DIR", s_runtime->path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("XDG_RUNTIME_DIR");
    s_runtime.reset();
  }

  // A class name of this test alone.
  static std::u16string ClassName() {
    // A peer process runs under a different test name and would compute another class name, which
    // is why the name is handed to it through ZORVIK_PEER_CLASS.
    return Utf8ToUtf16(std::string("Zorvik") +
                       testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // Makes the mailbox folder as a side effect and expects a path to come back, so call it only
  // while the folder is private. Tests that loosen the folder's mode fetch the path beforehand.
  static fs::path SocketPath() { return *MailboxSocketPath(ClassName(), true); }

  static std::unique_ptr<test::TempFolder> s_runtime;
};
std::unique_ptr<test::TempFolder> ProcessMailboxTest::s_runtime;

// Tests that start the listener thread or a second process.
class ProcessMailboxConcurrency : public ProcessMailboxTest {};

// The second process of SecondProcessFindsFirstAndDeliversCommands.
TEST(ProcessMailboxPeer, SendsTaskCommands) {
  if (!test::IsPeer()) GTEST_SKIP() << "runs only as the peer of another test";
  const std::u16string className = Utf8ToUtf16(test::PeerSetting("ZORVIK_PEER_CLASS"));
  EXPECT_TRUE(FindProcessWindow(className));
  EXPECT_TRUE(PostProcessMessage(className,
                                 {kCopyDataMessage, 0, 0, CopyData{3, Utf16Bytes(u"OPCCLIENT")}}));
  // The recorder answers this command with wParam + 100, so 1 gives 101. The next send expects its
  // lParam back, which shows that a negative value keeps its sign both ways.
  EXPECT_EQ(SendProcessMessage(className, {kManageTask, 1, 0, {}}), 101);
  EXPECT_EQ(SendProcessMessage(className, {kExportTags, 10, -5, {}}), -5);
}

TEST_F(ProcessMailboxConcurrency, SecondProcessFindsFirstAndDeliversCommands) {
  Recorder recorder;
  std::unique_ptr<ProcessMailbox> mailbox = ProcessMailbox::Listen(ClassName(), recorder.Handler());
  ASSERT_TRUE(mailbox);
  // Window class names ignore case: the peer asks in capitals.
  EXPECT_EQ(test::RunPeer("ProcessMailboxPeer.SendsTaskCommands",
                          {"ZORVIK_PEER_CLASS=" + Utf16ToUtf8(ToUpperWide(ClassName()))}),
            0);
  // The post was handled before the sends that followed it were answered.
  const std::vector<MailboxMessage> expected = {
      {kCopyDataMessage, 0, 0, CopyData{3, Utf16Bytes(u"OPCCLIENT")}},
      {kManageTask, 1, 0, {}},
      {kExportTags, 10, -5, {}},
  };
  // The comparison covers order as well as content. Equality of messages leaves out senderPid, so
  // the peer's process number need not be known.
  EXPECT_EQ(recorder.Messages(), expected);
  struct stat info {};
  ASSERT_EQ(stat(SocketPath().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The bytes on the wire both ways, written and read by hand.
TEST_F(ProcessMailboxConcurrency, FramesAreLittleEndianFieldByField) {
  Recorder recorder;
  std::unique_ptr<ProcessMailbox> mailbox = ProcessMailbox::Listen(ClassName(), recorder.Handler());
  ASSERT_TRUE(mailbox);
  // Eight different bytes in dwData, so any swap of byte order shows up in the comparison below.
  const CopyData data{0x0102030405060708, {'a', 'b', 'c'}};
  RawClient client(SocketPath());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Write(MessageFrame(1, kExportTags, 0xFFFFFFFFFFFFFFFF, -2, &data)));
  bool closed = false;
  // The answer's body is 9 bytes: kind 3 for a reply, then the handler's result. The recorder
  // returns lParam, and -2 in eight little-endian bytes is FE followed by seven FF. No data means
  // no byte count.
  EXPECT_EQ(client.ReadToEnd(closed),
            (Bytes{9, 0, 0, 0, 3, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_TRUE(closed);
  const std::vector<MailboxMessage> expected = {{kExportTags, 0xFFFFFFFFFFFFFFFF, -2, data}};
  EXPECT_EQ(recorder.Messages(), expected);
}

TEST_F(ProcessMailboxConcurrency, MalformedFramesAreDroppedAndTheListenerCarriesOn) {
  Recorder recorder;
  std::unique_ptr<ProcessMailbox> mailbox = ProcessMailbox::Listen(ClassName(), recorder.Handler());
  ASSERT_TRUE(mailbox);
  test::CapturedLog log;
  const CopyData data{1, {1, 2, 3, 4}};
  Bytes countTooLarge = MessageFrame(1, kManageTask, 0, 0, &data);
  // Index 34 is the low byte of the byte count: 4 for the length prefix, 22 for the fixed fields
  // and 8 for dwData. It now claims 5 bytes where 4 follow.
  countTooLarge[4 + 22 + 8] = 5;
  Bytes oddFlag = MessageFrame(1, kManageTask, 0, 0);
  // Without copy data the flag is the last byte of the frame.
  oddFlag.back() = 2;
  Bytes trailing = MessageFrame(1, kManageTask, 0, 0);
  // The length prefix goes from 22 to 23 together with the added byte. The frame therefore arrives
  // complete, and only the decoder's exact size check can refuse it.
  trailing[0] += 1;
  trailing.push_back(0);
  Bytes cutShort = MessageFrame(2, kManageTask, 0, 0, &data);
  // The prefix still announces 22 + 12 + 4 = 38 bytes but only 36 arrive, so the listener is left
  // waiting for the last two.
  cutShort.resize(cutShort.size() - 2);
  struct Case {
    const char* what;
    Bytes bytes;
    bool keepOpen;
  } cases[] = {
      {"zero length", {0, 0, 0, 0}, false},
      {"length beyond the limit", {0xFF, 0xFF, 0xFF, 0x7F, 1}, false},
      {"a reply sent as a request", {9, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"unknown kind", MessageFrame(7, kManageTask, 0, 0), false},
      {"body too short", {5, 0, 0, 0, 1, 0x0D, 0x04, 0, 0}, false},
      {"byte count beyond the body", countTooLarge, false},
      {"copy-data flag neither 0 nor 1", oddFlag, false},
      {"bytes after the fields", trailing, false},
      {"cut short, sender gone", cutShort, false},
      {"cut short, sender stalls", cutShort, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(SocketPath());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Write(c.bytes));
    // Ending the input tells the listener that no more will come. In the stalling case that sign
    // is missing, and the listener has to give up by itself before the client's ten-second read
    // limit.
    if (!c.keepOpen) client.FinishWriting();
    bool closed = false;
    EXPECT_TRUE(client.ReadToEnd(closed).empty()) << "no answer to a bad frame";
    EXPECT_TRUE(closed);
  }
  // None of the bad frames may have reached the handler. The send at the end then shows that the
  // same listener still answers: 2 + 100 = 102.
  EXPECT_TRUE(recorder.Messages().empty());
  EXPECT_TRUE(log.Contains(u"dropped a frame"));
  EXPECT_EQ(SendProcessMessage(ClassName(), {kManageTask, 2, 0, {}}), 102);
}

TEST_F(ProcessMailboxConcurrency, LargestPayloadCrossesAndALargerOneIsRefused) {
  Recorder recorder;
  std::unique_ptr<ProcessMailbox> mailbox = ProcessMailbox::Listen(ClassName(), recorder.Handler());
  ASSERT_TRUE(mailbox);
  MailboxMessage message{kCopyDataMessage, 0, 9, CopyData{7, Bytes(kMaxMailboxPayload)}};
  // The pattern makes lost or shifted bytes visible, which a block of zeros would not. Values wrap
  // at 256: index 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < kMaxMailboxPayload; ++i)
    message.copyData->bytes[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_EQ(SendProcessMessage(ClassName(), message), 9);
  message.copyData->bytes.push_back(0);
  test::CapturedLog log;
  // An empty optional is expected here, not a result of zero. The payload is now exactly one byte
  // over the limit.
  EXPECT_FALSE(SendProcessMessage(ClassName(), message));
  EXPECT_FALSE(PostProcessMessage(ClassName(), message));
  EXPECT_TRUE(log.Contains(u"exceed the limit"));
  ASSERT_EQ(recorder.Messages().size(), 1u);
  // Takes the extra byte off again, so the message equals the one that was delivered.
  message.copyData->bytes.pop_back();
  EXPECT_EQ(recorder.Messages()[0], message);
}

// Listeners that are gone or misbehave: the sender gets a failure within its time-out.
TEST_F(ProcessMailboxConcurrency, ListenerGoneOrBrokenGivesFailureNotHang) {
  // Each kind breaks the exchange at a later point, from no socket file at all to a complete but
  // wrong answer. `found` differs from success: a listener that never accepts is still found,
  // because connecting to a Unix stream socket succeeds once the connection is queued.
  enum class Fake { NoSocket, StaleSocket, NeverAccepts, ClosesAtOnce, AnswersGarbage };
  struct Case {
    const char* what;
    Fake fake;
    bool found;
    std::u16string_view logged;
  } cases[] = {
      {"no socket", Fake::NoSocket, false, u"No process listens"},
      {"socket left by a dead listener", Fake::StaleSocket, false, u"Connection refused"},
      {"listener that never accepts", Fake::NeverAccepts, true, u"nothing arrived in time"},
      {"listener that closes at once", Fake::ClosesAtOnce, true, u"closed without an answer"},
      {"listener that answers garbage", Fake::AnswersGarbage, true, u"answer is malformed"},
  };
  const fs::path path = SocketPath();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // bind fails when the path already exists, so the socket file of the previous case has to go
    // first.
    fs::remove(path);
    int listener = -1;
    std::thread peer;
    if (c.fake != Fake::NoSocket) {
      listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      // Closing a bound socket leaves its file in the folder. Connecting to it is then refused, as
      // after a listener that died.
      if (c.fake == Fake::StaleSocket) {
        close(listener);
        listener = -1;
      } else {
        // The backlog leaves room for both the probe and the message when nobody accepts them.
        ASSERT_EQ(listen(listener, 4), 0);
      }
    }
    if (c.fake == Fake::ClosesAtOnce || c.fake == Fake::AnswersGarbage) {
      peer = std::thread([listener, fake = c.fake] {
        // The first connection is FindProcessWindow's probe; the second is the message.
        for (int i = 0; i < 2; ++i) {
          const int connection = accept(listener, nullptr, nullptr);
          if (i == 1) {
            // Take the request first: closing on unread data would reset the connection
            // and the sender would see a failed send rather than a missing answer.
            std::uint8_t request[64];
            (void)!recv(connection, request, sizeof request, 0);
            if (fake == Fake::AnswersGarbage) {
              // The length is right and the body has a reply's size, but its kind byte is 1, a
              // send. Only the kind check can turn it down.
              const std::uint8_t reply[] = {9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
              (void)!send(connection, reply, sizeof reply, MSG_NOSIGNAL);
            }
          }
          close(connection);
        }
      });
    }
    test::CapturedLog log;
    // The probe has to come before the send: the fake peer closes its first connection unread and
    // answers only on the second.
    EXPECT_EQ(FindProcessWindow(ClassName()), c.found);
    EXPECT_FALSE(
        SendProcessMessage(ClassName(), {kManageTask, 0, 0, {}}, std::chrono::milliseconds(200)));
    EXPECT_TRUE(log.Contains(c.logged));
    // The peer thread accepts on `listener`, so it is joined before that descriptor is closed.
    if (peer.joinable()) peer.join();
    if (listener >= 0) close(listener);
  }
}

TEST_F(ProcessMailboxConcurrency, OneListenerPerClassAndAStaleSocketIsReplaced) {
  Recorder recorder;
  {
    std::unique_ptr<ProcessMailbox> first = ProcessMailbox::Listen(ClassName(), recorder.Handler());
    ASSERT_TRUE(first);
    test::CapturedLog log;
    // The lower-case spelling names the same class, so this counts as a second listener while
    // `first` still lives.
    EXPECT_FALSE(ProcessMailbox::Listen(ToLowerWide(ClassName()), recorder.Handler()));
    EXPECT_TRUE(log.Contains(u"another process listens already"));
  }
  EXPECT_FALSE(fs::exists(SocketPath())) << "a closed mailbox takes its socket along";
  EXPECT_FALSE(FindProcessWindow(ClassName()));

  // What a listener that died leaves behind: a socket file nobody accepts on.
  const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, SocketPath().c_str(), sizeof address.sun_path - 1);
  // This bind also depends on the first mailbox having removed its socket file, since the path
  // must be free.
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(stale);
  std::unique_ptr<ProcessMailbox> second = ProcessMailbox::Listen(ClassName(), recorder.Handler());
  ASSERT_TRUE(second);
  EXPECT_EQ(SendProcessMessage(ClassName(), {kManageTask, 0, 0, {}}), 100);
}

TEST_F(ProcessMailboxTest, FolderOfAnotherOwnerOrOpenToOthersIsRefused) {
  // Fetched while the folder is still private; after the chmod below the lookup returns nothing.
  const fs::path folder = SocketPath().parent_path();
  test::CapturedLog log;
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  EXPECT_FALSE(MailboxSocketPath(ClassName(), true));
  EXPECT_FALSE(FindProcessWindow(ClassName()));
  // The folder is shared by the whole suite, so its mode is put back for the tests that follow. It
  // also means that the two refusals at the end come from the name: an empty one, and one of 200
  // characters, where a Linux socket address holds 108 bytes.
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  EXPECT_TRUE(log.Contains(u"is not a private folder of ours"));
  EXPECT_FALSE(MailboxSocketPath(u"", true));
  EXPECT_FALSE(MailboxSocketPath(std::u16string(200, u'x'), true));
}

// The second process of AnotherUsersProcessIsRefused: connects as user 65534.
TEST(ProcessMailboxPeer, ConnectsAsAnotherUser) {
  if (!test::IsPeer()) GTEST_SKIP() << "runs only as the peer of another test";
  // The group changes first: once the user is no longer root, the process may not change its
  // group.
  ASSERT_EQ(setgid(65534), 0);
  ASSERT_EQ(setuid(65534), 0);
  RawClient client(test::PeerSetting("ZORVIK_PEER_SOCKET"));
  ASSERT_TRUE(client.connected());
  // The listener may refuse before the frame is written: either way no answer comes.
  client.Write(MessageFrame(1, kManageTask, 2, 0));
  bool closed = false;
  EXPECT_TRUE(client.ReadToEnd(closed).empty());
  EXPECT_TRUE(closed);
}

// The check itself, on a real socket pair whose peer is us.
TEST(ProcessMailbox, PeerCheckRefusesAnotherUser) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  test::CapturedLog log;
  // Both ends of the pair belong to this process, so its own user passes. Expecting the next user
  // number makes the same peer look foreign without needing a second account.
  EXPECT_TRUE(CheckPeerCredentials(pair[0], geteuid()));
  EXPECT_FALSE(CheckPeerCredentials(pair[0], geteuid() + 1));
  EXPECT_TRUE(log.Contains(u"Mailbox peer refused"));
  close(pair[0]);
  close(pair[1]);
}

// The whole path: a process of another user reaches the socket and gets no answer.
TEST_F(ProcessMailboxConcurrency, AnotherUsersProcessIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  Recorder recorder;
  std::unique_ptr<ProcessMailbox> mailbox = ProcessMailbox::Listen(ClassName(), recorder.Handler());
  ASSERT_TRUE(mailbox);
  const fs::path path = SocketPath();
  test::CapturedLog log;
  // The modes are opened on purpose so that the other user gets as far as the socket: search
  // permission on both folders and write permission on the socket, which connect needs on Linux.
  // What refuses the peer is then the credential check and not the file system.
  ASSERT_EQ(chmod(s_runtime->path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(path.parent_path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);
  EXPECT_EQ(test::RunPeer("ProcessMailboxPeer.ConnectsAsAnotherUser",
                          {"ZORVIK_PEER_SOCKET=" + path.string()}),
            0);
  // The mode must be private again before the last send, whose path lookup refuses a folder open
  // to others.
  ASSERT_EQ(chmod(path.parent_path().c_str(), 0700), 0);
  ASSERT_EQ(chmod(s_runtime->path().c_str(), 0700), 0);
  EXPECT_TRUE(recorder.Messages().empty());
  EXPECT_TRUE(log.Contains(u"runs as user 65534"));
  EXPECT_EQ(SendProcessMessage(ClassName(), {kManageTask, 0, 0, {}}), 100);
}

TEST_F(ProcessMailboxConcurrency, HandlerThatThrowsAnswersZero) {
  std::unique_ptr<ProcessMailbox> mailbox =
      ProcessMailbox::Listen(ClassName(), [](const MailboxMessage& message) -> std::intptr_t {
        if (message.wParam == 0) throw std::runtime_error("broken");
        return 5;
      });
  ASSERT_TRUE(mailbox);
  test::CapturedLog log;
  // Compares with a present zero: a handler that throws still produces an answer, and the sender
  // does not see a failed delivery. The second send shows that the listener goes on serving after
  // the exception.
  EXPECT_EQ(SendProcessMessage(ClassName(), {kManageTask, 0, 0, {}}), 0);
  EXPECT_TRUE(log.Contains(u"broken"));
  EXPECT_EQ(SendProcessMessage(ClassName(), {kManageTask, 1, 0, {}}), 5);
}

TEST_F(ProcessMailboxConcurrency, ManySendersEachGetTheirOwnAnswer) {
  Recorder recorder;
  std::unique_ptr<ProcessMailbox> mailbox = ProcessMailbox::Listen(ClassName(), recorder.Handler());
  ASSERT_TRUE(mailbox);
  constexpr int kSenders = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> senders;
  // Each thread writes only its own element and the vector is read after the joins, so no lock is
  // needed.
  std::vector<int> wrong(kSenders, 0);
  const std::u16string className = ClassName();
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        // No two messages share a tag: the fourth message of sender 2 carries 2 * 1000 + 3 = 2003.
        // The handler returns the tag, so an answer delivered to the wrong sender is counted as
        // wrong.
        const std::int64_t tag = s * 1000 + i;
        if (SendProcessMessage(className, {kExportTags, 0, tag, {}}) != tag) ++wrong[s];
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(wrong, std::vector<int>(kSenders, 0));
  EXPECT_EQ(recorder.Messages().size(), static_cast<std::size_t>(kSenders * kEach));
}

TEST_F(ProcessMailboxConcurrency, AnswerCarriesDataAndTheReceiverKnowsTheSender) {
  // Both are captured by reference in the handler, so they are declared before the mailbox and
  // outlive its threads.
  std::mutex lock;
  std::vector<pid_t> senders;
  const Bytes table = Utf16Bytes(u"Task  Status\nXDB   Started\n");
  std::unique_ptr<ProcessMailbox> mailbox = ProcessMailbox::Listen(
      ClassName(), MailboxReplyHandler([&](const MailboxMessage& message) {
        std::lock_guard guard(lock);
        senders.push_back(message.senderPid);
        // wParam picks the answer: 1 returns the table, 0 no data, and 2 a block one byte over the
        // limit.
        if (message.wParam == 2) return MailboxReply{9, Bytes(kMaxMailboxPayload + 1, 1)};
        return MailboxReply{7, message.wParam == 1 ? table : Bytes{}};
      }));
  ASSERT_TRUE(mailbox);
  const std::optional<MailboxReply> withData = SendProcessMessageForReply(ClassName(), {kManageTask, 1, 0, {}});
  ASSERT_TRUE(withData);
  EXPECT_EQ(withData->result, 7);
  EXPECT_EQ(withData->data, table);
  const std::optional<MailboxReply> without = SendProcessMessageForReply(ClassName(), {kManageTask, 0, 0, {}});
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->data.empty());
  // Data beyond the limit is left out of the answer, with a log line; the result still comes.
  test::CapturedLog log;
  const std::optional<MailboxReply> tooLong = SendProcessMessageForReply(ClassName(), {kManageTask, 2, 0, {}});
  ASSERT_TRUE(tooLong);
  EXPECT_EQ(tooLong->result, 9);
  EXPECT_TRUE(tooLong->data.empty());
  EXPECT_TRUE(log.Contains(u"is too long"));
  std::lock_guard guard(lock);
  // Three sends were made, all from this process, and none of them filled in senderPid; the number
  // seen by the handler comes from the receiving side.
  EXPECT_EQ(senders, std::vector<pid_t>(3, getpid()));
}

// A handler held until the test lets it go; it answers with the message's wParam.
class HeldHandler {
 public:
  // Only a message whose wParam is kHold blocks; others return at once. Waiting gives up the lock,
  // so WaitUntilHeld and Release can take it meanwhile. `m_released` is never reset, so after
  // Release a further kHold message passes straight through.
  MailboxHandler Handler() {
    return [this](const MailboxMessage& message) -> std::intptr_t {
      if (message.wParam == kHold) {
        std::unique_lock guard(m_lock);
        m_held = true;
        m_changed.notify_all();
        // Bounded, so that a fault cannot hang the test.
        m_changed.wait_for(guard, std::chrono::seconds(60), [this] { return m_released; });
      }
      return static_cast<std::intptr_t>(message.wParam);
    };
  }
  // False when no message reached the handler within 30 seconds. The flag is kept, so it does not
  // matter whether the handler was entered before or after this call.
  bool WaitUntilHeld() {
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::seconds(30), [this] { return m_held; });
  }
  void Release() {
    std::lock_guard guard(m_lock);
    m_released = true;
    m_changed.notify_all();
  }

  static constexpr std::uint64_t kHold = 1;

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_held = false;
  bool m_released = false;
};

// The second process of ASlowHandlerHoldsUpNoOtherSender: answered while the first waits.
TEST(ProcessMailboxPeer, SendsWhileAnotherWaits) {
  if (!test::IsPeer()) GTEST_SKIP() << "runs only as the peer of another test";
  EXPECT_EQ(SendProcessMessage(Utf8ToUtf16(test::PeerSetting("ZORVIK_PEER_CLASS")), {kManageTask, 2, 0, {}}), 2);
}

TEST_F(ProcessMailboxConcurrency, ASlowHandlerHoldsUpNoOtherSender) {
  HeldHandler held;
  std::unique_ptr<ProcessMailbox> mailbox = ProcessMailbox::Listen(ClassName(), held.Handler());
  ASSERT_TRUE(mailbox);
  // Written by the sender thread and read only after join, which makes the unlocked access sound.
  std::optional<std::intptr_t> slow;
  std::thread sender([&, className = ClassName()] {
    // 90 seconds outlast the handler's own limit of 60, so this send does not time out before the
    // handler lets go.
    slow = SendProcessMessage(className, {kManageTask, HeldHandler::kHold, 0, {}}, std::chrono::seconds(90));
  });
  // Starting the peer earlier could let its message be handled before the slow one, and the test
  // would prove nothing. The peer has to be a second process because messages of one process are
  // handled one after another.
  ASSERT_TRUE(held.WaitUntilHeld());
  // A mailbox that served one connection at a time would let the peer's send time out.
  EXPECT_EQ(test::RunPeer("ProcessMailboxPeer.SendsWhileAnotherWaits", {"ZORVIK_PEER_CLASS=" + Utf16ToUtf8(ClassName())}),
            0);
  held.Release();
  sender.join();
  EXPECT_EQ(slow, static_cast<std::intptr_t>(HeldHandler::kHold));
}

// While the handler holds this process's message, the connections that follow wait (one
// sender's messages keep their order) up to the bound; one more is closed unanswered and logged.
TEST_F(ProcessMailboxConcurrency, WaitingConnectionsAreBoundedAndADropIsLogged) {
  HeldHandler held;
  std::unique_ptr<ProcessMailbox> mailbox = ProcessMailbox::Listen(ClassName(), held.Handler());
  ASSERT_TRUE(mailbox);
  test::CapturedLog log;
  std::optional<std::intptr_t> slow;
  std::thread sender([&, className = ClassName()] {
    slow = SendProcessMessage(className, {kManageTask, HeldHandler::kHold, 0, {}}, std::chrono::seconds(90));
  });
  ASSERT_TRUE(held.WaitUntilHeld());
  std::vector<std::unique_ptr<RawClient>> waiting;
  // These connections come from the process whose message is being held, so they wait although
  // other handler threads are idle. Keeping the clients in the vector holds all 64 places in the
  // queue.
  for (std::size_t i = 0; i < kMaxMailboxWaiting; ++i) {
    waiting.push_back(std::make_unique<RawClient>(SocketPath()));
    ASSERT_TRUE(waiting.back()->connected());
    waiting.back()->FinishWriting();  // a probe: served at once when its turn comes
  }
  // Number 65 finds the queue full. It sends nothing, so the close it sees does not depend on any
  // frame.
  RawClient dropped(SocketPath());
  ASSERT_TRUE(dropped.connected());
  bool closed = false;
  EXPECT_TRUE(dropped.ReadToEnd(closed).empty());
  EXPECT_TRUE(closed) << "the connection beyond the bound is closed, not left to time out";
  EXPECT_TRUE(log.Contains(u"messages wait already; more are dropped unanswered"));
  held.Release();
  sender.join();
  EXPECT_EQ(slow, static_cast<std::intptr_t>(HeldHandler::kHold));
  // The waiting probes are served in turn; until one leaves the queue, a new message would
  // still find it full.
  for (const std::unique_ptr<RawClient>& probe : waiting) {
    bool served = false;
    EXPECT_TRUE(probe->ReadToEnd(served).empty());
    EXPECT_TRUE(served);
  }
  // The next message is served, and the burst's drops are counted.
  EXPECT_EQ(SendProcessMessage(ClassName(), {kManageTask, 5, 0, {}}), 5);
  EXPECT_TRUE(log.Contains(u"1 messages were dropped while too many waited"));
}

// Where the mailbox folder lies: a folder named for the purpose, the session's runtime folder,
// or one under the home folder; never a shared folder that another user could make first.
TEST_F(ProcessMailboxTest, RuntimeFolderIsChosenPrivateAndMadeWithItsParents) {
  // Copies the value, because the pointer from getenv may no longer hold once the variable is
  // changed below.
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const std::optional<std::string> home = saved("HOME");
  const std::optional<std::string> xdg = saved("XDG_RUNTIME_DIR");
  const std::optional<std::string> xdgState = saved("XDG_STATE_HOME");
  const fs::path chosen = s_runtime->path() / "chosen" / "deeper" / "run";
  // XDG_RUNTIME_DIR is still set by the fixture, so the next checks also show that this variable
  // takes precedence over it.
  setenv("ZORVIK_RUNTIME_DIR", chosen.c_str(), 1);
  setenv("XDG_STATE_HOME", (s_runtime->path() / "state").c_str(), 1);
  EXPECT_EQ(RuntimeFolderPath(), chosen);
  // The folder of what the run-time keeps between runs follows a chosen runtime folder.
  EXPECT_EQ(StateFolderPath(), chosen);
  ASSERT_TRUE(MailboxSocketPath(ClassName(), true));
  // None of the three levels existed before, and each must be private, not just the innermost.
  for (const fs::path& folder : {chosen, chosen.parent_path(), chosen.parent_path().parent_path()}) {
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  // From here the variables are taken away one after another, and each check shows the next
  // choice: first the session's runtime folder, then, without the XDG variables, folders under
  // HOME.
  unsetenv("ZORVIK_RUNTIME_DIR");
  EXPECT_EQ(RuntimeFolderPath(), s_runtime->path() / "zorvik");
  EXPECT_EQ(StateFolderPath(), s_runtime->path() / "state" / "zorvik");
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("XDG_STATE_HOME");
  setenv("HOME", (s_runtime->path() / "home").c_str(), 1);
  EXPECT_EQ(RuntimeFolderPath(), s_runtime->path() / "home" / ".zorvik" / "run");
  EXPECT_EQ(StateFolderPath(), s_runtime->path() / "home" / ".local" / "state" / "zorvik");
  // The environment belongs to the whole process, and later tests of the suite need the fixture's
  // XDG_RUNTIME_DIR back.
  if (home) setenv("HOME", home->c_str(), 1);
  if (xdg) setenv("XDG_RUNTIME_DIR", xdg->c_str(), 1);
  if (xdgState) setenv("XDG_STATE_HOME", xdgState->c_str(), 1);
}

}  // namespace
}  // namespace zorvik
