// Tag subscriptions and their changes through loopback clients of a running server: the
// add-tags reply byte by byte, screen marks, the disconnect answer, and the update fan-out
// (merging, field changes, the full-refresh marker, the two send rates, a client that stops
// reading).
#include "tcp/tag_subscriptions.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/corelib/corelib_queues.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/display_queries.h"
#include "platform/corelib/tag_list.h"
#include "tcp/tag_value_record.h"
#include "tcp/tag_service_fixture.h"

namespace zorvik {
namespace {

using namespace std::chrono_literals;
using test::ByteString;
using test::ClientPayload;
using test::KeyOf;
using test::LoopbackClient;
using test::LoopbackFrame;

constexpr char16_t kTags[] =
    u"class Motor\n"
    u"Motor.Speed Real\n"
    u"Motor.Running Boolean\n"
    u"Level Real\n"
    u"Count Integer\n"
    u"Flag Boolean \"\" remote.flag=1\n"
    u"Label String\n"
    u"Arr Real[3]\n"
    u"Texts String[19]\n"
    u"Pump Motor\n"
    u"Limited Real \"\" alarm.hihi=90 alarm.lo=10\n";

constexpr char kTcpClient = '1';
constexpr char kViewer = '3';

// Reads a reply the way a client does.
class ReplyReader {
 public:
  explicit ReplyReader(const ByteString& payload) {
    buffer_.Write(payload.data(), payload.size());
    buffer_.Rewind();
  }
  std::uint8_t U8() { return Read<std::uint8_t>(); }
  std::uint16_t U16() { return Read<std::uint16_t>(); }
  std::uint32_t U32() { return Read<std::uint32_t>(); }
  std::uint64_t U64() { return Read<std::uint64_t>(); }
  double F64() {
    double v = 0;
    EXPECT_TRUE(buffer_.ReadDouble(v));
    return v;
  }
  std::u16string Str() {
    std::u16string text;
    bool cut = false;
    EXPECT_TRUE(ReadBoundedText(buffer_, text, 4096, cut));
    return text;
  }
  TagAddressKey Key() {
    TagAddressKey key;
    EXPECT_TRUE(ReadTagAddressKey(buffer_, key));
    return key;
  }
  bool AtEnd() const { return buffer_.GetPosition() == buffer_.GetWrittenLength(); }

 private:
  template <typename T>
  T Read() {
    T v{};
    std::uint64_t raw = 0;
    EXPECT_TRUE(buffer_.Read(&raw, sizeof(T)));
    std::memcpy(&v, &raw, sizeof(T));
    return v;
  }
  CByteBuffer buffer_;
};

class TagSubscriptionConcurrency : public test::TagServiceTest {
 protected:
  TagSubscriptionConcurrency() : TagServiceTest(kTags) {}
  std::size_t Subscriptions(CClientSocket* socket, std::u16string_view name) {
    std::lock_guard guard(socket->Tags().subscriptionLock);
    const auto found = socket->Tags().subscriptions.find(std::u16string(name));
    return found == socket->Tags().subscriptions.end() ? 0 : found->second.size();
  }
  // Nothing arrives within this many cycles.
  bool Silent(LoopbackClient& client, int cycles = 200) {
    for (int i = 0; i < cycles; ++i) {
      if (Readable(client)) return false;
      Cycle();
    }
    return !Readable(client);
  }
  void SetTcp(const char16_t* key, int value) { Set(key, Utf8ToUtf16(std::to_string(value))); }
};

// One value record as the server writes it.
struct Value {
  std::uint8_t type = 0;
  double number = 0;
  std::u16string text;
};
Value ReadValue(ReplyReader& reply) {
  Value value;
  value.type = reply.U8();
  switch (value.type) {
    case 0:
      value.number = reply.U8();
      break;
    case 1:
      value.number = static_cast<std::int32_t>(reply.U32());
      break;
    case 2:
      value.number = reply.F64();
      break;
    default:
      value.text = reply.Str();
  }
  return value;
}

TEST_F(TagSubscriptionConcurrency, AddTagsAnswersEveryItemKindWithItsElementsAndSubscribesEachOnce) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  CVWriteDouble(KeyOf(u"Arr[2]"), 2.5, -1);
  CVWriteInt(KeyOf(u"Count"), 7, -1);
  LoopbackClient tcp;
  CClientSocket* socket = Join(tcp, kTcpClient, 20);
  ASSERT_NE(socket, nullptr);
  TagAddressKey noTag;
  noTag.tag = 0;
  const ByteString request = ClientPayload()
                                 .U32(8)
                                 .U8(2).Str("Arr").Str("A")        // array of 3 by bare name: 4 elements
                                 .U8(2).Str("Arr[2]").Str("")      // one element, alias the name
                                 .U8(2).Str("Pump").Str("P")       // class tag: members 0..2
                                 .U8(2).Str("Pump.Speed").Str("")  // one member
                                 .U8(2).Str("Count").Str("COUNT")  // alias equal in another case
                                 .U8(2).Str("Count").Str("")       // the same name again
                                 .U8(2).Str("Nope").Str("N")       // refused by name
                                 .U8(1).Key(noTag)                 // refused by key
                                 .Get();
  ASSERT_TRUE(tcp.SendFrame('0', request));
  const std::optional<LoopbackFrame> frame = Next(tcp);
  ASSERT_TRUE(frame.has_value());
  ASSERT_EQ(frame->command, '0');
  ReplyReader reply(frame->payload);
  EXPECT_EQ(reply.U32(), 8u);
  struct Expected {
    std::u16string identification;
    std::uint32_t elements;
  };
  const std::vector<Expected> expected = {{u"A", 4}, {u"Arr[2]", 1}, {u"P", 3}, {u"Pump.Speed", 1},
                                          {u"COUNT", 1}, {u"Count", 1}};
  for (const Expected& item : expected) {
    SCOPED_TRACE(Utf16ToUtf8(item.identification));
    EXPECT_EQ(reply.U8(), 1);
    EXPECT_EQ(reply.Str(), item.identification);
    const std::uint32_t elements = reply.U32();
    ASSERT_EQ(elements, item.elements);
    for (std::uint32_t e = 0; e < elements; ++e) {
      const Value value = ReadValue(reply);
      if (item.identification == u"Arr[2]") {
        EXPECT_EQ(value.number, 2.5);
      }
      if (item.identification == u"COUNT") {
        EXPECT_EQ(value.number, 7);
      }
    }
  }
  EXPECT_EQ(reply.U8(), 0);
  EXPECT_EQ(reply.Str(), u"N");
  EXPECT_EQ(reply.U8(), 0);
  const TagAddressKey refused = reply.Key();
  EXPECT_EQ(refused.tag, 0);
  EXPECT_TRUE(reply.AtEnd());
  CycleUntil([&] { return !socket->ReadLockedFlag(ClientFlag::Busy); });

