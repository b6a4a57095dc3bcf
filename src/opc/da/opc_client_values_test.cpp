// Values from the servers into tags: conversion, scaling, the waiting-write test, and the
// callback sink's OPC DA 2.0 callbacks and OPC DA 1.0 streams, called as a server calls them.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "opc/da/opc_client_test_fixture.h"
#include "platform/com/opc_stream.h"
#include "platform/com/safe_array.h"
#include "platform/win/locale_info.h"

namespace zorvik {
namespace {

// Checks the path from a server's value to a tag at two levels: by calling ValueToText and
// ScaleValue on the task directly, and by calling the connection's sink as a server would. Tests
// of the sink call Start and then Attach, which moves the task from task_ to the application
// object, where the sink finds it. Variants are plain structs that own their text or array, so
// tests clear them by hand, while DataChange clears the ones it is given.
class OpcClientValuesTest : public OpcClientSinkTest {
 protected:
  void SetUp() override {
    OpcClientSinkTest::SetUp();
    // ValueToText and the handle checks trace only while the OPC category is on, and the tests
    // look for those lines in the log.
    ASSERT_NE(APCorvaneSetStr(u"LogDebug", u"Category9", u"1"), 0);
    Sheet(1, OneItemPerType());
  }
  // Attach leaves task_ null, so from then on the item is found through the application object.
  OpcClientItem& Item(int i) { return task_ != nullptr ? task_->Item(0, i) : Task().Item(0, i); }
  void Scaling(int i, double factor, double offset) {
    Item(i).scaleFactor = factor;
    Item(i).scaleOffset = offset;
  }
  static VARIANT ArrayValue() {
    VARIANT value;
    value.vt = VT_I4 | VT_ARRAY;
    value.parray = SafeArrayCreateVector(VT_I4, 0, 1);
    return value;
  }
  // Group 0 leaves the low 16 bits empty, so Handle(2) is 0x20000.
  static constexpr OPCHANDLE Handle(int item) { return static_cast<OPCHANDLE>(item) << 16; }
  // The loaded table without the task's own apartment (it outlives the task).
  const Ole32Functions& Fallback() {
    fallback_ = Ole32();
    // Only the apartment-threaded request is refused; other models pass through to the real call,
    // so the task ends up multithreaded.
    fallback_.CoInitializeEx = &RefuseTheApartment;
    return fallback_;
  }
  Ole32Functions fallback_;
};

TEST_F(OpcClientValuesTest, ReceivedValuesAreScaledAndTurnedIntoText) {
  struct Case {
    const char* what;
    int item;  // 0 Integer, 1 Real, 2 String, 3 Boolean
    double factor;
    double offset;
    VARIANT value;
    std::optional<std::u16string> text;  // none: not stored
  };
  // Expected texts follow value / factor + offset: 250 / 10 = 25, 10 + 5 = 15, 10 / 2 + 1 = 6.
  // Dividing 5e9 by 0.001 gives 5e12, too large for a 32-bit Integer, so the unscaled 5e9 becomes
  // the text. The rows for a text and for VT_EMPTY carry a factor and an offset to show that
  // neither is applied.
  const Case cases[] = {
      {"factor 10", 0, 10, 0, Number(VT_I4, 250), u"25"},
      {"offset 5", 0, 0, 5, Number(VT_I4, 10), u"15"},
      {"factor 2, offset 1", 1, 2, 1, Number(VT_R8, 10), u"6"},
      {"a text is never scaled", 2, 10, 5, Text(u"250"), u"250"},
      {"a scaled value that does not fit the tag stays unscaled", 0, 0.001, 0, Number(VT_R8, 5e9), u"5000000000"},
      {"VARIANT_TRUE", 3, 0, 0, Number(VT_BOOL, 1), u"1"},
      {"VARIANT_FALSE", 3, 0, 0, Number(VT_BOOL, 0), u"0"},
      {"an array", 0, 0, 0, ArrayValue(), std::nullopt},
      {"a long text", 2, 0, 0, Text(std::u16string(1500, u'x')), std::u16string(1023, u'x')},
      {"VT_EMPTY", 2, 10, 5, VARIANT{}, u""},
  };
  RecordingTask& task = Start();
  for (const Case& c : cases) {
    Scaling(c.item, c.factor, c.offset);
    EXPECT_EQ(task.ValueToText(c.value, 0, c.item, false), c.text) << c.what;
    // The cases are const, so a plain copy of the struct is used to free the text or array both
    // share.
    VARIANT owned = c.value;
    VariantClear(&owned);
  }
  EXPECT_TRUE(LogHas("OPCClient: Array is not supported (Group: 1, item 1)"));
}

TEST_F(OpcClientValuesTest, ARealTagTakesThePointWhereTheUserWritesAComma) {
  SetUserLocaleOverride(u",", u"");
  RecordingTask& task = Start();
  VARIANT value = Number(VT_R8, 12.5);
  EXPECT_EQ(task.ValueToText(value, 0, 1, false), u"12.5");
  // Only Real tags: a String tag keeps the user's form.
  EXPECT_EQ(task.ValueToText(value, 0, 2, false), u"12,5");
  SetUserLocaleOverride(u"", u"");
  EXPECT_TRUE(LogHas("OPCClient: Tag type is real. Value(no conversion): 12,5!"));
}

TEST_F(OpcClientValuesTest, WritesAreScaledTheOtherWay) {
  struct Case {
    const char* what;
    int item;
    double factor;
    double offset;
    VARIANT value;
    VARIANT sent;
  };
  // The rows reverse those of the reading test: 30 * 10 = 300, 15 - 5 = 10, (6 - 1) * 2 = 10. The
  // text abc fails the conversion to a number, so ScaleValue puts the saved text back.
  const Case cases[] = {
      {"factor 10", 0, 10, 0, Number(VT_I4, 30), Number(VT_I4, 300)},
      {"offset 5", 0, 0, 5, Number(VT_I4, 15), Number(VT_I4, 10)},
      {"factor 2, offset 1", 1, 2, 1, Number(VT_R8, 6), Number(VT_R8, 10)},
      {"no scaling", 1, 0, 0, Number(VT_R8, 6), Number(VT_R8, 6)},
      {"a text that is no number is sent as it is", 1, 10, 0, Text(u"abc"), Text(u"abc")},
  };
  RecordingTask& task = Start();
  for (const Case& c : cases) {
    Scaling(c.item, c.factor, c.offset);
    VARIANT value;
    VariantCopy(&value, &c.value);
    task.ScaleValue(value, 0, c.item, true);
    EXPECT_EQ(value.vt, c.sent.vt) << c.what;
    if (value.vt == VT_BSTR) {
      EXPECT_EQ(BstrView(value.bstrVal), BstrView(c.sent.bstrVal)) << c.what;
    } else {
      // llVal covers the same eight bytes as dblVal, so Real results are compared bit for bit; the
      // numbers used have exact binary forms.
      EXPECT_EQ(value.llVal, c.sent.llVal) << c.what;
    }
    for (VARIANT* owned : {&value, const_cast<VARIANT*>(&c.value), const_cast<VARIANT*>(&c.sent)}) VariantClear(owned);
  }
  VARIANT outside = Number(VT_I4, 1);
  EXPECT_THROW(task.ScaleValue(outside, 0, 9, true), CInvalidArgException);
  EXPECT_THROW(task.ScaleValue(outside, -1, 0, true), CInvalidArgException);
  task.ScaleValue(outside, 5, 0, true);  // beyond the groups: nothing
  EXPECT_EQ(outside.lVal, 1);
}

// A write of the item that waits keeps the value the user wrote; the task's own echo does not.
TEST_F(OpcClientValuesTest, AValueIsSkippedWhileAWriteOfTheItemWaits) {
  for (const bool driverAndOpc : {false, true}) {
    SCOPED_TRACE(driverAndOpc ? "DriverAndOPC" : "1024");
    Setting(u"Options", u"DriverAndOPC", driverAndOpc ? u"1" : u"0");
    Start();
    // Armed as the group set-up arms it.
    TaskMessage write;
    if (driverAndOpc) {
      std::vector<WriteStateRecord>& records = task_->MutableWriteStates(0);
      // Sized before the address of an element is taken below: the message carries that address,
      // and a later resize could move the records.
      records.resize(4);
      for (int i = 0; i < 4; ++i) records[static_cast<std::size_t>(i)].identity = OpcClientHandle(0, i);
      CVMakeMessage(write, task_->GetTaskId(), UM_OPC_WRITE_ITEM_STATE, 0, reinterpret_cast<std::intptr_t>(&records[0]),
                    2, 0);
    } else {
      CVMakeMessage(write, task_->GetTaskId(), UM_OPC_WRITE_ITEM, 0, 0, 2, 0);
    }
    // A change of Value1 now posts this message to the task, including changes the task makes
    // itself.
    ASSERT_NE(CVPrepareEvent(1, Key(u"Value1"), write, 1), 0);
    RecordingTask& task = Attach();

    // The task's own values post echoes, which do not hold the next value back.
    EXPECT_EQ(DataChange({{Handle(0), Number(VT_I4, 5)}}), kSOk);
    // This value is stored though the message from the first change still waits in the queue,
    // because the task itself caused that one.
    EXPECT_EQ(DataChange({{Handle(0), Number(VT_I4, 6)}}), kSOk);
    EXPECT_EQ(Int(u"Value1"), 6);
    EXPECT_FALSE(task.IsWriteWaiting(0, 0));

    SetInt(u"Value1", 42);  // the user's write
    EXPECT_TRUE(task.IsWriteWaiting(0, 0));
    EXPECT_FALSE(task.IsWriteWaiting(0, 1));
    EXPECT_EQ(DataChange({{Handle(0), Number(VT_I4, 7)}, {Handle(1), Number(VT_R8, 2.5)}}), kSOk);
    EXPECT_EQ(Int(u"Value1"), 42);
    EXPECT_EQ(TagText(u"Value2"), u"2.5");

    // The tag must let go of the message before the task goes, since the message may point at a
    // record the task owns.
    CVPrepareEvent(0, Key(u"Value1"), write, 1);
    // The next round starts a new task, so this one is taken back and ended here, in the order
    // TearDown uses.
    task_.reset(static_cast<RecordingTask*>(app_->m_opcClientTask.release()));
    task_->OnThreadEnd();
    threadStarted_ = false;
    task_->Finish();
    task_.reset();
  }
}

TEST_F(OpcClientValuesTest, TheSinkStoresWhatTheServerSends) {
  struct Case {
    const char* what;
    std::function<HRESULT(OpcClientValuesTest&)> send;
    std::vector<std::pair<std::u16string, std::u16string>> texts;  // tag, text afterwards
    std::vector<std::pair<std::u16string, std::uint16_t>> qualities;
    const char* logged;
  };
  // Makes a sender that packs the values into a DA 1.0 stream for the advise sink. That call has
  // no result, so such a row is judged by its tags and the log.
  const auto stream = [](std::vector<std::pair<OPCHANDLE, VARIANT>> values, OpcStreamFormat format) {
    return [values, format](OpcClientValuesTest& test) {
      OpcStream written;
      for (const auto& [handle, value] : values) {
        OpcStreamItem& item = written.items.emplace_back();
        item.clientHandle = handle;
        item.value = value;
        // The tag keeps the low byte only: 0x01C0 becomes 0xC0, the 192 in the log.
        item.quality = 0x01C0;
        item.timeStamp = FileTime{0x01DA000000000000ull};
      }
      HGLOBAL block = WriteOpcStream(format, written);
      FORMATETC formatEtc;
      formatEtc.cfFormat = static_cast<CLIPFORMAT>(OpcStreamClipboardFormat(format));
      STGMEDIUM medium;
      medium.tymed = TYMED_HGLOBAL;
      medium.hGlobal = block;
      test.Connection().m_xAdviseSink.OnDataChange(&formatEtc, &medium);
      // The block stays the sender's, so the sink may only read it during the call.
      GlobalFree(block);
      return kSOk;
    };
  };
  // A bad group handle drops the whole call, while a bad client handle drops its item and the
  // others are stored: Handle(9) is 0x90000, past the four items. An item error or VT_EMPTY gives
  // the tag quality 0.
  const Case cases[] = {
      {"group handle 5", [](auto& t) { return t.DataChange({{Handle(0), Number(VT_I4, 9)}}, 0, 5); },
       {{u"Value1", u"0"}}, {{u"Value1", OPC_QUALITY_GOOD}}, "OPCClient: Server returned invalid Group Handle: 0x5"},
      {"the second of three handles invalid",
       [](auto& t) {
         return t.DataChange({{Handle(0), Number(VT_I4, 9)}, {Handle(9), Number(VT_I4, 8)}, {Handle(2), Text(u"on")}});
       },
       {{u"Value1", u"9"}, {u"Value3", u"on"}}, {}, "OPCClient: Server returned invalid Client Handle: 0x90000"},
      {"a negative item error",
       [](auto& t) { return t.DataChange({{Handle(0), VARIANT{}, OPC_QUALITY_BAD, OPC_E_UNKNOWNITEMID}}); },
       {{u"Value1", u"0"}}, {{u"Value1", 0}}, "OPCClient: Tag Value1 => Error 0xC0040007 returned by the sever"},
      {"VT_EMPTY", [](auto& t) { return t.DataChange({{Handle(2), VARIANT{}}}); }, {{u"Value3", u""}},
       {{u"Value3", 0}}, "OPCClient: Tag Value3 => Server sent VT_EMPTY value"},
      {"quality 0x01C0", [](auto& t) { return t.DataChange({{Handle(1), Number(VT_R8, 3.5), 0x01C0}}); },
       {{u"Value2", u"3.5"}}, {{u"Value2", 0xC0}},
       "OPCClient: Tag Value2 => Value: 3.5, Quality: 192, TimeStamp(English Format): 10/16/2023 07:11:36.085!"},
      {"a DA 1.0 stream text", stream({{Handle(2), Text(u"B-17")}, {Handle(0), Number(VT_I4, 4)}},
                                     OpcStreamFormat::kDataTime),
       {{u"Value3", u"B-17"}, {u"Value1", u"4"}}, {{u"Value3", 0xC0}}, "OPCClient: Data arrived from OPC Server!"},
      {"OPCSTMFORMATDATA", stream({{Handle(2), Text(u"B-17")}}, OpcStreamFormat::kData), {{u"Value3", u""}}, {},
       "OPCClient: OPCSTMFORMATDATA not used"},
      {"a stream item beyond its group",
       stream({{Handle(7), Text(u"B-17")}, {Handle(0), Number(VT_I4, 4)}}, OpcStreamFormat::kDataTime),
       {{u"Value1", u"4"}}, {}, "OPCClient: Server returned invalid Client Handle: 0x70000"},
  };
  Start();
  RecordingTask& task = Attach();
  // All rows share one task, so Value1 and Value3 are put back first; otherwise a row could pass
  // on what an earlier one stored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetInt(u"Value1", 0);
    SetText(u"Value3", u"");
    for (const char16_t* name : {u"Value1", u"Value2", u"Value3"}) CVSetQuality(Key(name), OPC_QUALITY_GOOD, -1);
    EXPECT_EQ(c.send(*this), kSOk);
    for (const auto& [tag, text] : c.texts) EXPECT_EQ(TagText(tag), text) << Utf16ToUtf8(tag);
    for (const auto& [tag, quality] : c.qualities) EXPECT_EQ(TagQuality(tag), quality) << Utf16ToUtf8(tag);
    EXPECT_TRUE(LogHas(c.logged)) << c.logged;
  }
  std::uint16_t quality = 0;
  FileTime time;
  char16_t text[8];
  CVReadStringExt(Key(u"Value2"), text, 8, quality, time);
  EXPECT_EQ(time.ticks, 0x01DA000000000000ull);
  // The type of the first value stands for an item added without one.
  EXPECT_EQ(task.Item(0, 1).canonicalType, VT_R8);
  EXPECT_EQ(task.Item(0, 3).canonicalType, VT_EMPTY);
}

TEST_F(OpcClientValuesTest, ABrokenStreamChangesNoTagAndReadsNothingOutsideItsBlock) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    const char* logged;
  };
  // The stream holds one item. Byte 24 is the low byte of the item's value offset and byte 4 that
  // of the item count, which goes from 1 to 255. The second byte from the end belongs to the
  // text's closing zero character. Cutting to 12 bytes leaves less than the 20-byte group header.
  const Case cases[] = {
      {"a value offset past the end", [](auto& b) { b[24] = 0xF0; }, "lies past the end"},
      {"an item count too large", [](auto& b) { b[4] = 0xFF; }, "items do not fit in a block"},
      {"a text without its end", [](auto& b) { b[b.size() - 2] = 'x'; }, "its text has no terminator"},
      {"a block shorter than its header", [](auto& b) { b.resize(12); }, "The data stream is refused"},
  };
  Start();
  Attach();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetText(u"Value3", u"before");
    OpcStream written;
    OpcStreamItem& item = written.items.emplace_back();
    item.clientHandle = Handle(2);
    item.value = Text(u"after");
    HGLOBAL block = WriteOpcStream(OpcStreamFormat::kDataTime, written);
    const auto* bytes = static_cast<const std::uint8_t*>(GlobalLock(block));
    std::vector<std::uint8_t> damaged(bytes, bytes + GlobalSize(block));
    GlobalFree(block);
    c.damage(damaged);
    // The server's block is exactly the damaged bytes, so ASan sees any read past them.
    HGLOBAL sent = GlobalAlloc(GMEM_FIXED, damaged.size());
    std::copy(damaged.begin(), damaged.end(), static_cast<std::uint8_t*>(GlobalLock(sent)));
    FORMATETC format;
    format.cfFormat = static_cast<CLIPFORMAT>(OpcStreamClipboardFormat(OpcStreamFormat::kDataTime));
    STGMEDIUM medium;
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = sent;
    Connection().m_xAdviseSink.OnDataChange(&format, &medium);
    GlobalFree(sent);
    EXPECT_EQ(TagText(u"Value3"), u"before");
    EXPECT_TRUE(LogHas(c.logged)) << c.logged;
  }
  // A file medium and null pointers give the sink no memory block to read; both calls must come
  // back without touching one.
  STGMEDIUM file;
  file.tymed = TYMED_FILE;
  FORMATETC format;
  Connection().m_xAdviseSink.OnDataChange(&format, &file);
  Connection().m_xAdviseSink.OnDataChange(nullptr, nullptr);
  EXPECT_TRUE(LogHas("OPCClient: Invalid pointers !"));
}

