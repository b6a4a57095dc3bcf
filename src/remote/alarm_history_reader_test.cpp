/*
 * Runs ReadHistoryDay and ListHistoryDays against real day files. The tests write alarm and event
 * lines through the fixture, open a query of kind 1 (alarms), 2 (both), 3 (events) or 0 (neither),
 * and compare the rows as short texts. Positions, write times and rows travel together in a Read,
 * so a test can go on from where an earlier call stopped. Files must be written before the read
 * that is to see them.
 */
#include "remote/alarm_history_reader.h"

#include <gtest/gtest.h>

#include "platform/corelib/corelib_settings.h"
#include "remote/alarm_control_test_support.h"
#include "testing/test_files.h"

namespace zorvik {
namespace {

// GoogleTest makes a new fixture for each test, so the connection's count of served calls and its
// closing point start afresh every time.
class AlarmHistoryReaderTest : public test::AlarmControlTest {
 protected:
  // What one read hands to the next. A position that is still -1 afterwards shows that the file
  // was not opened.
  struct Read {
    std::vector<CClientAlarmItem> rows;
    std::int64_t alarmPosition = -1;
    std::int64_t eventPosition = -1;
    FileTime alarmWritten;
    FileTime eventWritten;
  };
  // Reads the day on from the positions in `read`, appending to its rows.
  void ReadDay(CAlarmControlQuery& query, FileTime day, Read& read, int limit = 1000, bool keepLast = false) {
    // Set here because a query without a connection gathers no rows.
    query.Connection = &connection_;
    // The reader appends, so its count has to start at the number of rows already held.
    query.RowCount = static_cast<std::int32_t>(read.rows.size());
    ReadHistoryDay(query, day, read.rows, read.alarmPosition, read.eventPosition, read.alarmWritten,
                   read.eventWritten, limit, keepLast);
    // A failed ASSERT leaves only this helper; the calling test goes on with its own checks.
    ASSERT_EQ(static_cast<std::size_t>(query.RowCount), read.rows.size());
  }
  // "A" or "E" and the message of each row.
  static std::vector<std::u16string> Shown(const std::vector<CClientAlarmItem>& rows) {
    // IsAlarm decides which half of the row is read. The letter keeps an alarm and an event with
    // the same message apart.
    std::vector<std::u16string> shown;
    for (const CClientAlarmItem& row : rows)
      shown.push_back(row.IsAlarm != 0 ? u"A " + std::u16string(row.Alarm.Message.view())
                                       : u"E " + std::u16string(row.Event.Message.view()));
    return shown;
  }
  // Falls on the same date as day_, so lines with these times land in al261201.alh and
  // ev261201.evt.
  static FileTime Minute(int minute) { return At(2026, 12, 1, 8, minute); }
  const FileTime day_ = At(2026, 12, 1);
  test::CountingConnection connection_;
};

// Minute 1 has both an alarm and an event, so only the tie rule puts e1 before a1. Minute 4 has an
// event after the last alarm, which checks that one file is read on when the other is used up.
TEST_F(AlarmHistoryReaderTest, RowsOfBothFilesMergeByTimeWithTheEventFirstAtEqualTimes) {
  WriteAlarm(Alarm(Minute(1), u"a1"));
  WriteAlarm(Alarm(Minute(3), u"a3"));
  WriteEvent(Event(Minute(1), u"e1"));
  WriteEvent(Event(Minute(2), u"e2"));
  WriteEvent(Event(Minute(4), u"e4"));
  CAlarmControlQuery query;
  Open(query, 2);
  Read read;
  ReadDay(query, day_, read);
  EXPECT_EQ(Shown(read.rows), (std::vector<std::u16string>{u"E e1", u"A a1", u"E e2", u"A a3", u"E e4"}));
  // After the merge a1 is at index 1 and e1 at index 0, so each row must name the file it came
  // from.
  EXPECT_EQ(read.rows[1].SourceFile.view(), u"al261201.alh");
  EXPECT_EQ(read.rows[0].SourceFile.view(), u"ev261201.evt");
  // Zero would mean that the file did not open.
  EXPECT_NE(read.alarmWritten.ticks, 0u);
  EXPECT_NE(read.eventWritten.ticks, 0u);
  EXPECT_GT(connection_.served, 0);  // the connection's tag updates went on while it read
}

TEST_F(AlarmHistoryReaderTest, ScrambledDayFilesReadAsPlainOnes) {
  // Set before anything is written, because the format has to hold from the file's header on.
  APSetStr(u"History", u"Format", u"3");
  WriteAlarm(Alarm(Minute(1), u"a1"), true);
  WriteEvent(Event(Minute(2), u"e2"));
  // The header is not "Ev..." in plain UTF-16.
  ASSERT_EQ(test::ReadFileText(DayFile(u"ev261201.evt")).find(std::string("E\0v\0", 4)), std::string::npos);
  CAlarmControlQuery query;
  Open(query, 2);
  Read read;
  ReadDay(query, day_, read);
  EXPECT_EQ(Shown(read.rows), (std::vector<std::u16string>{u"A a1", u"E e2"}));
}

// Both files exist in every case, so whatever stays untouched does so because of the query's kind.
// Kind 0 leaves both positions at -1 and both write times at zero.
TEST_F(AlarmHistoryReaderTest, EachKindOpensOnlyItsFiles) {
  WriteAlarm(Alarm(Minute(1), u"a1"));
  WriteEvent(Event(Minute(2), u"e2"));
  struct Case {
    int kind;
    std::vector<std::u16string> rows;
    bool alarmRead;
    bool eventRead;
  } cases[] = {{1, {u"A a1"}, true, false}, {3, {u"E e2"}, false, true}, {0, {}, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    CAlarmControlQuery query;
    Open(query, c.kind);
    Read read;
    ReadDay(query, day_, read);
    EXPECT_EQ(Shown(read.rows), c.rows);
    EXPECT_EQ(read.alarmPosition != -1, c.alarmRead);
    EXPECT_EQ(read.eventPosition != -1, c.eventRead);
    EXPECT_EQ(read.alarmWritten.ticks != 0, c.alarmRead);
    EXPECT_EQ(read.eventWritten.ticks != 0, c.eventRead);
  }
}

// The window runs from 22:00 to 06:00, so 23:30 and 05:00 are inside it and 12:00 is not. 05:00 on
// the 2nd is kept although it lies before WindowStart: a daily window compares the time of day,
// and its dates only bound the days.
TEST_F(AlarmHistoryReaderTest, ADailyWindowAcrossMidnightKeepsTheNightHours) {
  for (const int day : {2, 3}) {
    WriteAlarm(Alarm(At(2026, 12, day, 5, 0), u"05:00"));
    WriteAlarm(Alarm(At(2026, 12, day, 12, 0), u"12:00"));
    WriteAlarm(Alarm(At(2026, 12, day, 23, 30), u"23:30"));
  }
  CAlarmControlQuery query;
  Open(query, 1);
  query.UseTimeWindow = 1;
  query.DailyWindow = 1;
  query.WindowStart = At(2026, 12, 2, 22, 0);
  query.WindowEnd = At(2026, 12, 3, 6, 0);
  Read first;
  ReadDay(query, At(2026, 12, 2), first);
  EXPECT_EQ(Shown(first.rows), (std::vector<std::u16string>{u"A 05:00", u"A 23:30"}));
  Read second;
  ReadDay(query, At(2026, 12, 3), second);
  EXPECT_EQ(Shown(second.rows), (std::vector<std::u16string>{u"A 05:00", u"A 23:30"}));
  query.WindowEnd = At(2026, 12, 2, 23, 59);  // the 3rd is past the window's last date
  Read past;
  ReadDay(query, At(2026, 12, 3), past);
  EXPECT_TRUE(past.rows.empty());
}

TEST_F(AlarmHistoryReaderTest, LimitsKeepTheLastRowsOrStopAtTheFirst) {
  // The alarms are one tick of 100 ns apart, so all of them fall within the first millisecond of
  // 08:00 and their order is still fixed. Each message is its own index.
  for (int i = 0; i < 1000; ++i)
    WriteAlarm(Alarm(FileTime{Minute(0).ticks + static_cast<std::uint64_t>(i)}, Utf8ToUtf16(std::to_string(i))));
  // Later than every alarm, so it could only appear if a read went on past the alarms.
  WriteEvent(Event(Minute(30), u"late"));
  {
    CAlarmControlQuery query;
    Open(query, 1);
    Read read;
    ReadDay(query, day_, read, 50, true);
    ASSERT_EQ(read.rows.size(), 50u);
    EXPECT_EQ(read.rows.front().Alarm.Message.view(), u"950");
    EXPECT_EQ(read.rows.back().Alarm.Message.view(), u"999");
  }
  {
    // Without keep-last the read stops at the limit; the event that waited is not added.
    CAlarmControlQuery query;
    Open(query, 2);
    Read read;
    ReadDay(query, day_, read, 3, false);
    EXPECT_EQ(Shown(read.rows), (std::vector<std::u16string>{u"A 0", u"A 1", u"A 2"}));
  }
}

// Keep-last reads over rows a list already holds (an earlier day): every limit keeps the
// newest rows, oldest first, whatever number of them wrapped around.
TEST_F(AlarmHistoryReaderTest, KeepLastKeepsTheNewestRowsInTimeOrderOverRowsAlreadyHeld) {
  for (int i = 0; i < 130; ++i)
    WriteAlarm(Alarm(FileTime{Minute(0).ticks + static_cast<std::uint64_t>(i)}, Utf8ToUtf16(std::to_string(i))));
  // The cases sit around the edges. Held 5 with limit 135 fits exactly and 140 is never reached;
  // limit 7 pushes out all held rows and leaves 123 to 129; limit 0 leaves nothing; held 200 with
  // limit 20 starts above its limit.
  struct Case {
    int held;
    int limit;
  } cases[] = {{0, 130}, {0, 131}, {0, 7}, {5, 7}, {5, 135}, {5, 140}, {3, 1}, {4, 0}, {200, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << c.held << ", limit " << c.limit);
    std::vector<std::u16string> expected;
    Read read;
    for (int i = 0; i < c.held; ++i) {
      CAlarmRecord earlier = Alarm(Minute(0), Utf8ToUtf16("held " + std::to_string(i)));
      // A throwaway count: ReadDay sets the query's RowCount from the rows again.
      std::int32_t count = static_cast<std::int32_t>(read.rows.size());
      AddAlarmRow(count, earlier, u"", read.rows);
      expected.push_back(u"A held " + Utf8ToUtf16(std::to_string(i)));
    }
    for (int i = 0; i < 130; ++i) expected.push_back(u"A " + Utf8ToUtf16(std::to_string(i)));
    // Drops all but the last `limit` texts. Held 5 and limit 7 give 135 texts, of which the first
    // 128 go. The minimum keeps the iterator inside the vector when the limit is larger than the
    // list.
    expected.erase(expected.begin(),
                   expected.end() - std::min<std::ptrdiff_t>(c.limit, static_cast<std::ptrdiff_t>(expected.size())));
    CAlarmControlQuery query;
    Open(query, 1);
    ReadDay(query, day_, read, c.limit, true);
    EXPECT_EQ(Shown(read.rows), expected);
  }
}

TEST_F(AlarmHistoryReaderTest, DeletedShortAndDamagedLinesMakeNoRows) {
  WriteAlarm(Alarm(Minute(1), u"kept"));
  WriteEvent(Event(Minute(2), u"kept"));
  std::vector<char16_t> line(kMaxAlarmLineLength + 1);
  const int length = ALMergeAlarmMessage(line.data(), Alarm(Minute(3), u"deleted"), static_cast<int>(line.size()));
  std::u16string deleted(line.data(), static_cast<std::size_t>(length));
  // Overwrites three characters instead of inserting them, so the line keeps its length and the
  // mark is what gets it skipped.
  deleted.replace(0, 3, u"xxx");
  for (const std::u16string& bad : {deleted, std::u16string(u"abc"), std::u16string(u"1\t2\tdamaged")})
    ASSERT_EQ(alarmFiles_.Append(DayFile(u"al261201.alh"), bad, false, true).outcome, AlarmHistoryFiles::Outcome::kWritten);
  ASSERT_TRUE(alarmFiles_.EndCycle().empty());
  const std::filesystem::path events = DayFile(u"ev261201.evt");
  // The bad event lines are added as raw UTF-16 bytes with CR LF, by rewriting the whole file.
  std::string bytes = test::ReadFileText(events);
  for (const std::u16string& bad : {u"x" + EventHistoryLine(Event(Minute(4), u"deleted")), std::u16string(u"a"),
                                   std::u16string(u"12\tdamaged")})
    bytes += Utf16ToLeBytes(bad + u"\r\n");
  test::WriteFileText(events, bytes);
  CAlarmControlQuery query;
  Open(query, 2);
  Read read;
  ReadDay(query, day_, read);
  EXPECT_EQ(Shown(read.rows), (std::vector<std::u16string>{u"A kept", u"E kept"}));
}

TEST_F(AlarmHistoryReaderTest, ASecondReadTakesOnlyWhatWasAppended) {
  WriteAlarm(Alarm(Minute(1), u"first"));
  WriteEvent(Event(Minute(2), u"first"));
  CAlarmControlQuery query;
  Open(query, 2);
  Read read;
  ReadDay(query, day_, read);
  ASSERT_EQ(read.rows.size(), 2u);
  WriteAlarm(Alarm(Minute(3), u"second"));
  WriteEvent(Event(Minute(4), u"second"));
  // Only the positions are carried over. The rows start empty, so a read that began at the start
  // again would show "first" here.
  Read more;
  more.alarmPosition = read.alarmPosition;
  more.eventPosition = read.eventPosition;
  ReadDay(query, day_, more);
  EXPECT_EQ(Shown(more.rows), (std::vector<std::u16string>{u"A second", u"E second"}));
}

TEST_F(AlarmHistoryReaderTest, ALineAcrossTheBlockBoundaryStaysWhole) {
  // Lines of about 2000 characters: one of them crosses character 65536 of the file.
  std::vector<std::u16string> messages;
  for (int i = 0; i < 100; ++i) {
    messages.push_back(Utf8ToUtf16(std::to_string(i)) + std::u16string(1000, u'm'));
    WriteAlarm(Alarm(FileTime{Minute(0).ticks + static_cast<std::uint64_t>(i)}, messages.back()));
  }
  // The size is in bytes and a character takes two, so this proves that the file is longer than
  // one block.
  ASSERT_GT(std::filesystem::file_size(DayFile(u"al261201.alh")), 2u * kHistoryBlockChars);
  CAlarmControlQuery query;
  Open(query, 1);
  Read read;
  ReadDay(query, day_, read);
  ASSERT_EQ(read.rows.size(), messages.size());
  // The number at the front shows a lost or repeated line, the full length a line that was cut.
  for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(read.rows[i].Alarm.Message.view(), messages[i]);
}

TEST_F(AlarmHistoryReaderTest, AClosingConnectionOrNoneEndsTheReadWithWhatItGathered) {
  for (int i = 0; i < 10; ++i) WriteAlarm(Alarm(Minute(i), u"a"));
  CAlarmControlQuery query;
  Open(query, 1);
  connection_.closeAfter = 4;
  Read read;
  ReadDay(query, day_, read);
  EXPECT_EQ(read.rows.size(), 4u);
  // Calls the reader directly, because ReadDay would give the query a connection.
  CAlarmControlQuery unconnected;
  Open(unconnected, 1);
  std::vector<CClientAlarmItem> rows;
  std::int64_t alarmPosition = -1;
  std::int64_t eventPosition = -1;
  FileTime alarmWritten;
  FileTime eventWritten;
  ReadHistoryDay(unconnected, day_, rows, alarmPosition, eventPosition, alarmWritten, eventWritten, 100, false);
  EXPECT_TRUE(rows.empty());
}

TEST_F(AlarmHistoryReaderTest, MissingAndEmptyDayFilesGiveNoRows) {
  // No writer has run in this test, so the folder has to be made by hand.
  std::filesystem::create_directories(DayFile(u"ev261201.evt").parent_path());
  test::WriteFileText(DayFile(u"ev261201.evt"), "");
  CAlarmControlQuery query;
  Open(query, 2);
  Read read;
  // A value other than -1 and 0 shows that a missing file leaves the position alone instead of
  // setting it back to the start.
  read.alarmPosition = 77;
  ReadDay(query, day_, read);
  EXPECT_TRUE(read.rows.empty());
  EXPECT_EQ(read.alarmPosition, 77);
  EXPECT_EQ(read.alarmWritten.ticks, 0u);
}

// The 3rd has both files and must be listed once for kind 2. The alarms are written newest first,
// so the ascending order has to come from the listing.
TEST_F(AlarmHistoryReaderTest, TheDaysWithHistoryOfTheKind) {
  WriteAlarm(Alarm(At(2026, 12, 3, 8, 0)));
  WriteAlarm(Alarm(At(2026, 11, 30, 8, 0)));
  WriteEvent(Event(At(2026, 12, 1, 8, 0)));
  WriteEvent(Event(At(2026, 12, 3, 9, 0)));
  CAlarmControlQuery query;
  // Shared by all cases, so each call has to replace what the last one left; kind 0 must empty it.
  std::vector<FileTime> days;
  for (const auto& [kind, expected] : std::vector<std::pair<int, std::vector<FileTime>>>{
           {1, {At(2026, 11, 30), At(2026, 12, 3)}},
           {2, {At(2026, 11, 30), At(2026, 12, 1), At(2026, 12, 3)}},
           {3, {At(2026, 12, 1), At(2026, 12, 3)}},
           {0, {}}}) {
    query.ListKind = kind;
    EXPECT_EQ(ListHistoryDays(query, days), static_cast<int>(expected.size()));
    EXPECT_EQ(days, expected);
  }
}

}  // namespace
}  // namespace zorvik
