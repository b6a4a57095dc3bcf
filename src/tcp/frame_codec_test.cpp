/*
 * Checks that frames are built byte for byte as the tables spell them out and that the reader gets
 * command, payload and counter back. A protocol 2 frame is STX, '0', a four-byte length, a padding
 * count, a two-byte counter, command, payload and ETX, numbers low byte first; protocol 1 has just
 * STX, command, payload and ETX. The table cases run through Built and ReadAll, and the single
 * tests cover counter, text, scrambling, drops and the size limit. A WireState carries the counter
 * from one build to the next, so the order of builds on one state matters.
 */
#include "tcp/frame_codec.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "testing/captured_log.h"
#include "testing/test_files.h"

namespace zorvik {
namespace {

using test::Bytes;
using test::Concat;

Bytes Repeat(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }

// Copies out as many bytes as BuildFrame reports, so a refused frame (length 0) comes back empty.
// The state is taken by reference because a protocol 2 build moves its counter on.
Bytes Built(WireState& state, std::uint8_t command, const Bytes& payload) {
  CByteBuffer buffer;
  const std::uint32_t length = BuildFrame(state, command, payload, buffer);
  return Bytes(buffer.GetData(), buffer.GetData() + length);
}

WireModes Modes(std::uint16_t protocol, bool scrambled) {
  WireModes modes;
  modes.protocolVersion = protocol;
  modes.scrambled = scrambled;
  // Without the delimiters the reader hands on command and payload alone, which is what the
  // expected frames hold.
  modes.keepDelimiters = false;
  return modes;
}

struct ReadFrame {
  Bytes frame;
  std::uint16_t counter = 0;
};

// Every frame the bytes complete, fed in pieces of `piece` bytes (0: all at once).
std::vector<ReadFrame> ReadAll(const Bytes& bytes, const WireModes& modes, std::size_t piece = 0) {
  // One reader serves the whole stream, so a frame cut between two pieces has to survive from one
  // Feed call to the next.
  FrameReader reader(1 << 20);
  std::vector<ReadFrame> frames;
  const std::size_t step = piece == 0 ? bytes.size() : piece;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    std::span<const std::uint8_t> chunk(bytes.data() + at, std::min(step, bytes.size() - at));
    // A call may stop at the end of a frame with bytes left over; the rest of the piece is fed
    // again until it is used up.
    while (!chunk.empty()) {
      const FrameReader::FeedResult result = reader.Feed(chunk, modes);
      chunk = chunk.subspan(result.consumed);
      if (result.status == FrameStatus::Complete) {
        const auto frame = reader.FrameBytes();
        // Frame and counter are taken before the next Feed call, because the same reader then goes
        // on to the following frame.
        frames.push_back({Bytes(frame.begin(), frame.end()), reader.ReceivedCounter()});
        // The four zeros behind the frame terminate a text payload in both text forms.
        const std::uint8_t* after = reader.Frame().GetData() + frame.size();
        EXPECT_EQ(Bytes(after, after + 4), Bytes(4, 0));
      }
    }
  }
  return frames;
}

struct FrameCase {
  const char* name;
  WireModes modes;
  // The counter before the build. It is raised first and then written, so a start of 0x1233 puts
  // 0x1234 on the wire as 34 12.
  std::uint16_t counterStart;
  std::uint8_t command;
  Bytes payload;
  Bytes wire;   // the frame as it leaves
  Bytes frame;  // command and payload as the receiver hands them on
  std::uint16_t counter;
};

// Scrambled bytes are written out: each is complemented and has its halves swapped
// (00 -> FF, 01 -> EF, 02 -> DF, 03 -> CF, CF -> 03, 34 -> BC, 12 -> DE, 'A' -> EB, 'B' -> DB,
// 'a' -> E9).
const std::vector<FrameCase> kFrameCases = {
    {"EmptyProtocol2", Modes(2, false), 0x1233, 'A', {},
     {0x02, '0', 0x03, 0, 0, 0, 0x00, 0x34, 0x12, 'A', 0x03}, {'A'}, 0x1234},
    {"Protocol2WithEtxInPayload", Modes(2, false), 0x1233, 'A', {'x', 0x03, 'y'},
     {0x02, '0', 0x06, 0, 0, 0, 0x00, 0x34, 0x12, 'A', 'x', 0x03, 'y', 0x03}, {'A', 'x', 0x03, 'y'}, 0x1234},
    {"ScrambledProtocol2FivePayloadBytes", Modes(2, true), 0x1233, 'A', {0x00, 0x01, 0x02, 0x03, 0xCF},
     Concat({{0x02, '0', 16, 0, 0, 0, 8, 0xBC, 0xDE, 0xEB, 0xFF, 0xEF, 0xDF, 0xCF, 0x03}, Repeat(0xFF, 8), {0x03}}),
     {'A', 0x00, 0x01, 0x02, 0x03, 0xCF}, 0x1234},
    {"Protocol1", Modes(1, false), 0x1233, 'B', {'h', 'i'}, {0x02, 'B', 'h', 'i', 0x03}, {'B', 'h', 'i'}, 0},
    {"ScrambledProtocol1TwentyPayloadBytesKeepsItsPadding", Modes(1, true), 0x1233, 'B', Repeat('a', 20),
     Concat({{0x02, 0xDB}, Repeat(0xE9, 20), Repeat(0xFF, 11), {0x03}}),
     Concat({{'B'}, Repeat('a', 20), Repeat(0, 11)}), 0},
    {"CounterWrapsAfter65535", Modes(2, false), 0xFFFE, 'C', {},
     {0x02, '0', 0x03, 0, 0, 0, 0x00, 0xFF, 0xFF, 'C', 0x03}, {'C'}, 0xFFFF},
};

class FrameVectors : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameVectors, BuiltByteExactAndReadBackWholeBytewiseAndInPairs) {
  const FrameCase& c = GetParam();
  WireState state;
  // Assigns just the modes part of the state and leaves sendCounter alone.
  static_cast<WireModes&>(state) = c.modes;
  state.sendCounter = c.counterStart;
  const Bytes wire = Built(state, c.command, c.payload);
  EXPECT_EQ(wire, c.wire);
  if (c.modes.protocolVersion >= 2) {
    // The length counts counter, command, payload and padding. With no payload that is 2 + 1 = 3,
    // and the frame has 11 bytes, so 8 lie outside the count. Reading the low length byte is
    // enough for frames this short.
    EXPECT_EQ(wire.size(), c.wire[2] + kProtocol2Overhead);
  }

