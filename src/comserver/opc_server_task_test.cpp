/*
 * Tests the OPC server task in two ways. In one the application starts it with its own thread, and
 * the test's thread acts as a client from another apartment. In the other the test calls the
 * start, the cycle and the end itself on its own thread, with posted window messages in the place
 * of client calls, so that it can count what one cycle serves. The shared tear-down expects no
 * server object, no registered factory and no task memory left over.
 */
#include "comserver/opc_server_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "comserver/com_registration.h"
#include "comserver/opc_group_test_support.h"
#include "comserver/opc_server_fields.h"
#include "comserver/opc_server_object.h"
#include "core/core_test_support.h"
#include "core/zorvik_app.h"
#include "platform/com/com_runtime.h"
#include "platform/com/connection_point.h"
#include "platform/com/task_memory.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/tag_list.h"
#include "platform/win/clock.h"
#include "platform/win/registry.h"
#include "platform/win/waiter.h"
#include "platform/win/window.h"

namespace zorvik {
namespace {

using test::kIidOpcServer;
// Stands for a client's call in the cycle tests: the probe window counts each one that gets
// dispatched.
constexpr std::uint32_t kCallMessage = 0x8001;

HRESULT RefuseApartment(void*, std::uint32_t) { return kRpcEChangedMode; }

// The table the task of a failure case is made with.
const Ole32Functions* g_table = nullptr;
// The factory function takes no argument, so the table reaches the task through g_table. The task
// keeps a reference to the table and no copy, so the table must outlive it.
std::unique_ptr<COPCServerTaskBase> MakeWithTable() { return std::make_unique<COPCServerTask>(*g_table); }

class OpcServerTaskTest : public CoreTaskTest {
 protected:
  void SetUp() override {
    // Category9 is the task's log category; without it the traces that LogHas looks for would not
    // be written. The period of 5 ms replaces the default of 200 ms, while the time slice isn't
    // set and stays at 200.
    WriteFileText(coreSettings(), "[LogDebug]\r\nCategory9=1\r\n[Period]\r\nOPCServer=5\r\n");
    CoreTaskTest::SetUp();
    RegisterOle32Module();
    LoadOle32Functions();
    app_.OpenRegistry();
    // StartTask doesn't create the OPC task while this allocator is null, so it has to be filled
    // before any start.
    CoGetMalloc(1, &app_.m_comAllocator);
    blocks_ = TaskMemoryLiveBlocks();
  }
  void TearDown() override {
    // Stops the task even when a test ended early. The checks below hold only after its thread has
    // ended and given up the factory.
    app_.StopTask(u"OPCSERVER");
    SetOpcServerTaskFactory(nullptr);
    EXPECT_TRUE(ServerObjects().empty());
    EXPECT_FALSE(OpcServer().registered);
    EXPECT_EQ(OpcServer().factory, nullptr);
    EXPECT_EQ(TaskMemoryLiveBlocks(), blocks_);
    CoreTaskTest::TearDown();
  }

