// Remote trend sources over a text file of the project: through loopback clients against the
// real server task ('5' on its workers, '7' on its task thread), and, where a request must be
// caught in the middle of its query, through a connection whose first sample message waits
// for the test.
#include "remote/client_trend_data_source.h"

#include <gtest/gtest.h>

#include <bit>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datasources/gateway_test_table.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/db/db_sql_text.h"
#include "platform/corelib/history_engine.h"
#include "platform/expr/expression_engine.h"
#include "remote/client_data_objects.h"
#include "remote/remote_data_connection.h"
#include "remote/remote_data_test_support.h"
#include "testing/time_zone_fixture.h"
#include "trends/history/history_day_files.h"
#include "trends/history/history_test_files.h"

namespace zorvik {
namespace {

using test::ByteString;
using test::ClientPayload;
using test::LoopbackClient;
using test::LoopbackFrame;

// A FILETIME tick is 100 nanoseconds, so a second has ten million.
constexpr std::uint64_t kSecondTicks = 10'000'000;
// Parse compares the stamp of each stamped reply with this value, so a test that reads replies
// must create its stamped sources with it.
constexpr std::uint64_t kStamp = 133629000000000000ULL;
const FileTime kBase = At(2024, 6, 15, 10, 0, 0);

// A negative offset works too: the unsigned product wraps and the sum wraps back. Offset -122400
// gives the time 34 hours before kBase, which the history test uses.
std::uint64_t Seconds(std::int64_t s) { return kBase.ticks + static_cast<std::uint64_t>(s) * kSecondTicks; }

// What a client asks for, with the defaults of a version-6 text-file trend of one pen.
struct Source {
  std::uint64_t key = 0x5150;
  std::uint16_t version = 6;
  std::uint64_t stamp = kStamp;
  // Written as it stands, while CreateFrame adds at most one pair; a test can so announce more
  // pens than the frame holds.
  std::uint32_t pairCount = 1;
  std::uint16_t kind = 2;
  std::string table;
  bool edgeRows = false;  // the rows just outside the window
  // The time and pen columns by their position in the sample file: WriteSamples puts the time
  // first and the value second.
  std::string timeField = "0";
  std::string pen = "1";
  std::string settings = "trend.txt\t0\t0\t1\t0\t0\t\r\t1";
};

// Holds no command byte, as SendFrame and Run add it. Below version 3 the stamp is left out, as
// ReadHead expects.
ClientPayload Head(const Source& source, std::uint16_t subcommand, std::uint64_t stamp) {
  ClientPayload payload;
  payload.U16(source.version).U16(subcommand).U64(source.key);
  if (source.version >= 3) payload.U64(stamp);
  return payload;
}

// Mirrors ReadPensRequest field by field, so a field added there for a new version needs its
// counterpart here.
ByteString CreateFrame(const Source& source) {
  ClientPayload payload = Head(source, 0, source.stamp);
  payload.Str(source.timeField).U32(source.pairCount);
  // For a count outside the range the server reads no pairs, so none may be written, or the kind
  // behind them would be read from the pair's bytes.
  if (source.pairCount >= 1 && source.pairCount <= 131070) payload.U16(1).Str(source.pen).Str("k1");
  payload.U16(source.kind).U16(0).Str(source.settings);
  // After the edge word comes one whole trend value of 2 + 1 + 8 bytes, which the server reads and
  // drops.
  if (source.version >= 1) payload.U16(source.edgeRows ? 1 : 0).U16(0).U8(0).U64(0);
  if (source.version >= 2) payload.U32(16384).U16(1);
  if (source.version >= 3) payload.U16(0);
  if (source.version >= 4) payload.Str(source.table);
  if (source.version >= 5) payload.U16(1);
  return payload.Get();
}

ByteString RangeFrame(const Source& source, std::int64_t from, std::int64_t to, std::uint8_t sequence = 1,
                      std::uint64_t stamp = ~0ULL) {
  // All bits set stands for the source's own stamp; a test passes another value to send a
  // mismatch.
  ClientPayload payload = Head(source, 1, stamp == ~0ULL ? source.stamp : stamp);
  // Each bound is a trend value: a word, a kind byte and eight bytes of time.
  payload.U16(0).U8(2).U64(Seconds(from)).U16(0).U8(2).U64(Seconds(to));
  if (source.version >= 3) payload.U8(sequence);
  if (source.version >= 6) payload.U16(0).U32(0);  // no decimation: one row per sample
  return payload.Get();
}

// The byte ahead of the head is the one ReadHead skips behind the command of a '7'. The cancel
// byte comes last, behind the stamp.
ByteString CancelFrame(const Source& source, std::uint8_t cancel) {
  ClientPayload payload;
  payload.U8('T');
  const ByteString head = Head(source, 11, source.stamp).Get();
  ByteString bytes = payload.Get();
  bytes.insert(bytes.end(), head.begin(), head.end());
  bytes.push_back(cancel);
  return bytes;
}

ByteString SubcommandFrame(const Source& source, std::uint16_t subcommand) {
  return Head(source, subcommand, source.stamp).Get();
}

// One reply message: its head, and for kind 3 the series and the rows' times in seconds.
struct Message {
  std::uint16_t kind = 0;
  std::uint64_t key = 0;
  // Follows from the argument of Parse and is not measured: 2 + 2 + 8 is 12, and the stamp makes
  // it 20. If the real head differed, the values read after it or the check for the end would
  // fail.
  std::size_t headBytes = 0;
  std::uint16_t series = 0;
  std::uint32_t rowLength = 0;
  std::vector<std::int64_t> rowTimes;
  std::vector<double> penValues;  // the first pen of each row
  std::uint32_t count = 0;
};

// Reads the body by its kind and expects the payload to end there. A kind without a branch has to
// have an empty body, as the refresh and the acceptance do.
Message Parse(const ByteString& payload, bool stamped) {
  test::PayloadReader in(payload);
  Message message;
  EXPECT_EQ(in.U16(), CClientTrendDataSource::kReplyFormat);
  message.kind = in.U16();
  message.key = in.U64();
  if (stamped) {
    EXPECT_EQ(in.U64(), kStamp);
  }
  message.headBytes = stamped ? 20 : 12;
  if (message.kind == CClientTrendDataSource::kSamples) {
    message.series = in.U16();
    message.count = in.U32();
    message.rowLength = in.U32();
    for (std::uint32_t row = 0; row < message.count; ++row) {
      for (std::uint32_t i = 0; i < message.rowLength; ++i) {
        EXPECT_EQ(in.U16(), 0u);
        const std::uint8_t kind = in.U8();
        const std::uint64_t value = in.U64();
        if (i == 0) {
          EXPECT_EQ(kind, CTrendValue::kTime);
          // Both sides are made signed before subtracting, so rows earlier than kBase get negative
          // seconds.
          message.rowTimes.push_back((static_cast<std::int64_t>(value) - static_cast<std::int64_t>(kBase.ticks)) /
                                     static_cast<std::int64_t>(kSecondTicks));
        } else if (i == 1) {
          message.penValues.push_back(std::bit_cast<double>(value));
        }
      }
    }
  } else if (message.kind == CClientTrendDataSource::kAnnotations) {
    // The records stay unread, so this returns before the check that the payload is used up.
    message.count = in.U32();
    return message;  // the records' form is the pen's own, tested beside it
  } else if (message.kind == CClientTrendDataSource::kRecordCount) {
    message.count = in.U32();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(in.U32(), 0u);
  } else if (message.kind == CClientTrendDataSource::kRangeAdjusted) {
    for (int i = 0; i < 2; ++i) {
      in.U16();
      EXPECT_EQ(in.U8(), CTrendValue::kTime);
      message.rowTimes.push_back(static_cast<std::int64_t>((in.U64() - kBase.ticks) / kSecondTicks));
    }
  }
  EXPECT_TRUE(in.AtEnd()) << "kind " << message.kind;
  return message;
}

std::vector<std::uint16_t> Kinds(const std::vector<Message>& messages) {
  std::vector<std::uint16_t> kinds;
  for (const Message& message : messages) kinds.push_back(message.kind);
  return kinds;
}

// Joins the rows of both series in the order of arrival. A test that needs one series must filter
// the messages itself.
std::vector<std::int64_t> RowTimes(const std::vector<Message>& messages) {
  std::vector<std::int64_t> times;
  for (const Message& message : messages)
    if (message.kind == CClientTrendDataSource::kSamples) times.insert(times.end(), message.rowTimes.begin(), message.rowTimes.end());
  return times;
}

// Every second from `from` to `to`, each `times` times.
std::vector<std::int64_t> Span(std::int64_t from, std::int64_t to, int times = 1) {
  // Span(0, 2, 2) gives 0, 0, 1, 1, 2, 2.
  std::vector<std::int64_t> seconds;
  for (std::int64_t s = from; s <= to; ++s) seconds.insert(seconds.end(), static_cast<std::size_t>(times), s);
  return seconds;
}

// Samples every second from 0 to `last`, the value being the second.
void WriteSamples(const std::filesystem::path& folder, std::int64_t last) {
  // The time is written as local time text, which matches kBase because the fixtures fix the time
  // zone to UTC.
  std::string text;
  for (std::int64_t s = 0; s <= last; ++s)
    text += Utf16ToUtf8(LocalFileTimeText(FileTime{Seconds(s)}, 2)) + "," + std::to_string(s) + "\r\n";
  test::WriteFileText(folder / "trend.txt", text);
}

// The second column is k1, the key CreateFrame gives the pen, so the annotation belongs to that
// pen.
std::string Annotation(const std::string& content, std::int64_t x1, std::int64_t x2) {
  return "1,k1," + content + "," + Utf16ToUtf8(LocalFileTimeText(FileTime{Seconds(x1)}, 2)) + "," +
         Utf16ToUtf8(LocalFileTimeText(FileTime{Seconds(x2)}, 2)) + ",1.5,2.25,3,0,10,20,Arial\r\n";
}

class RemoteTrendSourceConcurrency : public test::RemoteDataTest {
 protected:
  // The samples run from 0 to 599, 600 rows one second apart. The file is in place before the
  // server starts, so any source a test creates can read it.
  void SetUp() override {
    RemoteDataTest::SetUp();
    WriteSamples(projectFolder(), 599);
    ASSERT_TRUE(StartRemote());
    socket_ = JoinAs(client_, false);
    ASSERT_NE(socket_, nullptr);
  }

