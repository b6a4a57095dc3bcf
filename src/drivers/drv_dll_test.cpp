/*
 * Runs CDrvDLL hosts against small test driver libraries and checks what the driver was asked to
 * do, what the log says and what the host reports. A test sets a library's behaviour through its
 * configuration before it builds the host, because the constructor already opens the driver, and
 * reads the calls back from the library's journal. The first fixture covers loading, binding and
 * opening; the second keeps one opened host and gives its worker items. For those, a host is
 * reserved with Acquire, then RunWork waits for the item, while StartWork returns at once and
 * leaves the waiting to WaitForFinishWork.
 */
#include "drivers/drv_dll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "drivers/drv_test_support.h"
#include "platform/win/clock.h"
#include "platform/win/corcomm_module.h"
#include "platform/win/event.h"
#include "platform/win/wait.h"
#include "platform/win/window.h"
#include "testing/eventually.h"

namespace zorvik {
namespace {

using test::CallItem;
using test::TestDriverHandle;
using test::TestDriverPath;
using test::TestHostTask;

// Holds no host of its own: these tests need to choose the library and its configuration before a
// constructor runs.
class DrvDLLBindingConcurrency : public test::DriverProjectTest {};

// A read start with no lines: enough to reach the driver on the worker.
CallItem ReadStartItem() {
  return CallItem([](CDrvDLL& host) {
    std::int32_t status = 0;
    host.EntryPoints().QDrvReadGroupStart(u"", u"", nullptr, 0, &status);
    return status;
  });
}

// One row of the binding table. Code 0 stands for an opened host, and IsOpen is expected to be
// true for exactly those rows.
struct BindingCase {
  const char* variant;
  TestDriverConfig config;
  std::int32_t code;
  const char* journal;  // the driver's calls up to the end of its worker
};

// An open that does not come back is given up once the task stops; while its thread is
// inside the library, a new host of the same file opens a private copy, never that instance.
TEST_F(DrvDLLBindingConcurrency, AHungOpenIsGivenUpAndTheNextHostOfItsFileOpensAPrivateCopy) {
  struct StoppingTask : TestHostTask {
    // Read by the waiting host while the stopper thread writes it, hence the atomic.
    bool StopRequested() const override { return stop.load(); }
    std::atomic<bool> stop{false};
  };
  const std::u16string path = TestDriverPath("td_full");
  TestDriverHandle driver("td_full");
  TestDriverConfig hang;
  // A port open that returns 0 counts as failed, so the host goes on to QDrvOpen, where the hang
  // is. With a successful port open QDrvOpen would not be called and the stopper would wait
  // forever.
  hang.portOpenResult = 0;
  hang.hangInOpen = true;
  driver.Configure(hang);
  StoppingTask task;
  // Has to run before the constructor, which blocks this thread until the open is given up.
  // Waiting for the journal entry makes sure the stop arrives during QDrvOpen and not before it.
  std::thread stopper([&] {
    while (driver.Journal().find("QDrvOpen;") == std::string::npos) SleepFor(1);
    task.stop = true;
  });
  auto* host = new CDrvDLL(path, &task, false);
  stopper.join();
  EXPECT_EQ(host->ErrorCode(), CDrvDLL::kOpenTimedOut);
  EXPECT_NE(LogText().find("Driver 'TEST': QDrvOpen of '" + Utf16ToUtf8(path) +
                           "' had not answered when the task was stopped"),
            std::string::npos)
      << LogText();
  CDrvDLL::Release(host);  // at once: the constructor waited already
  EXPECT_TRUE(ThreadLeftInLibrary(path));

  TestHostTask other;
  // Empties the first instance's journal, so that anything found there later must come from the
  // second host.
  driver.ClearJournal();
  CDrvDLL::Ptr next(new CDrvDLL(path, &other, false));
  EXPECT_EQ(next->ErrorCode(), 0);  // the copy's own globals: its port open succeeds
  const std::u16string copy = next->LoadedFile();
  EXPECT_NE(copy, path);
  EXPECT_TRUE(std::filesystem::exists(Utf16ToUtf8(copy)));
  // The handle still talks to the instance loaded from the original path, which is also why the
  // hang configured there did not reach the second host.
  EXPECT_EQ(driver.Journal(), "") << "the instance the open is still in saw nothing";
  next.reset();
  EXPECT_FALSE(std::filesystem::exists(Utf16ToUtf8(copy)));

  // Lets the hung QDrvOpen return. The abandoned worker can then close the driver and leave the
  // library, which the checks below wait for.
  driver.LetGo();
  test::Eventually([&] { return !ThreadLeftInLibrary(path); });
  EXPECT_FALSE(ThreadLeftInLibrary(path)) << "the worker came back, closed its driver and ended";
  EXPECT_NE(driver.Journal().find("QDrvClose;"), std::string::npos);
}

TEST_F(DrvDLLBindingConcurrency, CodesAndOpenOrderPerDriver) {
  TestDriverConfig portFails;
  portFails.portOpenResult = 0;
  TestDriverConfig bothFail;
  bothFail.portOpenResult = 0;
  bothFail.openResult = 0;
  TestDriverConfig parametersFail;
  // A nonzero load status stops the open; this 5 is expected again from Result(), while
  // ErrorCode() is 12.
  parametersFail.loadStatus = 5;
  // Codes 5 to 11 come with an empty journal: a missing entry point is noticed before the driver
  // is called at all. The rows for td_full show the fallback: the port open is tried first,
  // QDrvOpen only after it returned 0, and code 12 follows when both return 0.
  const BindingCase cases[] = {
      {"td_full", {}, 0,
       "QDrvLoadCommunicationParameters;QDrvPortOpen;QDrvSetDriverTaskInterface;QDrvSetAlarmEventInterface;"
       "QDrvClose;"},
      {"td_full", portFails, 0,
       "QDrvLoadCommunicationParameters;QDrvPortOpen;QDrvOpen;QDrvSetDriverTaskInterface;"
       "QDrvSetAlarmEventInterface;QDrvClose;"},
      // No close for a driver that never opened.
      {"td_full", bothFail, 12,
       "QDrvLoadCommunicationParameters;QDrvPortOpen;QDrvOpen;QDrvSetDriverTaskInterface;"
       "QDrvSetAlarmEventInterface;"},
      // A parameters status ends the open before any open form.
      {"td_full", parametersFail, 12,
       "QDrvLoadCommunicationParameters;QDrvSetDriverTaskInterface;QDrvSetAlarmEventInterface;"},
      {"td_no_open", {}, 5, ""},
      {"td_no_close", {}, 6, ""},
      {"td_no_readstart", {}, 7, ""},
      {"td_ex2_only", {}, 7, ""},
      {"td_no_readfinish", {}, 8, ""},
      {"td_group_no_finish", {}, 9, ""},
      {"td_no_writeitemstart", {}, 10, ""},
      {"td_no_writeitemfinish", {}, 11, ""},
      {"td_with_groups", {}, 0, "QDrvOpen;QDrvClose;"},
      // Only the multibyte open forms: opened through them, in order.
      {"td_a_open", {}, 0, "QDrvPortOpenA;QDrvClose;"},
      {"td_a_open", portFails, 0, "QDrvPortOpenA;QDrvOpenA;QDrvClose;"},
  };
  for (const BindingCase& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + " expecting code " + std::to_string(c.code));
    TestDriverHandle driver(c.variant);
    driver.Configure(c.config);
    // Several rows use the same library, so calls from an earlier row must not count for this one.
    driver.ClearJournal();
    TestHostTask task;
    CDrvDLL::Ptr host(new CDrvDLL(TestDriverPath(c.variant), &task, false));
    EXPECT_EQ(host->ErrorCode(), c.code);
    EXPECT_EQ(host->IsOpen(), c.code == 0);
    // Code 12 covers two cases, a failed open and a refused parameter load. Only the second has a
    // driver status to compare.
    if (c.code == 12 && c.config.loadStatus) {
      EXPECT_EQ(host->Result(), c.config.loadStatus);
    }
    // The close is made as the host goes away, so the journal is complete only after this.
    host.reset();
    EXPECT_EQ(driver.Journal(), c.journal);
  }
}

TEST_F(DrvDLLBindingConcurrency, OpenKeepsTheDriverTextAndTheTaskSettings) {
  TestDriverHandle driver("td_full");
  driver.Configure({});
  TestHostTask task;
  CDrvDLL::Ptr host(new CDrvDLL(TestDriverPath("td_full"), &task, false));
  ASSERT_EQ(host->ErrorCode(), 0);
  EXPECT_EQ(host->GetDriverInformationText(), u"Test driver (port)");
  EXPECT_EQ(host->Result(), 0);  // the port open saw the task's baud rate
  // Checked before the next host is built, since that one gets the same task and could raise the
  // count.
  EXPECT_EQ(task.priorityCalls.load(), 1);

  TestDriverHandle multibyte("td_a_open");
  multibyte.Configure({});
  CDrvDLL::Ptr hostA(new CDrvDLL(TestDriverPath("td_a_open"), &task, false));
  // The accented letter shows that the multibyte text was converted properly; plain ASCII would
  // pass even with a wrong conversion.
  EXPECT_EQ(hostA->GetDriverInformationText(), u"Test driver \u00e9 (A)");
}

// A family is the set of forms of one driver function, such as the wide and the multibyte one. Its
// own flag is true if the driver exports at least one form, and then the forms it lacks stay null.
// If it exports none, a built-in function takes the place, so callers can call it without a check.
// Write groups are the exception here and stay null.
TEST_F(DrvDLLBindingConcurrency, DefaultsStandInOnlyForWholeFamilies) {
  TestDriverHandle driver("td_full");
  driver.Configure({});
  TestHostTask task;
  CDrvDLL::Ptr host(new CDrvDLL(TestDriverPath("td_full"), &task, false));
  const DrvEntryPoints& e = host->EntryPoints();
  // Only the multibyte form of the connection check: kept, no default beside it.
  EXPECT_TRUE(e.ownIsGroupConnected);
  EXPECT_NE(e.QDrvIsGroupConnectedA, nullptr);
  EXPECT_EQ(e.QDrvIsGroupConnected, nullptr);
  // Families left out get their built-in stand-ins.
  EXPECT_FALSE(e.ownGetType);
  ASSERT_NE(e.QDrvGetType, nullptr);
  EXPECT_EQ(e.QDrvGetType(u"", u"anything"), kDrvTypeInteger);
  EXPECT_FALSE(e.ownOnIdle);
  ASSERT_NE(e.QDrvOnIdle, nullptr);
  EXPECT_FALSE(e.ownExecuteMessage);
  EXPECT_EQ(e.QDrvExecuteMessage(1100, 1, 2), 0);
  EXPECT_FALSE(e.ownUnsolicitedRead);
  std::int32_t status = 0;
  EXPECT_EQ(e.QDrvProcessUnsolicitedReadMessageExt(0, u"", nullptr, nullptr, nullptr, nullptr, 0, &status), 0);
  EXPECT_EQ(status, -1);
  status = 0;
  EXPECT_EQ(e.QDrvProcessUnsolicitedWriteMessageExt(0, u"", nullptr, nullptr, nullptr, 0, &status), 0);
  EXPECT_EQ(status, -1);
  EXPECT_FALSE(e.ownResetGroup);
  EXPECT_NE(e.QDrvResetGroup, nullptr);
  // No write-group entries at all: nothing stands in, the driver still loads.
  EXPECT_FALSE(e.HasWriteGroupStart());
  EXPECT_EQ(e.QDrvWriteGroupFinish, nullptr);

  TestHostTask noConnectionCheck;
  CDrvDLL::Ptr plain(new CDrvDLL(TestDriverPath("td_with_groups"), &noConnectionCheck, false));
  EXPECT_FALSE(plain->EntryPoints().ownIsGroupConnected);
  EXPECT_EQ(plain->EntryPoints().QDrvIsGroupConnected(u"", u""), 1);
}

TEST_F(DrvDLLBindingConcurrency, BadLibrariesAreReportedAndTheHostStaysUsable) {
  TestHostTask task;
  const std::u16string missing = Wide(projectFolder() / "Drv" / "NOPE.DLL");
  CDrvDLL::Ptr host(new CDrvDLL(missing, &task, false));
  EXPECT_EQ(host->ErrorCode(), CDrvDLL::kNotLoaded);
  EXPECT_FALSE(host->IsOpen());
  EXPECT_NE(LogText().find(Utf16ToUtf8(missing)), std::string::npos) << LogText();

  // A driver that throws in its open: the guard's text, a closed host, and the worker lives on.
  TestDriverHandle driver("td_full");
  TestDriverConfig throwing;
  throwing.throwInOpen = true;
  driver.Configure(throwing);
  CDrvDLL::Ptr thrower(new CDrvDLL(TestDriverPath("td_full"), &task, false));
  EXPECT_EQ(thrower->ErrorCode(), CDrvDLL::kOpenFailed);
  EXPECT_NE(LogText().find("Exception in Driver 'TEST' :: DrvOpen"), std::string::npos);
}

TEST_F(DrvDLLBindingConcurrency, StandardDriversBindTheModemLibrary) {
  // The record of modem calls outlives a single host, so each half of the test starts by emptying
  // it.
  ClearCorcommCalls();
  TestDriverHandle driver("td_full");
  driver.Configure({});
  TestHostTask task;
  task.standardDriver = true;
  CDrvDLL::Ptr host(new CDrvDLL(TestDriverPath("td_full"), &task, false));
  ASSERT_EQ(host->ErrorCode(), 0);
  ASSERT_NE(host->ModemEntries().SCDialOut, nullptr);
  host->ModemEntries().SCDialOut(0);
  // Releasing the host adds SCCleanUp, so the calls are read only afterwards. The expected order
  // is connection info at binding, the dial made above, then the clean-up.
  host.reset();
  const std::vector<CorcommCall> calls = CorcommCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].entry, "SCSetConnInfo");
  EXPECT_EQ(calls[0].connectionKind, 1u);
  EXPECT_EQ(calls[0].taskId, 7);
  EXPECT_EQ(calls[1].entry, "SCDialOut");
  EXPECT_EQ(calls[2].entry, "SCCleanUp");

  ClearCorcommCalls();
  task.standardDriver = false;
  // For a task that is not a standard driver the modem table stays empty, and neither opening nor
  // releasing the host makes a modem call.
  CDrvDLL::Ptr other(new CDrvDLL(TestDriverPath("td_full"), &task, false));
  EXPECT_EQ(other->ModemEntries().SCDialOut, nullptr);
  other.reset();
  EXPECT_TRUE(CorcommCalls().empty());
}

