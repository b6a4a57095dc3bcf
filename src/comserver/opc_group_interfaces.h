// The interfaces of an OPC DA group that clients call: its state (IOPCGroupStateMgt), its
// items (IOPCItemMgt) and synchronous reads and writes (IOPCSyncIO). Each is a part of the
// group, made at the first QueryInterface for it.
//
// Results: a null array with a nonzero count, or a null out pointer, gives E_INVALIDARG; a
// count whose result arrays cannot be allocated E_OUTOFMEMORY with nothing changed; per item,
// a handle that no item of the group has OPC_E_INVALIDHANDLE in its slot, and S_FALSE when
// any slot failed. Arrays handed out are COM task memory the client frees. Every method but
// SetName, CloneGroup, ValidateItems and CreateEnumerator ends a quarantine of the server.
#pragma once

#include "platform/com/com_object.h"
#include "platform/com/opc_da.h"

namespace zorvik {

class COPCGroupObject;

class OpcGroupStateMgt final : public ComPart<IOPCGroupStateMgt> {
 public:
  explicit OpcGroupStateMgt(COPCGroupObject& group);
  HRESULT GetState(std::uint32_t* updateRate, int* active, char16_t** name, std::int32_t* timeBias,
                   float* percentDeadband, LCID* lcid, OPCHANDLE* clientGroup, OPCHANDLE* serverGroup) override;
  HRESULT SetState(std::uint32_t* requestedUpdateRate, std::uint32_t* revisedUpdateRate, int* active,
                   std::int32_t* timeBias, float* percentDeadband, LCID* lcid, OPCHANDLE* clientGroup) override;
  HRESULT SetName(const char16_t* name) override;
  // A new inactive group of the same server with copies of the items under new handles.
  HRESULT CloneGroup(const char16_t* name, const IID& iid, IUnknown** group) override;

 private:
  COPCGroupObject& m_group;
};

class OpcItemMgt final : public ComPart<IOPCItemMgt> {
 public:
  explicit OpcItemMgt(COPCGroupObject& group);
  // A null item ID gives OPC_E_INVALIDITEMID in its slot; E_FAIL when the last one is null.
  HRESULT AddItems(std::uint32_t count, OPCITEMDEF* items, OPCITEMRESULT** results, HRESULT** errors) override;
  HRESULT ValidateItems(std::uint32_t count, OPCITEMDEF* items, int blobUpdate, OPCITEMRESULT** results,
                        HRESULT** errors) override;
  HRESULT RemoveItems(std::uint32_t count, OPCHANDLE* serverHandles, HRESULT** errors) override;
  HRESULT SetActiveState(std::uint32_t count, OPCHANDLE* serverHandles, int active, HRESULT** errors) override;
  HRESULT SetClientHandles(std::uint32_t count, OPCHANDLE* serverHandles, OPCHANDLE* clientHandles,
                           HRESULT** errors) override;
  HRESULT SetDatatypes(std::uint32_t count, OPCHANDLE* serverHandles, VARTYPE* requestedTypes,
                       HRESULT** errors) override;
  HRESULT CreateEnumerator(const IID& iid, IUnknown** enumerator) override;

 private:
  HRESULT DefineItems(std::uint32_t count, OPCITEMDEF* items, OPCITEMRESULT** results, HRESULT** errors,
                      bool create);
  COPCGroupObject& m_group;
};

class OpcSyncIO final : public ComPart<IOPCSyncIO> {
 public:
  explicit OpcSyncIO(COPCGroupObject& group);
  HRESULT Read(OPCDATASOURCE source, std::uint32_t count, OPCHANDLE* serverHandles, OPCITEMSTATE** values,
               HRESULT** errors) override;
  // A value that does not reach the tag gives OPC_E_BADTYPE in its slot, whatever the cause.
  HRESULT Write(std::uint32_t count, OPCHANDLE* serverHandles, VARIANT* values, HRESULT** errors) override;

 private:
  COPCGroupObject& m_group;
};

}  // namespace zorvik
