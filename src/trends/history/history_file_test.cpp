// Version-3 history files: the header written for an empty file, reading both ways across
// the cache's edges, rebuilding for another tag list, whole records only, bad headers, and a
// writer killed while it appends.
#include "trends/history/history_file.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>

#include "testing/child_process.h"
#include "testing/test_files.h"
#include "trends/history/history_day_files.h"
#include "trends/history/history_test_files.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::Bytes16;

// The lowest byte comes first, so 0x0102030405060708 becomes 08 07 06 05 04 03 02 01, the order in
// which the file holds its times and doubles.
Bytes U64(std::uint64_t value) {
  Bytes bytes(8);
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes;
}
Bytes Double(double value) { return U64(std::bit_cast<std::uint64_t>(value)); }
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }
// The part before the names is 70 bytes: four 16-bit fields, 60 zero bytes and the count. The
// arguments are not checked against each other, so a test can write lengths that disagree.
Bytes Header(std::uint16_t version, std::uint16_t headerLength, std::uint16_t recordLength, std::uint16_t textLength,
             std::int16_t count, const std::string& names) {
  return test::Concat({Bytes16(version), Bytes16(headerLength), Bytes16(recordLength), Bytes16(textLength),
                       Bytes(60, 0), Bytes16(static_cast<std::uint16_t>(count)), Text(names)});
}

// gtest builds a new fixture object for each test, so each has its own folder_ and starts without
// the history files of another.
class HistoryFileTest : public ::testing::Test {
 protected:
  fs::path File(const char* name = "01240305.hst") const { return folder_.path() / name; }
  // A file of `names` with `records` records: time 1000 + i, values i + column / 10.
  void Write(const fs::path& file, const std::vector<std::u16string>& names, int records) {
    CHistoryFile writer;
    writer.WantedNames() = names;
    // A failed ASSERT ends this helper alone; the calling test goes on.
    ASSERT_TRUE(writer.Open(file, CHistoryFile::kModeWrite));
    std::vector<double> values(names.size());
    for (int record = 0; record < records; ++record) {
      // The tenths tell the column and the whole part the record, so a mix-up of either shows:
      // record 3 of two columns holds 3.0 and 3.1.
      for (std::size_t column = 0; column < values.size(); ++column) values[column] = record + column / 10.0;
      ASSERT_TRUE(writer.WriteRecord(values, FileTime{1000u + static_cast<std::uint64_t>(record)}));
    }
  }
  test::TempFolder folder_;
};

TEST_F(HistoryFileTest, AnEmptyFileGetsTheHeaderAndRecordsAndGapsAreTheHandWrittenBytes) {
  test::WriteBytes(File(), {});
  CHistoryFile writer;
  writer.WantedNames() = {u"A", u"BC"};
  ASSERT_TRUE(writer.Open(File(), CHistoryFile::kModeWrite));
  // The names take 9 bytes, so the header is 70 + 9 = 79 long, and a record is an 8-byte time and
  // two doubles, 8 + 2 * 8 = 24. The header must be on disk before the first record is written.
  const Bytes header = Header(3, 79, 24, 9, 2, "A\t \tBC\t \t");
  EXPECT_EQ(test::ReadBytes(File()), header);
  CHistoryFile reader;
  EXPECT_FALSE(reader.Open(File(), CHistoryFile::kModeRead)) << "no records";

  const double values[] = {1.25, -3.5};
  ASSERT_TRUE(writer.WriteRecord(values, FileTime{0x0102030405060708ULL}));
  ASSERT_TRUE(writer.AppendGapRecord(FileTime{9}));
  // One value for a file of two tags. The comparison of the whole file below also shows that the
  // refused write added no bytes.
  const double one[] = {1.0};
  EXPECT_FALSE(writer.WriteRecord(one)) << "another width is refused";
  EXPECT_EQ(test::ReadBytes(File()), test::Concat({header, U64(0x0102030405060708ULL), Double(1.25), Double(-3.5), U64(9),
                                                   Bytes{0x7C, 0x85, 0x52, 0x75, 0x5F, 0x0A, 0x46, 0xC8},
                                                   Bytes{0x7C, 0x85, 0x52, 0x75, 0x5F, 0x0A, 0x46, 0xC8}}));
  writer.Close();
  EXPECT_FALSE(writer.WriteRecord(values)) << "closed";
}

