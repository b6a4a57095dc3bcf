// Connection points: how a server object calls its clients' sinks, and the server part that
// every object with outgoing interfaces uses.
//
// Contract:
// - A ConnectionPointContainer is a part of its owner object; its points share the owner's
//   reference count (they cannot outlive it) and answer QueryInterface for IUnknown and
//   IConnectionPoint only.
// - Advise asks the sink for the point's interface (CONNECT_E_CANNOTCONNECT and the log line
//   "Error: <its answer in hexadecimal>" when it has none), keeps it and gives a cookie: 1, 2, 3 ... per point, never reused. A null sink or
//   cookie pointer: E_POINTER. Beyond the point's limit of sinks: CONNECT_E_ADVISELIMIT.
// - Unadvise of a cookie the point does not hold: CONNECT_E_NOCONNECTION, nothing changed.
// - Enumerators are snapshots taken when they are made; what they hand out is AddRef'd.
//   Skip(n) answers S_FALSE without moving when the position + n reaches or passes the end,
//   else S_OK (the rule of the OPC enumerators).
// - Thread-safe; a sink is called without the point's lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com/com_interface.h"
#include "platform/com/com_object.h"

namespace zorvik {

inline constexpr HRESULT kConnectENoConnection = MakeHresult(0x80040200u);
inline constexpr HRESULT kConnectEAdviseLimit = MakeHresult(0x80040201u);
inline constexpr HRESULT kConnectECannotConnect = MakeHresult(0x80040202u);

ZORVIK_COM_INTERFACE_ID(IConnectionPointContainer,
                        ZORVIK_IID(0xB196B284, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07))
ZORVIK_COM_INTERFACE_ID(IEnumConnectionPoints,
                        ZORVIK_IID(0xB196B285, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07))
ZORVIK_COM_INTERFACE_ID(IConnectionPoint,
                        ZORVIK_IID(0xB196B286, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07))
ZORVIK_COM_INTERFACE_ID(IEnumConnections,
                        ZORVIK_IID(0xB196B287, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07))

// Next(count, items, fetched or null): S_OK when `count` came, else S_FALSE.
#define ZORVIK_IENUMCONNECTIONS_METHODS(M)                          \
  M(HRESULT, Next, std::uint32_t, CONNECTDATA*, std::uint32_t*) \
  M(HRESULT, Skip, std::uint32_t)                                \
  M(HRESULT, Reset)                                              \
  M(HRESULT, Clone, IEnumConnections**)
ZORVIK_COM_INTERFACE(IEnumConnections, ZORVIK_IENUMCONNECTIONS_METHODS)

#define ZORVIK_ICONNECTIONPOINT_METHODS(M)                             \
  M(HRESULT, GetConnectionInterface, IID*)                             \
  M(HRESULT, GetConnectionPointContainer, IConnectionPointContainer**) \
  M(HRESULT, Advise, IUnknown*, std::uint32_t*)                        \
  M(HRESULT, Unadvise, std::uint32_t)                                  \
  M(HRESULT, EnumConnections, IEnumConnections**)
ZORVIK_COM_INTERFACE(IConnectionPoint, ZORVIK_ICONNECTIONPOINT_METHODS)

#define ZORVIK_IENUMCONNECTIONPOINTS_METHODS(M)                           \
  M(HRESULT, Next, std::uint32_t, IConnectionPoint**, std::uint32_t*) \
  M(HRESULT, Skip, std::uint32_t)                                      \
  M(HRESULT, Reset)                                                    \
  M(HRESULT, Clone, IEnumConnectionPoints**)
ZORVIK_COM_INTERFACE(IEnumConnectionPoints, ZORVIK_IENUMCONNECTIONPOINTS_METHODS)

#define ZORVIK_ICONNECTIONPOINTCONTAINER_METHODS(M)         \
  M(HRESULT, EnumConnectionPoints, IEnumConnectionPoints**) \
  M(HRESULT, FindConnectionPoint, const IID&, IConnectionPoint**)
ZORVIK_COM_INTERFACE(IConnectionPointContainer, ZORVIK_ICONNECTIONPOINTCONTAINER_METHODS)

// An enumerator over `points` at its start, with one reference for the caller; it holds each
// point, and `holder` (when not null) while it lives. E_POINTER for a null out-pointer,
// E_OUTOFMEMORY when it cannot be made.
HRESULT MakeConnectionPointEnumerator(std::vector<IConnectionPoint*> points, IUnknown* holder,
                                      IEnumConnectionPoints** enumerator);

class ConnectionPointContainer;

class ConnectionPoint final : public IConnectionPoint {
 public:
  ConnectionPoint(ConnectionPointContainer& container, ComObject& owner, const IID& iid, std::size_t sinkLimit);
  ~ConnectionPoint();
  ConnectionPoint(const ConnectionPoint&) = delete;
  ConnectionPoint& operator=(const ConnectionPoint&) = delete;

  HRESULT QueryInterface(const IID& iid, void** object) override;
  std::uint32_t AddRef() override { return m_owner.AddRefObject(); }
  std::uint32_t Release() override { return m_owner.ReleaseObject(); }
  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
  HRESULT Advise(IUnknown* sink, std::uint32_t* cookie) override;
  HRESULT Unadvise(std::uint32_t cookie) override;
  HRESULT EnumConnections(IEnumConnections** connections) override;

  // The server's side: the sinks (as the point's interface), each AddRef'd for the caller.
  std::vector<IUnknown*> Sinks() const;
  bool HasSinks() const;

 private:
  ConnectionPointContainer& m_container;
  ComObject& m_owner;
  const IID m_iid;
  const std::size_t m_sinkLimit;
  mutable std::mutex m_lock;
  std::uint32_t m_nextCookie = 1;
  std::vector<CONNECTDATA> m_connections;
};

class ConnectionPointContainer final : public ComPart<IConnectionPointContainer> {
 public:
  struct PointSpec {
    IID iid;
    std::size_t sinkLimit = 0;  // 0: no limit
  };
  ConnectionPointContainer(ComObject* owner, std::initializer_list<PointSpec> points);

  HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override;
  HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) override;

  // The server's side; null for an IID it has no point for.
  ConnectionPoint* Point(const IID& iid) const;

 private:
  std::vector<std::unique_ptr<ConnectionPoint>> m_points;
};

}  // namespace zorvik