TEST_F(OpcClientValuesTest, ACallbackThatThrowsAnswersEFailWithItsText) {
  Start();
  Attach();
  IOPCDataCallback& callback = Connection().m_xOPCDataCallback;
  // The count says 2 but the arrays are null, which throws inside the sink. The exception must be
  // caught there, since it may not cross a COM call; the server sees kEFail.
  EXPECT_EQ(callback.OnDataChange(0, 0, kSOk, kSOk, 2, nullptr, nullptr, nullptr, nullptr, nullptr), kEFail);
  EXPECT_EQ(callback.OnReadComplete(0, 0, kSOk, kSOk, 1, nullptr, nullptr, nullptr, nullptr, nullptr), kEFail);
  EXPECT_TRUE(LogHas("Exception in XOPCDataCallback::OnDataChange"));
  EXPECT_TRUE(LogHas("Exception in COPCCmdTarget::XOPCDataCallback::OnReadComplete"));
  // Nothing to read: no exception.
  EXPECT_EQ(callback.OnDataChange(0, 0, kSOk, kSOk, 0, nullptr, nullptr, nullptr, nullptr, nullptr), kSOk);
  EXPECT_EQ(callback.OnWriteComplete(0, 0, kSOk, 0, nullptr, nullptr), kSOk);
  EXPECT_EQ(callback.OnCancelComplete(0, 0), kSOk);
  EXPECT_TRUE(LogHas("OPCClient: OPC Server called OnWriteComplete!"));
  EXPECT_TRUE(LogHas("OPCClient: OPC Server called OnCancelComplete!"));
}