  // Seven bytes split a protocol 2 frame right behind its padding count, before the counter;
  // single bytes split it everywhere, also inside the length.
  for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    const std::vector<ReadFrame> frames = ReadAll(c.wire, c.modes, piece);
    ASSERT_EQ(frames.size(), 1u) << "piece " << piece;
    EXPECT_EQ(frames[0].frame, c.frame);
    EXPECT_EQ(frames[0].counter, c.counter);
  }
  // Noise before STX is skipped; two frames in one read are both handed on.
  const std::vector<ReadFrame> two = ReadAll(Concat({{'z', 0x03, 0x10}, c.wire, c.wire}), c.modes);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].frame, c.frame);
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameVectors, ::testing::ValuesIn(kFrameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Starting from 65534, the three builds carry 65535, 0 and 1. The counter stands at offsets 7 and
// 8, behind STX, '0', the four length bytes and the padding count.
TEST(FrameCodec, CounterRunsFromTheStartValueAndWraps) {
  WireState state = {Modes(2, false), 65534};
  const Bytes first = Built(state, 'x', {});
  const Bytes second = Built(state, 'x', {});
  const Bytes third = Built(state, 'x', {});
  EXPECT_EQ(Bytes(first.begin() + 7, first.begin() + 9), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(Bytes(second.begin() + 7, second.begin() + 9), (Bytes{0x00, 0x00}));
  EXPECT_EQ(Bytes(third.begin() + 7, third.begin() + 9), (Bytes{0x01, 0x00}));
  // Protocol 1 carries no counter and takes none.
  static_cast<WireModes&>(state) = Modes(1, false);
  Built(state, 'x', {});
  EXPECT_EQ(state.sendCounter, 1);
}

TEST(FrameCodec, StreamsFromOtherWriters) {
  struct Case {
    const char* name;
    WireModes modes;
    Bytes stream;
    Bytes frame;
    std::uint16_t counter;
  };
  // In the first stream the reader stops at the first ETX, and the bytes after it hold no STX to
  // start another frame. In the last one the length 4 is no multiple of 16, so 'Z' and 'q' come
  // through as sent although the modes say scrambled.
  const std::vector<Case> cases = {
      {"Protocol1IsCutAtEtxInItsPayload", Modes(1, false), {0x02, 'B', 'x', 0x03, 'y', 0x03}, {'B', 'x'}, 0},
      // Length 3 with bytes between the command and ETX: they are read up to ETX.
      {"AnnouncedLengthThreeEndsTheBodyAfterTheCommand", Modes(2, false),
       {0x02, '0', 3, 0, 0, 0, 0, 0x05, 0x00, 'Q', 'r', 0x03}, {'Q', 'r'}, 5},
      {"ScrambledProtocol2OfAnotherLengthIsHandedOnUntransformed", Modes(2, true),
       {0x02, '0', 4, 0, 0, 0, 0, 0x09, 0x00, 'Z', 'q', 0x03}, {'Z', 'q'}, 9},
  };
  for (const Case& c : cases) {
    const std::vector<ReadFrame> frames = ReadAll(c.stream, c.modes);
    ASSERT_FALSE(frames.empty()) << c.name;
    EXPECT_EQ(frames[0].frame, c.frame) << c.name;
    EXPECT_EQ(frames[0].counter, c.counter) << c.name;
  }
}

TEST(FrameCodec, GreetingIsReadWithItsDelimitersWhileTheyAreKept) {
  // The modes are left at their defaults instead of coming from Modes(), which turns the
  // delimiters off. The frame must therefore equal the whole stream, STX and ETX included.
  WireModes modes;
  const Bytes greeting = {0x02, '1', 0x10, '1', 0x10, '8', 0x10, '1', 0x10, '1', 0x03};
  const std::vector<ReadFrame> frames = ReadAll(greeting, modes);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].frame, greeting);
}