// Gives each test an opened td_full host with a default configuration. Tests may change the
// configuration later, and the driver follows it on its next calls.
class DrvDLLHostConcurrency : public test::DriverProjectTest {
 protected:
  void SetUp() override {
    test::DriverProjectTest::SetUp();
    driver_ = std::make_unique<TestDriverHandle>("td_full");
    driver_->Configure({});
    host_.reset(new CDrvDLL(TestDriverPath("td_full"), &task_, false));
    ASSERT_EQ(host_->ErrorCode(), 0);
  }
  void TearDown() override {
    // Comes first so that a call a test left hanging can return; otherwise releasing the host
    // would meet a worker still stuck in the driver.
    driver_->LetGo();
    host_.reset();
    driver_.reset();
    test::DriverProjectTest::TearDown();
  }

  // Declared before the host, which keeps a pointer to it, so the task is destroyed after the
  // host.
  TestHostTask task_;
  std::unique_ptr<TestDriverHandle> driver_;
  CDrvDLL::Ptr host_;
};

TEST_F(DrvDLLHostConcurrency, OneItemAtATime) {
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  CallItem item([&](CDrvDLL&) {
    // The increment yields 1 for an item running alone. If a second one started before the first
    // had finished, it would get 2 and be counted as an overlap.
    if (++running > 1) ++overlaps;
    // Stretches the item so that an overlap would have time to show.
    SleepFor(1);
    --running;
    return 0;
  });
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(host_->Acquire(60000));
    ASSERT_TRUE(host_->RunWork(item));
    // The item reports done before its worker frees the host, a moment later.
    test::Eventually([&] { return !host_->IsBusy(); });
    EXPECT_FALSE(host_->IsBusy());
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GE(test::g_freeStringCalls.load(), 20);  // after every item
}