  // Sends a '5' frame.
  void Send(const ByteString& payload) { ASSERT_TRUE(client_.SendFrame('5', payload)); }
  // Creates the source and waits until the worker read its request.
  void Create(const Source& source) {
    Send(CreateFrame(source));
    Settle(client_);
  }
  // The client's commands run in order: once the group formats are answered, the frames
  // before them ran.
  void Settle(LoopbackClient& client) {
    ASSERT_TRUE(client.SendFrame('6', ClientPayload().U16(0).U64(77).U32(0).Get()));
    ASSERT_FALSE(ReadUntil(client, '6', [](const LoopbackFrame&) { return true; }).empty());
  }
  // A worker may be changing the list, so it is read under the same lock. A client without data
  // objects counts as having no sources.
  std::size_t SourceCount() {
    std::lock_guard guard(socket_->SecondLock());
    auto* objects = static_cast<ClientDataObjects*>(socket_->DataObjects());
    return objects == nullptr ? 0 : objects->trendSources.size();
  }
  // New sources are appended, so index SourceCount() - 1 is the latest one. The returned reference
  // keeps a source alive, so a test that checks for its release must not hold on to it.
  std::shared_ptr<CClientTrendDataSource> SourceAt(std::size_t index) {
    std::lock_guard guard(socket_->SecondLock());
    auto* objects = static_cast<ClientDataObjects*>(socket_->DataObjects());
    return objects != nullptr && index < objects->trendSources.size() ? objects->trendSources[index] : nullptr;
  }
  // The messages up to and with the next kind 2.
  std::vector<Message> UntilAccepted(const Source& source) {
    // The payload starts with the two-byte format, so byte 2 is the low byte of the kind; that is
    // enough to tell the kinds apart, as they are all below 256.
    std::vector<Message> messages;
    for (const LoopbackFrame& frame : ReadUntil(client_, '5', [](const LoopbackFrame& f) {
           return f.payload.size() >= 4 && f.payload[2] == CClientTrendDataSource::kRangeAccepted;
         }))
      messages.push_back(Parse(frame.payload, source.version >= 3));
    return messages;
  }
  std::vector<Message> Range(const Source& source, std::int64_t from, std::int64_t to, std::uint8_t sequence = 1) {
    Send(RangeFrame(source, from, to, sequence));
    return UntilAccepted(source);
  }
  std::size_t LogCount(const std::string& text) const {
    const std::string log = RunLog();
    std::size_t count = 0;
    // Goes on one character after each hit, so every occurrence in the log is counted.
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  // The file holds local times while the requests carry ticks. A fixed zone makes both agree on
  // any machine.
  ScopedTimeZone zone_{TimeZoneFixture::kUtc};
  LoopbackClient client_;
  CClientSocket* socket_ = nullptr;
};

using Kind = CClientTrendDataSource::MessageKind;

// Of the two annotations just the one from 10 to 20 seconds meets the first window, hence a count
// of 1. The second window reaches 320 and so also covers the one from 300 to 310.
TEST_F(RemoteTrendSourceConcurrency, OneTimeRangeSendsItsQueryThenTheLastSamplesTheAnnotationsAndTheAcceptance) {
  test::WriteFileText(projectFolder() / "notes.txt", Annotation("inside", 10, 20) + Annotation("later", 300, 310));
  Source source;
  source.table = "notes.txt";
  Create(source);

  // 120 samples with [Trend] MaxSamples 50: the 51st queued row sends all 51.
  const std::vector<Message> first = Range(source, 0, 119);
  EXPECT_EQ(Kinds(first), (std::vector<std::uint16_t>{Kind::kRefresh, Kind::kSamples, Kind::kSamples, Kind::kSamples,
                                                      Kind::kAnnotations, Kind::kRangeAccepted}));
  ASSERT_EQ(first.size(), 6u);
  // 51 + 51 + 18 makes the 120 rows. The last 18 never reach the limit and go out through the
  // flush after the query.
  EXPECT_EQ(first[1].count, 51u);
  EXPECT_EQ(first[2].count, 51u);
  EXPECT_EQ(first[3].count, 18u);
  EXPECT_EQ(first[1].rowLength, 2u) << "the time and the one pen";
  EXPECT_EQ(first[4].count, 1u);
  EXPECT_EQ(RowTimes(first), Span(0, 119));
  for (const Message& message : first) EXPECT_EQ(message.key, source.key);

  // A longer window keeps part of the old one: the base reports what stays valid first.
  const std::vector<Message> second = Range(source, 60, 320);
  // The number of sample messages is left open here; the two first and the two last messages are
  // what the order depends on.
  ASSERT_GE(second.size(), 3u);
  EXPECT_EQ(second[0].kind, Kind::kRangeAdjusted);
  // The old window 0 to 119 and the new one 60 to 320 share 60 to 119.
  EXPECT_EQ(second[0].rowTimes, (std::vector<std::int64_t>{60, 119}));
  EXPECT_EQ(second[1].kind, Kind::kRefresh);
  EXPECT_EQ(second[second.size() - 2].kind, Kind::kAnnotations);
  EXPECT_EQ(second.back().kind, Kind::kRangeAccepted);
  // Rows handed over as prepended travel as series 1 and are left out. The remaining ones must
  // cover the window from 60 and not just from 120, so the shared part counts as well.
  std::vector<std::int64_t> times;
  for (const Message& message : second)
    if (message.kind == Kind::kSamples && message.series == 0)
      times.insert(times.end(), message.rowTimes.begin(), message.rowTimes.end());
  EXPECT_EQ(times, Span(60, 320));
}

TEST_F(RemoteTrendSourceConcurrency, ARequestWithNothingToSendSendsOnlyTheAcceptance) {
  Source source;
  Create(source);
  // Gives the source a window first; without it the first case below would have nothing to be the
  // same as.
  ASSERT_EQ(Kinds(Range(source, 0, 9)).back(), Kind::kRangeAccepted);
  struct Case {
    const char* name;
    std::int64_t from, to;
  };
  for (const Case& c : {Case{"the same window", 0, 9}, Case{"an empty window", 9, 9}, Case{"a reversed window", 9, 0}})
    EXPECT_EQ(Kinds(Range(source, c.from, c.to)), std::vector<std::uint16_t>{Kind::kRangeAccepted}) << c.name;
}

TEST_F(RemoteTrendSourceConcurrency, ACancelStopsTheRequestItNamesOrALaterOne) {
  struct Case {
    std::uint8_t cancel;
    std::uint8_t sequence;
    bool stops;
  };
  // Each case has a source of its own, so neither a stored cancel nor a window carries over to the
  // next.
  std::uint64_t key = 1;
  // Cancel 12 names sequence 12 itself. Cancel 10 is 2 behind 12 and so too old. Cancel 50 is 150
  // behind 200, beyond the window of 100, and counts as wrapped. Cancel 250 is above 5 and stops
  // it directly.
  for (const Case& c : {Case{12, 12, true}, Case{10, 12, false}, Case{50, 200, true}, Case{250, 5, true}}) {
    Source source;
    source.key = key++;
    Create(source);
    ASSERT_TRUE(client_.SendFrame('7', CancelFrame(source, c.cancel)));
    // The '7' gets no reply and runs on another thread than the '5'. Waiting for the byte makes
    // sure that the range request starts after the cancel was stored.
    ASSERT_TRUE(CycleUntil([&] { return SourceAt(SourceCount() - 1)->CancelByte() == c.cancel; }));
    const std::vector<Message> messages = Range(source, 0, 99, c.sequence);
    const std::string name = std::to_string(c.cancel) + " against " + std::to_string(c.sequence);
    if (c.stops) {
      // The refresh goes out before the first check for a cancel; after that no row is sent, but
      // the acceptance still is.
      EXPECT_EQ(Kinds(messages), (std::vector<std::uint16_t>{Kind::kRefresh, Kind::kRangeAccepted})) << name;
    } else {
      EXPECT_EQ(RowTimes(messages), Span(0, 99)) << name;
      EXPECT_EQ(SourceAt(SourceCount() - 1)->CancelByte(), 0) << name << ": an older cancel is dropped";
    }
    // The acceptance clears the interrupt, and a request just after the cancel drops it.
    EXPECT_EQ(RowTimes(Range(source, 0, 49, static_cast<std::uint8_t>(c.cancel + 1))), Span(0, 49)) << name;
    EXPECT_EQ(SourceAt(SourceCount() - 1)->CancelByte(), 0) << name;
  }
}

TEST_F(RemoteTrendSourceConcurrency, VersionTwoSourcesSendNoStampAndIgnoreStampedFrames) {
  Source old;
  old.version = 2;
  Create(old);
  const std::vector<Message> messages = Range(old, 0, 9);
  ASSERT_FALSE(messages.empty());
  // Without a stamp the head has 2 + 2 + 8 bytes.
  for (const Message& message : messages) EXPECT_EQ(message.headBytes, 12u);
  // Before version 6 the window is decimated: seven statistic rows for each sample here.
  EXPECT_EQ(RowTimes(messages), Span(0, 9, 7));

  // A version-3 frame with a stamp for it, and a stamp mismatch on a version-6 source, are
  // dropped: the acceptance that follows is the one of the last frame alone.
  Source stamped = old;
  stamped.version = 3;
  // The version-2 source keeps stamp 0, and this frame carries 5, so it is dropped although the
  // key fits.
  Send(RangeFrame(stamped, 0, 29, 1, 5));
  Source current;
  current.key = 0x6000;
  Create(current);
  // The key fits, but the stamp is one too high.
  Send(RangeFrame(current, 0, 29, 1, kStamp + 1));
  // Had either dropped frame run, its acceptance would have come first and ended the wait there,
  // with rows up to 29 or with the other key.
  const std::vector<Message> last = Range(old, 0, 19);
  EXPECT_EQ(last.front().kind, Kind::kRangeAdjusted);
  EXPECT_EQ(RowTimes(last), Span(0, 19, 7));
  for (const Message& message : last) EXPECT_EQ(message.key, old.key);
}

TEST_F(RemoteTrendSourceConcurrency, ADeleteFreesTheSourceAndASecondOneFindsNone) {
  Source source;
  Create(source);
  // A weak reference, since a shared one would itself keep the source alive and the check below
  // could not succeed.
  std::weak_ptr<CClientTrendDataSource> created = SourceAt(0);
  Send(SubcommandFrame(source, 5));
  ASSERT_TRUE(CycleUntil([&] { return SourceCount() == 0; }));
  Send(SubcommandFrame(source, 5));
  // The second delete already fails in the lookup, so it logs the invalid message. The other text
  // belongs to a delete that found its source but lost the race to unlink it. Frames of one client
  // run in order, so by now the first delete has let go of its reference.
  ASSERT_TRUE(CycleUntil([&] { return LogCount("TCPServer: Invalid data source message") == 1; }));
  EXPECT_TRUE(created.expired());
  EXPECT_EQ(LogCount("Datasource deletion failed."), 0u);
}

TEST_F(RemoteTrendSourceConcurrency, PairCountsOutsideTheRangeReadNoPairs) {
  struct Case {
    std::uint32_t count;
    int fields;
  };
  // 131071 is one above the largest count allowed. For it and for 0 the frame holds no pair, and
  // the kind must still be read from the right place.
  for (const Case& c : {Case{0, 0}, Case{131071, 0}, Case{1, 1}}) {
    Source source;
    source.key = c.count;
    source.pairCount = c.count;
    source.kind = 3;  // read only when the pairs were read right
    Create(source);
    const std::shared_ptr<CClientTrendDataSource> made = SourceAt(SourceCount() - 1);
    EXPECT_EQ(made->GetType(), 3) << c.count;
    EXPECT_EQ(made->GetFieldCount(), c.fields) << c.count;
  }
}

TEST_F(RemoteTrendSourceConcurrency, CountsBeyondTheFrameAndSourcesBeyondTheLimitAreDropped) {
  Source source;
  // The count passes the range check but not the check against the bytes left, so reading stops
  // before the first pair.
  source.pairCount = 131070;  // in range, but the frame holds one pair
  Create(source);
  EXPECT_EQ(SourceAt(0)->GetFieldCount(), 0);
  EXPECT_EQ(SourceAt(0)->GetType(), 2) << "nothing after the pairs is read";

  // The source from the cut-off frame still counts, so the second one fills the limit and the
  // third is refused.
  Set(u"MaxClientObjects", u"2");
  Source second;
  second.key = 2;
  Create(second);
  Source third;
  third.key = 3;
  // A refused create sends no reply, so the log line is what shows that it was handled.
  Send(CreateFrame(third));
  ASSERT_TRUE(CycleUntil([&] { return LogCount("the client keeps 2 trend sources") == 1; }));
  EXPECT_EQ(SourceCount(), 2u);
}

TEST_F(RemoteTrendSourceConcurrency, NothingHappensBeforeTheClientsVersion) {
  LoopbackClient early;
  CClientSocket* socket = Greeted(early, '1', "127.0.0.2");
  ASSERT_NE(socket, nullptr);
  // The client has sent its protocol but not its version, so ClientVersion() is still 0 and the
  // create must be dropped unread.
  ASSERT_TRUE(SendProtocol(early, socket, "2"));
  early.Modes().protocolVersion = 2;
  ASSERT_TRUE(early.SendFrame('5', CreateFrame(Source{})));
  // Without this the list could be empty just because the worker had not reached the create yet.
  Settle(early);
  std::lock_guard guard(socket->SecondLock());
  auto* objects = static_cast<ClientDataObjects*>(socket->DataObjects());
  EXPECT_TRUE(objects == nullptr || objects->trendSources.empty());
}

TEST_F(RemoteTrendSourceConcurrency, ADatabaseSourceReportsItsQueryStatusBeforeItsSamples) {
  ASSERT_TRUE(test::g_gatewayInstalled);
  GatewayConnectionRecord record;
  test::GatewayTestTable table;
  ASSERT_EQ(table.Make(DbProvider::Sqlite, projectFolder(), record, u"Time TIMESTAMP, Level DOUBLE PRECISION"),
            test::GatewayTestTable::Outcome::Made);
  std::u16string values;
  // Builds one list of rows for a single INSERT: the first starts with a bracket, each later one
  // with a comma before it. The level equals the second, 0 to 4.
  for (int s = 0; s <= 4; ++s)
    values += (s == 0 ? u"('" : u", ('") + FormatDbTime(FileTime{Seconds(s)}) + FormatWide(u"', %d)", s);
  table.Run(u"INSERT INTO " + table.name() + u" (Time, Level) VALUES " + values);
  const std::u16string connection =
      u"0|SQLite|" + std::u16string(record.text2.view()) + u"|\r|60|1|1|" + table.name() + u"|0|0|0|\r|";
  Source source;
  source.kind = 3;
  // A database source takes column names here where the text file takes positions; they match the
  // table made above.
  source.timeField = "Time";
  source.pen = "Level";
  source.settings = Utf16ToUtf8(u"0|0|" + connection + connection);
  Create(source);

  const std::vector<Message> messages = Range(source, 0, 4);
  // The record count appears because the source's version is at least 3. Five rows stay below the
  // limit of 50, so they come in one message after the query.
  EXPECT_EQ(Kinds(messages), (std::vector<std::uint16_t>{Kind::kRefresh, Kind::kRecordCount, Kind::kSamples,
                                                         Kind::kRangeAccepted}));
  std::vector<double> levels;
  for (const Message& message : messages) levels.insert(levels.end(), message.penValues.begin(), message.penValues.end());
  EXPECT_EQ(levels, (std::vector<double>{0, 1, 2, 3, 4}));
  EXPECT_EQ(RowTimes(messages), Span(0, 4));
}

// A trend of group 3's history: day files in the trend task's format, hourly on 14 June 2024,
// the value being the hour.
class RemoteTrendHistorySourceConcurrency : public test::RemoteDataTest {
 protected:
  RemoteTrendHistorySourceConcurrency() : RemoteDataTest(u"Level Real history.group=3\n") {}
  void SetUp() override {
    // Everything the history source reads is prepared before the server starts: the setting, the
    // group, its description file and the day file.
    RemoteDataTest::SetUp();
    APSetStr(u"Trend", u"UseHstMgt", u"1");
    // The group's index counts from 0, so group 3 is entry 2, while the names of its files carry
    // the 3.
    ASSERT_EQ(TRSetGroup(2, TrendGroupDescription{2, 0, 0, {test::KeyOf(u"Level")}}), 1);
    std::filesystem::create_directories(projectFolder() / "Hst");
    std::filesystem::create_directories(projectFolder() / "Config");
    test::WriteFileText(projectFolder() / "Config" / "trend003.trd", "Group\r\ntrend\r\n0\r\n0\r\n;\r\n");
    std::vector<test::HistoryRecord> records;
    // 24 records from 0:00 to 23:00, so the value read back tells which hour a row came from.
    for (int hour = 0; hour < 24; ++hour) records.push_back({At(2024, 6, 14, hour), {1.0 * hour}});
    ASSERT_TRUE(test::AppendDayFileV2(projectFolder() / "Hst" / Utf16ToUtf8(HistoryDayFileName(3, {2024, 6, 14})),
                                      {u"Level"}, records));
    ASSERT_TRUE(StartRemote());
    socket_ = JoinAs(client_, false);
    ASSERT_NE(socket_, nullptr);
  }
  ScopedTimeZone zone_{TimeZoneFixture::kUtc};
  LoopbackClient client_;
  CClientSocket* socket_ = nullptr;
};

TEST_F(RemoteTrendHistorySourceConcurrency, ATrendHistorySourceReadsTheGroupsDayFiles) {
  Source source;
  source.kind = 0;
  source.timeField = "Time";
  source.pen = "Level";
  source.settings = "";
  ASSERT_TRUE(client_.SendFrame('5', CreateFrame(source)));
  // The history day lies before kBase: midnight of 14 June is 34 hours before 10:00 on 15 June,
  // which gives -122400 seconds.
  const std::int64_t day = (static_cast<std::int64_t>(At(2024, 6, 14).ticks) - static_cast<std::int64_t>(kBase.ticks)) /
                           static_cast<std::int64_t>(kSecondTicks);
  // The window ends at 23:00, exactly on the last record, so the test also covers that the end
  // belongs to the window.
  ASSERT_TRUE(client_.SendFrame('5', RangeFrame(source, day, day + 23 * 3600)));
  std::vector<Message> messages;
  for (const LoopbackFrame& frame : ReadUntil(client_, '5', [](const LoopbackFrame& f) {
         return f.payload.size() >= 4 && f.payload[2] == CClientTrendDataSource::kRangeAccepted;
       }))
    messages.push_back(Parse(frame.payload, true));
  std::vector<double> values;
  for (const Message& message : messages) values.insert(values.end(), message.penValues.begin(), message.penValues.end());
  // The comparison is exact: a missing hour, a doubled one or an extra row at the edges of the
  // window makes it fail.
  std::vector<double> hours;
  for (int hour = 0; hour < 24; ++hour) hours.push_back(hour);
  EXPECT_EQ(values, hours) << RunLog();
  EXPECT_EQ(messages.back().kind, Kind::kRangeAccepted);
}

// A connection whose first sample message waits until the test lets it go on: the query
// that sent it is then caught between two of its rows.
class HeldConnection final : public RemoteDataConnection {
 public:
  bool IsWide() const override { return false; }
  // Must not be 0, or ProcessTrendSourceCommand would drop each frame.
  int ClientVersion() const override { return 25; }
  // Stays false, so a query in these tests can be stopped by the cancel byte or by the base's
  // flag, but not by the connection.
  bool IsClosing() const override { return false; }
  std::uint32_t BufferSize() const override { return 262144; }
  RemotePeer Peer() const override { return RemotePeer::Local; }
  const std::u16string& PeerAddress() const override { return address_; }
  void SendText(std::uint8_t, const std::u16string&) override { ADD_FAILURE() << "no text replies"; }
  // Runs on the thread of the query. Blocking here stops that query between two rows, after its
  // message was recorded and before OnRow returns.
  void SendData(std::uint8_t command, std::span<const std::uint8_t> payload) override {
    EXPECT_EQ(command, '5');
    std::unique_lock lock(lock_);
    messages_.push_back(Parse(ByteString(payload.begin(), payload.end()), true));
    if (messages_.back().kind != Kind::kSamples || held_) return;
    // Stays set afterwards, so later sample messages pass without waiting.
    held_ = true;
    changed_.notify_all();
    // Waiting gives up lock_, so the test can still call Messages() and Release(). The predicate
    // makes a release that came earlier count as well.
    changed_.wait(lock, [this] { return released_; });
  }
  void ServeTagUpdates() override {}
  std::recursive_mutex& SecondLock() override { return second_; }
  ClientDataObjects& Objects() override { return objects_; }

