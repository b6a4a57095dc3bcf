// The asynchronous requests of OPC DA groups, as a client in its own apartment makes them: the
// calls go through proxies to the server's apartment (the test's thread) and the completions
// come back to the client's sink, through the bounded sink calls.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "comserver/opc_group_test_support.h"
#include "comserver/opc_sink_calls.h"
#include "platform/com/com_runtime.h"
#include "platform/win/locale_info.h"
#include "testing/client_apartment.h"

namespace zorvik {
namespace {

using test::AdviseCallback;
using test::Ask;
using test::ClientApartment;
using test::RecordingSink;

// Given to calls that need a handle which none of the fixture's items has.
constexpr std::uint32_t kUnknownHandle = 0xDEAD;

// Writes each word as four bytes, lowest first, so 0x101 becomes 01 01 00 00. The expected streams
// can then be written as lists of words.
std::vector<std::uint8_t> Bytes(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  for (const std::uint32_t word : words)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  return bytes;
}

// Plays server and client in one process: the server lives in the test's thread, the client in an
// apartment of its own. The group holds Level, Count and Flag, with client handles 1, 2 and 3 and
// starting values 2.5, 42 and 0. A test makes its calls through AsClient or the helpers built on
// it, runs a cycle to let the server complete them, and then looks at what the sink recorded.
class OpcAsyncConcurrency : public test::OpcGroupTest {
 protected:
  void SetUp() override {
    // The thread needs its apartment before the sink's proxy is made, because that proxy is made
    // for Apartment::Current().
    ASSERT_EQ(CoInitializeEx(nullptr, kCoinitApartmentThreaded), kSOk);
    // Expected texts such as "2.5" must not depend on the locale of the machine that runs the
    // tests.
    SetUserLocaleOverride(u".", u"");
    OpcGroupTest::SetUp();
    client_ = std::make_unique<ClientApartment>();
    std::tie(sink_, sinkProxy_) = client_->MakeSink<RecordingSink>(Apartment::Current());
    group_ = AddGroup(u"Async");
    const AddResult added = AddItems(group_, {{u"Level"}, {u"Count"}, {u"Flag"}});
    handles_ = added.handles;
    CVWriteDouble(Key(u"Level"), 2.5, -1);
    CVWriteInt(Key(u"Count"), 42, -1);
    // The values the items were added with are sent: the tests start after that.
    Cycle();
  }
  // The order matters: the client's proxies go first, while its apartment still runs, then the
  // proxy to the sink, the sink itself and the apartment. The server and COM are taken down only
  // after nothing on the client's side refers to them.
  void TearDown() override {
    client_->Get()->Run([this] {
      // These proxies belong to the client's apartment, so they are released there and not on the
      // test's thread.
      for (IUnknown* proxy : clientProxies_) proxy->Release();
      return kSOk;
    });
    sinkProxy_->Release();
    client_->Drop(sink_);
    client_.reset();
    OpcGroupTest::TearDown();
    SetUserLocaleOverride(u"", u"");
    CoUninitialize();
  }

  // The group's interface as the client holds it: a proxy in the client's apartment.
  template <typename Interface>
  Interface* ForClient(IUnknown* group) {
    // Ask hands over a reference, which is given back below once the proxy exists. The returned
    // pointer is owned by clientProxies_, so a test must not release it.
    Interface* local = Ask<Interface>(group);
    IUnknown* proxy = nullptr;
    EXPECT_EQ(MarshalInterface(InterfaceId<Interface>::value, local, Apartment::Current(), client_->Get(), &proxy),
              kSOk);
    local->Release();
    clientProxies_.push_back(proxy);
    // The proxy was made for the id of Interface, so the cast only restores the type that
    // MarshalInterface returns as IUnknown.
    return reinterpret_cast<Interface*>(proxy);
  }
  // Runs `call` in the client's apartment; the server's calls are served meanwhile.
  HRESULT AsClient(const std::function<HRESULT()>& call) { return client_->Get()->Run(call); }

