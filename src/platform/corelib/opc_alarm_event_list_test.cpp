/*
 * Exercises the event list through its public AL functions: walking by token, changing an entry in
 * place, and refusing adds when full. The tests share the one process-wide list, so the fixture
 * empties it after each test. Tokens and the drop count carry on from test to test, which is why
 * the expectations use returned positions and differences.
 */
#include "platform/corelib/opc_alarm_event_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/captured_log.h"

namespace zorvik {
namespace {

class OpcAlarmEventListTest : public ::testing::Test {
 protected:
  void TearDown() override { ALClearOPCAlarmEventList(); }

  static int Add(const char16_t* text) {
    OpcAlarmEventRecord event;
    std::u16string copy(text);
    event.Text2 = copy.data();
    return ALAddOPCAlarmEvent(event);  // the list copies the text: `copy` may go
  }
  static std::u16string TextAt(int position) {
    // The preset value survives when the reader is not called, which is how a missing entry shows.
    std::u16string text = u"(none)";
    ALGetAtOPCAlarmEvent(position, [&](const OpcAlarmEventRecord& event) { text = event.Text2; });
    return text;
  }
};

TEST_F(OpcAlarmEventListTest, PositionsAreTokensThatWalkTheListInOrder) {
  const int a = Add(u"a");
  const int b = Add(u"b");
  const int c = Add(u"c");
  EXPECT_EQ(ALGetHeadPositionOPCAlarmEvent(), a);
  std::vector<std::u16string> walked;
  // No increment is needed: each call moves position on and sets it to 0 after the last entry.
  for (int position = ALGetHeadPositionOPCAlarmEvent(); position != 0;)
    ALGetNextOPCAlarmEvent(position, [&](const OpcAlarmEventRecord& event) { walked.emplace_back(event.Text2); });
  EXPECT_EQ(walked, (std::vector<std::u16string>{u"a", u"b", u"c"}));

  EXPECT_EQ(ALRemoveOPCAlarmEvent(b), 1);
  EXPECT_EQ(ALRemoveOPCAlarmEvent(b), 0);
  EXPECT_EQ(TextAt(b), u"(none)");
  int position = a;
  ASSERT_EQ(ALGetNextOPCAlarmEvent(position, [](const OpcAlarmEventRecord&) {}), 1);
  EXPECT_EQ(position, c) << "the walk steps over the removed entry";
  const int d = Add(u"d");
  EXPECT_NE(d, b) << "a position is never handed out twice";
  // Far above any token these tests reach, so it stands for a position the list never handed out.
  int stray = 999999;
  EXPECT_EQ(ALGetNextOPCAlarmEvent(stray, [](const OpcAlarmEventRecord&) {}), 0);
  EXPECT_EQ(stray, 999999);
  // The entries a, c and d remain.
  EXPECT_EQ(ALGetCountOPCAlarmEvent(), 3);
  EXPECT_EQ(ALClearOPCAlarmEventList(), 3);
  EXPECT_EQ(ALGetHeadPositionOPCAlarmEvent(), 0);
}

TEST_F(OpcAlarmEventListTest, WritesReplaceTheEntrysOwnTexts) {
  const int a = Add(u"old");
  ASSERT_EQ(ALPutAtOPCAlarmEvent(a,
                                 [](OpcAlarmEventRecord& event) {
                                   OpcAlarmEventRecord fresh;
                                   std::u16string text = u"new";
                                   fresh.Text2 = text.data();
                                   // The record `fresh` only borrows the local string's buffer.
                                   // The deep copy frees "old" and gives the entry its own array,
                                   // which outlives this lambda.
                                   CopyOpcAlarmEvent(event, fresh);
                                 }),
            1);
  EXPECT_EQ(TextAt(a), u"new");
  // The token a + 1 would go to the next add, so it names nothing yet.
  EXPECT_EQ(ALPutAtOPCAlarmEvent(a + 1, [](OpcAlarmEventRecord&) { ADD_FAILURE() << "no such entry"; }), 0);
}

TEST_F(OpcAlarmEventListTest, AFullListRefusesAndLogsOncePerBurst) {
  test::CapturedLog log;
  for (int i = 0; i < kMaxOpcAlarmEvents; ++i) ASSERT_NE(Add(u"x"), 0);
  // The count runs for the whole process, so only the difference is checked.
  const std::uint64_t drops = ALGetDroppedOPCAlarmEvents();
  EXPECT_EQ(Add(u"y"), 0);
  EXPECT_EQ(Add(u"z"), 0);
  EXPECT_EQ(ALGetDroppedOPCAlarmEvents(), drops + 2);
  int lines = 0;
  for (const std::u16string& line : log.Lines()) lines += line.find(u"ALAddOPCAlarmEvent") != std::u16string::npos;
  EXPECT_EQ(lines, 1);
  ALRemoveOPCAlarmEvent(ALGetHeadPositionOPCAlarmEvent());
  EXPECT_NE(Add(u"w"), 0) << "room again";
}

}  // namespace
}  // namespace zorvik
