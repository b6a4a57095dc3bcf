/*
 * Tests the automation server through its own interfaces, from the class factory to the
 * core-library tear-offs and the connection point. A fixture notes the live-object and task-memory
 * counts before each test and compares them afterwards, so a test that forgets a Release or leaves
 * a block behind fails at its end. Most tests make a session through the factory, collect
 * interfaces from it and then release them in a chosen order. Out-values are often preset to
 * something wrong, so that a call which does not write them shows up.
 */
#include "comserver/ole_client_session.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/com/task_memory.h"
#include "util/byte_buffer.h"

namespace zorvik {
namespace {

// A client's event sink: answers IOleClientEvents unless told not to.
class ClientSink final : public IOleClientEvents {
 public:
  // With false the sink answers IUnknown alone, which lets a test reach the refusal in Advise.
  explicit ClientSink(bool implementsEvents) : m_implementsEvents(implementsEvents) {}
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (object == nullptr) return kEPointer;
    *object = nullptr;
    if (iid == kIidIUnknown || (m_implementsEvents && iid == InterfaceId<IOleClientEvents>::value)) {
      *object = static_cast<IOleClientEvents*>(this);
      // The count taken here is the one the connection point keeps while the sink is advised.
      AddRef();
      return kSOk;
    }
    return kENoInterface;
  }
  std::uint32_t AddRef() override { return ++references; }
  // Only counts and does not delete, because the sinks live on the stack of their test.
  std::uint32_t Release() override { return --references; }
  // Starts at 1 for the test's own hold, so an advised sink shows 2 and a released one 1 again.
  std::uint32_t references = 1;

 private:
  bool m_implementsEvents;
};

class OleClientSessionTest : public ::testing::Test {
 protected:
  // The counts belong to the whole process, so their present values are taken as a baseline
  // instead of assuming 0.
  void SetUp() override {
    liveObjects_ = OleServer().liveObjects.load();
    taskBlocks_ = TaskMemoryLiveBlocks();
    factory_ = new COleServerFactory();
    // The test's own count on the factory. Sessions do not hold the factory, so TearDown expects
    // its Release to answer 0.
    factory_->AddRef();
  }
  void TearDown() override {
    EXPECT_EQ(factory_->Release(), 0u);
    // Equal again only if every session made by the test has had its last release.
    EXPECT_EQ(OleServer().liveObjects.load(), liveObjects_);
    // Shows that each block of task memory handed to the test was freed, and that failing calls
    // left none behind.
    EXPECT_EQ(TaskMemoryLiveBlocks(), taskBlocks_);
    // The transform function is set for the class and not for one object, so it is cleared here to
    // keep it from reaching the next test.
    CCoreApiObject::SetTransformFunction(nullptr);
  }

  // The returned interface carries the session's first count, which the test must give back.
  IOleClientSession* NewSession() {
    void* object = nullptr;
    EXPECT_EQ(factory_->CreateInstance(nullptr, InterfaceId<IOleClientSession>::value, &object), kSOk);
    // The cast from void* is valid because the query stored a pointer of exactly this interface
    // type.
    return static_cast<IOleClientSession*>(object);
  }
  // Each successful call adds a count that the test must release, even when the pointer is one it
  // already has.
  template <typename Interface>
  static Interface* Query(IUnknown* from) {
    void* object = nullptr;
    EXPECT_EQ(from->QueryInterface(InterfaceId<Interface>::value, &object), kSOk);
    return static_cast<Interface*>(object);
  }
  // Like Query, but asks the session for a core-library interface. The session's own
  // QueryInterface does not answer those.
  template <typename Interface>
  static Interface* Core(IOleClientSession* session) {
    void* object = nullptr;
    EXPECT_EQ(session->GetCoreInterface(InterfaceId<Interface>::value, &object), kSOk);
    return static_cast<Interface*>(object);
  }

