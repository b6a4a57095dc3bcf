/*
 * Checks the history line of an alarm item by round trip: a record is merged into a line, the line
 * is split into a fresh record and the two are compared field by field. This is done for hand-made
 * extremes, seeded random records and texts too long for a line. Lines that cannot be split must
 * be refused without touching the record. The remaining tests hold type names, date and time
 * texts, column splitting and the last-alarm text against expected results.
 */
#include "platform/corelib/alarm_message_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/corelib/display_queries.h"

namespace zorvik {
namespace {

// Doubles are compared by their bits because == would take -0.0 for 0.0 and would never match a
// NaN. The checks do not stop at the first difference, so a failure lists every field that
// differs.
void ExpectSame(const CAlarmRecord& a, const CAlarmRecord& b) {
  EXPECT_EQ(a.Key, b.Key);
  EXPECT_EQ(a.Flags, b.Flags);
  EXPECT_EQ(a.Group, b.Group);
  // Value may be a NaN whose payload changed as long as its sign is kept; PreviousValue below has
  // no such allowance, so a record with a NaN there can fail.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.Value) == std::bit_cast<std::uint64_t>(b.Value) ||
                (std::isnan(a.Value) && std::isnan(b.Value) && std::signbit(a.Value) == std::signbit(b.Value)),
            true)
      << a.Value << " " << b.Value;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.PreviousValue), std::bit_cast<std::uint64_t>(b.PreviousValue));
  EXPECT_EQ(a.ActivationTime.ticks, b.ActivationTime.ticks);
  EXPECT_EQ(a.AckTime.ticks, b.AckTime.ticks);
  EXPECT_EQ(a.NormTime.ticks, b.NormTime.ticks);
  EXPECT_EQ(a.GetSelection(), b.GetSelection());
  EXPECT_EQ(a.Message.view(), b.Message.view());
  EXPECT_EQ(a.User.view(), b.User.view());
  EXPECT_EQ(a.Comment.view(), b.Comment.view());
  EXPECT_EQ(a.UserText.view(), b.UserText.view());
  EXPECT_EQ(a.GetStation(), b.GetStation());
  EXPECT_EQ(a.Bias, b.Bias);
  EXPECT_EQ(a.KeyText.view(), b.KeyText.view());
  EXPECT_EQ(a.Text6.view(), b.Text6.view());
  EXPECT_EQ(a.CustomFields.view(), b.CustomFields.view());
  EXPECT_EQ(a.SourceDefinition, b.SourceDefinition);
  EXPECT_EQ(a.SourceKind, b.SourceKind);
}

// The buffer is far larger than kMaxAlarmLineLength, so texts are cut by the line limit and not by
// the buffer.
std::u16string Merge(const CAlarmRecord& record) {
  std::vector<char16_t> buffer(16384);
  const int length = ALMergeAlarmMessage(buffer.data(), record, 16384);
  EXPECT_GT(length, 0);
  return std::u16string(buffer.data(), static_cast<std::size_t>(length));
}

// Builds the same record on each call for a given number, so a test can compare against a second,
// freshly made copy. Numbers other than 0 to 3 give the last record.
CAlarmRecord Awkward(int which) {
  CAlarmRecord record;
  switch (which) {
    case 0:
      break;  // a new record: every field empty or zero
    case 1:
      // Holds a backslash followed by the letter t, which must not come back as a tab, and ends in
      // a backslash, right where the field ends.
      record.Message = u"tab\there, CR\r, LF\n, escape \\t itself\\";
      record.Comment = u"\\\\\t\t\r\n";
      record.User = u"xxx";  // a deleted line's mark, inside
      record.SetStation(u"STATION-0123456");
      record.SetSelection(u"\\\t\\\t");
      break;
    case 2:
      // Every part of the key is at a limit of its type, -32768 being the lowest 16-bit index.
      record.Key = TagAddressKey{0xFFFF, -32768, 0xFFFF, 0xFFFF, 0xFFFF};
      record.Flags.word = 0xFFFFFFFF;
      record.Group = 0xFFFF;
      record.Value = -std::numeric_limits<double>::infinity();
      // The smallest positive double, which turns into 0 if the number is written with too few
      // digits.
      record.PreviousValue = std::numeric_limits<double>::denorm_min();
      record.ActivationTime = FileTime{0x7FFFFFFFFFFFFFFFULL};
      record.Bias = std::numeric_limits<std::int32_t>::min();
      record.SourceDefinition = 0xFFFFFFFF;
      record.SourceKind = -1;
      break;
    case 3:
      record.Value = std::numeric_limits<double>::quiet_NaN();
      record.PreviousValue = -0.0;
      record.Message = u"\U0001F525 fire, \u00e9t\u00e9";
      // Tabs inside one field: unescaped, they would add two columns and the line would have the
      // wrong field count.
      record.CustomFields = u"a\tb\tc";
      break;
    default:
      record.Message = u"xxx begins the message";
      record.Text6 = u" ";
      record.KeyText = u"12:-3:1:2";
  }
  return record;
}

