#include "platform/com/apartment.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "platform/com/com_interface.h"
#include "platform/com/com_object.h"
#include "platform/com/com_runtime.h"
#include "platform/win/thread.h"
#include "platform/win/waiter.h"
#include "platform/win/window.h"
#include "testing/captured_log.h"

namespace zorvik {

ZORVIK_COM_INTERFACE_ID(ITestProbe, ZORVIK_IID(0x7E57A001, 0x0001, 0x0002, 1, 2, 3, 4, 5, 6, 7, 8))
// Where(thread out); Bounce(other, depth): calls other->Bounce(this, depth - 1) until 0;
// Keep(object): holds it; Give(out): hands out what it holds; Fail(): throws.
#define ZORVIK_ITESTPROBE_METHODS(M)                   \
  M(HRESULT, Where, std::uint32_t*)                     \
  M(HRESULT, Bounce, ITestProbe*, std::uint32_t)        \
  M(HRESULT, Keep, ITestProbe*)                         \
  M(HRESULT, Give, ITestProbe**)                        \
  M(HRESULT, Fail)
ZORVIK_COM_INTERFACE(ITestProbe, ZORVIK_ITESTPROBE_METHODS)
ZORVIK_COM_PROXY(ITestProbe, ZORVIK_ITESTPROBE_METHODS)

namespace {

constexpr std::uint32_t kGenerousMs = 20000;
constexpr CLSID kProbeClass = {0x7E57A002, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 9}};

class Probe final : public ComObject, public ComPart<ITestProbe> {
 public:
  explicit Probe(std::atomic<int>* live = nullptr) : ComPart<ITestProbe>(this), m_live(live) {
    AddInterface(InterfaceId<ITestProbe>::value, static_cast<ITestProbe*>(this));
    if (m_live != nullptr) ++*m_live;
  }
  ~Probe() override {
    if (m_kept != nullptr) m_kept->Release();
    if (m_live != nullptr) --*m_live;
  }
  HRESULT Where(std::uint32_t* thread) override {
    *thread = CurrentThreadId();
    return kSOk;
  }
  HRESULT Bounce(ITestProbe* other, std::uint32_t depth) override {
    ++bounces;
    return depth == 0 ? kSOk : other->Bounce(this, depth - 1);
  }
  HRESULT Keep(ITestProbe* object) override {
    object->AddRef();
    if (m_kept != nullptr) m_kept->Release();
    m_kept = object;
    return kSOk;
  }
  HRESULT Give(ITestProbe** out) override {
    *out = m_kept;
    if (m_kept != nullptr) m_kept->AddRef();
    return kSOk;
  }
  HRESULT Fail() override { throw std::runtime_error("probe failure"); }

  int bounces = 0;

 private:
  std::atomic<int>* m_live;
  ITestProbe* m_kept = nullptr;
};

class ProbeFactory final : public ComObject, public ComPart<IClassFactory> {
 public:
  explicit ProbeFactory(std::atomic<int>* live) : ComPart<IClassFactory>(this), m_live(live) {
    AddInterface(kIidIClassFactory, static_cast<IClassFactory*>(this));
  }
  HRESULT CreateInstance(IUnknown*, const IID& iid, void** object) override {
    return Hand(new Probe(m_live), iid, object);
  }
  HRESULT LockServer(int) override { return kSOk; }

 private:
  std::atomic<int>* m_live;
};

// A thread with its own STA that registers the probe class, then pumps until Stop(), or
// only waits for a message and ends without running it.
class ServerThread {
 public:
  enum class Mode { kPump, kNeverPump };
  explicit ServerThread(Mode mode) {
    if (!WindowClass::IsRegistered(u"ZorvikProbeControl")) WindowClass::Register(u"ZorvikProbeControl");
    std::promise<void> ready;
    m_thread = std::thread([this, mode, &ready] {
      CoInitializeEx(nullptr, kCoinitApartmentThreaded);
      m_threadId = CurrentThreadId();
      auto* factory = new ProbeFactory(&live);
      factory->AddRefObject();
      std::uint32_t cookie = 0;
      CoRegisterClassObject(kProbeClass, static_cast<IClassFactory*>(factory), kClsctxLocalServer, 0, &cookie);
      factory->ReleaseObject();  // the registration holds it until the apartment ends
      m_control = Window::Create(u"ZorvikProbeControl", u"", nullptr);
      ready.set_value();
      if (mode == Mode::kPump) {
        RunMessageLoop();
      } else {
        WaitForMessage(kGenerousMs);  // a call waits; the apartment ends without running it
      }
      m_control->Destroy();
      CoUninitialize();
    });
    ready.get_future().wait();
  }
  ~ServerThread() { Stop(); }
  void Stop() {
    if (!m_thread.joinable()) return;
    m_control->Post(WM_QUIT);
    m_thread.join();
  }
  std::uint32_t ThreadId() const { return m_threadId; }

  std::atomic<int> live{0};

