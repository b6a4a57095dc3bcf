/*
 * Checks the stream writer and reader against each other and against fixed bytes. Sample and
 * TextBlock supply the input: the first is written and read back in each format and also gives the
 * fuzz seeds, the second is a small valid block that the damage cases alter at fixed offsets.
 * Those cases separate the two outcomes of a bad block, refusal as a whole and a fault on one
 * item. A change of layout therefore shows up in the byte comparison, the offsets and the stored
 * seeds together.
 */
#include "platform/com/opc_stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <functional>

#include "testing/test_files.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Sets the value through its widest member; narrower types are then read from the low bytes, which
// assumes a little-endian host.
VARIANT Value(VARTYPE vt, std::int64_t bits) {
  VARIANT value;
  value.vt = vt;
  value.llVal = bits;
  return value;
}

VARIANT Text(std::u16string_view text) {
  VARIANT value;
  value.vt = VT_BSTR;
  value.bstrVal = SysAllocString(text);
  return value;
}

OpcStream Sample() {
  OpcStream stream;
  stream.clientGroup = 7;
  stream.transactionId = 42;
  double real = 12.5;
  VARIANT r8;
  r8.vt = VT_R8;
  r8.dblVal = real;
  const VARIANT values[] = {Value(VT_I4, -5), Value(VT_BOOL, kVariantTrue), r8, Text(u"B-17"), Value(VT_EMPTY, 0),
                            Text(u"")};
  OPCHANDLE handle = 0x10000;
  for (const VARIANT& value : values) {
    OpcStreamItem& item = stream.items.emplace_back();
    // The handle is raised here, so the time stamp and error below use the next number: item 0 has
    // handle 0x10000 but is judged by 0x10001, which is odd, and gets OPC_E_BADTYPE. Errors then
    // alternate, and each time stamp differs, so swapped items would be noticed.
    item.clientHandle = handle++;
    item.quality = 0xC0;
    item.timeStamp = FileTime{0x01D9000012345678ull + handle};
    item.value = value;
    item.type = value.vt;
    item.error = handle % 2 == 0 ? kSOk : OPC_E_BADTYPE;
  }
  return stream;
}

// Returns a copy, so the caller can free the block at once. The length is GlobalSize, and the
// exact comparisons below depend on it matching the size requested.
std::vector<std::uint8_t> Bytes(HGLOBAL block) {
  const auto* bytes = static_cast<const std::uint8_t*>(GlobalLock(block));
  return {bytes, bytes + GlobalSize(block)};
}

TEST(OpcStream, EveryFormatReadsBackWhatWasWritten) {
  const OpcStream written = Sample();
  for (const OpcStreamFormat format :
       {OpcStreamFormat::kDataTime, OpcStreamFormat::kData, OpcStreamFormat::kWriteComplete}) {
    SCOPED_TRACE(static_cast<int>(format));
    HGLOBAL block = WriteOpcStream(format, written);
    ASSERT_NE(block, nullptr);
    const OpcStreamReadResult read = ReadOpcStream(format, block);
    // Freed before the assertions, since a failing ASSERT leaves the test early. The comparisons
    // below also show that the result does not lean on the block's memory.
    GlobalFree(block);
    ASSERT_TRUE(read.stream) << Utf16ToUtf8(read.error);
    EXPECT_EQ(read.stream->clientGroup, 7u);
    EXPECT_EQ(read.stream->transactionId, 42u);
    ASSERT_EQ(read.stream->items.size(), written.items.size());
    for (std::size_t k = 0; k < written.items.size(); ++k) {
      const OpcStreamItem& in = written.items[k];
      const OpcStreamItem& out = read.stream->items[k];
      EXPECT_EQ(out.clientHandle, in.clientHandle);
      if (format == OpcStreamFormat::kWriteComplete) {
        EXPECT_EQ(out.error, in.error);
        continue;
      }
      EXPECT_EQ(out.quality, in.quality);
      // The format without time stamps does not carry this field, so it keeps its initial zero.
      EXPECT_EQ(out.timeStamp.ticks, format == OpcStreamFormat::kDataTime ? in.timeStamp.ticks : 0u);
      EXPECT_EQ(out.value.vt, in.value.vt);
      // Narrow types are compared through their own member, because only their own bytes travel:
      // -5 as VT_I4 is written as four bytes, while the sample's llVal has all eight set.
      switch (in.value.vt) {
        case VT_BSTR:
          EXPECT_EQ(BstrView(out.value.bstrVal), BstrView(in.value.bstrVal));
          break;
        case VT_BOOL:
          EXPECT_EQ(out.value.boolVal, in.value.boolVal);
          break;
        case VT_I4:
          EXPECT_EQ(out.value.lVal, in.value.lVal);
          break;
        default:
          EXPECT_EQ(out.value.llVal, in.value.llVal);
      }
    }
  }
}

