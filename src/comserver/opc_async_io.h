// The asynchronous interfaces of an OPC DA group: IOPCAsyncIO (OPC DA 1.0; completions are
// the data-object's streams) and IOPCAsyncIO2 (OPC DA 2.0; completions are calls of the
// group's IOPCDataCallback). Requests go to the group's OpcAsyncRequests; writes reach the
// tags during the call, only their completion waits for the group's update.
//
// Results: a zero count or a null pointer gives E_INVALIDARG; a request beyond [OPC]
// MaxPendingRequests, or an array that cannot be allocated, E_OUTOFMEMORY with the out
// pointers null; a group that its server let go of E_FAIL, since nothing would complete it.
// A request with a handle no item has is refused whole with the per-item errors (1.0:
// OPC_E_INVALIDHANDLE, 2.0: S_FALSE and no completion). Transaction ids (1.0) and cancel ids
// (2.0) come from the server's counter, never 0. Every call but the cancels ends a quarantine.
#pragma once

#include "platform/com/com_object.h"
#include "platform/com/opc_da.h"

namespace zorvik {

class COPCGroupObject;

class OpcAsyncIO final : public ComPart<IOPCAsyncIO> {
 public:
  explicit OpcAsyncIO(COPCGroupObject& group);
  // The connection is not used: the completions go to the sinks advised for their streams.
  HRESULT Read(std::uint32_t connection, OPCDATASOURCE source, std::uint32_t count, OPCHANDLE* serverHandles,
               std::uint32_t* transactionId, HRESULT** errors) override;
  HRESULT Write(std::uint32_t connection, std::uint32_t count, OPCHANDLE* serverHandles, VARIANT* values,
                std::uint32_t* transactionId, HRESULT** errors) override;
  // A refresh already pending answers with its id.
  HRESULT Refresh(std::uint32_t connection, OPCDATASOURCE source, std::uint32_t* transactionId) override;
  HRESULT Cancel(std::uint32_t transactionId) override;

 private:
  COPCGroupObject& m_group;
};

class OpcAsyncIO2 final : public ComPart<IOPCAsyncIO2> {
 public:
  explicit OpcAsyncIO2(COPCGroupObject& group);
  HRESULT Read(std::uint32_t count, OPCHANDLE* serverHandles, std::uint32_t transactionId, std::uint32_t* cancelId,
               HRESULT** errors) override;
  HRESULT Write(std::uint32_t count, OPCHANDLE* serverHandles, VARIANT* values, std::uint32_t transactionId,
                std::uint32_t* cancelId, HRESULT** errors) override;
  // A refresh snapshot already pending is joined: one more OnDataChange of the same values.
  HRESULT Refresh2(OPCDATASOURCE source, std::uint32_t transactionId, std::uint32_t* cancelId) override;
  HRESULT Cancel2(std::uint32_t cancelId) override;
  HRESULT SetEnable(int enable) override;
  HRESULT GetEnable(int* enable) override;

 private:
  COPCGroupObject& m_group;
};

}  // namespace zorvik
