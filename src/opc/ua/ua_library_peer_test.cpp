// The connection library against a real server on loopback (tools/opcua-peer): what the OPC UA
// client task sees through its callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>

#include "opc/ua/ua_client_test_support.h"
#include "opc/ua/ua_fake_server.h"
#include "opc/ua/ua_library_connection.h"
#include "opc/ua/ua_library_test_support.h"
#include "opc/ua/ua_test_peer.h"
#include "platform/com/safe_array.h"

namespace zorvik::opcua {
namespace {

using testing::RecordedChange;
using testing::RecordedResult;
using testing::RecordedTrace;
using testing::RecordingCallback;
using testing::TestPeer;

// The node ids name their namespace by URI instead of by index, and the string identifier is
// appended: kPlant + u"Level" is the node Level of that namespace.
const std::u16string kPlant = u"nsu=urn:zorvik:test:plant;s=";

class UaLibraryPeerConcurrencyTest : public testing::PeerSuite {
 protected:
  // Each test gets its own connection and callback but shares the suite's peer, so values written
  // to the peer outlast a test. Without a ready peer nothing is loaded.
  void SetUp() override {
    PeerSuite::SetUp();
    if (Ready()) Load(*s_peer);
  }

  // Writes a connection file that points at the peer and loads it in the folder form. The callback
  // is handed over here and has to outlive the connection.
  void Load(const TestPeer& peer) {
    testing::WriteConnectionFile(m_folder.path(), "Plant", peer.Url());
    m_connection = std::make_unique<UaLibraryConnection>();
    ASSERT_EQ(m_connection->LoadConfiguration(m_folder.path().u16string().c_str(), u"Plant", &m_callback), 1);
  }

  // A group of node texts, subscribed at once.
  void AddGroup(std::int32_t group, const std::vector<std::u16string>& nodes, std::int32_t queueSize = 1000,
                const std::u16string& notifier = u"", std::int32_t findByNode = 1) {
    // The group is declared with its number of rows before the items fill them, counted from 0. An
    // assertion that fails in this helper leaves the helper and not the test that called it.
    ASSERT_EQ(m_connection->AddGroup(group, static_cast<std::int32_t>(nodes.size()), findByNode, notifier.c_str(), 0,
                                     queueSize),
              1);
    for (std::size_t row = 0; row < nodes.size(); ++row) {
      m_connection->AddItem(group, static_cast<std::int32_t>(row), nodes[row].c_str(), u"", 1);
    }
    // Subscribing and enabling come after the items, so the group starts with its rows in place.
    EXPECT_EQ(m_connection->SetSubscription(group, 1, 50, 0, 0), 1);
    EXPECT_EQ(m_connection->EnableGroup(group, 1), 1);
  }