  // The registry file of OpenRegistry is the test's own.
  test::PrivateRuntimeFolder run_{temp_ / "run"};
  // Members are destroyed in reverse order, so the application goes before the folder that holds
  // its registry file.
  CZorvikApp app_;
  std::size_t blocks_ = 0;
};

class OpcServerTaskConcurrency : public OpcServerTaskTest {};

// The task started as the task manager starts it, and a client of another apartment (this
// test's thread, in the multithreaded apartment) that finds the server by its ProgID.
TEST_F(OpcServerTaskConcurrency, AClientInAnotherApartmentUsesTheServerUntilTheTaskStops) {
  InstallOpcServerTask();
  ASSERT_TRUE(app_.StartTask(u"OPCSERVER", true));
  ASSERT_TRUE(app_.IsTaskRunning(u"OPCSERVER"));
  EXPECT_TRUE(LogHas("OPCServer has started successfully!"));
  EXPECT_TRUE(LogHas("Vantor Scada OPCServer registered successfully!"));
  EXPECT_EQ(app_.Registry()->GetString(u"HKEY_CLASSES_ROOT\\CLSID\\{CD049E4B-67FB-4673-BF09-8D47896E3D09}\\LocalServer32", u""),
            QuotedModulePath());

  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID(u"Vantor.Scada.OPC", &clsid), kSOk);
  IOPCServer* server = nullptr;
  // The pointer is a proxy: a call through it is carried to the task's thread, and the client
  // waits until that thread has served it.
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, kClsctxLocalServer, kIidOpcServer, reinterpret_cast<void**>(&server)),
            kSOk);
  OPCSERVERSTATUS* status = nullptr;
  ASSERT_EQ(server->GetStatus(&status), kSOk);
  EXPECT_EQ(std::u16string(status->szVendorInfo), u"Vantor Scada OPC Server v6.10");
  EXPECT_EQ(status->ftStartTime.ticks, OpcServer().startTime.load());
  EXPECT_EQ(status->dwGroupCount, 0u);
  CoTaskMemFree(status->szVendorInfo);
  CoTaskMemFree(status);

  // A group and the enumerator of the groups come back as proxies of this apartment.
  OPCHANDLE handle = 0;
  IUnknown* group = nullptr;
  // 1000 is a multiple of the 5 ms period, so the rate needs no change and the result is plain
  // kSOk.
  ASSERT_EQ(server->AddGroup(u"Remote", 1, 1000, 1, nullptr, nullptr, 1033, &handle, nullptr, kIidIUnknown, &group),
            kSOk);
  IUnknown* made = nullptr;
  ASSERT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL, InterfaceId<IEnumUnknown>::value, &made), kSOk);
  auto* groups = reinterpret_cast<IEnumUnknown*>(made);
  IUnknown* listed[2] = {};
  std::uint32_t fetched = 0;
  // Two are asked for and one exists, so Next answers kSFalse with one group delivered.
  ASSERT_EQ(groups->Next(2, listed, &fetched), kSFalse);
  ASSERT_EQ(fetched, 1u);
  ASSERT_NE(listed[0], nullptr);
  EXPECT_EQ(listed[1], nullptr);
  listed[0]->Release();
  groups->Release();
  EXPECT_EQ(OpcServer().serverObjectCount.load(), 1);

  // Stopped on purpose while the client still holds the server and a group, to see what becomes of
  // its pointers.
  app_.StopTask(u"OPCSERVER");
  EXPECT_FALSE(app_.IsTaskRunning(u"OPCSERVER"));
  EXPECT_TRUE(LogHas("Vantor Scada OPCServer unregistered successfully!"));
  EXPECT_TRUE(LogHas("OPCServer has finished successfully!"));
  // The apartment has ended: its objects were freed once, and calls fail cleanly.
  EXPECT_TRUE(ServerObjects().empty());
  EXPECT_EQ(OpcServer().serverObjectCount.load(), 0);
  // Set to null so that the check after the call shows that a disconnected call delivers no
  // status.
  status = nullptr;
  EXPECT_EQ(server->GetStatus(&status), kRpcEDisconnected);
  EXPECT_EQ(status, nullptr);
  // The registration ended with the thread, so COM no longer knows the class and no new server can
  // be made.
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, kClsctxLocalServer, kIidOpcServer, reinterpret_cast<void**>(&made)),
            kRegdbEClassNotReg);
  // The proxies outlive the objects they led to, and their references still belong to the client.
  group->Release();
  server->Release();
}

