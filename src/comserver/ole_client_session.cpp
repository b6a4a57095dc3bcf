/*
 * Creates client sessions and keeps each one alive for as long as the client holds any part of it.
 * The factory makes a session with no count and queries it for the wanted interface; that query
 * takes the first count, and the last release frees the session. The session interface and the
 * connection point container are made on first request and send their counting to the session. The
 * connection point has a count of its own beside the session's, because the container holds it
 * too. A client reaches the point through the container and advises one sink there, which the
 * point holds until Unadvise or its own end.
 */
#include "comserver/ole_client_session.h"

#include <new>

namespace zorvik {

// The one set of counts for the whole process, made at the first call and shared by the factory,
// which raises it, and by each session's last release, which lowers it.
OleServerCounts& OleServer() {
  static OleServerCounts counts;
  return counts;
}

// --- Factory --------------------------------------------------------------------------------

HRESULT COleServerFactory::CreateInstance(IUnknown* outer, const IID& iid, void** object) {
  // Aggregation is refused before anything is made, so *object is not written on this path.
  if (outer != nullptr) return kClassENoAggregation;
  auto* session = new (std::nothrow) COleClientSession();
  if (session == nullptr) return kEOutOfMemory;
  // The new session's count is 0 and a successful query makes it 1, the client's. A null object or
  // an interface the session does not answer fails here.
  const HRESULT answer = session->QueryInterface(iid, object);
  // The session is deleted directly because its count is still 0: Release would step below zero,
  // miss the test for 0 and leave the session in memory.
  if (Failed(answer)) {
    // No count was handed out, so no final release will come.
    delete session;
    // The live-object count has not been raised yet, so a refused query leaves it as it was.
    return answer;
  }
  // Raised only after the query has succeeded, to pair with the one decrement in the session's
  // last Release.
  ++OleServer().liveObjects;
  return answer;
}

// Any nonzero value adds a lock and 0 takes one away, so calls must come in pairs: two calls with
// 1 and one with 0 leave one lock.
HRESULT COleServerFactory::LockServer(int lock) {
  if (lock != 0) {
    ++OleServer().locks;
  } else {
    --OleServer().locks;
  }
  return kSOk;
}

// --- Session --------------------------------------------------------------------------------

class COleClientSession::SessionInterface final : public IOleClientSession {
 public:
  // The session is held by plain reference, without a count. That works because the session owns
  // this object and frees it in its own destructor.
  explicit SessionInterface(COleClientSession& session) : m_session(session) {}
  virtual ~SessionInterface() = default;

  // All three IUnknown methods go to the session. A count taken here is therefore a count on the
  // session, and a query for IUnknown gives the same pointer whichever of the two is asked.
  HRESULT QueryInterface(const IID& iid, void** object) override { return m_session.QueryInterface(iid, object); }
  std::uint32_t AddRef() override { return m_session.AddRef(); }
  std::uint32_t Release() override { return m_session.Release(); }

  HRESULT SetClientName(const char16_t* name) override {
    // The text is copied into the session's own string, so the client may free its buffer after
    // the call. Null is replaced first, since a string cannot be assigned from a null pointer.
    m_session.m_clientName = name != nullptr ? name : u"";
    return kSOk;
  }
  // Replaces both texts at once: a name of "A" with a null info gives the name "A" and clears any
  // earlier info.
  HRESULT SetClientInfo(const char16_t* name, const char16_t* info) override {
    SetClientName(name);
    m_session.m_clientInfo = info != nullptr ? info : u"";
    return kSOk;
  }
  // Answers the server's fixed version, which SetClientVersion does not change; the client's
  // version is stored apart from it.
  HRESULT GetServerVersion(double* version) override {
    if (version == nullptr) return kEPointer;
    *version = kServerVersion;
    return kSOk;
  }
  HRESULT SetClientVersion(double version) override {
    m_session.m_clientVersion = version;
    return kSOk;
  }
  HRESULT GetCoreInterface(const IID& iid, void** object) override {
    // m_coreApi is set whenever this object exists, because the session's QueryInterface stores
    // the two together. The interface handed out counts on the session.
    const HRESULT answer = m_session.m_coreApi->QueryInterface(iid, object);
    // Failures pass through as they are, while every success code is turned into S_OK, so the
    // client sees one success value.
    return Failed(answer) ? answer : kSOk;
  }

