/*
 * Checks connection points through the interfaces a client uses, on a small source object with two
 * points and a sink that only answers QueryInterface. The fixture holds one reference on the
 * source, one on the sink and one on the callback point, and gives them back after each test. The
 * tests cover cookie numbering, the edges of Skip, refused requests, and the links between a
 * point, its container and their enumerators. Whatever an enumerator or a lookup hands out carries
 * a reference, so the tests release it themselves.
 */
#include "platform/com/connection_point.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/com/opc_da.h"

namespace zorvik {
namespace {

// A server object with one point of unlimited sinks and one that takes a single sink.
class Source final : public ComObject {
 public:
  // IEnumString only lends its IID to the second point; the shared sink does not answer it, which
  // the refusal test relies on.
  Source() : points(this, {{InterfaceId<IOPCDataCallback>::value, 0}, {InterfaceId<IEnumString>::value, 1}}) {
    AddInterface(InterfaceId<IConnectionPointContainer>::value, &points);
  }
  ConnectionPointContainer points;
};

// Any object that answers IOPCDataCallback (the calls are not made here).
class DataCallbackSink final : public ComObject, public ComPart<IUnknown> {
 public:
  DataCallbackSink() : ComPart<IUnknown>(this) {
    AddInterface(kIidIUnknown, static_cast<IUnknown*>(this));
    // The IUnknown pointer stands in for the callback interface, which is enough for Advise
    // because it only asks, keeps and releases. Calling a callback method through it would go
    // wrong.
    AddInterface(InterfaceId<IOPCDataCallback>::value, static_cast<IUnknown*>(this));
  }
};

class ConnectionPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests use raw pointers, so these references keep both objects alive until TearDown.
    source->AddRefObject();
    sink->AddRefObject();
    ASSERT_EQ(source->points.FindConnectionPoint(InterfaceId<IOPCDataCallback>::value, &point), kSOk);
  }
  void TearDown() override {
    // This gives back the reference FindConnectionPoint added, which counts on the source; the
    // source's own reference follows.
    point->Release();
    source->ReleaseObject();
    sink->ReleaseObject();
  }
  Source* source = new Source();
  DataCallbackSink* sink = new DataCallbackSink();
  IConnectionPoint* point = nullptr;
};

// One sink advised three times makes three separate connections, so cookies tell registrations
// apart, not sinks. After cookie 2 is given back the next is 4, and the list reads 1, 3, 4 in
// order of registration.
TEST_F(ConnectionPoints, CookiesCountUpAndAreNeverReused) {
  std::uint32_t cookies[3] = {};
  for (std::uint32_t& cookie : cookies) ASSERT_EQ(point->Advise(static_cast<IUnknown*>(sink), &cookie), kSOk);
  EXPECT_EQ(cookies[0], 1u);
  EXPECT_EQ(cookies[1], 2u);
  EXPECT_EQ(cookies[2], 3u);
  EXPECT_EQ(point->Unadvise(2), kSOk);
  std::uint32_t next = 0;
  ASSERT_EQ(point->Advise(static_cast<IUnknown*>(sink), &next), kSOk);
  EXPECT_EQ(next, 4u);

  IEnumConnections* connections = nullptr;
  ASSERT_EQ(point->EnumConnections(&connections), kSOk);
  CONNECTDATA listed[4];
  std::uint32_t fetched = 0;
  // Asking for 4 of 3 connections gives S_FALSE with all 3 delivered, so the fetched count decides
  // how many to release.
  EXPECT_EQ(connections->Next(4, listed, &fetched), kSFalse);
  ASSERT_EQ(fetched, 3u);
  EXPECT_EQ(listed[0].dwCookie, 1u);
  EXPECT_EQ(listed[1].dwCookie, 3u);
  EXPECT_EQ(listed[2].dwCookie, 4u);
  for (std::uint32_t i = 0; i < fetched; ++i) listed[i].pUnk->Release();
  EXPECT_EQ(connections->Reset(), kSOk);
  EXPECT_EQ(connections->Skip(2), kSOk);
  // Position 2 of 3 leaves a remainder of 1, so skipping 1 would reach the end and is refused.
  EXPECT_EQ(connections->Skip(1), kSFalse);
  connections->Release();

  for (std::uint32_t cookie : {1u, 3u, 4u}) EXPECT_EQ(point->Unadvise(cookie), kSOk);
}