  for (const char16_t* name : {u"A", u"A[1]", u"A[2]", u"A[3]", u"Arr[2]", u"P", u"P.Speed", u"P.Running",
                               u"Pump.Speed", u"Count"})
    EXPECT_EQ(Subscriptions(socket, name), 1u) << Utf16ToUtf8(name);
  EXPECT_EQ(Subscriptions(socket, u"COUNT"), 0u);
  {
    std::lock_guard guard(socket->Tags().subscriptionLock);
    const std::vector<CClientTagItem*>& a3 = socket->Tags().subscriptions.at(u"A[3]");
    EXPECT_EQ(a3[0]->key.index, -3);
    ASSERT_NE(a3[0]->name, nullptr);
    EXPECT_EQ(*a3[0]->name, u"A[3]");
    // An alias that equals the name in another case is no name of its own.
    EXPECT_EQ(socket->Tags().subscriptions.at(u"Count")[0]->name, nullptr);
  }
  EXPECT_TRUE(LogHas("TCPServer: Tag Count already used"));
  EXPECT_TRUE(LogHas("sent request for invalid tag (tag: N)"));
  EXPECT_TRUE(LogHas("sent request for invalid tag (tag id: 0, index: 0, member: 0)"));
}

TEST_F(TagSubscriptionConcurrency, ScreenClientsGetOneElementFlagsFieldsInTheirOrderAndTheUnitBlock) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  CVWriteDouble(KeyOf(u"Arr"), 1.5, -1);
  LoopbackClient viewer;
  CClientSocket* socket = Join(viewer, kViewer, 20);
  ASSERT_NE(socket, nullptr);
  // Time stamp before quality, then a limit without its alarm, then one with it.
  ASSERT_TRUE(Command(viewer, socket, 'F',
                      ClientPayload().U16(5).Str("25").Str("24").Str("nofield").Str("4").Str("6").Get()));
  const TagAddressKey arr = KeyOf(u"Arr");
  const TagAddressKey flag = KeyOf(u"Flag");
  const TagAddressKey limited = KeyOf(u"Limited");
  ASSERT_TRUE(viewer.SendFrame('0', ClientPayload().U32(3).U8(1).Key(arr).U8(1).Key(flag).U8(1).Key(limited).Get()));
  const std::optional<LoopbackFrame> frame = Next(viewer);
  ASSERT_TRUE(frame.has_value());
  ReplyReader reply(frame->payload);
  EXPECT_EQ(reply.U32(), 3u);
  struct Expected {
    TagAddressKey key;
    std::uint8_t recordFlag;
    bool widestLimits;
  };
  // Lo and HiHi limits: the widest ones without those alarms, the field's own with them.
  for (const Expected& item : {Expected{arr, 0, true}, Expected{flag, 1, false}, Expected{limited, 0, false}}) {
    EXPECT_EQ(reply.U8(), 1);
    EXPECT_EQ(reply.Key(), item.key);
    EXPECT_EQ(reply.U32(), 1u);  // a screen client gets the element it named
    const Value value = ReadValue(reply);
    EXPECT_EQ(reply.U8(), item.recordFlag);
    EXPECT_EQ(reply.U64(), CVGetTimeStamp(item.key).ticks);
    EXPECT_EQ(reply.U16(), CVGetQuality(item.key));
    if (item.key == arr) {
      EXPECT_EQ(value.number, 1.5);
    }
    const Value low = ReadValue(reply);
    const Value high = ReadValue(reply);
    if (item.key != flag) {
      EXPECT_EQ(low.number == -kNoLimitMagnitude, item.widestLimits);
      EXPECT_EQ(high.number == kNoLimitMagnitude, item.widestLimits);
    }
    EXPECT_EQ(reply.U8(), 0);  // the default display unit
  }
  EXPECT_TRUE(reply.AtEnd());
}

