// The driver's files as the driver task reads them: ".tfc" and ".ini" into the communication
// record and connection block, the message files, the ".QXM" main sheet and its order, and
// the names and numbers of the driver worksheets.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "drivers/driver_comm_settings.h"
#include "drivers/driver_main_sheet.h"
#include "drivers/driver_messages.h"
#include "drivers/driver_sheet_files.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_test_fixture.h"
#include "platform/expr/expression_engine.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Writes small driver files into the fixture's project and program folders, runs the readers over
// them and compares what they fill. The first settings test reads the communication record and
// connection block back at fixed byte offsets, so it holds the layout as well as the values; the
// next one uses the member names. The main sheet tests resolve tag names against the list loaded
// in SetUp, while the ordering test builds its sheets in memory and counts how often the driver's
// comparison is called.
template <typename T>
T At(const void* record, std::size_t offset) {
  T value{};
  std::memcpy(&value, static_cast<const unsigned char*>(record) + offset, sizeof value);
  return value;
}
// Copies a fixed number of 16-bit units and cuts at the first zero. A field without a terminator
// comes back at its full length, so the comparison with the shorter expected text fails instead of
// reading on into the next field.
std::u16string TextAt(const void* record, std::size_t offset, std::size_t units) {
  std::u16string text(units, u'\0');
  std::memcpy(text.data(), static_cast<const unsigned char*>(record) + offset, units * 2);
  return text.substr(0, text.find(u'\0'));
}

class DriverFilesTest : public CoreLibProjectTest {
 protected:
  // The tag list must be loaded before a main sheet is read, since the sheet's tag names are
  // looked up in it. Level, Count and Done exist; NoSuchTag, used further down, deliberately does
  // not. A failed assertion here keeps the test body from running.
  void SetUp() override {
    CoreLibProjectTest::SetUp();
    fs::create_directories(config());
    fs::create_directories(drv());
    WriteFileText(projectFolder() / "Database" / "tagl.txt", "Level Real\r\nCount Integer\r\nDone Boolean\r\n");
    ASSERT_TRUE(library_.LoadTagList(projectFolder() / "Database" / "tagl.txt"));
  }
  fs::path config() const { return projectFolder() / "Config"; }
  // Driver ".ini" and ".msg" files go here, the project's ".tfc" and ".QXM" files into config().
  // The common message file lies one level up, in bin() itself.
  fs::path drv() const { return bin() / "Drv"; }
  std::u16string Path(const fs::path& path) const { return Wide(path); }

  CoreLibrary library_;
};

// --- ".tfc" and ".ini" ------------------------------------------------------------------

std::string TfcLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