  void AdviseCallbackSink() { AdviseCallback(group_, sinkProxy_); }
  // The sink advised for the OPC DA 1.0 streams of `formats`, through its own proxy.
  void AdviseStreams(std::initializer_list<OpcStreamFormat> formats) {
    IUnknown* proxy = nullptr;
    // The sink lives in the client's apartment, so the marshalling starts there and yields a proxy
    // for the test's apartment, from which DAdvise is called.
    client_->Get()->Run([&] {
      return MarshalInterface(InterfaceId<IAdviseSink>::value, static_cast<IAdviseSink*>(sink_), client_->Get(),
                              Apartment::Current(), &proxy);
    });
    auto* data = Ask<IDataObject>(group_);
    for (const OpcStreamFormat format : formats) {
      FORMATETC etc;
      // Each stream format is a clipboard format of its own, so one sink needs one advise per
      // format.
      etc.cfFormat = static_cast<CLIPFORMAT>(OpcStreamClipboardFormat(format));
      std::uint32_t connection = 0;
      EXPECT_EQ(data->DAdvise(&etc, 0, reinterpret_cast<IAdviseSink*>(proxy), &connection), kSOk);
    }
    data->Release();
    proxy->Release();
  }

  // A 2.0 read by the client: result, errors, cancel id.
  struct Answer {
    HRESULT result = kSOk;
    std::vector<HRESULT> errors;
    std::uint32_t id = 0;
  };
  // Copies the error array that the server allocated and frees it, so that tests need not care
  // about its ownership. A null array gives an empty `errors`, which is how a test sees that a
  // call was refused without results per item.
  static Answer Collect(HRESULT result, HRESULT* errors, std::size_t count, std::uint32_t id) {
    Answer answer{result, {}, id};
    if (errors != nullptr) answer.errors.assign(errors, errors + count);
    CoTaskMemFree(errors);
    return answer;
  }
  Answer Read2(IOPCAsyncIO2* io, std::vector<OPCHANDLE> handles, std::uint32_t transactionId) {
    HRESULT* errors = nullptr;
    std::uint32_t cancelId = 0;
    // The lambda can take the locals by reference because Run hands back the call's result, so it
    // has finished by the time they are read.
    const HRESULT result = AsClient([&] {
      return io->Read(static_cast<std::uint32_t>(handles.size()), handles.data(), transactionId, &cancelId, &errors);
    });
    return Collect(result, errors, handles.size(), cancelId);
  }
  Answer Write2(IOPCAsyncIO2* io, std::vector<OPCHANDLE> handles, std::vector<VARIANT> values,
                std::uint32_t transactionId) {
    HRESULT* errors = nullptr;
    std::uint32_t cancelId = 0;
    const HRESULT result = AsClient([&] {
      return io->Write(static_cast<std::uint32_t>(handles.size()), handles.data(), values.data(), transactionId,
                       &cancelId, &errors);
    });
    // The helper takes over the variants, including the string of a Text value, so a test can pass
    // temporaries and forget them.
    for (VARIANT& value : values) VariantClear(&value);
    return Collect(result, errors, handles.size(), cancelId);
  }
  // For version 1.0 the `id` of the answer is the transaction id chosen by the server. The
  // connection is passed as 0, as the server does not look at it.
  Answer Read1(IOPCAsyncIO* io, std::vector<OPCHANDLE> handles, OPCDATASOURCE source = OPC_DS_CACHE) {
    HRESULT* errors = nullptr;
    std::uint32_t transactionId = 0;
    const HRESULT result = AsClient([&] {
      return io->Read(0, source, static_cast<std::uint32_t>(handles.size()), handles.data(), &transactionId,
                      &errors);
    });
    return Collect(result, errors, handles.size(), transactionId);
  }
  Answer Write1(IOPCAsyncIO* io, std::vector<OPCHANDLE> handles, std::vector<VARIANT> values) {
    HRESULT* errors = nullptr;
    std::uint32_t transactionId = 0;
    const HRESULT result = AsClient([&] {
      return io->Write(0, static_cast<std::uint32_t>(handles.size()), handles.data(), values.data(), &transactionId,
                       &errors);
    });
    for (VARIANT& value : values) VariantClear(&value);
    return Collect(result, errors, handles.size(), transactionId);
  }
  // A refresh names no items, so its answer has no errors, just the result and the cancel id.
  Answer Refresh2(IOPCAsyncIO2* io, std::uint32_t transactionId) {
    std::uint32_t cancelId = 0;
    const HRESULT result = AsClient([&] { return io->Refresh2(OPC_DS_CACHE, transactionId, &cancelId); });
    return {result, {}, cancelId};
  }
  Answer Refresh1(IOPCAsyncIO* io) {
    std::uint32_t transactionId = 0;
    const HRESULT result = AsClient([&] { return io->Refresh(0, OPC_DS_CACHE, &transactionId); });
    return {result, {}, transactionId};
  }