TEST_F(TagSubscriptionConcurrency, TheDateReachesEachClientInItsForm) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  ASSERT_NE(CVSetOrderDateAndSeparator(u"DMY", u".", 0), 0);
  const TagAddressKey date = KeyOf(u"Date");
  ASSERT_EQ(date.tag, kDateTagNumber);
  ASSERT_NE(CVWriteString(date, u"31.12.2026", -1), 0);
  struct Case {
    char digit;
    int version;
    std::u16string expected;
  };
  // Screen clients below version 14 are refused at negotiation: the forms of versions 5 to 11
  // are the value record's own test.
  for (const Case& c : {Case{kViewer, 20, u"12/31/2026\tDMY\t."}, Case{kTcpClient, 20, u"31.12.2026"}}) {
    SCOPED_TRACE(c.version);
    LoopbackClient client;
    CClientSocket* socket = Join(client, c.digit, c.version);
    ASSERT_NE(socket, nullptr);
    ASSERT_TRUE(client.SendFrame('0', ClientPayload().U32(1).U8(1).Key(date).Get()));
    const std::optional<LoopbackFrame> frame = Next(client);
    ASSERT_TRUE(frame.has_value());
    ReplyReader reply(frame->payload);
    reply.U32();
    reply.U8();
    reply.Key();
    reply.U32();
    const Value value = ReadValue(reply);
    EXPECT_EQ(value.type, 3);
    EXPECT_EQ(value.text, c.expected);
    client.Close();
    ASSERT_TRUE(CycleUntil([&] { return server_->ClientCount() == 0; }));
  }
  CVSetOrderDateAndSeparator(kDefaultDateOrder, kDefaultDateSeparator, 0);
}

TEST_F(TagSubscriptionConcurrency, RepliesAreCutAtAQuarterOfTheBufferSizeEachWithItsCount) {
  SetTcp(u"BufferSize", 256);
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient tcp;
  CClientSocket* socket = Join(tcp, kTcpClient, 20);
  ASSERT_NE(socket, nullptr);
  ClientPayload request;
  request.U32(20);
  for (int i = 0; i < 20; ++i) request.U8(2).Str("Texts[" + std::to_string(i) + "]").Str("");
  ASSERT_TRUE(tcp.SendFrame('0', request.Get()));
  std::uint32_t total = 0;
  int frames = 0;
  while (total < 20) {
    const std::optional<LoopbackFrame> frame = Next(tcp);
    ASSERT_TRUE(frame.has_value());
    ReplyReader reply(frame->payload);
    const std::uint32_t count = reply.U32();
    ASSERT_GT(count, 0u);
    for (std::uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(reply.U8(), 1);
      reply.Str();
      EXPECT_EQ(reply.U32(), 1u);
      ReadValue(reply);
    }
    EXPECT_TRUE(reply.AtEnd());
    // A frame ends with the item that brought it to a quarter of the buffer size.
    EXPECT_LE(frame->payload.size(), 64u + 32u);
    total += count;
    ++frames;
  }
  EXPECT_EQ(total, 20u);
  EXPECT_GE(frames, 3);
}

TEST_F(TagSubscriptionConcurrency, ValueItemsWriteWithQualityGoodAndTheirStamp) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient tcp;
  CClientSocket* socket = Join(tcp, kTcpClient, 20);
  ASSERT_NE(socket, nullptr);
  const FileTime stamp{0x01DB'0000'1234'5678};
  CVSetQuality(KeyOf(u"Level"), 0, -1);
  ASSERT_TRUE(tcp.SendFrame('0', ClientPayload()
                                     .U32(3)
                                     .U8(3).Str("Level").Str("").U64(stamp.ticks).U8(2).F64(4.25)
                                     .U8(3).Str("Label").Str("").U64(stamp.ticks).U8(3).Str("hi")
                                     .U8(3).Str("Count").Str("").U64(stamp.ticks).U8(9)  // no value
                                     .Get()));
  ASSERT_TRUE(Next(tcp).has_value());
  double level = 0;
  CVReadDouble(KeyOf(u"Level"), level);
  EXPECT_EQ(level, 4.25);
  EXPECT_EQ(CVGetQuality(KeyOf(u"Level")), 192);
  EXPECT_EQ(CVGetTimeStamp(KeyOf(u"Level")).ticks, stamp.ticks);
  std::array<char16_t, 16> label{};
  CVReadString(KeyOf(u"Label"), label.data(), 16);
  EXPECT_EQ(std::u16string(label.data()), u"hi");
  EXPECT_TRUE(LogHas("sent a value of unknown type 9"));
}

