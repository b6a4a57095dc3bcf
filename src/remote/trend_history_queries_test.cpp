// Trend history queries through loopback clients against the real server task, over day
// files in the trend task's format: 'T' in its binary and text forms, and '6'.
#include "remote/trend_history_queries.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/corelib/history_engine.h"
#include "platform/win/clock.h"
#include "remote/remote_data_test_support.h"
#include "testing/time_zone_fixture.h"
#include "trends/history/history_day_files.h"
#include "trends/history/history_test_files.h"

namespace zorvik {
namespace {

using namespace test::remote_data_names;

constexpr std::uint64_t kTicksPerHour = 36'000'000'000ULL;

// The fields a test varies; TrendRequest fills the rest of the frame with constants. The asks of
// one list need distinct values of a, because Ask stops reading at the first reply that carries
// the last one's.
struct TrendAsk {
  std::uint32_t a = 1;
  std::string tag = "Level";
  FileTime start;
  std::uint32_t maximum = 3;
  std::optional<std::string> file;
};

// The file comes before the tag, so an ask for another tag must still pass {} in the file's place.
TrendAsk Req(std::uint32_t a, FileTime start, std::uint32_t maximum = 3, std::optional<std::string> file = {},
             std::string tag = "Level") {
  return TrendAsk{a, std::move(tag), start, maximum, std::move(file)};
}

// The order of the calls is the frame's layout. The filler values differ from each other, so an
// echo that swaps or shifts two of them fails in ParseTrendReply.
ByteString TrendRequest(const TrendAsk& ask) {
  ClientPayload payload;
  payload.U32(ask.a).U32(0xB0B0).U64(0xC0C0).U64(0xD0D0).Str(ask.tag).U64(ask.start.ticks).U32(0).F64(0).U32(ask.maximum);
  // The file's text follows only when this byte is 1; without a file the next field comes straight
  // after it.
  payload.U8(ask.file ? 1 : 0);
  if (ask.file) payload.Str(*ask.file);
  return payload.U64(0x6060).U32(0).Get();
}

struct TrendReply {
  std::uint32_t a = 0;
  std::u16string tag;
  bool tagWide = true;
  std::uint32_t maximum = 0;
  std::optional<std::u16string> file;
  bool fileWide = false;
  std::int32_t bias = 0;
  std::vector<std::pair<FileTime, double>> samples;
};

// Reads the reply in the order it is sent, checking the echoed constants on the way. It uses
// EXPECT, so a wrong field is reported and the reply is still returned to the test.
TrendReply ParseTrendReply(const ByteString& payload) {
  PayloadReader in(payload);
  TrendReply reply;
  reply.a = in.U32();
  EXPECT_EQ(in.U32(), 0xB0B0u);
  EXPECT_EQ(in.U64(), 0xC0C0u);
  EXPECT_EQ(in.U64(), 0xD0D0u);
  // The width has to be asked before Str, which moves past the text.
  reply.tagWide = in.NextStrIsWide();
  reply.tag = in.Str();
  in.U64();
  EXPECT_EQ(in.U32(), 0u);
  EXPECT_EQ(in.F64(), 0.0);
  reply.maximum = in.U32();
  // The count stands well before the samples it counts: the file, a 64-bit field and the bias come
  // in between.
  const std::uint32_t count = in.U32();
  if (in.U8() != 0) {
    reply.fileWide = in.NextStrIsWide();
    reply.file = in.Str();
  }
  in.U64();
  // The bias travels as 32 unsigned bits, so -60 arrives as 0xFFFFFFC4 and the cast gives the sign
  // back.
  reply.bias = static_cast<std::int32_t>(in.U32());
  for (std::uint32_t i = 0; i < count; ++i) {
    // The time is read in a statement of its own: as two arguments of one call, the two reads
    // could run in either order and swap time and value.
    const FileTime time{in.U64()};
    reply.samples.emplace_back(time, in.F64());
  }
  // Bytes left over here would mean that the count is lower than the number of samples sent.
  EXPECT_TRUE(in.AtEnd());
  return reply;
}

class RemoteTrendHistoryConcurrency : public test::RemoteDataTest {
 protected:
  // Only Level is given a history group; Temp is a known tag without one, which the '6' test
  // needs.
  RemoteTrendHistoryConcurrency() : RemoteDataTest(u"Level Real history.group=3\nTemp Real\n") {}
  // Group 3 (index 2) records Level hourly on 14 June 2024, the value being the hour.
  void SetUp() override {
    RemoteDataTest::SetUp();
    ASSERT_EQ(TRSetGroup(2, TrendGroupDescription{2, 3, 0, {test::KeyOf(u"Level")}}), 1);
    fs::create_directories(projectFolder() / "Hst");
    std::vector<test::HistoryRecord> records;
    // The last record is at 23:00, so a start of 23:30 finds one record at or before it and none
    // after.
    for (int hour = 0; hour < 24; ++hour) records.push_back({Hour(hour), {1.0 * hour}});
    ASSERT_TRUE(test::AppendDayFileV2(projectFolder() / "Hst" / Utf16ToUtf8(DayFileName()), {u"Level"}, records));
  }
  static std::u16string DayFileName() { return HistoryDayFileName(3, {2024, 6, 14}); }
  static FileTime Hour(int hour, int minute = 0) { return At(2024, 6, 14, hour, minute); }

