// Version-2 day files against hand-written bytes: names, header, records, bad headers, the
// torn tail, the exclusive creation and the lifetime pass.
#include "trends/history/history_day_files.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "testing/test_files.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::Bytes16;

// Shifts spell out the little-endian order without using the code under test: 0x01020304 becomes
// 04 03 02 01.
Bytes U32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 24)};
}
Bytes Zeros(std::size_t n) { return Bytes(n, 0); }
// The copy has no bound of its own, so a name must not exceed 256 bytes.
Bytes Slot(const std::string& name) {
  Bytes slot(256, 0);
  std::memcpy(slot.data(), name.data(), name.size());
  return slot;
}
// A header written by hand: version, lengths, count and slots as given.
Bytes Header(std::uint16_t version, std::uint16_t headerLength, std::uint16_t recordLength, std::int16_t count,
             const std::vector<std::string>& names) {
  // Three 16-bit words and 52 zeros make 58 bytes, which puts the count at offset 58. The fields
  // are not derived from the names, so a test can pass values that contradict each other.
  Bytes bytes = test::Concat({Bytes16(version), Bytes16(headerLength), Bytes16(recordLength), Zeros(52),
                              Bytes16(static_cast<std::uint16_t>(count))});
  for (const std::string& name : names) bytes = test::Concat({bytes, Slot(name)});
  return bytes;
}

// Groups 255 and 256 sit on either side of the switch from two to three hex digits. Group 300 is
// 12c and group 18 is 12, a pair that shares its first digits and returns in the later tests.
TEST(HistoryDayFilesTest, DayFileNamesTakeTwoOrThreeHexDigitsAndTheShortDate) {
  const HistoryDate march5{2024, 3, 5};
  EXPECT_EQ(HistoryDayFileName(1, march5), u"01240305.hst");
  EXPECT_EQ(HistoryDayFileName(255, march5), u"ff240305.hst");
  EXPECT_EQ(HistoryDayFileName(256, march5), u"100240305.hst");
  EXPECT_EQ(HistoryDayFileName(300, march5), u"12c240305.hst");
  EXPECT_EQ(HistoryDayFileName(18, HistoryDate{1999, 12, 31}), u"12991231.hst");
}

TEST(HistoryDayFilesTest, HeaderAndRecordsAreTheHandWrittenBytes) {
  test::TempFolder folder;
  const fs::path file = folder.path() / "01240305.hst";
  // A name keeps the low byte of each code unit.
  ASSERT_TRUE(CreateHistoryFile(file, {u"LEVEL", u"Tank[1].\u00e9"}));
  // Two tags give a header of 60 + 512 = 572 bytes and a record of 4 * (2 + 1) = 12. The expected
  // \xe9 is the low byte of U+00E9.
  const Bytes header = Header(2, 60 + 512, 12, 2, {"LEVEL", "Tank[1].\xe9"});
  EXPECT_EQ(test::ReadBytes(file), header);

  HistoryFileV2Writer writer;
  std::string error;
  ASSERT_TRUE(writer.Open(file, error)) << error;
  const std::optional<HistoryHeaderV2> read = writer.ReadHeader(error);
  ASSERT_TRUE(read.has_value()) << error;
  EXPECT_EQ(read->names, (std::vector<std::u16string>{u"LEVEL", u"Tank[1].\u00e9"}));
  EXPECT_EQ(read->headerLength, 572);
  EXPECT_EQ(read->recordLength, 12);
  const float first[] = {1.5f, -2.0f};
  // Four different bytes in the time word would reveal a wrong byte order.
  ASSERT_TRUE(writer.Append(*read, 0x01020304, first, error)) << error;
  const float wrongCount[] = {1.0f};
  // The count is checked before anything is written, so the comparison at the end must find one
  // record only.
  EXPECT_FALSE(writer.Append(*read, 5, wrongCount, error)) << "a record of another width is refused";
  writer.Close();
  // 0x3FC00000 and 0xC0000000 are the IEEE 754 single-precision patterns of 1.5 and -2.0.
  EXPECT_EQ(test::ReadBytes(file), test::Concat({header, U32(0x01020304), U32(0x3FC00000), U32(0xC0000000)}));
}