  static VARIANT Int(std::int32_t value) {
    VARIANT variant;
    VariantInit(&variant);
    variant.vt = VT_I4;
    variant.lVal = value;
    return variant;
  }
  // The variant owns the allocated string; Write1 and Write2 clear it after the call.
  static VARIANT Text(const char16_t* text) {
    VARIANT variant;
    VariantInit(&variant);
    variant.vt = VT_BSTR;
    variant.bstrVal = SysAllocString(std::u16string_view(text));
    return variant;
  }
  // Reads the tag itself and not through the group, so a test can tell a write that reached the
  // tag from one that was merely reported.
  int CountValue() {
    char16_t text[64] = {};
    CVReadString(Key(u"Count"), text, 64);
    return std::stoi(Utf16ToUtf8(text));
  }
  // A cycle after the group's rate has passed.
  void NextCycle() {
    clock_.Advance(200);
    Cycle();
  }
  // Copies the field while the sink's lock is held, since the sink is called in the client's
  // apartment. The copy does not change when more calls arrive, so a test takes a new one after
  // each cycle.
  template <typename Field>
  auto Seen(Field RecordingSink::*field) {
    std::lock_guard guard(sink_->lock);
    return sink_->*field;
  }

  std::unique_ptr<ClientApartment> client_;
  RecordingSink* sink_ = nullptr;
  IUnknown* sinkProxy_ = nullptr;
  IUnknown* group_ = nullptr;
  std::vector<OPCHANDLE> handles_;
  // Holds one reference for each proxy that ForClient made, until TearDown.
  std::vector<IUnknown*> clientProxies_;
};

TEST_F(OpcAsyncConcurrency, AReadWithOneUnknownHandleIsRefusedWithoutACompletion) {
  AdviseCallbackSink();
  auto* io = ForClient<IOPCAsyncIO2>(group_);
  // The unknown handle stands in the middle, so the errors show both that the check goes on after
  // it and that each result keeps its place.
  const Answer refused = Read2(io, {handles_[0], kUnknownHandle, handles_[1]}, 7);
  EXPECT_EQ(refused.result, kSFalse);
  EXPECT_EQ(refused.errors, (std::vector<HRESULT>{kSOk, OPC_E_INVALIDHANDLE, kSOk}));
  NextCycle();
  EXPECT_TRUE(Seen(&RecordingSink::reads).empty());

  // The handles are given in reverse, so the client handles 2, 1 and the values 42, 2.5 below
  // prove that a completion follows the order of the request.
  const Answer accepted = Read2(io, {handles_[1], handles_[0]}, 8);
  EXPECT_EQ(accepted.result, kSOk);
  EXPECT_NE(accepted.id, 0u);
  EXPECT_TRUE(Seen(&RecordingSink::reads).empty()) << "a read completes in the next cycle";
  NextCycle();
  const auto reads = Seen(&RecordingSink::reads);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].transactionId, 8u);
  EXPECT_EQ(reads[0].clientGroup, 77u);
  EXPECT_EQ(reads[0].clientHandles, (std::vector<OPCHANDLE>{2, 1}));
  EXPECT_EQ(reads[0].values, (std::vector<std::u16string>{u"42", u"2.5"}));
  EXPECT_EQ(reads[0].masterQuality, kSOk);
  EXPECT_EQ(reads[0].masterError, kSOk);
  NextCycle();
  EXPECT_EQ(Seen(&RecordingSink::reads).size(), 1u) << "a request completes once";
}

// The second refresh joins the pending snapshot, so one set of values goes out twice, once under
// each transaction id.
TEST_F(OpcAsyncConcurrency, TwoRefreshesBeforeACycleGiveTwoDataChangesWithTheSameValues) {
  AdviseCallbackSink();
  auto* io = ForClient<IOPCAsyncIO2>(group_);
  // Advising the sink may already have led to data changes, so the test counts from here.
  const std::size_t before = sink_->ChangeCount();
  const Answer first = Refresh2(io, 11);
  const Answer second = Refresh2(io, 12);
  EXPECT_EQ(first.result, kSOk);
  EXPECT_EQ(second.result, kSOk);
  EXPECT_NE(first.id, second.id);
  Cycle();
  const auto changes = Seen(&RecordingSink::changes);
  ASSERT_EQ(changes.size(), before + 2);
  EXPECT_EQ(changes[before].transactionId, 11u);
  EXPECT_EQ(changes[before + 1].transactionId, 12u);
  EXPECT_EQ(changes[before].values, (std::vector<std::u16string>{u"2.5", u"42", u"0"}));
  EXPECT_EQ(changes[before].values, changes[before + 1].values);
  EXPECT_EQ(changes[before].clientHandles, changes[before + 1].clientHandles);
}

