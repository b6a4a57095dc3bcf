// The group's callbacks into sinks of other apartments: a sink that does not return, a client
// that removes its group from inside the callback, and tags that another thread rewrites
// while the streams are built.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "comserver/opc_group_test_support.h"
#include "comserver/opc_sink_calls.h"
#include "platform/com/com_runtime.h"
#include "platform/win/waiter.h"
#include "platform/win/window.h"
#include "testing/client_apartment.h"

namespace zorvik {
namespace {

using test::AdviseCallback;
using test::Ask;
using test::ClientApartment;
using test::RecordingSink;

constexpr std::uint32_t kCallbackTimeoutMs = 3000;

class OpcGroupConcurrency : public test::OpcGroupTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, kCoinitApartmentThreaded), kSOk);
    OpcGroupTest::SetUp();
    OpcServer().callbackTimeout = kCallbackTimeoutMs;
  }
  void TearDown() override {
    OpcGroupTest::TearDown();
    CoUninitialize();
  }
  // Ends the quarantine, moves past the rate, changes Level, and runs a cycle.
  void NextValue(IOPCServer* server, double value) {
    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), kSOk);
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
    clock_.Advance(200);
    CVWriteDouble(Key(u"Level"), value, -1);
    Cycle();
  }
};

TEST_F(OpcGroupConcurrency, ASinkThatDoesNotReturnGetsNoSecondCallAndOthersAreServed) {
  ClientApartment client;
  auto [stuck, stuckProxy] = client.MakeSink<RecordingSink>(Apartment::Current());
  // The first call enters the sink and waits there for the test's answer.
  auto entered = std::make_shared<std::promise<void>>();
  std::future<void> inside = entered->get_future();
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  stuck->during = [entered, answered, first = std::make_shared<std::atomic<bool>>(true)] {
    if (!first->exchange(false)) return;
    entered->set_value();
    answered.wait();
  };

  // The other client has its own server object, so the quarantine of the first leaves it.
  IOPCServer* otherServer = nullptr;
  auto* factory = new COPCServerClassFactory();
  factory->AddRef();
  ASSERT_EQ(factory->CreateInstance(nullptr, InterfaceId<IOPCServer>::value, reinterpret_cast<void**>(&otherServer)),
            kSOk);
  factory->Release();
  IUnknown* otherGroup = nullptr;
  OPCHANDLE handle = 0;
  ASSERT_EQ(otherServer->AddGroup(u"Other", 1, 200, 5, nullptr, nullptr, 1033, &handle, nullptr, kIidIUnknown,
                                  &otherGroup),
            kSOk);
  auto* served = new RecordingSink();
  served->AddRefObject();
  AdviseCallback(otherGroup, static_cast<IOPCDataCallback*>(served));
  AddItems(otherGroup, {{u"Level"}});

  IUnknown* group = AddGroup(u"Stuck");
  AdviseCallback(group, stuckProxy);
  AddItems(group, {{u"Level"}});

  // The first call waits until the time-out, which this helper lets pass.
  std::thread timeOut([this, &inside] {
    inside.wait();
    clock_.WaitForSleepers(1);
    clock_.Advance(kCallbackTimeoutMs);
  });
  Cycle();
  timeOut.join();
  EXPECT_EQ(stuck->ChangeCount(), 1u);
  EXPECT_EQ(served->ChangeCount(), 1u);
  EXPECT_NE(ServerObjects().front()->m_quarantineTick, 0u);  // a timed-out call failed
  EXPECT_TRUE(LogHas("did not return within 3000 ms"));

  // While it waits the sink gets nothing; the other client gets every value.
  const std::uint64_t notMade = SinkCallsNotMade();
  for (int value = 1; value <= 3; ++value) NextValue(server_, value);
  EXPECT_EQ(stuck->ChangeCount(), 1u);
  EXPECT_EQ(served->ChangeCount(), 4u);
  EXPECT_EQ(SinkCallsNotMade(), notMade + 3);
  EXPECT_TRUE(LogHas("calls not made so far"));
  EXPECT_EQ(GroupOf(group).Items()[0]->m_changeMask & kChangedForCallback, kChangedForCallback);

  // It answers: the next update brings it the latest value.
  answer.set_value();
  Waiter::ThisThread()->WaitFor(kInfinite, [&] { return !AnySinkCallWaiting(); });
  NextValue(server_, 4);
  ASSERT_EQ(stuck->ChangeCount(), 2u);
  EXPECT_EQ(stuck->changes[1].values, std::vector<std::u16string>{u"4"});

  stuckProxy->Release();
  client.Drop(stuck);
  otherGroup->Release();
  otherServer->Release();
  served->ReleaseObject();
}