TEST_F(DrvDLLHostConcurrency, AcquireAndWaitFollowBusy) {
  // Without an item there is nothing to wait for, even while reserved.
  ASSERT_TRUE(host_->Acquire(0));
  // The -1 tells this case apart from a finished item, which gives 0, and from a timeout, which
  // gives 258.
  EXPECT_EQ(host_->WaitForFinishWork(0), -1);
  // A busy host refuses a reservation without sleeping.
  ManualClock clock(100);
  {
    ScopedClock installed(clock);
    EXPECT_FALSE(host_->Acquire(0));
    EXPECT_FALSE(host_->TryReserve());
  }
  // No item was started on this reservation, so no worker will clear it and it has to be given
  // back by hand.
  host_->ClearBusy();

  // An item that runs on: 258 with busy still set, once the tick has moved on.
  TestDriverConfig hang;
  hang.hangInRead = true;
  driver_->Configure(hang);
  CallItem read = ReadStartItem();
  ASSERT_TRUE(host_->Acquire(0));
  // RunWork would not return here, because the driver call hangs until LetGo.
  ASSERT_TRUE(host_->StartWork(read));
  const std::uint32_t start = TickCount();
  EXPECT_EQ(host_->WaitForFinishWork(0), CDrvDLL::kWaitTimeout);
  // Even a wait of 0 lasts until the tick has changed. The unsigned difference also holds when the
  // counter wraps: from 0xFFFFFFFF to 0 it is 1.
  EXPECT_GE(TickCount() - start, 1u);
  EXPECT_TRUE(host_->IsBusy());
  driver_->LetGo();
  EXPECT_EQ(host_->WaitForFinishWork(CDrvDLL::kTimeoutInfinite), 0);
  // Busy 0 already: at once.
  while (host_->IsBusy()) SleepFor(1);
  EXPECT_EQ(host_->WaitForFinishWork(0), 0);
}