  // Takes the callback's lock and returns copies, which the test can examine while further changes
  // arrive. Don't call it from inside Locked or WaitFor, which hold that lock.
  std::vector<RecordedChange> ChangesOf(std::int32_t group, std::int32_t row) {
    return m_callback.Locked([&] {
      std::vector<RecordedChange> found;
      for (const auto& change : m_callback.changes) {
        if (change.group == group && change.row == row) found.push_back(change);
      }
      return found;
    });
  }
  // Takes no lock itself, so that it can serve as a condition inside WaitFor or Locked; call it
  // only there. Only changes of quality 192 count. The trace flag tells values of a traced read
  // (1) from subscribed ones (0).
  bool HasChange(std::int32_t group, std::int32_t row, const std::string& text, std::int32_t traceFlag = 0) {
    for (const auto& change : m_callback.changes) {
      if (change.group == group && change.row == row && change.text == text && change.traceFlag == traceFlag &&
          change.quality == 192) {
        return true;
      }
    }
    return false;
  }
  // Gives the position of the first matching entry in the order in which the callbacks were
  // recorded. An entry that is not there gives the length of the list, which is larger than the
  // index of any entry that is.
  std::size_t OrderIndex(const std::string& entry) {
    return m_callback.Locked([&] {
      const auto found = std::find(m_callback.order.begin(), m_callback.order.end(), entry);
      return static_cast<std::size_t>(found - m_callback.order.begin());
    });
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // connection is gone before the callback it reports to and the folder it was loaded from.
  test::TempFolder m_folder;
  RecordingCallback m_callback;
  std::unique_ptr<UaLibraryConnection> m_connection;
};

TEST_F(UaLibraryPeerConcurrencyTest, EveryScalarTypeAndAnArrayArriveWithTheirValuesAndTimeStamps) {
  struct Row {
    std::u16string node;
    VARTYPE vt;
    std::string text;
  };
  // The row number in the group is the index in this table. An empty text means that the value is
  // not compared, as for DateTime, whose type, quality and time stamp are still checked. A true
  // Boolean reads -1, the value of VARIANT_TRUE.
  const std::vector<Row> table{
      {u"Boolean", VT_BOOL, "-1"},
      {u"SByte", VT_I1, "-12"},
      {u"Byte", VT_UI1, "200"},
      {u"Int16", VT_I2, "-30000"},
      {u"UInt16", VT_UI2, "60000"},
      {u"Int32", VT_I4, "-2000000000"},
      {u"UInt32", VT_UI4, "4000000000"},
      {u"Int64", VT_I8, "-9000000000000000000"},
      {u"UInt64", VT_UI8, "18000000000000000000"},
      {u"Float", VT_R4, "1.5"},
      {u"Double", VT_R8, "3.25"},
      {u"String", VT_BSTR, "Grüße"},
      {u"DateTime", VT_DATE, ""},
      {u"Guid", VT_BSTR, "72962b91-fa75-4ae6-8d28-b404dc7daf63"},
      {u"ByteString", VT_ARRAY | VT_UI1, "[1, 2, 3]"},
      {u"LocalizedText", VT_BSTR, "Tank"},
      {u"QualifiedName", VT_BSTR, "1:Pump"},
      {u"StatusCode", VT_UI4, "2151415808"},
      {u"Int32Array", VT_ARRAY | VT_I4, "[1, -2, 3]"},
      // Screen-only until the screen shows it.
      {u"Level", VT_R8, "42.5"},
  };
  // The suite's one peer keeps what the other tests wrote.
  for (const char* value : {"Boolean true", "Int16 -30000", "Float 1.5", "String \"Grüße\"",
                            "UInt64 \"18000000000000000000\""}) {
    // These five are the nodes that the read and write test changes. Setting them first makes the
    // table hold in whatever order the tests run.
    ASSERT_TRUE(s_peer->Command(std::string("set ") + value)) << value;
  }
  std::vector<std::u16string> nodes;
  for (const Row& row : table) nodes.push_back(kPlant + row.node);
  // The last row is Level. With the 20 rows above it is row 19, which the loops below treat apart
  // from the others.
  const std::int32_t screenRow = static_cast<std::int32_t>(table.size()) - 1;
  ASSERT_EQ(m_connection->AddGroup(0, static_cast<std::int32_t>(nodes.size()), 1, u"", 0, 1000), 1);
  for (std::int32_t row = 0; row <= screenRow; ++row) {
    // The last argument is 0 for the screen-only row and 1 for the rest, which are wanted from the
    // start.
    m_connection->AddItem(0, row, nodes[static_cast<std::size_t>(row)].c_str(), u"", row == screenRow ? 0 : 1);
  }
  m_connection->SetSubscription(0, 1, 50, 0, 0);
  m_connection->EnableGroup(0, 1);

  for (std::int32_t row = 0; row < screenRow; ++row) {
    const Row& expected = table[static_cast<std::size_t>(row)];
    ASSERT_TRUE(m_callback.WaitFor([&] {
      return std::any_of(m_callback.changes.begin(), m_callback.changes.end(),
                         [&](const RecordedChange& change) { return change.row == row; });
    })) << Utf16ToUtf8(expected.node);
    // The wait above has shown that at least one change is there, so front() has something to
    // return.
    const RecordedChange change = ChangesOf(0, row).front();
    EXPECT_EQ(change.vt, expected.vt) << Utf16ToUtf8(expected.node);
    if (!expected.text.empty()) {
      EXPECT_EQ(change.text, expected.text) << Utf16ToUtf8(expected.node);
    }
    EXPECT_EQ(change.quality, 192u) << Utf16ToUtf8(expected.node);
    EXPECT_GT(change.stamp, 0u) << Utf16ToUtf8(expected.node);
    EXPECT_EQ(change.traceFlag, 0);
  }
  // Up was reported to the group, with the server's state.
  EXPECT_TRUE(m_callback.Locked([&] {
    return std::any_of(m_callback.statuses.begin(), m_callback.statuses.end(), [](const auto& status) {
      return status.kind == 0 && status.code == kGood && status.text.find("Running") != std::string::npos;
    });
  }));
  // The screen-only item was made disabled: its first value comes once the screen shows it.
  EXPECT_TRUE(ChangesOf(0, screenRow).empty());
  const std::int32_t rows[] = {screenRow};
  const std::int32_t onScreen[] = {1};
  // Rows and flags are parallel arrays of the given length, here one entry that turns row 19 on.
  // Its value must follow without the group being enabled again.
  m_connection->SetScreenItems(0, rows, onScreen, 1);
  EXPECT_TRUE(m_callback.WaitFor([&] { return HasChange(0, screenRow, "42.5"); }));
}

TEST_F(UaLibraryPeerConcurrencyTest, ReadsAndWritesReportEachRowThenTheCompletionThenTheStatus) {
  const std::vector<std::u16string> nodes{kPlant + u"Byte",   kPlant + u"Int16",  kPlant + u"Boolean", kPlant + u"Float",
                                          kPlant + u"String", kPlant + u"UInt64", kPlant + u"ReadOnly"};
  AddGroup(1, nodes);
  // The second argument limits the size of a request: the seven rows go out two at a time at most,
  // and still one completion and one status have to follow for the whole group.
  m_connection->ReadGroup(1, 2, 0, 1);
  ASSERT_TRUE(m_callback.WaitFor([&] {
    return std::any_of(m_callback.statuses.begin(), m_callback.statuses.end(),
                       [](const auto& status) { return status.group == 1 && status.kind == 1; });
  }));
  // Row 6 is the last of the seven. Its value comes before its result, then the completion of the
  // read, then the status of kind 1.
  const std::size_t lastRow = OrderIndex("read result 1 6");
  EXPECT_LT(OrderIndex("data 1 6"), lastRow);
  EXPECT_LT(lastRow, OrderIndex("read complete 1"));
  EXPECT_LT(OrderIndex("read complete 1"), OrderIndex("status 1 1"));
  m_callback.Locked([&] {
    // The trace flag 1 keeps these apart from the values that the subscription delivered for the
    // same rows.
    EXPECT_TRUE(HasChange(1, 0, "200", 1));
    EXPECT_TRUE(HasChange(1, 6, "7", 1));
    EXPECT_EQ(m_callback.readResults.size(), nodes.size());
    for (const RecordedResult& result : m_callback.readResults) EXPECT_EQ(result.code, kGood) << result.row;
  });

  // One value per row, each converted to the node's type, in requests of two.
  struct Write {
    std::int32_t row;
    VARIANT value;
    StatusCode expected;
  };
  // Starts from a double and converts the variant in place to the wanted type. The largest number
  // used, 123456789012, is well below 2 to the power of 53, so the double holds it exactly.
  auto number = [](VARTYPE vt, double value) {
    VARIANT variant;
    variant.vt = VT_R8;
    variant.dblVal = value;
    VariantChangeType(&variant, &variant, 0, vt);
    return variant;
  };
  VARIANT text;
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(u"-123");
  VARIANT unsupported;
  unsupported.vt = VT_UNKNOWN;
  unsupported.punkVal = nullptr;
  // 300 does not fit a Byte, which ends at 255. Row 1, an Int16, takes the text "-123" and refuses
  // the empty variant and the interface pointer. Row 4, a String, takes the number 77 as text. Row
  // 1 occurs three times on purpose: results belong to entries, not to rows.
  std::vector<Write> writes{
      {0, number(VT_R8, 300), kBadOutOfRange},  {1, text, kGood},
      {2, number(VT_I4, 1), kGood},             {3, number(VT_R8, 2.5), kGood},
      {4, number(VT_I4, 77), kGood},            {5, number(VT_I8, 123456789012), kGood},
      {6, number(VT_I4, 8), kBadNotWritable},   {1, VARIANT{}, kBadTypeMismatch},
      {1, unsupported, kBadTypeMismatch},
  };
  std::vector<std::int32_t> rows;
  std::vector<UaDataValue> values(writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    rows.push_back(writes[i].row);
    // Assigning a VARIANT copies the string pointer and not the string, so text, its entry in
    // writes and this value share one BSTR. It must be freed just once.
    values[i].value = writes[i].value;
  }
  m_connection->WriteItems(1, 2, rows.data(), values.data(), static_cast<std::int32_t>(rows.size()), 1);
  // The string is released as soon as WriteItems returns, while the write may still be queued. The
  // library therefore has to take its own copy of the values during the call.
  VariantClear(&text);
  ASSERT_TRUE(m_callback.WaitFor([&] {
    return std::any_of(m_callback.statuses.begin(), m_callback.statuses.end(),
                       [](const auto& status) { return status.group == 1 && status.kind == 2; });
  }));
  m_callback.Locked([&] {
    // The size is asserted first because the loop indexes the results by position. Results must
    // come in the order of the entries, so a failed conversion keeps its place among the rows that
    // were sent.
    ASSERT_EQ(m_callback.writeResults.size(), writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(m_callback.writeResults[i].row, writes[i].row) << i;
      EXPECT_EQ(m_callback.writeResults[i].code, writes[i].expected) << i;
    }
    const auto status = std::find_if(m_callback.statuses.begin(), m_callback.statuses.end(),
                                     [](const auto& status) { return status.group == 1 && status.kind == 2; });
    // Entries 0, 6, 7 and 8 fail, with three different codes. The status carries that of entry 0,
    // BadOutOfRange, and not the last one seen.
    EXPECT_EQ(status->code, kBadOutOfRange);  // the first of the worst
  });
  EXPECT_LT(OrderIndex("write complete 1"), OrderIndex("status 1 2"));
  EXPECT_LT(OrderIndex("write result 1 1"), OrderIndex("write complete 1"));

  // Read back from the device.
  m_callback.Locked([&] { m_callback.changes.clear(); });
  m_connection->ReadGroup(1, 64, 0, 1);
  EXPECT_TRUE(m_callback.WaitFor([&] {
    // Row 0 still reads 200, because the 300 was refused and must not have reached the device cut
    // to a Byte.
    return HasChange(1, 1, "-123", 1) && HasChange(1, 2, "-1", 1) && HasChange(1, 3, "2.5", 1) &&
           HasChange(1, 4, "77", 1) && HasChange(1, 5, "123456789012", 1) && HasChange(1, 0, "200", 1);
  }));
  // Leave the shared peer as it was for a repeated run.
  VARIANT restore[] = {number(VT_I4, -30000), number(VT_I4, -1), number(VT_R8, 1.5)};
  std::vector<UaDataValue> back(3);
  for (int i = 0; i < 3; ++i) back[static_cast<std::size_t>(i)].value = restore[i];
  const std::int32_t backRows[] = {1, 2, 3};
  m_connection->WriteItems(1, 64, backRows, back.data(), 3, 0);
  // Nine results came from the first write and three come from this one. Waiting for the twelfth
  // keeps the fixture from destroying the connection before the values are restored.
  EXPECT_TRUE(m_callback.WaitFor([&] { return m_callback.writeResults.size() == writes.size() + 3; }));
}

TEST_F(UaLibraryPeerConcurrencyTest, ALocalizedTextWriteWarnsOncePerItemThatItsLocaleIsNotSent) {
  AddGroup(2, {kPlant + u"LocalizedText", kPlant + u"String"});
  // Both items have delivered a value before the first write, so the writes meet items that are in
  // place.
  ASSERT_TRUE(m_callback.WaitFor([&] {
    return std::any_of(m_callback.changes.begin(), m_callback.changes.end(),
                       [](const RecordedChange& change) { return change.row == 0; }) &&
           std::any_of(m_callback.changes.begin(), m_callback.changes.end(),
                       [](const RecordedChange& change) { return change.row == 1; });
  }));
  const auto written = [&] {
    return m_callback.Locked([&] { return m_callback.writeResults.size(); });
  };
  // The last write leaves the peer's texts as the other tests read them.
  for (const char16_t* text : {u"Kessel", u"Tank"}) {
    // Taken before the write, so that the wait below asks for two results more than there were, in
    // the second round as in the first.
    const std::size_t before = written();
    std::vector<UaDataValue> values(2);
    for (UaDataValue& value : values) {
      value.value.vt = VT_BSTR;
      // Each value gets a string of its own, because each is cleared separately after the call.
      value.value.bstrVal = SysAllocString(text);
    }
    const std::int32_t rows[] = {0, 1};
    m_connection->WriteItems(2, 64, rows, values.data(), 2, 0);
    for (UaDataValue& value : values) VariantClear(&value.value);
    // WaitFor holds the callback's lock already.
    ASSERT_TRUE(m_callback.WaitFor([&] { return m_callback.writeResults.size() == before + 2; }));
  }
  m_callback.Locked([&] {
    for (const RecordedResult& result : m_callback.writeResults) EXPECT_EQ(result.code, kGood) << result.row;
    std::size_t warnings = 0;
    for (const RecordedTrace& trace : m_callback.traces) {
      // Two writes went to the LocalizedText item, yet one warning is expected: the second write
      // stays silent. The String item must give none.
      if (trace.text.find("LocalizedText is written as its text without a locale") == std::string::npos) continue;
      ++warnings;
      EXPECT_EQ(trace.level, 0);
      EXPECT_EQ(trace.severity, 1);
      // Numbers in the trace text count from one, so group 2 and row 0 are written as Group 3 item
      // 1.
      EXPECT_NE(trace.text.find("Group 3 item 1"), std::string::npos) << trace.text;
    }
    EXPECT_EQ(warnings, 1u);
  });
  // The loop left String at "Tank". LocalizedText needs no such step, since "Tank" is the value it
  // had.
  ASSERT_TRUE(s_peer->Command("set String \"Grüße\""));
}

TEST_F(UaLibraryPeerConcurrencyTest, NameTextsResolveAndARefusedNodeIsRetriedOnceItExists) {
  // The counter makes a new node name each time the test runs in this process. With a fixed name,
  // a peer that is still running would already have the node on a second pass, and the refusal
  // could not be seen.
  static std::atomic<int> run{0};
  const std::string later = "Later" + std::to_string(run++);
  ASSERT_EQ(m_connection->AddGroup(2, 4, 0, u"", 0, 1000), 1);
  // Flag 0: the name text first.
  m_connection->AddItem(2, 0, u"", u"/2:Plant/2:Area1/2:Level", 1);
  m_connection->AddItem(2, 1, (kPlant + Utf8ToUtf16(later)).c_str(), u"", 1);
  m_connection->AddItem(2, 2, u"not a node id", u"", 1);
  // The name text leads nowhere, so the item must fall back to its node id. The value 5 expected
  // below is that of Sticky.
  m_connection->AddItem(2, 3, (kPlant + u"Sticky").c_str(), u"/2:Plant/2:NoSuchChild", 1);
  m_connection->SetSubscription(2, 1, 50, 0, 0);
  m_connection->EnableGroup(2, 1);
  EXPECT_TRUE(m_callback.WaitFor([&] { return HasChange(2, 0, "42.5") && HasChange(2, 3, "5"); }));
  // Rows 1 and 2 cannot be made: one names a node that does not exist yet, the other is not a node
  // id. Each has to be reported to the task as a change of quality 0 instead of staying silent.
  ASSERT_TRUE(m_callback.WaitFor([&] {
    return std::count_if(m_callback.changes.begin(), m_callback.changes.end(),
                         [](const RecordedChange& change) { return change.quality == 0 && change.group == 2; }) == 2;
  }));
  for (std::int32_t row : {1, 2}) {
    const auto changes = ChangesOf(2, row);
    // One report per refused row. A second one here would mean that the failure is repeated
    // without a retry having been asked for.
    ASSERT_EQ(changes.size(), 1u) << row;
    EXPECT_EQ(changes[0].vt, VT_EMPTY);
  }
  EXPECT_TRUE(m_callback.HasTrace("BadNodeIdUnknown"));
  EXPECT_TRUE(m_callback.HasTrace("BadNodeIdInvalid"));

  // The node is created after the refusal was seen, and the retry is then asked for explicitly.
  // Row 1 delivers its 11 without the group being built again.
  ASSERT_TRUE(s_peer->Command("add " + later + " Plant/" + later + " Int32 11"));
  m_connection->RetryAddItems();
  EXPECT_TRUE(m_callback.WaitFor([&] { return HasChange(2, 1, "11"); }));
}

TEST_F(UaLibraryPeerConcurrencyTest, AlarmsAndEventsArriveAndAnAcknowledgementReachesTheServer) {
  AddGroup(3, {kPlant + u"Level"}, 1000, u"i=2253");
  ASSERT_TRUE(m_callback.WaitFor([&] { return HasChange(3, 0, "42.5"); }));
  // The event item exists once the refresh that follows it has run: an event sent now arrives.
  ASSERT_TRUE(s_peer->Command("event 500 Pump started"));
  ASSERT_TRUE(m_callback.WaitFor([&] {
    return std::any_of(m_callback.events.begin(), m_callback.events.end(), [](const auto& event) {
      return event.kind == 2 && event.message == "Pump started" && event.level == 500 && event.time > 0;
    });
  }));
  ASSERT_TRUE(s_peer->Command("alarm raise"));
  testing::RecordedEvent alarm;
  // The condition copies the event out while WaitFor holds the lock, so alarm can be used freely
  // afterwards. An active alarm that is not yet acknowledged is wanted, since its ids are needed
  // for the acknowledgement.
  ASSERT_TRUE(m_callback.WaitFor([&] {
    for (const auto& event : m_callback.events) {
      if (event.kind == 1 && event.active && !event.acked && event.message == "Alarm raised") alarm = event;
    }
    return alarm.kind == 1;
  }));
  EXPECT_EQ(alarm.group, 3);
  EXPECT_EQ(alarm.level, 800);
  EXPECT_NE(alarm.source.find("Tank"), std::string::npos) << alarm.source;
  EXPECT_FALSE(alarm.conditionName.empty());
  EXPECT_FALSE(alarm.eventId.empty());
  EXPECT_NE(alarm.condition.find("TankAlarm"), std::string::npos) << alarm.condition;

  // The event id and the condition go back exactly as the event delivered them. The group is -1
  // here although the alarm came in through group 3.
  m_connection->AcknowledgeEvent(-1, Utf8ToUtf16(alarm.eventId).c_str(), Utf8ToUtf16(alarm.condition).c_str(),
                                 u"seen by the operator");
  // The call gives no result of its own, so the peer is asked repeatedly until it knows the
  // acknowledgement. The lambda after it builds its text if that fails: the traces, then the two
  // ids that were sent.
  EXPECT_TRUE(testing::Eventually([&] { return s_peer->Command("alarm acked"); })) << [&] {
    std::string all;
    for (const auto& trace : m_callback.Locked([&] { return m_callback.traces; })) all += trace.text + "\n";
    return all + alarm.condition + " " + alarm.eventId;
  }();
  // The server's new state comes back as a further event of the same kind, now marked
  // acknowledged.
  EXPECT_TRUE(m_callback.WaitFor([&] {
    return std::any_of(m_callback.events.begin(), m_callback.events.end(),
                       [](const auto& event) { return event.kind == 1 && event.acked; });
  }));
  // The peer is shared, so the alarm is taken back before other tests run.
  ASSERT_TRUE(s_peer->Command("alarm clear"));

  // An acknowledgement of a condition the server does not know: a trace, nothing else.
  const std::size_t statuses = m_callback.Locked([&] { return m_callback.statuses.size(); });
  m_connection->AcknowledgeEvent(-1, u"0102", u"ns=2;s=NoSuchCondition", u"x");
  EXPECT_TRUE(m_callback.WaitFor([&] {
    return std::any_of(m_callback.traces.begin(), m_callback.traces.end(), [](const auto& trace) {
      return trace.severity == 0 && trace.text.find("NoSuchCondition") != std::string::npos &&
             trace.text.find("An acknowledgement failed (Bad") != std::string::npos;
    });
  }));
  EXPECT_EQ(m_callback.Locked([&] { return m_callback.statuses.size(); }), statuses);
}

TEST_F(UaLibraryPeerConcurrencyTest, AFullGroupQueueDropsTheOldestAndCountsThem) {
  std::mutex gate;
  std::unique_lock held(gate);
  std::atomic<bool> blocking{true};
  m_callback.BeforeDataChange([&] {
    // The first data change waits until the test has seen drops.
    if (blocking.exchange(false)) std::lock_guard wait(gate);
  });
  // The queue holds two notifications, so a changing counter overruns it soon while the first
  // callback is held.
  AddGroup(4, {kPlant + u"Counter"}, 2);
  // Five drops with room for two show that the queue keeps turning over while the callback is
  // busy, and that the count can be read meanwhile.
  ASSERT_TRUE(testing::Eventually([&] { return m_connection->DroppedNotifications(4) >= 5; }));
  held.unlock();
  ASSERT_TRUE(m_callback.WaitFor([&] { return m_callback.changes.size() >= 3; }));
  const std::uint64_t dropped = m_connection->DroppedNotifications(4);
  const auto bursts = m_callback.Locked([&] {
    return std::count_if(m_callback.traces.begin(), m_callback.traces.end(),
                         [](const auto& trace) { return trace.text.find("the oldest are dropped") != std::string::npos; });
  });
  EXPECT_GE(bursts, 1);
  // A trace stands for a burst and not for a single drop. Five values lost in one burst give one
  // trace, which keeps a slow callback from also flooding the log.
  EXPECT_LT(static_cast<std::uint64_t>(bursts), dropped);
  // What was waiting when the callback was free again were the newest values: later ones
  // than the one held, with the drops between them.
  const auto changes = ChangesOf(4, 0);
  ASSERT_GE(changes.size(), 2u);
  // Say 10 was held while 11 to 17 arrived: the queue keeps 16 and 17, and 16 is greater than 10 +
  // 1. Had the newest been dropped instead, 11 would come next and the check would fail.
  EXPECT_GT(std::stoul(changes[1].text), std::stoul(changes[0].text) + 1);
}

// Asks for retries, as the task does, until a connection status reports the connection up.
bool RetryUntilUp(UaLibraryConnection& connection, RecordingCallback& callback) {
  for (int retry = 0; retry < 200; ++retry) {
    // Read before the retry is asked for. Read afterwards, the count might already include the
    // answer, and the wait would look for one that never comes.
    const std::size_t reported = callback.Locked([&] { return callback.statuses.size(); });
    connection.ForceRetryFailedItems();
    if (!callback.WaitFor([&] { return callback.statuses.size() > reported; })) return false;
    // Only the latest status counts, and it must be of kind 0: a good status of a read or a write
    // does not say that the connection is up.
    if (callback.Locked([&] { return callback.statuses.back().kind == 0 && callback.statuses.back().code == kGood; })) {
      return true;
    }
  }
  return false;
}

TEST(UaLibraryRestartConcurrencyTest, APeerThatRestartsIsReportedDownThenUpAndDeliversAgain) {
  if (!TestPeer::Available()) GTEST_SKIP() << testing::kPeerMissing;
  // This test kills its server, so it starts a peer of its own instead of using the suite's.
  TestPeer peer;
  ASSERT_TRUE(peer.Start());
  test::TempFolder folder;
  testing::WriteConnectionFile(folder.path(), "Plant", peer.Url(), "StatusInterval=200\r\n");
  // Declared before the connection and therefore destroyed after it, so no callback reaches an
  // object that is gone.
  RecordingCallback callback;
  UaLibraryConnection connection;
  ASSERT_EQ(connection.LoadConfiguration(folder.path().u16string().c_str(), u"Plant", &callback), 1);
  ASSERT_EQ(connection.AddGroup(0, 1, 1, u"", 0, 1000), 1);
  connection.AddItem(0, 0, (kPlant + u"Counter").c_str(), u"", 1);
  connection.SetSubscription(0, 1, 50, 0, 0);
  connection.EnableGroup(0, 1);
  ASSERT_TRUE(callback.WaitFor([&] { return callback.changes.size() >= 2; }));

  peer.Kill();
  // The loss must be reported before the peer starts again. Otherwise the later good status would
  // not prove that the connection noticed the restart.
  ASSERT_TRUE(callback.WaitFor([&] {
    return std::any_of(callback.statuses.begin(), callback.statuses.end(),
                       [](const auto& status) { return status.kind == 0 && IsBad(status.code); });
  }));
  // The same port as before, because the connection file was written with the first address and is
  // not loaded again.
  ASSERT_TRUE(peer.Start(peer.Port()));
  const std::size_t before = callback.Locked([&] { return callback.changes.size(); });
  // Only the retry the task makes every few seconds brings the connection back; each failed
  // one is reported.
  ASSERT_TRUE(RetryUntilUp(connection, callback));
  // Two more changes than before the retry: a first value alone could come from making the item,
  // while a second shows that the new server process is publishing for the old group.
  EXPECT_TRUE(callback.WaitFor([&] { return callback.changes.size() >= before + 2; }));
  callback.Locked([&] { EXPECT_EQ(callback.changes.back().quality, 192u); });
}

// A notifier named with its namespace URI resolves only through a server that answered: with
// the run-time started before the server, the notifier's alarms arrive once the server is up.
TEST(UaLibraryRestartConcurrencyTest, ANotifierNamedByItsNamespaceUriDeliversOnceALateServerIsUp) {
  if (!TestPeer::Available()) GTEST_SKIP() << testing::kPeerMissing;
  TestPeer peer;
  // The port is picked before there is a server, so that the configuration can already name the
  // address at which the peer starts later.
  const std::uint16_t port = test::FreeLoopbackPort();
  test::TempFolder folder;
  testing::WriteConnectionFile(folder.path(), "Plant", "opc.tcp://127.0.0.1:" + std::to_string(port));
  RecordingCallback callback;
  UaLibraryConnection connection;
  ASSERT_EQ(connection.LoadConfiguration(folder.path().u16string().c_str(), u"Plant", &callback), 1);
  // The notifier is given by namespace URI. With no server to ask, the URI cannot be turned into
  // an index yet, and the group must still be accepted.
  ASSERT_EQ(connection.AddGroup(0, 1, 1, (kPlant + u"Tank").c_str(), 0, 1000), 1);
  connection.AddItem(0, 0, (kPlant + u"Level").c_str(), u"", 1);
  connection.SetSubscription(0, 1, 50, 0, 0);
  connection.EnableGroup(0, 1);
  // Waiting for the bad status makes sure that a connect was tried and failed before the server
  // exists, which is the case under test.
  ASSERT_TRUE(callback.WaitFor([&] {
    return std::any_of(callback.statuses.begin(), callback.statuses.end(),
                       [](const auto& status) { return status.kind == 0 && IsBad(status.code); });
  }));

  ASSERT_TRUE(peer.Start(port));
  ASSERT_TRUE(RetryUntilUp(connection, callback));
  // The group's items are made with its event item, and the refresh that follows it.
  ASSERT_TRUE(callback.WaitFor([&] {
    return std::any_of(callback.changes.begin(), callback.changes.end(),
                       [](const RecordedChange& change) { return change.row == 0 && change.text == "42.5"; });
  }));
  ASSERT_TRUE(peer.Command("alarm raise"));
  EXPECT_TRUE(callback.WaitFor([&] {
    return std::any_of(callback.events.begin(), callback.events.end(), [](const auto& event) {
      // The event must come for group 0, so the notifier was resolved after the connect and not
      // given up at the first failure.
      return event.group == 0 && event.kind == 1 && event.active && event.message == "Alarm raised";
    });
  })) << (callback.HasTrace("were refused") ? "the event item was refused" : "");
}

TEST(UaLibraryFaultsConcurrencyTest, ARefusingEndpointIsReportedThroughTheCallbacks) {
  test::TempFolder folder;
  // A port that was just found free has no listener, so the connect is refused at once and does
  // not run into a time-out.
  testing::WriteConnectionFile(folder.path(), "Gone", "opc.tcp://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()));
  RecordingCallback callback;
  UaLibraryConnection connection;
  ASSERT_EQ(connection.LoadConfiguration(folder.path().u16string().c_str(), u"Gone", &callback), 1);
  ASSERT_EQ(connection.AddGroup(5, 1, 1, u"", 0, 10), 1);
  // The group number is taken already, and the second call returns 0 without replacing the group.
  EXPECT_EQ(connection.AddGroup(5, 1, 1, u"", 0, 10), 0);  // once
  connection.AddItem(5, 0, (kPlant + u"Level").c_str(), u"", 1);
  // The group is neither subscribed nor enabled, and the read must be answered all the same, even
  // though nothing can be connected.
  connection.ReadGroup(5, 64, 500, 0);
  ASSERT_TRUE(callback.WaitFor([&] {
    return std::any_of(callback.statuses.begin(), callback.statuses.end(),
                       [](const auto& status) { return status.kind == 1; });
  }));
  callback.Locked([&] {
    // The list must not be empty before front() and back() are used.
    ASSERT_FALSE(callback.statuses.empty());
    // The failed connect is reported first, as kind 0 with its own code. The read then ends with
    // BadNotConnected, both for its row and in the closing status. No change is delivered, because
    // no value was read.
    EXPECT_EQ(callback.statuses.front().kind, 0);
    EXPECT_EQ(callback.statuses.front().code, kBadCommunicationError);
    ASSERT_EQ(callback.readResults.size(), 1u);
    EXPECT_EQ(callback.readResults[0].code, kBadNotConnected);
    EXPECT_EQ(callback.statuses.back().code, kBadNotConnected);
    EXPECT_TRUE(callback.changes.empty());
  });
  EXPECT_TRUE(callback.HasTrace("failed: BadCommunicationError"));
}

// A server that accepts the connection and never answers holds each connect for the call
// time-out. The task's retries, asked every second meanwhile, wait as one, and a write queued
// meanwhile is answered BadNotConnected as that connect gives up, before the next one starts.
TEST(UaLibraryFaultsConcurrencyTest, AWriteQueuedWhileASilentServerIsTriedIsAnsweredBeforeTheNextConnect) {
  testing::FakeServer server(testing::FakeBehaviour::Silent);
  // Counts the connections the server had when each result came.
  struct Callback : RecordingCallback {
    explicit Callback(const testing::FakeServer& server) : m_server(server) {}
    void OnWriteResult(std::int32_t group, std::int32_t row, UaStatus* status, const char16_t* text) override {
      // Stored before the result is recorded: recording is what ends the test's wait, and the
      // count must be in place by then.
      connectionsAtWrite = m_server.Requests().connections;
      RecordingCallback::OnWriteResult(group, row, status, text);
    }
    void OnReadResult(std::int32_t group, std::int32_t row, UaStatus* status, const char16_t* text) override {
      connectionsAtRead = m_server.Requests().connections;
      RecordingCallback::OnReadResult(group, row, status, text);
    }
    const testing::FakeServer& m_server;
    // Atomic, because a callback stores the number while the test reads it outside the callback's
    // lock.
    std::atomic<std::uint32_t> connectionsAtWrite{0};
    std::atomic<std::uint32_t> connectionsAtRead{0};
  } callback(server);
  test::TempFolder folder;
  test::WriteFileText(folder.path() / "Silent.UaConnection",
                      "[UaConnection]\r\nEndpointUrl=" + server.Url() +
                          "\r\nCallTimeout=2000\r\nMinReconnectInterval=1\r\nMaxReconnectInterval=1\r\n");
  UaLibraryConnection connection;
  ASSERT_EQ(connection.LoadConfiguration(folder.path().u16string().c_str(), u"Silent", &callback), 1);
  ASSERT_EQ(connection.AddGroup(0, 1, 1, u"", 0, 10), 1);
  connection.AddItem(0, 0, (kPlant + u"Level").c_str(), u"", 1);
  // From here on the first connect is under way and stays so until the call time-out, since the
  // server accepts and says nothing.
  ASSERT_TRUE(testing::Eventually([&] { return server.Requests().connections == 1; }));
  // Asked at once and not a second apart. The five requests pile up behind the running connect and
  // have to be merged into one.
  for (int second = 0; second < 5; ++second) connection.ForceRetryFailedItems();
  UaDataValue value;
  value.value.vt = VT_I4;
  value.value.lVal = 7;
  const std::int32_t row = 0;
  // A single write, so the addresses of the local row and value serve as arrays of length 1.
  connection.WriteItems(0, 64, &row, &value, 1, 0);
  ASSERT_TRUE(callback.WaitFor([&] { return callback.writeResults.size() == 1; }));
  callback.Locked([&] { EXPECT_EQ(callback.writeResults[0].code, kBadNotConnected); });
  // One connection at the moment of the answer: the write was refused when the first connect gave
  // up, and did not wait through a second one.
  EXPECT_EQ(callback.connectionsAtWrite.load(), 1u);
  // Queued behind the one retry: the five asks made one connect more at most.
  connection.ReadGroup(0, 64, 0, 1);
  ASSERT_TRUE(callback.WaitFor([&] { return callback.readResults.size() == 1; }));
  callback.Locked([&] { EXPECT_EQ(callback.readResults[0].code, kBadNotConnected); });
  // The first connect and the one merged retry make two. Had each of the five requests led to a
  // connect of its own, the read could have seen as many as six.
  EXPECT_LE(callback.connectionsAtRead.load(), 2u);
}

}  // namespace
}  // namespace zorvik::opcua
