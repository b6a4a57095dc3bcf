/*
 * Runs the server thread for real and checks how it starts, serves clients and stops. Failures are
 * produced by swapping single entries of the ole32 table or the factory maker, and results are
 * read from the exit code, the application's fields and the log. A second fixture adds a clock
 * moved by hand and a transform call that blocks inside the server thread, so the order of a stop
 * and a running call can be controlled without real waiting.
 */
#include "comserver/ole_server_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "comserver/com_registration.h"
#include "comserver/core_api_object.h"
#include "comserver/ole_interfaces.h"
#include "core/core_test_support.h"
#include "core/zorvik_app.h"
#include "platform/com/com_runtime.h"
#include "platform/com/task_memory.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/tag_list.h"
#include "platform/win/clock.h"
#include "platform/win/registry.h"
#include "testing/client_apartment.h"
#include "util/byte_buffer.h"

namespace zorvik {
namespace {

HRESULT RefuseEveryModel(void*, std::uint32_t) { return kEFail; }
// Enters the apartment for real and changes just the result, so the thread can go on to serve
// clients.
HRESULT AlreadyInitialised(void* reserved, std::uint32_t model) {
  CoInitializeEx(reserved, model);
  return kSFalse;
}
// Refuses the single-threaded model alone, which forces the thread's second attempt.
HRESULT OnlyMultithreaded(void* reserved, std::uint32_t model) {
  if (model == kCoinitApartmentThreaded) return kRpcEChangedMode;
  return CoInitializeEx(reserved, model);
}
HRESULT RefuseRegistration(const CLSID&, IUnknown*, std::uint32_t, std::uint32_t, std::uint32_t*) { return kEFail; }
ServerClassFactory* NoFactory() { return nullptr; }

// A transform that holds the calling thread until the test lets it go.
struct HeldCall {
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  // Each event takes the next number: in the stop test the call takes 0 when it returns and the
  // stop takes 1.
  std::atomic<int> order{0};
  int returnedAt = -1;
};
// The transform is installed as a plain function pointer and cannot capture, so it finds the
// test's state here.
HeldCall* g_held = nullptr;

// Reports that the call has arrived, then blocks until released. The wait gives up the lock, so
// the test can read entered and set released meanwhile.
int HoldingTransform(const CByteBuffer&, CByteBuffer& output, int) {
  std::unique_lock lock(g_held->lock);
  g_held->entered = true;
  g_held->changed.notify_all();
  g_held->changed.wait(lock, [] { return g_held->released; });
  output.Write("ok", 2);
  g_held->returnedAt = g_held->order++;
  return 1;
}

class OleServerThreadConcurrency : public CoreTaskTest {
 protected:
  void SetUp() override {
    CoreTaskTest::SetUp();
    RegisterOle32Module();
    LoadOle32Functions();
    app_.OpenRegistry();
    CoGetMalloc(1, &app_.m_comAllocator);
    // Counted after the rest of the set-up, so blocks taken by it are not mistaken for a leak in
    // TearDown.
    blocks_ = TaskMemoryLiveBlocks();
  }
  void TearDown() override {
    // The thread must be stopped before the blocks are counted, as it may still hold some. If a
    // test has already stopped it, this does nothing.
    StopOleServerThread(app_);
    CCoreApiObject::SetTransformFunction(nullptr);
    EXPECT_EQ(TaskMemoryLiveBlocks(), blocks_);
    CoreTaskTest::TearDown();
  }

  // Started and stopped at once: the thread's exit code.
  std::optional<int> RunAndStop(const OleServerThreadSetup& setup) {
    // Works for failed starts too: the thread object stays in the application after its procedure
    // has returned, until the stop joins it. Only after that join is the exit code certain to be
    // set.
    StartOleServerThread(app_, setup);
    EXPECT_NE(app_.m_oleServerThread, nullptr);
    EXPECT_NE(app_.m_oleServerThreadId, 0u);
    StopOleServerThread(app_);
    EXPECT_EQ(app_.m_oleServerThread, nullptr);
    EXPECT_EQ(app_.m_oleServerThreadId, 0u);
    return LastOleServerThreadExitCode();
  }

