/*
 * Checks how server bytes are cut into text frames, which fields a link answer yields, and how the
 * numbers of 'V' and 'E' frames are read. Input is written as readable text in which '<' stands
 * for STX, '|' for DLE and '>' for ETX, one byte each. A table drives the splitting tests; the
 * others walk local case lists or one read of several frames.
 */
#include "tcp/tcp_client_link_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tcp/frame_codec.h"
#include "tcp/tcp_client_fixture.h"

namespace zorvik {
namespace {

using Kind = ServerTextFrame::Kind;

using test::TextBytes;

struct SplitCase {
  const char* name;
  const char* data;
  // Includes the malformed frame that ended the read, as its last element.
  std::vector<Kind> kinds;
  // Stays 0 when a malformed frame ends the read: the bytes left unread behind it are not counted.
  std::size_t trailing;
};

class SplitServerText : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitServerText, FramesInOrderUntilAMalformedOne) {
  const std::vector<std::uint8_t> data = TextBytes(GetParam().data);
  const ServerTextFrames read = SplitServerTextFrames(data);
  std::vector<Kind> kinds;
  for (const ServerTextFrame& frame : read.frames) kinds.push_back(frame.kind);
  EXPECT_EQ(kinds, GetParam().kinds);
  EXPECT_EQ(read.trailing, GetParam().trailing);
}

// Without an ETX all 12 bytes are trailing; in "<1|1>xy" only the two behind the ETX are.
// "1234567890" fails because it has ten digits, one over the limit. The last argument makes each
// case's name part of the test name, so names must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitServerText,
    ::testing::Values(SplitCase{"LinkAnswer", "<1|1|2|2|0|0>", {Kind::LinkAnswer}, 0},
                      SplitCase{"NoEtx", "<1|1|2|2|0|0", {}, 12},
                      SplitCase{"BytesAfterTheLastEtx", "<1|1>xy", {Kind::LinkAnswer}, 2},
                      SplitCase{"TwoFrames", "<0|5|1|1|0|1|7><2|0>", {Kind::RequestAnswer, Kind::Error}, 0},
                      SplitCase{"SecondWithoutStxEndsTheRead", "<1|1>x><3|0>", {Kind::LinkAnswer, Kind::InvalidStart}, 0},
                      SplitCase{"NothingAfterStx", "<><1|1>", {Kind::InvalidNumber}, 0},
                      SplitCase{"NumberNotDecimal", "<x|1>", {Kind::InvalidNumber}, 0},
                      SplitCase{"NumberTooLong", "<1234567890|1>", {Kind::InvalidNumber}, 0},
                      SplitCase{"EmptyRead", "", {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty field with another behind it is present and reads as 0, as the width in "<1|1||3>"; an
// empty last field, as in "<1|1|2|>", counts as absent. Text that is not a number reads as 0, and
// a minus sign is accepted.
TEST(LinkAnswerFields, PresentFieldsOnlyAndHugeOnesReadAsZero) {
  const struct {
    const char* data;
    int linkId;
    std::optional<int> width, protocol, protection, acknowledges;
  } cases[] = {
      {"<1|1|2|2|0|0>", 1, 2, 2, 0, 0},
      {"<1|2>", 2, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"<1|1|2|>", 1, 2, std::nullopt, std::nullopt, std::nullopt},
      {"<1|1||3>", 1, 0, 3, std::nullopt, std::nullopt},
      {"<1|99999999999|2|2|2|1>", 0, 2, 2, 2, 1},
      {"<1|1|2|2|x|-3>", 1, 2, 2, 0, -3},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> data = TextBytes(c.data);
    const ServerTextFrames read = SplitServerTextFrames(data);
    // Stops the test here on a wrong count, since frames[0] is read next.
    ASSERT_EQ(read.frames.size(), 1u) << c.data;
    const LinkAnswer& link = read.frames[0].link;
    EXPECT_EQ(read.frames[0].kind, Kind::LinkAnswer) << c.data;
    EXPECT_EQ(link.linkId, c.linkId) << c.data;
    EXPECT_EQ(link.textWidth, c.width) << c.data;
    EXPECT_EQ(link.protocol, c.protocol) << c.data;
    EXPECT_EQ(link.protection, c.protection) << c.data;
    EXPECT_EQ(link.acknowledges, c.acknowledges) << c.data;
  }
}

TEST(ServerTextFrames, ErrorCodesAndTheRequestAnswerRest) {
  // Kept in a variable because `rest` is a span and owns no bytes; it is compared at the end of
  // the test.
  const std::vector<std::uint8_t> data = TextBytes("<7|12><0|0><0|5|3|1>");
  const ServerTextFrames read = SplitServerTextFrames(data);
  ASSERT_EQ(read.frames.size(), 3u);
  EXPECT_EQ(read.frames[0].kind, Kind::Error);
  EXPECT_EQ(read.frames[0].number, 7);
  EXPECT_EQ(read.frames[0].errorCode, 12);
  // Frame 0 is a request answer only when its first field is "5"; with "0" it is an error with
  // code 0.
  EXPECT_EQ(read.frames[1].kind, Kind::Error);
  EXPECT_EQ(read.frames[1].errorCode, 0);
  EXPECT_EQ(read.frames[2].kind, Kind::RequestAnswer);
  EXPECT_EQ(std::vector<std::uint8_t>(read.frames[2].rest.begin(), read.frames[2].rest.end()), TextBytes("3|1"));
}

// Bytes 1 and 2 give 1 * 256 + 2 = 258, and 0xFF counts as -1, so -256 + 16 = -240. "V25" starts
// at or above "0" and is read as decimal text.
TEST(ClientFrameNumbers, VersionInBothFormsAndTheErrorNumber) {
  const struct {
    std::vector<std::uint8_t> frame;
    int version;
  } versions[] = {{TextBytes("V25"), 25}, {TextBytes("V03"), 3},  {{'V', 0x01, 0x02}, 258},
                  {{'V', 0xFF, 0x10}, -240}, {{'V'}, 0}, {TextBytes("V7"), 7}};
  for (const auto& v : versions) EXPECT_EQ(ServerVersionOf(v.frame), v.version);
  EXPECT_EQ(ErrorMessageNumber(TextBytes("E1")), 1);
  EXPECT_EQ(ErrorMessageNumber(TextBytes("E2")), 2);
  EXPECT_EQ(ErrorMessageNumber(TextBytes("E")), std::nullopt);
}

}  // namespace
}  // namespace zorvik
