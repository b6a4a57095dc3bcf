// The OPC DA group: a named set of items of one server object, each bound to a tag, with its
// update rate, active flag and the client's handles. The group answers IOPCGroupStateMgt,
// IOPCItemMgt, IOPCSyncIO, IOPCAsyncIO, IOPCAsyncIO2, IDataObject (the OPC DA 1.0 streams) and a connection point
// container for IOPCDataCallback; once per task cycle its update sends the changed values of
// its active items to the advised sinks. Runs on the OPC server task's thread only.
//
// Item server handles come from a counter of the group and are found by search (binary while
// the list is in handle order, as it is until the counter wraps): a handle no item has is answered with OPC_E_INVALIDHANDLE in its slot. While the update waits in a
// client's sink, the apartment serves the client's calls (which may remove items or the
// group): the update then holds only the values it collected.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "comserver/opc_async_requests.h"
#include "comserver/opc_item_object.h"
#include "platform/com/com_object.h"
#include "platform/com/connection_point.h"
#include "platform/com/data_object.h"
#include "platform/com/opc_da.h"

namespace zorvik {

class COPCServerObject;

class COPCGroupObject final : public ComObject, public ComPart<IUnknown> {
 public:
  // Draws the server handle and takes the task's Period as its rate; no reference yet.
  explicit COPCGroupObject(COPCServerObject* server);

  HRESULT QueryInterface(const IID& iid, void** object) override;

  // The rate rule with the task's Period P: 0 becomes P, any other rate r the next multiple
  // of P (r itself when P is 0). S_OK when the stored rate is the one asked for, else
  // OPC_S_UNSUPPORTEDRATE.
  HRESULT SetUpdateRate(std::uint32_t requested);

  COPCServerObject* Server() const { return m_server; }
  // The server no longer holds the group (it was destroyed, or removed the group by force).
  void DetachServer() { m_server = nullptr; }
  OPCHANDLE ServerHandle() const { return m_serverHandle; }
  const std::u16string& Name() const { return m_name; }
  void SetName(std::u16string name) { m_name = std::move(name); }
  void ClearName() { m_name.clear(); }

  // Items, in the order of adding.
  const std::vector<COPCItemObject*>& Items() const { return m_items; }
  COPCItemObject* FindItem(OPCHANDLE serverHandle) const;
  // A new item with a handle unique in the group, in the list with its one reference.
  COPCItemObject* NewItem();
  // Disarms the item, drops its waiting messages and lets it go.
  void RemoveItem(COPCItemObject* item);
  // The client called: a quarantine of the server ends.
  void EndQuarantine();

  // Once per task cycle: the streams and the data-change callback when the rate has passed,
  // then the completions of the asynchronous requests.
  void Update();

  OpcAsyncRequests& Requests() { return m_requests; }
  const AdviseDataObject& DataObject() const { return m_dataObject; }
  // The sink advised for IOPCDataCallback, AddRef'd, or null.
  IOPCDataCallback* CallbackSink() const;
  bool HasCallbackSink() const;

  OPCHANDLE m_clientHandle = 0;
  std::uint32_t m_updateRate = 0;
  float m_percentDeadband = 0.0f;
  LCID m_lcid = 0;
  std::int32_t m_timeBias = 0;
  bool m_active = false;
  std::uint32_t m_lastUpdateTick = 0;
  bool m_callbackEnable = true;

 protected:
  ~COPCGroupObject() override;
  // One reference left: that of the server, so no client holds the group any more.
  void OnReleased(std::uint32_t left) override;

 private:
  void SendStream(bool withTime);
  void SendDataChange();

  COPCServerObject* m_server;
  std::u16string m_name;
  OPCHANDLE m_serverHandle = 0;
  OPCHANDLE m_lastItemHandle = 0;
  std::vector<COPCItemObject*> m_items;  // each holds its one reference
  bool m_itemsInHandleOrder = true;       // then found by binary search
  ConnectionPointContainer m_container;
  AdviseDataObject m_dataObject;
  OpcAsyncRequests m_requests{*this};
};

}  // namespace zorvik