  // Spins until the factory is registered, so it is meant only for starts that are expected to
  // succeed.
  static void WaitUntilRegistered() {
    while (!IsOleServerRegistered()) std::this_thread::yield();
  }
  // A client of the multithreaded apartment: the session by ProgID and its transform.
  static IOleTransform* CreateTransform(IOleClientSession** session) {
    // The caller receives two references, the session and the transform, and must release both.
    WaitUntilRegistered();
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(kOleServerProgId, &clsid), kSOk);
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, kClsctxLocalServer, InterfaceId<IOleClientSession>::value,
                               reinterpret_cast<void**>(session)),
              kSOk);
    IOleTransform* transform = nullptr;
    EXPECT_EQ((*session)->GetCoreInterface(InterfaceId<IOleTransform>::value, reinterpret_cast<void**>(&transform)),
              kSOk);
    return transform;
  }
  static HRESULT CallTransform(IOleTransform* transform) {
    std::uint32_t length = 0;
    std::uint8_t* output = nullptr;
    const std::uint8_t input[1] = {7};
    const HRESULT result = transform->Transform(1, input, &length, &output);
    // The output is allocated by the callee and owned by the client; freeing null is allowed, so a
    // failed call needs no special case.
    CoTaskMemFree(output);
    return result;
  }

  // The registry file of OpenRegistry is the test's own.
  test::PrivateRuntimeFolder run_{temp_ / "run"};
  // Declared after the runtime folder, so it is constructed later and destroyed earlier than the
  // folder it works in.
  CZorvikApp app_;
  std::size_t blocks_ = 0;
};

TEST_F(OleServerThreadConcurrency, StartFailuresEndTheThreadWithTheirCodeAndMessage) {
  // A null function in a case leaves the normal entry in place, so each case breaks exactly one
  // step of the start.
  struct Case {
    const char* name;
    CoInitializeExFunction* initialise;
    ServerClassFactory* (*makeFactory)();
    CoRegisterClassObjectFunction* registerClass;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"no apartment", &RefuseEveryModel, nullptr, nullptr, -2,
       "OLE initialization failed. Make sure that the OLE libraries are the correct version."},
      {"no factory", nullptr, &NoFactory, nullptr, -3, "Cannot open class factory of Vantor OLE Server!"},
      {"not registered", nullptr, nullptr, &RefuseRegistration, -4,
       "Cannot register class factory of Vantor OLE Server!"},
  };
  // Called directly, without a thread: the missing application is noticed before any COM call.
  EXPECT_EQ(OleServerThreadProc(nullptr, {}), -1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OleServerThreadSetup setup;
    if (c.initialise != nullptr) setup.ole32.CoInitializeEx = c.initialise;
    if (c.registerClass != nullptr) setup.ole32.CoRegisterClassObject = c.registerClass;
    setup.makeFactory = c.makeFactory;
    // The log keeps growing over the cases, so only the part added by this one is searched.
    const std::string before = RunLog();
    EXPECT_EQ(RunAndStop(setup), c.code);
    const std::string added = RunLog().substr(before.size());
    EXPECT_NE(added.find(std::string("CEMessageBox (0) - ") + c.message), std::string::npos) << added;
    // A stop after a failed start still says the server exited.
    EXPECT_NE(added.find("Vantor OLE Server exited successfully!"), std::string::npos) << added;
    EXPECT_EQ(added.find("Fail to finish OLEServer thread"), std::string::npos) << added;
  }
  // Nothing of a failed start is left registered: no class object answers.
  IUnknown* object = nullptr;
  // The session class is asked for after the last failed start, when a factory left behind would
  // still answer.
  EXPECT_EQ(CoCreateInstance(kClsidOleServer, nullptr, kClsctxLocalServer, kIidIUnknown, reinterpret_cast<void**>(&object)),
            kRegdbEClassNotReg);
}

