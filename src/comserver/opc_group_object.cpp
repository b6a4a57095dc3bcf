#include "comserver/opc_group_object.h"

#include <atomic>

#include "comserver/opc_server_fields.h"
#include "comserver/opc_server_object.h"
#include "platform/com/connection_point.h"

namespace zorvik {
namespace {

std::atomic<std::uint32_t> g_lastGroupHandle{0};

}  // namespace

COPCGroupObject::COPCGroupObject(COPCServerObject* server) : ComPart<IUnknown>(this), m_server(server) {
  do {
    m_serverHandle = ++g_lastGroupHandle;
  } while (server != nullptr && server->FindGroup(m_serverHandle) != nullptr);
  m_updateRate = static_cast<std::uint32_t>(OpcServer().period.load());
  AddInterface(kIidIUnknown, static_cast<ComPart<IUnknown>*>(this));
  AddTearOff<ConnectionPointContainer>(InterfaceId<IConnectionPointContainer>::value, [this] {
    return std::make_unique<ConnectionPointContainer>(this, std::initializer_list<ConnectionPointContainer::PointSpec>{
                                                                {InterfaceId<IOPCDataCallback>::value, 1}});
  });
}

COPCGroupObject::~COPCGroupObject() {
  if (m_server != nullptr) m_server->LeaveList(this);
}

HRESULT COPCGroupObject::QueryInterface(const IID& iid, void** object) {
  if (object == nullptr) return kEInvalidArg;
  return QueryObject(iid, object);
}

void COPCGroupObject::OnReleased(std::uint32_t left) {
  if (left == 1) m_name.clear();
}

HRESULT COPCGroupObject::SetUpdateRate(std::uint32_t requested) {
  const std::uint64_t period = static_cast<std::uint32_t>(OpcServer().period.load());
  std::uint64_t rate = requested;
  if (requested == 0) {
    rate = period;
  } else if (period != 0) {
    rate = (period + requested - 1) / period * period;
  }
  // A rate past 32 bits keeps the largest multiple that fits.
  if (rate > UINT32_MAX) rate = UINT32_MAX / period * period;
  m_updateRate = static_cast<std::uint32_t>(rate);
  return m_updateRate == requested ? kSOk : OPC_S_UNSUPPORTEDRATE;
}

}  // namespace zorvik