// Complementing a byte and swapping its halves twice gives the byte back, so scrambling and
// unscrambling cancel out. Both return 1 for a block they transform and 0 for a length they
// refuse; zero is refused too.
TEST(FrameCodec, ScramblingIsItsOwnInverseOnMultiplesOfSixteenOnly) {
  Bytes block(32);
  std::iota(block.begin(), block.end(), 0);
  const Bytes original = block;
  EXPECT_EQ(ScrambleBlock(block.data(), block.size()), 1);
  EXPECT_NE(block, original);
  EXPECT_EQ(UnscrambleBlock(block.data(), block.size()), 1);
  EXPECT_EQ(block, original);
  for (const std::size_t length : {0, 1, 15, 17, 31}) {
    EXPECT_EQ(ScrambleBlock(block.data(), length), 0) << length;
    EXPECT_EQ(UnscrambleBlock(block.data(), length), 0) << length;
  }
  EXPECT_EQ(block, original);
}

TEST(FrameCodec, TextFramesCarryWindows1252OrUtf16) {
  WireState state = {Modes(2, false), 0};
  const Bytes narrow = Built(state, 'T', {});
  CByteBuffer buffer;
  std::uint32_t length = BuildTextFrame(state, 'T', u"\u00e9\u20ac", buffer);
  // Offset 10 is the first payload byte, behind nine header bytes and the command. The euro sign
  // is the single byte 80 in Windows-1252 and AC 20 in UTF-16, low byte first.
  EXPECT_EQ(Bytes(buffer.GetData() + 10, buffer.GetData() + length), (Bytes{0xE9, 0x80, 0x03}));
  state.wide = true;
  length = BuildTextFrame(state, 'T', u"\u00e9\u20ac", buffer);
  EXPECT_EQ(Bytes(buffer.GetData() + 10, buffer.GetData() + length), (Bytes{0xE9, 0x00, 0xAC, 0x20, 0x03}));
  length = BuildTextFrame(state, 'T', nullptr, buffer);
  // A null text gives a frame as long as one with an empty payload, even in wide mode: no
  // terminator is sent.
  EXPECT_EQ(length, narrow.size());
}

