/*
 * Lets an object call back the clients that register with it. A container builds one point per
 * outgoing interface and finds it by IID; a client hands its sink to the point, which keeps a
 * counted reference under a cookie until the cookie is given back or the point is destroyed. The
 * points have no reference count of their own: AddRef and Release go to the owner object. Listing
 * connections or points goes through one enumerator template working on a copy, so later changes
 * to a point do not disturb a listing. Each point guards its connections and next cookie with its
 * own lock.
 */
#include "platform/com/connection_point.h"

#include <algorithm>
#include <new>

#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {

// The two overloads give the enumerator template one way to reach the counted object in an item:
// the sink inside a CONNECTDATA, or the connection point itself.
IUnknown* Held(const CONNECTDATA& item) { return item.pUnk; }
IUnknown* Held(IConnectionPoint* item) { return item; }

// An enumerator over a snapshot; it holds a reference on everything it lists, and on its
// holder (when it has one) while it lives.
template <typename Interface, typename Item>
class SnapshotEnumerator final : public ComObject, public ComPart<Interface> {
 public:
  explicit SnapshotEnumerator(std::vector<Item> items, std::size_t position = 0, IUnknown* holder = nullptr)
      : ComPart<Interface>(this), m_items(std::move(items)), m_position(position), m_holder(holder) {
    // The vector holds raw pointers, so these references keep a sink alive in the list even after
    // the point has dropped it. The destructor gives back exactly one per item.
    for (const Item& item : m_items) Held(item)->AddRef();
    if (m_holder != nullptr) m_holder->AddRef();
    AddInterface(InterfaceId<Interface>::value, static_cast<Interface*>(this));
  }
  ~SnapshotEnumerator() override {
    for (const Item& item : m_items) Held(item)->Release();
    if (m_holder != nullptr) m_holder->Release();
  }

  HRESULT Next(std::uint32_t count, Item* items, std::uint32_t* fetched) override {
    // Without a fetched pointer the caller could not tell how many items came, so null is accepted
    // only for count 1, where the result code already says it.
    if (items == nullptr || (fetched == nullptr && count != 1)) return kEPointer;
    std::lock_guard guard(m_lock);
    std::uint32_t given = 0;
    for (; given < count && m_position < m_items.size(); ++given, ++m_position) {
      items[given] = m_items[m_position];
      // This reference belongs to the caller and is separate from the enumerator's own, so the
      // item stays valid after the enumerator is gone.
      Held(items[given])->AddRef();
    }
    if (fetched != nullptr) *fetched = given;
    // With 3 items, Next(4) gives 3 and S_FALSE; a further Next(1) gives 0 and S_FALSE. A count of
    // 0 gives S_OK.
    return given == count ? kSOk : kSFalse;
  }
  // As the OPC enumerators: S_FALSE without moving when the skip reaches or passes the end.
  HRESULT Skip(std::uint32_t count) override {
    std::lock_guard guard(m_lock);
    // Comparing with the remainder avoids adding count to the position, which could wrap for a
    // huge count. The subtraction cannot go below zero because the position never passes the size.
    // With 3 items at position 1 the remainder is 2: Skip(1) moves to 2, Skip(2) stays at 1.
    if (m_items.empty() || count >= m_items.size() - m_position) return kSFalse;
    m_position += count;
    return kSOk;
  }
  HRESULT Reset() override {
    std::lock_guard guard(m_lock);
    m_position = 0;
    return kSOk;
  }
  HRESULT Clone(Interface** copy) override {
    if (copy == nullptr) return kEPointer;
    std::lock_guard guard(m_lock);
    // The copy starts at the current position, read under the lock, and takes its own references
    // on the items and the holder, so either enumerator can be released first.
    return Hand(new SnapshotEnumerator(m_items, m_position, m_holder), InterfaceId<Interface>::value,
                reinterpret_cast<void**>(copy));
  }

 private:
  // Guards m_position only; the items and the holder are fixed at construction.
  std::mutex m_lock;
  const std::vector<Item> m_items;
  std::size_t m_position;
  IUnknown* const m_holder;
};

}  // namespace

HRESULT MakeConnectionPointEnumerator(std::vector<IConnectionPoint*> points, IUnknown* holder,
                                      IEnumConnectionPoints** enumerator) {
  if (enumerator == nullptr) return kEPointer;
  *enumerator = nullptr;
  SnapshotEnumerator<IEnumConnectionPoints, IConnectionPoint*>* made = nullptr;
  try {
    // The points arrive without references added for this call; the constructor takes them, so the
    // caller must keep the points alive until then.
    made = new SnapshotEnumerator<IEnumConnectionPoints, IConnectionPoint*>(std::move(points), 0, holder);
  } catch (const std::bad_alloc&) {
    return kEOutOfMemory;
  }
  return ComObject::Hand(made, InterfaceId<IEnumConnectionPoints>::value, reinterpret_cast<void**>(enumerator));
}

ConnectionPoint::ConnectionPoint(ConnectionPointContainer& container, ComObject& owner, const IID& iid,
                                 std::size_t sinkLimit)
    : m_container(container), m_owner(owner), m_iid(iid), m_sinkLimit(sinkLimit) {}

// Sinks that never called Unadvise are released here, which balances the reference Advise kept for
// each.
ConnectionPoint::~ConnectionPoint() {
  for (const CONNECTDATA& connection : m_connections) connection.pUnk->Release();
}

