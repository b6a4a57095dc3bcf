// Process modules (in this process and through the mailbox of a second process), the time
// tags on a clock moved by hand, the project's tag list, and the release of thread data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_process.h"
#include "platform/corelib/corelib_queues.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/corelib_test_fixture.h"
#include "platform/corelib/time_tags.h"
#include "platform/win/clock.h"
#include "platform/win/process_mailbox.h"
#include "testing/captured_log.h"
#include "testing/peer_process.h"
#include "testing/captured_log.h"
#include "testing/test_files.h"
#include "testing/window_thread.h"
#include "platform/win/thread.h"
#include "platform/win/window.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

constexpr std::u16string_view kClass = u"ZorvikModuleTestClass";
constexpr std::uint32_t kScreenChanged = 0x534;
constexpr std::uint32_t kRecipeCommand = 0x538;

// Equality covers the thread too, so comparing vectors of these also checks which thread ran the
// window procedure.
struct Received {
  std::uint32_t message;
  std::uintptr_t wParam;
  std::intptr_t lParam;
  std::uint32_t thread;
  bool operator==(const Received&) const = default;
};

// What reaches a module's window; its procedure answers wParam + lParam.
class Inbox {
 public:
  // The procedure captures this, so the Inbox must outlive the window. The tests declare the inbox
  // before the window for that reason.
  WindowProcedure Procedure() {
    return [this](Window&, std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
      // Messages below WM_USER come from the window system itself and would upset the exact lists
      // that the tests compare.
      if (message >= WM_USER) {
        std::lock_guard guard(m_lock);
        m_received.push_back({message, wParam, lParam, CurrentThreadId()});
      }
      // A computed answer proves that the result came from this procedure: 3 and 40 give 43, which
      // a failed send, answering 0, could not.
      return static_cast<std::intptr_t>(wParam) + lParam;
    };
  }
  // Returns a copy made under the lock, because the window may belong to another thread that is
  // still adding messages.
  std::vector<Received> Messages() {
    std::lock_guard guard(m_lock);
    return m_received;
  }

 private:
  std::mutex m_lock;
  std::vector<Received> m_received;
};


// Every test has its own mailbox folder, so test runs side by side do not meet.
class ProcessModulesTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // This runs once for each of the two suites that share the fixture, so the class may be
    // registered already.
    if (!WindowClass::IsRegistered(kClass)) WindowClass::Register(kClass);
    if (test::IsPeer()) return;  // the peer uses the folder of the test that started it
    s_mailboxes = std::make_unique<test::TempFolder>();
    setenv("XDG_RUNTIME_DIR", s_mailboxes->path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The peer made no folder, so it leaves the environment variable as it found it.
    if (!s_mailboxes) return;
    unsetenv("XDG_RUNTIME_DIR");
    s_mailboxes.reset();
  }

  // A new library for each test, so modules registered in one test are unknown in the next.
  CoreLibrary library;
  static std::unique_ptr<test::TempFolder> s_mailboxes;
};
std::unique_ptr<test::TempFolder> ProcessModulesTest::s_mailboxes;

class ProcessModulesConcurrency : public ProcessModulesTest {};

// The post is made before the send but arrives after it: the send calls the procedure directly,
// while the post waits for PumpAllMessages. wParam 0xFFFF and lParam -1 check that the 16-bit
// value is not sign-extended and that the negative one survives.
TEST_F(ProcessModulesConcurrency, PostAndSendReachAModuleWindowOfThisThread) {
  Inbox inbox;
  auto window = Window::Create(kClass, u"Main", inbox.Procedure());
  ASSERT_TRUE(window);
  const std::uint32_t self = CurrentThreadId();
  ASSERT_EQ(CVExeInit(u"ZORVIK", window->Handle(), self, 2), 1);

  EXPECT_EQ(CVExePostMessage(u"zorvik", kScreenChanged, 0xFFFF, -1), 1) << "names ignore case";
  EXPECT_TRUE(inbox.Messages().empty()) << "a post waits in the queue";
  EXPECT_EQ(CVExeSendMessage(u"ZORVIK", kRecipeCommand, 3, 40), 43) << "a send runs at once";
  EXPECT_EQ(PumpAllMessages(), 1u);
  EXPECT_EQ(inbox.Messages(), (std::vector<Received>{{kRecipeCommand, 3, 40, self},
                                                     {kScreenChanged, 0xFFFF, -1, self}}));
  EXPECT_EQ(CVExeEnd(u"ZORVIK"), 1);
  window->Destroy();
}

