/*
 * Runs ExportTags in the test's own process against mappings that the test holds as a requester
 * would. The fixture writes and loads a small tag list and gives one tag a value; a test then
 * fills the query block, calls ExportTags and compares its result, the block's text field and the
 * list mapping. Expected records are built from literal field sizes instead of the header's
 * constants, so a shifted layout shows up as a difference. The query block has to be filled before
 * an answer is read, and a list mapping has to stay in scope during the call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_test_support.h"
#include "core/mapping_test_lock.h"
#include "core/process_commands.h"
#include "platform/corelib/corelib.h"
#include "platform/win/shared_memory.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Field builders written independently of the code under test.
void Text(Bytes& out, std::u16string_view text, std::size_t fieldBytes) {
  // The vector may already hold earlier fields, so padding counts from here: "Pump" in a 512-byte
  // field gives 8 bytes of text and 504 zeros.
  const std::size_t start = out.size();
  for (char16_t ch : text) {
    out.push_back(static_cast<std::uint8_t>(ch & 0xFF));
    out.push_back(static_cast<std::uint8_t>(ch >> 8));
  }
  out.resize(start + fieldBytes, 0);
}
void Int32(Bytes& out, std::int32_t value) {
  // Low byte first; the unsigned cast keeps the shift free of sign bits. 258 (0x102) becomes 02 01
  // 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * i)));
}
// The fields add up to 512 + 4 + 4 + 512 + 260 = 1292 bytes, which is kTagRecordSize; the last 260
// are expected to be zero.
Bytes TagRecord(std::u16string_view name, int size, int type, std::u16string_view className) {
  Bytes record;
  Text(record, name, 512);
  Int32(record, size);
  Int32(record, type);
  Text(record, className, 512);
  Text(record, u"", 260);
  return record;
}

// A demo tag list and the requester's mappings, held as a requester holds them.
class TagExportTest : public CoreTaskTest {
 protected:
  void SetUp() override {
    CoreTaskTest::SetUp();
    // The numbers expected below follow from this list: Level, Pumps, _Hidden and Operator are the
    // four tags, and a declared [1] is the highest index, so Level and Pumps have two elements
    // each.
    WriteFileText(projectFolder() / "Database" / "tagl.txt",
               "class Pump \"A feed pump\"\r\n"
               "Pump.Running Boolean \"Running\"\r\n"
               "Pump.Speed Real \"Speed in rpm\"\r\n"
               "Level Real[1] \"Levels\"\r\n"
               "Pumps Pump[1] \"Pumps\"\r\n"
               "_Hidden Integer \"internal\"\r\n"
               "Operator String \"Operator on shift\"\r\n");
    ASSERT_TRUE(library_.LoadProjectTagList());
    TagAddressKey key;
    ASSERT_EQ(DBGetVar(key, u"Operator"), 1);
    CVWriteString(key, u"Anna", -1);
  }

  // The first call creates the block, and it stays open until the fixture ends; later calls
  // overwrite its fields. The empty default text ends an earlier answer, so a command that writes
  // nothing reads back as empty.
  std::uint8_t* Query(std::uint32_t command, std::u16string_view name, std::u16string_view text = u"") {
    if (!query_) query_ = SharedMemory::Create(kExternTaskMapping, kQueryBlockSize, existed_);
    std::uint8_t* block = query_->data();
    for (int i = 0; i < 4; ++i) block[i] = static_cast<std::uint8_t>(command >> (8 * i));
    PutMappingText(block + kQueryNameOffset, kQueryNameSize, name);
    PutMappingText(block + kQueryTextOffset, kQueryTextSize, text);
    return block;
  }
  std::u16string Answer() const { return GetMappingText(query_->data() + kQueryTextOffset, kQueryTextSize); }
  SharedMemory List(std::u16string_view name, std::size_t size) {
    bool existed = false;
    std::optional<SharedMemory> list = SharedMemory::Create(name, size, existed);
    EXPECT_TRUE(list.has_value());
    return std::move(*list);
  }
  static Bytes Slice(const SharedMemory& list, std::size_t offset, std::size_t size) {
    return Bytes(list.data() + offset, list.data() + offset + size);
  }

  // Declared before query_ and therefore destroyed after it: the query block is closed while this
  // lock is still held.
  const MappingTestLock lock_;
  bool existed_ = false;
  std::optional<SharedMemory> query_;
};

TEST_F(TagExportTest, ValuesAndCounts) {
  // No Query call has come before, so there is no block to open.
  EXPECT_EQ(ExportTags(0), kExportNoQueryBlock);
  Query(0, u"Operator");
  EXPECT_EQ(ExportTags(0), kExportDone);
  EXPECT_EQ(Answer(), u"Anna");
  Query(0, u"NoSuchTag");
  EXPECT_EQ(ExportTags(0), kExportNoSuchTag);
  Query(1, u"Level[1]", u"42.5");
  EXPECT_EQ(ExportTags(0), kExportDone);
  TagAddressKey key;
  // Read back through the database, not through the block, to prove that the tag itself took the
  // value. 42.5 is exact in binary, so plain equality works.
  ASSERT_EQ(DBGetVar(key, u"Level[1]"), 1);
  double value = 0;
  CVReadDouble(key, value);
  EXPECT_EQ(value, 42.5);

  // A record count of 0 is enough for these rows, since no list mapping exists yet. The same
  // missing class gives different codes: kExportNoListOrClass for command 4, kExportNotFound for
  // command 5.
  const struct {
    std::uint32_t command;
    std::u16string_view name;
    std::intptr_t result;
    std::u16string_view answer;
  } cases[] = {
      {2, u"", kExportDone, u"4"},                 // four user tags
      {4, u"pump", kExportDone, u"2"},             // two members
      {4, u"Valve", kExportNoListOrClass, u""},    // no such class
      {5, u"Valve", kExportNotFound, u""},
      {6, u"", kExportDone, u"8"},                 // Level 2, Pumps 2 x 2, _Hidden 1, Operator 1
      {8, u"Nothing", kExportNotFound, u""},       // no tag list opened
      {99, u"", kExportDone, u""},                 // unknown command: nothing done
  };
  for (const auto& test : cases) {
    Query(test.command, test.name);
    EXPECT_EQ(ExportTags(0), test.result) << test.command;
    EXPECT_EQ(Answer(), test.answer) << test.command;
  }
  // A list mapping that the requester does not hold, or that is too small.
  Query(3, u"");
  EXPECT_EQ(ExportTags(2), kExportNoListOrClass);
  // Room for one record of 1292 bytes while two are requested, which need 2584.
  SharedMemory small = List(kTagListMapping, kTagRecordSize);
  EXPECT_EQ(ExportTags(2), kExportListNotMapped);
  // This count times the record size does not fit in 64 bits; the request still has to end as a
  // mapping that is too small.
  EXPECT_EQ(ExportTags(UINT64_MAX), kExportListNotMapped);
}

TEST_F(TagExportTest, TagListRecordsAreByteExactAndCutAtTheRequestedCount) {
  SharedMemory list = List(kTagListMapping, 3 * kTagRecordSize);
  Query(3, u"");
  EXPECT_EQ(ExportTags(3), kExportDone);
  EXPECT_EQ(Answer(), u"4");  // the full count, although only three records fit
  // Types 0 to 3 are Boolean, Integer, Real and String, and a class follows as 3 plus its number,
  // so Pump is 4. The size field holds the highest index: 1 for Level, 0 for a plain tag.
  const int pumpClass = 1;
  EXPECT_EQ(Slice(list, 0, kTagRecordSize), TagRecord(u"Level", 1, 2, u""));
  EXPECT_EQ(Slice(list, kTagRecordSize, kTagRecordSize), TagRecord(u"Pumps", 1, 3 + pumpClass, u"Pump"));
  EXPECT_EQ(Slice(list, 2 * kTagRecordSize, kTagRecordSize), TagRecord(u"_Hidden", 0, 1, u""));

  // The lower-case name still finds Operator, and its record replaces Level in the first slot.
  Query(8, u"operator");
  EXPECT_EQ(ExportTags(1), kExportDone);
  EXPECT_EQ(Slice(list, 0, kTagRecordSize), TagRecord(u"Operator", 0, 3, u""));
}

TEST_F(TagExportTest, MemberRecordsAreByteExact) {
  SharedMemory list = List(kMemberListMapping, 4 * kMemberRecordSize);
  Query(5, u"Pump");
  EXPECT_EQ(ExportTags(4), kExportDone);
  EXPECT_EQ(Answer(), u"2");
  for (const auto& [index, name, type, description] :
       {std::tuple{0, u"Running", 0, u"Running"}, std::tuple{1, u"Speed", 2, u"Speed in rpm"}}) {
    Bytes expected;
    Text(expected, name, 512);
    Int32(expected, type);
    Text(expected, description, 260);
    EXPECT_EQ(Slice(list, static_cast<std::size_t>(index) * kMemberRecordSize, kMemberRecordSize), expected) << index;
  }
  // Pump has two members, so the third of the four slots stays zero.
  EXPECT_EQ(Slice(list, 2 * kMemberRecordSize, kMemberRecordSize), Bytes(kMemberRecordSize, 0));
}

TEST_F(TagExportTest, TagNamesOfEveryElementAndMemberSkipUnderscoreNames) {
  SharedMemory list = List(kTagNameListMapping, 10 * kTagNameRecordSize);
  Query(7, u"");
  EXPECT_EQ(ExportTags(10), kExportDone);
  std::vector<std::u16string> names;
  for (std::size_t i = 0; i < 10; ++i) {
    const std::u16string name = GetMappingText(list.data() + i * kTagNameRecordSize, kTagNameRecordSize);
    if (!name.empty()) names.push_back(name);
  }
  // Element 0 is written without an index, and class elements appear only through their members.
  // That gives seven names, one fewer than command 6 counts, because _Hidden is left out.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Level", u"Level[1]", u"Pumps.Running", u"Pumps.Speed",
                                                u"Pumps[1].Running", u"Pumps[1].Speed", u"Operator"}));
  // Cut at the requested count.
  PutMappingText(list.data() + kTagNameRecordSize, kTagNameRecordSize, u"Level[1]");
  // Emptied so that finding Level here again proves a new write; the block still carries command 7
  // from above.
  PutMappingText(list.data(), kTagNameRecordSize, u"");
  EXPECT_EQ(ExportTags(1), kExportDone);
  EXPECT_EQ(GetMappingText(list.data(), kTagNameRecordSize), u"Level");
  EXPECT_EQ(GetMappingText(list.data() + kTagNameRecordSize, kTagNameRecordSize), u"Level[1]");  // untouched
}

}  // namespace
}  // namespace zorvik