// Both ids hang on one snapshot. Cancelling the first must leave the second in place, and the
// cancel is reported at its own position, ahead of the data change for 22.
TEST_F(OpcAsyncConcurrency, CancellingTheFirstRefreshGivesItsCancelCompleteThenOneDataChange) {
  AdviseCallbackSink();
  auto* io = ForClient<IOPCAsyncIO2>(group_);
  const Answer first = Refresh2(io, 21);
  Refresh2(io, 22);
  EXPECT_EQ(AsClient([&] { return io->Cancel2(first.id); }), kSOk);
  // The snapshot is still pending for 22 at this point, so the failure concerns the id and not the
  // refresh.
  EXPECT_EQ(AsClient([&] { return io->Cancel2(first.id); }), kEFail) << "a cancel id used twice";
  const std::size_t before = Seen(&RecordingSink::order).size();
  Cycle();
  const auto order = Seen(&RecordingSink::order);
  // `order` holds the transaction ids of the sink's calls as they came in; those from before the
  // cycle are cut off.
  EXPECT_EQ(std::vector<std::uint32_t>(order.begin() + static_cast<std::ptrdiff_t>(before), order.end()),
            (std::vector<std::uint32_t>{21, 22}));
  EXPECT_EQ(Seen(&RecordingSink::cancels), (std::vector<std::uint32_t>{21}));
  EXPECT_EQ(Seen(&RecordingSink::changes).back().transactionId, 22u);
}

// A cancelled request stays in its list until a cycle reports it, and that pass stops there: the
// first cycle gives the cancel of 31, and read 32 has to wait for the second.
TEST_F(OpcAsyncConcurrency, CancelledReadsAndWritesGetTheirCancelCompleteAndEndThePass) {
  AdviseCallbackSink();
  auto* io = ForClient<IOPCAsyncIO2>(group_);
  const Answer cancelled = Read2(io, {handles_[0]}, 31);
  Read2(io, {handles_[1]}, 32);
  EXPECT_EQ(AsClient([&] { return io->Cancel2(cancelled.id); }), kSOk);
  Cycle();
  EXPECT_EQ(Seen(&RecordingSink::cancels), (std::vector<std::uint32_t>{31}));
  EXPECT_TRUE(Seen(&RecordingSink::reads).empty()) << "the pass ends at a cancelled read";
  Cycle();
  ASSERT_EQ(Seen(&RecordingSink::reads).size(), 1u);
  EXPECT_EQ(Seen(&RecordingSink::reads)[0].transactionId, 32u);

  const Answer write = Write2(io, {handles_[1]}, {Int(5)}, 33);
  EXPECT_EQ(AsClient([&] { return io->Cancel2(write.id); }), kSOk);
  Cycle();
  EXPECT_EQ(Seen(&RecordingSink::cancels), (std::vector<std::uint32_t>{31, 33}));
  EXPECT_TRUE(Seen(&RecordingSink::writes).empty());
  // The tag was written during Write2 itself, so Cancel2 came too late to change anything but the
  // completion.
  EXPECT_EQ(CountValue(), 5) << "a cancel leaves the write made";
}

// Write 41 succeeds and sets Count to 7. Write 42 then fails on the same item with the text
// "seven", and since the result is kept on the item, the completion of 41 reports that failure
// too.
TEST_F(OpcAsyncConcurrency, AWriteChangesTheTagAtOnceAndTwoWritesReportTheLaterResult) {
  AdviseCallbackSink();
  auto* io = ForClient<IOPCAsyncIO2>(group_);
  const Answer first = Write2(io, {handles_[1]}, {Int(7)}, 41);
  EXPECT_EQ(first.result, kSOk);
  EXPECT_EQ(first.errors, (std::vector<HRESULT>{kSOk}));
  // No cycle has run yet, so the value can only come from the call itself.
  EXPECT_EQ(CountValue(), 7);
  EXPECT_TRUE(Seen(&RecordingSink::writes).empty());
  // The second write of the same item fails: both completions report that.
  const Answer second = Write2(io, {handles_[1], handles_[0]}, {Text(u"seven"), Int(3)}, 42);
  // The call reports that the request was accepted; that "seven" could not be written shows only
  // in the completion.
  EXPECT_EQ(second.result, kSOk);
  EXPECT_EQ(CountValue(), 7);
  Cycle();
  const auto writes = Seen(&RecordingSink::writes);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].transactionId, 41u);
  EXPECT_EQ(writes[1].transactionId, 42u);
  EXPECT_TRUE(Failed(writes[0].errors[0]));
  EXPECT_EQ(writes[0].errors[0], writes[1].errors[0]);
  // One failed item is enough to turn the master error of the whole completion into S_FALSE.
  EXPECT_EQ(writes[0].masterError, kSFalse);
  EXPECT_EQ(writes[1].errors[1], kSOk);
  EXPECT_EQ(writes[1].clientHandles, (std::vector<OPCHANDLE>{2, 1}));
}