TEST_F(DriverFilesTest, TfcOfThirtyNineLinesFillsTheRecordAndBlockByteForByte) {
  const std::string station81(81, 'S');
  const std::string modem300(300, 'M');
  WriteFileText(config() / "ABC.tfc",
                TfcLines({"COM3", "19200", "7", "2", "1", station81 + "XYZ", "first", "second", "-5", "6", "11", "12",
                          "13", "14", "15", "16", "1024", "2048", "70000", "3", "9", "2", modem300, "555-1234",
                          "ready", "fourth", "ATD", "ATH", "0", "30", "0", "45", "1", "10.0.0.7", "502", "up", "1",
                          "3", "0"}));
  DriverCommSettings settings;
  ASSERT_EQ(ReadCommSettingsTfc(Path(config() / "ABC.tfc"), settings), TfcReadResult::Read);
  // The task id is not in the file, and reading zeroes the settings first, so it has to be set
  // between reading and filling.
  settings.taskId = 42;
  DrvCommParameters record{};
  DrvConnectionBlock block{};
  FillCommRecords(settings, record, block);

  EXPECT_EQ(At<std::int32_t>(&record, 0), 2);
  EXPECT_EQ(At<std::int32_t>(&record, 4), 19200);
  EXPECT_EQ(At<std::int32_t>(&record, 8), 7);
  EXPECT_EQ(At<std::int32_t>(&record, 12), 2);
  EXPECT_EQ(At<std::int32_t>(&record, 16), 1);
  EXPECT_EQ(At<std::uint16_t>(&record, 20), 11);
  EXPECT_EQ(At<std::uint16_t>(&record, 22), 12);
  EXPECT_EQ(At<std::uint16_t>(&record, 24), 13);
  EXPECT_EQ(At<std::uint16_t>(&record, 26), 14);
  EXPECT_EQ(At<std::int32_t>(&record, 28), 16);  // value A is line 16
  EXPECT_EQ(At<std::int32_t>(&record, 32), 15);  // value B is line 15
  // 70000 keeps its low 15 bits; flag 1 takes bit 0 of 3, flag 2 any nonzero value.
  EXPECT_EQ(At<std::uint32_t>(&record, 36), (70000u & 0x7FFF) | 0x8000u | 0x10000u);
  EXPECT_EQ(At<std::uint16_t>(&record, 40), 1024);
  EXPECT_EQ(At<std::uint16_t>(&record, 42), 2048);
  // Each of the three texts takes 82 units, 81 characters and a terminator, which is 164 bytes:
  // they start at 44, 208 and 372, and the number after them at 536.
  EXPECT_EQ(TextAt(&record, 44, 82), Utf8ToUtf16(station81));
  // 44 + 81 * 2 = 206 is the unit right after the last kept character. It must be zero even though
  // the line in the file went on with "XYZ".
  EXPECT_EQ(At<std::uint16_t>(&record, 206), 0);
  EXPECT_EQ(TextAt(&record, 208, 82), u"first");
  EXPECT_EQ(TextAt(&record, 372, 82), u"second");
  EXPECT_EQ(At<std::int32_t>(&record, 536), -5);
  EXPECT_EQ(At<std::int32_t>(&record, 540), 6);

  EXPECT_EQ(At<std::uint32_t>(&block, 0), 2u);
  EXPECT_EQ(TextAt(&block, 4, 257), Utf8ToUtf16(std::string(255, 'M')));  // a line counts 255 characters
  // The six modem texts take 257 units each, so they follow one another at 514 bytes: 4, 518,
  // 1032, 1546, 2060, 2574, and the numbers begin at 3088.
  EXPECT_EQ(TextAt(&block, 518, 257), u"555-1234");
  EXPECT_EQ(TextAt(&block, 1032, 257), u"ready");
  EXPECT_EQ(TextAt(&block, 1546, 257), u"fourth");
  EXPECT_EQ(TextAt(&block, 2060, 257), u"ATD");
  EXPECT_EQ(TextAt(&block, 2574, 257), u"ATH");
  EXPECT_EQ(At<std::uint32_t>(&block, 3088), 0u);
  EXPECT_EQ(At<std::uint32_t>(&block, 3092), 30u);
  EXPECT_EQ(At<std::uint32_t>(&block, 3096), 0u);
  EXPECT_EQ(At<std::uint32_t>(&block, 3100), 45u);
  EXPECT_EQ(At<std::uint32_t>(&block, 3104), 1u);
  // The network address has a far larger field than the modem texts: 770 units are 1540 bytes,
  // which puts the port at 3108 + 1540 = 4648.
  EXPECT_EQ(TextAt(&block, 3108, 770), u"10.0.0.7");
  EXPECT_EQ(At<std::uint32_t>(&block, 4648), 502u);
  EXPECT_EQ(TextAt(&block, 4652, 258), u"up");
  EXPECT_EQ(At<std::uint32_t>(&block, 5168), 1u);
  EXPECT_EQ(At<std::int32_t>(&block, 5172), 42);
  // The last 260 bytes of the block have no counterpart in the settings and must stay zero. The
  // streamed offset names the byte when one is not.
  for (std::size_t offset = 5176; offset < 5436; ++offset) EXPECT_EQ(At<std::uint8_t>(&block, offset), 0) << offset;
  EXPECT_EQ(settings.simultaneousRequestsMaximum, 3);
  EXPECT_EQ(settings.simultaneousRequestsPerStation, 1);  // 0 is raised to 1
}

// One file text and what reading it must give. The port and baud rate count only when the result
// is Read; the name becomes part of the test's name, so it must be unique and made of letters and
// digits.
struct TfcCase {
  const char* name;
  std::string text;
  TfcReadResult result;
  std::int32_t port;
  std::int32_t baud;
};

class DriverTfcCases : public DriverFilesTest, public ::testing::WithParamInterface<TfcCase> {};

