/*
 * Tests a queue of task messages that is walked by nodes, finds waiting messages equal to a new
 * one, and limits how many write states of one line may wait. The fixture takes its messages from
 * the pool that the buffer was given too. The tests add, find and remove them, then compare the
 * order, the counts and the run-time log. A pool message that was removed again or never added
 * goes back through FreeMessage; what still waits at the end is left to the buffer.
 */
#include "drivers/send_every_state_buffer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/corelib/corelib_test_fixture.h"
#include "platform/corelib/math_value.h"

namespace zorvik {
namespace {

constexpr int kTask = 3;

class SendEveryStateBufferTest : public CoreLibProjectTest {
 protected:
  void SetUp() override {
    CoreLibProjectTest::SetUp();
    // The reset is called on the class, not on buffer_: the warning comes once until it is reset,
    // so without this call the expected count of one would depend on the tests that ran before.
    CSendEveryStateBuffer::ResetOverflowWarning();
  }
  // How many lines of the run-time log contain `part`.
  std::size_t LogCount(const std::string& part) const {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(projectFolder() / "Log")) {
      const std::string text = ReadFileText(entry.path());
      // The search goes on one character after each hit, so this counts occurrences: a text that
      // stands twice in one line counts twice.
      for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    }
    return count;
  }

  TaskMessage* Message(std::uint32_t id, std::uint16_t wParam, std::intptr_t lParam, int priority = 999) {
    TaskMessage* message = pool_.Get();
    CVMakeMessageEx(*message, kTask, id, wParam, lParam, priority, 0, 0);
    return message;
  }
  // A send-every-state write of line `identity`, with its own heap record.
  TaskMessage* Write(std::uint32_t identity, std::int32_t value = 0) {
    // The record's address travels in lParam and no test deletes it: it goes with its message,
    // through FreeMessage or the buffer's destructor. Two messages must therefore not share a
    // record.
    auto* record = new WriteStateRecord;
    record->identity = identity;
    record->value.type = 1;
    record->value.value.integer = value;
    return Message(kWriteStateMessage, 0, reinterpret_cast<std::intptr_t>(record), 2);
  }
  std::vector<std::int32_t> WrittenValues() {
    std::vector<std::int32_t> values;
    // GetNext returns the message at the node and moves the node on, to null after the last one,
    // so the loop has no step of its own. It expects write states only, since the record is used
    // unchecked.
    for (auto* node = buffer_.GetHeadPosition(); node != nullptr;) {
      const TaskMessage* message = buffer_.GetNext(node);
      values.push_back(WriteStateOf(message->messageId, message->lParam)->value.value.integer);
    }
    return values;
  }