TEST_F(OpcGroupConcurrency, AClientRemovesItsGroupInsideTheCallback) {
  ClientApartment client;
  auto [sink, proxy] = client.MakeSink<RecordingSink>(Apartment::Current());
  IUnknown* serverForClient = nullptr;
  ASSERT_EQ(MarshalInterface(InterfaceId<IOPCServer>::value, server_, Apartment::Current(), client.Get(),
                             &serverForClient),
            kSOk);
  IUnknown* group = AddGroup(u"Gone");
  const OPCHANDLE groupHandle = GroupOf(group).ServerHandle();
  AdviseCallback(group, proxy);
  AddItems(group, {{u"Level"}, {u"Count"}});
  std::atomic<HRESULT> removed{kEFail};
  sink->during = [&] {
    removed = reinterpret_cast<IOPCServer*>(serverForClient)->RemoveGroup(groupHandle, 1);
  };
  Cycle();
  EXPECT_EQ(removed.load(), kSOk);
  EXPECT_EQ(sink->ChangeCount(), 1u);
  EXPECT_TRUE(Object().Groups().empty());
  EXPECT_EQ(GroupOf(group).Server(), nullptr);
  EXPECT_EQ(Object().m_quarantineTick, 0u);

  // The removed group is no longer updated.
  sink->during = nullptr;
  NextValue(server_, 9);
  EXPECT_EQ(sink->ChangeCount(), 1u);
  client.Get()->Run([&] {
    serverForClient->Release();
    return kSOk;
  });
  proxy->Release();
  client.Drop(sink);
}

TEST_F(OpcGroupConcurrency, StreamsStayWholeWhileAnotherThreadRewritesStrings) {
  IUnknown* group = AddGroup(u"Streams");
  auto* data = Ask<IDataObject>(group);
  auto* sink = new RecordingSink();
  sink->AddRefObject();
  FORMATETC format;
  std::uint32_t connection = 0;
  for (OpcStreamFormat stream : {OpcStreamFormat::kDataTime, OpcStreamFormat::kData}) {
    format.cfFormat = static_cast<CLIPFORMAT>(OpcStreamClipboardFormat(stream));
    ASSERT_EQ(data->DAdvise(&format, 0, static_cast<IAdviseSink*>(sink), &connection), kSOk);
  }
  AddItems(group, {{u"Text"}, {u"Count"}, {u"Text"}});

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::mt19937 random(7);
    while (!stop) {
      CVWriteString(Key(u"Text"), std::u16string(random() % 1500, u'a' + static_cast<char16_t>(random() % 26)), -1);
    }
  });
  for (int cycle = 0; cycle < 200; ++cycle) {
    clock_.Advance(200);
    CVWriteInt(Key(u"Count"), cycle, -1);
    Cycle();
  }
  stop = true;
  writer.join();
  ASSERT_EQ(sink->streams.size(), 400u);
  for (std::size_t i = 0; i < sink->streams.size(); ++i) {
    const OpcStreamFormat stream = i % 2 == 0 ? OpcStreamFormat::kDataTime : OpcStreamFormat::kData;
    const OpcStreamReadResult read = ReadOpcStream(stream, sink->streams[i].bytes);
    ASSERT_TRUE(read.stream.has_value()) << Utf16ToUtf8(read.error);
    EXPECT_GE(read.stream->items.size(), 1u);
  }
  data->Release();
  sink->ReleaseObject();
}

}  // namespace
}  // namespace zorvik