 private:
  std::thread m_thread;
  std::uint32_t m_threadId = 0;
  std::shared_ptr<Window> m_control;
};

HRESULT CreateProbe(ITestProbe** probe) {
  return CoCreateInstance(kProbeClass, nullptr, kClsctxLocalServer, InterfaceId<ITestProbe>::value,
                          reinterpret_cast<void**>(probe));
}

struct StaGuard {
  StaGuard() { EXPECT_EQ(CoInitializeEx(nullptr, kCoinitApartmentThreaded), kSOk); }
  ~StaGuard() { CoUninitialize(); }
};

TEST(ApartmentConcurrency, CallsRunOnTheHomeThreadAndTwoApartmentsCallingEachOtherComplete) {
  StaGuard sta;
  ServerThread server(ServerThread::Mode::kPump);
  ITestProbe* remote = nullptr;
  ASSERT_EQ(CreateProbe(&remote), kSOk);
  std::uint32_t where = 0;
  EXPECT_EQ(remote->Where(&where), kSOk);
  EXPECT_EQ(where, server.ThreadId());

  // Each hop is a call into the other apartment made while the caller waits in its own.
  std::atomic<int> ours{0};
  auto* local = new Probe(&ours);
  local->AddRefObject();
  EXPECT_EQ(remote->Bounce(local, 5), kSOk);
  EXPECT_EQ(local->bounces, 3);  // depths 4, 2 and 0 ran here, on this thread

  // A proxy that goes back to its object's apartment is the object itself.
  EXPECT_EQ(remote->Keep(local), kSOk);
  ITestProbe* back = nullptr;
  EXPECT_EQ(remote->Give(&back), kSOk);
  EXPECT_EQ(back, static_cast<ITestProbe*>(local));
  back->Release();

  void* missing = nullptr;
  EXPECT_EQ(remote->QueryInterface(kIidIClassFactory, &missing), kENoInterface);
  EXPECT_EQ(missing, nullptr);
  {
    test::CapturedLog log;
    EXPECT_EQ(remote->Fail(), kRpcEServerFault);
    EXPECT_TRUE(log.Contains(u"probe failure"));
  }

  // The server's apartment ends: its objects go, what they held of ours comes back, and
  // every call on their proxies fails.
  server.Stop();
  EXPECT_EQ(server.live, 0);
  EXPECT_EQ(remote->Where(&where), kRpcEDisconnected);
  EXPECT_EQ(remote->QueryInterface(InterfaceId<ITestProbe>::value, &missing), kSOk);  // the proxy's own
  static_cast<ITestProbe*>(missing)->Release();
  remote->Release();
  PumpAllMessages();  // the release of our probe that the ending apartment posted
  local->ReleaseObject();
  EXPECT_EQ(ours, 0);
  EXPECT_EQ(CreateProbe(&remote), kRegdbEClassNotReg);  // its class went with it
}

TEST(ApartmentConcurrency, WithinOneApartmentCallsAreDirect) {
  StaGuard sta;
  std::atomic<int> live{0};
  auto* factory = new ProbeFactory(&live);
  factory->AddRefObject();
  std::uint32_t cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kProbeClass, static_cast<IClassFactory*>(factory), kClsctxLocalServer, 0, &cookie),
            kSOk);
  IClassFactory* found = nullptr;
  ASSERT_EQ(CoGetClassObject(kProbeClass, kClsctxLocalServer, nullptr, kIidIClassFactory,
                             reinterpret_cast<void**>(&found)),
            kSOk);
  EXPECT_EQ(found, static_cast<IClassFactory*>(factory));
  found->Release();

  // From the MTA the same class object is a proxy that runs it here.
  std::uint32_t where = 0;
  std::thread mta([&] {
    ITestProbe* probe = nullptr;
    EXPECT_EQ(CreateProbe(&probe), kSOk);
    EXPECT_NE(probe, nullptr);
    if (probe != nullptr) {
      probe->Where(&where);
      probe->Release();
    }
  });
  // This thread serves the calls until the MTA thread's work came back.
  Waiter::ThisThread()->WaitFor(kGenerousMs, [&] {
    PumpAllMessages();
    return where != 0 && live == 0;
  });
  mta.join();
  EXPECT_EQ(where, CurrentThreadId());
  EXPECT_EQ(live, 0);
  EXPECT_EQ(CoRevokeClassObject(cookie), kSOk);
  factory->ReleaseObject();
}

TEST(ApartmentConcurrency, ACallerWaitingOnAThreadThatNeverPumpsGoesFreeWhenThatApartmentEnds) {
  ServerThread server(ServerThread::Mode::kNeverPump);
  ITestProbe* remote = nullptr;
  // This thread is in the MTA: asking the STA's class object is one call there.
  EXPECT_EQ(CreateProbe(&remote), kRpcEDisconnected);
  EXPECT_EQ(remote, nullptr);
  server.Stop();
  EXPECT_EQ(server.live, 0);
  EXPECT_EQ(CreateProbe(&remote), kRegdbEClassNotReg);
}

// A call that outlives its time-out: the caller goes on, the call still runs on its own data,
// and its ticket tells when it ended.
TEST(ApartmentConcurrency, ABoundedCallReturnsAtItsTimeOutAndItsTicketFollowsTheCall) {
  ServerThread server(ServerThread::Mode::kPump);
  ITestProbe* remote = nullptr;
  ASSERT_EQ(CreateProbe(&remote), kSOk);
  ProxyCore* core = nullptr;
  ASSERT_EQ(remote->QueryInterface(kIidProxyCore, reinterpret_cast<void**>(&core)), kSOk);
  const std::shared_ptr<Apartment> home = core->home;

  std::shared_ptr<CallTicket> ticket;
  std::uint32_t where = 0;
  EXPECT_EQ(home->RunBounded([&where] { where = CurrentThreadId(); return kSFalse; }, kGenerousMs, ticket), kSFalse);
  EXPECT_EQ(where, server.ThreadId());
  EXPECT_TRUE(ticket->Ended());

  auto release = std::make_shared<std::promise<void>>();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  std::shared_future<void> released = release->get_future().share();
  EXPECT_EQ(home->RunBounded(
                [released, ran] {
                  released.wait();
                  *ran = true;
                  return kSOk;
                },
                10, ticket),
            kRpcETimeout);
  EXPECT_FALSE(ticket->Ended());
  release->set_value();
  Waiter::ThisThread()->WaitFor(kGenerousMs, [&] { return ticket->Ended(); });
  EXPECT_TRUE(*ran);
  remote->Release();
}

}  // namespace
}  // namespace zorvik