TEST_F(OpcClientValuesTest, RefreshRepliesPassOnlyForTheRefreshThatWaits) {
  Start();
  RecordingTask& task = Attach();
  task.MutableGroup(0).refreshCancelId = 7;  // the server's own cancel id plays no part
  // No refresh waits yet, so a reply with id 1 is dropped.
  EXPECT_EQ(DataChange({{Handle(0), Number(VT_I4, 3)}}, 1), kSOk);
  EXPECT_EQ(Int(u"Value1"), 0);
  EXPECT_TRUE(LogHas("OPCClient: Invalid Transaction ID for data change: 0x1"));
  task.MutableGroup(0).refreshTransaction = COPCClientTask::kRefreshTransactionId;
  // Id 2 does not match and leaves the refresh waiting, so id 1 still passes next.
  EXPECT_EQ(DataChange({{Handle(0), Number(VT_I4, 4)}}, 2), kSOk);
  EXPECT_EQ(Int(u"Value1"), 0);
  EXPECT_EQ(DataChange({{Handle(0), Number(VT_I4, 5)}}, 1), kSOk);
  EXPECT_EQ(Int(u"Value1"), 5);
  EXPECT_EQ(task.Group(0).refreshTransaction, 0u);
  // Answered once: the same reply again is dropped; ordinary changes always pass.
  EXPECT_EQ(DataChange({{Handle(0), Number(VT_I4, 6)}}, 1), kSOk);
  EXPECT_EQ(Int(u"Value1"), 5);
  EXPECT_EQ(DataChange({{Handle(0), Number(VT_I4, 8)}}), kSOk);
  EXPECT_EQ(Int(u"Value1"), 8);
}

