/*
 * Runs calls in the COM apartment they belong to. A single-threaded apartment has a window on its
 * own thread: a call from another thread is stored under an id, announced by a window message, and
 * run when that thread dispatches it. The caller waits and meanwhile dispatches its own
 * apartment's messages, so two apartments can call each other without a deadlock. Enter and Leave
 * must balance on a thread; the last Leave ends the apartment, failing the calls still stored and
 * releasing the exported objects. The lock covers the bookkeeping, while stored calls and releases
 * run outside it.
 */
#include "platform/com/apartment.h"

#include <atomic>
#include <exception>
#include <vector>

#include "platform/com/com_runtime.h"
#include "platform/win/thread.h"
#include "platform/win/waiter.h"
#include "platform/win/window.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {

constexpr char16_t kWindowClass[] = u"ZorvikComApartment";
constexpr std::uint32_t kCallMessage = WM_USER + 0x7C0;

// The calling thread's COM initialisations. Plain data: the thread's end is seen by
// ApartmentEnd below, which is made after the thread's message queue so that it goes first.
struct ThreadState {
  std::uint32_t count = 0;
  // Has a meaning only while count is above 0.
  std::uint32_t model = 0;
  std::shared_ptr<Apartment> sta;
};
thread_local ThreadState t_state;

struct ApartmentEnd {
  // Enter's write to this is what touches t_end on a thread; without it the destructor might not
  // be set up to run at the thread's end.
  bool armed = false;
  ~ApartmentEnd() {
    if (t_state.count > 0) {
      // Makes the one Leave below the last one: from a count of 3 it would only get to 2 and end
      // nothing.
      t_state.count = 1;
      Apartment::Leave();
    }
  }
};
thread_local ApartmentEnd t_end;

void RegisterWindowClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!WindowClass::IsRegistered(kWindowClass)) WindowClass::Register(kWindowClass);
  });
}

}  // namespace

// Shared by the caller and the apartment, so it outlives a caller that stopped waiting. Whoever
// takes it out of m_calls, RunPosted or End, completes it, so that happens once.
struct Apartment::PendingCall final : CallTicket {
  enum State { kWaiting, kDone };
  bool Ended() const override { return Finished(); }
  std::function<HRESULT()> work;  // a waiting caller's call, or a posted release
  std::shared_ptr<Waiter> caller;  // null: nobody waits
  std::atomic<int> state{kWaiting};
  HRESULT result = kSOk;

  void Complete(HRESULT outcome) {
    // The result goes in before the state, so a thread that sees kDone reads a finished result.
    // Waking comes last, or the caller could look too early and sleep on.
    result = outcome;
    state.store(kDone);
    if (caller) caller->Wake();
  }
  bool Finished() const { return state.load() == kDone; }
};

Apartment::Apartment(std::uint32_t threadId) : m_threadId(threadId) {}

Apartment::~Apartment() = default;

// A thread without a single-threaded apartment counts as multithreaded, even if it never called
// Enter.
std::shared_ptr<Apartment> Apartment::Current() { return t_state.sta ? t_state.sta : Multithreaded(); }

const std::shared_ptr<Apartment>& Apartment::Multithreaded() {
  static const std::shared_ptr<Apartment> mta(new Apartment(0));
  return mta;
}

// A repeated Enter gives kSFalse but still counts and needs its own Leave. One with another model
// changes nothing and needs none.
HRESULT Apartment::Enter(std::uint32_t concurrencyModel) {
  if (t_state.count > 0 && t_state.model != concurrencyModel) return kRpcEChangedMode;
  if (t_state.count++ > 0) return kSFalse;
  t_state.model = concurrencyModel;
  if (concurrencyModel == kCoinitApartmentThreaded) {
    std::shared_ptr<Apartment> sta(new Apartment(CurrentThreadId()));
    sta->Start();
    if (!sta->m_window) {
      // Back to 0, so a later Enter starts afresh.
      t_state.count = 0;
      return kEOutOfMemory;
    }
    t_state.sta = std::move(sta);
    t_end.armed = true;  // made after the window's queue, so it ends before it
  }
  return kSOk;
}

void Apartment::Leave() {
  if (t_state.count == 0 || --t_state.count > 0) return;
  if (std::shared_ptr<Apartment> sta = std::move(t_state.sta)) sta->End();
}

void Apartment::Start() {
  RegisterWindowClass();
  // The apartment owns the window, so a shared pointer in the window's handler would keep both
  // alive for good.
  std::weak_ptr<Apartment> self = weak_from_this();
  m_window = Window::Create(kWindowClass, u"COM apartment",
                            [self](Window&, std::uint32_t message, std::uintptr_t wParam, std::intptr_t) -> std::intptr_t {
                              if (message != kCallMessage) return 0;
                              if (const auto apartment = self.lock()) apartment->RunPosted(wParam);
                              return 0;
                            });
}

