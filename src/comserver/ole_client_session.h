// The automation server's objects: the class factory, the session that a client creates, the
// session's one connection point for the client's event interface, and the server counts.
//
// Contract:
// - A session starts with no count; every interface handed out by the session, its session
//   interface, its container, the container's enumerators, a client's hold on the connection
//   point and the core-API object (with its tear-offs) counts on the session, so none of them
//   outlives it. The core-API object and the connection point also keep counts of their own.
// - The live-object count rises when CreateInstance hands out a session and falls at that
//   session's last release; the lock count follows LockServer. Nothing reads either.
// - Counts are atomic; the objects are otherwise served on one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comserver/core_api_object.h"
#include "comserver/ole_interfaces.h"
#include "comserver/server_class_factory.h"
#include "platform/com/connection_point.h"

namespace zorvik {

struct OleServerCounts {
  std::atomic<int> liveObjects{0};
  std::atomic<int> locks{0};
};
OleServerCounts& OleServer();

class COleClientSession;

class COleServerFactory final : public ServerClassFactory {
 public:
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override;
  HRESULT LockServer(int lock) override;
};

class COleEventConnectionPointContainer;

class COleEventConnectionPoint final : public IConnectionPoint {
 public:
  COleEventConnectionPoint(COleClientSession& session, COleEventConnectionPointContainer& container);
  COleEventConnectionPoint(const COleEventConnectionPoint&) = delete;
  COleEventConnectionPoint& operator=(const COleEventConnectionPoint&) = delete;

  HRESULT QueryInterface(const IID& iid, void** object) override;
  // A client's hold also holds the session, whose container the point answers with.
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
  HRESULT Advise(IUnknown* sink, std::uint32_t* cookie) override;
  HRESULT Unadvise(std::uint32_t cookie) override;
  HRESULT EnumConnections(IEnumConnections** connections) override;

  // The container's own reference, which holds no session count.
  void AddContainerReference() { ++m_references; }
  void ReleaseContainerReference();
  // The advised sink (as IOleClientEvents), or null; not AddRef'd.
  IUnknown* Sink() const { return m_sink; }

 private:
  ~COleEventConnectionPoint();
  std::uint32_t Drop();

  IUnknown* m_sink = nullptr;
  std::atomic<std::uint32_t> m_references{0};
  const IID m_iid = InterfaceId<IOleClientEvents>::value;
  COleClientSession& m_session;
  COleEventConnectionPointContainer& m_container;
};

class COleEventConnectionPointContainer final : public IConnectionPointContainer {
 public:
  explicit COleEventConnectionPointContainer(COleClientSession& session);
  // Gives back its reference on the point.
  ~COleEventConnectionPointContainer();
  COleEventConnectionPointContainer(const COleEventConnectionPointContainer&) = delete;
  COleEventConnectionPointContainer& operator=(const COleEventConnectionPointContainer&) = delete;

  HRESULT QueryInterface(const IID& iid, void** object) override;
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override;
  HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) override;

  COleEventConnectionPoint& Point() { return *m_point; }

 private:
  COleClientSession& m_session;
  const IID m_iid = InterfaceId<IOleClientEvents>::value;
  COleEventConnectionPoint* m_point;
};

class COleClientSession final : public IUnknown {
 public:
  static constexpr double kServerVersion = 1.0;

  COleClientSession() = default;
  COleClientSession(const COleClientSession&) = delete;
  COleClientSession& operator=(const COleClientSession&) = delete;

  HRESULT QueryInterface(const IID& iid, void** object) override;
  std::uint32_t AddRef() override { return ++m_references; }
  // At the last release the live-object count falls and the session is freed.
  std::uint32_t Release() override;

  const std::u16string& ClientName() const { return m_clientName; }
  const std::u16string& ClientInfo() const { return m_clientInfo; }
  double ClientVersion() const { return m_clientVersion; }
  // Null until the first query for IOleClientSession.
  CCoreApiObject* CoreApi() const { return m_coreApi.get(); }
  // Null until the first query for IConnectionPointContainer.
  COleEventConnectionPointContainer* Container() const { return m_container.get(); }

 private:
  friend class COleServerFactory;
  class SessionInterface;
  ~COleClientSession();

  std::u16string m_clientName;
  std::u16string m_clientInfo;
  double m_clientVersion = 1.0;
  std::unique_ptr<CCoreApiObject> m_coreApi;
  std::unique_ptr<SessionInterface> m_sessionInterface;
  std::unique_ptr<COleEventConnectionPointContainer> m_container;
  std::atomic<std::uint32_t> m_references{0};
};

}  // namespace zorvik
