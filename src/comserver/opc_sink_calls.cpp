/*
 * Runs a call into a client's sink either directly or, when the sink is a proxy for an object in
 * another apartment, as a bounded run in that apartment. A run that times out leaves its ticket in
 * one map under a mutex, keyed by the object behind the proxy. The busy test and the waiting test
 * read that map and drop tickets that have ended. Call does not look there itself, so a caller
 * asks SinkIsBusy first.
 */
#include "comserver/opc_sink_calls.h"

#include <map>
#include <memory>
#include <mutex>

#include "comserver/opc_server_fields.h"
#include "platform/corelib/corelib.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

struct SinkCallState {
  std::mutex lock;
  // The timed-out calls that still wait, by the sink's object in its apartment.
  std::map<IUnknown*, std::shared_ptr<CallTicket>> waiting;
  std::uint64_t notMade = 0;
  bool inBurst = false;
};

SinkCallState& State() {
  static SinkCallState state;
  return state;
}

// The sink's object in its home apartment, or null for a sink of this apartment.
const ProxyCore* CoreOf(IUnknown* sink) {
  void* core = nullptr;
  if (Failed(sink->QueryInterface(kIidProxyCore, &core))) return nullptr;
  return static_cast<const ProxyCore*>(core);
}

}  // namespace

bool SinkIsBusy(IUnknown* sink) {
  const ProxyCore* core = CoreOf(sink);
  if (core == nullptr) return false;
  SinkCallState& state = State();
  std::uint64_t notMade = 0;
  {
    std::lock_guard guard(state.lock);
    const auto found = state.waiting.find(core->object);
    if (found == state.waiting.end()) return false;
    if (found->second->Ended()) {
      state.waiting.erase(found);
      return false;
    }
    notMade = ++state.notMade;
    // The exchange yields the old flag: of three refusals in a row only the first goes on to the
    // trace, though all three are counted. The flag is shared by all sinks, and Call clears it
    // before a bounded call.
    if (std::exchange(state.inBurst, true)) return true;
  }
  CVTrace(FormatWide(u"OPCServer: a client's sink still serves a call that timed out: %llu calls not made so far",
                     notMade));
  return true;
}

std::uint64_t SinkCallsNotMade() {
  std::lock_guard guard(State().lock);
  return State().notMade;
}

bool AnySinkCallWaiting() {
  std::lock_guard guard(State().lock);
  std::erase_if(State().waiting, [](const auto& entry) { return entry.second->Ended(); });
  return !State().waiting.empty();
}

namespace opc_sink_calls_detail {

HRESULT Call(IUnknown* sink, const IID& iid, std::function<HRESULT(IUnknown*)> call) {
  const ProxyCore* core = CoreOf(sink);
  // CallSink casts the target to its interface without a check, so the object behind a proxy for
  // another interface must not be used; the proxy itself is called, without a bound.
  if (core == nullptr || core->iid != iid) return call(sink);
  {
    std::lock_guard guard(State().lock);
    State().inBurst = false;
  }
  // The call holds the proxy, so the object stays exported until the call has run.
  sink->AddRef();
  std::shared_ptr<IUnknown> held(sink, [](IUnknown* proxy) { proxy->Release(); });
  const std::shared_ptr<Apartment> home = core->home;
  const std::uint64_t exportId = core->exportId;
  IUnknown* const target = core->object;
  const std::uint32_t timeout = OpcServer().callbackTimeout.load();
  std::shared_ptr<CallTicket> ticket;
  const HRESULT result = home->RunBounded(
      [held, home, exportId, target, call = std::move(call)]() -> HRESULT {
        // Checked when the call runs, not when it is queued, because the export can end in between
        // and the raw target pointer would then be stale.
        if (!home->IsExported(exportId)) return kRpcEDisconnected;
        return call(target);
      },
      timeout, ticket);
  if (result == kRpcETimeout) {
    {
      std::lock_guard guard(State().lock);
      State().waiting[target] = ticket;
    }
    CVTrace(FormatWide(u"OPCServer: a call into a client's sink did not return within %u ms", timeout));
  }
  return result;
}

}  // namespace opc_sink_calls_detail
}  // namespace zorvik