TEST_F(TagSubscriptionConcurrency, AClosingClientGetsNoFurtherFrameAndShortFramesStopAtTheCut) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient tcp;
  CClientSocket* socket = Join(tcp, kTcpClient, 20);
  ASSERT_NE(socket, nullptr);
  // A count of three with one item and a half: the item read is answered, the rest traced.
  ByteString cut = ClientPayload().U32(3).U8(2).Str("Level").Str("").U8(2).Str("Count").Get();
  cut.resize(cut.size() - 2);
  ASSERT_TRUE(tcp.SendFrame('0', cut));
  std::optional<LoopbackFrame> frame = Next(tcp);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(ReplyReader(frame->payload).U32(), 1u);
  EXPECT_TRUE(LogHas("Add tags frame of client 127.0.0.1 ends inside item 1"));

  CycleUntil([&] { return !socket->ReadLockedFlag(ClientFlag::Busy); });
  socket->SetLockedFlag(ClientFlag::Closing, true);
  CByteBuffer message;
  const ByteString request = ClientPayload().U8('0').U32(1).U8(2).Str("Count").Str("").Get();
  message.Write(request.data(), request.size());
  message.Rewind();
  server_->Services().Run(TcpService::AddTags, {.client = *socket, .frame = &message});
  EXPECT_TRUE(Silent(tcp));
  EXPECT_EQ(Subscriptions(socket, u"Count"), 0u);
}

TEST_F(TagSubscriptionConcurrency, ScreenMarksCountOpensAndCloses) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient viewer;
  CClientSocket* socket = Join(viewer, kViewer, 20);
  ASSERT_NE(socket, nullptr);
  const TagAddressKey level = KeyOf(u"Level");
  const TagAddressKey count = KeyOf(u"Count");
  const auto screen = [&](std::uint32_t open, const TagAddressKey& key) {
    return Command(viewer, socket, 'S', ClientPayload().U32(open).U32(1).Key(key).Get());
  };
  ASSERT_TRUE(screen(1, level));
  ASSERT_TRUE(screen(1, level));
  ASSERT_TRUE(screen(0, level));
  EXPECT_NE(CVIsVarOnScreen(level), 0);
  ASSERT_TRUE(screen(0, count));  // never opened: nothing
  EXPECT_EQ(CVIsVarOnScreen(count), 0);
  ASSERT_TRUE(screen(0, level));
  EXPECT_EQ(CVIsVarOnScreen(level), 0);
  EXPECT_EQ(socket->Tags().screenMarks.GetCount(), 0u);

  ASSERT_TRUE(viewer.SendFrame('X'));
  const std::optional<LoopbackFrame> answer = Next(viewer);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->command, 'X');
  EXPECT_TRUE(answer->payload.empty());
  EXPECT_TRUE(LogHas("TCPServer: Viewer Client '127.0.0.1' requested disconnect."));
}

// A client that leaves takes its screens' marks with it, once: what another screen marked
// stays on screen.
TEST_F(TagSubscriptionConcurrency, ALeavingScreenClientClearsItsScreenMarksOnce) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  const TagAddressKey level = KeyOf(u"Level");
  CVSetVarOnScreen(level, 1);
  LoopbackClient viewer;
  CClientSocket* socket = Join(viewer, kViewer, 20);
  ASSERT_NE(socket, nullptr);
  for (int open = 0; open < 2; ++open)
    ASSERT_TRUE(Command(viewer, socket, 'S', ClientPayload().U32(1).U32(2).Key(level).Key(KeyOf(u"Count")).Get()));
  // The teardown runs twice (retiring, then deleting the socket).
  server_->ListenSocket()->CloseClient(socket, true);
  EXPECT_EQ(server_->ClientCount(), 0u);
  EXPECT_EQ(CVIsVarOnScreen(KeyOf(u"Count")), 0);
  EXPECT_NE(CVIsVarOnScreen(level), 0);
  CVSetVarOnScreen(level, 0);
  EXPECT_EQ(CVIsVarOnScreen(level), 0);
}

// --- The fan-out ---------------------------------------------------------------------------

class TagFanOutConcurrency : public TagSubscriptionConcurrency {
 protected:
  // A client with its fields and its tags, every reply read.
  CClientSocket* Subscribed(LoopbackClient& client, char digit, int version, const ByteString& fields,
                            const std::vector<std::string>& names) {
    CClientSocket* socket = Join(client, digit, version);
    if (socket == nullptr || !Command(client, socket, 'F', fields)) return nullptr;
    ClientPayload request;
    request.U32(static_cast<std::uint32_t>(names.size()));
    for (const std::string& name : names) request.U8(2).Str(name).Str("");
    if (!client.SendFrame('0', request.Get())) return nullptr;
    // An empty request has no reply.
    if (!names.empty() && !Next(client)) return nullptr;
    return CycleUntil([&] { return socket->ReadLockedFlag(ClientFlag::TagsAdded); }) ? socket : nullptr;
  }
  static ByteString NoFields() { return ClientPayload().U16(0).Get(); }
};

struct Update {
  std::u16string name;
  TagAddressKey key;
  Value value;
};

// The records of one update frame of a TCP client (names) or a viewer of version 11 (keys).
std::vector<Update> Updates(const LoopbackFrame& frame, bool byName, bool forcedByte) {
  EXPECT_EQ(frame.command, '1');
  ReplyReader reply(frame.payload);
  std::vector<Update> updates(reply.U32());
  for (Update& update : updates) {
    const std::uint8_t form = reply.U8();
    EXPECT_EQ(form, byName ? 2 : 1);
    if (byName) {
      update.name = reply.Str();
    } else {
      update.key = reply.Key();
    }
    if (forcedByte) {
      EXPECT_EQ(reply.U8(), 0);
    }
    update.value = ReadValue(reply);
  }
  EXPECT_TRUE(reply.AtEnd());
  return updates;
}