TEST_F(OpcClientValuesTest, WithoutTheTaskTheSinkIgnoresData) {
  EXPECT_EQ(DataChange({{Handle(0), Number(VT_I4, 3)}}), kSOk);
  EXPECT_EQ(Int(u"Value1"), 0);
}

// Servers call the sink on their own threads, also while the application finishes the task.
class OpcClientValuesConcurrency : public OpcClientValuesTest {};

TEST_F(OpcClientValuesConcurrency, AFinishWaitsForTheCallbacksInTheTaskAndLaterOnesReachNothing) {
  Start();
  Attach();
  // Connection makes its object on first use without a lock, so it is made before the second
  // thread starts.
  Connection();
  std::atomic<bool> stop = false;
  std::atomic<int> sent = 0;
  std::thread server([&] {
    for (int value = 1; !stop; ++value) {
      EXPECT_EQ(DataChange({{Handle(0), Number(VT_I4, value)}}), kSOk);
      // Set after the call returns, so `sent` counts finished callbacks.
      sent = value;
    }
  });
  const auto waitForCalls = [&](int more) {
    // With `sent` at 120 the wait ends at 170: calls 121 to 170 have returned, and all but the
    // first of them surely began after this line.
    const int target = sent + more;
    while (sent < target) std::this_thread::yield();
  };
  waitForCalls(50);
  EXPECT_GT(Int(u"Value1"), 0);
  // The application's finish, as the task manager runs it.
  task_.reset(static_cast<RecordingTask*>(app_->m_opcClientTask.release()));
  // Finish has to wait for a callback that is inside the task and shut out later ones; otherwise
  // Value1 could still change after it is read into `last`.
  task_->Finish();
  task_->OnThreadEnd();
  threadStarted_ = false;
  const int last = Int(u"Value1");
  waitForCalls(50);
  EXPECT_EQ(Int(u"Value1"), last);
  // The server thread goes on calling while the task is destroyed, so a callback that still
  // reached it would use freed memory.
  task_.reset();
  waitForCalls(50);
  stop = true;
  server.join();
  EXPECT_EQ(Int(u"Value1"), last);
}

