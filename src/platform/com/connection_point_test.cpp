#include "platform/com/connection_point.h"

#include <gtest/gtest.h>

#include "platform/com/opc_da.h"

namespace zorvik {
namespace {

// A server object with one point of unlimited sinks and one that takes a single sink.
class Source final : public ComObject {
 public:
  Source() : points(this, {{InterfaceId<IOPCDataCallback>::value, 0}, {InterfaceId<IEnumString>::value, 1}}) {
    AddInterface(InterfaceId<IConnectionPointContainer>::value, &points);
  }
  ConnectionPointContainer points;
};

// Any object that answers IOPCDataCallback (the calls are not made here).
class Sink final : public ComObject, public ComPart<IUnknown> {
 public:
  Sink() : ComPart<IUnknown>(this) {
    AddInterface(kIidIUnknown, static_cast<IUnknown*>(this));
    AddInterface(InterfaceId<IOPCDataCallback>::value, static_cast<IUnknown*>(this));
  }
};

class ConnectionPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    source->AddRefObject();
    sink->AddRefObject();
    ASSERT_EQ(source->points.FindConnectionPoint(InterfaceId<IOPCDataCallback>::value, &point), kSOk);
  }
  void TearDown() override {
    point->Release();
    source->ReleaseObject();
    sink->ReleaseObject();
  }
  Source* source = new Source();
  Sink* sink = new Sink();
  IConnectionPoint* point = nullptr;
};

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
  EXPECT_EQ(connections->Next(4, listed, &fetched), kSFalse);
  ASSERT_EQ(fetched, 3u);
  EXPECT_EQ(listed[0].dwCookie, 1u);
  EXPECT_EQ(listed[1].dwCookie, 3u);
  EXPECT_EQ(listed[2].dwCookie, 4u);
  for (std::uint32_t i = 0; i < fetched; ++i) listed[i].pUnk->Release();
  EXPECT_EQ(connections->Reset(), kSOk);
  EXPECT_EQ(connections->Skip(3), kSOk);
  EXPECT_EQ(connections->Skip(1), kSFalse);
  connections->Release();

  for (std::uint32_t cookie : {1u, 3u, 4u}) EXPECT_EQ(point->Unadvise(cookie), kSOk);
}

TEST_F(ConnectionPoints, BadRequestsChangeNothing) {
  std::uint32_t cookie = 0;
  EXPECT_EQ(point->Advise(nullptr, &cookie), kEPointer);
  EXPECT_EQ(point->Advise(static_cast<IUnknown*>(sink), nullptr), kEPointer);
  EXPECT_EQ(point->Unadvise(7), kConnectENoConnection);
  ASSERT_EQ(point->Advise(static_cast<IUnknown*>(sink), &cookie), kSOk);
  EXPECT_EQ(point->Unadvise(cookie + 1), kConnectENoConnection);
  const std::vector<IUnknown*> sinks = static_cast<ConnectionPoint*>(point)->Sinks();
  ASSERT_EQ(sinks.size(), 1u);
  sinks[0]->Release();

  // A sink without the point's interface, and a second sink where one is the limit.
  IConnectionPoint* single = nullptr;
  ASSERT_EQ(source->points.FindConnectionPoint(InterfaceId<IEnumString>::value, &single), kSOk);
  EXPECT_EQ(single->Advise(static_cast<IUnknown*>(sink), &cookie), kConnectECannotConnect);
  single->Release();
  EXPECT_EQ(source->points.FindConnectionPoint(InterfaceId<IOPCServer>::value, &single), kConnectENoConnection);
  EXPECT_EQ(single, nullptr);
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
  container->Release();

  IEnumConnectionPoints* points = nullptr;
  ASSERT_EQ(source->points.EnumConnectionPoints(&points), kSOk);
  IConnectionPoint* listed[3] = {};
  std::uint32_t fetched = 0;
  EXPECT_EQ(points->Next(3, listed, &fetched), kSFalse);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(listed[0], point);
  IEnumConnectionPoints* copy = nullptr;
  ASSERT_EQ(points->Clone(&copy), kSOk);
  EXPECT_EQ(copy->Next(1, listed + 2, nullptr), kSFalse);  // the copy stands where the original stood
  for (std::uint32_t i = 0; i < fetched; ++i) listed[i]->Release();
  copy->Release();
  points->Release();
}

}  // namespace
}  // namespace zorvik
