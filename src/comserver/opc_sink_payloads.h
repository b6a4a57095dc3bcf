// What the OPC DA server hands its clients' sinks: the values of one OnDataChange or
// OnReadComplete, and the OPC DA 1.0 stream blocks. Each is owned by its call (through
// CallSink), since a call that times out may still run after the server went on.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/com/data_object.h"
#include "platform/com/opc_da.h"
#include "platform/com/opc_stream.h"

namespace zorvik {

class COPCItemObject;

class OpcCallbackValues {
 public:
  OpcCallbackValues() = default;
  OpcCallbackValues(const OpcCallbackValues&) = delete;
  OpcCallbackValues& operator=(const OpcCallbackValues&) = delete;
  ~OpcCallbackValues();

  // Reads the item into a new entry; the master quality and error follow. A null item (one
  // removed after a request was accepted) gives OPC_E_INVALIDHANDLE, VT_EMPTY and quality 0.
  // The value read, for a trace.
  const VARIANT& Read(const COPCItemObject* item, OPCHANDLE clientHandle, bool groupActive, OPCDATASOURCE source);
  bool Empty() const { return m_values.empty(); }

  // Hands the values to OnDataChange of `target`, or to OnReadComplete for a read.
  HRESULT HandTo(IOPCDataCallback& target, bool readComplete, std::uint32_t transactionId,
                 OPCHANDLE clientGroup);
  // The same through the bounded sink calls; the call shares the values.
  static HRESULT Call(IOPCDataCallback* sink, bool readComplete, std::uint32_t transactionId, OPCHANDLE clientGroup,
                      const std::shared_ptr<OpcCallbackValues>& values);

 private:
  HRESULT m_masterQuality = kSOk;
  HRESULT m_masterError = kSOk;
  std::vector<OPCHANDLE> m_clientHandles;
  std::vector<VARIANT> m_values;
  std::vector<std::uint16_t> m_qualities;
  std::vector<FileTime> m_timeStamps;
  std::vector<HRESULT> m_errors;
};

// One entry of a data stream read from the item; a null item as in OpcCallbackValues::Read.
OpcStreamItem& ReadStreamItem(OpcStream& stream, const COPCItemObject* item, OPCHANDLE clientHandle,
                              bool groupActive, OPCDATASOURCE source);

// Writes the stream and hands its block to `sink` (bounded, as every sink call). False when
// the block could not be written (logged).
bool SendOpcStream(IAdviseSink* sink, OpcStreamFormat format, const OpcStream& stream);

}  // namespace zorvik
