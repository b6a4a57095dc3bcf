// The client against a real server on loopback (tools/opcua-peer).
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "opc/ua/ua_client.h"
#include "opc/ua/ua_client_test_support.h"
#include "opc/ua/ua_test_peer.h"

namespace zorvik::opcua {
namespace {

using testing::RecordingListener;
using testing::TestSettings;
using testing::ValueOfNode;
using testing::kPlantNamespace;

// Used as plain data: it is the value that the peer's StatusCode node holds at first, not the
// result expected from a call.
constexpr StatusCode kBadOutOfRange = 0x803C0000;

// Gives each test a connected client of its own, while the peer process is shared through s_peer.
// What a test changes on the peer is therefore seen by the tests after it, which is why several of
// them put values back.
class UaClientPeerConcurrencyTest : public testing::PeerSuite {
 protected:
  void SetUp() override {
    PeerSuite::SetUp();
    // Without a ready peer no client is made, and m_client stays null.
    if (!Ready()) return;
    m_client = std::make_unique<UaClient>(TestSettings(s_peer->Url()), &m_listener);
    ASSERT_EQ(m_client->Connect(), kGood);
  }

  // The node is named by its namespace URI, so the tests do not depend on the index the server
  // gives that namespace. As the helper returns a value it can only use EXPECT, and a failure
  // yields whatever the node holds by then.
  NodeId Node(const std::string& id) {
    NodeId node;
    EXPECT_EQ(m_client->ResolveNodeId("nsu=" + std::string(kPlantNamespace) + ";s=" + id, node), kGood) << id;
    return node;
  }
  // An empty answer gives a default DataValue, so callers check that a value is present before
  // they read it.
  DataValue ReadOne(const NodeId& node) {
    std::vector<DataValue> values;
    EXPECT_EQ(m_client->Read({ValueOfNode(node)}, values), kGood);
    return values.empty() ? DataValue{} : values[0];
  }

  // Declared before the client, which holds a pointer to it. Members are destroyed in reverse
  // order, so the listener outlives the client.
  RecordingListener m_listener;
  std::unique_ptr<UaClient> m_client;
};

// The peer's Guid node has to start with exactly this value for the read test to pass.
Guid TestGuid() {
  return Guid{0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}};
}

// The initial value must match what the peer starts with, and the written one differs from it so
// that a lost write shows.
struct TypedValue {
  const char* id;
  Variant initial;
  Variant written;
};

// One row for each scalar type, shared by the read and the write test. Several values sit at the
// edge of their type, such as -128, 255 and 32767, and the UInt64 start value is too large for a
// signed 64-bit number. DateTime counts steps of 100 ns, so a day later is 864000000000 more. The
// second ByteString is given its length because it contains a zero byte.
std::vector<TypedValue> ScalarTable() {
  using B = BuiltinType;
  return {
      {"Boolean", Variant::Scalar(B::Boolean, true), Variant::Scalar(B::Boolean, false)},
      {"SByte", Variant::Scalar(B::SByte, std::int8_t{-12}), Variant::Scalar(B::SByte, std::int8_t{-128})},
      {"Byte", Variant::Scalar(B::Byte, std::uint8_t{200}), Variant::Scalar(B::Byte, std::uint8_t{255})},
      {"Int16", Variant::Scalar(B::Int16, std::int16_t{-30000}), Variant::Scalar(B::Int16, std::int16_t{32767})},
      {"UInt16", Variant::Scalar(B::UInt16, std::uint16_t{60000}), Variant::Scalar(B::UInt16, std::uint16_t{1})},
      {"Int32", Variant::Scalar(B::Int32, std::int32_t{-2000000000}), Variant::Scalar(B::Int32, std::int32_t{123456})},
      {"UInt32", Variant::Scalar(B::UInt32, std::uint32_t{4000000000u}), Variant::Scalar(B::UInt32, std::uint32_t{7})},
      {"Int64", Variant::Scalar(B::Int64, std::int64_t{-9000000000000000000}),
       Variant::Scalar(B::Int64, std::int64_t{1} << 40)},
      {"UInt64", Variant::Scalar(B::UInt64, std::uint64_t{18000000000000000000u}),
       Variant::Scalar(B::UInt64, std::uint64_t{3})},
      {"Float", Variant::Scalar(B::Float, 1.5f), Variant::Scalar(B::Float, -0.25f)},
      {"Double", Variant::Scalar(B::Double, 3.25), Variant::Scalar(B::Double, 1e300)},
      {"String", Variant::Scalar(B::String, UaString("Grüße")), Variant::Scalar(B::String, UaString("Tank 2"))},
      // 2024-03-01T12:00:00Z, and a day later.
      {"DateTime", Variant::Scalar(B::DateTime, std::int64_t{133537680000000000}),
       Variant::Scalar(B::DateTime, std::int64_t{133538544000000000})},
      {"Guid", Variant::Scalar(B::Guid, TestGuid()), Variant::Scalar(B::Guid, Guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}})},
      {"ByteString", Variant::Scalar(B::ByteString, ByteString{std::string("\x01\x02\x03")}),
       Variant::Scalar(B::ByteString, ByteString{std::string("\xFF\x00", 2)})},
      {"LocalizedText", Variant::Scalar(B::LocalizedText, LocalizedText{"en", "Tank"}),
       Variant::Scalar(B::LocalizedText, LocalizedText{"de", "Kessel"})},
      {"QualifiedName", Variant::Scalar(B::QualifiedName, QualifiedName{1, "Pump"}),
       Variant::Scalar(B::QualifiedName, QualifiedName{0, "Valve"})},
      {"NodeId", Variant::Scalar(B::NodeId, NodeId::String(1, "Pump")), Variant::Scalar(B::NodeId, NodeId::Numeric(0, 85))},
      {"StatusCode", Variant::Scalar(B::StatusCode, kBadOutOfRange), Variant::Scalar(B::StatusCode, kGood)},
  };
}