TEST_F(DrvDLLHostConcurrency, AThrowingDriverCallIsGuardedAndWorkGoesOn) {
  TestDriverConfig throwing;
  throwing.throwInRead = true;
  driver_->Configure(throwing);
  CallItem read = ReadStartItem();
  ASSERT_TRUE(host_->Acquire(0));
  EXPECT_TRUE(host_->RunWork(read));  // busy cleared by the guard
  EXPECT_NE(LogText().find("Exception in Driver 'TEST' ::DoWork"), std::string::npos);
  // The same item is run again on the same host, which shows that its worker survived the
  // exception and that the reservation was free again.
  driver_->Configure({});
  ASSERT_TRUE(host_->Acquire(0));
  EXPECT_TRUE(host_->RunWork(read));
  EXPECT_EQ(host_->Result(), 0);
}

TEST_F(DrvDLLHostConcurrency, EventNamesAreUniquePerHost) {
  TestHostTask task;
  // A second host of the same file, alive at the same time, so names built from the path alone
  // would collide.
  CDrvDLL::Ptr second(new CDrvDLL(TestDriverPath("td_full"), &task, false));
  std::set<std::u16string> names;
  for (CDrvDLL* host : {host_.get(), second.get()})
    for (auto kind : {u"InitializeEvent", u"WorkEvent", u"FinalizeEvent"}) {
      const std::u16string name = host->EventName(kind);
      EXPECT_EQ(name.find(u"DrvDLL_"), 0u);
      EXPECT_NE(Event::OpenNamed(name), nullptr);
      names.insert(name);
    }
  // Two hosts with three events each; a shared name would make the set smaller than 6.
  EXPECT_EQ(names.size(), 6u);
  EXPECT_NE(host_->WorkerThreadId(), second->WorkerThreadId());
}

