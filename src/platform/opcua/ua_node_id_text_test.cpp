#include "platform/opcua/ua_node_id_text.h"

#include <gtest/gtest.h>

namespace zorvik::opcua {
namespace {

TEST(UaNodeIdText, TextsAreParsedAndFormattedBack) {
  struct Case {
    std::string text;
    ExpandedNodeId node;
  };
  NodeId guid;
  guid.kind = NodeId::Kind::Guid;
  guid.namespaceIndex = 2;
  guid.guid = {0x09087E75, 0x8E5E, 0x499B, {0x95, 0x4F, 0xF2, 0xA9, 0x60, 0x3D, 0xB2, 0x8A}};
  NodeId opaque;
  opaque.kind = NodeId::Kind::Opaque;
  opaque.namespaceIndex = 1;
  // 01 02 FF splits into the six-bit values 0, 16, 11 and 63, which base64 writes as "AQL/".
  opaque.text = "\x01\x02\xFF";
  const std::vector<Case> cases = {
      {"i=2258", {NodeId::Numeric(0, 2258), std::nullopt, 0}},
      {"ns=1;i=300", {NodeId::Numeric(1, 300), std::nullopt, 0}},
      {"ns=65535;i=4294967295", {NodeId::Numeric(65535, 4294967295u), std::nullopt, 0}},
      {"ns=3;s=Line1.Motor;Speed", {NodeId::String(3, "Line1.Motor;Speed"), std::nullopt, 0}},
      {"s=", {NodeId::String(0, ""), std::nullopt, 0}},
      {"ns=2;g=09087e75-8e5e-499b-954f-f2a9603db28a", {guid, std::nullopt, 0}},
      {"ns=1;b=AQL/", {opaque, std::nullopt, 0}},
      {"nsu=urn:plant:line;s=Tank", {NodeId::String(0, "Tank"), "urn:plant:line", 0}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    const auto parsed = ParseNodeIdText(test.text);
    // Asserted, since the lines after it dereference the result.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(*parsed == test.node);
    EXPECT_EQ(FormatNodeIdText(*parsed), test.text);
  }
  // Upper-case guid digits are read too, and written back in lower case.
  const auto upper = ParseNodeIdText("ns=2;g=09087E75-8E5E-499B-954F-F2A9603DB28A");
  ASSERT_TRUE(upper.has_value());
  EXPECT_TRUE(upper->nodeId == guid);
}

TEST(UaNodeIdText, BadTextsAreRefused) {
  // Among these, 4294967296 and 65536 are one past the 32-bit and 16-bit maximum, and "b=AQL" is
  // one character short of a group of four.
  for (const char* text : {"", "i", "i=", "x=5", "i=abc", "i=-1", "i=4294967296", "ns=65536;i=1", "ns=;i=1",
                           "ns=1", "ns=1;", "nsu=;i=1", "g=09087e75-8e5e-499b-954f", "g=09087e75x8e5e-499b-954f-f2a9603db28a",
                           "b=AQL", "b=A*L/", "ns=1 ;i=5", "I=5"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseNodeIdText(text).has_value());
  }
}

}  // namespace
}  // namespace zorvik::opcua