TEST_F(HistoryFileTest, RecordsReadBothWaysAcrossTheCacheEdges) {
  Write(File(), {u"A", u"B"}, 1100);
  for (const int mode : {CHistoryFile::kModeRead, CHistoryFile::kModeReverse}) {
    SCOPED_TRACE(mode);
    CHistoryFile reader;
    ASSERT_TRUE(reader.Open(File(), mode));
    EXPECT_EQ(reader.RecordCount(), 1100);
    // In reverse mode index 0 is the newest record: index 0 maps to file record 1099 and index
    // 1098 to file record 1.
    const auto fileIndex = [&](int index) { return mode == CHistoryFile::kModeRead ? index : 1099 - index; };
    // Open alone must place the reader on its first record; there has been no seek yet.
    EXPECT_EQ(reader.CurrentTime().ticks, 1000u + fileIndex(0));
    // The order matters: it steps over 511/512 and 1023/1024, jumps from the last record back to
    // the first, and goes backwards from 600 to 599 and 87, so that records are also fetched
    // against the reading direction.
    for (const int index : {0, 1, 510, 511, 512, 513, 1023, 1024, 1099, 0, 600, 599, 87, 1098}) {
      ASSERT_TRUE(reader.SeekRecord(index)) << index;
      EXPECT_EQ(reader.CurrentTime().ticks, 1000u + fileIndex(index)) << index;
      // Exact equality holds because the file keeps doubles and Write computed the same sum,
      // record + 1 / 10.0.
      EXPECT_EQ(reader.CurrentValues()[1], fileIndex(index) + 0.1) << index;
    }
    // A full pass in order. ASSERT stops at the first wrong record instead of reporting up to 1100
    // of them.
    for (int index = 0; index < 1100; ++index) {
      ASSERT_TRUE(reader.SeekRecord(index));
      ASSERT_EQ(reader.CurrentTime().ticks, 1000u + fileIndex(index));
    }
    // Valid indices run from 0 to 1099, so the record count itself is already out of range.
    EXPECT_FALSE(reader.SeekRecord(1100));
    EXPECT_FALSE(reader.SeekRecord(-1));
  }
}

