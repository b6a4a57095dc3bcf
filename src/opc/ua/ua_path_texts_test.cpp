/*
 * Checks both text parsers with literal inputs and no server. Accepted texts are compared part by
 * part, since a wrong split could still give a plausible result; refused ones need only yield
 * null. The relative path tests also fix the line between a text that breaks the grammar and one
 * that is well formed but names a type the client has to resolve.
 */
#include "opc/ua/ua_path_texts.h"

#include <gtest/gtest.h>

namespace zorvik::opcua {
namespace {

// The refused rows each break a single rule, among them a missing or empty port, the limits 0 and
// 65536, an '@' in the host and a v6-like host without brackets.
TEST(UaEndpointUrlTest, ReadsHostPortAndPath) {
  struct Row {
    const char* text;
    bool valid;
    const char* host;
    std::uint16_t port;
    const char* path;
  };
  const Row table[] = {
      {"opc.tcp://127.0.0.1:4840", true, "127.0.0.1", 4840, ""},
      {"opc.tcp://plant-server:48010/UA/Server", true, "plant-server", 48010, "/UA/Server"},
      {"opc.tcp://[::1]:4840/x", true, "::1", 4840, "/x"},
      {"opc.tcp://127.0.0.1", false, "", 0, ""},
      {"opc.tcp://127.0.0.1:", false, "", 0, ""},
      {"opc.tcp://:4840", false, "", 0, ""},
      {"opc.tcp://host:0", false, "", 0, ""},
      {"opc.tcp://host:65536", false, "", 0, ""},
      {"opc.tcp://host:48x0", false, "", 0, ""},
      {"opc.tcp://user@host:4840", false, "", 0, ""},
      {"opc.tcp://a:b:4840", false, "", 0, ""},
      {"http://host:4840", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  for (const Row& row : table) {
    const auto url = ParseEndpointUrl(row.text);
    ASSERT_EQ(url.has_value(), row.valid) << row.text;
    // The other columns of a refused row are only fillers.
    if (!url) continue;
    EXPECT_EQ(url->host, row.host);
    EXPECT_EQ(url->port, row.port);
    EXPECT_EQ(url->path, row.path);
  }
}

// One path covers both plain separators, both flags, a standard type by name, a type of another
// namespace and two escapes. The escaped '/' and '.' must stay inside "A/b" and "x.y"; were they
// separators, there would be more than five steps.
TEST(UaRelativePathTest, ReadsStepsReferenceTypesAndEscapes) {
  const auto path = ParseRelativePath("/2:Plant.Level<#!HasChild>3:A&/b<Organizes>x&.y<2:Feeds>Tank");
  ASSERT_TRUE(path);
  ASSERT_EQ(path->size(), 5u);
  const auto& steps = *path;
  EXPECT_EQ(steps[0].element.referenceTypeId, NodeId::Numeric(0, kHierarchicalReferencesId));
  EXPECT_EQ(steps[0].element.targetName, (QualifiedName{2, "Plant"}));
  EXPECT_TRUE(steps[0].element.includeSubtypes);
  EXPECT_EQ(steps[1].element.referenceTypeId, NodeId::Numeric(0, kAggregatesId));
  EXPECT_EQ(steps[1].element.targetName, (QualifiedName{0, "Level"}));
  EXPECT_EQ(steps[2].element.referenceTypeId, NodeId::Numeric(0, 34));
  EXPECT_FALSE(steps[2].element.includeSubtypes);
  EXPECT_TRUE(steps[2].element.isInverse);
  EXPECT_EQ(steps[2].element.targetName, (QualifiedName{3, "A/b"}));
  EXPECT_EQ(steps[3].element.referenceTypeId, NodeId::Numeric(0, 35));
  EXPECT_EQ(steps[3].element.targetName, (QualifiedName{0, "x.y"}));
  EXPECT_FALSE(steps[3].referenceName);
  // A reference type outside namespace 0 is left for the server to name.
  EXPECT_TRUE(steps[4].element.referenceTypeId.IsNull());
  EXPECT_EQ(steps[4].referenceName, (QualifiedName{2, "Feeds"}));
}

TEST(UaRelativePathTest, RefusesWhatBreaksTheGrammar) {
  // "/:x" has no index before its colon, "/99999:x" exceeds 16 bits, and "/a:b:c" fails at the
  // first colon because 'a' is not a number.
  for (const char* text : {"", "Plant", "/", "/2:", "/:x", "/99999:x", "<HasChild", "<>x", "/a&", "/a&z", "/a>b",
                           "/a:b:c", "/a#b", "<Unknown>x"}) {
    const auto path = ParseRelativePath(text);
    if (std::string_view(text) == "<Unknown>x") {
      // A name that is not a standard type is kept for the server to resolve.
      ASSERT_TRUE(path);
      EXPECT_EQ((*path)[0].referenceName, (QualifiedName{0, "Unknown"}));
      continue;
    }
    EXPECT_FALSE(path) << text;
  }
}

}  // namespace
}  // namespace zorvik::opcua