TEST_F(TagFanOutConcurrency, ChangesMergeWhileTheyWaitAndTheClientGetsTheLastValue) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient tcp;
  CClientSocket* socket = Subscribed(tcp, kTcpClient, 20, NoFields(), {"Level"});
  ASSERT_NE(socket, nullptr);
  const TagAddressKey level = KeyOf(u"Level");
  // While the client's job runs the flush leaves its changes waiting, merged.
  socket->SetLockedFlag(ClientFlag::TagUpdateJob, true);
  for (int i = 1; i <= 10; ++i) {
    CVWriteDouble(level, i, -1);
    for (int c = 0; c < 3; ++c) Cycle();
  }
  EXPECT_EQ(server_->QueuedUpdateCount(), 1u);
  socket->SetLockedFlag(ClientFlag::TagUpdateJob, false);
  const std::optional<LoopbackFrame> frame = Next(tcp);
  ASSERT_TRUE(frame.has_value());
  const std::vector<Update> updates = Updates(*frame, true, false);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].name, u"Level");
  EXPECT_EQ(updates[0].value.number, 10);
  // The nine changes the record passed over are counted as merged.
  EXPECT_EQ(socket->Tags().merged.load(), 9u);
}

TEST_F(TagFanOutConcurrency, RecordsAreByteExactForATcpClientAndAViewer) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient tcp;
  LoopbackClient viewer;
  CClientSocket* tcpSocket = Subscribed(tcp, kTcpClient, 20, ClientPayload().U16(2).Str("24").Str("25").Get(), {"Count"});
  ASSERT_NE(tcpSocket, nullptr);
  ASSERT_TRUE(tcp.SendFrame('0', ClientPayload().U32(1).U8(2).Str("Level").Str("Tank").Get()));
  ASSERT_TRUE(Next(tcp).has_value());
  CClientSocket* viewerSocket = Subscribed(viewer, kViewer, 20, NoFields(), {});
  ASSERT_NE(viewerSocket, nullptr);
  const TagAddressKey count = KeyOf(u"Count");
  ASSERT_TRUE(viewer.SendFrame('0', ClientPayload().U32(1).U8(1).Key(count).Get()));
  ASSERT_TRUE(Next(viewer).has_value());

  CVWriteInt(count, 42, -1);
  std::optional<LoopbackFrame> frame = Next(tcp);
  ASSERT_TRUE(frame.has_value());
  // TCP client: by name, quality, stamp, then the value.
  const ByteString expected = ClientPayload()
                                  .U32(1)
                                  .U8(2).Str("Count")
                                  .U16(CVGetQuality(count))
                                  .U64(CVGetTimeStamp(count).ticks)
                                  .U8(1).U32(42)
                                  .Get();
  EXPECT_EQ(frame->payload, expected);
  frame = Next(viewer);
  ASSERT_TRUE(frame.has_value());
  // Viewer: by key, the forced byte, then the value.
  EXPECT_EQ(frame->payload, ClientPayload().U32(1).U8(1).Key(count).U8(0).U8(1).U32(42).Get());

  // A field change reaches only a client whose list holds the field, under the alias.
  CVSetQuality(KeyOf(u"Level"), 64, -1);
  frame = Next(tcp);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->payload, ClientPayload().U32(1).U8(2).Str("Tank->24").U8(1).U32(64).Get());
}

TEST_F(TagFanOutConcurrency, AFieldChangeGoesOnlyWhereTheListHoldsTheField) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient with;
  LoopbackClient without;
  ASSERT_NE(Subscribed(with, kTcpClient, 20, ClientPayload().U16(1).Str("24").Get(), {"Level", "Count"}), nullptr);
  ASSERT_NE(Subscribed(without, kTcpClient, 20, NoFields(), {"Level", "Count"}), nullptr);
  CVSetQuality(KeyOf(u"Level"), 8, -1);
  std::optional<LoopbackFrame> frame = Next(with);
  ASSERT_TRUE(frame.has_value());
  ReplyReader reply(frame->payload);
  EXPECT_EQ(reply.U32(), 1u);
  EXPECT_EQ(reply.U8(), 2);
  EXPECT_EQ(reply.Str(), u"Level->24");
  // The next change is the first thing the other client hears.
  CVWriteInt(KeyOf(u"Count"), 5, -1);
  frame = Next(without);
  ASSERT_TRUE(frame.has_value());
  const std::vector<Update> updates = Updates(*frame, true, false);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].name, u"Count");
}