// Read, write and refresh are all pending when Count is removed. Each completion still names the
// item by the client handle kept in the request, but with OPC_E_INVALIDHANDLE, an empty value and
// quality 0 in place of data.
TEST_F(OpcAsyncConcurrency, AnItemRemovedAfterItsRequestIsReportedInvalidAndNotTouched) {
  AdviseCallbackSink();
  auto* io = ForClient<IOPCAsyncIO2>(group_);
  Read2(io, {handles_[0], handles_[1]}, 51);
  Write2(io, {handles_[1]}, {Int(9)}, 52);
  Refresh2(io, 53);
  auto* items = Ask<IOPCItemMgt>(group_);
  HRESULT* errors = nullptr;
  OPCHANDLE removed = handles_[1];
  ASSERT_EQ(items->RemoveItems(1, &removed, &errors), kSOk);
  CoTaskMemFree(errors);
  items->Release();
  Cycle();
  const auto reads = Seen(&RecordingSink::reads);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].clientHandles, (std::vector<OPCHANDLE>{1, 2}));
  EXPECT_EQ(reads[0].errors, (std::vector<HRESULT>{kSOk, OPC_E_INVALIDHANDLE}));
  EXPECT_EQ(reads[0].types[1], VT_EMPTY);
  EXPECT_EQ(reads[0].qualities[1], 0);
  // Level is still fine, so both master results come from the removed item alone.
  EXPECT_EQ(reads[0].masterError, kSFalse);
  EXPECT_EQ(reads[0].masterQuality, kSFalse);
  const auto writes = Seen(&RecordingSink::writes);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].errors, (std::vector<HRESULT>{OPC_E_INVALIDHANDLE}));
  const auto refresh = Seen(&RecordingSink::changes).back();
  EXPECT_EQ(refresh.transactionId, 53u);
  // Count was added second, so it has index 1 in the snapshot that the refresh took before the
  // removal.
  EXPECT_EQ(refresh.errors[1], OPC_E_INVALIDHANDLE);
}

TEST_F(OpcAsyncConcurrency, ACompletionWorksOnTheRecordItTookWhileTheClientCallsAgain) {
  AdviseCallbackSink();
  auto* io = ForClient<IOPCAsyncIO2>(group_);
  const Answer read = Read2(io, {handles_[0]}, 62);
  // From inside the refresh's OnDataChange (re-entry) the client cancels its pending read and
  // asks for another refresh: that one is a new snapshot, for the next cycle.
  bool first = true;
  HRESULT cancelled = kEFail;
  HRESULT refreshed = kEFail;
  std::uint32_t cancelId = 0;
  sink_->during = [&] {
    // Only the first data change makes the calls. Without this guard the completion of refresh 63
    // would ask for yet another refresh, and so on with every cycle.
    if (!std::exchange(first, false)) return;
    // The calls go straight to the proxy, without AsClient, because the sink already runs in the
    // client's apartment.
    cancelled = io->Cancel2(read.id);
    refreshed = io->Refresh2(OPC_DS_CACHE, 63, &cancelId);
  };
  const std::size_t before = sink_->ChangeCount();
  Refresh2(io, 61);
  Cycle();
  EXPECT_EQ(cancelled, kSOk);
  EXPECT_EQ(refreshed, kSOk);
  // The cancel came from inside the refresh's callback and still reached read 62 in the same
  // cycle, so refreshes are completed ahead of reads.
  EXPECT_EQ(Seen(&RecordingSink::cancels), (std::vector<std::uint32_t>{62}));
  EXPECT_TRUE(Seen(&RecordingSink::reads).empty());
  // Refresh 63 did not join the snapshot being sent, which had already left its slot, so this
  // cycle adds one data change and not two.
  ASSERT_EQ(sink_->ChangeCount(), before + 1);
  EXPECT_EQ(Seen(&RecordingSink::changes).back().transactionId, 61u);
  Cycle();
  ASSERT_EQ(sink_->ChangeCount(), before + 2);
  EXPECT_EQ(Seen(&RecordingSink::changes).back().transactionId, 63u);
}