IUnknown* Held(const CONNECTDATA& item) { return item.pUnk; }
IUnknown* Held(IConnectionPoint* item) { return item; }

// Skip from each start position: its answer, and the position Next then takes (-1: none left).
template <typename Enumerator, typename Item>
void CheckSkips(Enumerator* enumerator, std::size_t size) {
  struct Case {
    std::uint32_t start;
    std::uint32_t skip;
    HRESULT answer;
    int next;
  };
  const auto n = static_cast<std::uint32_t>(size);
  const Case cases[] = {
      {0, 0, kSOk, 0},
      {0, n - 1, kSOk, static_cast<int>(n) - 1},
      {0, n, kSFalse, 0},            // reaches the end: not moved
      {0, n + 1, kSFalse, 0},        // passes it
      {0, 0xFFFFFFFFu, kSFalse, 0},  // would wrap the position
      {1, n - 2, kSOk, static_cast<int>(n) - 1},
      {1, n - 1, kSFalse, 1},
      {n, 0, kSFalse, -1},
      {n, 1, kSFalse, -1},
  };
  // A full listing is kept as the reference to compare with; its items stay referenced until the
  // last line of the function.
  std::vector<Item> all(size);
  std::uint32_t fetched = 0;
  ASSERT_EQ(enumerator->Reset(), kSOk);
  ASSERT_EQ(enumerator->Next(n, all.data(), &fetched), kSOk);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start " << c.start << ", skip " << c.skip);
    ASSERT_EQ(enumerator->Reset(), kSOk);
    std::vector<Item> passed(size);
    // Reading start items with Next brings the enumerator to the start position without depending
    // on Skip, the method under test.
    if (c.start > 0) {
      ASSERT_EQ(enumerator->Next(c.start, passed.data(), &fetched), kSOk);
      for (std::uint32_t i = 0; i < fetched; ++i) Held(passed[i])->Release();
    }
    // The position is not visible from outside, so the Next call after Skip shows whether it
    // moved.
    EXPECT_EQ(enumerator->Skip(c.skip), c.answer);
    Item next{};
    const HRESULT got = enumerator->Next(1, &next, &fetched);
    if (c.next < 0) {
      EXPECT_EQ(got, kSFalse);
      EXPECT_EQ(fetched, 0u);
      // Nothing was handed out, so there is no reference to release.
      continue;
    }
    ASSERT_EQ(got, kSOk);
    EXPECT_EQ(Held(next), Held(all[static_cast<std::size_t>(c.next)]));
    Held(next)->Release();
  }
  for (Item& item : all) Held(item)->Release();
}

TEST_F(ConnectionPoints, SkipMovesOnlyWhenItStaysBeforeTheEnd) {
  std::uint32_t cookies[3] = {};
  // Three different sinks are needed: items are compared by object address, and a shared sink
  // would make every position look alike.
  DataCallbackSink* sinks[3] = {new DataCallbackSink(), new DataCallbackSink(), new DataCallbackSink()};
  for (int i = 0; i < 3; ++i) {
    sinks[i]->AddRefObject();
    ASSERT_EQ(point->Advise(static_cast<IUnknown*>(sinks[i]), &cookies[i]), kSOk);
  }
  IEnumConnections* connections = nullptr;
  ASSERT_EQ(point->EnumConnections(&connections), kSOk);
  {
    SCOPED_TRACE("connections");
    CheckSkips<IEnumConnections, CONNECTDATA>(connections, 3);
  }
  connections->Release();
  IEnumConnectionPoints* points = nullptr;
  ASSERT_EQ(source->points.EnumConnectionPoints(&points), kSOk);
  {
    SCOPED_TRACE("points");
    // The source has two points, so n is 2 and the case starting at 1 with n - 2 becomes a skip of
    // 0, which succeeds because one item remains.
    CheckSkips<IEnumConnectionPoints, IConnectionPoint*>(points, 2);
  }
  points->Release();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(point->Unadvise(cookies[i]), kSOk);
    sinks[i]->ReleaseObject();
  }
}