 private:
  COleClientSession& m_session;
};

// Runs from the last Release, or from the factory when the first query failed; in the second case
// all three members are still null and the resets do nothing.
COleClientSession::~COleClientSession() {
  // The container first: it gives back its reference on the connection point.
  m_container.reset();
  // The session interface goes before the core-API object that its GetCoreInterface uses. The
  // three resets follow the same order in which the members would be destroyed anyway, the reverse
  // of their declaration.
  m_sessionInterface.reset();
  m_coreApi.reset();
}

std::uint32_t COleClientSession::Release() {
  // The new count is kept in a local, since the member is gone once the session has been deleted.
  const std::uint32_t left = --m_references;
  if (left == 0) {
    // The live-object count falls before the destructor runs, so it is already lower when an
    // advised sink gets its final Release.
    --OleServer().liveObjects;
    delete this;
  }
  return left;
}

// Each successful query adds one count on the session, whichever interface is asked for. The
// out-pointer is cleared before the interface is looked at, so every refusal after the null check
// leaves it null.
HRESULT COleClientSession::QueryInterface(const IID& iid, void** object) {
  if (object == nullptr) return kEInvalidArg;
  *object = nullptr;
  // IUnknown is answered with the session object itself and not with the session interface, which
  // gives the client one stable pointer to compare.
  if (iid == kIidIUnknown) {
    *object = static_cast<IUnknown*>(this);
  } else if (iid == InterfaceId<IOleClientSession>::value) {
    // Made at the first query and kept, so later queries hand out the same pointer.
    if (m_sessionInterface == nullptr) {
      // Both objects are made before either is stored. If one allocation fails, the local pointers
      // free the other, the members stay null and the next query tries again.
      auto made = std::unique_ptr<SessionInterface>(new (std::nothrow) SessionInterface(*this));
      auto coreApi = std::unique_ptr<CCoreApiObject>(new (std::nothrow) CCoreApiObject(*this));
      if (made == nullptr || coreApi == nullptr) return kENoInterface;
      m_coreApi = std::move(coreApi);
      m_sessionInterface = std::move(made);
    }
    *object = static_cast<IOleClientSession*>(m_sessionInterface.get());
  } else if (iid == InterfaceId<IConnectionPointContainer>::value) {
    // The container, and the connection point it makes, exist only once a client has asked for
    // them.
    if (m_container == nullptr) {
      m_container.reset(new (std::nothrow) COleEventConnectionPointContainer(*this));
      if (m_container == nullptr) return kENoInterface;
    }
    *object = static_cast<IConnectionPointContainer*>(m_container.get());
  } else {
    return kENoInterface;
  }
  // The single count for all three branches. Refusals have returned before this line, so they take
  // none.
  AddRef();
  return kSOk;
}

// --- Connection point -------------------------------------------------------------------------

COleEventConnectionPoint::COleEventConnectionPoint(COleClientSession& session,
                                                   COleEventConnectionPointContainer& container)
    : m_session(session), m_container(container) {}

// Reached only through Drop. A client that ends without Unadvise still gets its sink's count given
// back here.
COleEventConnectionPoint::~COleEventConnectionPoint() {
  if (m_sink != nullptr) m_sink->Release();
}

// The point answers for itself alone and does not forward to the session, unlike the container. A
// client gets from the point to the container through GetConnectionPointContainer.
HRESULT COleEventConnectionPoint::QueryInterface(const IID& iid, void** object) {
  if (object == nullptr) return kEInvalidArg;
  if (iid == kIidIUnknown || iid == InterfaceId<IConnectionPoint>::value) {
    *object = static_cast<IConnectionPoint*>(this);
    AddRef();
    return kSOk;
  }
  *object = nullptr;
  return kENoInterface;
}

// A client's hold takes two counts: one on the session and one on the point. With the container's
// reference already there, the first client hold takes the point from 1 to 2, and 2 is what the
// call returns.
std::uint32_t COleEventConnectionPoint::AddRef() {
  m_session.AddRef();
  return ++m_references;
}

std::uint32_t COleEventConnectionPoint::Release() {
  // The session's last release frees the container, which drops the container's reference.
  COleClientSession& session = m_session;
  // The session was copied to a local reference because Drop may delete this object, after which
  // m_session could not be read. Traced for the last hold: Drop takes the point from 2 to 1, the
  // session's release then reaches 0 and frees the container, and the container's reference takes
  // the point from 1 to 0. The method still returns the saved 1.
  const std::uint32_t left = Drop();
  session.Release();
  return left;
}

// Uses Drop and not Release, because the container's reference took no count on the session.
// Release would give back one that was never taken, while the session is already being destroyed.
void COleEventConnectionPoint::ReleaseContainerReference() { Drop(); }

// The common end of a client's Release and of the container's: whichever takes the count to 0
// frees the point. Callers must not touch members afterwards.
std::uint32_t COleEventConnectionPoint::Drop() {
  const std::uint32_t left = --m_references;
  if (left == 0) delete this;
  return left;
}

HRESULT COleEventConnectionPoint::GetConnectionInterface(IID* iid) {
  if (iid == nullptr) return kEPointer;
  *iid = m_iid;
  return kSOk;
}

HRESULT COleEventConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (container == nullptr) return kEPointer;
  *container = &m_container;
  // The container's AddRef counts on the session, and the caller must give that count back with
  // Release.
  m_container.AddRef();
  return kSOk;
}

