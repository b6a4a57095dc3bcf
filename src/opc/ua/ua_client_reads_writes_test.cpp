// The OPC UA client task's reads and writes against the recording test library: the values a
// write sends, bit items, the queued writes of a cycle, reads, and the write confirmations on
// the injectable clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opc/ua/ua_client_task_test_fixture.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/win/clock.h"

namespace zorvik::opcua {
namespace {

using Calls = std::vector<std::string>;

// The tests describe a worksheet, start the task on it, drive it by tag writes, data changes or
// direct calls, and compare the calls the recording library saw, the tags and the run log. Sheet
// has to come before Start, which loads the groups. Tests with several cases stop the task at the
// end of each pass, so the next one starts afresh, and clear the recorded calls where they compare
// them. The helpers here filter the WriteItems calls and build good-quality integer data changes.
class UaClientWritesTest : public UaClientTaskTest {
 protected:
  std::string TagList() const override { return std::string(kUaTestTags) + "Flag Boolean\r\nText String\r\n"; }
  // The WriteItems calls the library saw.
  Calls Writes() const {
    Calls writes;
    for (const std::string& call : uaLibrary_.Calls())
      if (call.starts_with("WriteItems")) writes.push_back(call);
    return writes;
  }
  static std::string Text(const VARIANT& value) { return Utf16ToUtf8(ValueText(value)); }
  // A data change of the library for group 0.
  static UaDataValue Int(std::int32_t number, std::uint64_t stamp = 0) {
    UaDataValue value;
    value.value.vt = VT_I4;
    value.value.lVal = number;
    value.quality = kQualityGood;
    value.timeStamp.ticks = stamp;
    return value;
  }
};

// Calls TagToDataValue for each row first, then sends the same rows through PerformWriteGroup, so
// the conversion and the request are both checked. The Value2 row alone has scaling numbers, and
// its 3.5 arrives as 5.
TEST_F(UaClientWritesTest, EachTagTypeBecomesItsVariantScaledTowardsTheServer) {
  UaSheetSpec sheet;
  sheet.rows = {{"Flag", "n0", "0", "0", "0", ""},
                {"Value1", "n1", "0", "0", "0", ""},
                {"Value2", "n2", "0", "2", "1", ""},
                {"Text", "n3", "0", "0", "0", ""}};
  Sheet(1, sheet);
  CVWriteInt(Key(u"Flag"), 1, -1);
  CVWriteInt(Key(u"Value1"), 42, -1);
  CVWriteDouble(Key(u"Value2"), 3.5, -1);
  // Quality 64 and a fixed stamp differ from what a plain write leaves, which shows that both are
  // taken from the tag and not made up at the write.
  CVWriteStringEx(Key(u"Text"), u"abc", 64, FileTime{0x01D0000000000000ULL}, -1);
  RecordingUaTask& task = Start();
  struct Case {
    int row;
    VARTYPE vt;
    std::string text;
    std::uint32_t quality;
  };
  const Case cases[] = {{0, VT_BOOL, Text([] {
                                       VARIANT on;
                                       on.vt = VT_BOOL;
                                       on.boolVal = kVariantTrue;
                                       return on;
                                     }()),
                         192},
                        {1, VT_I4, "42", 192},
                        {2, VT_R8, "5", 192},
                        {3, VT_BSTR, "abc", 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    UaDataValue value;
    ASSERT_TRUE(task.TagToDataValue(0, c.row, value));
    EXPECT_EQ(value.value.vt, c.vt);
    EXPECT_EQ(Text(value.value), c.text);
    EXPECT_EQ(value.quality, c.quality);
    EXPECT_EQ(value.timeStamp, CVGetTimeStamp(*task.GetGroupTagRef(0, kUaTagColumn, c.row)));
    VariantClear(&value.value);
  }
  task.PerformWriteGroup(0, 1);
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_TRUE(Writes().front().starts_with("WriteItems 0 64 1 0=")) << Writes().front();
  EXPECT_NE(Writes().front().find(" 1=42 2=5 3=abc"), std::string::npos) << Writes().front();
}

TEST_F(UaClientWritesTest, BitAddressingCutsANodeTextEndingInADotAndDigits) {
  struct Case {
    const char* addressing;
    std::string node;
    std::string added;
    std::int32_t bit;
  };
  // One row per outcome: a digit after the dot is cut off as the bit number, nothing or a letter
  // after it leaves the node whole, and with addressing off even a digit stays part of the node.
  const Case cases[] = {
      {"1", "ns=2;s=Word.3", "AddItem 0 0 [ns=2;s=Word] [] 1", 3},
      {"1", "ns=2;s=Word.", "AddItem 0 0 [ns=2;s=Word.] [] 1", -1},
      {"1", "ns=2;s=Word.b", "AddItem 0 0 [ns=2;s=Word.b] [] 1", -1},
      {"0", "ns=2;s=Word.3", "AddItem 0 0 [ns=2;s=Word.3] [] 1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node + " with bit addressing " + c.addressing);
    UaSheetSpec sheet;
    sheet.fields[26] = c.addressing;
    sheet.rows = {{"Value1", c.node, "0", "0", "0", ""}};
    Sheet(1, sheet);
    uaLibrary_.ClearCalls();
    RecordingUaTask& task = Start();
    EXPECT_TRUE(uaLibrary_.Called(c.added)) << ::testing::PrintToString(uaLibrary_.Calls());
    EXPECT_EQ(task.Group(0)->m_itemBits, std::vector<std::int32_t>{c.bit});
    Stop();
  }
}

// Follows the cached value through the calls: nothing cached, then 1 from the server, 9 with bit 3
// set, 1 with it cleared, 9 again, and at last 8 from the server. The second row has neither node
// nor name, so it only yields the log entry.
TEST_F(UaClientWritesTest, ABitWriteStartsFromTheLastValueAndNeedsOne) {
  UaSheetSpec sheet;
  sheet.fields[26] = "1";
  sheet.fields[7] = "1";
  sheet.rows = {{"Flag", "ns=2;s=Word.3", "0", "0", "0", ""}, {"Value1", "", "0", "0", "0", ""}};
  Sheet(1, sheet);
  RecordingUaTask& task = Start();
  EXPECT_TRUE(LogHas("Error: OPC UA Client: Failed to add item. Empty Name and Node ID (Group: 1 Line: 2)"))
      << RunLog();
  VARIANT out;
  VariantInit(&out);
  // The item was added but no data change has come yet, so there is no integer to put the bit
  // into.
  EXPECT_FALSE(task.SetBitInLastValue(0, 0, true, out));
  EXPECT_TRUE(LogHas("Tried to write to OPC item bit, but there is no value on the client local cache")) << RunLog();
  EXPECT_TRUE(LogHas("(Group: 0, Line: 0)")) << "counted from 0";

  UaDataValue server = Int(1);
  task.OnDataChange(0, 0, &server, 0);
  EXPECT_EQ(CVReadInt(Key(u"Flag")), 0) << "bit 3 of 1";
  ASSERT_TRUE(task.SetBitInLastValue(0, 0, true, out));
  EXPECT_EQ(out.lVal, 9);
  ASSERT_TRUE(task.SetBitInLastValue(0, 0, false, out));
  EXPECT_EQ(out.lVal, 1) << "from the 9 the first write left";
  ASSERT_TRUE(task.SetBitInLastValue(0, 0, true, out));
  EXPECT_EQ(task.Group(0)->m_lastValues[0].value.lVal, 9);
  server = Int(8);
  task.OnDataChange(0, 0, &server, 0);
  EXPECT_EQ(CVReadInt(Key(u"Flag")), 1) << "bit 3 of 8";
}

// Value1 is written twice before the task runs. Read at the write, the tag gives 6 both times;
// with captured values the request carries 5 and then 6. Either way row 0 appears twice, in the
// order of the changes.
TEST_F(UaClientWritesTest, QueuedWritesOfACycleGoInOneRequestInTheirOrder) {
  const auto post = [&](int row) {
    TaskMessage message;
    CVMakeMessage(message, task_->GetTaskId(), UM_UA_WRITE_ITEM, 0, row, 999, 0);
    ASSERT_EQ(CVGenerateMessage(message, -1), 1);
  };
  struct Case {
    bool driverAndOpc;
    double real;
    std::string sent;
  };
  const Case cases[] = {{false, 2.5, "WriteItems 0 64 1 0=6 0=6 1=2.5"}, {true, 3.5, "WriteItems 0 64 1 0=5 0=6 1=3.5"}};
  UaSheetSpec sheet;
  sheet.rows = {{"Value1", "n0", "0", "0", "0", ""}, {"Value2", "n1", "0", "0", "0", ""}};
  Sheet(1, sheet);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driverAndOpc ? "with DriverAndOPC: the values of the changes" : "the tags' values at the write");
    Setting(u"Options", u"DriverAndOPC", c.driverAndOpc ? u"1" : u"0");
    RecordingUaTask& task = Start();
    uaLibrary_.ClearCalls();
    CVWriteInt(Key(u"Value1"), 5, -1);
    CVWriteInt(Key(u"Value1"), 6, -1);
    CVWriteDouble(Key(u"Value2"), c.real, -1);
    // Row 7 does not exist in a sheet of two rows. It is logged as item 8, counted from 1, and
    // must not keep the three valid writes from going out.
    post(7);
    const FileTime before = GetSystemTimeAsFileTime();
    task.TaskMain();
    EXPECT_EQ(Writes(), Calls{c.sent});
    EXPECT_TRUE(LogHas("Error: OPC UA Client: Invalid item index. Group: 1 item:8")) << RunLog();
    if (c.driverAndOpc) {
      for (const UaDataValue& written : uaLibrary_.Written()) {
        EXPECT_EQ(written.quality, 192u);
        EXPECT_EQ(written.timeStamp.ticks % 10000000, 0u) << "whole seconds";
        // Cutting the stamp to whole seconds can put it up to one second before the time taken
        // above, hence the allowance of 10,000,000 ticks of 100 ns.
        EXPECT_GE(written.timeStamp.ticks + 10000000, before.ticks) << "UTC";
        EXPECT_LE(written.timeStamp.ticks, GetSystemTimeAsFileTime().ticks);
      }
    }
    Stop();
  }
}

// Fields 8 and 14 reach the library as the size limit 10 and the maximum age 250. Group index 3
// does not exist, so it leaves an error naming group 4 and no library call.
TEST_F(UaClientWritesTest, AReadGoesToTheCurrentConnectionWithTheGroupsLimits) {
  UaSheetSpec sheet;
  sheet.fields[8] = "10";
  sheet.fields[14] = "250";
  Sheet(1, sheet);
  RecordingUaTask& task = Start();
  uaLibrary_.ClearCalls();
  task.PerformReadGroup(0, 1);
  task.PerformReadGroup(3, 0);
  EXPECT_EQ(GroupCalls(), Calls{"ReadGroup 0 10 250 1"});
  EXPECT_TRUE(LogHas("OPC UA Client: Group 1 => Performing Read.")) << RunLog();
  EXPECT_TRUE(LogHas("Error: OPC UA Client: Invalid Read Group: 4")) << RunLog();
}

// Write confirmation on (field 25), subscribed, publish rate 100 ms: a write expects its data
// change within 100 + 2000 ms.
class UaClientConfirmationTest : public UaClientWritesTest {
 protected:
  void SetUp() override {
    UaClientWritesTest::SetUp();
    UaSheetSpec sheet;
    sheet.fields = {{1, "Plant"}, {4, "100"}, {7, "1"}, {15, "1"}, {25, "1"}};
    sheet.rows = {{"Value1", "n0", "0", "0", "0", ""}, {"Value2", "n1", "0", "0", "0", ""}};
    Sheet(1, sheet);
  }
  // A fixed stamp far from the current time, so a restored tag can be told from one stamped at the
  // write.
  static constexpr std::uint64_t kStamp = 0x01DA000000000000ULL;
};

// With one write the deadline lies 2100 ms after it. The clock moves 1000 ms, then 1099 to stand
// at 2099, where an unconfirmed write must still be pending, then 1001 more to 3100, where it must
// be gone. Only a row that had a server value before the write can be put back; the never valued
// one is dropped without a log entry.
TEST_F(UaClientConfirmationTest, AWriteThatNoDataChangeConfirmsPutsTheTagBack) {
  const std::string restored = "The OPC Client did not receive a data change after writing the tag value";
  struct Case {
    const char* what;
    std::uint32_t start;
    bool valued;        // the row had a value from the server before the write
    int writes;         // writes of row 0 before the deadline
    bool confirmed;     // a data change comes before the deadline
    bool restored;
  };
  // The wrap case starts 256 ms before the 32-bit millisecond count returns to 0, so its deadline
  // falls at 1844. A plain comparison of the two numbers would take it for already passed.
  const Case cases[] = {
      {"confirmed in time", 1000, true, 1, true, false},
      {"two writes, one confirmation", 1000, true, 2, true, false},
      {"never valued: dropped silently", 1000, false, 1, false, false},
      {"not confirmed: restored", 1000, true, 1, false, true},
      {"a deadline across the wrap", 0xFFFFFF00u, true, 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingUaTask& task = Start();
    {
      // Installed once the group stands: setting a group up waits on the clock.
      ManualClock clock(c.start);
      const ScopedClock installed(clock);
      if (c.valued) {
        UaDataValue server = Int(11, kStamp);
        task.OnDataChange(0, 0, &server, 0);
      }
      // The log may hold entries from earlier cases, so only the increase is compared.
      const std::size_t before = LogCount(restored);
      for (int i = 0; i < c.writes; ++i) {
        CVWriteInt(Key(u"Value1"), 20 + i, -1);
        task.TaskMain();
        clock.Advance(1000);
      }
      // One entry even after two writes of the same row, which is why a single data change can
      // settle both.
      EXPECT_EQ(task.PendingConfirmations(), 1u);
      if (c.confirmed) {
        // The value need not match: in the first case 20 was written and 21 still confirms it.
        UaDataValue server = Int(21, kStamp + 1);
        task.OnDataChange(0, 0, &server, 0);
      }
      clock.Advance(1099);
      task.TaskMain();
      EXPECT_EQ(task.PendingConfirmations(), c.confirmed ? 0u : 1u) << "not due yet";
      clock.Advance(1001);
      task.TaskMain();
      EXPECT_EQ(task.PendingConfirmations(), 0u);
      EXPECT_EQ(LogCount(restored) - before, c.restored ? 1u : 0u) << RunLog();
    }
    if (c.restored) {
      // Value, quality and stamp all go back to those of the data change that came before the
      // write.
      EXPECT_EQ(CVReadInt(Key(u"Value1")), 11);
      EXPECT_EQ(CVGetQuality(Key(u"Value1")), 192);
      EXPECT_EQ(CVGetTimeStamp(Key(u"Value1")).ticks, kStamp);
    }
    Stop();
  }
}

}  // namespace
}  // namespace zorvik::opcua