// A client's sink of this (multithreaded) apartment: the task's thread calls it directly.
class WakingSink final : public ComObject, public ComPart<IOPCDataCallback> {
 public:
  // Keeps the waiter of the thread that builds the sink, because OnDataChange runs on the task's
  // thread and has to wake the test from there.
  WakingSink() : ComPart<IOPCDataCallback>(this), m_waiter(Waiter::ThisThread()) {
    AddInterface(InterfaceId<IOPCDataCallback>::value, static_cast<IOPCDataCallback*>(this));
  }
  HRESULT OnDataChange(std::uint32_t, OPCHANDLE, HRESULT, HRESULT, std::uint32_t count, OPCHANDLE*, VARIANT* values,
                       std::uint16_t*, FileTime*, HRESULT*) override {
    // The value is stored before the wake, so the woken test finds it when it checks its
    // condition. It is atomic because two threads use it.
    for (std::uint32_t i = 0; i < count; ++i) last = values[i].lVal;
    m_waiter->Wake();
    return kSOk;
  }
  HRESULT OnReadComplete(std::uint32_t, OPCHANDLE, HRESULT, HRESULT, std::uint32_t, OPCHANDLE*, VARIANT*,
                         std::uint16_t*, FileTime*, HRESULT*) override {
    return kSOk;
  }
  HRESULT OnWriteComplete(std::uint32_t, OPCHANDLE, HRESULT, std::uint32_t, OPCHANDLE*, HRESULT*) override {
    return kSOk;
  }
  HRESULT OnCancelComplete(std::uint32_t, OPCHANDLE) override { return kSOk; }
  // Starts at -1, which differs from the 5 and 6 the test waits for.
  std::atomic<std::int32_t> last{-1};

 private:
  std::shared_ptr<Waiter> m_waiter;
};

// The started task takes the tag changes of a client's items and sends them in its cycle.
TEST_F(OpcServerTaskConcurrency, TheTaskSendsTheChangesOfAClientsItems) {
  library_.LoadTagList(ParseTagList(u"Count Integer\n"));
  // Both settings must be in place before StartTask, which copies them into the shared record.
  APSetStr(u"OPC", u"QuarantineTime", u"5000");
  APSetStr(u"OPC", u"CallbackTimeout", u"700");
  InstallOpcServerTask();
  ASSERT_TRUE(app_.StartTask(u"OPCSERVER", true));
  EXPECT_EQ(OpcServer().quarantineTime.load(), 5000u);
  EXPECT_EQ(OpcServer().callbackTimeout.load(), 700u);

  IOPCServer* server = nullptr;
  ASSERT_EQ(CoCreateInstance(kClsidOpcServer, nullptr, kClsctxLocalServer, kIidOpcServer,
                             reinterpret_cast<void**>(&server)),
            kSOk);
  OPCHANDLE handle = 0;
  IUnknown* group = nullptr;
  // Rate 0 is raised to one period, here 5 ms. That is still a success, but with the code that
  // says the rate was changed.
  ASSERT_EQ(server->AddGroup(u"Values", 1, 0, 1, nullptr, nullptr, 1033, &handle, nullptr, kIidIUnknown, &group),
            OPC_S_UNSUPPORTEDRATE);
  void* asked = nullptr;
  ASSERT_EQ(group->QueryInterface(InterfaceId<IConnectionPointContainer>::value, &asked), kSOk);
  auto* container = static_cast<IConnectionPointContainer*>(asked);
  IConnectionPoint* point = nullptr;
  ASSERT_EQ(container->FindConnectionPoint(InterfaceId<IOPCDataCallback>::value, &point), kSOk);
  auto* sink = new WakingSink();
  sink->AddRefObject();
  std::uint32_t cookie = 0;
  ASSERT_EQ(point->Advise(static_cast<IOPCDataCallback*>(sink), &cookie), kSOk);

  TagAddressKey key;
  DBGetVar(key, u"Count");
  // Written before the item is added, so the value 5 has to reach the sink as the new item's first
  // value.
  CVWriteInt(key, 5, -1);
  ASSERT_EQ(group->QueryInterface(InterfaceId<IOPCItemMgt>::value, &asked), kSOk);
  auto* items = static_cast<IOPCItemMgt*>(asked);
  OPCITEMDEF definition;
  definition.szItemID = const_cast<char16_t*>(u"Count");
  definition.bActive = 1;
  OPCITEMRESULT* results = nullptr;
  HRESULT* errors = nullptr;
  ASSERT_EQ(items->AddItems(1, &definition, &results, &errors), kSOk);
  CoTaskMemFree(results);
  CoTaskMemFree(errors);
  // Returns as soon as the value arrives; the 20000 is just an upper limit. The 5 shows that a new
  // item is sent without a further write, and the 6 that a later change is sent too.
  EXPECT_TRUE(Waiter::ThisThread()->WaitFor(20000, [&] { return sink->last == 5; }));
  CVWriteInt(key, 6, -1);
  EXPECT_TRUE(Waiter::ThisThread()->WaitFor(20000, [&] { return sink->last == 6; }));

  // The task stops with the sink still advised and the proxies still held. The client gives back
  // its own references afterwards.
  app_.StopTask(u"OPCSERVER");
  items->Release();
  point->Release();
  container->Release();
  group->Release();
  server->Release();
  sink->ReleaseObject();
}