TEST(OpcStream, TheLayoutIsFieldByFieldLittleEndian) {
  OpcStream stream;
  // Each byte of the number differs, so a wrong byte order cannot go unnoticed.
  stream.clientGroup = 0x11223344;
  OpcStreamItem& item = stream.items.emplace_back();
  item.clientHandle = 0x00020001;
  item.quality = 0x01C0;
  item.value = Text(u"A");
  HGLOBAL block = WriteOpcStream(OpcStreamFormat::kData, stream);
  const std::vector<std::uint8_t> bytes = Bytes(block);
  GlobalFree(block);
  // 20 header + 12 item header + 16 VARIANT + 4 length + "A" + terminator
  const std::vector<std::uint8_t> expected = {
      56, 0, 0, 0, 1, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0, 0, 0, 0,  // group header
      1, 0, 2, 0, 32, 0, 0, 0, 0xC0, 0x01, 0, 0,                                // item header
      8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                            // VARIANT image
      2, 0, 0, 0, 'A', 0, 0, 0};                                                // the text
  EXPECT_EQ(bytes, expected);
}

// A valid one-text block of the data format, to be broken by each case.
std::vector<std::uint8_t> TextBlock() {
  OpcStream stream;
  OpcStreamItem& item = stream.items.emplace_back();
  // Offsets the damage cases rely on: the block size is at 0, the item count at 4, the value
  // offset at 24, the value type at 32, the text length at 48, the characters at 52 and the
  // terminator at 58, which makes 60 bytes.
  item.value = Text(u"abc");
  HGLOBAL block = WriteOpcStream(OpcStreamFormat::kData, stream);
  std::vector<std::uint8_t> bytes = Bytes(block);
  GlobalFree(block);
  return bytes;
}

TEST(OpcStream, ABlockWhoseHeaderDoesNotFitIsRefusedWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::u16string_view reason;
  };
  // Changing byte 4 makes the count 4, and 4 * 12 = 48 bytes of item headers exceed the 40 left
  // after the group header; a count of 3 would still fit. Changing byte 7 makes it 0xFF000001.
  const Case cases[] = {
      {"shorter than its header", [](auto& b) { b.resize(19); }, u"shorter than its header"},
      {"a size past the block", [](auto& b) { b[0] = 0xFF; }, u"the header names"},
      {"an item count that does not fit", [](auto& b) { b[4] = 4; }, u"do not fit"},
      {"a huge item count", [](auto& b) { b[7] = 0xFF; }, u"do not fit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> block = TextBlock();
    c.damage(block);
    const OpcStreamReadResult read = ReadOpcStream(OpcStreamFormat::kData, block);
    EXPECT_FALSE(read.stream);
    EXPECT_NE(read.error.find(c.reason), std::u16string::npos) << Utf16ToUtf8(read.error);
  }
}

