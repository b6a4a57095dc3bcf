/*
 * Runs the automation server on a thread of its own: it enters an apartment, registers the class
 * factory and pumps messages until told to stop. Starting creates the thread suspended, stores it
 * in the application and then resumes it; stopping sets a flag under a lock and waits for the
 * thread with a time limit. The registered flag and the last exit code are atomics, so other
 * threads can poll them at any time.
 */
#include "comserver/ole_server_thread.h"

#include <atomic>
#include <mutex>
#include <new>

#include "comserver/com_registration.h"
#include "comserver/ole_client_session.h"
#include "core/zorvik_app.h"
#include "platform/corelib/corelib.h"
#include "platform/win/clock.h"
#include "platform/win/thread.h"
#include "platform/win/wait.h"
#include "platform/win/window.h"

namespace zorvik {
namespace {

constexpr std::uint32_t kPumpMs = 20;
constexpr std::uint32_t kSleepMs = 10;
constexpr unsigned kMbOk = 0;
constexpr int kNoExitCode = 1;  // no thread exit code is positive

std::mutex g_stopLock;
std::int32_t g_stop = 0;
std::atomic<int> g_lastExitCode{kNoExitCode};
std::atomic<bool> g_registered{false};

bool StopRequested() {
  std::lock_guard lock(g_stopLock);
  return g_stop != 0;
}

void SetStop(std::int32_t value) {
  std::lock_guard lock(g_stopLock);
  g_stop = value;
}

// The non-throwing new turns a lack of memory into null, which the thread reports as exit code -3.
ServerClassFactory* MakeOleServerFactory() { return new (std::nothrow) COleServerFactory(); }

int Fail(std::u16string_view text, int code) {
  CZorvikApp::CEMessageBox(text, kMbOk);
  return code;
}

bool Entered(HRESULT result) { return result == kSOk || result == kSFalse; }

// One pass of the pump: what waits, for at most kPumpMs, then the sleep.
void PumpPass() {
  const std::uint32_t start = TickCount();
  for (;;) {
    const std::uint32_t now = TickCount();
    // A tick count below the start means the counter wrapped, for example from 0xFFFFFFFA to 4;
    // the pass then ends early.
    if (now < start || now - start >= kPumpMs) break;
    if (!PumpOneMessage()) break;
  }
  SleepFor(kSleepMs);
}

}  // namespace

int OleServerThreadProc(CZorvikApp* application, const OleServerThreadSetup& setup) {
  if (application == nullptr) return -1;
  const Ole32Functions& ole32 = setup.ole32;
  if (!Entered(ole32.CoInitializeEx(nullptr, kCoinitApartmentThreaded))) {
    CVTrace(u"Vantor OLE Server: Fail to initialize apartment thread, trying to initialize Multithread Model...");
    if (!Entered(ole32.CoInitializeEx(nullptr, kCoinitMultithreaded)))
      return Fail(u"OLE initialization failed. Make sure that the OLE libraries are the correct version.", -2);
  }
  ole32.CoInitializeSecurity(nullptr, -1, nullptr, nullptr, kRpcAuthnLevelNone, kRpcImpLevelImpersonate, nullptr,
                             kEoacNone, nullptr);
  ServerClassFactory* factory = (setup.makeFactory != nullptr ? setup.makeFactory : &MakeOleServerFactory)();
  if (factory == nullptr) return Fail(u"Cannot open class factory of Vantor OLE Server!", -3);
  std::uint32_t cookie = 0;
  // COM holds the factory from here; its revocation releases it.
  factory->AddRef();
  const HRESULT registered =
      ole32.CoRegisterClassObject(kClsidOleServer, factory, kClsctxLocalServer, kRegclsMultipleUse, &cookie);
  factory->Release();
  if (Failed(registered)) return Fail(u"Cannot register class factory of Vantor OLE Server!", -4);
  g_registered = true;
  for (;;) {
    // The flag is read before the pass, so one more pass still runs after a stop and serves
    // messages already waiting.
    const bool stop = StopRequested();
    PumpPass();
    if (stop) break;
  }
  // Lowered before the factory is revoked, so a client polling the flag is not told of a factory
  // that is already gone. Revocation must also come before the apartment is left.
  g_registered = false;
  ole32.CoRevokeClassObject(cookie);
  ole32.CoUninitialize();
  return 0;
}

void StartOleServerThread(CZorvikApp& application, const OleServerThreadSetup& setup) {
  if (application.m_comAllocator == nullptr || application.m_oleServerThread != nullptr) return;
  RegisterOleServer(&application);
  // A 1 left by an earlier stop would end the new thread after a single pass.
  SetStop(0);
  g_lastExitCode = kNoExitCode;
  CZorvikApp* parameter = &application;
  // The setup is captured by value because the thread can outlive the caller's copy. Creating it
  // suspended lets the thread object and its id be stored before the procedure runs.
  application.m_oleServerThread = Thread::CreateSuspended([parameter, setup] {
    const int code = OleServerThreadProc(parameter, setup);
    g_lastExitCode = code;
    return code;
  });
  if (application.m_oleServerThread == nullptr) return;
  application.m_oleServerThreadId = application.m_oleServerThread->Id();
  application.m_oleServerThread->Resume();
}

void StopOleServerThread(CZorvikApp& application) {
  if (application.m_oleServerThread == nullptr) return;
  SetStop(1);
  if (!application.m_oleServerThread->Join(kOleServerStopTimeoutMs)) {
    // It cannot be killed here: it runs on to its end on its own, and owns what it uses.
    CVTrace(u"Fail to finish OLEServer thread, forcing it to terminate");
    application.m_oleServerThread->Abandon();
  }
  application.m_oleServerThread.reset();
  application.m_oleServerThreadId = 0;
  CVTrace(u"Vantor OLE Server exited successfully!");
}

bool IsOleServerRegistered() { return g_registered.load(); }

std::optional<int> LastOleServerThreadExitCode() {
  // Read once, so that the test and the returned value agree even if the thread ends in between.
  const int code = g_lastExitCode.load();
  if (code == kNoExitCode) return std::nullopt;
  return code;
}

void InstallOleServerThread() {
  // The start hook takes only the application, so a lambda supplies the default setup.
  SetOleServerThreadHooks({[](CZorvikApp& application) { StartOleServerThread(application); }, &StopOleServerThread});
}

}  // namespace zorvik