  // The replies to the requests, in order; a request that gets none leaves no entry, which
  // the last request (always answered) shows.
  std::vector<TrendReply> Ask(LoopbackClient& client, const std::vector<TrendAsk>& asks) {
    // All requests go out before the first reply is read, so the order of the replies is also
    // under test.
    for (const TrendAsk& ask : asks) EXPECT_TRUE(client.SendFrame('T', TrendRequest(ask)));
    std::vector<TrendReply> replies;
    for (const LoopbackFrame& frame : ReadUntil(client, 'T', [&](const LoopbackFrame& f) {
           return PayloadReader(f.payload).U32() == asks.back().a;
         }))
      replies.push_back(ParseTrendReply(frame.payload));
    return replies;
  }
  std::vector<double> Values(const TrendReply& reply) {
    std::vector<double> values;
    for (const auto& sample : reply.samples) values.push_back(sample.second);
    return values;
  }

  // UTC makes the server bias 0 on any machine, so a text request's start moves by the client's
  // bias alone. As a member it is in force before SetUp writes the day file.
  ScopedTimeZone zone_{TimeZoneFixture::kUtc};
};

// A start between two records begins at the earlier one: 05:30 begins with the 05:00 sample. The
// reply holds up to one sample more than the maximum, so a maximum of 3 gives the hours 5, 6, 7
// and 8.
TEST_F(RemoteTrendHistoryConcurrency, BinaryRequestsReadTheTagsGroupFromTheRecordAtOrBeforeTheStart) {
  ASSERT_TRUE(StartRemote());
  ServerStopper stopper(*this);
  LoopbackClient client;
  ASSERT_NE(JoinAs(client, false), nullptr);
  const std::vector<TrendReply> replies =
      Ask(client, {Req(1, Hour(5, 30), 3), Req(2, Hour(5, 30), 0),
                   Req(3, Hour(5), 1), Req(4, Hour(5), 3, {}, "Nothing"),
                   Req(5, Hour(23, 30), 5)});
  // Five requests give four replies: the fourth names an unknown tag, so replies[3] belongs to
  // request 5.
  ASSERT_EQ(replies.size(), 4u) << "an unknown tag gets no reply";
  EXPECT_EQ(Values(replies[0]), (std::vector<double>{5, 6, 7, 8}));
  EXPECT_EQ(replies[0].samples[1].first, Hour(6));
  EXPECT_EQ(replies[0].tag, u"Level");
  EXPECT_FALSE(replies[0].tagWide);
  EXPECT_EQ(replies[0].bias, 0);
  // Maximum 0 still has room for one sample.
  EXPECT_EQ(Values(replies[1]), (std::vector<double>{5}));
  EXPECT_EQ(replies[1].maximum, 0u);
  // A start exactly on a record begins with that record, not with the one before: 05:00 and a
  // maximum of 1 give 5 and 6.
  EXPECT_EQ(Values(replies[2]), (std::vector<double>{5, 6}));
  EXPECT_EQ(Values(replies[3]), (std::vector<double>{23}));
}

TEST_F(RemoteTrendHistoryConcurrency, TheMaximumIsCappedSoTheReplyFitsHalfTheBufferSize) {
  Set(u"BufferSize", u"16384");
  std::vector<test::HistoryRecord> minutes;
  // 600,000,000 ticks of 100 nanoseconds are one minute. The 400 records exceed the expected 256,
  // so it is the cap that ends the reply and not the end of the file.
  for (int minute = 0; minute < 400; ++minute) minutes.push_back({FileTime{Hour(0).ticks + minute * 600'000'000ULL}, {1.0 * minute}});
  ASSERT_TRUE(test::AppendDayFileV2(projectFolder() / "Minutes.hst", {u"Level"}, minutes));
  ASSERT_TRUE(StartRemote());
  ServerStopper stopper(*this);
  LoopbackClient client;
  ASSERT_NE(JoinAs(client, false), nullptr);
  // With this maximum, adding one for the extra sample in 32 bits would wrap to 0, so the case
  // also covers the top of the range.
  const std::vector<TrendReply> replies =
      Ask(client, {Req(1, Hour(0), 0xFFFFFFFF, "Minutes.hst")});
  ASSERT_EQ(replies.size(), 1u);
  // (16384 / 2 - 4096) bytes of 16-byte samples.
  EXPECT_EQ(replies[0].samples.size(), 256u);
  EXPECT_EQ(replies[0].maximum, 0xFFFFFFFFu);
  // The cap drops samples from the end: minutes 0 to 255 stay, counted from the start asked for.
  EXPECT_EQ(replies[0].samples.back().second, 255);
}

TEST_F(RemoteTrendHistoryConcurrency, FileNamesAreTakenFromTheProjectAndConfinedToIt) {
  ASSERT_TRUE(StartRemote());
  ServerStopper stopper(*this);
  const std::string relative = "Hst/" + Utf16ToUtf8(DayFileName());
  const std::string outside = (projectFolder().parent_path() / "outside.hst").string();
  // The outside file exists and holds the same tag, so the missing replies come from the refusal
  // and not from a file that could not be read.
  ASSERT_TRUE(test::AppendDayFileV2(outside, {u"Level"}, {{Hour(1), {99}}}));
  LoopbackClient clients[2];
  // The same asks run once for a client with 8-bit text and once for one with wide text, each on
  // its own connection.
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide);
    LoopbackClient& client = clients[wide ? 1 : 0];
    ASSERT_NE(JoinAs(client, wide), nullptr);
    // Requests 2 to 4 leave the folder by an absolute path, by "../" and by "../" behind an
    // existing subfolder. Request 5 is absolute too but lies inside, so it is answered and ends
    // the reading.
    const std::vector<TrendReply> replies =
        Ask(client, {Req(1, Hour(2), 1, relative),
                     Req(2, Hour(2), 3, outside),
                     Req(3, Hour(2), 3, "../outside.hst"),
                     Req(4, Hour(2), 3, "Hst/../../outside.hst"),
                     Req(5, Hour(2), 0, (projectFolder() / relative).string())});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(Values(replies[0]), (std::vector<double>{2, 3}));
    ASSERT_TRUE(replies[0].file);
    EXPECT_EQ(*replies[0].file, Utf8ToUtf16(relative));
    // The file name comes back in the client's own text width, while the tag stays 8-bit for both
    // clients.
    EXPECT_EQ(replies[0].fileWide, wide);
    EXPECT_FALSE(replies[0].tagWide);
    EXPECT_EQ(Values(replies[1]), (std::vector<double>{2}));
  }
  EXPECT_TRUE(LogHas("outside.hst\" of client 127.0.0.1 is refused: it does not lie inside the project folder"));
}

