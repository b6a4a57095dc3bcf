// Request-mode frames of our TCP client and the reading of their answers.
#include "tcp/tcp_client_request_mode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tcp/frame_codec.h"
#include "tcp/tcp_client_fixture.h"

namespace zorvik {
namespace {

// Turns the readable form into frame bytes: '|' to DLE, '<' to STX, '>' to ETX.
std::string Dle(std::string text) {
  for (char& c : text) {
    if (c == '|') c = static_cast<char>(kDle);
    if (c == '<') c = static_cast<char>(kStx);
    if (c == '>') c = static_cast<char>(kEtx);
  }
  return text;
}

using test::TextBytes;

TEST(TcpClientRequestModeTest, FramesCarryTheirNumberUpperCaseNamesAndASpaceForAnUnknownRow) {
  // After frame number 2 come the fixed fields 1, 3, 1, then sheet 0 and the count of three names.
  EXPECT_EQ(GroupRegistrationFrame(2, 0, {u"r1", u" ", u"ra"}), Dle("<2|1|3|1|0|3|R1| |RA>"));
  // The literal is split before "e" because a hex escape would otherwise take that letter in as
  // another digit.
  EXPECT_EQ(ValueRequestFrame(9, u"rs", u"Grüße"), Dle("<9|1|2|1|RS|Gr\xFC\xDF" "e>"));
  EXPECT_EQ(GroupReleaseFrame(32000, 4), Dle("<32000|1|4|1|4>"));
}

TEST(TcpClientRequestModeTest, NumbersRunFromTwoTo32000AndStartAgain) {
  RequestCounter counter;
  EXPECT_EQ(counter.Take(), 2);
  // Takes 3 to 31999, which are 31997 numbers, so the next one is the last before the wrap.
  for (int i = 0; i < 31997; ++i) counter.Take();
  EXPECT_EQ(counter.Take(), 32000);
  EXPECT_EQ(counter.Take(), 2);
}

TEST(TcpClientRequestModeTest, AnswersAreReadItemByItemAndFaultsKeepWhatCameBefore) {
  std::vector<RequestAnswerItem> items;
  EXPECT_EQ(ParseRequestAnswer(TextBytes("3|2|0|1|12.5|7|3|last one"), 3, items), RequestAnswerFault::None);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].row, 1);
  EXPECT_EQ(items[0].value, u"12.5");
  EXPECT_EQ(items[1].status, 7);
  EXPECT_EQ(items[1].value, u"last one");
  // Group 4 does not match sheet 3, and the two items read before are gone.
  EXPECT_EQ(ParseRequestAnswer(TextBytes("4|1|0|1|x"), 3, items), RequestAnswerFault::WrongGroup);
  EXPECT_TRUE(items.empty());
  // The second item ends after its status "0" with no DLE, so only the first is kept.
  EXPECT_EQ(ParseRequestAnswer(TextBytes("3|2|0|1|a|0"), 3, items), RequestAnswerFault::MissingDle);
  EXPECT_EQ(items.size(), 1u);
  EXPECT_EQ(ParseRequestAnswer(TextBytes("3"), 3, items), RequestAnswerFault::MissingDle);
}

}  // namespace
}  // namespace zorvik