// Most bad cases break one rule of an otherwise consistent header, so that a single check has to
// catch each of them.
TEST(HistoryDayFilesTest, AHeaderIsTakenOnlyWhenItsVersionCountAndLengthsAgree) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool valid;
  };
  // The source of the case that lacks its last byte: 571 bytes under a header that claims 572.
  const Bytes two = Header(2, 572, 12, 2, {"A", "B"});
  // For 251 tags the header length is 60 + 64256 = 64316, which fits 16 bits, and both lengths
  // agree with the count; only the tag limit can refuse it. One tag needs 316 and 8, so 317 or 12
  // fails on its length alone.
  const Case cases[] = {
      {"one tag", Header(2, 316, 8, 1, {"A"}), true},
      {"no tag", Header(2, 60, 4, 0, {}), true},
      {"251 tags", Header(2, static_cast<std::uint16_t>(60 + 256 * 251), 4 * 252, 251, std::vector<std::string>(251, "T")),
       false},
      {"a negative count", Header(2, 60, 4, -1, {}), false},
      {"version 3", Header(3, 316, 8, 1, {"A"}), false},
      {"header length off", Header(2, 317, 8, 1, {"A"}), false},
      {"record length off", Header(2, 316, 12, 1, {"A"}), false},
      {"a record length of zero", Header(2, 316, 0, 1, {"A"}), false},
      {"cut in the names", Bytes(two.begin(), two.end() - 1), false},
      {"cut in the fixed part", Zeros(59), false},
  };
  test::TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The parser gets the bytes directly here. The same bytes then go through ReadHeader, whose
    // two-step read has to reach the same verdict.
    EXPECT_EQ(ParseHistoryHeaderV2(c.bytes).has_value(), c.valid);
    // Through a file: a bad header writes nothing.
    const fs::path file = folder.path() / "file.hst";
    test::WriteBytes(file, c.bytes);
    HistoryFileV2Writer writer;
    std::string error;
    ASSERT_TRUE(writer.Open(file, error));
    const auto header = writer.ReadHeader(error);
    EXPECT_EQ(header.has_value(), c.valid) << error;
    writer.Close();
    EXPECT_EQ(test::ReadBytes(file), c.bytes);
  }
}

TEST(HistoryDayFilesTest, AnExistingFileIsNeverEmptiedAndATornTailIsCut) {
  test::TempFolder folder;
  const fs::path file = folder.path() / "01240305.hst";
  const Bytes header = Header(2, 316, 8, 1, {"A"});
  // A header of 316 bytes and two 8-byte records make 332 bytes; the three stray bytes added below
  // stand for a torn third record.
  const Bytes whole = test::Concat({header, U32(1), U32(std::bit_cast<std::uint32_t>(1.0f)), U32(2),
                                    U32(std::bit_cast<std::uint32_t>(2.0f))});
  test::WriteBytes(file, test::Concat({whole, Bytes{0xAA, 0xBB, 0xCC}}));
  EXPECT_FALSE(CreateHistoryFile(file, {u"A"}));
  EXPECT_EQ(test::ReadBytes(file).size(), whole.size() + 3) << "kept as it was";

  HistoryFileV2Writer writer;
  std::string error;
  ASSERT_TRUE(writer.Open(file, error));
  // Both writers live in one process. flock belongs to the open file description, not to the
  // process, so the second open still conflicts with the first.
  HistoryFileV2Writer second;
  EXPECT_FALSE(second.Open(file, error)) << "one writer at a time";
  const auto read = writer.ReadHeader(error);
  ASSERT_TRUE(read.has_value());
  const float value[] = {3.0f};
  // (335 - 316) / 8 counts 2 whole records, so this one goes to offset 332 and ends at 340, over
  // the stray bytes.
  ASSERT_TRUE(writer.Append(*read, 3, value, error));
  writer.Close();
  EXPECT_EQ(test::ReadBytes(file), test::Concat({whole, U32(3), U32(std::bit_cast<std::uint32_t>(3.0f))}));
}