// Goes through the ways a registration or a delivery can fail, then shows that a name can be taken
// again. Each refused call must return 0, and the log lines must name the module so that the cause
// can be found.
TEST_F(ProcessModulesConcurrency, BadModulesFailWithALogLine) {
  Inbox inbox;
  auto window = Window::Create(kClass, u"Alarm", inbox.Procedure());
  const std::uint32_t self = CurrentThreadId();
  {
    test::CapturedLog log;
    EXPECT_EQ(CVExeInit(u"", window->Handle(), self, 2), 0);
    EXPECT_EQ(CVExeInit(u"ALARM", 0, self, 2), 0);
    EXPECT_TRUE(log.Has({u"ALARM", u"not a live window"}));
    EXPECT_EQ(CVExePostMessage(u"VIEWER", 0x539, 1, 0), 0);
    EXPECT_TRUE(log.Has({u"module VIEWER is not running"}));
    EXPECT_EQ(CVExeSendMessage(u"VIEWER", 0x539, 1, 0), 0);
    EXPECT_EQ(CVExeEnd(u"VIEWER"), 0);
    EXPECT_TRUE(log.Has({u"CVExeEnd", u"VIEWER", u"not registered"}));
  }
  ASSERT_EQ(CVExeInit(u"ALARM", window->Handle(), self, 2), 1);
  // Differs from the registered name in case alone, and still counts as the same module.
  EXPECT_EQ(CVExeInit(u"Alarm", window->Handle(), self, 2), 0) << "registered already";
  // Destroyed on purpose without CVExeEnd: the name stays registered with a dead window for the
  // calls below.
  window->Destroy();
  {
    test::CapturedLog log;
    EXPECT_EQ(CVExePostMessage(u"ALARM", 1999, 0, 0), 0);
    EXPECT_EQ(CVExeSendMessage(u"ALARM", 1999, 0, 0), 0);
    EXPECT_TRUE(log.Has({u"window of module ALARM is gone"}));
  }
  // A module whose window went without CVExeEnd gives way to a new registration.
  auto again = Window::Create(kClass, u"Alarm", inbox.Procedure());
  EXPECT_EQ(CVExeInit(u"ALARM", again->Handle(), self, 2), 1);
  auto main = Window::Create(kClass, u"Main", inbox.Procedure());
  ASSERT_EQ(CVExeInit(u"ZORVIK", main->Handle(), self, 2), 1);
  // The thread id selects the overload that ends by thread. ALARM and ZORVIK both end, yet the
  // result is 1, and the two posts below check that both names are gone.
  EXPECT_EQ(CVExeEnd(self), 1) << "the thread's modules end together";
  EXPECT_EQ(CVExePostMessage(u"ALARM", 1999, 0, 0), 0);
  EXPECT_EQ(CVExePostMessage(u"ZORVIK", 1999, 0, 0), 0);
  again->Destroy();
  main->Destroy();
}

// Four threads send and post at once to a window owned by a fifth. Each send must bring back its
// own answer: sender 3 in round 49 expects 52, so answers mixed up between threads would show.
TEST_F(ProcessModulesConcurrency, SendFromAnotherThreadRunsOnTheWindowsThread) {
  Inbox inbox;
  test::WindowThread owner(kClass, inbox.Procedure());
  ASSERT_EQ(CVExeInit(u"ZORVIK", owner.Handle(), owner.ThreadId(), 2), 1);
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s)
    senders.emplace_back([s] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(CVExeSendMessage(u"ZORVIK", kRecipeCommand, static_cast<std::uint16_t>(s), i), s + i);
        EXPECT_EQ(CVExePostMessage(u"ZORVIK", kScreenChanged, static_cast<std::uint16_t>(s), i), 1);
      }
    });
  for (std::thread& sender : senders) sender.join();
  // Stopped before the inbox is read, so that the posts still waiting are counted too.
  owner.Stop();
  const std::vector<Received> received = inbox.Messages();
  // 4 senders times 50 rounds times 2 messages, one sent and one posted.
  EXPECT_EQ(received.size(), 400u);
  for (const Received& message : received) EXPECT_EQ(message.thread, owner.ThreadId());
  EXPECT_EQ(CVExeEnd(u"ZORVIK"), 1);
}