TEST_F(OpcServerTaskTest, WithoutTheComTaskAllocatorTheTaskIsNotCreated) {
  InstallOpcServerTask();
  app_.m_comAllocator = nullptr;
  // A missing COM library doesn't count as a failed start: the answer is still true, and only the
  // null task and the log show that nothing runs.
  EXPECT_TRUE(app_.StartTask(u"OPCSERVER", true));
  EXPECT_EQ(app_.m_opcServerTask, nullptr);
  EXPECT_TRUE(LogHas("Task OPCSERVER is not started: there is no COM library"));
}

TEST_F(OpcServerTaskConcurrency, AThreadStartFailureEndsTheStartAndTheTask) {
  // The rows fail at different depths. The first stops before the apartment is entered and before
  // a factory exists; the second stops with the factory made but not registered, so the thread's
  // end must delete it itself.
  const struct {
    const char* name;
    void (*breakTable)(Ole32Functions& table);
    std::string message;
  } cases[] = {
      {"apartment", [](Ole32Functions& table) { table.CoInitializeEx = &RefuseApartment; },
       "OLE initialization failed. Make sure that the OLE libraries are the correct version."},
      {"registration",
       [](Ole32Functions& table) {
         table.CoRegisterClassObject = &Ole32Fallback<CoRegisterClassObjectFunction>::ReturnFail;
       },
       "Cannot register class factory!"},
  };
  for (const auto& test : cases) {
    // A copy is changed, so the process's own table stays intact for CoCreateInstance below and
    // for later tests.
    Ole32Functions table = Ole32();
    test.breakTable(table);
    g_table = &table;
    SetOpcServerTaskFactory(&MakeWithTable);
    // StartTask answers true even though the thread's start failed; the failure shows in the task
    // being gone and in the log.
    EXPECT_TRUE(app_.StartTask(u"OPCSERVER", true)) << test.name;
    EXPECT_FALSE(app_.IsTaskRunning(u"OPCSERVER")) << test.name;
    EXPECT_EQ(app_.m_opcServerTask, nullptr) << test.name;
    EXPECT_TRUE(LogHas("CEMessageBox (0) - " + test.message)) << test.name;
    EXPECT_FALSE(OpcServer().registered);
    EXPECT_EQ(OpcServer().factory, nullptr);
    IUnknown* made = nullptr;
    EXPECT_EQ(CoCreateInstance(kClsidOpcServer, nullptr, kClsctxLocalServer, kIidIUnknown,
                               reinterpret_cast<void**>(&made)),
              kRegdbEClassNotReg);
  }
}

