// The task's messages: changed tags written to their items, group set-up again, group state,
// refresh and the index checks, against the fake server and without one.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "opc/da/opc_client_fake_server_fixture.h"
#include "platform/win/locale_info.h"

namespace zorvik {
namespace {

// The user's decimal separator for one test.
class ScopedDecimalSeparator {
 public:
  explicit ScopedDecimalSeparator(std::u16string separator) { SetUserLocaleOverride(std::move(separator), u""); }
  ~ScopedDecimalSeparator() { SetUserLocaleOverride(u"", u""); }
  ScopedDecimalSeparator(const ScopedDecimalSeparator&) = delete;
  ScopedDecimalSeparator& operator=(const ScopedDecimalSeparator&) = delete;
};

// Fills each row up to five cells with "0": {"Level", "Dev.AsI4"} becomes Level, Dev.AsI4, 0, 0,
// 0. A row given with more than five cells would be cut to five.
OpcSheetSpec RowsSheet(std::vector<std::vector<std::string>> rows) {
  OpcSheetSpec spec;
  spec.rows = std::move(rows);
  for (auto& row : spec.rows) row.resize(5, "0");
  return spec;
}

class OpcClientMessagesConcurrency : public OpcClientFakeServerTest {
 protected:
  std::size_t Writes() const { return Calls("IOPCSyncIO::Write").size(); }
};

TEST_F(OpcClientMessagesConcurrency, ChangedTagsReachTheirItemsInTheItemsType) {
  const ScopedDecimalSeparator comma(u",");
  FakeDaServer& fake = Fake({}, {{u"Dev.AsI4", VT_I4, u"0"},
                                 {u"Dev.AsR8", VT_R8, u"0"},
                                 {u"Dev.Flag", VT_BOOL, u"0"},
                                 {u"Dev.Empty", VT_EMPTY, u""},
                                 {u"Dev.Number", VT_R8, u"0"},
                                 {u"Dev.Value1", VT_I4, u"41"},
                                 {u"Dev.Rate", VT_I4, u"0"}});
  // The row order fixes the item indexes: Value1 is the sixth row, so it is item 5 in the tables
  // and item 6 in the log.
  Sheet(1, RowsSheet({{"Level", "Dev.AsI4"},
                      {"Value2", "Dev.AsR8"},
                      {"Flag", "Dev.Flag"},
                      {"Value3", "Dev.Empty"},
                      {"Suffix", "Dev.Number"},
                      {"Value1", "Dev.Value1"}}));
  OpcSheetSpec readAround = RowsSheet({{"Rate", "Dev.Rate"}});
  readAround.readBeforeWrite = "1";
  readAround.readAfterWrite = "1";
  Sheet(2, readAround);
  RecordingTask& task = StartConnected();

  struct Case {
    const char* what;
    std::function<void()> change;
    const char16_t* itemId;
    std::optional<std::u16string> stored;  // none: nothing written
    VARTYPE writtenType;
    std::string logged;
    int status;  // -1: not checked
  };
  // The order counts. The third case leaves Flag at -1 with type VT_BOOL, and the last one expects
  // just that after its write fails. The invalid handle stays on Value1's item, so no later case
  // can expect a write of that tag.
  const Case cases[] = {
      {"a Real to VT_I4 is cut at the user's separator", [] { SetText(u"Level", u"12.5"); }, u"Dev.AsI4", u"12", VT_I4,
       "OPCClient: Writing tag: Level, value: 12,5", -1},
      {"a Real to VT_R8 keeps its fraction", [] { SetText(u"Value2", u"12.5"); }, u"Dev.AsR8", u"12,5", VT_R8,
       "OPCClient: Write command Ok!", -1},
      {"a Boolean 1 goes through the integer to VARIANT_TRUE", [] { SetInt(u"Flag", 1); }, u"Dev.Flag", u"-1",
       VT_BOOL, "OPCClient: Writing tag: Flag", -1},
      {"a VT_EMPTY item receives the text", [] { SetText(u"Value3", u"hello"); }, u"Dev.Empty", u"hello", VT_BSTR,
       "OPCClient: Writing tag: Value3, value: hello", -1},
      {"letters to VT_R8 are not written", [] { SetText(u"Suffix", u"abc"); }, u"Dev.Number", std::nullopt, VT_EMPTY,
       "OPCClient: Writing tag: Suffix, value: abc - Error Converting Data Type", -1},
      {"the task's own change is an echo", [&] { CVWriteInt(Key(u"Value1"), 77, task.GetTaskId()); }, u"Dev.Value1",
       std::nullopt, VT_EMPTY, "", -1},
      {"an item error reaches the status tag",
       [&] {
         // A handle the server does not know draws OPC_E_INVALIDHANDLE for this item, and Status
         // has to receive that very code as a signed integer.
         task.Item(0, 5).hServer = 999;
         SetInt(u"Value1", 3);
       },
       u"Dev.Value1", std::nullopt, VT_EMPTY, "OPCClient: Error writing group 1, item 6",
       static_cast<int>(OPC_E_INVALIDHANDLE)},
      {"a failing write reaches the status tag",
       [&] {
         FakeDaScript script;
         script.writeFailure = MakeHresult(0x80004005u);
         fake.SetScript(script);
         SetInt(u"Flag", 0);
       },
       u"Dev.Flag", u"-1", VT_BOOL, "OPCClient: Error writing group 1, item 3", static_cast<int>(MakeHresult(0x80004005u))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A code left by the case before could otherwise pass for the result of this one.
    SetInt(u"Status", 0);
    const std::size_t writes = Writes();
    const std::u16string before = fake.Item(c.itemId).value;
    c.change();
    task.TaskMain();
    const test::FakeDaItem item = fake.Item(c.itemId);
    EXPECT_EQ(item.value, c.stored.value_or(before));
    EXPECT_EQ(item.writtenType, c.writtenType);
    if (!c.logged.empty()) {
      EXPECT_TRUE(LogHas(c.logged)) << c.logged;
    }
    if (c.status != -1) {
      EXPECT_EQ(Int(u"Status"), c.status);
    }
    // A case that expects an error code may have called Write and still stored nothing, so the
    // count has to stand still only where no code is expected.
    if (!c.stored && c.status == -1) {
      EXPECT_EQ(Writes(), writes);
    }
  }
  fake.SetScript({});

  // Read before and after the write, in that order, when the group asks.
  const std::size_t calls = fake.CallLog().size();
  SetInt(u"Rate", 9);
  task.TaskMain();
  std::vector<std::string> io;
  const std::vector<std::string> log = fake.CallLog();
  // Start-up and the cases have made calls too; from this position on the log holds those of the
  // last cycle alone.
  for (std::size_t at = calls; at < log.size(); ++at)
    if (log[at].starts_with("IOPCSyncIO::")) io.push_back(log[at]);
  EXPECT_EQ(io, (std::vector<std::string>{"IOPCSyncIO::Read", "IOPCSyncIO::Write", "IOPCSyncIO::Read"}));
  EXPECT_EQ(fake.Item(u"Dev.Rate").value, u"9");
  // The item held 0 until now, so a 9 on both sides shows that the old value taken by the first
  // read did not win over the change.
  EXPECT_EQ(Int(u"Rate"), 9);
}

// The first half checks that queued changes keep their own values; the second hands TaskProc
// records that it has to drop without a write. The two writes and the value 6 from the first half
// are what every case of the second is measured against.
TEST_F(OpcClientMessagesConcurrency, AWriteStateCarriesTheValueOfItsChangeAndIsFreedWhenIgnored) {
  Setting(u"Options", u"DriverAndOPC", u"1");
  FakeDaServer& fake = Fake();
  OpcSheetSpec spec = OneItemPerType();
  spec.disable = "Band";
  Sheet(1, spec);
  RecordingTask& task = StartConnected();
  // An invalid item is one of the ignored cases below, so without this check the others could pass
  // for the wrong reason.
  ASSERT_TRUE(task.Item(0, 0).valid);

  // Each change posts the value it made, however the tag changes after it.
  SetInt(u"Value1", 5);
  // Two changes before one cycle: the write of 5 must still be made although the tag reads 6 by
  // then, and the item must end at 6.
  SetInt(u"Value1", 6);
  task.TaskMain();
  EXPECT_TRUE(LogHas("OPCClient: Writing tag: Value1, value: 5"));
  EXPECT_TRUE(LogHas("OPCClient: Writing tag: Value1, value: 6"));
  EXPECT_EQ(fake.Item(u"Dev.Value1").value, u"6");
  const std::size_t writes = Calls("IOPCSyncIO::Write").size();
  EXPECT_EQ(writes, 2u);

  // The record is given away: TaskProc has to delete it, whatever the case. The identity packs the
  // group low and the item high, so group 0 and item 4 give 4 << 16 = 262144. The value 99 differs
  // from the 6 in the item, so a write made by mistake would show.
  const auto block = [](int g, int i, std::int32_t type) {
    auto* record = new WriteStateRecord;
    record->value.type = type;
    record->value.value.integer = 99;
    record->identity = OpcClientHandle(g, i);
    return reinterpret_cast<std::intptr_t>(record);
  };
  struct Case {
    const char* what;
    std::function<void()> before;
    std::intptr_t sender;
    std::function<std::intptr_t()> lParam;
    std::function<void()> after;
  };
  const int integer = static_cast<int>(TagType::Integer);
  // The disabled and the refused case undo their change, or the cases after them would be ignored
  // for the wrong reason. The teardown is not undone, so it has to come last.
  const Case cases[] = {
      {"no block", [] {}, -1, [] { return std::intptr_t{0}; }, [] {}},
      {"a group past the tables", [] {}, -1, [&] { return block(7, 0, integer); }, [] {}},
      {"an item past its group", [] {}, -1, [&] { return block(0, 4, integer); }, [] {}},
      {"no value", [] {}, -1, [&] { return block(0, 0, kNoValue); }, [] {}},
      {"the task's own change", [] {}, task.GetTaskId(), [&] { return block(0, 0, integer); }, [] {}},
      {"a disabled group", [] { CVWriteDouble(Key(u"Band"), 1, -1); }, -1, [&] { return block(0, 0, integer); },
       [] { CVWriteDouble(Key(u"Band"), 0, -1); }},
      {"an item the server refused", [&] { task.Item(0, 0).valid = false; }, -1,
       [&] { return block(0, 0, integer); }, [&] { task.Item(0, 0).valid = true; }},
      {"a group torn down", [&] { task.ExitSheet(0); }, -1, [&] { return block(0, 0, integer); }, [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    // Freed on every path: LeakSanitizer reports a copy left behind.
    task.TaskProc(c.sender, UM_OPC_WRITE_ITEM_STATE, 0, c.lParam());
    c.after();
    EXPECT_EQ(Calls("IOPCSyncIO::Write").size(), writes);
    EXPECT_EQ(fake.Item(u"Dev.Value1").value, u"6");
  }
}

// The steps build on each other: the 250 ms the server gives first is the rate that needs no call
// later, and the group made inactive stays so to the end.
TEST_F(OpcClientMessagesConcurrency, StateRefreshAndRowMessagesOnAConnectedGroup) {
  FakeDaServer& fake = Fake();
  OpcSheetSpec spec = OneItemPerType();
  spec.updateRate = "Rate";
  Sheet(1, spec);
  SetInt(u"Rate", 500);
  RecordingTask& task = StartConnected();

  // The server revises the rate the worksheet asks for.
  FakeDaScript revising;
  revising.revisedRate = 250;
  fake.SetScript(revising);
  SetInt(u"Rate", 100);
  task.TaskMain();
  EXPECT_TRUE(LogHas("OPCClient: Warning: tried 100 ms as update rate, but server returned 250 ms (group 1)."));
  fake.SetScript({});
  // The state asked for is the state the group has: no SetState.
  SetInt(u"Rate", 250);
  const std::size_t setStates = Calls("IOPCGroupStateMgt::SetState").size();
  task.TaskMain();
  EXPECT_EQ(Calls("IOPCGroupStateMgt::SetState").size(), setStates);

  // A refresh: its reply comes during the call and is taken.
  fake.SetValue(u"Dev.Value1", u"64");
  task.TaskProc(-1, UM_OPC_REFRESH_GROUP, 0, 0);
  EXPECT_EQ(Int(u"Value1"), 64);
  EXPECT_TRUE(LogHas("OPCClient: Refresh command Ok"));
  EXPECT_EQ(task.Group(0).refreshTransaction, 0u);
  EXPECT_EQ(Calls("IOPCAsyncIO2::Refresh2").size(), 1u);
  // The server refuses a refresh of an inactive group.
  int inactive = 0;
  std::uint32_t revised = 0;
  // Only the active flag is passed. By the OPC rules a null pointer leaves its setting as it is,
  // while the place for the revised rate must be given.
  ASSERT_EQ(task.Group(0).pGroupStateMgt->SetState(nullptr, &revised, &inactive, nullptr, nullptr, nullptr, nullptr),
            kSOk);
  task.TaskProc(-1, UM_OPC_REFRESH_GROUP, 0, 0);
  EXPECT_EQ(Int(u"Status"), static_cast<int>(kEFail));
  EXPECT_TRUE(LogHas("OPCClient: Error refresh group 1"));
  // A refused refresh must not leave a transaction behind, because no reply will come to clear it.
  EXPECT_EQ(task.Group(0).refreshTransaction, 0u);

  // A row past the worksheet is reported by the cycle's guard; the next message still runs.
  TaskMessage message;
  // Row 4 lies past the last row of this worksheet. Both messages are queued because the guard is
  // in the cycle: TaskProc called directly would let the exception out.
  CVMakeMessage(message, task.GetTaskId(), UM_OPC_ITEM_NAME_CHANGED, 0, 4, 999, 0);
  CVGenerateMessage(message, -1);
  CVMakeMessage(message, task.GetTaskId(), UM_OPC_REFRESH_GROUP, 0, 0, 999, 0);
  CVGenerateMessage(message, -1);
  task.TaskMain();
  EXPECT_TRUE(LogHas("OPCClient::Exception::TaskMain::1"));
  // Taken between the two cycles, so the one added call belongs to the second. The group is still
  // inactive, but a refused call counts too.
  const std::size_t refreshes = Calls("IOPCAsyncIO2::Refresh2").size();
  task.TaskMain();
  EXPECT_EQ(Calls("IOPCAsyncIO2::Refresh2").size(), refreshes + 1);
}

// --- The multithreaded apartment -------------------------------------------------------------

// The task falls back to the multithreaded apartment: the server then calls the sink on its
// own thread, also while the task's cycle waits in a call to that server.
class OpcClientMultithreadedConcurrency : public OpcClientFakeServerTest {
 protected:
  void SetUp() override {
    OpcClientFakeServerTest::SetUp();
    // The table as loaded, without the task's own apartment.
    fallback_ = Ole32();
    // Only this entry of the copy is replaced. Handing the copy to StartConnected is what brings
    // the task into the other apartment.
    fallback_.CoInitializeEx = &RefuseTheApartment;
  }
  // Runs cycles until `done`; a cycle that never ends (a deadlock) ends the test process.
  bool CyclesUntil(RecordingTask& task, const std::function<bool()>& done) {
    std::mutex lock;
    std::condition_variable finished;
    bool over = false;
    // The loop below gives up by itself after 30 seconds, but only between cycles. A cycle blocked
    // inside a call cannot be interrupted from here, so after 60 seconds this thread ends the
    // process and the hang shows as a failed test.
    std::thread watchdog([&] {
      std::unique_lock guard(lock);
      if (!finished.wait_for(guard, std::chrono::seconds(60), [&] { return over; })) {
        std::fputs("The OPC client task's cycle is stuck in a call to its server\n", stderr);
        std::abort();
      }
    });
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < giveUp) {
      clock_.Advance(100);
      task.TaskMain();
      std::this_thread::yield();
    }
    {
      // Set under the lock, so the change cannot fall between the watchdog's look at the flag and
      // its wait.
      const std::lock_guard guard(lock);
      over = true;
    }
    finished.notify_all();
    // The thread uses locals of this method by reference, so it has to end before they go.
    watchdog.join();
    return done();
  }
  void PostRefresh(RecordingTask& task) {
    TaskMessage message;
    CVMakeMessage(message, task.GetTaskId(), UM_OPC_REFRESH_GROUP, 0, 0, 999, 0);
    CVGenerateMessage(message, -1);
  }

  Ole32Functions fallback_;
};

TEST_F(OpcClientMultithreadedConcurrency, TheServersCallsDuringTheCyclesCallsReachTheTags) {
  for (const bool version2 : {true, false}) {
    SCOPED_TRACE(version2 ? "DA 2.0" : "DA 1.0");
    FakeDaServer& fake = FakeOfVersion(version2);
    Sheet(1, OneItemPerType());
    RecordingTask& task = StartConnected(fallback_);
    // In the single-threaded apartment the replies would not come on a thread of the server, and
    // the test would prove nothing about calls that overlap.
    ASSERT_TRUE(task.IsMultithreaded());

    // The refresh's reply comes from the server's thread during the cycle's call.
    fake.SetValue(u"Dev.Value1", u"64");
    PostRefresh(task);
    ASSERT_TRUE(CyclesUntil(task, [&] { return Int(u"Value1") == 64; })) << RunLog();
    EXPECT_EQ(task.Group(0).refreshTransaction, 0u);

    // Changes the server sends on its own meet the cycle's refreshes and status calls.
    for (int round = 1; round <= 20; ++round) {
      // The last round sends 120 and "text 20", the two values awaited after the loop.
      fake.SetValue(u"Dev.Value1", Utf8ToUtf16(std::to_string(100 + round)));
      fake.SetValue(u"Dev.Value3", Utf8ToUtf16("text " + std::to_string(round)));
      fake.PostDataChanges();
      PostRefresh(task);
      // One past the status interval, so that each round also has a status call due.
      clock_.Advance(COPCClientTask::kStatusWatchMs + 1);
      task.TaskMain();
    }
    // Only the end state is awaited, since the values of earlier rounds may be overtaken before
    // they are looked at.
    EXPECT_TRUE(CyclesUntil(task, [&] { return Int(u"Value1") == 120 && TagText(u"Value3") == u"text 20"; }));
    EXPECT_EQ(TagQuality(u"Value3"), OPC_QUALITY_GOOD);
    EXPECT_FALSE(Calls("IOPCServer::GetStatus").empty());
    // Gives the second version a fresh fixture. The last SetUp is paired with the TearDown that
    // the framework runs after the body.
    TearDown();
    SetUp();
  }
}

class OpcClientMessagesTest : public OpcClientTaskTest {};

TEST_F(OpcClientMessagesTest, GroupsWithoutInterfacesOrServerAreReportedOrLeftAlone) {
  ASSERT_NE(APCorvaneSetStr(u"LogDebug", u"Category9", u"1"), 0);
  OpcSheetSpec spec;
  spec.disable = "Band";
  Sheet(1, spec);
  Sheet(2, spec);
  // This clock moves only by Advance, so ticks can be compared exactly: 5000 at the start, then
  // 5100, 5200 and 5300 as the steps go on.
  SteppingClock clock(5000);
  ScopedClock scoped(clock);
  RecordingTask& task = Start(true, 1);

  for (const std::uint32_t id : {1026u, 1027u, 1028u}) {
    task.TaskProc(-1, id, 1, 0);
    EXPECT_TRUE(LogHas("OPCClient: Invalid Group State Management, group 2")) << id;
  }

  // Not connected: only the poll tick.
  clock.Advance(100);
  task.TaskProc(-1, UM_OPC_REFRESH_GROUP, 0, 0);
  EXPECT_EQ(task.LastPollTick(), clock.TickCount());
  EXPECT_FALSE(LogHas("OPCClient: Invalid AsyncIO"));
  // A server but neither asynchronous interface.
  task.Servers().try_emplace(task.Group(0).serverKey);
  // The map entry is default-made and holds no connection object; its presence under the group's
  // key is enough to get past the connection check and as far as the interfaces.
  task.TaskProc(-1, UM_OPC_REFRESH_GROUP, 0, 0);
  EXPECT_TRUE(LogHas("OPCClient:-------------------------------"));
  EXPECT_TRUE(LogHas("OPCClient: Invalid AsyncIO, group 1."));
  // Disabled: the poll tick and nothing more.
  CVWriteDouble(Key(u"Band"), 1, -1);
  clock.Advance(100);
  const std::string before = RunLog();
  task.TaskProc(-1, UM_OPC_REFRESH_GROUP, 0, 0);
  EXPECT_EQ(task.LastPollTick(), clock.TickCount());
  EXPECT_EQ(RunLog(), before);
  // An empty group record: not even the tick.
  clock.Advance(100);
  task.TaskProc(-1, UM_OPC_REFRESH_GROUP, 2, 0);
  // The tick stays at the 5200 of the disabled step while the clock is at 5300.
  EXPECT_EQ(task.LastPollTick(), clock.TickCount() - 100);

  // 1025 names group wParam - 1: a virtual group is set up without a teardown.
  Queued();
  task.initSheets.clear();
  task.TaskProc(-1, UM_OPC_REINIT_GROUP, 3, 0);
  EXPECT_TRUE(task.exitSheets.empty());
  EXPECT_EQ(task.initSheets, std::vector<int>{2});
  EXPECT_EQ(Queued(), (std::vector<RecordingTask::Message>{{UM_OPC_SCREEN_ITEMS_UPDATE, 0}}));
  // Parameter 2 names index 1, a worksheet group: this one is torn down, in contrast to the
  // virtual group at index 2.
  task.TaskProc(-1, UM_OPC_REINIT_GROUP, 2, 0);
  EXPECT_EQ(task.exitSheets, std::vector<int>{1});
}

TEST_F(OpcClientMessagesTest, IndexesOutsideTheTablesAreReportedByTheGuard) {
  Sheet(1, OpcSheetSpec{});
  RecordingTask& task = Start();
  struct Case {
    std::uint32_t id;
    std::uint16_t wParam;
    std::intptr_t lParam;
  };
  // For UM_OPC_REINIT_GROUP the index is the parameter less one, so 0 gives -1 and 9 gives 8. For
  // UM_OPC_REFRESH_GROUP the parameter is the index itself, and 1 is already past the single
  // group.
  const Case cases[] = {
      {UM_OPC_WRITE_ITEM, 5, 0},        {UM_OPC_WRITE_ITEM, 0, 2},        {UM_OPC_WRITE_ITEM, 0, -1},
      {UM_OPC_REINIT_GROUP, 0, 0},      {UM_OPC_REINIT_GROUP, 9, 0},      {UM_OPC_GROUP_STATE, 3, 0},
      {UM_OPC_GROUP_STATE + 2, 1, 0},   {UM_OPC_REFRESH_GROUP, 1, 0},     {UM_OPC_ITEM_NAME_CHANGED, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " " << c.wParam << " " << c.lParam);
    EXPECT_THROW(task.TaskProc(-1, c.id, c.wParam, c.lParam), CInvalidArgException);
  }
  // Through the cycle: each is reported, and the message after it runs in the next cycle.
  for (const Case& c : cases) {
    TaskMessage message;
    CVMakeMessage(message, task.GetTaskId(), c.id, c.wParam, c.lParam, 999, 0);
    CVGenerateMessage(message, -1);
  }
  // An exception ends the cycle it occurs in, so nine messages need nine cycles. The empty queue
  // afterwards shows that a message that failed is not kept for another try.
  for (std::size_t cycle = 0; cycle < std::size(cases); ++cycle) task.TaskMain();
  EXPECT_EQ(CVGetNumMessages(task.GetTaskId()), 0);
  const std::string log = RunLog();
  std::size_t reported = 0;
  for (std::size_t at = log.find("OPCClient::Exception::TaskMain::1"); at != std::string::npos;
       at = log.find("OPCClient::Exception::TaskMain::1", at + 1))
    ++reported;
  EXPECT_GE(reported, std::size(cases));
}

}  // namespace
}  // namespace zorvik