TEST(AlarmLine, AwkwardRecordsComeBackWhole) {
  for (int which = 0; which < 5; ++which) {
    SCOPED_TRACE(which);
    const CAlarmRecord record = Awkward(which);
    const std::u16string line = Merge(record);
    EXPECT_EQ(line.find_first_of(u"\r\n"), std::u16string::npos);
    EXPECT_NE(line.substr(0, 3), u"xxx");
    CAlarmRecord back;
    ASSERT_EQ(ALSplitAlarmMessage(line, back), 1) << std::string(line.begin(), line.end());
    ExpectSame(back, record);
  }
}

TEST(AlarmLine, RandomRecordsComeBackWhole) {
  // The fixed seed gives the same records on every run, so a failure can be repeated.
  std::mt19937_64 random(24);
  auto text = [&](std::size_t most) {
    static constexpr char16_t kAlphabet[] = u"ab Z\t\r\n\\x\u00e9\u4e2d";
    std::u16string result(random() % (most + 1), u' ');
    // The array's size counts its terminator; the -1 keeps that zero character out of the texts.
    for (char16_t& ch : result) ch = kAlphabet[random() % (std::size(kAlphabet) - 1)];
    return result;
  };
  for (int round = 0; round < 300; ++round) {
    CAlarmRecord record;
    record.Key = TagAddressKey{static_cast<std::uint16_t>(random()), static_cast<std::int16_t>(random()),
                               static_cast<std::uint16_t>(random()), static_cast<std::uint16_t>(random()),
                               static_cast<std::uint16_t>(random())};
    record.Flags.word = static_cast<std::uint32_t>(random());
    record.Group = static_cast<std::uint16_t>(random());
    // The mask clears the sign and the lowest exponent bit. The exponent can then never be all
    // ones, so the value is neither infinite nor a NaN.
    record.Value = std::bit_cast<double>(random() & 0x7FEFFFFFFFFFFFFFULL);
    record.PreviousValue = static_cast<double>(static_cast<std::int64_t>(random())) / 1e6;
    // The shift keeps the time within 63 bits, the largest being 0x7FFFFFFFFFFFFFFF.
    record.ActivationTime = FileTime{random() >> 1};
    record.AckTime = FileTime{random() >> 1};
    record.NormTime = FileTime{random() >> 1};
    record.Bias = static_cast<std::int32_t>(random());
    // The nine texts add up to at most 322 characters, or 644 places if each one is escaped to
    // two. That stays well below 2047, so nothing is cut and whole texts can be expected.
    record.Message = text(120);
    record.User = text(20);
    record.Comment = text(80);
    record.UserText = text(10);
    record.SetStation(text(15));
    record.SetSelection(text(7));
    record.KeyText = text(20);
    record.Text6 = text(10);
    record.CustomFields = text(40);
    record.SourceDefinition = static_cast<std::uint32_t>(random());
    record.SourceKind = static_cast<std::int32_t>(random() % 3);
    CAlarmRecord back;
    ASSERT_EQ(ALSplitAlarmMessage(Merge(record), back), 1);
    ExpectSame(back, record);
  }
}

TEST(AlarmLine, LongTextsAreCutToTheReadersBuffer) {
  CAlarmRecord record;
  record.Message = std::u16string(3000, u'm');
  record.Comment = std::u16string(500, u'\t');  // each takes two places
  // Short beside the other two, so it must survive: the cut falls on the longest texts.
  record.User = u"kept whole";
  const std::u16string line = Merge(record);
  EXPECT_LE(line.size(), static_cast<std::size_t>(kMaxAlarmLineLength));
  CAlarmRecord back;
  ASSERT_EQ(ALSplitAlarmMessage(line, back), 1);
  EXPECT_EQ(back.User.view(), u"kept whole");
  EXPECT_LT(back.Message.GetLength(), 3000);
  EXPECT_EQ(back.Message.view(), std::u16string(back.Message.GetLength(), u'm'));

  // A surrogate pair is never cut in half.
  std::u16string pairs;
  // 1500 pairs are 3000 characters, so the message must be cut somewhere among them.
  for (int i = 0; i < 1500; ++i) pairs += u"\U0001F525";
  record = CAlarmRecord{};
  record.Message = pairs;
  ASSERT_EQ(ALSplitAlarmMessage(Merge(record), back), 1);
  EXPECT_EQ(back.Message.GetLength() % 2, 0);
  EXPECT_EQ(back.Message.view(), pairs.substr(0, static_cast<std::size_t>(back.Message.GetLength())));

  // A small buffer gets a shorter line that still splits.
  char16_t small[200];
  ASSERT_GT(ALMergeAlarmMessage(small, record, 200), 0);
  // The array is passed without its length, so the split reads up to the terminator the merge
  // wrote.
  ASSERT_EQ(ALSplitAlarmMessage(small, back), 1);
  EXPECT_EQ(ALMergeAlarmMessage(small, record, 10), 0) << "no room for the numbers";
}

