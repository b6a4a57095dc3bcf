// Calls of the OPC DA server into its clients' sinks (data changes, streams, completions).
// A sink in another apartment is called with a bound: the server waits at most [OPC]
// CallbackTimeout ms (RPC_E_TIMEOUT after that), serving its own apartment's calls meanwhile.
// A call that timed out still waits in the sink's apartment; until it is served that sink
// gets no other call: SinkIsBusy says so, and each call not made is counted and logged once
// per burst. A call owns what it hands the sink, since it may run after the server went on.
// A sink of the server's own apartment is called directly. Server thread only.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/com/com_interface.h"

namespace zorvik {

namespace opc_sink_calls_detail {
// `call` runs with the sink's object in its own apartment (or the sink itself).
HRESULT Call(IUnknown* sink, const IID& iid, std::function<HRESULT(IUnknown*)> call);
}  // namespace opc_sink_calls_detail

// True (and counted as a call not made) while an earlier call to this sink still waits.
bool SinkIsBusy(IUnknown* sink);

// Calls `call` on `sink` (see above). `call` must own its data.
template <typename Interface>
HRESULT CallSink(Interface* sink, std::function<HRESULT(Interface&)> call) {
  return opc_sink_calls_detail::Call(
      sink, InterfaceId<Interface>::value,
      [call = std::move(call)](IUnknown* target) { return call(*reinterpret_cast<Interface*>(target)); });
}

// Calls not made so far because their sink still served a timed-out call.
std::uint64_t SinkCallsNotMade();
// True while a call that timed out still waits in its sink's apartment.
bool AnySinkCallWaiting();

}  // namespace zorvik
