/*
 * Checks the day files against real files written into a test project's alarm folder, then the
 * text form of event lines and the helpers for alarm items and type names. Each file test writes
 * its bytes, opens a handle, drains it through Blocks and compares whole blocks, so a wrong cut
 * shows up as well as wrong text. The last two tests need no project and work on records in
 * memory.
 */
#include "platform/corelib/history_day_files.h"

#include <gtest/gtest.h>

#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/corelib_test_fixture.h"
#include "platform/corelib/history_engine.h"
#include "platform/win/file_search.h"
#include "testing/time_zone_fixture.h"
#include "util/scrambled_text_file.h"

namespace zorvik {
namespace {

class HistoryDayFiles : public CoreLibProjectTest {
 protected:
  // The day behind every file name below: 1 December 2026 gives al261201.alh and ev261201.evt.
  const FileTime day_ = At(2026, 12, 1);
  std::filesystem::path File(const std::u16string& name) const {
    return Utf16ToUtf8(NormalizeSeparators(APAppAlarmPath(name)));
  }
  // The lines handed out from the position on, and the position after them.
  static std::vector<std::u16string> Blocks(HistoryDayFile* file) {
    // Reads with the AL calls even where a test opened the file with EVOpenHistory, since both
    // kinds share one handle type.
    std::vector<std::u16string> blocks;
    std::vector<char16_t> buffer(kHistoryBlockChars + 1);
    // The size is both input and output: it goes in as the room and comes back as the count read.
    // It is set to the full room again before the next call, or a short block would shrink every
    // block after it.
    int size = kHistoryBlockChars;
    while (ALGetNextHistory(file, buffer.data(), size, 0) != 0) {
      blocks.emplace_back(buffer.data(), static_cast<std::size_t>(size));
      EXPECT_EQ(buffer[static_cast<std::size_t>(size)], u'\0');
      size = kHistoryBlockChars;
    }
    return blocks;
  }
  // Begins at index 2 so that the mark FF FE stays readable; only the bytes after it are
  // transformed.
  static std::string Scramble(std::string bytes) {
    for (std::size_t i = 2; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>(CByteScrambler::Transform(static_cast<std::uint8_t>(bytes[i])));
    return bytes;
  }
};

TEST_F(HistoryDayFiles, PlainScrambledAndAnsiFilesReadAsWholeLinesAfterTheHeader) {
  // The header with its two line ends is 13 + 4 = 17 characters, which is exactly what a read from
  // the start skips, so "first" is the first text handed out.
  const std::string plain = Utf16File(u"Alarm Summary\r\n\r\nfirst\r\nsecond\r\n");
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"plain", plain},
               {"scrambled", Scramble(plain)},
               {"ansi", std::string("Alarm Summary\r\n\r\nfirst\r\nsecond\r\n")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(File(u"al261201.alh").parent_path());
    WriteFileText(File(u"al261201.alh"), c.bytes);
    HistoryDayFile* file = ALOpenHistory(day_, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Blocks(file), (std::vector<std::u16string>{u"first\r\nsecond\r\n"}));
    // The position counts bytes of the file, not characters, so it must equal the file size for
    // the two-byte and the one-byte encoding alike.
    EXPECT_EQ(ALGetPosHistory(file), static_cast<std::int64_t>(c.bytes.size()));
    EXPECT_NE(ALGetLastWriteTimeHistory(file).ticks, 0u);
    ALCloseHistory(file);
  }
}

TEST_F(HistoryDayFiles, ALastLineWithoutItsEndWaitsAndPositionsGoOnWhereTheyStopped) {
  std::filesystem::create_directories(File(u"ev261201.evt").parent_path());
  // "tw" has no line end yet, so only "one" comes out and the position stays at byte 2 + 17 * 2 +
  // 5 * 2 = 46, the start of "tw".
  std::string bytes = Utf16File(u"Event Summary\r\n\r\none\r\ntw");
  WriteFileText(File(u"ev261201.evt"), bytes);
  HistoryDayFile* file = EVOpenHistory(day_, 0);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(Blocks(file), (std::vector<std::u16string>{u"one\r\n"}));
  const std::int64_t position = EVGetPosHistory(file);
  EVCloseHistory(file);
  // Appended without a second mark, as a growing file would be; the saved position must then give
  // "two" whole and not just its tail.
  bytes += Utf16ToLeBytes(u"o\r\nthree\r\n");
  WriteFileText(File(u"ev261201.evt"), bytes);
  file = EVOpenHistory(day_, 0);
  ASSERT_NE(EVSetPosHistory(file, position), 0);
  EXPECT_EQ(Blocks(file), (std::vector<std::u16string>{u"two\r\nthree\r\n"}));
  EVSetPosHistory(file, 1 << 30);
  EXPECT_TRUE(Blocks(file).empty());
  EVCloseHistory(file);
  EXPECT_EQ(ALOpenHistory(day_, 0), nullptr);  // no alarm file that day
  int size = kHistoryBlockChars;
  EXPECT_EQ(ALGetNextHistory(nullptr, nullptr, size, 0), 0);
}

TEST_F(HistoryDayFiles, BlocksEndAtALineEndUnlessOneLineIsLongerThanABlock) {
  std::u16string text = u"Alarm Summary\r\n\r\n";
  const std::u16string shortLine = std::u16string(40000, u's') + u"\r\n";
  const std::u16string longLine = std::u16string(70000, u'l') + u"\r\n";
  // Two short lines are 80004 characters, more than a block of 65536, so each comes alone. The
  // long line of 70002 characters is split into 65536 and the remaining 4466.
  text += shortLine + shortLine + longLine;
  std::filesystem::create_directories(File(u"al261201.alh").parent_path());
  WriteFileText(File(u"al261201.alh"), Utf16File(text));
  HistoryDayFile* file = ALOpenHistory(day_, 0);
  ASSERT_NE(file, nullptr);
  const std::vector<std::u16string> blocks = Blocks(file);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0], shortLine);
  EXPECT_EQ(blocks[1], shortLine);
  EXPECT_EQ(blocks[2], longLine.substr(0, kHistoryBlockChars));
  EXPECT_EQ(blocks[3], longLine.substr(kHistoryBlockChars));
  ALCloseHistory(file);
}