TEST_F(OpcAsyncConcurrency, CancelOfAnIdNothingHasFails) {
  AdviseCallbackSink();
  auto* io1 = ForClient<IOPCAsyncIO>(group_);
  auto* io2 = ForClient<IOPCAsyncIO2>(group_);
  // Nothing has been requested yet, so no id can match.
  EXPECT_EQ(AsClient([&] { return io1->Cancel(12345); }), kEFail);
  EXPECT_EQ(AsClient([&] { return io2->Cancel2(12345); }), kEFail);
  const Answer read = Read1(io1, {handles_[0]});
  EXPECT_EQ(AsClient([&] { return io1->Cancel(read.id); }), kSOk);
  EXPECT_EQ(AsClient([&] { return io2->Cancel2(read.id); }), kEFail) << "1.0 ids are not 2.0 cancel ids";
}

TEST_F(OpcAsyncConcurrency, Version1RequestsWaitForTheirSinkAndARefreshPendingReturnsItsId) {
  auto* io = ForClient<IOPCAsyncIO>(group_);
  const Answer read = Read1(io, {handles_[1]});
  EXPECT_EQ(read.result, kSOk);
  const Answer refresh = Refresh1(io);
  EXPECT_EQ(refresh.result, kSOk);
  // In version 1.0 a second refresh is not counted separately: it gets the id of the pending one,
  // and a single stream answers both.
  EXPECT_EQ(Refresh1(io).id, refresh.id);
  const Answer write = Write1(io, {handles_[1]}, {Int(11)});
  EXPECT_EQ(CountValue(), 11);
  // With no stream sink advised, the cycles must neither complete the three requests nor drop
  // them.
  for (int cycle = 0; cycle < 3; ++cycle) NextCycle();
  EXPECT_TRUE(Seen(&RecordingSink::streams).empty());

  AdviseStreams({OpcStreamFormat::kData, OpcStreamFormat::kWriteComplete});
  Cycle();
  const auto streams = Seen(&RecordingSink::streams);
  ASSERT_EQ(streams.size(), 3u);
  std::vector<std::uint32_t> ids;
  for (const auto& seen : streams) {
    const std::optional<OpcStreamFormat> format = OpcStreamFormatOf(seen.format);
    ASSERT_TRUE(format.has_value());
    const OpcStreamReadResult stream = ReadOpcStream(*format, seen.bytes);
    ASSERT_TRUE(stream.stream.has_value());
    // The ids are read back from the stream bytes, since a version 1.0 completion carries its
    // transaction id only there.
    ids.push_back(stream.stream->transactionId);
  }
  // The refresh, then the read, then the write.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{refresh.id, read.id, write.id}));
  EXPECT_EQ(Refresh1(io).result, kSOk);
  // The call on the line above started a new refresh that is still pending, so this one returns
  // its id, which has to differ from the completed one.
  EXPECT_NE(Refresh1(io).id, refresh.id) << "a new refresh once the last one completed";
}

TEST_F(OpcAsyncConcurrency, TheVersion1CompletionStreamsAreByteExact) {
  AdviseStreams({OpcStreamFormat::kData, OpcStreamFormat::kWriteComplete});
  auto* io = ForClient<IOPCAsyncIO>(group_);
  // Sets the counter so that the ids in the bytes are known: the read gets 0x101 and the write
  // 0x102.
  Object().m_transactionCounter = 0x100;
  Read1(io, {handles_[1]});
  Write1(io, {handles_[1], handles_[2]}, {Int(42), Text(u"no")});
  // Flag takes no text but "true" or "false" or a number.
  const HRESULT failed = GroupOf(group_).FindItem(handles_[2])->m_lastWriteResult;
  // The exact code is taken from the item and not spelled out here; the test only insists that it
  // is a failure.
  ASSERT_TRUE(Failed(failed));
  Cycle();
  const auto streams = Seen(&RecordingSink::streams);
  ASSERT_EQ(streams.size(), 2u);
  // Group header (size, count, client group, transaction id, status), the item header
  // (client handle, value offset, quality 192 and reserved), the VARIANT image of VT_I4 42.
  std::vector<std::uint8_t> read = Bytes({48, 1, 77, 0x101, 0, 2, 32, 0xC0, 3, 0, 42, 0});
  EXPECT_EQ(streams[0].bytes, read);
  EXPECT_EQ(streams[0].format, OpcStreamClipboardFormat(OpcStreamFormat::kData));
  // Header (count, client group, transaction id, status), then client handle and error per item.
  EXPECT_EQ(streams[1].bytes,
            Bytes({2, 77, 0x102, 0, 2, 0, 3, static_cast<std::uint32_t>(failed)}));
  EXPECT_EQ(streams[1].format, OpcStreamClipboardFormat(OpcStreamFormat::kWriteComplete));
}