TEST_F(UaClientPeerConcurrencyTest, ReadsEveryScalarTypeAnArrayAndTheMatrix) {
  for (const TypedValue& row : ScalarTable()) {
    const DataValue value = ReadOne(Node(row.id));
    // The optional is dereferenced in the next line, so a missing value has to end the test.
    ASSERT_TRUE(value.value) << row.id;
    EXPECT_EQ(*value.value, row.initial) << row.id;
    // Either timestamp will do, since a server need not send both.
    EXPECT_TRUE(value.sourceTimestamp || value.serverTimestamp) << row.id;
  }
  // Built by hand, with the dimensions left empty, so the comparison also demands that the
  // one-dimensional array arrives without them.
  Variant array;
  array.type = BuiltinType::Int32;
  array.isArray = true;
  array.elements = {std::int32_t{1}, std::int32_t{-2}, std::int32_t{3}};
  EXPECT_EQ(ReadOne(Node("Int32Array")).value, array);

  const DataValue matrix = ReadOne(Node("Matrix"));
  ASSERT_TRUE(matrix.value);
  EXPECT_EQ(matrix.value->type, BuiltinType::Double);
  // A matrix travels as a flat list beside its dimensions: 2 rows of 3 give 6 elements, and index
  // 5 is the last one, row 1 and column 2.
  EXPECT_EQ(matrix.value->dimensions, (std::vector<std::int32_t>{2, 3}));
  ASSERT_EQ(matrix.value->elements.size(), 6u);
  EXPECT_EQ(std::get<double>(matrix.value->elements[5]), 6.0);
}

// All types go out in a single Write, are read back one node at a time, and are then restored.
TEST_F(UaClientPeerConcurrencyTest, WritesOfEveryTypeReadBack) {
  std::vector<WriteValue> writes;
  for (const TypedValue& row : ScalarTable()) {
    WriteValue write;
    write.nodeId = Node(row.id);
    write.value.value = row.written;
    writes.push_back(write);
  }
  std::vector<StatusCode> results;
  // This status is that of the call as a whole. Whether each node took its value is shown by the
  // reads that follow.
  ASSERT_EQ(m_client->Write(writes, results), kGood);
  for (const TypedValue& row : ScalarTable()) {
    EXPECT_EQ(ReadOne(Node(row.id)).value, row.written) << row.id;
  }
  // The read test expects the initial values on the same peer, so they are written back whatever
  // order the tests run in.
  for (const TypedValue& row : ScalarTable()) {
    WriteValue restore;
    restore.nodeId = Node(row.id);
    restore.value.value = row.initial;
    ASSERT_EQ(m_client->Write({restore}, results), kGood);
    EXPECT_EQ(results[0], kGood) << row.id;
  }
}