  bool WaitHeld() {
    // The time limit turns a query that sends no samples into a failed test instead of one that
    // hangs.
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return held_; });
  }
  void Release() {
    std::lock_guard lock(lock_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<Message> Messages() {
    // Hands out a copy, because a query may still be adding messages.
    std::lock_guard lock(lock_);
    return messages_;
  }

 private:
  std::u16string address_ = u"127.0.0.1";
  std::recursive_mutex second_;
  ClientDataObjects objects_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  std::vector<Message> messages_;
};

class HeldTrendSourceConcurrency : public test::RemoteDataTest {
 protected:
  // No server is started here: the tests call the command function directly, on threads of their
  // own. With MaxSamples 10 the 11th row sends the first message. The setting must be made before
  // a source exists, because its constructor reads it.
  void SetUp() override {
    RemoteDataTest::SetUp();
    WriteSamples(projectFolder(), 599);
    APSetStr(u"Trend", u"MaxSamples", u"10");
  }
  // Builds the frame body as the server passes it on, command byte first. The writing leaves the
  // position at the end, which is why ReadHead rewinds.
  static void Run(HeldConnection& connection, const ByteString& payload, std::uint8_t command = '5') {
    CByteBuffer frame;
    frame.WriteInt8(command).Write(payload.data(), payload.size());
    ProcessTrendSourceCommand(connection, frame);
  }
  // Tries up to 20000 times with a pause of a millisecond, so it gives up after 20 seconds or
  // somewhat more.
  static bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 20000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // The query of the source runs on a worker until its first sample message waits.
  std::thread StartQuery(HeldConnection& connection, const Source& source) {
    // The create runs on the calling thread, so the source is in the list before the worker asks
    // for it.
    Run(connection, CreateFrame(source));
    // The request carries sequence 12, which the cancel test names. The connection is captured by
    // reference and has to outlive the worker, and the caller must join the returned thread, since
    // destroying a joinable one ends the process.
    std::thread worker([&connection, source] { Run(connection, RangeFrame(source, 0, 599, 12)); });
    EXPECT_TRUE(connection.WaitHeld());
    return worker;
  }
  ScopedTimeZone zone_{TimeZoneFixture::kUtc};
};

TEST_F(HeldTrendSourceConcurrency, ACancelOnTheTaskThreadStopsAQueryOnAWorker) {
  HeldConnection connection;
  Source source;
  std::thread worker = StartQuery(connection, source);
  // Runs to its end although the query is held: the query does not own the second lock while it
  // sends.
  Run(connection, CancelFrame(source, 12), '7');
  // The byte stays at 12, since the query is held and has not looked at it yet.
  EXPECT_EQ(connection.Objects().FindTrendSource(source.key)->CancelByte(), 12);
  connection.Release();
  worker.join();
  const std::vector<Message> messages = connection.Messages();
  // One sample message of the rows 0 to 10, eleven in all. Once released, the query sees cancel 12
  // against sequence 12 before it can queue enough rows for a second message.
  EXPECT_EQ(Kinds(messages),
            (std::vector<std::uint16_t>{Kind::kRefresh, Kind::kSamples, Kind::kRangeAccepted}));
  EXPECT_EQ(RowTimes(messages), Span(0, 10)) << "the rows queued before the cancel, and no more";
}

TEST_F(HeldTrendSourceConcurrency, ASourceDeletedWhileItsQueryRunsIsFreedWhenTheQueryLeavesIt) {
  HeldConnection connection;
  Source source;
  std::thread worker = StartQuery(connection, source);
  std::weak_ptr<CClientTrendDataSource> running = connection.Objects().FindTrendSource(source.key);
  // Needs a thread of its own, because the delete blocks until the query leaves the source, and
  // the query waits for this test.
  std::thread deleter([&] { Run(connection, SubcommandFrame(source, 5)); });
  // The delete interrupts the query, then waits for it to leave the source's data.
  EXPECT_TRUE(Eventually([&] {
    const auto held = running.lock();
    // Calls the base's version to read just the flag the delete sets. The override would also look
    // at the connection and might clear a stored cancel.
    return held != nullptr && held->CTrendDataSourceBase::IsQueryCancelled();
  }));
  connection.Release();
  worker.join();
  deleter.join();
  // Worker and deleter have both ended and dropped their references, and the list no longer holds
  // the source, so nothing may keep it alive.
  EXPECT_TRUE(running.expired());
  EXPECT_TRUE(connection.Objects().trendSources.empty());
  // The request ends in the usual way even though its source was deleted under it.
  EXPECT_EQ(Kinds(connection.Messages()).back(), Kind::kRangeAccepted);
  EXPECT_FALSE(LogHas("Datasource deletion failed."));
}

TEST_F(HeldTrendSourceConcurrency, TwoDeletesOfOneSourceFreeItOnce) {
  HeldConnection connection;
  Source source;
  std::thread worker = StartQuery(connection, source);
  const std::weak_ptr<CClientTrendDataSource> running = connection.Objects().FindTrendSource(source.key);
  const auto interrupted = [&] {
    const auto held = running.lock();
    return held != nullptr && held->CTrendDataSourceBase::IsQueryCancelled();
  };
  // Both deletes found the source before either unlinked it: each interrupted the query.
  std::thread first([&] { Run(connection, SubcommandFrame(source, 5)); });
  ASSERT_TRUE(Eventually(interrupted));
  // Takes back the flag of the first delete, so that the next wait can end only through the
  // second. The query is still held in its send and cannot run on in between.
  running.lock()->SetQueryCancelled(false);
  std::thread second([&] { Run(connection, SubcommandFrame(source, 5)); });
  ASSERT_TRUE(Eventually(interrupted));
  // Must wait until both deletes hold the source. Released earlier, the second might find nothing
  // and log the invalid message instead.
  connection.Release();
  worker.join();
  first.join();
  second.join();
  EXPECT_TRUE(running.expired());
  const std::string log = RunLog();
  // Exactly one line is expected: the delete that unlinks the source logs nothing, the other one
  // reports that it did not find it in the list.
  const std::size_t at = log.find("TCPServer: Datasource deletion failed.");
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(log.find("TCPServer: Datasource deletion failed.", at + 1), std::string::npos);
}

}  // namespace
}  // namespace zorvik