TEST_F(OpcAsyncConcurrency, IdsAreNeverZeroAcrossTheCountersWrap) {
  AdviseCallbackSink();
  auto* io1 = ForClient<IOPCAsyncIO>(group_);
  auto* io2 = ForClient<IOPCAsyncIO2>(group_);
  // The next three ids are 0xFFFFFFFF, then 1, as the wrap leaves out 0, then 2. Both interfaces
  // draw from this one counter. The 0 passed as the client's own transaction id is accepted, since
  // the rule covers only ids the server hands out.
  Object().m_transactionCounter = 0xFFFFFFFE;
  EXPECT_EQ(Read1(io1, {handles_[0]}).id, 0xFFFFFFFFu);
  EXPECT_EQ(Read2(io2, {handles_[0]}, 0).id, 1u);
  EXPECT_EQ(Refresh2(io2, 0).id, 2u);
}

TEST_F(OpcAsyncConcurrency, SetEnableStopsTheSubscriptionAndResendsEveryValueWhenOn) {
  auto* io = ForClient<IOPCAsyncIO2>(group_);
  // Starts at a value that GetEnable does not return, so a call that leaves it alone is noticed.
  int enabled = -1;
  EXPECT_EQ(AsClient([&] { return io->SetEnable(0); }), kConnectENoConnection);
  EXPECT_EQ(AsClient([&] { return io->GetEnable(&enabled); }), kConnectENoConnection);
  AdviseCallbackSink();
  EXPECT_EQ(AsClient([&] { return io->GetEnable(nullptr); }), kEPointer);
  EXPECT_EQ(AsClient([&] { return io->GetEnable(&enabled); }), kSOk);
  EXPECT_EQ(enabled, 1);
  EXPECT_EQ(AsClient([&] { return io->SetEnable(0); }), kSOk);
  EXPECT_EQ(AsClient([&] { return io->GetEnable(&enabled); }), kSOk);
  EXPECT_EQ(enabled, 0);
  const std::size_t before = sink_->ChangeCount();
  CVWriteInt(Key(u"Count"), 43, -1);
  NextCycle();
  // The group's rate has passed and Count has changed, so only the disabled callback explains that
  // nothing was sent.
  EXPECT_EQ(sink_->ChangeCount(), before);
  EXPECT_EQ(AsClient([&] { return io->SetEnable(1); }), kSOk);
  // The clock is not moved: SetEnable alone must make the update due. All three values are
  // expected although only Count changed.
  Cycle();
  ASSERT_EQ(sink_->ChangeCount(), before + 1);
  EXPECT_EQ(Seen(&RecordingSink::changes).back().values, (std::vector<std::u16string>{u"2.5", u"43", u"0"}));
}

// The bound of 2 is used up twice, by two ids on the refresh snapshot and by one 1.0 read plus one
// 2.0 read in the lists. Each further request is then refused.
TEST_F(OpcAsyncConcurrency, RequestsBeyondTheBoundAreRefusedCountedAndLoggedOnce) {
  AdviseCallbackSink();
  OpcServer().maxPendingRequests = 2;
  auto* io1 = ForClient<IOPCAsyncIO>(group_);
  auto* io2 = ForClient<IOPCAsyncIO2>(group_);
  // The count is shared by the whole process, so earlier tests may have raised it and only the
  // difference is compared.
  const std::uint64_t refused = OpcAsyncRequests::Refused();
  EXPECT_EQ(Refresh2(io2, 3).result, kSOk);
  EXPECT_EQ(Refresh2(io2, 4).result, kSOk);
  EXPECT_EQ(Read1(io1, {handles_[0]}).result, kSOk);
  EXPECT_EQ(Read2(io2, {handles_[0]}, 1).result, kSOk);
  // One burst of refusals: the lists hold two requests, the snapshot two transaction ids.
  const Answer beyond = Read2(io2, {handles_[0]}, 2);
  EXPECT_EQ(beyond.result, kEOutOfMemory);
  EXPECT_TRUE(beyond.errors.empty());
  EXPECT_EQ(Write1(io1, {handles_[1]}, {Int(77)}).result, kEOutOfMemory);
  EXPECT_EQ(CountValue(), 42) << "a refused write writes nothing";
  EXPECT_EQ(Refresh2(io2, 5).result, kEOutOfMemory);
  // The read, the write and the refresh above make three refusals.
  EXPECT_EQ(OpcAsyncRequests::Refused(), refused + 3);
  const std::string log = RunLog();
  const std::string line = "pending asynchronous requests ([OPC] MaxPendingRequests)";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // Finding the same position from the front and from the back means that the text occurs once.
  EXPECT_EQ(log.find(line), log.rfind(line)) << "one line per burst";
  // The 2.0 read completes, so there is room again.
  Cycle();
  // The 1.0 read still waits, as no stream sink is advised, so one request is pending and the
  // bound of 2 leaves room for this one.
  EXPECT_EQ(Read2(io2, {handles_[0]}, 6).result, kSOk);
}