// The second process of AnotherProcessReachesTheModuleThroughTheMailbox.
TEST_F(ProcessModulesTest, PeerPostsAndSendsToTheRuntime) {
  // In an ordinary run no other process is waiting, so the calls would fail.
  if (!test::IsPeer()) GTEST_SKIP() << "runs only as the peer of another test";
  EXPECT_EQ(CVExePostMessage(u"ZORVIK", kScreenChanged, 0xFFFF, -1), 1);
  EXPECT_EQ(CVExeSendMessage(u"Zorvik", kRecipeCommand, 2, 5), 7);
  EXPECT_EQ(CVExeSendMessage(u"VIEWER", 0x539, 1, 0), 0) << "no such module anywhere";
}

TEST_F(ProcessModulesConcurrency, AnotherProcessReachesTheModuleThroughTheMailbox) {
  Inbox inbox;
  test::WindowThread owner(kClass, inbox.Procedure());
  ASSERT_EQ(CVExeInit(u"ZORVIK", owner.Handle(), owner.ThreadId(), 2), 1);
  // The peer test is named by a string: renaming that test or its suite means changing this text
  // as well. The 0 says that the expectations inside the peer held.
  EXPECT_EQ(test::RunPeer("ProcessModulesTest.PeerPostsAndSendsToTheRuntime", {}), 0);
  owner.Stop();
  const std::uint32_t thread = owner.ThreadId();
  // The send may overtake the post: a window runs waiting sends before posted messages.
  std::vector<Received> received = inbox.Messages();
  // Sorting by message number makes the comparison independent of arrival order: kScreenChanged
  // (0x534) comes before kRecipeCommand (0x538).
  std::sort(received.begin(), received.end(),
            [](const Received& a, const Received& b) { return a.message < b.message; });
  EXPECT_EQ(received, (std::vector<Received>{{kScreenChanged, 0xFFFF, -1, thread},
                                                     {kRecipeCommand, 2, 5, thread}}));
  // Once the module ends, the other process finds no one.
  EXPECT_EQ(CVExeEnd(u"ZORVIK"), 1);
  // Posts straight to the mailbox, past the module functions, to show that ending the module
  // closed the mailbox too.
  EXPECT_FALSE(PostProcessMessage(ModuleMailboxName(u"ZORVIK"), {kScreenChanged, 0, 0, {}}));
}

// --- Time tags ---------------------------------------------------------------------------

using test::KeyOfTag;

std::u16string ReadText(std::u16string_view name) {
  char16_t text[64];
  CVReadString(KeyOfTag(name), text, 64);
  return text;
}

// Half a second before a new year, on a clock moved by hand.
class TimeTagsTest : public testing::Test {
 protected:
  // The tick count starts 256 ms before its 32-bit wrap, so even the short advances of these tests
  // cross it.
  TimeTagsTest() : clock_(0xFFFFFF00u, LocalInstant(2024, 12, 31, 23, 59, 58, 500)), scoped_(clock_) {}