HRESULT ConnectionPoint::QueryInterface(const IID& iid, void** object) {
  if (object == nullptr) return kEPointer;
  *object = nullptr;
  // The container is not reachable through QueryInterface on a point; a client gets it from
  // GetConnectionPointContainer.
  if (iid != kIidIUnknown && iid != InterfaceId<IConnectionPoint>::value) return kENoInterface;
  AddRef();
  *object = static_cast<IConnectionPoint*>(this);
  return kSOk;
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
  if (iid == nullptr) return kEPointer;
  *iid = m_iid;
  return kSOk;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (container == nullptr) return kEPointer;
  // The container is part of the owner whose count this raises, so the reference keeps the
  // returned pointer valid.
  AddRef();
  *container = &m_container;
  return kSOk;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, std::uint32_t* cookie) {
  if (sink == nullptr || cookie == nullptr) return kEPointer;
  *cookie = 0;
  IUnknown* asked = nullptr;
  // The sink is client code, so it is asked before the lock is taken: it may call back into this
  // point, and the mutex is not recursive. A successful answer brings a reference, which the
  // connection list takes over.
  const HRESULT answer = sink->QueryInterface(m_iid, reinterpret_cast<void**>(&asked));
  // A sink that reports success but gives a null pointer is refused too, since nothing could be
  // called on it.
  if (Failed(answer) || asked == nullptr) {
    LogLine(LogLevel::Error, FormatWide(u"Error: %X", static_cast<unsigned>(answer)));
    return kConnectECannotConnect;
  }
  {
    std::lock_guard guard(m_lock);
    // The limit is tested under the same lock as the insertion, so two simultaneous calls cannot
    // both take the last place. A refused sink uses up no cookie.
    if (m_sinkLimit == 0 || m_connections.size() < m_sinkLimit) {
      *cookie = m_nextCookie++;
      m_connections.push_back({asked, *cookie});
      return kSOk;
    }
  }
  // The refused sink's reference from QueryInterface is given back, after the lock is gone.
  asked->Release();
  return kConnectEAdviseLimit;
}

HRESULT ConnectionPoint::Unadvise(std::uint32_t cookie) {
  IUnknown* sink = nullptr;
  {
    std::lock_guard guard(m_lock);
    const auto found = std::find_if(m_connections.begin(), m_connections.end(),
                                    [&](const CONNECTDATA& connection) { return connection.dwCookie == cookie; });
    if (found == m_connections.end()) return kConnectENoConnection;
    sink = found->pUnk;
    m_connections.erase(found);
  }
  // Release may destroy the sink and run client code, so it comes after the entry is erased and
  // the lock dropped.
  sink->Release();
  return kSOk;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** connections) {
  if (connections == nullptr) return kEPointer;
  std::lock_guard guard(m_lock);
  // The connection list is copied, and its sinks referenced, while the lock keeps Unadvise from
  // releasing one of them.
  return ComObject::Hand(new SnapshotEnumerator<IEnumConnections, CONNECTDATA>(m_connections),
                         InterfaceId<IEnumConnections>::value, reinterpret_cast<void**>(connections));
}

// The caller can call the sinks without the lock and must Release each one. A sink removed
// meanwhile stays alive but may still receive that call.
std::vector<IUnknown*> ConnectionPoint::Sinks() const {
  std::lock_guard guard(m_lock);
  std::vector<IUnknown*> sinks;
  for (const CONNECTDATA& connection : m_connections) {
    connection.pUnk->AddRef();
    sinks.push_back(connection.pUnk);
  }
  return sinks;
}

bool ConnectionPoint::HasSinks() const {
  std::lock_guard guard(m_lock);
  return !m_connections.empty();
}

ConnectionPointContainer::ConnectionPointContainer(ComObject* owner, std::initializer_list<PointSpec> points)
    : ComPart<IConnectionPointContainer>(owner) {
  for (const PointSpec& spec : points) {
    // Points are held by pointer because clients keep their addresses and a mutex cannot be moved.
    // Each also refers back to this container, which must therefore stay where it is.
    m_points.push_back(std::make_unique<ConnectionPoint>(*this, *owner, spec.iid, spec.sinkLimit));
  }
}

HRESULT ConnectionPointContainer::EnumConnectionPoints(IEnumConnectionPoints** points) {
  std::vector<IConnectionPoint*> all;
  for (const auto& point : m_points) all.push_back(point.get());
  // No holder is needed: the enumerator's reference on each point already counts on the owner.
  return MakeConnectionPointEnumerator(std::move(all), nullptr, points);
}

HRESULT ConnectionPointContainer::FindConnectionPoint(const IID& iid, IConnectionPoint** point) {
  if (point == nullptr) return kEPointer;
  *point = nullptr;
  ConnectionPoint* found = Point(iid);
  if (found == nullptr) return kConnectENoConnection;
  found->AddRef();
  *point = found;
  return kSOk;
}

// Adds no reference, so the result is good only while the caller keeps the owner alive;
// FindConnectionPoint adds one for clients. If two points had the same IID, the first would be
// found.
ConnectionPoint* ConnectionPointContainer::Point(const IID& iid) const {
  for (const auto& point : m_points) {
    IID pointIid;
    point->GetConnectionInterface(&pointIid);
    if (pointIid == iid) return point.get();
  }
  return nullptr;
}

// The proxies of the interfaces of connection_point.h.
ZORVIK_COM_PROXY(IEnumConnections, ZORVIK_IENUMCONNECTIONS_METHODS)
ZORVIK_COM_PROXY(IConnectionPoint, ZORVIK_ICONNECTIONPOINT_METHODS)
ZORVIK_COM_PROXY(IEnumConnectionPoints, ZORVIK_IENUMCONNECTIONPOINTS_METHODS)
ZORVIK_COM_PROXY(IConnectionPointContainer, ZORVIK_ICONNECTIONPOINTCONTAINER_METHODS)

}  // namespace zorvik