TEST(OpcStream, AnItemOutsideTheBlockIsListedWithItsFault) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::u16string_view fault;  // of item 0
  };
  // The length 0x40 needs 64 + 2 bytes where 8 remain. The length 5 would fit with its terminator,
  // 7 bytes of 8, so only the test for an even length can catch it.
  const Case cases[] = {
      {"a value offset past the end", [](auto& b) { b[24] = 0xF0; }, u"past the end"},
      {"a text length past the end", [](auto& b) { b[48] = 0x40; }, u"does not fit"},
      {"an odd text length", [](auto& b) { b[48] = 5; }, u"does not fit"},
      {"a text without terminator", [](auto& b) { b[58] = 'x'; }, u"no terminator"},
      {"an unknown value type", [](auto& b) { b[32] = 0x49; }, u"not known"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> block = TextBlock();
    // Guards the fixed offsets above, which hold only for this layout.
    ASSERT_EQ(block.size(), 60u);
    c.damage(block);
    const OpcStreamReadResult read = ReadOpcStream(OpcStreamFormat::kData, block);
    ASSERT_TRUE(read.stream) << Utf16ToUtf8(read.error);
    ASSERT_FALSE(read.stream->items.empty());
    const OpcStreamItem& item = read.stream->items[0];
    EXPECT_NE(item.fault.find(c.fault), std::u16string::npos) << Utf16ToUtf8(item.fault);
    EXPECT_EQ(item.value.vt, VT_EMPTY);
  }
  // One item is announced, but only 3 of its 8 bytes follow the 16-byte header.
  const std::vector<std::uint8_t> shortWrite = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0};
  EXPECT_FALSE(ReadOpcStream(OpcStreamFormat::kWriteComplete, shortWrite).stream);

  // An array is listed with its type and left unread.
  std::vector<std::uint8_t> array = TextBlock();
  array[32] = VT_I4;
  // The type is stored low byte first, so the array flag goes into the second byte.
  array[33] = VT_ARRAY >> 8;
  const OpcStreamReadResult read = ReadOpcStream(OpcStreamFormat::kData, array);
  ASSERT_TRUE(read.stream);
  EXPECT_EQ(read.stream->items[0].type, VT_I4 | VT_ARRAY);
  EXPECT_EQ(read.stream->items[0].value.vt, VT_EMPTY);
}

TEST(OpcStream, TheClipboardFormatsAreTheStreamNames) {
  EXPECT_EQ(OpcStreamClipboardFormat(OpcStreamFormat::kDataTime), RegisterClipboardFormat(u"OPCSTMFORMATDATATIME"));
  // Registered names ignore case, so the lower-case spelling must give the same number.
  EXPECT_EQ(OpcStreamFormatOf(RegisterClipboardFormat(u"opcstmformatwritecomplete")),
            OpcStreamFormat::kWriteComplete);
  EXPECT_FALSE(OpcStreamFormatOf(RegisterClipboardFormat(u"ZorvikNoStream")));
}

// The fuzz target's seeds: one block of each format, written by the writer (so they stay
// in step with it), with the format number before the block.
TEST(OpcStream, FuzzSeedsAreTheWritersBlocks) {
  const std::filesystem::path folder = std::filesystem::path(ZORVIK_TESTDATA_DIR) / "fuzz" / "opc_stream";
  const OpcStream sample = Sample();
  // The order must follow the values of OpcStreamFormat, as the loop index serves as both.
  const char* names[] = {"data_time", "data", "write_complete"};
  for (int format = 0; format < 3; ++format) {
    HGLOBAL block = WriteOpcStream(static_cast<OpcStreamFormat>(format), sample);
    std::vector<std::uint8_t> seed = Bytes(block);
    GlobalFree(block);
    seed.insert(seed.begin(), static_cast<std::uint8_t>(format));
    // A missing seed file reads as empty and fails the comparison. Changing Sample or the layout
    // means storing new seeds.
    std::ifstream stored(folder / names[format], std::ios::binary);
    const std::vector<std::uint8_t> read((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
    EXPECT_EQ(read, seed) << names[format] << " is out of step with the writer";
  }
}

}  // namespace
}  // namespace zorvik