// Connects one sink at a time. Null arguments, a second sink and a sink without the event
// interface are refused in that order, and the cookie is written only on success.
HRESULT COleEventConnectionPoint::Advise(IUnknown* sink, std::uint32_t* cookie) {
  if (sink == nullptr || cookie == nullptr) return kEPointer;
  if (m_sink != nullptr) return kConnectEAdviseLimit;
  void* events = nullptr;
  // The query asks the sink for the event interface and so takes the count that the point keeps;
  // no further AddRef is needed. A sink that reports success but gives no pointer is refused as
  // well.
  if (Failed(sink->QueryInterface(m_iid, &events)) || events == nullptr) return kConnectECannotConnect;
  m_sink = static_cast<IUnknown*>(events);
  *cookie = 1;
  return kSOk;
}

HRESULT COleEventConnectionPoint::Unadvise(std::uint32_t cookie) {
  // Advise hands out 1 as its only cookie, since there is at most one connection; any other value
  // leaves the sink connected.
  if (cookie != 1) return kConnectENoConnection;
  if (m_sink != nullptr) m_sink->Release();
  // With the pointer cleared, the point accepts a new Advise and its destructor does not release
  // the old sink a second time.
  m_sink = nullptr;
  return kSOk;
}

HRESULT COleEventConnectionPoint::EnumConnections(IEnumConnections**) { return kENotImpl; }

// --- Container --------------------------------------------------------------------------------

COleEventConnectionPointContainer::COleEventConnectionPointContainer(COleClientSession& session)
    : m_session(session), m_point(new COleEventConnectionPoint(session, *this)) {
  // The point starts at 0 and this makes it 1. Without it, the first client to release the point
  // would free it while m_point still refers to it.
  m_point->AddContainerReference();
}

// Client holds on the point also hold the session, so by the time the session frees its container
// they are gone, and this drop takes the point from 1 to 0.
COleEventConnectionPointContainer::~COleEventConnectionPointContainer() { m_point->ReleaseContainerReference(); }

// Container and session answer as one object: a query here can give back the session interface,
// and a query for IUnknown gives the session.
HRESULT COleEventConnectionPointContainer::QueryInterface(const IID& iid, void** object) {
  return m_session.QueryInterface(iid, object);
}

std::uint32_t COleEventConnectionPointContainer::AddRef() { return m_session.AddRef(); }

std::uint32_t COleEventConnectionPointContainer::Release() { return m_session.Release(); }

HRESULT COleEventConnectionPointContainer::EnumConnectionPoints(IEnumConnectionPoints** points) {
  // The enumerator lists the one point. It is given the session as the object to hold, so it can
  // outlive the client's container pointer.
  return MakeConnectionPointEnumerator({m_point}, &m_session, points);
}

HRESULT COleEventConnectionPointContainer::FindConnectionPoint(const IID& iid, IConnectionPoint** point) {
  if (point == nullptr) return kEPointer;
  *point = nullptr;
  // Only the client's event interface has a point here. *point has been set to null already, so a
  // refusal leaves no stale pointer.
  if (iid != m_iid) return kConnectENoConnection;
  *point = m_point;
  // Counts on the point and, through it, on the session, so the point stays usable after the
  // client has released everything else.
  m_point->AddRef();
  return kSOk;
}

}  // namespace zorvik
