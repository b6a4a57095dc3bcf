/*
 * Checks the connect answer byte by byte and field by field: which blocks each client kind
 * receives, how table entries are written, and what replaces entries that cannot be read. Most
 * cases run on the core library test fixture with real settings and compare the text that Readable
 * makes printable. FailingSource stands in for the libraries where a read has to fail or a table
 * has to shrink. The last tests cover the narrowing and the display-unit copy alone.
 */
#include "tcp/connect_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/corelib/corelib_test_fixture.h"
#include "platform/corelib/display_queries.h"
#include "util/time_zone_info.h"

namespace zorvik {
namespace {

// The answer with DLE shown as '|', STX as '<' and ETX as '>'.
std::string Readable(std::string answer) {
  // The replacements are printable, so no character is changed twice.
  for (char& c : answer) {
    if (c == 0x10) c = '|';
    if (c == 0x02) c = '<';
    if (c == 0x03) c = '>';
  }
  return answer;
}

class ConnectAnswer : public CoreLibProjectTest {
 protected:
  void TearDown() override {
    // Regional settings made by one test would otherwise reach the next, and BlocksByClientKind
    // expects the default date order and empty tables.
    ResetRegionalSettings();
    CoreLibProjectTest::TearDown();
  }
  // Block 2 as the run-time fills it.
  static std::string Block2() {
    // Build identifiers and bias depend on the build and the machine, so they are asked at run
    // time; the data protection state is expected to be 0.
    return "|" + std::to_string(BuildIdentifier1()) + "|" + std::to_string(BuildIdentifier2()) + "|" +
           std::to_string(GetCurrentUtcBias()) + "|0";
  }
};

TEST_F(ConnectAnswer, TcpClientByDefaultBytes) {
  // Compared without Readable, so the control bytes themselves are checked.
  const std::string expected = {0x02, '1', 0x10, '1', 0x10, '2', 0x10, '2', 0x10, '0', 0x10, '0', 0x03};
  EXPECT_EQ(BuildConnectAnswer(ClientKind::Tcp, false, TcpWireSettings{}), expected);
}

TEST_F(ConnectAnswer, BlocksByClientKind) {
  TcpWireSettings binary;
  binary.enableBinaryControl = 1;
  binary.clientWaitResponse = 1500;
  // After the date order and separator come two empty translation texts, then five zeros: the two
  // translation numbers and the three table counts.
  const std::string block3Empty = "|MDY|/|||0|0|0|0|0";
  struct Case {
    const char* name;
    ClientKind kind;
    bool local;
    TcpWireSettings settings;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"RpcWithBinaryControl", ClientKind::Rpc, false, binary, "<1|1|2|2|2|1500>"},
      {"Web", ClientKind::Web, false, {}, "<1|1|2|2|0|0" + Block2() + ">"},
      {"RemoteThinClient", ClientKind::ThinViewer, false, {}, "<1|1|2|2|0|0" + Block2() + ">"},
      {"LocalThinClient", ClientKind::ThinViewer, true, {}, "<1|1|2|2|0|0" + Block2() + block3Empty + ">"},
      {"ViewerWithEmptyTables", ClientKind::Viewer, false, {}, "<1|1|2|2|0|0" + Block2() + block3Empty + ">"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Readable(BuildConnectAnswer(c.kind, c.local, c.settings)), c.expected) << c.name;
  }
}

TEST_F(ConnectAnswer, ConnectFlagReachesWebAndThinClientsOnly) {
  // With the flag set, the Tcp client below must still get 1, and the remote thin client must
  // still get no tables.
  WriteFileText(projectFile(), "[Options]\r\nCorvaneVersion=1\r\n[Security]\r\nConnectInfo=1\r\n");
  EXPECT_EQ(Readable(BuildConnectAnswer(ClientKind::Web, false, {})), "<65537|1|2|2|0|0" + Block2() + ">");
  EXPECT_EQ(Readable(BuildConnectAnswer(ClientKind::ThinViewer, false, {})), "<65537|1|2|2|0|0" + Block2() + ">");
  EXPECT_EQ(Readable(BuildConnectAnswer(ClientKind::Tcp, false, {})), "<1|1|2|2|0|0>");
}

TEST_F(ConnectAnswer, ViewerReceivesTheTables) {
  CVSetOrderDateAndSeparator(u"DMY", u".", 0);
  CVSetNumberOfDecimalPoints(0.5, 2);
  CVSetDisplayUnitInfo(u"pressure", DisplayUnitInfo{u"kilopascal", 0.001, 2.5});
  // The delta lies beyond 8 bits and becomes '?', while the degree sign fits as 0xB0. The expected
  // text splits "\xb0" from "C" because the hex escape would otherwise take the C as a digit.
  CVSetDisplayUnitInfo(u"\u0394T", DisplayUnitInfo{u"\u00b0C", 1, 0});
  CVSetGlobalProcedureEventScripts(1, u"OnStart", u"OnEnd");
  const std::string answer = Readable(BuildConnectAnswer(ClientKind::Viewer, false, {}));
  // The unit text keeps 7 characters; a character beyond 8 bits becomes '?'.
  EXPECT_EQ(answer, "<1|1|2|2|0|0" + Block2() +
                        "|DMY|.|||0|0"
                        "|1|5.000000e-01|2"
                        "|2|pressure|kilopas|1.000000e-03|2.500000e+00|?T|\xb0" "C|1.000000e+00|0.000000e+00"
                        "|1|1|OnStart|OnEnd>");
}

// Entries that cannot be read, and a table that shrinks while the answer is built.
class FailingSource : public ConnectInfoSource {
 public:
  int DisplayUnitCount() const override { return 1; }
  // Writes junk and then reports failure, so the test notices if the outputs are sent instead of
  // the defaults.
  int DisplayUnitEntry(int, char16_t* name, int, DisplayUnitInfo& info) const override {
    name[0] = u'x';
    name[1] = 0;
    info = DisplayUnitInfo{u"junk", 9, 9};
    return 0;
  }
  int EventScriptsCount() const override { return m_scripts > 0 ? m_scripts-- : 0; }
  int EventScriptsEntry(int, int& number, char16_t*, int, char16_t*, int) const override {
    number = 5;
    return 0;
  }
  int DecimalPointsCount() const override { return 1; }
  int DecimalPointsEntry(int, double& value, int& decimals) const override {
    value = 7;
    decimals = 7;
    return 0;
  }