TEST_F(ConnectionPoints, BadRequestsChangeNothing) {
  std::uint32_t cookie = 0;
  EXPECT_EQ(point->Advise(nullptr, &cookie), kEPointer);
  EXPECT_EQ(point->Advise(static_cast<IUnknown*>(sink), nullptr), kEPointer);
  EXPECT_EQ(point->Unadvise(7), kConnectENoConnection);
  ASSERT_EQ(point->Advise(static_cast<IUnknown*>(sink), &cookie), kSOk);
  // The cookie just given is 1, so 2 was never handed out; the failed call must leave the real
  // connection in place, which the sink count then shows.
  EXPECT_EQ(point->Unadvise(cookie + 1), kConnectENoConnection);
  const std::vector<IUnknown*> sinks = static_cast<ConnectionPoint*>(point)->Sinks();
  ASSERT_EQ(sinks.size(), 1u);
  // Sinks adds a reference for the caller, given back here; the connection keeps its own.
  sinks[0]->Release();

  // A sink without the point's interface, and a second sink where one is the limit.
  IConnectionPoint* single = nullptr;
  ASSERT_EQ(source->points.FindConnectionPoint(InterfaceId<IEnumString>::value, &single), kSOk);
  // The refused Advise also sets cookie to 0, which is why the last line of this test passes the
  // number 1 itself.
  EXPECT_EQ(single->Advise(static_cast<IUnknown*>(sink), &cookie), kConnectECannotConnect);
  single->Release();
  EXPECT_EQ(source->points.FindConnectionPoint(InterfaceId<IOPCServer>::value, &single), kConnectENoConnection);
  // A failed lookup clears the out-pointer, so the earlier, already released point is not left in
  // it.
  EXPECT_EQ(single, nullptr);
  // Point adds no reference, so nothing is released for it.
  IConnectionPoint* limited = source->points.Point(InterfaceId<IEnumString>::value);
  EXPECT_FALSE(static_cast<ConnectionPoint*>(limited)->HasSinks());
  EXPECT_EQ(point->Unadvise(1), kSOk);
}

TEST_F(ConnectionPoints, APointKnowsItsInterfaceAndContainerAndTheContainerListsItsPoints) {
  IID iid{};
  EXPECT_EQ(point->GetConnectionInterface(&iid), kSOk);
  EXPECT_EQ(iid, InterfaceId<IOPCDataCallback>::value);
  IConnectionPointContainer* container = nullptr;
  ASSERT_EQ(point->GetConnectionPointContainer(&container), kSOk);
  EXPECT_EQ(container, static_cast<IConnectionPointContainer*>(&source->points));
  // The container came with a reference on the source, given back here.
  container->Release();

  IEnumConnectionPoints* points = nullptr;
  ASSERT_EQ(source->points.EnumConnectionPoints(&points), kSOk);
  IConnectionPoint* listed[3] = {};
  std::uint32_t fetched = 0;
  EXPECT_EQ(points->Next(3, listed, &fetched), kSFalse);
  ASSERT_EQ(fetched, 2u);
  // Points are listed in the order the source names them, so the callback point comes first.
  EXPECT_EQ(listed[0], point);
  IEnumConnectionPoints* copy = nullptr;
  ASSERT_EQ(points->Clone(&copy), kSOk);
  EXPECT_EQ(copy->Next(1, listed + 2, nullptr), kSFalse);  // the copy stands where the original stood
  // The copy was read with a null fetched pointer, so fetched is still 2 and covers exactly the
  // two points the original handed out.
  for (std::uint32_t i = 0; i < fetched; ++i) listed[i]->Release();
  copy->Release();
  points->Release();
}

}  // namespace
}  // namespace zorvik