TEST_F(TagFanOutConcurrency, NothingIsSentBeforeTagsWereAddedAndAFullRefreshIsOneByte) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient viewer;
  CClientSocket* socket = Subscribed(viewer, kViewer, 20, NoFields(), {"Level"});
  ASSERT_NE(socket, nullptr);
  socket->SetLockedFlag(ClientFlag::TagsAdded, false);
  CVWriteDouble(KeyOf(u"Level"), 3, -1);
  EXPECT_TRUE(Silent(viewer));
  TaskMessage message;
  CVMakeMessage(message, server_->GetTaskId(), UM_TCP_TAGS_ADDED, 0, reinterpret_cast<std::intptr_t>(socket), 999, 0);
  ASSERT_NE(CVGenerateMessage(message, -1), 0);
  // The waiting change, then the marker: in one frame or two, as the job meets them.
  std::optional<LoopbackFrame> frame = Next(viewer);
  ASSERT_TRUE(frame.has_value());
  auto reply = std::make_unique<ReplyReader>(frame->payload);
  const std::uint32_t count = reply->U32();
  ASSERT_GE(count, 1u);
  EXPECT_EQ(reply->U8(), 1);
  EXPECT_EQ(reply->Key(), KeyOf(u"Level"));
  EXPECT_EQ(reply->U8(), 0);
  EXPECT_EQ(ReadValue(*reply).number, 3);
  if (count == 1) {
    EXPECT_TRUE(reply->AtEnd());
    frame = Next(viewer);
    ASSERT_TRUE(frame.has_value());
    reply = std::make_unique<ReplyReader>(frame->payload);
    ASSERT_EQ(reply->U32(), 1u);
  }
  EXPECT_EQ(reply->U8(), kFullRefreshMarker);
  EXPECT_TRUE(reply->AtEnd());
}

// Two aliases of one element equal ignoring case are one stream of changes: one record a
// change, and the other alias goes on alone once the first is unsubscribed.
TEST_F(TagFanOutConcurrency, AliasesEqualIgnoringCaseMergeAndOneGoesOnAlone) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient tcp;
  CClientSocket* socket = Subscribed(tcp, kTcpClient, 20, NoFields(), {});
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(tcp.SendFrame(
      '0', ClientPayload().U32(2).U8(2).Str("Level").Str("Tank").U8(2).Str("Level").Str("TANK").Get()));
  ASSERT_TRUE(Next(tcp).has_value());
  const TagAddressKey level = KeyOf(u"Level");
  struct Step {
    const char* unsubscribe;  // before the change; null: none
    double value;
    const char16_t* name;
  };
  for (const Step& step : {Step{nullptr, 7, u"Tank"}, Step{"Tank", 8, u"TANK"}}) {
    SCOPED_TRACE(step.value);
    if (step.unsubscribe != nullptr) {
      ASSERT_TRUE(tcp.SendFrame('1', std::string_view(step.unsubscribe)));
      ASSERT_TRUE(CycleUntil([&] { return Subscriptions(socket, u"Tank") == 0; }));
    }
    CVWriteDouble(level, step.value, -1);
    const std::optional<LoopbackFrame> frame = Next(tcp);
    ASSERT_TRUE(frame.has_value());
    const std::vector<Update> updates = Updates(*frame, true, false);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].name, step.name);
    EXPECT_EQ(updates[0].value.number, step.value);
  }
}

// A hundred thousand aliases of one tag in one client, half of them twins ignoring case, added
// in frames of ten thousand: every one is subscribed, another client of the tag is answered
// after each frame is sent and before its answers are read, and around the close, and the
// close releases them all, the watch staying for the other client.
TEST_F(TagFanOutConcurrency, ThousandsOfAliasesOfOneTagSubscribeAndLeaveWithTheClient) {
  // Every sleep moves the test's clock on, by minutes over this test: the other client, silent
  // throughout, is not to be taken for gone.
  SetTcp(u"KeepAliveTimeServer", 2000000000);
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  constexpr std::uint32_t kAliases = 100000;
  constexpr std::uint32_t kAliasesPerFrame = 10000;
  LoopbackClient many;
  CClientSocket* socket = Subscribed(many, kTcpClient, 20, NoFields(), {});
  ASSERT_NE(socket, nullptr);
  LoopbackClient other;
  ASSERT_NE(Subscribed(other, kTcpClient, 20, NoFields(), {"Level"}), nullptr);
  const TagAddressKey level = KeyOf(u"Level");
  const auto changeReaches = [&](double value) {
    CVWriteDouble(level, value, -1);
    const std::optional<LoopbackFrame> frame = Next(other);
    if (!frame) return false;
    const std::vector<Update> updates = Updates(*frame, true, false);
    return updates.size() == 1 && updates[0].value.number == value;
  };
  for (std::uint32_t first = 0; first < kAliases; first += kAliasesPerFrame) {
    ClientPayload request;
    request.U32(kAliasesPerFrame);
    for (std::uint32_t i = first; i < first + kAliasesPerFrame; ++i)
      request.U8(2).Str("Level").Str((i % 2 == 0 ? "alias" : "ALIAS") + std::to_string(i / 2));
    ASSERT_TRUE(many.SendFrame('0', request.Get()));
    // The frame's answers wait unread meanwhile; the changes the big client gets are skipped.
    EXPECT_TRUE(changeReaches(first + 1));
    std::uint32_t answered = 0;
    while (answered < kAliasesPerFrame) {
      const std::optional<LoopbackFrame> frame = Next(many);
      ASSERT_TRUE(frame.has_value());
      if (frame->command != '0') continue;
      ReplyReader reply(frame->payload);
      answered += reply.U32();
    }
  }
  EXPECT_EQ(Subscriptions(socket, u"alias0"), 1u);
  EXPECT_EQ(Subscriptions(socket, u"ALIAS49999"), 1u);
  {
    std::lock_guard entries(socket->Tags().entryLock);
    EXPECT_EQ(socket->Tags().entries.size(), kAliases);
  }
  EXPECT_TRUE(changeReaches(-1));
  many.Close();
  EXPECT_TRUE(changeReaches(-2));
  ASSERT_TRUE(CycleUntil([&] { return server_->ClientCount() == 1 && server_->DeadSocketCount() == 0; }));
  EXPECT_TRUE(changeReaches(-3));
}