TEST(AlarmLine, ALineThatDoesNotSplitLeavesTheRecordUntouched) {
  const std::u16string good = Merge(Awkward(1));
  // Apart from the empty line and the deletion mark, each entry spoils the good line in one place.
  // Record 1 serves as the base because its texts contain escapes to damage.
  const std::u16string bad[] = {
      u"",
      u"xxx",
      good.substr(0, good.rfind(u'\t')),                           // a field short
      good + u"\textra",                                            // a field too many
      u"x" + good,                                                  // a time that is no number
      good.substr(0, good.size() - 1) + u"\\",                     // an escape at the end
      std::u16string(good).replace(good.find(u"\\t"), 2, u"\\q"),  // an unknown escape
  };
  for (const std::u16string& line : bad) {
    // Starts from texts that differ from those in the line, so a message stored before the fault
    // was found would show.
    CAlarmRecord record = Awkward(4);
    EXPECT_EQ(ALSplitAlarmMessage(line, record), 0) << std::string(line.begin(), line.end());
    ExpectSame(record, Awkward(4));
  }
}

TEST(AlarmTexts, TypeNamesDateTimeAndColumns) {
  const std::pair<std::u16string_view, int> names[] = {{u"HiHi", 1},       {u"hi", 2},         {u"LO", 4},
                                                       {u"LoLo", 8},       {u"Change", 16},    {u"rate", 16},
                                                       {u"Deviation+", 32}, {u"Deviation-", 64}, {u"DevM", 64},
                                                       {u"", 0},           {u"High", 0}};
  for (const auto& [name, bit] : names) EXPECT_EQ(ALGetTypeNumber(name), bit) << std::string(name.begin(), name.end());
  EXPECT_EQ(AlarmTypeName(32), u"Deviation+");
  // 3 has two type bits set, and a name belongs to a single bit.
  EXPECT_EQ(AlarmTypeName(3), u"");

  // The single-digit hour, minute and second and the two-digit milliseconds show that the time is
  // padded with zeros.
  SystemTime fields{2026, 1, 0, 31, 7, 5, 9, 42};
  FileTime when;
  ASSERT_TRUE(SystemTimeToFileTime(fields, when));
  char16_t date[64] = {};
  char16_t time[13] = {};
  ASSERT_EQ(ALMakeDateTime(date, time, when), 1);
  EXPECT_EQ(std::u16string(time), u"07:05:09.042");
  char16_t expected[64] = {};
  // The expected date comes from the formatter itself, so this checks that day, month and year
  // reach it correctly, not how the date is laid out.
  ASSERT_EQ(CVGetDateFormated(31, 1, 2026, expected, 64), 1);
  EXPECT_EQ(std::u16string(date), std::u16string(expected));
  // Parts given as 0 are left out.
  ASSERT_EQ(CVGetDateFormatedInOrder(u"DMY", u".", 0, 1, 2026, date, 64), 1);
  EXPECT_EQ(std::u16string(date), u"01.2026");
  ASSERT_EQ(CVGetDateFormatedInOrder(u"MDY", u"/", 31, 0, 0, date, 64), 1);
  EXPECT_EQ(std::u16string(date), u"31");
  EXPECT_EQ(CVGetDateFormatedInOrder(u"MDY", u"/", 32, 0, 0, date, 64), 0);

  std::vector<std::u16string> columns;
  // Commas do not separate columns, and the CR LF at the end does not stay in "station".
  EXPECT_EQ(CVGetColumnsFromLine(u"Tank1,Tank2\tHi,\tcomment\tuser\tstation\r\n", columns), 5);
  EXPECT_EQ(columns[0], u"Tank1,Tank2");
  EXPECT_EQ(columns[2], u"comment");
  EXPECT_EQ(columns[4], u"station");
  EXPECT_EQ(CVGetColumnsFromLine(u"", columns), 1);
  EXPECT_EQ(CVGetColumnsFromLine(u"\t\t", columns), 3);
}

TEST(AlarmTexts, TheLastAlarmTextHoldsTimeAndMessage) {
  CAlarmRecord item;
  item.Message = u"Tank 3 overflow";
  // The seconds are a whole number of days since 1601 plus 10:20:30, times 10,000,000 ticks a
  // second. Converting from local time makes the expected text the same in any time zone.
  ASSERT_TRUE(LocalFileTimeToFileTime(FileTime{(13'399'948'800ULL + 3600 * 10 + 60 * 20 + 30) * 10'000'000ULL},
                                      item.ActivationTime));
  char16_t text[1025] = {};
  const int length = ALPrepareTagAlarmMessage(item, text, 1025);
  // The time takes eight characters and a space follows, so the message starts at 9.
  EXPECT_EQ(std::u16string(text, static_cast<std::size_t>(length)).substr(9), u"Tank 3 overflow");
  EXPECT_EQ(std::u16string(text).substr(0, 9), u"10:20:30 ");
  EXPECT_EQ(ALPrepareTagAlarmMessage(item, text, 5), 4);
}

}  // namespace
}  // namespace zorvik