 private:
  mutable int m_scripts = 3;  // counts 3 first, then 2 and 1: the loop ends after one entry
};

// FailingSource inherits the methods behind block 2, so Block2 still applies. The script count
// goes out as 3 although one entry follows.
TEST_F(ConnectAnswer, UnreadableEntriesGoOutWithTheDefaults) {
  const std::string answer = Readable(BuildConnectAnswer(ClientKind::Viewer, false, {}, FailingSource()));
  EXPECT_EQ(answer, "<1|1|2|2|0|0" + Block2() +
                        "|MDY|/|||0|0"
                        "|1|0.000000e+00|0"
                        "|1|||1.000000e+00|0.000000e+00"
                        "|3|0||>");
}

TEST(NarrowCopyTest, CharactersBeyondEightBitsBecomeQuestionMarks) {
  // 0xFF is the last value that fits in a byte and 0x100 the first that does not.
  EXPECT_EQ(NarrowCopy(u"a\u00ff\u0100\u20ac"), "a\xff??");
}

TEST(DisplayUnitCopy, KeepsSevenCharacters) {
  DisplayUnitInfo copy;
  CopyDisplayUnitInfo(copy, DisplayUnitInfo{u"12345678", 2, 3});
  EXPECT_EQ(copy, (DisplayUnitInfo{u"1234567", 2, 3}));
  // The same object is used again, so the empty unit must replace the longer text left by the
  // first copy.
  CopyDisplayUnitInfo(copy, ResetDisplayUnitInfo());
  EXPECT_EQ(copy, (DisplayUnitInfo{u"", 1, 0}));
}

}  // namespace
}  // namespace zorvik