  // Must stand before buffer_: members are destroyed in reverse order, so the pool is still there
  // when the buffer goes.
  CSendEveryStateBuffer::MessagePool pool_{10};
  CSendEveryStateBuffer buffer_{&pool_, true, u"Test buffer"};
};

TEST_F(SendEveryStateBufferTest, OrderAndRemoval) {
  EXPECT_EQ(buffer_.GetHeadPosition(), nullptr);
  EXPECT_EQ(buffer_.GetCount(), 0);
  TaskMessage* a = Message(1024, 0, 0);
  TaskMessage* b = Message(1024, 1, 0);
  TaskMessage* c = Message(1024, 2, 0);
  auto* nodeA = buffer_.AddTail(a);
  buffer_.AddHead(b);
  // The order grows from a to b, a and then b, a, c.
  buffer_.InsertAfter(nodeA, c);
  auto* node = buffer_.GetHeadPosition();
  EXPECT_EQ(buffer_.GetNext(node), b);
  EXPECT_EQ(buffer_.GetNext(node), a);
  EXPECT_EQ(buffer_.GetNext(node), c);
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(buffer_.GetCount(), 3);
  // RemoveAt takes the message out without freeing it, so the test still owns a and hands it back
  // itself.
  EXPECT_EQ(buffer_.RemoveAt(nodeA), a);
  buffer_.FreeMessage(a);
  EXPECT_EQ(buffer_.Find(*b, false), buffer_.GetHeadPosition());
  EXPECT_EQ(buffer_.RemoveAt(nullptr), nullptr);
  EXPECT_EQ(buffer_.GetCount(), 2);
}

TEST_F(SendEveryStateBufferTest, EqualityOfMessages) {
  TaskMessage* waiting = Message(1026, 0, 0x10002, 2);
  waiting->sourceTask = 5;
  waiting->extra = 7;
  buffer_.AddTail(waiting);
  struct Case {
    const char* what;
    void (*change)(TaskMessage&);
    bool found, request;
  };
  // Find passes over the source and detail, while FindRequest needs both to agree as well. The row
  // with extra 0 still expects no request, because its source stays -1.
  const std::vector<Case> cases = {
      {"same", [](TaskMessage&) {}, true, false},
      {"same with source and detail", [](TaskMessage& m) { m.sourceTask = 5; }, true, true},
      {"other detail", [](TaskMessage& m) { m.sourceTask = 5; m.detail = 24; }, true, false},
      {"extra word 0 matches any", [](TaskMessage& m) { m.extra = 0; }, true, false},
      {"other extra word", [](TaskMessage& m) { m.extra = 8; }, false, false},
      {"other lParam", [](TaskMessage& m) { m.lParam = 0x10003; }, false, false},
      {"other wParam", [](TaskMessage& m) { m.wParam = 1; }, false, false},
      {"other priority", [](TaskMessage& m) { m.priority = 1; }, false, false},
      {"other target", [](TaskMessage& m) { m.targetTask = 4; }, false, false},
      {"other id", [](TaskMessage& m) { m.messageId = 1039; }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskMessage probe = *waiting;
    // The probe starts with a source other than the waiting message's 5, so each row that wants a
    // request match must set it back.
    probe.sourceTask = -1;
    probe.detail = 0;
    c.change(probe);
    EXPECT_EQ(buffer_.Find(probe, false) != nullptr, c.found);
    EXPECT_EQ(buffer_.FindRequest(probe) != nullptr, c.request);
  }
}

TEST_F(SendEveryStateBufferTest, WriteStatesAreFoundByTheirLine) {
  TaskMessage* first = Write(0x10002);
  buffer_.AddTail(first);
  TaskMessage* second = Write(0x10002);  // another record of the same line
  // The two messages carry different record addresses in lParam. With true the records' identity
  // decides, with false the address itself, so the same pair is equal once and different once.
  EXPECT_EQ(buffer_.Find(*second, true), buffer_.GetHeadPosition());
  EXPECT_EQ(buffer_.Find(*second, false), nullptr);
  TaskMessage* otherLine = Write(0x10003);
  EXPECT_EQ(buffer_.Find(*otherLine, true), nullptr);
  buffer_.FreeMessage(second);
  buffer_.FreeMessage(otherLine);
}

TEST_F(SendEveryStateBufferTest, TheEleventhWriteOfALineDropsTheSixOldest) {
  // The eleventh write triggers the drop: 1 to 6 go and five stay, 7 to 11.
  for (int value = 1; value <= 11; ++value) buffer_.AddTail(Write(0x10002, value));
  EXPECT_EQ(WrittenValues(), (std::vector<std::int32_t>{7, 8, 9, 10, 11}));
  EXPECT_EQ(buffer_.WriteCount(*buffer_.GetAt(buffer_.GetHeadPosition())), 5);
  EXPECT_EQ(LogCount("Warning: Buffer for send every state was exceeded (internal data: 0x10002)"), 1);
  EXPECT_EQ(LogCount("Test buffer: 6 older states of one line (0x10002) dropped"), 1);

  // Another line counts apart; taking one write lowers its own line only.
  buffer_.AddTail(Write(0x10003, 100));
  buffer_.FreeMessage(buffer_.RemoveAt(buffer_.GetHeadPosition()));
  EXPECT_EQ(buffer_.WriteCount(*buffer_.GetAt(buffer_.GetHeadPosition())), 4);
  EXPECT_EQ(buffer_.WriteCount(*buffer_.GetAt(buffer_.GetTailPosition())), 1);

  // Six more reach eleven again: no second warning, one more burst line.
  for (int value = 12; value <= 18; ++value) buffer_.AddTail(Write(0x10002, value));
  // Four writes waited, and 12 to 18 add seven, which makes eleven with the last. Then 8 to 13 go
  // and 14 to 18 stay; 100 was added before them and belongs to another line, so it now stands
  // first.
  EXPECT_EQ(WrittenValues(), (std::vector<std::int32_t>{100, 14, 15, 16, 17, 18}));
  EXPECT_EQ(LogCount("Warning: Buffer for send every state was exceeded"), 1);
  EXPECT_EQ(LogCount("older states of one line (0x10002) dropped"), 2);
  // The total runs over both bursts, 6 + 6.
  EXPECT_EQ(buffer_.DroppedWrites(), 12u);
}

TEST_F(SendEveryStateBufferTest, AddHeadDropsFromTheBack) {
  for (int value = 1; value <= 10; ++value) buffer_.AddTail(Write(0x10002, value));
  buffer_.AddHead(Write(0x10002, 0));
  // From the back: the six newest waiting go, the new one goes first.
  EXPECT_EQ(WrittenValues(), (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
}

TEST_F(SendEveryStateBufferTest, WithoutCountingEveryWriteStays) {
  // Without a pool the messages come from new, and with counting off twelve writes of one line
  // stay, one more than the number that sets off a drop above.
  CSendEveryStateBuffer inProgress(nullptr, false, u"In progress");
  for (int value = 0; value < 12; ++value) {
    auto* record = new WriteStateRecord;
    record->identity = 0x10002;
    auto* message = new TaskMessage;
    CVMakeMessageEx(*message, kTask, kWriteStateMessage, 0, reinterpret_cast<std::intptr_t>(record), 2, 0, 0);
    inProgress.AddTail(message);
  }
  EXPECT_EQ(inProgress.GetCount(), 12);
  // Its destructor frees the messages with new's delete and their records.
}

}  // namespace
}  // namespace zorvik