// The text form of protocol 1.
class RemoteTrendTextConcurrency : public RemoteTrendHistoryConcurrency {
 protected:
  // Greets as kind '1' and then names protocol 1. The loopback client's own mode is switched only
  // after the protocol has been sent.
  CClientSocket* JoinText(LoopbackClient& client) {
    CClientSocket* socket = Greeted(client, '1');
    if (socket == nullptr || !SendProtocol(client, socket, "1")) return nullptr;
    client.Modes().protocolVersion = 1;
    return socket;
  }
  // A time in text form is the high and the low 32 bits as two decimal numbers with a dot between
  // them, not a decimal fraction.
  static std::u16string Time(FileTime time) {
    return Utf8ToUtf16(std::to_string(time.HighDateTime()) + "." + std::to_string(time.LowDateTime()));
  }
  // The fields of each answer, in order.
  std::vector<std::vector<std::u16string>> AskText(LoopbackClient& client, const std::vector<std::u16string>& texts) {
    for (const std::u16string& text : texts) EXPECT_TRUE(SendText(client, 'T', text));
    std::vector<std::vector<std::u16string>> replies;
    // Takes the number between the leading 'G' and the first tab: in "G5\t7..." the tab is at
    // index 2, so one character, "5", is taken.
    const std::u16string lastId = texts.back().substr(1, texts.back().find(u'\t') - 1);
    for (const LoopbackFrame& frame : ReadUntil(client, 'T', [&](const LoopbackFrame& f) {
           // The tab is part of the match, so an id of 1 does not also match a reply that starts
           // with "G10".
           return TextOf(client, f).starts_with(u"G" + lastId + u"\t");
         })) {
      std::vector<std::u16string> fields;
      const std::u16string whole = TextOf(client, frame);
      std::u16string_view text = whole;
      // Cuts at each tab; what remains after the last one becomes the final field, even when it is
      // empty.
      for (std::size_t tab = text.find(u'\t'); tab != std::u16string_view::npos; tab = text.find(u'\t')) {
        fields.emplace_back(text.substr(0, tab));
        text.remove_prefix(tab + 1);
      }
      fields.emplace_back(text);
      replies.push_back(std::move(fields));
    }
    return replies;
  }
  // Without a file the flag is 0 and a carriage return fills the file's field, so the number of
  // fields stays the same. The client's bias is the last field.
  static std::u16string Request(int id, FileTime start, int maximum, int clientBias, std::u16string_view file = {}) {
    return FormatWide(u"G%d\t7\t1.2\t3.4\tLevel\t%s\t0\t0.5\t%d\t%d\t%s\t0.0\t%d\n", id, Time(start), maximum,
                      file.empty() ? 0 : 1, file.empty() ? std::u16string_view(u"\r") : file, clientBias);
  }
};