TEST_F(TagFanOutConcurrency, ViewersAreServedEveryCycleOthersEverySendPeriod) {
  SetTcp(u"SendPeriod", 1000);
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient tcp;
  LoopbackClient viewer;
  ASSERT_NE(Subscribed(tcp, kTcpClient, 20, NoFields(), {"Level"}), nullptr);
  ASSERT_NE(Subscribed(viewer, kViewer, 20, NoFields(), {"Level"}), nullptr);
  // The first change leaves the normal queue in the cycle of a normal flush: the next one is
  // a whole SendPeriod away.
  const TagAddressKey level = KeyOf(u"Level");
  CVWriteDouble(level, 1, -1);
  Cycle();  // takes the change message
  ASSERT_TRUE(CycleUntil([&] { return server_->QueuedUpdateCount() == 0; }));
  const std::uint32_t flushed = TickCount();
  // A job reads the values when it runs: the next change must come after the TCP client's
  // job of this flush, or that job would take it along.
  std::optional<LoopbackFrame> first = Next(tcp);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(Updates(*first, true, false).back().value.number, 1);
  CVWriteDouble(level, 2, -1);
  // The viewer's copy leaves at once, the TCP client's waits. Each cycle's wait moves the
  // test's clock on: on a loaded machine the reads above may already have taken it close to
  // the next flush.
  ASSERT_TRUE(CycleUntil([&] { return server_->QueuedUpdateCount() == 1; }));
  Cycle();
  if (TicksBetween(flushed, TickCount()) < 900) {
    EXPECT_EQ(server_->QueuedUpdateCount(), 1u);
  }
  ASSERT_TRUE(CycleUntil([&] { return server_->QueuedUpdateCount() == 0; }));
  EXPECT_GE(TicksBetween(flushed, TickCount()), 1000u);
  // Both clients get both values.
  for (LoopbackClient* client : {&tcp, &viewer}) {
    double last = 0;
    while (last != 2) {
      const std::optional<LoopbackFrame> frame = Next(*client);
      ASSERT_TRUE(frame.has_value());
      last = Updates(*frame, client == &tcp, client == &viewer).back().value.number;
    }
  }
}

TEST_F(TagFanOutConcurrency, ASlowClientNeitherHoldsBackTheOthersNorStaysForeverWithoutRoom) {
  SetTcp(u"MaxTagsBySend", 19);
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  LoopbackClient slow;
  LoopbackClient quick;
  std::vector<std::string> texts;
  for (int i = 0; i <= 19; ++i) texts.push_back("Texts[" + std::to_string(i) + "]");
  // Both viewers: their changes share the priority queue, the slow one's ahead. The slow one's
  // connection holds little, so its send queue fills soon, however slow the machine.
  slow.SetReceiveBufferBytes(4096);
  CClientSocket* slowSocket = Subscribed(slow, kViewer, 20, NoFields(), texts);
  ASSERT_NE(slowSocket, nullptr);
  ASSERT_TRUE(SmallSendBuffer(*slowSocket));
  CClientSocket* quickSocket = Subscribed(quick, kViewer, 20, NoFields(), {"Count"});
  ASSERT_NE(quickSocket, nullptr);
  // The slow client never reads: changes fill its socket and then its send queue.
  const std::u16string text(1000, u'x');
  std::vector<TagAddressKey> keys;
  for (int i = 0; i <= 19; ++i) keys.push_back(KeyOf(Utf8ToUtf16(texts[static_cast<std::size_t>(i)])));
  int round = 0;
  ASSERT_TRUE(CycleUntil([&] {
    ++round;
    for (const TagAddressKey& key : keys) CVWriteString(key, text + Utf8ToUtf16(std::to_string(round)), -1);
    return slowSocket->Tags().skippedPasses.load() > 0;
  }));
  // The quick client behind it is served.
  CVWriteInt(KeyOf(u"Count"), 11, -1);
  std::optional<LoopbackFrame> frame = Next(quick);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(Updates(*frame, false, true).back().value.number, 11);
  EXPECT_TRUE(LogHas("takes no more frames: its changes wait merged"));
  // Sixty seconds without room while changes wait close it; the other keeps receiving.
  const std::size_t before = server_->ClientCount();
  clock_.Advance(kUnwritableCloseMs + 1);
  ASSERT_TRUE(CycleUntil([&] { return server_->ClientCount() == before - 1; }));
  CVWriteInt(KeyOf(u"Count"), 12, -1);
  frame = Next(quick);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(Updates(*frame, false, true).back().value.number, 12);
  ASSERT_TRUE(CycleUntil([&] { return server_->DeadSocketCount() == 0; }));
  EXPECT_TRUE(LogHas("pass(es) skipped for want of room"));
}