TEST_P(DriverTfcCases, PortTextShortFilesAndFailures) {
  WriteFileText(config() / "ABC.tfc", GetParam().text);
  DriverCommSettings settings;
  ASSERT_EQ(ReadCommSettingsTfc(Path(config() / "ABC.tfc"), settings), GetParam().result);
  // Settings after a refused file are not part of what is checked, so such a case ends with the
  // comparison of the result.
  if (GetParam().result != TfcReadResult::Read) return;
  EXPECT_EQ(settings.portIndex, GetParam().port);
  EXPECT_EQ(settings.baudRate, GetParam().baud);
  // Missing lines are 0, except the two simultaneous-request values, which are at least 1.
  EXPECT_EQ(settings.long1, 0);
  EXPECT_EQ(settings.networkPort, 0);
  EXPECT_EQ(settings.retryAndFlags, 0u);
  EXPECT_EQ(settings.simultaneousRequestsMaximum, 1);
  EXPECT_EQ(settings.simultaneousRequestsPerStation, 1);
}

// The port number is lowered by one and held at 0: "COM4" gives 3, and "COM0" would give -1 but
// gives 0. "COM" has only three characters and is refused although a valid baud rate follows. An
// empty file does open, so it is Failed and not Missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverTfcCases,
    ::testing::Values(TfcCase{"Short", "COM4\r\n4800\r\n", TfcReadResult::Read, 3, 4800},
                      TfcCase{"PortZero", "COM0\r\n", TfcReadResult::Read, 0, 0},
                      TfcCase{"NoNewlineAtEnd", "COM2", TfcReadResult::Read, 1, 0},
                      TfcCase{"ComAlone", "COM\r\n9600\r\n", TfcReadResult::Failed, 0, 0},
                      TfcCase{"Empty", "", TfcReadResult::Failed, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverFilesTest, MissingTfcLeavesTheIniOrItsDefaults) {
  DriverCommSettings settings;
  // 1 is neither the zero that a started read would leave nor the default 9600, so it shows both
  // that the missing file changed nothing and, below, that the defaults replace old values.
  settings.baudRate = 1;
  EXPECT_EQ(ReadCommSettingsTfc(Path(config() / "ABC.tfc"), settings), TfcReadResult::Missing);
  EXPECT_EQ(settings.baudRate, 1);  // untouched

  ReadCommSettingsIni(Path(drv() / "ABC.ini"), settings);  // no ini file: the defaults
  DrvCommParameters record{};
  DrvConnectionBlock block{};
  FillCommRecords(settings, record, block);
  EXPECT_EQ(record.portIndex, 1);  // "COM2"
  EXPECT_EQ(record.BaudRate, 9600);
  EXPECT_EQ(record.DataBits, 8);
  EXPECT_EQ(record.StopBits, 1);
  EXPECT_EQ(record.Parity, 2);
  EXPECT_EQ(std::vector<std::uint16_t>(record.timing, record.timing + 4), (std::vector<std::uint16_t>{1000, 0, 500, 100}));
  EXPECT_EQ(record.bufferSize[0], 512);
  EXPECT_EQ(record.bufferSize[1], 512);
  EXPECT_EQ(record.retryAndFlags, 0u);
  EXPECT_EQ(std::u16string(block.ModemName), u"Modem 1");
  EXPECT_EQ(block.AutoConn, 1u);
  EXPECT_EQ(block.RetryInterval, 120u);
  EXPECT_EQ(block.AutoDisconn, 1u);
  EXPECT_EQ(block.DisconnSecs, 120u);
  EXPECT_EQ(std::u16string(block.NetworkIP), u"255.255.255.255");
  EXPECT_EQ(block.NetworkPort, 10001u);
  EXPECT_EQ(block.connectionKind, 0u);
  // The flags come from the same absent file, so these are their values for a driver without an
  // ".ini".
  const DriverInfoFlags flags = ReadDriverInfoFlags(Path(drv() / "ABC.ini"));
  EXPECT_TRUE(flags.standardDriver);
  EXPECT_FALSE(flags.allowLongStrings);
  EXPECT_FALSE(flags.requiresGroupInitialization);

  // The station of 90 and the hang-up text of 300 characters are both too long for their limits.
  // The section also leaves out many keys.
  WriteFileText(drv() / "ABC.ini",
                "[CommParamDefault]\r\nCOM=COM0\r\nBaudRate=38400\r\nStation=" + std::string(90, 'x') +
                    "\r\nHangUp=" + std::string(300, 'h') +
                    "\r\nSimultaneousRequestsMaximum=3\r\nLong1=9\r\n[Info]\r\nDriverType=1\r\nAllowLongStrings=1\r\n"
                    "RequiresGroupInitialization=2\r\n");
  ReadCommSettingsIni(Path(drv() / "ABC.ini"), settings);
  EXPECT_EQ(settings.portIndex, 0);
  EXPECT_EQ(settings.baudRate, 38400);
  // The ".ini" form of the station stops at 80 characters, one less than the 81 that the ".tfc"
  // form keeps.
  EXPECT_EQ(settings.station, Utf8ToUtf16(std::string(80, 'x')));
  EXPECT_EQ(settings.hangUp, Utf8ToUtf16(std::string(255, 'h')));
  EXPECT_EQ(settings.simultaneousRequestsMaximum, 3);
  EXPECT_EQ(settings.long1, 9);
  const DriverInfoFlags read = ReadDriverInfoFlags(Path(drv() / "ABC.ini"));
  // DriverType 1 makes the driver a non-standard one, since only 0 counts as standard.
  EXPECT_FALSE(read.standardDriver);
  EXPECT_TRUE(read.allowLongStrings);
  EXPECT_FALSE(read.requiresGroupInitialization);  // only 1 sets it
}

// --- Message files ----------------------------------------------------------------------

TEST_F(DriverFilesTest, DriverTextsComeBeforeCommonTextsAndTheFirstDefinitionWins) {
  // Each line is a code, a semicolon and a text. The lines cover a repeated code, a missing
  // separator, leading blanks before a negative code, a code without digits and an empty text.
  WriteFileText(drv() / "ABCDE.msg", "12;driver twelve\r\n12;ignored\r\nno separator\r\n  -7;minus seven\r\n"
                                     "x;no digits\r\n20;\r\n");
  WriteFileText(bin() / "corcomm.msg", "12;common twelve\r\n3;common three\r\n");
  DriverMessageMap map;
  LoadDriverMessages(map, u"ABCDE", u"");
  // The holder lives only during the call, so the text is copied out before it is returned.
  const auto text = [&map](int code) {
    CWideStringHolder<64> holder;
    GetDriverMessageText(map, code, holder);
    return std::u16string(holder.view());
  };
  EXPECT_EQ(text(12), u"driver twelve");
  // Codes of the common file are stored with their sign turned: its 12 is found as -12 and its 3
  // as -3. Driver codes keep their sign, so the two files can both define 12 without a clash.
  EXPECT_EQ(text(-12), u"common twelve");
  EXPECT_EQ(text(-3), u"common three");
  EXPECT_EQ(text(-7), u"minus seven");
  // "x" converts to 0. As the first definition wins, this also shows that the earlier line without
  // a separator was skipped and not stored under 0.
  EXPECT_EQ(text(0), u"no digits");
  EXPECT_EQ(text(20), u"Status: 20");  // an empty text counts as none
  // The common file defines 3, but only as -3, so the positive code has no text and falls back to
  // the number.
  EXPECT_EQ(text(3), u"Status: 3");
  EXPECT_EQ(text(-99), u"Status: -99");
}

// The fallback is decided for each file on its own: the driver's texts come from the "de" folder,
// while the common texts come from bin() because "de" holds no usable file for them.
TEST_F(DriverFilesTest, LanguageFolderFirstThenTheFolderItself) {
  fs::create_directories(drv() / "de");
  fs::create_directories(bin() / "de");
  WriteFileText(drv() / "ABCDE.msg", "1;english driver\r\n");
  WriteFileText(drv() / "de" / "ABCDE.msg", "1;deutscher Treiber\r\n");
  WriteFileText(bin() / "corcomm.msg", "1;english common\r\n");
  // A folder of the file's name does not count as the file.
  fs::create_directories(bin() / "de" / "corcomm.msg");
  DriverMessageMap map;
  LoadDriverMessages(map, u"ABCDE", u"de");
  EXPECT_EQ(map[1], u"deutscher Treiber");
  EXPECT_EQ(map[-1], u"english common");
  // A file that is not there is reported by the return value and does not throw.
  EXPECT_FALSE(ParseMessageFile(map, Path(drv() / "NONE.msg"), false));
}

TEST_F(DriverFilesTest, MessageLinesCountTheirFirst1023Characters) {
  WriteFileText(drv() / "LONG.msg", "5;" + std::string(2000, 'a') + "\r\n6;next\r\n");
  DriverMessageMap map;
  ASSERT_TRUE(ParseMessageFile(map, Path(drv() / "LONG.msg"), false));
  // The limit of 1023 covers the whole line: "5;" takes two characters, which leaves 1021 of the
  // 2000 for the text.
  EXPECT_EQ(map[5].size(), 1021u);
  EXPECT_EQ(map[6], u"next");  // the rest of the long line is not a line of its own
}

// --- The ".QXM" main sheet ----------------------------------------------------------------

TEST_F(DriverFilesTest, MainSheetFileFillsTheRecordAndItsLines) {
  // Eleven head lines come first: the first value, description, disable expression, the tags for
  // read completed, read status, write completed and write status, the range scaling, raw low, raw
  // high and the number of sheet lines. Each sheet line then holds tag, station, address, access,
  // read mode and two scale values, separated by tabs.
  WriteFileText(config() / "ABC.QXM", "17\r\nMain lines\r\n\r\nDone\r\nCount\r\nDone\r\nNoSuchTag\r\n1\r\n-2.5\r\n"
                                      "7.25e1\r\n5\r\n"
                                      "Level\t\t17\t2\t1\r\n"
                                      "Count\tST1\tR:1\t2\t1\t 1.5 \t-3\tignored\r\n"
                                      "NoSuchTag\tST2\r\n"
                                      "\r\n"
                                      "\t\tLevel\t\t\tST3   \r\n");
  CDriverMainSheet sheet;
  // The reader gets this buffer as a bare pointer without a length, so it must have the full work
  // size.
  std::vector<std::uint8_t> buffer(kMainSheetWorkBufferSize);
  ReadMainSheetFile(u"ABC", Path(config() / "ABC.QXM"), sheet, 2, buffer.data());
  // The expected keys are looked up by name at run time instead of being written down, so the test
  // does not depend on how tags are numbered.
  TagAddressKey level{}, count{}, done{};
  ASSERT_NE(DBGetVar(level, u"Level"), 0);
  ASSERT_NE(DBGetVar(count, u"Count"), 0);
  ASSERT_NE(DBGetVar(done, u"Done"), 0);
  EXPECT_EQ(sheet.firstValue, 17);
  EXPECT_EQ(sheet.description.view(), u"Main lines");
  EXPECT_EQ(sheet.disableExpression, (std::vector<std::uint8_t>{4, 0, 0, 0}));
  EXPECT_FALSE(sheet.HasDisableExpression());
  EXPECT_EQ(sheet.readCompleted, done);
  EXPECT_EQ(sheet.readStatus, count);
  EXPECT_EQ(sheet.writeCompleted, done);
  EXPECT_EQ(sheet.writeStatus, TagAddressKey{});
  EXPECT_EQ(sheet.rangeScaling, 1);
  EXPECT_EQ(sheet.rawLow, -2.5);
  // 7.25e1 shows that exponents are read. Both limits can be held exactly in binary, so comparing
  // them with == is sound.
  EXPECT_EQ(sheet.rawHigh, 72.5);
  ASSERT_EQ(sheet.lineCount, 7);  // five file lines and two virtual ones
  ASSERT_EQ(sheet.lines.size(), 7u);
  ASSERT_EQ(sheet.onScreen, std::vector<std::uint16_t>(7, 0));

  // Doubled tabs are one separator: no field is empty.
  const CDriverSheetLine& first = sheet.lines[0];
  // The line is "Level", two tabs, "17", "2", "1". Were the gap between the tabs a field, the
  // station would be empty and 17 the address. The read mode is missing and reads as 0.
  EXPECT_EQ(first.tag, level);
  EXPECT_EQ(first.station.view(), u"17");
  EXPECT_EQ(first.address.view(), u"2");
  EXPECT_EQ(first.access, 1);
  EXPECT_EQ(first.readMode, 0);
  const CDriverSheetLine& second = sheet.lines[1];
  EXPECT_EQ(second.tag, count);
  EXPECT_EQ(second.address.view(), u"R:1");
  EXPECT_EQ(second.access, 2);
  EXPECT_EQ(second.readMode, 1);
  // The blanks around 1.5 do not disturb the number, and the eighth field of this line is dropped.
  EXPECT_EQ(second.scale1, 1.5);
  EXPECT_EQ(second.scale2, -3);
  EXPECT_EQ(sheet.lines[2].tag, TagAddressKey{});  // an unknown tag stays zero, the line stays
  EXPECT_EQ(sheet.lines[2].station.view(), u"ST2");
  EXPECT_EQ(sheet.lines[3].station.view(), u"");  // an empty record: an empty line
  // Leading tabs are passed over as well, so the tag is still the first field found.
  EXPECT_EQ(sheet.lines[4].tag, level);
  EXPECT_EQ(sheet.lines[4].station.view(), u"ST3");  // trimmed
  for (std::size_t i = 0; i < sheet.lines.size(); ++i) EXPECT_EQ(sheet.lines[i].position, static_cast<int>(i));
}

TEST_F(DriverFilesTest, MainSheetBadInput) {
  CDriverMainSheet sheet;
  std::vector<std::uint8_t> buffer(kMainSheetWorkBufferSize);
  // No file: only the virtual lines.
  ReadMainSheetFile(u"ABC", Path(config() / "NONE.QXM"), sheet, 2, buffer.data());
  EXPECT_EQ(sheet.lineCount, 2);
  EXPECT_EQ(sheet.disableExpression.size(), kEmptyExpressionSize);

  // A disable expression that does not compile keeps the empty form; a compiled one its block.
  WriteFileText(config() / "BAD.QXM", "0\r\nd\r\n1 +* 2\r\n\r\n\r\n\r\n\r\n0\r\n0\r\n0\r\n9\r\nLevel\tS\tA\r\n");
  // The same sheet object is read into again and again, so each read must replace what the last
  // one left: the two virtual lines from above are gone here.
  ReadMainSheetFile(u"ABC", Path(config() / "BAD.QXM"), sheet, 0, buffer.data());
  EXPECT_EQ(sheet.disableExpression, (std::vector<std::uint8_t>{4, 0, 0, 0}));
  // Nine lines declared, one present: no empty lines are made for the rest.
  EXPECT_EQ(sheet.lineCount, 1);

  // The file ends after its third line. The expression must still be compiled although the rest of
  // the head is absent.
  WriteFileText(config() / "EXPR.QXM", "0\r\nd\r\nLevel > 5\r\n");
  ReadMainSheetFile(u"ABC", Path(config() / "EXPR.QXM"), sheet, 0, buffer.data());
  EXPECT_TRUE(sheet.HasDisableExpression());
  // The work buffer still holds the compiled block after the call; the sheet must have taken
  // exactly that length.
  EXPECT_EQ(sheet.disableExpression.size(), static_cast<std::size_t>(CompiledLength(buffer.data())));

  // A line longer than 2047 characters keeps them; its rest is not the next line.
  WriteFileText(config() / "LONG.QXM", "0\r\n" + std::string(3000, 'd') + "\r\n\r\n\r\n\r\n\r\n\r\n0\r\n0\r\n0\r\n1\r\n"
                                        "Level\tS\tA\r\n");
  ReadMainSheetFile(u"ABC", Path(config() / "LONG.QXM"), sheet, 0, buffer.data());
  EXPECT_EQ(sheet.description.view().size(), 2047u);
  // If the 953 characters left over counted as a line, the later head lines would move down by
  // one, the count would be read from the raw high line, which is 0, and no sheet line would
  // exist.
  ASSERT_EQ(sheet.lineCount, 1);
  EXPECT_EQ(sheet.lines[0].address.view(), u"A");

  // A negative count is none.
  WriteFileText(config() / "NEG.QXM", "0\r\nd\r\n\r\n\r\n\r\n\r\n\r\n0\r\n0\r\n0\r\n-4\r\nLevel\tS\tA\r\n");
  ReadMainSheetFile(u"ABC", Path(config() / "NEG.QXM"), sheet, 0, buffer.data());
  EXPECT_EQ(sheet.lineCount, 0);
}

// Lines whose addresses are numbers, compared as numbers, with a count of the comparisons.
struct CountingOrder {
  int calls = 0;
  // The returned function keeps a pointer to this object, so the object must outlive it and must
  // not be moved meanwhile. The difference serves as the sign of the comparison; the numbers used
  // here are too small to overflow.
  LineAddressCompare Compare() {
    return [this](const CDriverSheetLine& a, const CDriverSheetLine& b) {
      ++calls;
      return WideAtol(a.address.view()) - WideAtol(b.address.view());
    };
  }
};

// Only the addresses are set, so the stations are all equal and the address alone decides the
// order. The line count is a separate field and has to be set to match the vector.
CDriverMainSheet SheetOfAddresses(const std::vector<int>& addresses) {
  CDriverMainSheet sheet;
  for (int address : addresses) {
    sheet.lines.emplace_back();
    sheet.lines.back().address = FormatWide(u"%d", address);
  }
  sheet.lineCount = static_cast<std::int32_t>(addresses.size());
  return sheet;
}

TEST_F(DriverFilesTest, MainSheetOrder) {
  CountingOrder counting;
  CDriverMainSheet sheet = SheetOfAddresses({30, 10, 20, 10, 5});
  // Without the flag the file's order stays and the driver is never asked.
  EXPECT_EQ(OrderMainSheet(sheet, false, counting.Compare()), (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(counting.calls, 0);

  const std::vector<std::int32_t> order = OrderMainSheet(sheet, true, counting.Compare());
  EXPECT_EQ(order, (std::vector<std::int32_t>{4, 1, 3, 2, 0}));
  EXPECT_EQ(sheet.lines[0].position, 4);
  EXPECT_EQ(sheet.lines[4].position, 0);

  // 150 lines already in order: each level takes one line off the front, so from the 101st
  // level on the range keeps its order without a comparison.
  std::vector<int> sorted;
  for (int i = 0; i < 150; ++i) sorted.push_back(i);
  CDriverMainSheet long_sheet = SheetOfAddresses(sorted);
  CountingOrder counted;
  const std::vector<std::int32_t> same = OrderMainSheet(long_sheet, true, counted.Compare());
  for (int i = 0; i < 150; ++i) EXPECT_EQ(same[static_cast<std::size_t>(i)], i);
  // The first level compares one line with the 149 others, the next with 148, and so on. Over 100
  // levels this is 149 + 148 + ... + 50 = 9950 calls.
  int expected = 0;
  for (int level = 1; level <= kMainSheetSortDepth; ++level) expected += 150 - level;
  EXPECT_EQ(counted.calls, expected);

  // Equal station and address: equal without asking the driver.
  CDriverMainSheet twins = SheetOfAddresses({7, 7});
  CountingOrder none;
  OrderMainSheet(twins, true, none.Compare());
  EXPECT_EQ(none.calls, 0);
}

// --- Worksheet names and numbers ------------------------------------------------------------

TEST_F(DriverFilesTest, SheetNamesAndNumbers) {
  // The number is padded to three digits but never cut: 7 becomes 007 and 1234 stays as it is.
  EXPECT_EQ(DriverSheetFileName(u"ABCDE", u".drv", 7), Path(config() / "ABCDE007.drv"));
  EXPECT_EQ(DriverSheetFileName(u"ABCDE", u".drv", 1234), Path(config() / "ABCDE1234.drv"));
  // The names cover a different letter case with a four-digit number, which reads as 12, then
  // 10000 and -1, which mark no sheet, a name without digits and another driver's file.
  for (const char* name : {"ABCDE001.drv", "ABCDE003.drv", "abcde0012.DRV", "ABCDE10000.drv", "ABCDE-1.drv",
                           "ABCDEx.drv", "OTHER005.drv"})
    WriteFileText(config() / name, "");
  fs::create_directories(config() / "ABCDE020.drv");  // a folder is no sheet
  std::vector<std::uint16_t> present;
  // The return value is the highest sheet number found. It is 12 and not 20, because the entry
  // numbered 20 is a folder.
  EXPECT_EQ(ScanDriverSheets(u"ABCDE", u".drv", present), 12);
  ASSERT_EQ(present.size(), static_cast<std::size_t>(kDriverSheetNumbers));
  std::vector<int> marked;
  for (std::size_t n = 0; n < present.size(); ++n)
    if (present[n] != 0) marked.push_back(static_cast<int>(n));
  EXPECT_EQ(marked, (std::vector<int>{0, 1, 3, 12}));  // "x" reads as 0, never loaded
}

}  // namespace
}  // namespace zorvik