TEST_F(OpcAsyncConcurrency, CallsWithoutACallbackOrActiveItemsOrServerAreRefused) {
  auto* io1 = ForClient<IOPCAsyncIO>(group_);
  auto* io2 = ForClient<IOPCAsyncIO2>(group_);
  EXPECT_EQ(Read2(io2, {handles_[0]}, 1).result, kConnectENoConnection);
  EXPECT_EQ(Refresh2(io2, 1).result, kConnectENoConnection);
  AdviseCallbackSink();
  int inactive = 0;
  auto* state = Ask<IOPCGroupStateMgt>(group_);
  // Only the active flag is passed; the null pointers leave the group's other settings as they
  // are.
  ASSERT_EQ(state->SetState(nullptr, nullptr, &inactive, nullptr, nullptr, nullptr, nullptr), kSOk);
  state->Release();
  // The items are still active themselves, so the refusal comes from the group's own flag.
  EXPECT_EQ(Refresh2(io2, 1).result, kEFail);
  EXPECT_EQ(Refresh1(io1).result, kEFail);
  // A group its server let go of would never complete a request.
  ASSERT_EQ(server_->RemoveGroup(GroupOf(group_).ServerHandle(), 1), kSOk);
  EXPECT_EQ(Read2(io2, {handles_[0]}, 1).result, kEFail);
  EXPECT_EQ(Read1(io1, {handles_[0]}).result, kEFail);
}

TEST_F(OpcAsyncConcurrency, NullPointersAndZeroCountsAreInvalidArguments) {
  AdviseCallbackSink();
  auto* io1 = ForClient<IOPCAsyncIO>(group_);
  auto* io2 = ForClient<IOPCAsyncIO2>(group_);
  OPCHANDLE handle = handles_[0];
  VARIANT value = Int(1);
  std::uint32_t id = 0;
  HRESULT* errors = nullptr;
  // Each entry spoils one argument and keeps the others valid, so the result can be traced to that
  // argument. They share `handle`, `value`, `id` and `errors` by reference.
  const std::vector<std::function<HRESULT()>> calls = {
      [&] { return io1->Read(0, OPC_DS_CACHE, 0, &handle, &id, &errors); },
      [&] { return io1->Read(0, OPC_DS_CACHE, 1, nullptr, &id, &errors); },
      [&] { return io1->Read(0, OPC_DS_CACHE, 1, &handle, nullptr, &errors); },
      [&] { return io1->Read(0, OPC_DS_CACHE, 1, &handle, &id, nullptr); },
      [&] { return io1->Write(0, 0, &handle, &value, &id, &errors); },
      [&] { return io1->Write(0, 1, &handle, nullptr, &id, &errors); },
      [&] { return io1->Refresh(0, OPC_DS_CACHE, nullptr); },
      [&] { return io2->Read(0, &handle, 1, &id, &errors); },
      [&] { return io2->Read(1, &handle, 1, nullptr, &errors); },
      [&] { return io2->Write(1, &handle, nullptr, 1, &id, &errors); },
      [&] { return io2->Write(1, nullptr, &value, 1, &id, &errors); },
      [&] { return io2->Refresh2(OPC_DS_CACHE, 1, nullptr); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(AsClient(calls[i]), kEInvalidArg) << "call " << i;
    // A call refused for its arguments must not hand out an array, which nobody here would free.
    EXPECT_EQ(errors, nullptr) << "call " << i;
  }
  // None of the refused calls may have left a request behind.
  EXPECT_TRUE(GroupOf(group_).Requests().Pending() == 0);
  VariantClear(&value);
}

}  // namespace
}  // namespace zorvik