  // The messages armed on the tags that reached the listener since the last call: by tag.
  std::vector<std::uint16_t> Changes() {
    std::vector<std::uint16_t> tags;
    for (TaskMessage message; CVGetMessage(message, listener_);)
      tags.push_back(static_cast<std::uint16_t>(message.lParam));
    return tags;
  }
  // Asks for a message to the listener when the tag changes. The tests arm a tag once and see
  // several changes reported, so it need not be armed again after each message.
  void Arm(std::u16string_view name) {
    TaskMessage record;
    const TagAddressKey key = KeyOfTag(name);
    CVMakeMessage(record, listener_, 1025, 0, key.tag, 999, 0);
    ASSERT_EQ(CVPrepareEvent(1, key, record, 0), 1);
  }
  int Fast() { return CVReadBool(KeyOfTag(u"BlinkFast")); }
  int Slow() { return CVReadBool(KeyOfTag(u"BlinkSlow")); }

  // The order of these members matters. The clock must be in place before the library is made,
  // because the blink periods count from then, and the library must run before CVTaskInit
  // registers the listener. Destruction goes the other way round.
  ManualClock clock_;
  ScopedClock scoped_;
  CoreLibrary library_;  // its blink periods count from the clock's start
  int listener_ = CVTaskInit(u"LISTENER", 0, 0);
};

// Steps over a second and then over the new year. Minute, Hour and the others change at midnight
// too, but only Second and Date are armed, so only these two are reported.
TEST_F(TimeTagsTest, ClockTagsFollowTheLocalTime) {
  CVExeFireBlink();
  const std::pair<std::u16string_view, int> expected[] = {
      {u"Second", 58}, {u"Minute", 59}, {u"Hour", 23}, {u"Day", 31}, {u"Month", 12}, {u"Year", 2024}};
  for (const auto& [name, value] : expected) EXPECT_EQ(CVReadInt(KeyOfTag(name)), value) << Utf16ToUtf8(name);
  EXPECT_EQ(ReadText(u"Date"), u"12/31/2024");

  Arm(u"Second");
  Arm(u"Date");
  const std::uint16_t second = KeyOfTag(u"Second").tag, date = KeyOfTag(u"Date").tag;
  clock_.Advance(400);  // 23:59:58.900
  CVExeFireBlink();
  EXPECT_TRUE(Changes().empty()) << "nothing changed, nothing is posted";
  clock_.Advance(100);  // 23:59:59.000
  CVExeFireBlink();
  EXPECT_EQ(Changes(), std::vector<std::uint16_t>{second});
  clock_.Advance(1000);  // 00:00:00.000 of the new year
  CVExeFireBlink();
  // The order is part of the check: Second is posted before Date.
  EXPECT_EQ(Changes(), (std::vector<std::uint16_t>{second, date}));
  EXPECT_EQ(ReadText(u"Date"), u"01/01/2025");
  EXPECT_EQ(CVReadInt(KeyOfTag(u"Year")), 2025);
  EXPECT_EQ(CVReadInt(KeyOfTag(u"Hour")), 0);
}

// Fast toggles every 500 ms and slow every 1000 ms. The first four steps add up to 0 + 100 + 399 +
// 1 = 500 ms, where fast turns on; at 1000 ms fast turns off and slow turns on. The step of 0 ms
// shows that an extra call alone changes nothing.
TEST_F(TimeTagsTest, BlinkTagsToggleOncePerPeriodWhateverTheCalls) {
  Arm(u"BlinkFast");
  Arm(u"BlinkSlow");
  const std::uint16_t fast = KeyOfTag(u"BlinkFast").tag, slow = KeyOfTag(u"BlinkSlow").tag;
  struct Step {
    std::uint32_t advanceMs;
    int fast, slow;
    std::vector<std::uint16_t> posted;
  };
  // The tick count wraps on the way (it starts 256 ms before the wrap).
  const Step steps[] = {
      {100, 0, 0, {}},       {0, 0, 0, {}},          {399, 0, 0, {}},        {1, 1, 0, {fast}},
      {100, 1, 0, {}},       {400, 0, 1, {fast, slow}}, {500, 1, 1, {fast}},
      // A tick that comes far too late toggles each tag once, then the phase starts anew.
      {1700, 0, 0, {fast, slow}}, {499, 0, 0, {}},    {1, 1, 0, {fast}},
  };
  int number = 0;
  for (const Step& step : steps) {
    clock_.Advance(step.advanceMs);
    CVExeFireBlink();
    EXPECT_EQ(Fast(), step.fast) << "step " << number;
    EXPECT_EQ(Slow(), step.slow) << "step " << number;
    EXPECT_EQ(Changes(), step.posted) << "step " << number;
    ++number;
  }
}

