// What our TCP client reads from a server's answers and updates, against a real tags database:
// every record lands where the server wrote it, whatever this side knows of it.
#include "tcp/tcp_client_values.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/core_test_support.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/tag_list.h"
#include "tcp/tag_value_record.h"

namespace zorvik {
namespace {

// Task id 7 in the low half and worksheet 2 in the high half: 2 * 65536 + 7 = 131079.
constexpr std::int32_t kWriter = 7 | (2 << 16);

// Builds frames byte by byte in the server's layout and reads the results back through the tags
// database. The value helpers write a type byte followed by its payload, as ReadTypedValue
// expects.
class TcpClientValuesTest : public CoreTaskTest {
 protected:
  void SetUp() override {
    CoreTaskTest::SetUp();
    // Real[3] has four elements, LA[0] to LA[3], so a full answer for LA carries four values.
    library_.LoadTagList(ParseTagList(u"L1 Integer\nLR Real\nLA Real[3]\nLs String\n"));
  }
  static TagAddressKey Key(const char16_t* name) {
    TagAddressKey key;
    EXPECT_NE(DBGetVar(key, name), 0) << "no tag";
    return key;
  }
  static int Int(const char16_t* name) { return CVReadInt(Key(name)); }
  static double Real(const char16_t* name) {
    double value = 0;
    CVReadDouble(Key(name), value);
    return value;
  }
  static std::u16string Text(const char16_t* name) {
    std::array<char16_t, 1100> text{};
    CVReadString(Key(name), text.data(), static_cast<int>(text.size()));
    return text.data();
  }
  static ClientValueContext Context(std::initializer_list<int> fields, int version = 2) {
    ClientValueContext context;
    // The order given by the test is kept, since it is the order in which the field records are
    // read.
    for (const int code : fields) context.fieldIds.codes[context.fieldIds.count++] = code;
    context.serverVersion = version;
    context.writerId = kWriter;
    return context;
  }
  static void Integer(CByteBuffer& buffer, std::int32_t value) { buffer.WriteInt8(1).WriteInt32(static_cast<std::uint32_t>(value)); }
  static void RealValue(CByteBuffer& buffer, double value) { buffer.WriteInt8(2).WriteDouble(value); }
  static void String(CByteBuffer& buffer, std::u16string_view value) { buffer.WriteInt8(3).WriteString(value, true); }
  // A field record as the server writes it for `code`.
  static void Field(CByteBuffer& buffer, int code) {
    // Quality is a bare 2 bytes and the time stamp a bare 8; neither has a type byte. Every other
    // code gets a whole typed record, a real even for integer field 14, because the reader goes by
    // the type byte.
    if (code == 24) buffer.WriteInt16(150);
    else if (code == 25) buffer.WriteInt64(0x01D0'0000'0000'0000ULL);
    else RealValue(buffer, 1.5);
  }
};

// A field list holding codes the server writes a record for (2, 13, 68-72) but this side does
// not apply still leaves every later record where it was.
TEST_F(TcpClientValuesTest, EveryFieldTheServerWritesIsReadSoTheNextRecordsStayInPlace) {
  // The sets cover fields that are dropped, the two without a type byte, and a pair that is
  // applied (5 and 14).
  for (const std::vector<int>& fields : std::vector<std::vector<int>>{{2}, {13}, {68, 69, 70, 71, 72}, {24, 25}, {5, 14}}) {
    SCOPED_TRACE(fields.size());
    // Both tags are reset each round, so a value left by the previous field list cannot satisfy
    // the checks.
    CVWriteInt(Key(u"L1"), 0, -1);
    CVWriteString(Key(u"Ls"), u"", -1);
    ClientValueContext context;
    for (const int code : fields) context.fieldIds.codes[context.fieldIds.count++] = code;
    context.serverVersion = 2;
    CByteBuffer frame;
    frame.WriteInt8('0').WriteInt32(2);
    // Status 1, the name, then an element count of 1; the value and its fields follow.
    frame.WriteInt8(1).WriteString(u"L1", false).WriteInt32(1);
    Integer(frame, 42);
    for (const int code : fields) Field(frame, code);
    // This record is the actual probe: if the fields of L1 were read one byte too short or too
    // long, its name and text would no longer decode.
    frame.WriteInt8(1).WriteString(u"Ls", false).WriteInt32(1);
    String(frame, u"after");
    for (const int code : fields) Field(frame, code);
    // The readers start at the command byte, so the buffer must be back at its beginning.
    frame.Rewind();
    int pending = 2;
    const ClientFrameResult result = ApplyBinaryLinkAnswer(frame, context, pending);
    EXPECT_EQ(result.records, 2);
    EXPECT_FALSE(result.cut);
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(Int(u"L1"), 42);
    EXPECT_EQ(Text(u"Ls"), u"after");
  }
}

// A record for a name unknown here, and a failed one, are read by their layout.
TEST_F(TcpClientValuesTest, UnknownAndFailedRecordsAreReadThrough) {
  CByteBuffer frame;
  frame.WriteInt8('0').WriteInt32(4);
  // The count of 2 is all that tells the reader how many values to pass for a name it cannot look
  // up.
  frame.WriteInt8(1).WriteString(u"Nowhere", false).WriteInt32(2);
  Integer(frame, 1);
  Integer(frame, 2);
  // Status 0: no count and no values follow, and the next record begins right behind the name.
  frame.WriteInt8(0).WriteString(u"Refused", false);
  frame.WriteInt8(1).WriteString(u"LA", false).WriteInt32(4);
  for (int e = 0; e < 4; ++e) RealValue(frame, e + 0.5);
  frame.WriteInt8(1).WriteString(u"L1", false).WriteInt32(1);
  Integer(frame, 9);
  frame.Rewind();
  int pending = 4;
  const ClientFrameResult result = ApplyBinaryLinkAnswer(frame, Context({}), pending);
  // The unknown and the refused record count too, since both were read whole.
  EXPECT_EQ(result.records, 4);
  EXPECT_EQ(Real(u"LA[3]"), 3.5);
  EXPECT_EQ(Int(u"L1"), 9);
}

// Records are applied as they are read, so a cut does not undo the earlier ones.
TEST_F(TcpClientValuesTest, AFrameEndingMidRecordKeepsWhatCameBefore) {
  CByteBuffer frame;
  frame.WriteInt8('1').WriteInt32(2);
  frame.WriteInt8(2).WriteString(u"L1", false);
  Integer(frame, 5);
  // Type 2 promises an 8-byte real but only 2 bytes follow, so the frame ends inside the value.
  frame.WriteInt8(2).WriteString(u"LR", false).WriteInt8(2).WriteInt16(0);
  frame.Rewind();
  const ClientFrameResult result = ApplyBinaryUpdates(frame, Context({}));
  EXPECT_TRUE(result.cut);
  EXPECT_EQ(result.records, 1);
  EXPECT_EQ(Int(u"L1"), 5);
  // LR keeps its initial value: nothing is written from a half-read record.
  EXPECT_EQ(Real(u"LR"), 0.0);
}

TEST_F(TcpClientValuesTest, AnUpdateOfATagWithAWriteInFlightIsDroppedAndTheNextApplied) {
  CVWriteInt(Key(u"L1"), 3, -1);
  ClientValueContext context = Context({24, 25});
  const TagAddressKey l1 = Key(u"L1");
  context.writeInFlight = [&](const TagAddressKey& key) { return key == l1; };
  CByteBuffer frame;
  frame.WriteInt8('1').WriteInt32(2);
  // In an update the quality and time stamp stand before the value, and they must be consumed even
  // though this record is dropped.
  frame.WriteInt8(2).WriteString(u"L1", false).WriteInt16(192).WriteInt64(5);
  Integer(frame, 99);
  frame.WriteInt8(2).WriteString(u"LR", false).WriteInt16(64).WriteInt64(0x01D0'0000'0000'0000ULL);
  RealValue(frame, 2.25);
  frame.Rewind();
  // The dropped update is counted as well: `records` tells what was read, not what was written.
  EXPECT_EQ(ApplyBinaryUpdates(frame, context).records, 2);
  EXPECT_EQ(Int(u"L1"), 3);
  EXPECT_EQ(Real(u"LR"), 2.25);
  EXPECT_EQ(CVGetQuality(Key(u"LR")), 64);
  EXPECT_EQ(CVGetTimeStamp(Key(u"LR")).ticks, 0x01D0'0000'0000'0000ULL);
}

// An update for a name unknown here is read with the quality and time stamp a value carries,
// and one for a field of it without them.
TEST_F(TcpClientValuesTest, UpdatesOfNamesUnknownHereAreReadThrough) {
  CByteBuffer frame;
  frame.WriteInt8('1').WriteInt32(3);
  frame.WriteInt8(2).WriteString(u"Nowhere", false).WriteInt16(192).WriteInt64(5);
  String(frame, u"lost");
  // With "->" in the name, no quality or time stamp is read. Taking those 10 bytes would swallow
  // the 9-byte real record and the first byte of the next update.
  frame.WriteInt8(2).WriteString(u"Nowhere->5", false);
  RealValue(frame, 7.5);
  // L1 can receive 31 only if both unknown records were passed at their exact length.
  frame.WriteInt8(2).WriteString(u"L1", false).WriteInt16(192).WriteInt64(5);
  Integer(frame, 31);
  frame.Rewind();
  const ClientFrameResult result = ApplyBinaryUpdates(frame, Context({24, 25}));
  EXPECT_FALSE(result.cut);
  EXPECT_EQ(result.records, 3);
  EXPECT_EQ(Int(u"L1"), 31);
}

// A high limit carrying the largest single-precision magnitude means "no limit": not written.
TEST_F(TcpClientValuesTest, LimitFieldsAtTheLargestMagnitudeAreNotWritten) {
  // Known limits are set first, so a skipped write shows as 80 and 10 still in place.
  CVWriteDouble(WithFieldCode(Key(u"LR"), 5), 80.0, -1);
  CVWriteDouble(WithFieldCode(Key(u"LR"), 4), 10.0, -1);
  CByteBuffer frame;
  frame.WriteInt8('0').WriteInt32(1);
  frame.WriteInt8(1).WriteString(u"LR", false).WriteInt32(1);
  RealValue(frame, 1.0);
  // The fields follow the list {5, 4}: first the high limit with the positive magnitude, then the
  // low one with the negative.
  RealValue(frame, kNoLimitMagnitude);
  RealValue(frame, -kNoLimitMagnitude);
  frame.Rewind();
  int pending = 1;
  ApplyBinaryLinkAnswer(frame, Context({5, 4}), pending);
  double high = 0;
  double low = 0;
  CVReadDouble(WithFieldCode(Key(u"LR"), 5), high);
  CVReadDouble(WithFieldCode(Key(u"LR"), 4), low);
  EXPECT_EQ(high, 80.0);
  EXPECT_EQ(low, 10.0);
}

TEST_F(TcpClientValuesTest, TextAnswersWriteValuesAndAValueStartingWithABarIsEmpty) {
  CVWriteString(Key(u"Ls"), u"old", -1);
  int pending = 3;
  // Three lines bring `pending` from 3 to 0, but only two count as records because one is refused.
  // "|150" is an empty value with quality 150, and the four values for LA go to LA[0] to LA[3].
  const ClientFrameResult result =
      ApplyTextLinkAnswer(u"1Ls\t|150\n0Refused\n1LA\t1\t2\t3\t4\n", Context({24}), pending);
  EXPECT_EQ(pending, 0);
  EXPECT_EQ(result.records, 2);
  EXPECT_EQ(Text(u"Ls"), u"");
  EXPECT_EQ(CVGetQuality(Key(u"Ls")), 150);
  EXPECT_EQ(Real(u"LA[3]"), 4.0);
  // A master worksheet only counts the answers.
  ClientValueContext master = Context({});
  master.clientIsMaster = true;
  pending = 1;
  ApplyTextLinkAnswer(u"1L1\t77\n", master, pending);
  EXPECT_EQ(pending, 0);
  // The line was counted but its 77 never reached the tag.
  EXPECT_NE(Int(u"L1"), 77);
}

TEST_F(TcpClientValuesTest, QueuedTextUpdatesAreSplitAtTabsAndWrittenByField) {
  std::vector<std::pair<std::u16string, std::u16string>> taken;
  ForEachTextUpdate(u"L1\t12\nno tab\nLR->5\t70.5\n", [&](std::u16string_view name, std::u16string_view value) {
    // Stored as strings because the views passed in point into the update text.
    taken.emplace_back(name, value);
  });
  ASSERT_EQ(taken.size(), 2u);
  // With server version 2, "LR->5" is written as a real field, while L1 has no field and goes the
  // way of a value text: "12" is written as a string and read back as the integer 12.
  for (const auto& [name, value] : taken) ApplyReceivedValue(name, value, Context({}));
  EXPECT_EQ(Int(u"L1"), 12);
  double high = 0;
  CVReadDouble(WithFieldCode(Key(u"LR"), 5), high);
  EXPECT_EQ(high, 70.5);
}

}  // namespace
}  // namespace zorvik