TEST(HistoryDayFilesTest, OnlyABeginningOfTheOwnHeaderIsCompleted) {
  test::TempFolder folder;
  const fs::path file = folder.path() / "01240305.hst";
  const Bytes header = HistoryHeaderV2Bytes({u"A", u"B"});
  // Differs from the own header first at offset 316, where the second name slot starts. Cutting
  // its last byte leaves that difference in place, so the file is short enough for a repair but
  // must be refused for its content.
  const Bytes other = HistoryHeaderV2Bytes({u"A", u"C"});
  struct Case {
    const char* what;
    Bytes bytes;
    HistoryFileV2Writer::HeaderRepair repair;
  };
  // The completed cases hold 0, 7 and 571 bytes of the 572. The whole header is left alone because
  // of its length, the two foreign ones because a byte differs.
  const std::vector<Case> cases = {
      {"empty", {}, HistoryFileV2Writer::HeaderRepair::kCompleted},
      {"cut in the fixed part", Bytes(header.begin(), header.begin() + 7), HistoryFileV2Writer::HeaderRepair::kCompleted},
      {"cut in a name slot", Bytes(header.begin(), header.end() - 1), HistoryFileV2Writer::HeaderRepair::kCompleted},
      {"whole", header, HistoryFileV2Writer::HeaderRepair::kNone},
      {"another program's bytes", Bytes{'A', 'B', 'C'}, HistoryFileV2Writer::HeaderRepair::kNone},
      {"the header of other names, cut", Bytes(other.begin(), other.end() - 1), HistoryFileV2Writer::HeaderRepair::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteBytes(file, c.bytes);
    // Must fail without touching the file, since CompleteHeader below has to find the bytes of the
    // case.
    EXPECT_FALSE(CreateHistoryFile(file, {u"A", u"B"})) << "an existing file is not made anew";
    HistoryFileV2Writer writer;
    std::string error;
    ASSERT_TRUE(writer.Open(file, error));
    EXPECT_EQ(writer.CompleteHeader(header, error), c.repair);
    writer.Close();
    // Only a completed file may change; in the other cases the bytes must be those written at the
    // start of the round.
    EXPECT_EQ(test::ReadBytes(file), c.repair == HistoryFileV2Writer::HeaderRepair::kCompleted ? header : c.bytes);
  }
  // Frees the name, so that creation succeeds this time.
  fs::remove(file);
  ASSERT_TRUE(CreateHistoryFile(file, {u"A", u"B"}));
  EXPECT_EQ(test::ReadBytes(file), header);
  // Shows that creation leaves no temporary file behind in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1) << "nothing beside it";
}

TEST(HistoryDayFilesTest, DayFileDatesBelongToOneGroupAndReadTheCenturyFromTheYear) {
  struct Case {
    const char16_t* name;
    int group;
    std::optional<HistoryDate> date;
  };
  // Years 69 and 70 lie on either side of the century switch. 12c240305.hst has 13 characters
  // where group 18 expects 12, and 12240305.hst has 12 where group 300 expects 13. Others fail on
  // month 13, day 0, a missing digit or a letter in a digit's place.
  const Case cases[] = {
      {u"01690305.hst", 1, HistoryDate{2069, 3, 5}},  {u"01700305.hst", 1, HistoryDate{1970, 3, 5}},
      {u"01991231.HST", 1, HistoryDate{1999, 12, 31}}, {u"12C240305.hst", 300, HistoryDate{2024, 3, 5}},
      {u"12c240305.hst", 18, std::nullopt},          {u"12240305.hst", 300, std::nullopt},
      {u"01241305.hst", 1, std::nullopt},            {u"01240300.hst", 1, std::nullopt},
      {u"0124030.hst", 1, std::nullopt},             {u"0124030x.hst", 1, std::nullopt},
      {u"01240305.txt", 1, std::nullopt},            {u"02240305.hst", 1, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DayFileDate(c.name, c.group), c.date) << Utf16ToUtf8(c.name);
}

// Uses local time as the lifetime pass does, so ages come out as whole days unless the clock
// changes in between.
std::time_t Midnight(int year, int month, int day) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_isdst = -1;
  return std::mktime(&fields);
}

TEST(HistoryDayFilesTest, TheLifetimePassDeletesOnlyTheGroupsOwnOldFiles) {
  test::TempFolder folder;
  // 01bad.hst has the wrong length and 01241399.hst has month 13. Neither yields a date for group
  // 1, so both must outlast every pass.
  for (const char* name : {"01240305.hst", "01240306.hst", "02240301.hst", "12240301.hst", "12c240301.hst",
                           "01bad.hst", "01241399.hst"})
    test::WriteFileText(folder.path() / name, "x");
  const auto exists = [&](const char* name) { return fs::exists(folder.path() / name); };
  // Lifetime 1: the file of 5 March stays at the first day change (6 March) and goes at the
  // second (7 March).
  EXPECT_EQ(DeleteOldHistoryFiles(folder.path(), 1, 1, Midnight(2024, 3, 6)), 0);
  EXPECT_TRUE(exists("01240305.hst"));
  // The file of 5 March is now 172800 seconds old, over the limit of 86400, while that of 6 March
  // is exactly 86400 and stays.
  EXPECT_EQ(DeleteOldHistoryFiles(folder.path(), 1, 1, Midnight(2024, 3, 7)), 1);
  EXPECT_FALSE(exists("01240305.hst"));
  EXPECT_TRUE(exists("01240306.hst"));
  EXPECT_TRUE(exists("02240301.hst")) << "another group";
  // By age the remaining dated files would all be due in 2030, but a lifetime of 0 returns before
  // the folder is read.
  EXPECT_EQ(DeleteOldHistoryFiles(folder.path(), 1, 0, Midnight(2030, 1, 1)), 0) << "lifetime 0 keeps all";
  // Group 300 takes only its own name, not group 18's.
  EXPECT_EQ(DeleteOldHistoryFiles(folder.path(), 300, 1, Midnight(2024, 3, 7)), 1);
  EXPECT_FALSE(exists("12c240301.hst"));
  // Carries the same date as the file just deleted, so only the group check keeps it.
  EXPECT_TRUE(exists("12240301.hst"));
  EXPECT_TRUE(exists("01bad.hst"));
  EXPECT_TRUE(exists("01241399.hst"));
  // A date later than now is taken a year earlier: 6 March 2024 seen on 1 March 2024 is the
  // 6 March of 2023, 361 days old.
  EXPECT_EQ(DeleteOldHistoryFiles(folder.path(), 1, 300, Midnight(2024, 3, 1)), 1);
  // Without the step back a year its age would be negative and it would have stayed; 361 days
  // exceed the lifetime of 300.
  EXPECT_FALSE(exists("01240306.hst"));
}

TEST(HistoryDayFilesTest, AMissingFolderDeletesNothing) {
  // The iterator reports the failure through its error code instead of throwing, so the loop body
  // never runs and the count stays 0.
  EXPECT_EQ(DeleteOldHistoryFiles("/nonexistent/zorvik/hst", 1, 1, Midnight(2024, 3, 7)), 0);
}

}  // namespace
}  // namespace zorvik