// Shows where a failure appears: as a result for the single node, as the status of a value, or as
// the return of the call.
TEST_F(UaClientPeerConcurrencyTest, ReadOnlyAndValueKeepingNodesAndMissingNodes) {
  WriteValue readOnly;
  readOnly.nodeId = Node("ReadOnly");
  readOnly.value.value = Variant::Scalar(BuiltinType::Int32, std::int32_t{8});
  WriteValue sticky;
  sticky.nodeId = Node("Sticky");
  sticky.value.value = Variant::Scalar(BuiltinType::Int32, std::int32_t{99});
  std::vector<StatusCode> results;
  // The call succeeds although one of its two writes is refused, so the results have to be looked
  // at one by one, in the order of the writes.
  ASSERT_EQ(m_client->Write({readOnly, sticky}, results), kGood);
  EXPECT_TRUE(IsBad(results[0]));
  EXPECT_EQ(results[1], kGood);
  EXPECT_EQ(ReadOne(Node("ReadOnly")).value, Variant::Scalar(BuiltinType::Int32, std::int32_t{7}));
  // The node reports success for the write of 99 and still reads 5, so a good write result does
  // not prove a changed value.
  EXPECT_EQ(ReadOne(Node("Sticky")).value, Variant::Scalar(BuiltinType::Int32, std::int32_t{5}));

  // Here the namespace exists and the node does not, so the status comes with the value. In the
  // next check the namespace URI itself is unknown, and resolving the id already fails.
  EXPECT_EQ(ReadOne(NodeId::String(Node("Level").namespaceIndex, "NoSuchNode")).status, kBadNodeIdUnknown);
  NodeId unknown;
  EXPECT_EQ(m_client->ResolveNodeId("nsu=urn:no:such:namespace;s=Level", unknown), kBadNodeIdUnknown);
  NodeId missing;
  EXPECT_EQ(m_client->TranslatePath("/2:Plant/2:NoSuchChild", missing), kBadNoMatch);
}

// The namespace index is asked from the server once and built into the paths, as it is not fixed.
TEST_F(UaClientPeerConcurrencyTest, TranslatesBrowsePathsAndCallsAMethod) {
  const std::string ns = std::to_string(Node("Level").namespaceIndex);
  struct Row {
    std::string path;
    std::string id;
  };
  // A slash follows any hierarchical reference, while a name in angle brackets follows that type
  // of reference. The method Add hangs below Plant by HasComponent, the folders and the counter by
  // Organizes.
  const std::vector<Row> table{
      {"/" + ns + ":Plant/" + ns + ":Area1/" + ns + ":Level", "Level"},
      {"<Organizes>" + ns + ":Plant<Organizes>" + ns + ":Counter", "Counter"},
      {"/" + ns + ":Plant<HasComponent>" + ns + ":Add", "Add"},
  };
  for (const Row& row : table) {
    NodeId node;
    EXPECT_EQ(m_client->TranslatePath(row.path, node), kGood) << row.path;
    EXPECT_EQ(node, Node(row.id)) << row.path;
  }

  BrowseDescription area;
  area.nodeId = NodeId::String(Node("Level").namespaceIndex, "Plant/Area1");
  area.referenceTypeId = NodeId::Numeric(0, kHierarchicalReferencesId);
  // The six lowest bits ask for all fields of a reference, among them the browse name compared
  // below.
  area.resultMask = 63;
  std::vector<ReferenceDescription> references;
  ASSERT_EQ(m_client->Browse(area, references), kGood);
  std::vector<std::string> names;
  for (const auto& reference : references) names.push_back(reference.browseName.name.value_or(""));
  // The comparison includes the order in which the server returns the references.
  EXPECT_EQ(names, (std::vector<std::string>{"ReadOnly", "Level", "Sticky"}));

  CallMethodRequest add;
  // A method is called on an object, so the request names Plant as well as Add. The arguments 2.5
  // and 4.0 must give 6.5.
  add.objectId = NodeId::String(Node("Level").namespaceIndex, "Plant");
  add.methodId = Node("Add");
  add.inputArguments = {Variant::Scalar(BuiltinType::Double, 2.5), Variant::Scalar(BuiltinType::Double, 4.0)};
  std::vector<CallMethodResult> results;
  ASSERT_EQ(m_client->Call({add}, results), kGood);
  // The call can succeed while the method fails, so its own status is checked before the output.
  ASSERT_EQ(results[0].statusCode, kGood);
  EXPECT_EQ(results[0].outputArguments, (std::vector<Variant>{Variant::Scalar(BuiltinType::Double, 6.5)}));
}