// The start moves by the server bias minus the client bias, in minutes. With a server bias of 0, a
// client bias of 60 moves 05:00 to 04:00 and one of -120 moves it to 07:00.
TEST_F(RemoteTrendTextConcurrency, TheStartMovesByTheBiasDifferenceAndTheAnswerEchoesIt) {
  ASSERT_TRUE(StartRemote());
  ServerStopper stopper(*this);
  LoopbackClient client;
  ASSERT_NE(JoinText(client), nullptr);
  const std::u16string relative = u"Hst/" + DayFileName();
  const auto replies = AskText(client, {Request(1, Hour(5), 1, 0), Request(2, Hour(5), 1, 60),
                                        Request(3, Hour(5), 0, 0, relative), Request(4, Hour(5), 0, 0, u"../x.hst"),
                                        Request(5, Hour(5), 0, -120)});
  // Request 4 is refused, so replies[3] is the answer to request 5.
  ASSERT_EQ(replies.size(), 4u);
  const std::vector<std::u16string>& same = replies[0];
  // Fourteen fields come before the samples and each sample takes two, time and value: 14 + 2 * 2
  // = 18.
  ASSERT_EQ(same.size(), 18u);
  EXPECT_EQ(same[0], u"G1");
  EXPECT_EQ(same[2], u"1.2");
  EXPECT_EQ(same[4], u"Level");
  EXPECT_EQ(same[5], Time(Hour(5)));
  EXPECT_EQ(same[7], u"0.500000");
  // The sample count follows the echoed maximum, so the fields after it stand one place later than
  // in the request.
  EXPECT_EQ(same[9], u"2");
  EXPECT_EQ(same[13], u"0");
  EXPECT_EQ(same[14], Time(Hour(5)));
  EXPECT_EQ(same[15], u"5.000000");
  EXPECT_EQ(same[17], u"6.000000");
  // A client one hour further west: its start is an hour earlier here.
  EXPECT_EQ(replies[1][5], Time(Hour(5)));
  EXPECT_EQ(replies[1][15], u"4.000000");
  // The relative name is the project's file; "../" gets no answer.
  EXPECT_EQ(replies[2][11], relative);
  EXPECT_EQ(replies[2][15], u"5.000000");
  EXPECT_EQ(replies[3][0], u"G5");
  EXPECT_EQ(replies[3][15], u"7.000000");
}