  int liveObjects_ = 0;
  std::size_t taskBlocks_ = 0;
  COleServerFactory* factory_ = nullptr;
};

TEST_F(OleClientSessionTest, FactoryRefusesAggregationAndUnknownInterfaces) {
  // A pointer that is not null, so the check further down proves that the refused query cleared
  // it.
  void* object = reinterpret_cast<void*>(0x1);
  ClientSink outer(false);
  // The outer object needs no more than an address: the factory refuses before using it.
  EXPECT_EQ(factory_->CreateInstance(&outer, InterfaceId<IOleClientSession>::value, &object), kClassENoAggregation);
  // IOleCV belongs to the core-API object, so a session queried for it directly refuses, and the
  // factory deletes that session again.
  EXPECT_EQ(factory_->CreateInstance(nullptr, InterfaceId<IOleCV>::value, &object), kENoInterface);
  EXPECT_EQ(object, nullptr);
  // Neither refusal has counted a live object.
  EXPECT_EQ(OleServer().liveObjects.load(), liveObjects_);
  EXPECT_EQ(factory_->QueryInterface(kIidIClassFactory, nullptr), kEInvalidArg);
  EXPECT_EQ(factory_->QueryInterface(InterfaceId<IOleCV>::value, &object), kENoInterface);

  // Compared with the value found here, as the lock count is also shared by the whole process.
  const int locks = OleServer().locks.load();
  EXPECT_EQ(factory_->LockServer(1), kSOk);
  EXPECT_EQ(OleServer().locks.load(), locks + 1);
  EXPECT_EQ(factory_->LockServer(0), kSOk);
  EXPECT_EQ(OleServer().locks.load(), locks);

  IOleClientSession* session = NewSession();
  // The count rises as soon as the session is handed out; TearDown checks that the release below
  // lowers it again.
  EXPECT_EQ(OleServer().liveObjects.load(), liveObjects_ + 1);
  session->Release();
}

TEST_F(OleClientSessionTest, ClientTextsAndVersions) {
  IOleClientSession* session = NewSession();
  auto* unknown = Query<IUnknown>(session);
  // This cast works only on the pointer from the IUnknown query, which is the session object
  // itself. The session pointer above refers to the separate session interface and must not be
  // cast this way.
  auto* impl = static_cast<COleClientSession*>(unknown);
  EXPECT_EQ(impl->ClientName(), u"");
  double version = 0;
  EXPECT_EQ(session->GetServerVersion(&version), kSOk);
  EXPECT_EQ(version, 1.0);
  // The client's 2.5 must show up in the session but leave the server's 1.0 alone.
  EXPECT_EQ(session->SetClientVersion(2.5), kSOk);
  EXPECT_EQ(session->GetServerVersion(&version), kSOk);
  EXPECT_EQ(version, 1.0);
  EXPECT_EQ(impl->ClientVersion(), 2.5);
  EXPECT_EQ(session->SetClientInfo(u"A", u"B"), kSOk);
  EXPECT_EQ(impl->ClientName(), u"A");
  EXPECT_EQ(impl->ClientInfo(), u"B");
  // Null texts must replace the earlier "A" and "B" with empty ones, not keep them.
  EXPECT_EQ(session->SetClientInfo(nullptr, nullptr), kSOk);
  EXPECT_EQ(impl->ClientName(), u"");
  EXPECT_EQ(session->GetServerVersion(nullptr), kEPointer);
  // Two counts are open, one from NewSession and one from the IUnknown query.
  unknown->Release();
  session->Release();
}

// Checks that a core interface is made once per session, that one can be reached from another, and
// that they share the session's life.
TEST_F(OleClientSessionTest, TearOffsAreMadeOnceAndAnswerEachOther) {
  IOleClientSession* session = NewSession();
  auto* cv = Core<IOleCV>(session);
  auto* again = Core<IOleCV>(session);
  // The same pointer twice, yet two counts, and both must be released.
  EXPECT_EQ(cv, again);
  auto* al = Core<IOleAL>(session);
  // The query goes through the AL interface and must reach the CV one already made. It adds a
  // fifth count on the session, which the releases at the end have to cover.
  EXPECT_EQ(Query<IOleCV>(al), cv);
  // Preset again so that the refusal is seen to clear it.
  void* object = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(al->QueryInterface(kIidIClassFactory, &object), kENoInterface);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(session->GetCoreInterface(kIidIClassFactory, &object), kENoInterface);
  // The way back is closed: the core-API object does not answer the session's own interface.
  EXPECT_EQ(session->GetCoreInterface(InterfaceId<IOleClientSession>::value, &object), kENoInterface);
  EXPECT_EQ(al->QueryInterface(InterfaceId<IOleEV>::value, nullptr), kEInvalidArg);
  // The remaining families are each asked for and released at once, so they leave the count where
  // it was.
  for (const IID& iid : {InterfaceId<IOleAP>::value, InterfaceId<IOleDB>::value, InterfaceId<IOleCoreEmpty>::value,
                         InterfaceId<IOleMT>::value, InterfaceId<IOleTR>::value, InterfaceId<IOleEV>::value}) {
    // ASSERT and not EXPECT, because after a failure there would be no valid object to release on
    // the next line.
    ASSERT_EQ(session->GetCoreInterface(iid, &object), kSOk);
    static_cast<IUnknown*>(object)->Release();
  }
  // Every interface handed out holds the session: it may go first.
  EXPECT_EQ(session->Release(), 4u);
  // Five counts were open: the session, CV twice, AL, and the CV query made through AL. The
  // session's release left 4, and these three leave 1. The last one is given back through AL
  // although a CV query took it, which shows that the interfaces share their counting.
  cv->Release();
  cv->Release();
  al->Release();
  // One count is still open, so the session must be alive although the client's session pointer
  // went first.
  EXPECT_EQ(OleServer().liveObjects.load(), liveObjects_ + 1);
  EXPECT_EQ(al->Release(), 0u);  // the query through the AL tear-off, the last count
}

TEST_F(OleClientSessionTest, CoreStubAnswers) {
  IOleClientSession* session = NewSession();
  auto* stub = Core<IOleCoreStub>(session);
  // Set to 5 before each call, so that a 0 afterwards must have been written by the call.
  std::int32_t value = 5;
  // The only one of the three methods that answers S_FALSE. The input 3 does not come back in the
  // result, which is 0.
  EXPECT_EQ(stub->Reserved1(3, &value), kSFalse);
  EXPECT_EQ(value, 0);
  value = 5;
  EXPECT_EQ(stub->Reserved2(&value), kSOk);
  EXPECT_EQ(value, 0);
  value = 5;
  EXPECT_EQ(stub->Reserved3(3, &value), kSOk);
  EXPECT_EQ(value, 0);
  stub->Release();
  session->Release();
}

// Starts at -1, which no input length gives, so a 0 proves that the transform function was called
// with an empty input.
int g_transformInputLength = -1;
// Writes the input bytes in reverse and returns 1 for success. Any mode other than 0 is answered
// with 0, so the successful calls below also show that the caller passes mode 0.
int ReverseTransform(const CByteBuffer& input, CByteBuffer& output, int mode) {
  g_transformInputLength = static_cast<int>(input.GetWrittenLength());
  if (mode != 0) return 0;
  // Counts from the length down to 1 and reads at i - 1, because an unsigned index cannot go below
  // 0 to end the loop. A length of 3 reads positions 2, 1 and 0; an empty input writes nothing.
  for (std::uint32_t i = input.GetWrittenLength(); i > 0; --i) output.WriteInt8(input.GetAt(i - 1));
  return 1;
}
// Writes nothing and reports failure; it also leaves g_transformInputLength as it was.
int FailingTransform(const CByteBuffer&, CByteBuffer&, int) { return 0; }

// Follows the byte transform through success, failure of the function, and refused arguments. The
// final call claims a length far beyond the 300 bytes that input holds, so it must be refused
// before those bytes are read.
TEST_F(OleClientSessionTest, TransformSucceedingAndFailing) {
  CCoreApiObject::SetTransformFunction(&ReverseTransform);
  IOleClientSession* session = NewSession();
  auto* transform = Core<IOleTransform>(session);
  // Set to 99 so that the 0 expected from an empty transform must have been written.
  std::uint32_t length = 99;
  std::uint8_t* output = nullptr;

  // A null input is accepted when the length is 0, and the transform function is still called.
  EXPECT_EQ(transform->Transform(0, nullptr, &length, &output), kSOk);
  EXPECT_EQ(g_transformInputLength, 0);
  EXPECT_EQ(length, 0u);
  // Freed without a look at the pointer, since CoTaskMemFree accepts null.
  CoTaskMemFree(output);

  // At 300 bytes the input is longer than the 256 values a byte can have, so the pattern wraps:
  // position 255 holds 255, position 256 holds 0 and position 299 holds 43.
  std::vector<std::uint8_t> input(300);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(transform->Transform(300, input.data(), &length, &output), kSOk);
  EXPECT_EQ(g_transformInputLength, 300);
  ASSERT_EQ(length, 300u);
  // The last input byte, 299 cut to 43, comes out first, and the first input byte, 0, comes out
  // last.
  EXPECT_EQ(output[0], static_cast<std::uint8_t>(299));
  EXPECT_EQ(output[299], 0);
  CoTaskMemFree(output);

  CCoreApiObject::SetTransformFunction(&FailingTransform);
  // The old block is already freed. The fake pointer shows whether the failing call clears the
  // output, and nothing is freed afterwards because there is no block.
  output = reinterpret_cast<std::uint8_t*>(0x1);
  EXPECT_EQ(transform->Transform(300, input.data(), &length, &output), kEFail);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(output, nullptr);

  // With a length above 0 a null input is refused, and so is either null out-pointer.
  EXPECT_EQ(transform->Transform(4, nullptr, &length, &output), kEPointer);
  EXPECT_EQ(transform->Transform(4, input.data(), nullptr, &output), kEPointer);
  EXPECT_EQ(transform->Transform(4, input.data(), &length, nullptr), kEPointer);
  // More than the byte buffer can grow to.
  EXPECT_EQ(transform->Transform(0xFFFFFFFFu, input.data(), &length, &output), kEOutOfMemory);

  transform->Release();
  session->Release();
}

// Walks one connection through its whole life: find the point, refuse bad sinks, advise, unadvise,
// advise again, and end without an Unadvise.
TEST_F(OleClientSessionTest, ConnectionPointAdviseAndUnadvise) {
  IOleClientSession* session = NewSession();
  auto* container = Query<IConnectionPointContainer>(session);
  IConnectionPoint* point = nullptr;
  // The container knows only the event interface, so even IUnknown finds no point.
  EXPECT_EQ(container->FindConnectionPoint(kIidIUnknown, &point), kConnectENoConnection);
  EXPECT_EQ(point, nullptr);
  EXPECT_EQ(container->FindConnectionPoint(InterfaceId<IOleClientEvents>::value, nullptr), kEPointer);
  ASSERT_EQ(container->FindConnectionPoint(InterfaceId<IOleClientEvents>::value, &point), kSOk);

  IID iid{};
  EXPECT_EQ(point->GetConnectionInterface(&iid), kSOk);
  EXPECT_EQ(iid, InterfaceId<IOleClientEvents>::value);
  IConnectionPointContainer* back = nullptr;
  // The point leads back to the same container pointer and adds a count, which is released at
  // once.
  EXPECT_EQ(point->GetConnectionPointContainer(&back), kSOk);
  EXPECT_EQ(back, container);
  back->Release();

  ClientSink sink(true);
  ClientSink noEvents(false);
  std::uint32_t cookie = 0;
  EXPECT_EQ(point->Advise(nullptr, &cookie), kEPointer);
  EXPECT_EQ(point->Advise(&sink, nullptr), kEPointer);
  // This sink refuses the query for the event interface, so Advise cannot connect it and the point
  // stays free for the next call.
  EXPECT_EQ(point->Advise(&noEvents, &cookie), kConnectECannotConnect);
  EXPECT_EQ(point->Advise(&sink, &cookie), kSOk);
  EXPECT_EQ(cookie, 1u);
  // One count is the test's and the other came from the query made inside Advise.
  EXPECT_EQ(sink.references, 2u);
  // The place is taken, even for the same sink.
  EXPECT_EQ(point->Advise(&sink, &cookie), kConnectEAdviseLimit);
  // A wrong cookie must not disconnect the sink; the matching cookie on the next line does, and
  // the sink's count returns to 1.
  EXPECT_EQ(point->Unadvise(2), kConnectENoConnection);
  EXPECT_EQ(point->Unadvise(1), kSOk);
  EXPECT_EQ(sink.references, 1u);
  // A point that was unadvised can be used again. This connection is left open so that the end of
  // the session has a sink to release.
  EXPECT_EQ(point->Advise(&sink, &cookie), kSOk);
  IEnumConnections* connections = nullptr;
  EXPECT_EQ(point->EnumConnections(&connections), kENotImpl);

  // The point, held last, keeps the session; its end gives the sink back.
  session->Release();
  container->Release();
  // Two of the three counts on the session are gone, and the one held through the point keeps it
  // alive.
  EXPECT_EQ(OleServer().liveObjects.load(), liveObjects_ + 1);
  // Gives back the session's last count. That frees the session, its container and then the point,
  // whose destructor releases the sink, so its count is 1 again below.
  point->Release();
  EXPECT_EQ(OleServer().liveObjects.load(), liveObjects_);
  EXPECT_EQ(sink.references, 1u);
}

// Checks the enumerator over a list of one, and that the enumerator and its clone each keep the
// session alive.
TEST_F(OleClientSessionTest, EnumConnectionPointsYieldsTheOnePoint) {
  IOleClientSession* session = NewSession();
  auto* container = Query<IConnectionPointContainer>(session);
  IEnumConnectionPoints* points = nullptr;
  ASSERT_EQ(container->EnumConnectionPoints(&points), kSOk);
  IConnectionPoint* items[2] = {};
  // A value the call cannot give here, so that the 1 below must have been written.
  std::uint32_t fetched = 9;
  // Two points are asked for and one exists: the answer is S_FALSE with the one point delivered.
  EXPECT_EQ(points->Next(2, items, &fetched), kSFalse);
  EXPECT_EQ(fetched, 1u);
  IConnectionPoint* found = nullptr;
  ASSERT_EQ(container->FindConnectionPoint(InterfaceId<IOleClientEvents>::value, &found), kSOk);
  // Enumeration and lookup must give the same point, not two copies.
  EXPECT_EQ(items[0], found);
  // Both ways of reaching the point added a count, so both are released.
  found->Release();
  items[0]->Release();
  EXPECT_EQ(points->Reset(), kSOk);
  IEnumConnectionPoints* clone = nullptr;
  EXPECT_EQ(points->Clone(&clone), kSOk);
  // Skipping two in a list of one runs past the end, which is reported as S_FALSE.
  EXPECT_EQ(clone->Skip(2), kSFalse);
  // The enumerators hold the session after every other interface is gone.
  container->Release();
  session->Release();
  // With the first enumerator gone, the clone holds the only count left and the session must still
  // be there.
  points->Release();
  EXPECT_EQ(OleServer().liveObjects.load(), liveObjects_ + 1);
  clone->Release();
}

// Tries five release orders over the same five interfaces. The last one released is in turn the
// transform tear-off, the session, the CV tear-off, the container and the session again; the test
// before last covers the point as the last.
TEST_F(OleClientSessionTest, ReleasesInAnyOrderFreeEverythingOnce) {
  // 0: session, 1: container, 2: connection point, 3: CV tear-off, 4: transform tear-off.
  const std::vector<std::vector<int>> orders = {
      {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {2, 0, 4, 1, 3}, {3, 4, 0, 2, 1}, {1, 2, 3, 4, 0}};
  for (const std::vector<int>& order : orders) {
    IOleClientSession* session = NewSession();
    auto* container = Query<IConnectionPointContainer>(session);
    IConnectionPoint* point = nullptr;
    ASSERT_EQ(container->FindConnectionPoint(InterfaceId<IOleClientEvents>::value, &point), kSOk);
    // A new sink for each order, so its count starts at 1 every time.
    ClientSink sink(true);
    std::uint32_t cookie = 0;
    ASSERT_EQ(point->Advise(&sink, &cookie), kSOk);
    // Five interfaces, each with one count on the session. The array's index is the number used in
    // the orders above.
    IUnknown* held[] = {session, container, point, Core<IOleCV>(session), Core<IOleTransform>(session)};
    for (const int which : order) {
      // Checked before every release: however many of the five have gone, the session must live
      // until the fifth release.
      EXPECT_EQ(OleServer().liveObjects.load(), liveObjects_ + 1);
      held[which]->Release();
    }
    EXPECT_EQ(OleServer().liveObjects.load(), liveObjects_);
    // No Unadvise was called, so this 1 shows that the end of the point released the sink exactly
    // once.
    EXPECT_EQ(sink.references, 1u);
  }
}

}  // namespace
}  // namespace zorvik