void Apartment::End() {
  std::map<std::uint64_t, std::shared_ptr<PendingCall>> calls;
  std::map<std::uint64_t, IUnknown*> exports;
  {
    std::lock_guard guard(m_lock);
    // Set under the same lock that empties the maps: a concurrent Post either gets in before and
    // is completed below, or sees the flag and fails.
    m_ended = true;
    calls.swap(m_calls);
    exports.swap(m_exports);
  }
  for (const auto& [id, call] : calls) call->Complete(kRpcEDisconnected);
  // Outside the lock, since a Release may run code that comes back to this apartment.
  for (const auto& [id, object] : exports) object->Release();
  RevokeClassObjectsOf(this);
  m_window->Destroy();
}

bool Apartment::HasEnded() const {
  std::lock_guard guard(m_lock);
  return m_ended;
}

HRESULT Apartment::Post(const std::shared_ptr<PendingCall>& call) {
  std::lock_guard guard(m_lock);
  if (m_ended) return kRpcEDisconnected;
  const std::uint64_t id = m_nextCall++;
  // The message goes out before the call is stored, but RunPosted needs the lock held here and so
  // finds the entry.
  if (!m_window->Post(kCallMessage, static_cast<std::uintptr_t>(id))) return kRpcEDisconnected;
  m_calls.emplace(id, call);
  return kSOk;
}

void Apartment::RunPosted(std::uint64_t id) {
  std::shared_ptr<PendingCall> call;
  {
    std::lock_guard guard(m_lock);
    const auto found = m_calls.find(id);
    // End has taken the call and completed it.
    if (found == m_calls.end()) return;
    call = std::move(found->second);
    m_calls.erase(found);
  }
  // Stays the result if the call throws; the caller must be completed in any case or it would wait
  // forever.
  HRESULT result = kRpcEServerFault;
  try {
    result = call->work();
  } catch (const std::exception& error) {
    LogLine(LogLevel::Error, FormatWide(u"COM: a call in the apartment of thread %u failed: %s", m_threadId,
                                        Utf8ToUtf16(error.what())));
  } catch (...) {
    LogLine(LogLevel::Error, FormatWide(u"COM: a call in the apartment of thread %u failed", m_threadId));
  }
  call->Complete(result);
}

void Apartment::RunOwnCalls() {
  while (const std::optional<Message> message = TakeNextMessage(m_window.get())) message->Dispatch();
}

HRESULT Apartment::Run(const std::function<HRESULT()>& call) {
  const std::shared_ptr<Apartment> caller = Current();
  if (!IsSingleThreaded() || caller.get() == this) {
    if (HasEnded()) return kRpcEDisconnected;
    return call();
  }
  auto pending = std::make_shared<PendingCall>();
  pending->work = call;
  pending->caller = Waiter::ThisThread();
  if (const HRESULT posted = Post(pending); Failed(posted)) return posted;
  // Can wait without limit because a posted call is completed by RunPosted or by End.
  pending->caller->WaitFor(kInfinite, [&] {
    if (caller->IsSingleThreaded()) caller->RunOwnCalls();
    return pending->Finished();
  });
  return pending->result;
}

// The timeout bounds only the wait for another thread; a direct call runs to its end. After
// kRpcETimeout the call stays stored and may still run, so what it captures must live on; the
// ticket tells when it has ended.
HRESULT Apartment::RunBounded(std::function<HRESULT()> call, std::uint32_t timeoutMs,
                              std::shared_ptr<CallTicket>& ticket) {
  auto pending = std::make_shared<PendingCall>();
  ticket = pending;
  const std::shared_ptr<Apartment> caller = Current();
  if (!IsSingleThreaded() || caller.get() == this) {
    pending->Complete(HasEnded() ? kRpcEDisconnected : call());
    return pending->result;
  }
  pending->work = std::move(call);
  pending->caller = Waiter::ThisThread();
  if (const HRESULT posted = Post(pending); Failed(posted)) {
    pending->Complete(posted);
    return posted;
  }
  const bool finished = pending->caller->WaitFor(timeoutMs, [&] {
    if (caller->IsSingleThreaded()) caller->RunOwnCalls();
    return pending->Finished();
  });
  return finished ? pending->result : kRpcETimeout;
}

// Takes over the caller's reference, and gives it back at once with id 0 if the apartment has
// ended.
std::uint64_t Apartment::Export(IUnknown* object) {
  {
    std::lock_guard guard(m_lock);
    if (!m_ended) {
      m_exports.emplace(m_nextExport, object);
      return m_nextExport++;
    }
  }
  object->Release();
  return 0;
}

bool Apartment::IsExported(std::uint64_t id) {
  std::lock_guard guard(m_lock);
  return m_exports.contains(id);
}

// The object must be released on its apartment's thread, so other threads post the release and do
// not wait. An id already released is ignored.
void Apartment::ReleaseExport(std::uint64_t id) {
  if (IsSingleThreaded() && Current().get() != this) {
    auto pending = std::make_shared<PendingCall>();
    std::weak_ptr<Apartment> self = weak_from_this();
    pending->work = [self, id] {
      if (const auto apartment = self.lock()) apartment->ReleaseExport(id);
      return kSOk;
    };
    Post(pending);  // an ended apartment has released it already
    return;
  }
  IUnknown* object = nullptr;
  {
    std::lock_guard guard(m_lock);
    const auto found = m_exports.find(id);
    if (found == m_exports.end()) return;
    object = found->second;
    m_exports.erase(found);
  }
  object->Release();
}

}  // namespace zorvik