TEST_F(DrvDLLHostConcurrency, DriverRangeMessagesOfTheWorkerReachTheDriverWindow) {
  // The class may already be registered in this process, for instance when the test is repeated.
  ASSERT_TRUE(WindowClass::IsRegistered(u"ZorvikTestDriverWnd") || WindowClass::Register(u"ZorvikTestDriverWnd"));
  std::vector<std::uint32_t> received;
  auto window = Window::Create(u"ZorvikTestDriverWnd", u"",
                               [&](Window&, std::uint32_t message, std::uintptr_t, std::intptr_t) -> std::intptr_t {
                                 // Leaves out the system messages a window receives anyway, such
                                 // as those sent during its creation.
                                 if (message >= WM_USER) received.push_back(message);
                                 return 0;
                               });
  ASSERT_NE(window, nullptr);
  TestHostTask task;
  task.window = window->Handle();
  CDrvDLL::Ptr host(new CDrvDLL(TestDriverPath("td_full"), &task, false));
  // The item runs on the worker, so the current thread id is the worker's and the messages land in
  // its own queue. The values sit on both sides of the range limits: 1024 and 1324 are the first
  // and last to be forwarded, 1023 and 1325 lie just outside.
  CallItem post([](CDrvDLL&) {
    for (std::uint32_t message : {1023u, 1024u, 1324u, 1325u})
      ZorvikPostThreadMessage(ZorvikCurrentThreadId(), message, 0, 0);
    return 0;
  });
  ASSERT_TRUE(host->Acquire(0));
  ASSERT_TRUE(host->RunWork(post));
  // This thread created the window, so forwarded messages are delivered only while it pumps.
  test::Eventually([&] {
    PumpAllMessages();
    return received.size() >= 2;
  });
  // One more round after both have arrived, so that an extra message such as 1325 would still be
  // caught.
  PumpAllMessages();
  EXPECT_EQ(received, (std::vector<std::uint32_t>{1024, 1324}));
  // The host forwards to the window, so it goes first.
  host.reset();
  window->Destroy();
}

