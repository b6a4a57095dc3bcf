/*
 * Checks what a communication URL parses to and how tags that carry such URLs become extra lines
 * of a driver's main sheet. A table of URLs runs through one parameterised test, which compares
 * every listed field. The fixture declares two integration connections and five tags, and the
 * other fixture tests build on these down to a started driver task. Expected values depend on that
 * setup, so a change to its options or tags shifts results in several tests.
 */
#include "drivers/comm_url.h"

#include <gtest/gtest.h>

#include <string>

#include "drivers/driver_task_test_support.h"
#include "drivers/driver_virtual_lines.h"
#include "platform/tagintegration/tag_integration.h"

namespace zorvik {
namespace {

// One row of the table: a URL and the field values it must give. The name becomes the end of the
// test's name, so it must be unique and made of letters, digits or underscores.
struct UrlCase {
  const char* name;
  std::u16string url;
  std::int32_t scheme;
  std::u16string driver, server, station, address;
  double scale1, scale2;
  std::int32_t access, readMode;
  std::u16string extra;
  std::int32_t fieldCount;
};

// A project that declares two integration connections.
class CommUrl : public test::DriverTaskTest, public ::testing::WithParamInterface<UrlCase> {
 protected:
  // The Kind of a connection is what the rows expect as scheme, whatever the URL's first word:
  // FOO/Conn2/R:3 gives scheme 1, driver SIM and station 7. Conn1 is listed with spaces around it
  // and must still be found.
  void SetUp() override {
    test::DriverTaskTest::SetUp();
    RegisterTagIntegrationModule();
    Options(
        "[TagIntegration]\r\nConnections= Conn1 ,Conn2\r\n"
        "[TagIntegration Conn1]\r\nKind=3\r\nStation=ST9\r\nServer=ua.local\r\nText=t\r\nNumber=12\r\n"
        "Value1=19\r\nValue2=20\r\nReal=2.5\r\nValue3=22\r\n"
        "[TagIntegration Conn2]\r\nKind=1\r\nDriver=SIM\r\nStation=7\r\n");
  }
  // A has elements 0 to 3 and spells the driver in lower case, so it must match SIM without regard
  // to case. B, C and D must be left out: another driver, another scheme, and a name that merely
  // begins with SIM.
  std::string TagList() const override {
    return test::DriverTaskTest::TagList() +
           "A Real[3] comm.url=DRIVER/sim/10%%i%%/1/0/Write/Always\r\n"
           "B Integer comm.url=DRIVER/OTHER/5\r\nC Real comm.url=OPC/S/x\r\nD Real comm.url=/Driver//SIMX/4\r\n"
           "E Integer comm.url=DRIVER/SIM/REG:1/2/0.5/read/screen\r\n";
  }
};

// The source is compared with the whole text, so it must stay complete even for the row whose
// parsing ends early.
TEST_P(CommUrl, ParsesEveryField) {
  const UrlCase& c = GetParam();
  const CCommUrl url(c.url.c_str());
  EXPECT_EQ(url.source, c.url.c_str());
  EXPECT_EQ(url.scheme, c.scheme);
  EXPECT_EQ(url.driverName, c.driver);
  EXPECT_EQ(url.serverName, c.server);
  EXPECT_EQ(url.station, c.station);
  EXPECT_EQ(url.address, c.address);
  EXPECT_EQ(url.scale1, c.scale1);
  EXPECT_EQ(url.scale2, c.scale2);
  EXPECT_EQ(url.access, c.access);
  EXPECT_EQ(url.readMode, c.readMode);
  EXPECT_EQ(url.extraText, c.extra);
  EXPECT_EQ(url.fieldCount, c.fieldCount);
}

// DRIVER/A/ has 9 characters, and 9 + 1015 = 1024. The address therefore ends exactly at the
// limit, the /9 behind it is dropped and three fields are counted.
const std::u16string kLongAddress(1015, u'x');

// Fields are counted even where nothing keeps them: CaseAndExtra has nine, of which the eighth is
// the extra text and the ninth is only counted. Its leading slash makes no empty field.
INSTANTIATE_TEST_SUITE_P(
    Table, CommUrl,
    ::testing::Values(
        UrlCase{"AllFields", u"DRIVER/ABCDE/100/1/0/Read/Always", 1, u"ABCDE", u"", u"", u"100", 1, 0, 0, 1, u"", 7},
        UrlCase{"RunsOfSlashesAreOne", u"DRIVER//ABCDE///100", 1, u"ABCDE", u"", u"", u"100", 0, 0, 0, 0, u"", 3},
        UrlCase{"EscapedSlash", u"OPC/Server1/Item\\u002FA", 2, u"", u"Server1", u"", u"Item/A", 0, 0, 0, 0, u"", 3},
        UrlCase{"CaseAndExtra", u"/driver/abc/7/2/3/write/screen/more/ignored", 1, u"abc", u"", u"", u"7", 2, 3, 1, 0,
                u"more", 9},
        UrlCase{"OtherWords", u"DRIVER/A/1/0/0/Both/Sometimes", 1, u"A", u"", u"", u"1", 0, 0, 2, 2, u"", 7},
        UrlCase{"OpcUaConnection", u"OPCUA/conn1/ns=2;s=Tag", 3, u"", u"ua.local", u"ST9", u"ns=2;s=Tag", 0, 0, 0,
                0, u"", 3},
        UrlCase{"AnyTextNamesAConnection", u"FOO/Conn2/R:3", 1, u"SIM", u"", u"7", u"R:3", 0, 0, 0, 0, u"", 3},
        UrlCase{"UnknownConnectionKeepsItsScheme", u"SOURCE/Nowhere/x", 4, u"", u"", u"", u"x", 0, 0, 0, 0, u"", 3},
        UrlCase{"UnknownScheme", u"FTP/Nowhere/x", 0, u"", u"", u"", u"x", 0, 0, 0, 0, u"", 3},
        UrlCase{"Empty", u"", 0, u"", u"", u"", u"", 0, 0, 0, 0, u"", 0},
        UrlCase{"OnlyTheFirst1024Characters", u"DRIVER/A/" + kLongAddress + u"/9", 1, u"A", u"", u"", kLongAddress,
                0, 0, 0, 0, u"", 3}),
    [](const auto& info) { return std::string(info.param.name); });

// This runs without a row of the table, so GetParam must not be called here.
TEST_F(CommUrl, IntegrationFieldsComeFromTheConnection) {
  const CCommUrl url(u"OPCUA/Conn1/x");
  EXPECT_EQ(url.integrationName, u"Conn1");
  EXPECT_EQ(url.integrationText, u"t");
  EXPECT_EQ(url.integrationNumber, 12);
  EXPECT_EQ(url.integrationValue1, 19);
  EXPECT_EQ(url.integrationValue2, 20);
  EXPECT_EQ(url.integrationReal, 2.5f);
  EXPECT_EQ(url.integrationValue3, 22);
  EXPECT_EQ(CCommUrl(nullptr).scheme, kSchemeNone);
}

// A mark counts only with both percent signs on each side; the second text has none that is whole
// and must come back unchanged.
TEST(CommUrlText, ReplaceArrayIndexFillsEveryMark) {
  EXPECT_EQ(ReplaceArrayIndex(u"DRIVER/A/10%%i%%/%%i%%", 3), u"DRIVER/A/103/3");
  EXPECT_EQ(ReplaceArrayIndex(u"DRIVER/A/%%i%/%i%%", 3), u"DRIVER/A/%%i%/%i%%");
}

// The index goes into the mark of 10%%i%%, which gives 100 to 103 for the four elements. E has no
// mark and keeps its text.
TEST_F(CommUrl, TheTagsNamingTheDriverBecomeVirtualLines) {
  const VirtualLineMap lines = BuildVirtualLines(u"SIM");
  // Element 0 is named as the tag itself, as DBGetVarName names it.
  const VirtualLineMap expected{{u"A", u"DRIVER/sim/100/1/0/Write/Always"},
                                {u"A[1]", u"DRIVER/sim/101/1/0/Write/Always"},
                                {u"A[2]", u"DRIVER/sim/102/1/0/Write/Always"},
                                {u"A[3]", u"DRIVER/sim/103/1/0/Write/Always"},
                                {u"E", u"DRIVER/SIM/REG:1/2/0.5/read/screen"}};
  EXPECT_EQ(lines, expected);

  CDriverSheetLine line;
  FillLineFromUrl(line, u"A[2]", lines.at(u"A[2]"));
  TagAddressKey a2{};
  ASSERT_NE(DBGetVar(a2, u"A[2]"), 0);
  EXPECT_EQ(line.tag, a2);
  EXPECT_EQ(line.address.view(), u"102");
  EXPECT_EQ(line.station.view(), u"");
  EXPECT_EQ(line.access, 1);
  EXPECT_EQ(line.readMode, 1);
  EXPECT_EQ(line.scale1, 0);  // 1 divides by nothing
  FillLineFromUrl(line, u"E", lines.at(u"E"));
  EXPECT_EQ(line.scale1, 2);
  EXPECT_EQ(line.scale2, 0.5);
  EXPECT_EQ(line.access, 0);
  EXPECT_EQ(line.readMode, 0);
  // The line still holds E's key here. A name without a tag must clear it, or the line would go on
  // pointing at E.
  FillLineFromUrl(line, u"Gone", lines.at(u"E"));
  EXPECT_EQ(line.tag, TagAddressKey{});
}

class CommUrlConcurrency : public CommUrl {};

// One line comes from the file and five from the tags, four for A and one for E, which makes six.
// The file's line stays first.
TEST_F(CommUrlConcurrency, TheMainSheetEndsWithTheVirtualLinesAndIsSortedThroughTheDriver) {
  WriteFileText(config() / "SIM.QXM", "0\r\nmain\r\n\r\n\r\n\r\n\r\n\r\n0\r\n0\r\n0\r\n1\r\nLevel\tS\tREG:9\r\n");
  CDriverTask task(u"SIM");
  EXPECT_FALSE(task.Settings().unsortedQxm);
  ASSERT_TRUE(task.StartTask(false));
  task.ResumeAndWait();
  ASSERT_TRUE(task.IsReady()) << RunLog();
  const CDriverMainSheet& sheet = task.MainSheet();
  // Stops the test on a wrong count, because the loop below indexes six lines.
  ASSERT_EQ(sheet.lineCount, 6);
  const std::u16string addresses[] = {u"REG:9", u"100", u"101", u"102", u"103", u"REG:1"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(sheet.lines[i].address.view(), addresses[i]) << i;
  EXPECT_TRUE(task.Settings().unsortedQxm);  // a virtual line orders the sheet through the driver
  EXPECT_EQ(task.MainSheetOrder().size(), 6u);
  task.Finish();
}

}  // namespace
}  // namespace zorvik