TEST_F(UaClientPeerConcurrencyTest, TheTokenIsRenewedWhileReadsGoOn) {
  UaClientSettings settings = TestSettings(s_peer->Url());
  // A lifetime of one second makes the renewals happen within the test. It needs a client of its
  // own, since the one from SetUp is already connected with its settings.
  settings.channel.requestedLifetimeMs = 1000;
  UaClient client(settings, &m_listener);
  ASSERT_EQ(client.Connect(), kGood);
  // Resolved by the other client, which is fine here because both talk to the same server and its
  // namespace table.
  const NodeId level = Node("Level");
  // The loop normally ends with the second renewal. The deadline only keeps the test from running
  // on if none comes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::size_t reads = 0;
  while (client.Counters().tokensRenewed < 2 && std::chrono::steady_clock::now() < deadline) {
    std::vector<DataValue> values;
    ASSERT_EQ(client.Read({ValueOfNode(level)}, values), kGood);
    // A value without a status counts as good, so the absent case is mapped to kGood.
    ASSERT_EQ(values[0].status.value_or(kGood), kGood);
    ++reads;
  }
  EXPECT_GE(client.Counters().tokensRenewed, 2u);
  EXPECT_GT(reads, 0u);
  EXPECT_TRUE(client.IsConnected());
}

// Takes a subscription through its whole life: create, deliver, acknowledge, change the modes and
// rates, and delete.
TEST_F(UaClientPeerConcurrencyTest, ASubscriptionDeliversTheCounterAndAcknowledges) {
  SubscriptionSettings settings;
  settings.publishingInterval = 50;
  std::uint32_t subscription = 0;
  ASSERT_EQ(m_client->CreateSubscription(settings, subscription), kGood);
  MonitoredItemCreateRequest item;
  item.itemToMonitor = ValueOfNode(Node("Counter"));
  // The listener files changes under this handle, and the later calls also name the item by it. It
  // is chosen by the client and is not the id that the server gives the item.
  item.requestedParameters.clientHandle = 7;
  item.requestedParameters.samplingInterval = 50;
  item.requestedParameters.queueSize = 10;
  std::vector<MonitoredItemCreateResult> results;
  ASSERT_EQ(m_client->CreateMonitoredItems(subscription, {item}, results), kGood);
  ASSERT_EQ(results[0].statusCode, kGood);

  ASSERT_TRUE(m_listener.WaitFor([&] { return m_listener.changes[7].size() >= 5; }));
  // Acknowledgements go out after the notifications they belong to, so they are waited for
  // separately.
  ASSERT_TRUE(m_listener.WaitFor([&] { return m_client->Counters().acknowledged >= 3; }));
  // Changes may still arrive while the list is walked, so this is done under the listener's lock.
  m_listener.Locked([&] {
    std::uint32_t last = 0;
    for (const DataValue& change : m_listener.changes[7]) {
      const std::uint32_t value = std::get<std::uint32_t>(change.value->elements.at(0));
      // The counter must rise from one change to the next, but steps may be skipped. Starting at
      // 0, the first value has to be at least 1.
      EXPECT_GT(value, last);
      last = value;
    }
  });
  const UaClientCounters counters = m_client->Counters();
  EXPECT_EQ(counters.lostMessages, 0u);

  std::vector<StatusCode> statuses;
  ASSERT_EQ(m_client->SetMonitoringMode(subscription, MonitoringMode::Disabled, {7}, statuses), kGood);
  EXPECT_EQ(statuses[0], kGood);
  // Copied from the first request to keep the client handle 7, by which the item to modify is
  // found.
  MonitoringParameters slower = item.requestedParameters;
  slower.samplingInterval = 200;
  std::vector<MonitoredItemModifyResult> modified;
  ASSERT_EQ(m_client->ModifyMonitoredItems(subscription, {slower}, modified), kGood);
  EXPECT_EQ(modified[0].statusCode, kGood);
  settings.publishingInterval = 100;
  EXPECT_EQ(m_client->ModifySubscription(subscription, settings), kGood);
  EXPECT_EQ(m_client->SetPublishingMode(subscription, false), kGood);
  ASSERT_EQ(m_client->DeleteMonitoredItems(subscription, {7}, statuses), kGood);
  EXPECT_EQ(statuses[0], kGood);
  EXPECT_EQ(m_client->DeleteSubscription(subscription), kGood);
  // The second delete proves that the first one removed the subscription, as its id is no longer
  // known.
  EXPECT_EQ(m_client->DeleteSubscription(subscription), kBadSubscriptionIdInvalid);
}