// A server calls the sink on its own thread in the multithreaded apartment, maybe while the
// task waits in a call to it: the data waits for the cycle. In the task's own apartment the
// sink runs on the task thread and stores at once.
TEST_F(OpcClientValuesTest, TheTasksOwnApartmentStoresAServersDataAtOnce) {
  // The comma operator makes Start run before Attach, which needs the task that Start leaves in
  // task_.
  RecordingTask& task = (Start(), Attach());
  ASSERT_FALSE(task.IsMultithreaded());
  EXPECT_EQ(DataChange({{Handle(0), Number(VT_I4, 7)}, {Handle(2), Text(u"stored")}}), kSOk);
  // TaskMain is not called in this test, so the values below can only come from the callback
  // itself.
  EXPECT_EQ(task.HeldServerDataCount(), 0u);
  EXPECT_EQ(Int(u"Value1"), 7);
  EXPECT_EQ(TagText(u"Value3"), u"stored");
}

TEST_F(OpcClientValuesTest, TheMultithreadedApartmentHoldsAServersDataForTheCycle) {
  Start(true, 0, Fallback());
  RecordingTask& task = Attach();
  ASSERT_TRUE(task.IsMultithreaded());
  SetInt(u"Value1", 0);
  // Two items in one call are held as one entry, so the count below is 1.
  EXPECT_EQ(DataChange({{Handle(0), Number(VT_I4, 7)}, {Handle(2), Text(u"held")}}), kSOk);
  EXPECT_EQ(task.HeldServerDataCount(), 1u);
  EXPECT_EQ(Int(u"Value1"), 0);
  task.TaskMain();
  EXPECT_EQ(Int(u"Value1"), 7);
  EXPECT_EQ(TagText(u"Value3"), u"held");
  EXPECT_EQ(task.HeldServerDataCount(), 0u);

  // A task that falls behind keeps the first calls and tells how many it dropped.
  for (std::size_t k = 0; k <= COPCClientTask::kMaxHeldServerData + 1; ++k)
    EXPECT_EQ(DataChange({{Handle(0), Number(VT_I4, static_cast<double>(k))}}), kSOk);
  // The loop made 1026 calls with the values 0 to 1025. The first 1024 are held and the last two
  // dropped, so after the cycle Value1 is 1023 and not the newest value.
  EXPECT_EQ(task.HeldServerDataCount(), COPCClientTask::kMaxHeldServerData);
  task.TaskMain();
  EXPECT_EQ(Int(u"Value1"), static_cast<int>(COPCClientTask::kMaxHeldServerData) - 1);
  EXPECT_TRUE(LogHas("OPCClient: 2 data call(s) of the servers dropped: more than 1024 waited for the task"))
      << RunLog();
}

}  // namespace
}  // namespace zorvik