// Protocol 1 has no length, so its reader takes the first ETX as the end. A body byte that
// scrambles to ETX would cut the frame short, and the build returns 0 with an empty buffer
// instead.
TEST(FrameCodec, ScrambledProtocol1BodyHoldingEtxIsNeverSent) {
  test::CapturedLog log;
  WireState state = {Modes(1, true), 7};
  CByteBuffer buffer;
  const Bytes payload = {'o', 'k', 0xCF};  // 0xCF scrambles to ETX
  EXPECT_EQ(BuildFrame(state, 'B', payload, buffer), 0u);
  EXPECT_EQ(buffer.GetLength(), 0u);
  EXPECT_TRUE(log.Contains(u"holds ETX"));
  // Protocol 2 reads by length: the same payload travels.
  state.protocolVersion = 2;
  EXPECT_GT(BuildFrame(state, 'B', payload, buffer), 0u);
}

TEST(FrameCodec, ScrambledProtocol1BodyOfAnotherLengthIsDroppedAndLoggedOncePerBurst) {
  test::CapturedLog log;
  FrameReader reader(1024);
  const WireModes modes = Modes(1, true);
  // Command and one payload byte make a body of 2, which is no multiple of 16; the sound frame has
  // 1 + 20 + 11 = 32.
  const Bytes odd = {0x02, 0xDB, 0xE9, 0x03};
  const Bytes sound = Concat({{0x02, 0xDB}, Repeat(0xE9, 20), Repeat(0xFF, 11), {0x03}});
  const Bytes stream = Concat({odd, odd, sound, odd});
  std::vector<FrameStatus> statuses;
  // Feed returns at the end of each of the four frames, dropped or complete, so the statuses line
  // up with the stream.
  for (std::span<const std::uint8_t> rest(stream); !rest.empty();) {
    const auto result = reader.Feed(rest, modes);
    rest = rest.subspan(result.consumed);
    statuses.push_back(result.status);
  }
  EXPECT_EQ(statuses, (std::vector<FrameStatus>{FrameStatus::Dropped, FrameStatus::Dropped, FrameStatus::Complete,
                                                FrameStatus::Dropped}));
  EXPECT_EQ(reader.Dropped(), 3u);
  std::size_t lines = 0;
  for (const auto& line : log.Lines()) lines += line.find(u"is dropped") != std::u16string::npos;
  // Three frames are dropped but two lines logged: the second drop follows the first directly and
  // stays silent, while the complete frame ends the burst and lets the last drop be logged again.
  EXPECT_EQ(lines, 2u);
}

TEST(FrameCodec, FramesBeyondTheLimitEndAsOversize) {
  struct Case {
    const char* name;
    WireModes modes;
    Bytes stream;
    std::size_t endsAt;  // bytes consumed when the reader gives up
  };
  // With a limit of 32, a length of 33 is refused once its four bytes are in, at byte 6. Protocol
  // 1 gives up at the 33rd body byte, 1 + 33 = 34. The unended protocol 2 body has seven bytes
  // ahead of it, 7 + 33 = 40.
  const std::vector<Case> cases = {
      {"Protocol2LengthOneAboveTheLimit", Modes(2, false), {0x02, '0', 33, 0, 0, 0, 0, 1, 2, 3}, 6},
      {"Protocol2HugeLength", Modes(2, false), {0x02, '0', 0xFF, 0xFF, 0xFF, 0xFF}, 6},
      {"Protocol1WithoutEtx", Modes(1, false), Concat({{0x02}, Repeat('a', 40)}), 34},
      {"Protocol2BodyNeverEnded", Modes(2, false), Concat({{0x02, '0', 3, 0, 0, 0, 0}, Repeat('a', 40)}), 40},
  };
  for (const Case& c : cases) {
    test::CapturedLog log;
    FrameReader reader(32);
    const auto result = reader.Feed(c.stream, c.modes);
    EXPECT_EQ(result.status, FrameStatus::Oversize) << c.name;
    EXPECT_EQ(result.consumed, c.endsAt) << c.name;
    EXPECT_LE(reader.Frame().GetLength(), 32u) << c.name;
    EXPECT_TRUE(log.Contains(u"MaxFrameSize")) << c.name;
  }
  // A frame of exactly the limit is read.
  WireState state = {Modes(2, false), 0};
  FrameReader reader(32);
  // 29 payload bytes, the command and the two counter bytes make a length of exactly 32.
  const Bytes wire = Built(state, 'L', Repeat('p', 29));
  EXPECT_EQ(reader.Feed(wire, state).status, FrameStatus::Complete);
}

}  // namespace
}  // namespace zorvik