TEST_F(DrvDLLHostConcurrency, AHungDriverIsAbandonedAndItsCopyGoesWhenItReturns) {
  const std::u16string copy = MakeDriverTemporaryCopy(TestDriverPath("td_full"), u"TEST");
  ASSERT_FALSE(copy.empty());
  const std::filesystem::path copyPath(Utf16ToUtf8(copy));
  // The copy lies in a folder of its own that only the owner can enter, read or change.
  EXPECT_EQ(std::filesystem::status(copyPath.parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // Loading the same file again yields the instance the host will use, so the test can configure
  // it and read its journal. This extra reference also keeps the library loaded after the worker
  // has left it.
  void* own = dlopen(Utf16ToUtf8(copy).c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(own, nullptr);
  TestDriverConfig hang;
  hang.hangInRead = true;
  reinterpret_cast<decltype(TestDriverConfigure)*>(dlsym(own, "TestDriverConfigure"))(&hang);

  TestHostTask task;
  // The last argument is true for a temporary copy, which the host then removes when it is done
  // with the library. Tests that pass the original library use false.
  auto* host = new CDrvDLL(copy, &task, true);
  ASSERT_EQ(host->ErrorCode(), 0);
  CallItem read = ReadStartItem();
  ASSERT_TRUE(host->Acquire(0));
  ASSERT_TRUE(host->StartWork(read));
  // Waits until the worker is really inside the hanging call; a release before that could end
  // normally and prove nothing.
  auto journal = reinterpret_cast<decltype(TestDriverJournal)*>(dlsym(own, "TestDriverJournal"));
  while (std::string(journal()).find("QDrvReadGroupStart") == std::string::npos) SleepFor(1);
  // The pointer must not be used after this, even though the worker is still running.
  CDrvDLL::Release(host, 50);  // returns although the driver hangs
  EXPECT_NE(LogText().find("did not answer"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(copyPath));  // still loaded by the worker
  reinterpret_cast<decltype(TestDriverLetGo)*>(dlsym(own, "TestDriverLetGo"))();
  // The file goes first, then its folder: wait for the folder.
  test::Eventually([&] { return !std::filesystem::exists(copyPath.parent_path()); });
  EXPECT_FALSE(std::filesystem::exists(copyPath));
  EXPECT_FALSE(std::filesystem::exists(copyPath.parent_path()));
  // The worker closed its driver on the way out (the journal's lock orders that before here).
  EXPECT_NE(std::string(journal()).find("QDrvClose;"), std::string::npos);
  // Comes last because the journal function lives in this library.
  dlclose(own);
}

// Each copy of a library is loaded on its own, with globals of its own.
TEST_F(DrvDLLHostConcurrency, TemporaryCopiesKeepSeparateGlobals) {
  const std::u16string copy = MakeDriverTemporaryCopy(TestDriverPath("td_full"), u"TEST");
  ASSERT_FALSE(copy.empty());
  TestHostTask task;
  CDrvDLL::Ptr second(new CDrvDLL(copy, &task, true));
  ASSERT_EQ(second->ErrorCode(), 0);
  // The fixture's host has already opened this instance, so its opening calls are dropped first.
  driver_->ClearJournal();
  CallItem read = ReadStartItem();
  ASSERT_TRUE(second->Acquire(0));
  ASSERT_TRUE(second->RunWork(read));
  EXPECT_EQ(driver_->Journal(), "");  // the first instance saw nothing
  ASSERT_TRUE(host_->Acquire(0));
  ASSERT_TRUE(host_->RunWork(read));
  // The counterpart to the empty journal above: it shows that the handle does see this instance's
  // calls, and that exactly one read start was made.
  EXPECT_EQ(driver_->Journal(), "QDrvReadGroupStart;");
  second.reset();
  // The copy must be gone as soon as the release returns, since no call was hanging.
  EXPECT_FALSE(std::filesystem::exists(Utf16ToUtf8(copy)));
}

}  // namespace
}  // namespace zorvik