TEST_F(HistoryFileTest, AnotherTagListRebuildsTheFileKeepingTheTimesAndTheSameListDoesNot) {
  struct Case {
    const char* what;
    std::vector<std::u16string> wanted;
    bool rebuilt;
    std::vector<double> firstValues;  // of record 0 after the open
  };
  const double gap = HistoryGapValue();
  // Record 0 was written as A = 0.0 and B = 0.1, so the list B, A expects 0.1 and 0.0. The added
  // tag C has no old values and gets the gap value.
  const Case cases[] = {
      {"the same names, in another case", {u"a", u"b"}, false, {0.0, 0.1}},
      {"another order", {u"B", u"A"}, true, {0.1, 0.0}},
      {"one more", {u"A", u"B", u"C"}, true, {0.0, 0.1, gap}},
      {"one fewer", {u"B"}, true, {0.1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = File("rebuild.hst");
    // All cases share one file name. Without the removal, Write would open the file with the tag
    // list that the previous case left in it.
    fs::remove(file);
    Write(file, {u"A", u"B"}, 3);
    CHistoryFile writer;
    writer.WantedNames() = c.wanted;
    ASSERT_TRUE(writer.Open(file, CHistoryFile::kModeWrite));
    // A list that differs only in case must not count as another list, or each such open would
    // rewrite the file.
    EXPECT_EQ(writer.WasRepaired(), c.rebuilt);
    EXPECT_EQ(writer.TagCount(), static_cast<int>(c.wanted.size()));
    writer.Close();
    CHistoryFile reader;
    ASSERT_TRUE(reader.Open(file, CHistoryFile::kModeRead));
    ASSERT_EQ(reader.RecordCount(), 3);
    for (int index = 0; index < 3; ++index) {
      ASSERT_TRUE(reader.SeekRecord(index));
      EXPECT_EQ(reader.CurrentTime().ticks, 1000u + index);
    }
    ASSERT_TRUE(reader.SeekRecord(0));
    const auto values = reader.CurrentValues();
    ASSERT_EQ(values.size(), c.firstValues.size());
    // The bits are compared, so a copied value and the gap value must both come through the
    // rebuild unchanged.
    for (std::size_t column = 0; column < values.size(); ++column)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(values[column]), std::bit_cast<std::uint64_t>(c.firstValues[column]));
    for (const auto& entry : fs::directory_iterator(folder_.path()))
      EXPECT_EQ(entry.path().filename().string().find("hstFile"), std::string::npos) << "no temporary left";
  }
  // A file without records is made anew for the other list.
  Write(File("empty.hst"), {u"A"}, 0);
  // There are no times to keep here, so the result is just the new header: 70 + 4 = 74 bytes, with
  // records of 8 + 8 = 16.
  CHistoryFile writer;
  writer.WantedNames() = {u"X"};
  ASSERT_TRUE(writer.Open(File("empty.hst"), CHistoryFile::kModeWrite));
  EXPECT_EQ(test::ReadBytes(File("empty.hst")), Header(3, 74, 16, 4, 1, "X\t \t"));
}

TEST_F(HistoryFileTest, OnlyWholeRecordsCountAndTheNextRecordFollowsThem) {
  Write(File(), {u"A"}, 2);
  const Bytes whole = test::ReadBytes(File());
  // Five bytes are less than a 16-byte record, like an append that was cut short.
  test::WriteBytes(File(), test::Concat({whole, Bytes{1, 2, 3, 4, 5}}));
  CHistoryFile reader;
  ASSERT_TRUE(reader.Open(File(), CHistoryFile::kModeReverse));
  EXPECT_EQ(reader.RecordCount(), 2);
  // Reading from the end must start at the last whole record, number 1 with time 1001, and not at
  // the stray bytes.
  EXPECT_EQ(reader.CurrentTime().ticks, 1001u);
  reader.Close();
  CHistoryFile writer;
  writer.WantedNames() = {u"A"};
  ASSERT_TRUE(writer.Open(File(), CHistoryFile::kModeWrite));
  const double value[] = {7.0};
  ASSERT_TRUE(writer.WriteRecord(value, FileTime{5}));
  // The new record stands where the five bytes were: 74 + 3 * 16 = 122 bytes in all, with no trace
  // of the tail.
  EXPECT_EQ(test::ReadBytes(File()), test::Concat({whole, U64(5), Double(7.0)}));
}

TEST_F(HistoryFileTest, BadHeadersFailTheOpenAndLeaveTheFileAsItWas) {
  const Bytes record = test::Concat({U64(1), Double(2.0)});
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // A good header here would be version 3, lengths 74, 16 and 4, and count 1. The negative count
  // comes with record length 0 because 8 + 8 * -1 = 0, so the two agree and the sign alone is
  // wrong. Likewise 70 + 130 = 200 agrees with its text length, but the file ends at byte 74.
  const Case cases[] = {
      {"version 2", test::Concat({Header(2, 74, 16, 4, 1, "A\t \t"), record})},
      {"header length off", test::Concat({Header(3, 75, 16, 4, 1, "A\t \t"), record})},
      {"record length off", test::Concat({Header(3, 74, 24, 4, 1, "A\t \t"), record})},
      {"record length zero", test::Concat({Header(3, 74, 0, 4, 1, "A\t \t"), record})},
      {"a negative count", test::Concat({Header(3, 74, 0, 4, -1, "A\t \t"), record})},
      {"names beyond the file", Header(3, 200, 16, 130, 1, "A\t \t")},
      {"fewer names than the count", test::Concat({Header(3, 74, 24, 4, 2, "A\t \t"), record, record})},
      {"cut in the fixed part", Bytes(40, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteBytes(File(), c.bytes);
    // Write mode is tried too: a header that cannot be read must make it refuse, not start the
    // file anew.
    for (const int mode : {CHistoryFile::kModeRead, CHistoryFile::kModeReverse, CHistoryFile::kModeWrite}) {
      CHistoryFile file;
      file.WantedNames() = {u"A"};
      EXPECT_FALSE(file.Open(File(), mode)) << mode;
      EXPECT_FALSE(file.IsOpen());
    }
    EXPECT_EQ(test::ReadBytes(File()), c.bytes);
  }
}

TEST_F(HistoryFileTest, VersionTwoDayFilesAreReadAsTimesAndDoublesButNeverWritten) {
  const FileTime at = *TimeTToFileTime(1709632800);
  // Version 2 keeps whole seconds, so the second record is 10,000,000 ticks of 100 ns, one second,
  // after the first.
  ASSERT_TRUE(test::AppendDayFileV2(File(), {u"Level[1]", u"t"}, {{at, {1.5, -2.0}}, {FileTime{at.ticks + 10'000'000}, {3.25, 4.0}}}));
  const Bytes bytes = test::ReadBytes(File());
  for (const int mode : {CHistoryFile::kModeRead, CHistoryFile::kModeReverse}) {
    CHistoryFile reader;
    ASSERT_TRUE(reader.Open(File(), mode));
    EXPECT_EQ(reader.RecordCount(), 2);
    // The map compares names exactly, so this also checks that the reader gives them in upper
    // case: "t" comes back as "T".
    EXPECT_EQ(reader.Names(), (std::unordered_map<std::u16string, int>{{u"LEVEL[1]", 0}, {u"T", 1}}));
    // Both indices name the newer record: the last one forwards, the first one in reverse.
    ASSERT_TRUE(reader.SeekRecord(mode == CHistoryFile::kModeRead ? 1 : 0));
    EXPECT_EQ(reader.CurrentTime().ticks, at.ticks + 10'000'000);
    // 3.25 and 4.0 have exact float forms, so they survive version 2's floats without rounding.
    EXPECT_EQ(std::vector<double>(reader.CurrentValues().begin(), reader.CurrentValues().end()),
              (std::vector<double>{3.25, 4.0}));
  }
  CHistoryFile writer;
  // The wanted names match the file's, so the refusal comes from the version and not from the tag
  // list.
  writer.WantedNames() = {u"LEVEL[1]", u"T"};
  EXPECT_FALSE(writer.Open(File(), CHistoryFile::kModeWrite));
  EXPECT_EQ(test::ReadBytes(File()), bytes);
}

TEST_F(HistoryFileTest, AnOpenForgetsTheNamesOfTheFileBefore) {
  Write(File("ab.hst"), {u"A", u"B"}, 1);
  Write(File("c.hst"), {u"C"}, 1);
  CHistoryFile reader;
  ASSERT_TRUE(reader.Open(File("ab.hst"), CHistoryFile::kModeRead));
  // The same object is opened again with no Close between. Were the old names kept, A and B would
  // still be in the map beside C.
  ASSERT_TRUE(reader.Open(File("c.hst"), CHistoryFile::kModeRead));
  EXPECT_EQ(reader.Names(), (std::unordered_map<std::u16string, int>{{u"C", 0}}));
}

// A writer killed with SIGKILL while it appends leaves only whole records behind, and the next
// append follows them.
TEST(HistoryFilesConcurrency, AWriterKilledWhileAppendingLeavesWholeRecords) {
  test::TempFolder folder;
  const fs::path v2 = folder.path() / "01240305.hst";
  const fs::path v3 = folder.path() / "02240305.hst";
  ASSERT_TRUE(CreateHistoryFile(v2, {u"A", u"B"}));
  ASSERT_TRUE(test::KillChildOnceReady([&](const std::function<void()>& ready) {
    CHistoryFile managed;
    managed.WantedNames() = {u"A", u"B", u"C"};
    if (!managed.Open(v3, CHistoryFile::kModeWrite)) return;
    HistoryFileV2Writer writer;
    std::string error;
    if (!writer.Open(v2, error)) return;
    const auto header = writer.ReadHeader(error);
    if (!header) return;
    const float floats[] = {1.0f, 2.0f};
    const double doubles[] = {1.0, 2.0, 3.0};
    // The loop has no end of its own; the kill stops it, wherever it is. Each round appends to
    // version 2 first, so that file may be one record ahead.
    for (std::uint32_t record = 0;; ++record) {
      if (!writer.Append(*header, record, floats, error) || !managed.WriteRecord(doubles, FileTime{record})) return;
      // Called after record 100 is in both files, so each holds at least 101 records when the kill
      // comes.
      if (record == 100) ready();
    }
  })) << "the child wrote its first records and was killed";

  // Version 2: whole records, and the next one right after them.
  HistoryFileV2Writer writer;
  std::string error;
  ASSERT_TRUE(writer.Open(v2, error)) << "the lock went with the killed writer";
  const auto header = writer.ReadHeader(error);
  ASSERT_TRUE(header.has_value());
  const std::size_t v2Size = fs::file_size(v2);
  // A record is 4 bytes of seconds and two 4-byte floats, 12 in all, after 572 bytes of header.
  // The division drops a partial record at the end, if there is one.
  const std::size_t v2Records = (v2Size - 572) / 12;
  EXPECT_GT(v2Records, 100U);
  const float floats[] = {9.0f, 9.0f};
  ASSERT_TRUE(writer.Append(*header, 0xFFFFFFFF, floats, error));
  // The size must come out exact, so a partial tail may not stay in front of the new record. With
  // 101 whole records the file ends at 572 + 102 * 12 = 1796 bytes.
  EXPECT_EQ(fs::file_size(v2), 572 + (v2Records + 1) * 12);
  // Version 3 likewise, read back to the last record.
  CHistoryFile managed;
  // The same names as in the child, so that the open has no reason to rebuild the file.
  managed.WantedNames() = {u"A", u"B", u"C"};
  ASSERT_TRUE(managed.Open(v3, CHistoryFile::kModeWrite));
  const int v3Records = managed.RecordCount();
  EXPECT_GT(v3Records, 100);
  const double doubles[] = {9.0, 9.0, 9.0};
  ASSERT_TRUE(managed.WriteRecord(doubles, FileTime{123456}));
  managed.Close();
  CHistoryFile reader;
  ASSERT_TRUE(reader.Open(v3, CHistoryFile::kModeReverse));
  EXPECT_EQ(reader.RecordCount(), v3Records + 1);
  EXPECT_EQ(reader.CurrentTime().ticks, 123456u);
  // In reverse, index 1 is the last record the killed child completed. Its third value shows that
  // it is whole up to the last column.
  ASSERT_TRUE(reader.SeekRecord(1));
  EXPECT_EQ(reader.CurrentValues()[2], 3.0);
}

}  // namespace
}  // namespace zorvik