TEST_F(UaClientPeerConcurrencyTest, ChangesSetOnThePeerArriveAndTheNamespaceArrayIsRead) {
  const std::vector<std::string> namespaces = m_client->NamespaceArray();
  ASSERT_GE(namespaces.size(), 2u);
  // The OPC UA namespace has index 0 on any server. At least two entries are needed, because the
  // plant nodes live in a namespace of their own.
  EXPECT_EQ(namespaces[0], "http://opcfoundation.org/UA/");
  std::uint32_t subscription = 0;
  ASSERT_EQ(m_client->CreateSubscription({}, subscription), kGood);
  MonitoredItemCreateRequest item;
  item.itemToMonitor = ValueOfNode(Node("Level"));
  item.requestedParameters.clientHandle = 1;
  std::vector<MonitoredItemCreateResult> results;
  ASSERT_EQ(m_client->CreateMonitoredItems(subscription, {item}, results), kGood);
  // The first value arrives without a change on the peer. Waiting for it separates it from the
  // change made below and makes sure that back() has an element to return.
  ASSERT_TRUE(m_listener.WaitFor([&] { return !m_listener.changes[1].empty(); }));
  ASSERT_TRUE(s_peer->Command("set Level 17.25"));
  // Only the newest change is compared, since the first value stays in the list.
  EXPECT_TRUE(m_listener.WaitFor([&] {
    return m_listener.changes[1].back().value == Variant::Scalar(BuiltinType::Double, 17.25);
  }));
  // Leaves Level at a settled value for the other tests that use the same peer.
  ASSERT_TRUE(s_peer->Command("set Level 42.5"));
}

// Subscribes to the events of the Server object, then has the peer raise a plain event and an
// alarm and looks for both by severity and text.
TEST_F(UaClientPeerConcurrencyTest, EventsAndAlarmsOfTheServerArriveWithTheSelectedFields) {
  constexpr std::uint32_t kServerObject = 2253;
  constexpr std::uint32_t kEventNotifierAttribute = 12;
  constexpr std::uint32_t kBaseEventType = 2041;
  EventFilter filter;
  // The order of the select clauses is the order of the fields in each event, so index 0 is the
  // severity and index 1 the message when hasEvent reads them.
  for (const char* field : {"Severity", "Message"}) {
    SimpleAttributeOperand operand;
    operand.typeDefinitionId = NodeId::Numeric(0, kBaseEventType);
    operand.browsePath = {QualifiedName{0, field}};
    filter.selectClauses.push_back(operand);
  }
  std::uint32_t subscription = 0;
  SubscriptionSettings fast;
  fast.publishingInterval = 50;
  ASSERT_EQ(m_client->CreateSubscription(fast, subscription), kGood);
  MonitoredItemCreateRequest item;
  item.itemToMonitor.nodeId = NodeId::Numeric(0, kServerObject);
  // Events are monitored through the event notifier attribute of an object, not through its value.
  item.itemToMonitor.attributeId = kEventNotifierAttribute;
  item.requestedParameters.clientHandle = 9;
  // Several events can fall into one publishing interval, and the queue has to hold them until
  // then.
  item.requestedParameters.queueSize = 100;
  StatusCode status = kGood;
  item.requestedParameters.filter = MakeExtensionObject(filter, status);
  std::vector<MonitoredItemCreateResult> results;
  ASSERT_EQ(m_client->CreateMonitoredItems(subscription, {item}, results), kGood);
  ASSERT_EQ(results[0].statusCode, kGood);

  // Searches everything received so far, because other events of the server may come in between.
  // The size and the type are checked first, since std::get throws when the element holds another
  // type.
  auto hasEvent = [&](std::uint16_t severity, const std::string& text) {
    for (const auto& fields : m_listener.events[9]) {
      if (fields.size() == 2 && fields[0] == Variant::Scalar(BuiltinType::UInt16, severity) &&
          fields[1].type == BuiltinType::LocalizedText &&
          std::get<LocalizedText>(fields[1].elements.at(0)).text == text) {
        return true;
      }
    }
    return false;
  };
  // The peer takes the severity first and the rest of the line as the message text.
  ASSERT_TRUE(s_peer->Command("event 500 Pump started"));
  EXPECT_TRUE(m_listener.WaitFor([&] { return hasEvent(500, "Pump started"); }));
  ASSERT_TRUE(s_peer->Command("alarm raise"));
  // The command carries no numbers, so the severity 800 and the text are those the peer gives its
  // alarm.
  EXPECT_TRUE(m_listener.WaitFor([&] { return hasEvent(800, "Alarm raised"); }));
  // Acknowledged and cleared so that the alarm does not stay raised on the shared peer. Only the
  // acceptance of the commands is checked.
  ASSERT_TRUE(s_peer->Command("alarm ack"));
  ASSERT_TRUE(s_peer->Command("alarm clear"));
}

}  // namespace
}  // namespace zorvik::opcua