TEST_F(HistoryDayFiles, ChecksTellANewDayAndAWrittenFile) {
  const SystemTime now{.wYear = 2026, .wMonth = 12, .wDay = 1, .wHour = 9};
  EXPECT_EQ(ALEVCheckRefresh(1, now), 0);
  EXPECT_EQ(ALEVCheckUpdate(1, day_, FileTime{}), 1);  // no file: nothing new
  std::filesystem::create_directories(File(u"al261201.alh").parent_path());
  WriteFileText(File(u"al261201.alh"), Utf16File(u"Alarm Summary\r\n\r\n"));
  EXPECT_EQ(ALEVCheckRefresh(1, now), 1);
  // Kind 2 covers both files, and the alarm file alone is enough; kind 3 looks for the event file
  // only, which is missing here.
  EXPECT_EQ(ALEVCheckRefresh(2, now), 1);
  EXPECT_EQ(ALEVCheckRefresh(3, now), 0);
  EXPECT_EQ(ALEVCheckRefresh(0, now), 0);
  HistoryDayFile* file = ALOpenHistory(day_, 0);
  ASSERT_NE(file, nullptr);
  const FileTime written = ALGetLastWriteTimeHistory(file);
  ALCloseHistory(file);
  EXPECT_EQ(ALEVCheckUpdate(1, day_, written), 1);
  // One tick of difference is enough to count as written since.
  EXPECT_EQ(ALEVCheckUpdate(1, day_, FileTime{written.ticks - 1}), 0);
  EXPECT_EQ(ALEVCheckUpdate(0, day_, FileTime{}), 1);
}

TEST(EventHistoryText, LinesOfTheEventEngineReadBack) {
  CEventRecord event;
  event.EventType = 7;
  event.EventTime = FileTime{133500000000000000};
  event.TagName = u"Level";
  event.Message = u"tab\there, line\nend and \\";
  event.CustomFields = std::u16string(70, u'c');
  CEventRecord read;
  // The line has no field for SecondWord, so a successful parse must leave the value it finds.
  read.SecondWord = 9;
  ASSERT_EQ(EVStringToEvent(EventHistoryLine(event), read), 1);
  EXPECT_EQ(read.EventType, 7);
  EXPECT_EQ(read.EventTime, event.EventTime);
  EXPECT_EQ(read.Message.view(), event.Message.view());
  EXPECT_EQ(read.CustomFields.view(), event.CustomFields.view());
  EXPECT_EQ(read.SecondWord, 9);
  // The first text has too few fields. The other two have the full twelve, and fail on a time that
  // is no number and on the unknown escape \q. A refused line must leave the record as it was.
  for (const std::u16string& bad : {std::u16string(u"1\t2"), u"x\t1" + std::u16string(10, u'\t'),
                                   u"1\t2\t\\q" + std::u16string(9, u'\t')}) {
    CEventRecord untouched;
    untouched.Message = u"kept";
    EXPECT_EQ(EVStringToEvent(bad, untouched), 0);
    EXPECT_EQ(untouched.Message.view(), u"kept");
  }
}

TEST(AlarmItemTimes, TheEventTimeAndTheStateOfAnItem) {
  // The three times differ, so the expected 500 can only come from AckTime, here also the latest.
  CAlarmRecord item;
  item.ActivationTime = FileTime{300};
  item.AckTime = FileTime{500};
  item.NormTime = FileTime{400};
  EXPECT_EQ(ALGetEventTimeFromItem(item, 0), FileTime{500});
  const struct {
    bool active;
    bool unacknowledged;
    int state;
  } cases[] = {{true, true, kAlarmStateActiveUnacknowledged},
               {true, false, kAlarmStateActiveAcknowledged},
               {false, true, kAlarmStateNormalUnacknowledged},
               {false, false, kAlarmStateNormalAcknowledged}};
  // The same item runs through all four cases, so both bits are set each time and nothing is left
  // from the case before.
  for (const auto& c : cases) {
    item.Flags.SetActive(c.active ? 1 : 0);
    item.Flags.SetUnacknowledged(c.unacknowledged ? 1 : 0);
    EXPECT_EQ(ALGetAlarmState(item), c.state);
  }
  EXPECT_EQ(EventTypeName(8), u"Database");
  EXPECT_EQ(EventTypeName(9), u"");
  EXPECT_EQ(EVGetEventType(u"tags change"), 7);
  // An unknown name gives 0, which EVDBQuery has to tell apart from an empty name.
  EXPECT_EQ(EVGetEventType(u"none"), 0);
}

}  // namespace
}  // namespace zorvik
