// The OPC DA group: a named set of items of one server object, with its update rate, active
// flag and the client's handles. This holds the group's life: construction with a server
// handle unique within its server, the rate rule, QueryInterface, and the reference rules by
// which a group a client let go of loses its name and a destroyed group leaves its server's
// list. Runs on the OPC server task's thread only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/com_object.h"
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
  COPCServerObject* m_server;
  std::u16string m_name;
  OPCHANDLE m_serverHandle = 0;
};

}  // namespace zorvik