TEST_F(OleServerThreadConcurrency, AnApartmentAlreadyEnteredOrTheMultithreadedFallBackServesClients) {
  struct Case {
    const char* name;
    CoInitializeExFunction* initialise;
    bool fallBackTraced;
  };
  // The first two cases enter an apartment in an unusual way and the last uses the process's own
  // table. Only the multithreaded one may trace the fall-back, and none may show a message.
  const Case cases[] = {{"S_FALSE", &AlreadyInitialised, false},
                        {"multithreaded", &OnlyMultithreaded, true},
                        {"process table", nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OleServerThreadSetup setup;
    if (c.initialise != nullptr) setup.ole32.CoInitializeEx = c.initialise;
    const std::string before = RunLog();
    StartOleServerThread(app_, setup);
    IOleClientSession* session = nullptr;
    IOleTransform* transform = CreateTransform(&session);
    ASSERT_NE(transform, nullptr);
    double version = 0;
    EXPECT_EQ(session->GetServerVersion(&version), kSOk);
    EXPECT_EQ(version, 1.0);
    // Both references are given back while the server still runs, before its thread leaves the
    // apartment.
    transform->Release();
    session->Release();
    StopOleServerThread(app_);
    EXPECT_EQ(LastOleServerThreadExitCode(), 0);
    const std::string added = RunLog().substr(before.size());
    EXPECT_EQ(added.find("Vantor OLE Server: Fail to initialize apartment thread, trying to initialize Multithread "
                         "Model...") != std::string::npos,
              c.fallBackTraced)
        << added;
    EXPECT_EQ(added.find("CEMessageBox"), std::string::npos) << added;
  }
}

// A client of its own apartment reaches the core library through the server's thread.
TEST_F(OleServerThreadConcurrency, AClientApartmentWritesATagAndReadsItBackWithQualityAndTime) {
  // The tag has to exist before the client looks it up by name.
  library_.LoadTagList(ParseTagList(u"Level Real\n"));
  StartOleServerThread(app_);
  WaitUntilRegistered();
  test::ClientApartment client;
  double value = 0;
  std::uint16_t quality = 0;
  FileTime time;
  // Both start as failures, so a call that was never reached cannot pass for a success.
  HRESULT wrote = kEFail;
  HRESULT read = kEFail;
  // Everything inside runs on the client's own apartment thread, including the creation and
  // release of its interfaces. The first failure is returned and ends the test.
  ASSERT_EQ(client.Get()->Run([&] {
    CLSID clsid;
    if (Failed(CLSIDFromProgID(kOleServerProgId, &clsid))) return kEFail;
    IOleClientSession* session = nullptr;
    const HRESULT made = CoCreateInstance(clsid, nullptr, kClsctxLocalServer, InterfaceId<IOleClientSession>::value,
                                          reinterpret_cast<void**>(&session));
    if (Failed(made)) return made;
    IOleCV* cv = nullptr;
    const HRESULT asked = session->GetCoreInterface(InterfaceId<IOleCV>::value, reinterpret_cast<void**>(&cv));
    if (Succeeded(asked)) {
      TagAddressKey key;
      // The name is resolved to a packed key, which UnpackTagRef turns into the reference that the
      // client interface takes.
      DBGetVar(key, u"Level");
      OleTagRef ref;
      UnpackTagRef(ref, key);
      // The value, quality 64 and time are chosen by the client, and the read below must return
      // all three unchanged.
      wrote = cv->CVWriteDoubleEx2(&ref, 12.5, 64, FileTime{1234567}, -1);
      read = cv->CVReadDoubleExt(&ref, &value, &quality, &time);
      cv->Release();
    }
    session->Release();
    return asked;
  }),
            kSOk);
  EXPECT_EQ(wrote, kSOk);
  EXPECT_EQ(read, kSOk);
  EXPECT_EQ(value, 12.5);
  EXPECT_EQ(quality, 64);
  EXPECT_EQ(time, FileTime{1234567});
  StopOleServerThread(app_);
  EXPECT_EQ(LastOleServerThreadExitCode(), 0);
}

TEST_F(OleServerThreadConcurrency, WithoutACOMAllocatorNoThreadStartsAndNothingIsRegistered) {
  // Without the allocator the start returns before it writes the registration, so the ProgID stays
  // unknown. The stop then finds no thread and returns before its closing trace.
  app_.m_comAllocator = nullptr;
  StartOleServerThread(app_);
  EXPECT_EQ(app_.m_oleServerThread, nullptr);
  CLSID clsid;
  EXPECT_NE(CLSIDFromProgID(kOleServerProgId, &clsid), kSOk);
  StopOleServerThread(app_);
  EXPECT_FALSE(LogHas("Vantor OLE Server exited successfully!"));
}

// The clock moved by hand: the thread's pump and sleep, and the stop's wait, run on it.
class OleServerHeldCallConcurrency : public OleServerThreadConcurrency {
 protected:
  void SetUp() override {
    OleServerThreadConcurrency::SetUp();
    g_held = &held_;
    CCoreApiObject::SetTransformFunction(&HoldingTransform);
  }
  void TearDown() override {
    g_held = nullptr;
    OleServerThreadConcurrency::TearDown();
  }
  // A client thread whose transform call is held inside the server thread.
  void StartHeldCall() {
    // The server starts first; the client thread waits for the registration, makes its objects and
    // then blocks in the transform call.
    StartOleServerThread(app_);
    client_ = std::thread([this] {
      IOleClientSession* session = nullptr;
      IOleTransform* transform = CreateTransform(&session);
      callResult_ = CallTransform(transform);
      transform->Release();
      session->Release();
      // Set last, after both releases, so that AdvanceUntilEnded keeps the clock moving while the
      // client still needs the server.
      clientDone_ = true;
    });
    // The server thread sleeps on this clock between its passes.
    while (!Entered()) {
      // Each step is as long as the server's sleep between passes, so it can wake and dispatch the
      // client's waiting calls.
      clock_.Advance(10);
      std::this_thread::yield();
    }
  }
  bool Entered() {
    std::lock_guard lock(held_.lock);
    return held_.entered;
  }
  void Release() {
    std::lock_guard lock(held_.lock);
    held_.released = true;
    held_.changed.notify_all();
  }
  // Moves the clock until the server thread has ended.
  void AdvanceUntilEnded() {
    // Waits for both sides: the server's exit code and the client's end. Time has to keep moving,
    // because the server thread sleeps on this clock before it reads the stop flag again.
    while (!LastOleServerThreadExitCode().has_value() || !clientDone_) {
      clock_.Advance(10);
      std::this_thread::yield();
    }
  }

  // Declared before the object that installs it, so the clock is still there when that object is
  // destroyed.
  ManualClock clock_{1000};
  ScopedClock scoped_{clock_};
  HeldCall held_;
  std::thread client_;
  std::atomic<bool> clientDone_{false};
  std::atomic<HRESULT> callResult_{kEFail};
};

TEST_F(OleServerHeldCallConcurrency, AStopDuringADispatchedCallTakesEffectAfterIt) {
  StartHeldCall();
  int stoppedAt = -1;
  // The stop blocks until the server thread ends, so it runs on its own thread while the test
  // releases the call.
  std::thread stopper([&] {
    StopOleServerThread(app_);
    stoppedAt = held_.order++;
  });
  // The stop waits for the thread (a timed wait on this clock): the flag is set by then.
  clock_.WaitForSleepers(1);
  Release();
  AdvanceUntilEnded();
  stopper.join();
  client_.join();
  EXPECT_EQ(callResult_.load(), kSOk);
  // The call must return first, with number 0, and the stop after it, with number 1.
  EXPECT_EQ(held_.returnedAt, 0);
  EXPECT_EQ(stoppedAt, 1);
  EXPECT_EQ(LastOleServerThreadExitCode(), 0);
  EXPECT_FALSE(LogHas("Fail to finish OLEServer thread"));
  EXPECT_TRUE(LogHas("Vantor OLE Server exited successfully!"));
}

TEST_F(OleServerHeldCallConcurrency, AThreadThatDoesNotEndInTimeIsDetachedAndRunsOnToItsEnd) {
  StartHeldCall();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    StopOleServerThread(app_);
    stopped = true;
  });
  // Time passes while the call is held, until the stop gives up waiting.
  while (!stopped) {
    // The stop waits 60000 ms of this clock, so steps of 1000 ms use up the limit in about sixty
    // rounds.
    clock_.Advance(1000);
    std::this_thread::yield();
  }
  stopper.join();
  EXPECT_EQ(app_.m_oleServerThread, nullptr);
  EXPECT_EQ(app_.m_oleServerThreadId, 0u);
  EXPECT_TRUE(LogHas("Fail to finish OLEServer thread, forcing it to terminate"));
  EXPECT_TRUE(LogHas("Vantor OLE Server exited successfully!"));
  // The detached thread is still inside the held call, so no exit code exists although the
  // application's fields are already cleared.
  EXPECT_FALSE(LastOleServerThreadExitCode().has_value());
  // Let go, the call completes and the detached thread ends on its own.
  Release();
  // The stop flag is still set, so once the call returns the thread finishes its pass, leaves its
  // loop and records exit code 0.
  AdvanceUntilEnded();
  client_.join();
  EXPECT_EQ(callResult_.load(), kSOk);
  EXPECT_EQ(LastOleServerThreadExitCode(), 0);
}

}  // namespace
}  // namespace zorvik