// Clients subscribe, unsubscribe and leave on the workers while a writer thread changes the
// tags and the task thread queues and flushes: nothing is lost track of, nothing is used
// after it went.
// Clients of one tag share its change event: a change posts one message for all of them, and
// a client that closes takes only its own waiting changes while the others keep theirs.
TEST_F(TagFanOutConcurrency, ClientsOfOneTagShareItsEventAndAClosingOneTakesOnlyItsChanges) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  const TagAddressKey level = KeyOf(u"Level");
  std::array<LoopbackClient, 3> clients;
  std::array<CClientSocket*, 3> sockets{};
  for (std::size_t i = 0; i < clients.size(); ++i) {
    sockets[i] = Subscribed(clients[i], kTcpClient, 20, NoFields(), {"Level", "Count"});
    ASSERT_NE(sockets[i], nullptr);
    sockets[i]->SetLockedFlag(ClientFlag::TagUpdateJob, true);
  }
  const int before = CVGetNumMessages(server_->GetTaskId());
  CVWriteDouble(level, 5, -1);
  EXPECT_EQ(CVGetNumMessages(server_->GetTaskId()), before + 1);
  for (int c = 0; c < 3; ++c) Cycle();
  EXPECT_EQ(server_->QueuedUpdateCount(), 3u);
  clients[1].Reset();
  ASSERT_TRUE(CycleUntil([&] { return server_->ClientCount() == 2; }));
  EXPECT_EQ(server_->QueuedUpdateCount(), 2u);
  // The event stays armed for the others.
  CVWriteDouble(level, 6, -1);
  for (int c = 0; c < 3; ++c) Cycle();
  for (const std::size_t i : {0u, 2u}) {
    SCOPED_TRACE(i);
    sockets[i]->SetLockedFlag(ClientFlag::TagUpdateJob, false);
    const std::optional<LoopbackFrame> frame = Next(clients[i]);
    ASSERT_TRUE(frame.has_value());
    const std::vector<Update> updates = Updates(*frame, true, false);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].name, u"Level");
    EXPECT_EQ(updates[0].value.number, 6);
  }
}

// A retired client's waiting change messages leave the task's queue with its watches, however
// many go at once; those of an element another client still watches stay and reach it.
TEST_F(TagFanOutConcurrency, ARetiredClientsWaitingChangesLeaveWithItsWatches) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  std::vector<std::string> texts;
  for (int i = 0; i <= 19; ++i) texts.push_back("Texts[" + std::to_string(i) + "]");
  std::vector<std::string> goingNames = texts;
  goingNames.push_back("Level");
  LoopbackClient going;
  LoopbackClient staying;
  CClientSocket* goingSocket = Subscribed(going, kTcpClient, 20, NoFields(), goingNames);
  ASSERT_NE(goingSocket, nullptr);
  ASSERT_NE(Subscribed(staying, kTcpClient, 20, NoFields(), {"Level"}), nullptr);
  const int before = CVGetNumMessages(server_->GetTaskId());
  for (const std::string& text : texts) CVWriteString(KeyOf(Utf8ToUtf16(text)), u"changed", -1);
  const TagAddressKey level = KeyOf(u"Level");
  CVWriteDouble(level, 7, -1);
  ASSERT_EQ(CVGetNumMessages(server_->GetTaskId()), before + static_cast<int>(texts.size()) + 1);
  // Retired by the task thread, which gives its subscriptions back at once.
  server_->ListenSocket()->CloseClient(goingSocket, true);
  ASSERT_EQ(server_->ClientCount(), 1u);
  EXPECT_EQ(CVGetNumMessages(server_->GetTaskId()), before + 1);
  const std::optional<LoopbackFrame> frame = Next(staying);
  ASSERT_TRUE(frame.has_value());
  const std::vector<Update> updates = Updates(*frame, true, false);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].value.number, 7);
  ASSERT_TRUE(CycleUntil([&] { return server_->DeadSocketCount() == 0; }));
}

TEST_F(TagFanOutConcurrency, UnsubscribesAndClosesRaceTheFlushes) {
  ASSERT_TRUE(Start());
  ServerStopper stopper(*this);
  std::atomic<bool> writing{true};
  const TagAddressKey level = KeyOf(u"Level");
  const TagAddressKey count = KeyOf(u"Count");
  std::thread writer([&] {
    for (int i = 0; writing.load(); ++i) {
      CVWriteDouble(level, i, -1);
      CVWriteInt(count, i, -1);
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 4; ++round) {
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<LoopbackClient>());
      ASSERT_NE(Subscribed(*clients.back(), i % 2 == 0 ? kTcpClient : kViewer, 20, NoFields(), {"Level", "Count"}),
                nullptr);
    }
    for (int i = 0; i < 4; ++i) {
      clients[static_cast<std::size_t>(i)]->SendFrame('1', std::string_view("Level\nCount\nNone"));
      for (int c = 0; c < 5; ++c) Cycle();
      if (i % 2 == 1) clients[static_cast<std::size_t>(i)]->Reset();
    }
    clients.clear();
    ASSERT_TRUE(CycleUntil([&] { return server_->ClientCount() == 0 && server_->DeadSocketCount() == 0; }));
  }
  writing = false;
  writer.join();
  for (int c = 0; c < 10; ++c) Cycle();
  EXPECT_EQ(server_->QueuedUpdateCount(), 0u);
}

}  // namespace
}  // namespace zorvik
