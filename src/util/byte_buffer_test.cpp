/*
 * Pins down the behaviour of CByteBuffer: exact encoded bytes, capacities, cursor movement and the
 * effect of failed calls. Many tests write, call Rewind or SetLength to go back, and then read,
 * since reads start at the same cursor that writes advance. Several finish with SeekToCapacity,
 * which brings the storage behind the data into view and shows that it holds zeros. The
 * ByteBufferShortRead fixture shares one buffer and a start offset between its checks of reads
 * that must fail without side effects.
 */
#include "util/byte_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/test_files.h"
#include "util/object_pool.h"

namespace zorvik {
namespace {

using test::Bytes;
using test::Content;
using ::testing::Each;
using ::testing::ElementsAreArray;

void WriteBytes(CByteBuffer& buffer, const Bytes& bytes) { buffer.Write(bytes.data(), bytes.size()); }

Bytes SequenceFromOne(std::size_t count) {
  Bytes bytes(count);
  // Values wrap after 255, so element 255 is 0 and the pattern then repeats.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  return bytes;
}

TEST(ByteBuffer, InlineStorageGrowsToOneUnitKeepingItsBytes) {
  CByteBuffer buffer;
  EXPECT_EQ(buffer.GetPosition(), 0u);
  EXPECT_EQ(buffer.GetCapacity(), 256u);
  const Bytes first = SequenceFromOne(256);
  // Fills the inline storage exactly. Growth needs an end beyond the capacity, so 256 bytes still
  // fit and the next byte triggers it.
  WriteBytes(buffer, first);
  EXPECT_EQ(buffer.GetCapacity(), 256u);
  buffer.WriteInt8(0x77);
  EXPECT_EQ(buffer.GetCapacity(), 2048u);
  EXPECT_EQ(buffer.GetLength(), 257u);
  Bytes expected = first;
  expected.push_back(0x77);
  EXPECT_EQ(Content(buffer), expected);
}

TEST(ByteBuffer, GrowRoundsUpToTheUnitAndNeverCutsTheData) {
  // 2049 needs a second unit, 4096 is already a multiple and stays, and both 10 and 0 round up to
  // one unit.
  const std::pair<std::size_t, std::uint32_t> cases[] = {{2049, 4096}, {4096, 4096}, {10, 2048}, {0, 2048}};
  for (const auto& [request, capacity] : cases) {
    CByteBuffer buffer;
    EXPECT_TRUE(buffer.Grow(request));
    EXPECT_EQ(buffer.GetCapacity(), capacity) << request;
  }

  CByteBuffer buffer;
  const Bytes data = SequenceFromOne(3000);
  WriteBytes(buffer, data);
  // Asks for less than the 3000 bytes held; the data length wins and rounds up to 4096.
  EXPECT_TRUE(buffer.Grow(10));
  EXPECT_EQ(buffer.GetCapacity(), 4096u);
  EXPECT_EQ(Content(buffer), data);

  EXPECT_TRUE(buffer.Grow(10000));  // heap to larger heap
  // 10000 rounds up to five units of 2048.
  EXPECT_EQ(buffer.GetCapacity(), 10240u);
  EXPECT_EQ(Content(buffer), data);
  // Puts the end of data at the capacity, so the tail that realloc added can be checked for zeros.
  buffer.SeekToCapacity();
  EXPECT_THAT(Bytes(buffer.GetData() + data.size(), buffer.GetData() + buffer.GetCapacity()), Each(0));
  // Only the cursor returns to 3000; SetLength never lowers the end of data, which stays at 10240.
  buffer.SetLength(data.size());

  // 2^33 is above the storage limit, so Grow refuses it without calling realloc and the old block
  // stays in use.
  EXPECT_FALSE(buffer.Grow(std::size_t{1} << 33));
  EXPECT_EQ(buffer.GetCapacity(), 10240u);
  EXPECT_EQ(Content(buffer), data);
}

TEST(ByteBuffer, WriteThatCannotGrowWritesNothingAndReportsIt) {
  CByteBuffer buffer;
  buffer.WriteInt16(7);
  const std::uint8_t source[1] = {1};
  // The source has a single byte, so the refused write must return before copying anything. The
  // cursor stays at 2, which is why the following 9 lands right behind the first value.
  buffer.Write(source, std::size_t{1} << 33).WriteInt8(9);  // the oversized write is refused
  // The later successful WriteInt8 does not clear the flag.
  EXPECT_TRUE(buffer.WriteFailed());
  EXPECT_EQ(Content(buffer), (Bytes{7, 0, 9}));
  buffer.Reset();
  EXPECT_FALSE(buffer.WriteFailed());
}

TEST(ByteBuffer, SetLengthGrowsAndExposesOnlyZerosOrWrittenBytes) {
  CByteBuffer buffer;
  EXPECT_EQ(buffer.SetLength(5000), 5000u);
  // 5000 bytes need three units, 3 * 2048 = 6144.
  EXPECT_EQ(buffer.GetCapacity(), 6144u);
  EXPECT_EQ(buffer.GetWrittenLength(), 5000u);
  EXPECT_THAT(Content(buffer), Each(0));

  // Bytes placed through GetData() below the new length are kept.
  CByteBuffer raw;
  // Four bytes already fit the inline storage, so nothing grows and the two bytes are placed there
  // directly.
  raw.Reserve(4);
  raw.GetData()[0] = 0xAA;
  raw.GetData()[3] = 0xDD;
  // Raises the end of data over the placed bytes; the two between them are still zero from
  // initialisation.
  raw.SetLength(4);
  EXPECT_EQ(Content(raw), (Bytes{0xAA, 0, 0, 0xDD}));

  CByteBuffer empty;
  empty.SeekToCapacity();
  EXPECT_EQ(empty.GetPosition(), 256u);
  EXPECT_THAT(Content(empty), Each(0));
}

TEST(ByteBuffer, SetLengthSeeksForReadingWithoutDroppingData) {
  CByteBuffer buffer;
  buffer.WriteInt8('5').WriteInt32(11).WriteInt32(22);
  // Steps back to just behind the first byte, so the reads start at the first 32-bit value. The
  // end stays at 9.
  EXPECT_EQ(buffer.SetLength(1), 1u);
  std::int32_t value = 0;
  EXPECT_TRUE(buffer.ReadInt32(value));
  EXPECT_EQ(value, 11);
  EXPECT_TRUE(buffer.ReadInt32(value));
  EXPECT_EQ(value, 22);
  EXPECT_EQ(buffer.GetWrittenLength(), 9u);
}

TEST(ByteBuffer, ByteAccessStopsAtTheCursor) {
  CByteBuffer buffer;
  WriteBytes(buffer, {1, 2, 3, 4});
  EXPECT_EQ(buffer.GetAt(3), 4);
  EXPECT_EQ(buffer.GetAt(4), 0);
  EXPECT_EQ(buffer.GetAt(1000), 0);
  buffer.SetAt(0, 9);
  buffer.SetAt(4, 9);
  const std::uint8_t patch[] = {0xA, 0xB, 0xC};
  // From offset 2 only two bytes lie below the cursor at 4, so 0xC is dropped.
  buffer.SetBytes(2, patch, 3);  // stops at the cursor
  buffer.SetBytes(4, patch, 3);  // at the cursor: nothing
  EXPECT_EQ(Content(buffer), (Bytes{9, 2, 0xA, 0xB}));
  EXPECT_EQ(buffer.GetWrittenLength(), 4u);

  buffer.Rewind();
  EXPECT_EQ(buffer.GetAt(0), 0);  // nothing lies below the cursor while reading from 0
}

struct PrefixCase {
  std::size_t length;
  bool wide;
  Bytes prefix;
};

// Walks the boundaries of the length prefix. 254 is the last one-byte length, because 0xFF
// announces a 16-bit one. 65533 is the last 16-bit length, because 0xFFFE marks wide text, so
// 65534 moves on to 32 bits. Values are little-endian: 300 is 0x012C and appears as 2C 01. Wide
// texts put FF FE FF in front and then use the same length forms.
TEST(ByteBuffer, StringsCarryTheArchiveLengthPrefix) {
  const PrefixCase cases[] = {
      {0, false, {0x00}},
      {0, true, {0xFF, 0xFE, 0xFF, 0x00}},
      {254, false, {0xFE}},
      {255, false, {0xFF, 0xFF, 0x00}},
      {300, false, {0xFF, 0x2C, 0x01}},
      {65533, false, {0xFF, 0xFD, 0xFF}},
      {65534, false, {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
      {70000, false, {0xFF, 0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00}},
      {254, true, {0xFF, 0xFE, 0xFF, 0xFE}},
      {255, true, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0x00}},
      {65534, true, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
  };
  for (const PrefixCase& c : cases) {
    std::u16string text(c.length, u'q');
    // Placed last, the character shows both that the encoding is right and that the body ends
    // where the sizes say.
    if (!text.empty()) text.back() = u'\u20AC';  // the euro sign: 0x80 in Windows-1252
    CByteBuffer buffer;
    buffer.WriteString(text, c.wide);
    const Bytes bytes = Content(buffer);
    ASSERT_EQ(bytes.size(), c.prefix.size() + c.length * (c.wide ? 2 : 1)) << c.length << c.wide;
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + c.prefix.size()), c.prefix) << c.length << c.wide;
    if (!text.empty()) {
      const Bytes last = c.wide ? Bytes{0xAC, 0x20} : Bytes{0x80};
      EXPECT_EQ(Bytes(bytes.end() - last.size(), bytes.end()), last);
    }

    buffer.Rewind();
    CWideStringHolder<64> holder;
    EXPECT_TRUE(buffer.ReadString(holder));
    EXPECT_EQ(holder.view(), text) << c.length << c.wide;
    // The cursor has to stand exactly behind the text, so that the next field of a record can
    // follow.
    EXPECT_EQ(buffer.GetPosition(), bytes.size());
  }
}

TEST(ByteBuffer, SmallGoldenStrings) {
  CByteBuffer narrow;
  narrow.WriteString(u"abc", false);
  EXPECT_EQ(Content(narrow), (Bytes{0x03, 0x61, 0x62, 0x63}));
  CByteBuffer wide;
  wide.WriteString(CWideStringHolder<64>(u"abc"));
  EXPECT_EQ(Content(wide), (Bytes{0xFF, 0xFE, 0xFF, 0x03, 0x61, 0x00, 0x62, 0x00, 0x63, 0x00}));
  CByteBuffer plain;
  plain.WriteNarrow(u"a\u00E9\u20AC\u4E00");  // the last has no Windows-1252 byte
  EXPECT_EQ(Content(plain), (Bytes{0x61, 0xE9, 0x80, '?'}));
}

TEST(ByteBuffer, ReadStringKeepsTheFirstCharactersAndSkipsTheRest) {
  for (const bool wide : {false, true}) {
    CByteBuffer buffer;
    buffer.WriteString(u"abcdefgh", wide).WriteInt16(0x1234);
    buffer.Rewind();
    // Room for the three characters asked for plus the terminator.
    char16_t destination[4] = {u'#', u'#', u'#', u'#'};
    EXPECT_TRUE(buffer.ReadString(destination, 3));
    EXPECT_EQ(std::u16string_view(destination), u"abc");
    std::uint16_t after = 0;
    // Proves that the five dropped characters were skipped: the value starts at byte 9 after the
    // narrow text and at byte 20 after the wide one.
    EXPECT_TRUE(buffer.ReadInt16(after));
    EXPECT_EQ(after, 0x1234) << wide;

    buffer.Rewind();
    char16_t whole[20];
    EXPECT_TRUE(buffer.ReadString(whole, 19));
    EXPECT_EQ(std::u16string_view(whole), u"abcdefgh");
  }
}

TEST(ByteBuffer, NarrowReadStopsAtAZeroByteButPassesAllBytes) {
  CByteBuffer buffer;
  WriteBytes(buffer, {'a', 0x80, 0, 'b', 'c'});
  buffer.Rewind();
  char16_t text[4] = {u'#', u'#', u'#', u'#'};
  // Takes four of the five bytes. Decoding stops at the zero in third place, yet the cursor also
  // passes the 'b' behind it.
  EXPECT_TRUE(buffer.ReadNarrow(text, 4));
  EXPECT_EQ(std::u16string_view(text), u"a\u20AC");
  EXPECT_EQ(buffer.GetPosition(), 4u);
}

// A frame whose bytes end before its readers do.
class ByteBufferShortRead : public ::testing::Test {
 protected:
  // Reads from start and checks that the read failed without any effect.
  template <typename Value, typename ReadFn>
  void ExpectNoRead(Value initial, ReadFn read) {
    // Serves as a seek, which works because start never exceeds the written length here; a larger
    // value would extend the data with zeros and let reads succeed.
    buffer.SetLength(start);
    Value value = initial;
    EXPECT_FALSE(read(value));
    EXPECT_EQ(value, initial);
    EXPECT_EQ(buffer.GetPosition(), start);
    EXPECT_TRUE(buffer.ReadFailed());
    // Clears the read flag but keeps the data, so the next check can use the same buffer.
    buffer.Rewind();
    EXPECT_FALSE(buffer.ReadFailed());
  }