// --- The project's tag list --------------------------------------------------------------

class ProjectTagList : public CoreLibProjectTest {
 protected:
  fs::path TagList() const { return projectFolder() / "Database" / "tagl.txt"; }
  // Joins all files of the folder, since a log file's name contains the date and a run may pass
  // midnight.
  std::string RunLog() const {
    std::string text;
    for (const auto& entry : fs::directory_iterator(projectFolder() / "Log"))
      text += ReadFileText(entry.path());
    return text;
  }
};

// Here the library exists before the project opens, so OpenProject itself has to load the tags.
// The faulty third line is logged and skipped, without losing the two good lines before it.
TEST_F(ProjectTagList, OpeningTheProjectLoadsItsTagList) {
  CoreLibrary library;
  WriteFileText(TagList(), "Level Real \"Tank level\"\nTank Integer[4]\nBad Float\n");
  ASSERT_TRUE(OpenProject(Wide(projectFile())));
  TagAddressKey key;
  EXPECT_EQ(DBGetVar(key, u"Tank[4]"), 1);
  EXPECT_EQ(DBGetVar(key, u"Level"), 1);
  EXPECT_EQ(DBGetVar(key, u"BlinkSlow"), 1) << "the built-in tags are there too";
  EXPECT_NE(RunLog().find("tagl.txt line 3: unknown type 'Float'"), std::string::npos);

  // A project without a tag list has the built-in tags only.
  fs::remove(TagList());
  // Opening the same project again must replace the old tags, not add to them: Level has to
  // disappear.
  ASSERT_TRUE(OpenProject(Wide(projectFile())));
  EXPECT_EQ(DBGetVar(key, u"Level"), 0);
  EXPECT_EQ(DBGetVar(key, u"Second"), 1);
  EXPECT_NE(RunLog().find("no readable tag list"), std::string::npos);
}

// The run-time's order: the project opens first, then CVInitialize makes the library.
TEST_F(ProjectTagList, CVInitializeLoadsTheOpenProjectsTagList) {
  WriteFileText(TagList(), "Level Real\n");
  // With a library already running CVInitialize would return 1 without loading anything, and the
  // test would prove nothing.
  ASSERT_EQ(CoreLibrary::Running(), nullptr);
  ASSERT_EQ(CVInitialize(), 1);
  ASSERT_NE(CoreLibrary::Running(), nullptr);
  TagAddressKey key;
  EXPECT_EQ(DBGetVar(key, u"Level"), 1);
  EXPECT_GT(CVReadInt(KeyOfTag(u"Year")), 2000) << "the clock tags are current at once";
  // Drops the library that CVInitialize made, so that the next test starts without one.
  CVTerminatingMainProcess();
  EXPECT_EQ(CoreLibrary::Running(), nullptr);
}

// --- Thread data -------------------------------------------------------------------------

TEST(CoreLibraryThreadConcurrency, FreeThreadDataReleasesAForgottenBatchLock) {
  CoreLibrary library;
  test::CapturedLog log;
  std::thread forgetful([] {
    CVDatabaseLock();
    CVDatabaseLock();
    CVFreeThreadData();
  });
  forgetful.join();
  EXPECT_TRUE(log.Has({u"CVFreeThreadData", u"2 CVDatabaseLock"}));
  CVDatabaseLock();  // would wait for ever without the release
  CVDatabaseUnlock();
  // One unlock too many: it must be logged and must leave the lock usable.
  CVDatabaseUnlock();
  EXPECT_TRUE(log.Has({u"CVDatabaseUnlock: this thread holds no CVDatabaseLock"}));
  // Locking from a second thread proves that the lock is really free. The main thread could take a
  // lock it still held itself.
  std::thread other([] {
    CVDatabaseLock();
    CVDatabaseUnlock();
  });
  other.join();
}

}  // namespace
}  // namespace zorvik