TEST_F(RemoteTrendHistoryConcurrency, GroupFormatsAnswerGroupsThenFormats) {
  ASSERT_TRUE(StartRemote());
  ServerStopper stopper(*this);
  LoopbackClient client;
  ASSERT_NE(JoinAs(client, false), nullptr);
  ClientPayload request;
  request.U16(0).U64(0x0102030405060708ULL).U32(3);
  for (const char* name : {"Level", "Temp", "Nothing"}) request.U16(0).Str(name);
  ClientPayload cut;
  // This request claims 0x7FFFFFFF names but holds one. It is sent first, so the other request's
  // number in the first reply shows that it was dropped without an answer.
  cut.U16(0).U64(9).U32(0x7FFFFFFF).U16(0).Str("Level");
  ASSERT_TRUE(client.SendFrame('6', cut.Get()));
  ASSERT_TRUE(client.SendFrame('6', request.Get()));
  const std::vector<LoopbackFrame> frames = ReadUntil(client, '6', [](const LoopbackFrame&) { return true; });
  PayloadReader in(frames.at(0).payload);
  EXPECT_EQ(in.U16(), 1);
  EXPECT_EQ(in.U64(), 0x0102030405060708ULL);
  ASSERT_EQ(in.U32(), 3u);
  // The groups of all three names come first, then their formats in the same order. Temp, which
  // has no group, and the unknown name both give 0 instead of being left out.
  EXPECT_EQ(in.U32(), 3u);
  EXPECT_EQ(in.U32(), 0u);
  EXPECT_EQ(in.U32(), 0u);
  EXPECT_EQ(in.U32(), static_cast<std::uint32_t>(TRGetGroupFormat(2)));
  EXPECT_EQ(in.U32(), 0u);
  EXPECT_EQ(in.U32(), 0u);
  EXPECT_TRUE(in.AtEnd());
  // Fixes the format as a number, so the comparison above cannot pass on a failed lookup.
  EXPECT_EQ(TRGetGroupFormat(2), 3);
}

TEST(ServerTimeZoneBiasTest, FollowsTheClockAcrossADaylightChange) {
  ScopedTimeZone zone(TimeZoneFixture::kCentralEurope);
  const struct {
    FileTime now;
    // Central Europe changes its clocks at 01:00 UTC, so each pair of cases lies one minute apart
    // on the two sides of a change. UTC+1 gives -60 and summer time, UTC+2, gives -120.
    std::int32_t bias;
  } cases[] = {{At(2024, 3, 31, 0, 59), -60}, {At(2024, 3, 31, 1, 0), -120}, {At(2024, 10, 27, 0, 59), -120},
               {At(2024, 10, 27, 1, 0), -60}, {At(2024, 7, 1), -120}};
  for (const auto& entry : cases) {
    ManualClock clock(0, *FileTimeToTimePoint(entry.now));
    ScopedClock scope(clock);
    EXPECT_EQ(ServerTimeZoneBias(), entry.bias) << entry.now.ticks;
  }
}

}  // namespace
}  // namespace zorvik