  CByteBuffer buffer;
  std::uint32_t start = 0;
};

TEST_F(ByteBufferShortRead, TypedReadsPastTheWrittenDataReadNothing) {
  buffer.WriteInt8(0xAA).WriteInt16(0x0102).WriteInt8(0xBB);  // 4 bytes in 256 of storage
  // Three bytes are left from here, too few for the 4-byte and 8-byte reads, although the storage
  // behind them is large enough.
  start = 1;
  ExpectNoRead<std::int32_t>(-5, [&](std::int32_t& v) { return buffer.ReadInt32(v); });
  ExpectNoRead<std::uint64_t>(7, [&](std::uint64_t& v) { return buffer.ReadInt64(v); });
  ExpectNoRead<double>(2.5, [&](double& v) { return buffer.ReadDouble(v); });
  // Exactly at the end of data, where even a single byte must be refused.
  start = 4;
  ExpectNoRead<std::uint8_t>(3, [&](std::uint8_t& v) { return buffer.ReadInt8(v); });
  ExpectNoRead<bool>(true, [&](bool& v) { return buffer.ReadBool(v); });
  ExpectNoRead<std::int16_t>(-1, [&](std::int16_t& v) { return buffer.ReadInt16(v); });
  start = 2;
  std::uint8_t raw[3] = {5, 5, 5};
  // The value passed in is only a placeholder; the destination that must stay untouched is raw,
  // checked on the next line.
  ExpectNoRead<int>(0, [&](int&) { return buffer.Read(raw, 3); });
  EXPECT_THAT(raw, Each(5));

  buffer.SetLength(1);
  std::uint16_t word = 0;
  EXPECT_TRUE(buffer.ReadInt16(word));  // what is there still reads
  EXPECT_EQ(word, 0x0102);
}

TEST_F(ByteBufferShortRead, StringsWhoseCharactersAreMissingComeBackEmpty) {
  buffer.WriteInt8(0);
  buffer.WriteString(u"abcdef", true);
  // The text takes 4 prefix bytes and 12 for its characters. Keeping 8 bytes in all leaves the
  // leading zero, the prefix and 3 bytes of text, while the prefix still announces 6 characters.
  buffer.Delete(8, 100);  // the prefix and 1.5 characters remain
  start = 1;
  char16_t text[8] = {u'#', u'#', u'#', u'#', u'#', u'#', u'#', u'#'};
  ExpectNoRead<int>(0, [&](int&) { return buffer.ReadString(text, 4); });
  // The limit of 4 gives count = min(6, 4) = 4, so five characters are zeroed and the sixth keeps
  // its mark.
  EXPECT_THAT(Bytes(text, text + 5), Each(0));
  EXPECT_EQ(text[5], u'#');

  CWideStringHolder<64> holder(u"previous");
  ExpectNoRead<int>(0, [&](int&) { return buffer.ReadString(holder); });
  EXPECT_EQ(holder.view(), u"");

  buffer.Reset();
  // The first 0xFF asks for a 16-bit value, but one byte is left. The length is therefore still 0
  // and only the first character of the destination is cleared.
  WriteBytes(buffer, {0xFF, 0xFE});  // the prefix itself is cut
  start = 0;
  text[0] = u'#';
  ExpectNoRead<int>(0, [&](int&) { return buffer.ReadString(text, 4); });
  EXPECT_EQ(text[0], u'\0');
}

TEST_F(ByteBufferShortRead, AHugeAnnouncedLengthAllocatesNothing) {
  // Wide, 32-bit length 0x7FFFFFF0, then only two characters.
  WriteBytes(buffer, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0x7F, 'a', 0, 'b', 0});
  CWideStringHolder<64> holder(u"x");
  ExpectNoRead<int>(0, [&](int&) { return buffer.ReadString(holder); });
  // The prefix announces 0x7FFFFFF0 characters, or 4294967264 bytes, while 4 remain. The
  // comparison fails before the holder is asked to reserve room, so its capacity is still 0.
  EXPECT_EQ(holder.GetCapacity(), 0);
  EXPECT_EQ(holder.view(), u"");
}

TEST(ByteBuffer, ResetBuffersNeverHandOutEarlierBytes) {
  CByteBuffer buffer;
  WriteBytes(buffer, Bytes(100, 0xAB));
  // Zeroes the 100 old bytes and moves the end of data to 0, which both of the following checks
  // depend on.
  buffer.Reset();
  buffer.WriteInt16(1);
  buffer.Rewind();
  std::uint32_t value = 0;
  EXPECT_FALSE(buffer.ReadInt32(value));  // only 2 bytes belong to this frame
  // Extends the data over storage that held 0xAB before; apart from the value 1 it must show
  // zeros.
  EXPECT_EQ(buffer.SetLength(100), 100u);
  EXPECT_EQ(Content(buffer), [] {
    Bytes expected(100, 0);
    expected[0] = 1;
    return expected;
  }());
}

TEST(ByteBuffer, PooledBufferComesBackEmptyAndDropsLargeStorage) {
  CObjectPool<CByteBuffer> pool;
  // The order matters, since the pool is expected to hand the same buffer out again. 100 bytes
  // stay inline; 300000 grow past the 256 KB limit and the heap block is dropped; 65536 are
  // exactly 32 units and stay allocated. With 65536 first, the 100-byte case would find that
  // capacity instead of 256.
  const std::pair<std::size_t, std::uint32_t> cases[] = {{100, 256}, {300000, 256}, {65536, 65536}};
  for (const auto& [size, capacity] : cases) {
    CByteBuffer* buffer = pool.Get();
    WriteBytes(*buffer, Bytes(size, 0xCD));
    pool.Release(buffer);
    CByteBuffer* again = pool.Get();
    // Without the same object coming back, the checks below would say nothing about the released
    // one.
    ASSERT_EQ(again, buffer);
    EXPECT_EQ(again->GetCapacity(), capacity) << size;
    EXPECT_EQ(again->GetPosition(), 0u);
    EXPECT_EQ(again->GetWrittenLength(), 0u);
    std::uint8_t byte = 0;
    EXPECT_FALSE(again->Read(&byte, 1));
    // Shows the whole storage, so bytes left from the previous use would appear even though the
    // length was reset.
    again->SeekToCapacity();
    EXPECT_THAT(Content(*again), Each(0)) << size;
    pool.Release(again);
  }
}

TEST(ByteBuffer, FreeStorageReturnsToCleanInlineStorage) {
  CByteBuffer buffer;
  WriteBytes(buffer, Bytes(200, 0xEE));
  // Moves the 200 inline bytes to the heap. Growing has to wipe the inline array at this point, as
  // FreeStorage later returns to it.
  WriteBytes(buffer, Bytes(3000, 0xEF));
  buffer.FreeStorage();
  EXPECT_EQ(buffer.GetCapacity(), 256u);
  EXPECT_EQ(buffer.GetPosition(), 0u);
  buffer.SeekToCapacity();
  EXPECT_THAT(Content(buffer), Each(0));
}

TEST(ByteBuffer, LoadHexParsesPairs) {
  struct Case {
    const char16_t* text;
    Bytes bytes;
  };
  // Each pair is parsed on its own: "zz" gives 0, "1G" stops after the 1, and the low byte of -1
  // is 0xFF. In "0x7f" the pair "0x" yields 0 and "7f" the second byte. The single C at the end of
  // "ABC" becomes 0x0C.
  const Case cases[] = {
      {u"0aFF", {0x0A, 0xFF}}, {u"ABC", {0xAB, 0x0C}}, {u"", {}},           {u"zz12", {0x00, 0x12}},
      {u"1G", {0x01}},         {u" 5", {0x05}},        {u"-1", {0xFF}},     {u"0x7f", {0x00, 0x7F}},
  };
  for (const Case& c : cases) {
    CByteBuffer buffer;
    // Longer than the expected results, so bytes that survived the load would show up in the
    // comparison.
    WriteBytes(buffer, {9, 9, 9, 9, 9});
    EXPECT_TRUE(buffer.LoadHex(c.text));
    EXPECT_EQ(Content(buffer), c.bytes) << std::string(c.text, c.text + std::u16string_view(c.text).size());
    EXPECT_EQ(buffer.GetWrittenLength(), c.bytes.size());
  }
  CByteBuffer buffer;
  WriteBytes(buffer, {1, 2});
  // Null is refused before the storage is released, which is why the earlier bytes survive.
  EXPECT_FALSE(buffer.LoadHex(nullptr));
  EXPECT_EQ(Content(buffer), (Bytes{1, 2}));
}

TEST(ByteBuffer, InsertAndDelete) {
  const std::uint8_t x[] = {0xA1, 0xA2, 0xA3};
  struct Case {
    const char* name;
    Bytes before;
    bool insert;
    std::size_t offset;
    std::size_t count;
    bool result;
    Bytes after;
  };
  // The cursor stands at the end of the data in each case, so offsets up to the length are valid
  // for inserting and those below it for deleting. Deleting 100 bytes at offset 2 of 5 is cut to 5
  // - 2 = 3.
  const Case cases[] = {
      {"insert into empty appends", {}, true, 0, 3, true, {0xA1, 0xA2, 0xA3}},
      {"insert at front", {1, 2}, true, 0, 2, true, {0xA1, 0xA2, 1, 2}},
      {"insert in the middle", {1, 2, 3}, true, 1, 1, true, {1, 0xA1, 2, 3}},
      {"insert at the end", {1, 2, 3, 4, 5}, true, 5, 1, true, {1, 2, 3, 4, 5, 0xA1}},
      {"insert past the end", {1, 2, 3, 4, 5}, true, 6, 1, false, {1, 2, 3, 4, 5}},
      {"insert nothing", {1, 2}, true, 1, 0, false, {1, 2}},
      {"delete past the end keeps the head", {1, 2, 3, 4, 5}, false, 2, 100, true, {1, 2}},
      {"delete in the middle", {1, 2, 3, 4, 5}, false, 1, 2, true, {1, 4, 5}},
      {"delete at the end", {1, 2, 3, 4, 5}, false, 5, 1, false, {1, 2, 3, 4, 5}},
      {"delete nothing", {1, 2, 3}, false, 0, 0, false, {1, 2, 3}},
      {"delete from empty", {}, false, 0, 1, false, {}},
  };
  for (const Case& c : cases) {
    CByteBuffer buffer;
    WriteBytes(buffer, c.before);
    const bool result = c.insert ? buffer.Insert(c.offset, x, c.count) : buffer.Delete(c.offset, c.count);
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(Content(buffer), c.after) << c.name;
    // The end of data has to move together with the cursor, or later reads would see too many or
    // too few bytes.
    EXPECT_EQ(buffer.GetWrittenLength(), c.after.size()) << c.name;
    buffer.SeekToCapacity();  // what was taken away is not exposed again
    EXPECT_THAT(Bytes(buffer.GetData() + c.after.size(), buffer.GetData() + buffer.GetCapacity()), Each(0)) << c.name;
  }
}

TEST(ByteBuffer, InsertAndDeleteKeepTheBytesBehindTheCursor) {
  CByteBuffer buffer;
  WriteBytes(buffer, {1, 2, 3, 4, 5});
  // Puts the cursor inside the data, so that 3, 4 and 5 lie behind it and must move along with the
  // edits.
  buffer.SetLength(2);
  const std::uint8_t x = 0xA1;
  EXPECT_TRUE(buffer.Insert(1, &x, 1));
  EXPECT_EQ(buffer.GetPosition(), 3u);
  // The data now ends at 6; the seventh byte compared below is the first one behind it and must be
  // zero.
  buffer.SeekToCapacity();
  EXPECT_EQ(Bytes(buffer.GetData(), buffer.GetData() + 7), (Bytes{1, 0xA1, 2, 3, 4, 5, 0}));

  buffer.SetLength(2);
  // After SeekToCapacity the whole 256 bytes count as data, so 255 bytes move down by one and the
  // last byte is zeroed.
  EXPECT_TRUE(buffer.Delete(0, 1));
  EXPECT_EQ(buffer.GetPosition(), 1u);
  EXPECT_EQ(Bytes(buffer.GetData(), buffer.GetData() + 256), [] {
    Bytes expected(256, 0);
    expected[0] = 0xA1;
    expected[1] = 2;
    expected[2] = 3;
    expected[3] = 4;
    expected[4] = 5;
    return expected;
  }());
}

// After Rewind the cursor is 0 but the data is still there: an insert at 0 goes in front of
// it and overwrites nothing, and reading goes on from behind the inserted bytes.
TEST(ByteBuffer, InsertAtTheStartAfterRewindKeepsTheData) {
  CByteBuffer buffer;
  WriteBytes(buffer, {1, 2, 3, 4, 5});
  buffer.Rewind();
  const std::uint8_t x[] = {0xA1, 0xA2, 0xA3};
  // The offset is 0 but data is present, so Insert takes the moving path instead of the plain
  // write for an empty stream.
  EXPECT_TRUE(buffer.Insert(0, x, 3));
  EXPECT_EQ(buffer.GetPosition(), 3u);
  EXPECT_EQ(buffer.GetWrittenLength(), 8u);
  std::uint8_t next = 0;
  // Reading goes on at offset 3, where the old first byte now lies.
  EXPECT_TRUE(buffer.ReadInt8(next));
  EXPECT_EQ(next, 1);
  buffer.SeekToCapacity();
  EXPECT_EQ(Bytes(buffer.GetData(), buffer.GetData() + 9), (Bytes{0xA1, 0xA2, 0xA3, 1, 2, 3, 4, 5, 0}));

  CByteBuffer empty;
  EXPECT_TRUE(empty.Insert(0, x, 0)) << "an empty stream takes it as a write of nothing";
  EXPECT_EQ(empty.GetWrittenLength(), 0u);
}

TEST(ByteBuffer, InsertGrowsAndTakesItsOwnBytes) {
  CByteBuffer buffer;
  const Bytes data = SequenceFromOne(256);
  WriteBytes(buffer, data);
  // The source lies in the inline array, which growing to 262 bytes wipes. Without the copy made
  // first, zeros would be inserted instead of the last six bytes.
  EXPECT_TRUE(buffer.Insert(0, buffer.GetData() + 250, 6));  // storage that growing replaces
  EXPECT_EQ(buffer.GetCapacity(), 2048u);
  Bytes expected(data.end() - 6, data.end());
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(Content(buffer), expected);

  // Appends the buffer to itself. 524 bytes fit the 2048 available, so this takes the copying path
  // without growing.
  buffer.Write(buffer.GetData(), buffer.GetLength());
  EXPECT_EQ(buffer.GetLength(), 2 * expected.size());
}

TEST(ByteBuffer, MixedRecordRoundTrip) {
  CByteBuffer buffer;
  const std::uint8_t raw[] = {0x10, 0x20, 0x30};
  // A character outside Windows-1252, so only the wide form can carry it unchanged.
  const CWideStringHolder<64> holder(std::u16string(100, u'\u0416'));
  buffer.WriteInt8(0xFE)
      .WriteInt16(0xBEEF)
      .WriteInt32(0xDEADBEEF)
      .WriteInt64(0x0123456789ABCDEFull)
      .WriteDouble(-1.5)
      .WriteBool(true)
      .WriteBool(false)
      .WriteString(holder)
      .WriteString(u"caf\u00E9 \u20AC", false)
      .WriteNarrow(u"xy")
      .Write(raw, sizeof raw);
  EXPECT_FALSE(buffer.WriteFailed());
  // Covers the fixed-width numbers, 1 + 2 + 4 + 8 + 8 = 23 bytes. Each appears lowest byte first,
  // so -1.5 ends in F8 BF.
  const Bytes head(buffer.GetData(), buffer.GetData() + 23);
  EXPECT_THAT(head, ElementsAreArray({0xFE, 0xEF, 0xBE, 0xEF, 0xBE, 0xAD, 0xDE, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45,
                                      0x23, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0xBF}));

  // From here the reads must repeat the order and widths of the writes, because the stream stores
  // no field types.
  buffer.Rewind();
  std::int8_t int8 = 0;
  std::int16_t int16 = 0;
  std::uint32_t int32 = 0;
  std::int64_t int64 = 0;
  double real = 0;
  bool yes = false, no = true;
  CWideStringHolder<64> wide;
  char16_t narrow[16];
  char16_t plain[3] = {};
  std::uint8_t rawBack[3] = {};
  EXPECT_TRUE(buffer.ReadInt8(int8));
  EXPECT_TRUE(buffer.ReadInt16(int16));
  EXPECT_TRUE(buffer.ReadInt32(int32));
  EXPECT_TRUE(buffer.ReadInt64(int64));
  EXPECT_TRUE(buffer.ReadDouble(real));
  EXPECT_TRUE(buffer.ReadBool(yes));
  EXPECT_TRUE(buffer.ReadBool(no));
  EXPECT_TRUE(buffer.ReadString(wide));
  EXPECT_TRUE(buffer.ReadString(narrow, 15));
  EXPECT_TRUE(buffer.ReadNarrow(plain, 2));
  EXPECT_TRUE(buffer.Read(rawBack, 3));
  // The byte 0xFE was written unsigned; the signed read keeps its bits and gives -2.
  EXPECT_EQ(int8, -2);
  EXPECT_EQ(int16, static_cast<std::int16_t>(0xBEEF));
  EXPECT_EQ(int32, 0xDEADBEEFu);
  EXPECT_EQ(int64, 0x0123456789ABCDEF);
  EXPECT_EQ(real, -1.5);
  EXPECT_TRUE(yes);
  EXPECT_FALSE(no);
  EXPECT_EQ(wide.view(), holder.view());
  EXPECT_EQ(std::u16string_view(narrow), u"caf\u00E9 \u20AC");
  // ReadNarrow adds no terminator, so the length is given explicitly.
  EXPECT_EQ(std::u16string_view(plain, 2), u"xy");
  EXPECT_THAT(rawBack, ElementsAreArray(raw));
  // Nothing is left over, which shows that each read consumed exactly what its write produced.
  EXPECT_EQ(buffer.GetPosition(), buffer.GetWrittenLength());
  EXPECT_FALSE(buffer.ReadFailed());
  std::uint8_t beyond = 0;
  EXPECT_FALSE(buffer.ReadInt8(beyond));
}

TEST(ByteBuffer, ABoolReadsAnyNonzeroByteAsTrue) {
  CByteBuffer buffer;
  // Neither 1 nor odd, so a test for equality with 1 or for the lowest bit would give false.
  buffer.WriteInt8(0x40);
  buffer.Rewind();
  bool value = false;
  EXPECT_TRUE(buffer.ReadBool(value));
  EXPECT_TRUE(value);
}

}  // namespace
}  // namespace zorvik
