// COM apartments: where an object lives and on which thread its methods run.
//
// Contract:
// - CoInitializeEx(COINIT_APARTMENTTHREADED) gives the thread its own single-threaded
//   apartment (STA), bound to the thread's message queue through a hidden window
//   (window.h). Every thread that asked for COINIT_MULTITHREADED, or never initialised COM,
//   is in the one multithreaded apartment (MTA), which never ends.
// - An object lives in the apartment that made it. Run() executes a call in this apartment:
//   directly when the caller is in it, or when this is the MTA (its objects run on the
//   caller's thread). Otherwise the call is ONE posted message of the home thread, so the
//   home thread runs it when it pumps, one call per pumped message.
// - The caller of a cross-apartment call waits. An STA caller meanwhile runs the calls that
//   reach its own apartment (and nothing else of its queue), so two apartments that call each
//   other both complete. An MTA caller just sleeps.
// - The apartment ends at the last CoUninitialize of its thread, or when the thread ends.
//   Then every call waiting for it, and every later one, returns RPC_E_DISCONNECTED; the
//   references other apartments held on its objects are released on its thread; its class
//   objects are revoked. A caller waiting on a thread that never pumps goes free then.
// - An exception escaping a call is logged and the call returns RPC_E_SERVERFAULT.
// - RunBounded waits at most a time-out: RPC_E_TIMEOUT when the call has not finished by
//   then. The call still runs (or finishes) in its apartment later, so it MUST own what it
//   uses; the ticket tells when it has ended. The caller's STA serves its own calls meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/com/com_types.h"

namespace zorvik {

class Window;

inline constexpr HRESULT kRpcEServerFault = MakeHresult(0x80010105u);
inline constexpr HRESULT kRpcEDisconnected = MakeHresult(0x80010108u);
inline constexpr HRESULT kRpcETimeout = MakeHresult(0x8001011Fu);

// Tells whether a call made by Apartment::RunBounded has ended (run, refused or dropped).
class CallTicket {
 public:
  virtual ~CallTicket() = default;
  virtual bool Ended() const = 0;
};

class Apartment : public std::enable_shared_from_this<Apartment> {
 public:
  // The calling thread's STA, or the MTA.
  static std::shared_ptr<Apartment> Current();
  static const std::shared_ptr<Apartment>& Multithreaded();

  // What CoInitializeEx and CoUninitialize do to the calling thread.
  static HRESULT Enter(std::uint32_t concurrencyModel);
  static void Leave();

  ~Apartment();
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;

  bool IsSingleThreaded() const { return m_window != nullptr; }
  bool HasEnded() const;
  // The home thread of an STA; 0 for the MTA.
  std::uint32_t ThreadId() const { return m_threadId; }

  // Runs `call` in this apartment and returns its result (see the contract).
  HRESULT Run(const std::function<HRESULT()>& call);
  // Runs `call` (which owns what it uses) and waits at most `timeoutMs` for it; `ticket`
  // follows the call after a time-out.
  HRESULT RunBounded(std::function<HRESULT()> call, std::uint32_t timeoutMs, std::shared_ptr<CallTicket>& ticket);

  // References held for other apartments. Export takes over one reference of `object` (on
  // the home thread, or anywhere for the MTA) and gives its number, 0 when the apartment has
  // ended (the reference is then released). IsExported answers on the home thread.
  // ReleaseExport may be called from any thread: off the home thread it is posted.
  std::uint64_t Export(IUnknown* object);
  bool IsExported(std::uint64_t id);
  void ReleaseExport(std::uint64_t id);

 private:
  struct PendingCall;
  explicit Apartment(std::uint32_t threadId);
  void Start();
  void End();
  HRESULT Post(const std::shared_ptr<PendingCall>& call);
  void RunPosted(std::uint64_t id);
  void RunOwnCalls();

  const std::uint32_t m_threadId;
  std::shared_ptr<Window> m_window;  // null for the MTA
  mutable std::mutex m_lock;
  bool m_ended = false;
  std::uint64_t m_nextCall = 1;
  std::map<std::uint64_t, std::shared_ptr<PendingCall>> m_calls;
  std::uint64_t m_nextExport = 1;
  std::map<std::uint64_t, IUnknown*> m_exports;
};

}  // namespace zorvik