// The cycle run on the test's thread, which the task's thread start made its apartment.
class OpcServerCycleTest : public OpcServerTaskTest {
 protected:
  void SetUp() override {
    OpcServerTaskTest::SetUp();
    ASSERT_TRUE(task_.StartTask(false));
    ASSERT_TRUE(task_.OnThreadStart());
    // A class can be registered under one name just once, and an earlier test may have done it
    // already.
    if (!WindowClass::IsRegistered(u"ZorvikOpcCycleProbe")) WindowClass::Register(u"ZorvikOpcCycleProbe");
    window_ = Window::Create(u"ZorvikOpcCycleProbe", u"", [this](Window&, std::uint32_t message, std::uintptr_t,
                                                                 std::intptr_t) -> std::intptr_t {
      if (message != kCallMessage) return 0;
      ++calls_;
      if (onCall_) onCall_();
      return 0;
    });
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    // Left-over calls are dispatched while the window and its handler still exist. OnThreadEnd is
    // then called by hand, as there is no thread to do it, and it comes before Finish.
    PumpAllMessages();
    window_->Destroy();
    task_.OnThreadEnd();
    task_.Finish();
    OpcServerTaskTest::TearDown();
  }
  void Calls(int count) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(window_->Post(kCallMessage));
  }
  // The content of these messages doesn't matter: each one taken from the queue lets the cycle
  // dispatch one more call.
  void TaskMessages(int count) {
    for (int i = 0; i < count; ++i) {
      TaskMessage message;
      CVMakeMessage(message, task_.GetTaskId(), 2000, 0, 0, 0, 0);
      ASSERT_EQ(CVGenerateMessage(message, task_.GetTaskId()), 1);
    }
  }

  COPCServerTask task_;
  std::shared_ptr<Window> window_;
  int calls_ = 0;
  std::function<void()> onCall_;
};

// The first cycle finds no task message and serves one call. The second takes two messages with a
// call each and adds the closing one, so the total is 1 + 3 = 4 of the 6 posted.
TEST_F(OpcServerCycleTest, AnIdleCycleServesOneCallAndEachTaskMessageOneMore) {
  Calls(6);
  task_.TaskMain();
  EXPECT_EQ(calls_, 1);
  TaskMessages(2);
  task_.TaskMain();
  EXPECT_EQ(calls_, 4);
  EXPECT_EQ(CVGetNumMessages(task_.GetTaskId()), 0);
}

TEST_F(OpcServerCycleTest, ACycleEnteredFromACallReturnsAtOnce) {
  // If the inner cycle did not return at once, each call would dispatch the next one and all three
  // would be counted.
  onCall_ = [this] { task_.TaskMain(); };
  Calls(3);
  task_.TaskMain();
  EXPECT_EQ(calls_, 1);
}

TEST_F(OpcServerCycleTest, TheMessageLoopEndsWhenTheTickCountWrapsOrTheTimeSliceIsSpent) {
  // In the first row the clock moves from 0xFFFFFFF0 to 0x10, below the start; in the second 201
  // ms exceed the slice of 200. Both end the loop after one message. With a clock that stands
  // still, all three messages are taken.
  const struct {
    const char* name;
    std::uint32_t startTick;
    std::uint32_t stepMs;  // how far each call moves the clock
    int taken;
  } cases[] = {
      {"wrap", 0xFFFFFFF0u, 0x20, 1},
      {"slice spent", 1000, 201, 1},
      {"within the slice", 1000, 0, 3},
  };
  for (const auto& test : cases) {
    ManualClock clock(test.startTick);
    const ScopedClock scoped(clock);
    onCall_ = [&] { clock.Advance(test.stepMs); };
    calls_ = 0;
    // Five calls are more than the four a cycle with three messages can serve, so the supply never
    // limits the count.
    Calls(5);
    TaskMessages(3);
    task_.TaskMain();
    EXPECT_EQ(3 - CVGetNumMessages(task_.GetTaskId()), test.taken) << test.name;
    EXPECT_EQ(calls_, test.taken + 1) << test.name;
    CVCleanMessageQueue(task_.GetTaskId());
    // Empties the window queue for the next row. It must happen inside the loop body, because
    // onCall_ refers to this row's clock.
    PumpAllMessages();
  }
}

TEST(OpcServerTaskFinish, ATaskThatNeverRegisteredDoesNothing) {
  COPCServerTask task;
  EXPECT_EQ(task.GetTaskId(), -1);
  // Returns at its first check because the id is -1, so there is no thread to stop and no
  // registration to end.
  task.Finish();
  EXPECT_EQ(task.GetTaskId(), -1);
}

}  // namespace
}  // namespace zorvik
