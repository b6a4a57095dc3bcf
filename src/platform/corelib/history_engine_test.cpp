/*
 * Runs the history calls against a real project folder and then reads back what reached the disk,
 * through a second database connection or the raw bytes of a day file. The cases cover text and
 * scrambled day files, database rows and their pruning, the log limit when a database cannot open,
 * trend groups with their batches, and a process killed after storing. Settings are written first,
 * since they decide where a record goes and which tags count up. Trend calls need their group
 * handed over by TRSetGroup beforehand.
 */
#include "platform/corelib/history_engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/corelib/alarm_event_engine.h"
#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_test_fixture.h"
#include "platform/win/clock.h"
#include "testing/captured_log.h"
#include "testing/child_process.h"
#include "util/scrambled_text_file.h"

namespace zorvik {
namespace {

// The ULL suffix keeps the product in 64 bits: a day of 100 ns ticks is 864,000,000,000, far
// beyond 32 bits.
constexpr std::uint64_t kDay = 86400ULL * kFileTimeTicksPerSecond;

// Fixture with a loaded tag list and the event logger switched on. The library is a member, so it
// is still alive while TearDown clears the update tags and is destroyed only afterwards.
class HistoryEngineTest : public CoreLibProjectTest {
 protected:
  void SetUp() override {
    CoreLibProjectTest::SetUp();
    library.LoadTagList(ParseTagList(u"Level Real\nCount Integer\nUpdates Integer\nEventUpdates Integer\n"));
    Set(u"History", u"EventLogger", u"1");
  }
  void TearDown() override {
    ResetUpdateTags();  // the lists outlive a library
    CoreLibProjectTest::TearDown();
  }
  // A failed ASSERT leaves only this helper, not the test that called it; the test is marked
  // failed but runs on.
  static void Set(const char16_t* section, const char16_t* key, const char16_t* value) {
    ASSERT_EQ(APSetStr(section, key, value), 1);
  }
  static TagAddressKey Key(std::u16string_view name) {
    TagAddressKey key;
    EXPECT_NE(DBGetVar(key, name), 0);
    return key;
  }
  // Opens its own connection, so it sees only rows already committed by the engine. A failed query
  // or an empty result gives -1, which no COUNT(*) can return. The first column must be an
  // integer, or std::get throws.
  std::int64_t Count(const char* database, const std::string& sql) {
    SqliteFile file;
    EXPECT_TRUE(file.Open(projectFolder() / "Database" / database));
    auto rows = file.Query(sql);
    EXPECT_TRUE(rows.has_value()) << std::string(file.LastError().begin(), file.LastError().end());
    return rows && !rows->empty() ? std::get<std::int64_t>(rows->front().front()) : -1;
  }

  CoreLibrary library;
};

// The tab inside Value is deliberate: day files separate fields by tabs, so it shows whether a
// text is escaped, while the database must return it unchanged.
CEventRecord Event(std::uint16_t type, FileTime time, std::u16string_view message) {
  CEventRecord record;
  record.EventType = type;
  record.EventTime = time;
  record.Message = message;
  record.TagName = u"Level";
  record.Value = u"4\t2";
  return record;
}

// A moment on 31 January 2026, local time.
FileTime LocalMoment() {
  // Built as local noon and then converted to UTC, so the day file is named 260131 whatever time
  // zone the test runs in.
  FileTime local;
  EXPECT_TRUE(SystemTimeToFileTime(SystemTime{2026, 1, 0, 31, 12, 0, 0, 0}, local));
  FileTime utc;
  EXPECT_TRUE(LocalFileTimeToFileTime(local, utc));
  return utc;
}

TEST_F(HistoryEngineTest, EventsGoToTheDayFileOfTheirLocalDateAsAlarmFilesAre) {
  const CEventRecord first = Event(6, LocalMoment(), u"Exception");
  ASSERT_EQ(EVGenerateEvent(first), 1);
  ASSERT_EQ(EVGenerateEvent(Event(3, LocalMoment(), u"Recipe loaded")), 1);
  const std::string expected =
      Utf16File(u"Event Summary\r\n\r\n" + EventHistoryLine(first) + u"\r\n" +
                EventHistoryLine(Event(3, LocalMoment(), u"Recipe loaded")) + u"\r\n");
  EXPECT_EQ(ReadFileText(projectFolder() / "Alarm" / "ev260131.evt"), expected);
  // Spells the line out so that the check above does not rest on EventHistoryLine alone. After
  // time and type come ten texts, most of them empty, and the tab in the value appears as a
  // backslash and a t.
  EXPECT_EQ(EventHistoryLine(first),
            FormatWide(u"%llu\t6\tLevel\t\t\tException\t4\\t2\t\t\t\t\t", static_cast<unsigned long long>(first.EventTime.ticks)));

  // Scrambled, and an event type that is off.
  Set(u"History", u"Format", u"3");
  // Bit n - 1 enables type n: 32 is bit 5, hence type 6, while type 3 would need bit 2 (4).
  Set(u"History", u"EventTypes", u"32");  // type 6 only
  // The plain text file has to go first: its absence proves that the disabled type writes nothing,
  // and the scrambled file then starts with its own header.
  std::filesystem::remove(projectFolder() / "Alarm" / "ev260131.evt");
  // A disabled type still returns 1: leaving an event out by setting is not a failure to store it.
  ASSERT_EQ(EVGenerateEvent(Event(3, LocalMoment(), u"not recorded")), 1);
  EXPECT_FALSE(std::filesystem::exists(projectFolder() / "Alarm" / "ev260131.evt"));
  ASSERT_EQ(EVGenerateEvent(first), 1);
  CScrambledTextFile in(true);
  ASSERT_TRUE(in.Open(projectFolder() / "Alarm" / "ev260131.evt", CKELStdioFile::modeRead));
  std::u16string line;
  std::u16string all;
  while (in.ReadString(line)) all += line + u"|";
  EXPECT_EQ(all, u"Event Summary||" + EventHistoryLine(first) + u"|");

  Set(u"History", u"EventLogger", u"0");
  EXPECT_EQ(EVIsEnabledEventLogger(), 0);
  // Type 6 is still set in EventTypes, but the switched-off logger overrides it.
  EXPECT_EQ(EVIsEnabledEventType(6), 0);
}

TEST_F(HistoryEngineTest, AlarmAndEventRowsAreStoredAndPruned) {
  Set(u"History", u"Format", u"1");
  Set(u"History", u"AlarmUpdateTag", u"Updates");
  Set(u"History", u"EventUpdateTag", u"EventUpdates");
  Set(u"Alarm", u"FileLifeTime", u"30");
  EXPECT_EQ(ALEVGetFormat(), 1);
  ALDBResetSave();
  TagAddressKey keys[64];
  ASSERT_EQ(ALDBGetUpdateTags(keys, 64), 2);
  EXPECT_EQ(keys[1], Key(u"Updates"));
  EVDBResetSave();

  const FileTime now = GetSystemTimeAsFileTime();
  CAlarmRecord alarm;
  alarm.Key = Key(u"Level");
  alarm.Flags.SetTypeBit(2);
  // The quote and the SQL text must be stored as plain data; the count of 2 below shows that the
  // table survived and both rows arrived.
  alarm.Message = u"High'); DROP TABLE Alarms; --";
  // With 30 days kept, the row aged 40 days falls to ALDBDeleteOld and the one stamped now stays.
  alarm.ActivationTime = FileTime{now.ticks - 40 * kDay};
  ASSERT_EQ(ALDBSaveItem(alarm), 1);
  alarm.ActivationTime = now;
  ASSERT_EQ(ALDBSaveItem(alarm), 1);
  EXPECT_EQ(CVReadInt(Key(u"Updates")), 2);
  // Counts the alarm update tag up without storing a row: two saves gave 2, this makes it 3.
  ALEVDBUpdateTick();
  EXPECT_EQ(CVReadInt(Key(u"Updates")), 3);
  EXPECT_EQ(Count("AlarmHistory.db", "SELECT COUNT(*) FROM Alarms WHERE TagName = 'Level' AND Type = 'Hi'"), 2);

  ASSERT_EQ(EVGenerateEvent(Event(6, FileTime{now.ticks - 31 * kDay}, u"old")), 1);
  ASSERT_EQ(EVGenerateEvent(Event(6, now, u"new")), 1);
  EXPECT_EQ(CVReadInt(Key(u"EventUpdates")), 2);
  EXPECT_EQ(ALDBDeleteOld(), 1);
  EXPECT_EQ(EVDBDeleteOld(), 1);
  EXPECT_EQ(Count("AlarmHistory.db", "SELECT COUNT(*) FROM Alarms"), 1);
  EXPECT_EQ(Count("EventHistory.db", "SELECT COUNT(*) FROM Events WHERE Message = 'new' AND Value = '4\t2'"), 1);

  Set(u"Alarm", u"FileLifeTime", u"0");
  EXPECT_EQ(ALDBDeleteOld(), 0) << "0 keeps everything";
  char16_t folder[256] = {};
  Set(u"History", u"Destination", u"2");
  Set(u"History", u"SecondFolder", u"/media/card");
  EXPECT_EQ(ALIsSaveAlrFile(folder, 256), 2);
  EXPECT_EQ(std::u16string(folder), u"/media/card");
  Set(u"History", u"Destination", u"7");
  EXPECT_EQ(ALIsSaveAlrFile(folder, 256), 1) << "out of range: the default";
}

TEST_F(HistoryEngineTest, ADatabaseThatCannotOpenFailsTheCallAndIsLoggedOnceAMinute) {
  // The tick count starts at 4294947295 and after 59999 ms stands at 39998, so comparing ticks
  // without unsigned wraparound would misjudge the minute.
  ManualClock clock(0xFFFFFFFFU - 20000U);  // the minute spans a wrap of the tick count
  ScopedClock useClock(clock);
  test::CapturedLog log;
  const auto reports = [&log](std::u16string_view database) {
    std::size_t count = 0;
    for (const auto& line : log.Lines())
      count += line.find(u"History database \"") != std::u16string::npos && line.find(database) != std::u16string::npos;
    return count;
  };
  Set(u"History", u"Format", u"1");
  // A regular file takes the name of the database folder, so no database can be created or opened
  // beneath it.
  WriteFileText(projectFolder() / "Database", "a file where the folder should be");
  EXPECT_EQ(ALDBSaveItem(CAlarmRecord{}), 0);
  EXPECT_EQ(ALDBSaveItem(CAlarmRecord{}), 0);
  EXPECT_EQ(reports(u"AlarmHistory.db"), 1U);
  clock.Advance(59999);
  EXPECT_EQ(ALDBSaveItem(CAlarmRecord{}), 0);
  EXPECT_EQ(reports(u"AlarmHistory.db"), 1U) << "a minute has not passed";
  EXPECT_EQ(EVGenerateEvent(Event(6, GetSystemTimeAsFileTime(), u"lost")), 0);
  EXPECT_EQ(reports(u"EventHistory.db"), 1U) << "each database is reported on its own";
  // Completes 60000 ms since the first report. Of the two failures that follow, the first is
  // logged and the second starts to be held back again, giving 2 in total.
  clock.Advance(1);
  EXPECT_EQ(ALDBSaveItem(CAlarmRecord{}), 0);
  EXPECT_EQ(ALDBSaveItem(CAlarmRecord{}), 0);
  EXPECT_EQ(reports(u"AlarmHistory.db"), 2U) << "once more after a minute";
}

TEST_F(HistoryEngineTest, TrendSamplesBatchesAndTheExternalHistorian) {
  Set(u"History", u"TrendUpdateTag", u"Updates");
  // The description carries index 9 on purpose: the rows are later found under GroupIndex 0, so
  // the group argument decides, not the index handed over.
  ASSERT_EQ(TRSetGroup(0, TrendGroupDescription{9, 1, 10, {Key(u"Level"), Key(u"Count")}}), 1);
  ASSERT_EQ(TRSetGroup(1, TrendGroupDescription{1, kTrendExternalHistorian, 0, {Key(u"Count")}}), 1);
  EXPECT_EQ(TRGetGroupFormat(0), 1);
  EXPECT_EQ(TRGetGroupFormat(1), 3);
  EXPECT_EQ(TRGetGroupFormat(5), 0);
  TagAddressKey keys[64];
  ASSERT_EQ(TRDBGetUpdateTags(0, keys, 64), 1);
  EXPECT_EQ(keys[0], Key(u"Updates"));

  CVWriteDouble(Key(u"Level"), 12.5, -1);
  ASSERT_EQ(TRDBAdd(0), 1);
  // One sample of two tags stores two rows but moves the update tag by one.
  EXPECT_EQ(CVReadInt(Key(u"Updates")), 1);
  EXPECT_EQ(TRBatchExist(0, u"Lot 7"), 0);
  ASSERT_EQ(TRDBBatchStart(0, u"Lot 7"), 1);
  EXPECT_EQ(TRBatchExist(0, u"Lot 7"), 1);
  ASSERT_EQ(TRDBAdd(0), 1);
  ASSERT_EQ(TRDBBatchEnd(0), 1);
  EXPECT_EQ(TRDBBatchEnd(0), 0) << "none runs";
  // Two samples of two tags make four rows; one sample was taken before the batch and one within
  // it.
  EXPECT_EQ(Count("TrendHistory.db", "SELECT COUNT(*) FROM TrendSamples WHERE GroupIndex = 0"), 4);
  EXPECT_EQ(Count("TrendHistory.db", "SELECT COUNT(*) FROM TrendSamples WHERE Batch = 'Lot 7' AND TagName = 'Level' "
                                     "AND Value = 12.5"),
            1);
  EXPECT_EQ(Count("TrendHistory.db", "SELECT COUNT(*) FROM TrendBatches WHERE EndTime IS NOT NULL"), 1);
  // Deleting the batch takes its samples along: of the four rows, the two stored before it started
  // remain.
  ASSERT_EQ(TRBatchDelete(0, u"Lot 7"), 1);
  EXPECT_EQ(TRBatchExist(0, u"Lot 7"), 0);
  EXPECT_EQ(TRBatchDelete(0, u"Lot 7"), 0);
  EXPECT_EQ(Count("TrendHistory.db", "SELECT COUNT(*) FROM TrendSamples"), 2);
  EXPECT_EQ(TRDBDeleteOld(0, 10), 0) << "nothing is that old";
  EXPECT_EQ(TRDBAdd(7), 0) << "no such group";

  // The time arrives as low and high halves and is stored as one 64-bit number, high half first:
  // 0x0123456789ABCDEF. Row 0 is the group's first tag, Count; with a single tag, row 1 is out of
  // range.
  ASSERT_EQ(TRXHAdd(1, 0, 0x89ABCDEF, 0x01234567), 1);
  EXPECT_EQ(TRXHAdd(1, 1, 0, 0), 0) << "no such row";
  EXPECT_EQ(Count("TrendHistory.db", "SELECT SampleTime FROM ExternalHistorian WHERE TagName = 'Count'"),
            0x0123456789ABCDEFLL);
  TRDBReset(0);
  ASSERT_EQ(TRDBAdd(0), 1) << "the database opens again";
}

TEST_F(HistoryEngineTest, BatchFilesAreTouchedOnlyInsideTheProjectFolder) {
  // In a group of format 0 a batch name is a file path relative to the project folder, with either
  // slash accepted.
  ASSERT_EQ(TRSetGroup(2, TrendGroupDescription{2, 0, 0, {}}), 1);
  WriteFileText(projectFolder() / "Hst" / "lot8.hst", "samples");
  WriteFileText(temp_.path() / "outside.hst", "not ours");
  EXPECT_EQ(TRBatchExist(2, u"Hst\\lot8.hst"), 1);
  EXPECT_EQ(TRBatchExist(2, u"..\\outside.hst"), 0);
  EXPECT_EQ(TRBatchDelete(2, u"../outside.hst"), 0);
  // An absolute path must be refused as well, since joining it to the project folder would simply
  // replace the folder.
  EXPECT_EQ(TRBatchDelete(2, Wide(temp_.path() / "outside.hst")), 0);
  EXPECT_TRUE(std::filesystem::exists(temp_.path() / "outside.hst"));
  EXPECT_EQ(TRBatchDelete(2, u"Hst/lot8.hst"), 1);
  EXPECT_FALSE(std::filesystem::exists(projectFolder() / "Hst" / "lot8.hst"));
  // Joined to the project folder, an empty name would yield the folder itself, which exists, so it
  // has to be refused separately.
  EXPECT_EQ(TRBatchExist(2, u""), 0);
}

// A process killed right after its calls returned keeps what they stored.
class HistoryEngineConcurrency : public HistoryEngineTest {};

TEST_F(HistoryEngineConcurrency, WhatACallStoredOutlivesAKilledProcess) {
  // Taken once, so the stored event and the day file name worked out below share a date even if
  // midnight passes meanwhile.
  const FileTime now = GetSystemTimeAsFileTime();
  for (const char16_t* format : {u"0", u"1"}) {
    Set(u"History", u"Format", format);
    // Killed right after storing: nothing of a clean exit runs.
    ASSERT_EQ(test::RunInChild([&] {
      const bool stored = EVGenerateEvent(Event(6, now, u"kept")) == 1 && ALDBSaveItem(CAlarmRecord{}) == 1;
      // If storing fails, the child returns 1 instead of dying by the signal, and the comparison
      // with -SIGKILL fails.
      if (stored) kill(getpid(), SIGKILL);
      return 1;
    }),
              -SIGKILL)
        << "the child failed to store";
  }
  // Only the pass with format 1 puts its event in the database, but ALDBSaveItem writes there in
  // both passes, hence one event and two alarms.
  EXPECT_EQ(Count("EventHistory.db", "SELECT COUNT(*) FROM Events WHERE Message = 'kept'"), 1);
  EXPECT_EQ(Count("AlarmHistory.db", "SELECT COUNT(*) FROM Alarms"), 2);
  FileTime local;
  SystemTime date;
  ASSERT_TRUE(FileTimeToLocalFileTime(now, local) && FileTimeToSystemTime(local, date));
  const std::u16string name = FormatWide(u"ev%02u%02u%02u.evt", date.wYear % 100, date.wMonth, date.wDay);
  // Drops the two bytes of the byte-order mark, which stands only at the start of the file and
  // would keep the text from matching further in.
  EXPECT_NE(ReadFileText(projectFolder() / "Alarm" / Utf16ToUtf8(name)).find(Utf16File(u"\tkept\t").substr(2)),
            std::string::npos);
}

TEST_F(HistoryEngineTest, TrendTagInfoAndGroupBodyCountFollowTheGroupsHandedOver) {
  library.LoadTagList(ParseTagList(u"Level Real[2] history.group=1\nTemp Real history.group=1\nFlow Real\n"));
  EXPECT_EQ(TRGetGroupBodyCount(0), 0) << "not handed over yet";
  // The tag list numbers history groups from 1, these calls from 0. Level[2] is marked for the
  // group but left out here, so the lookup must follow the tags handed over, not the mark.
  ASSERT_EQ(TRSetGroup(0, TrendGroupDescription{0, 1, 0, {Key(u"Level[1]"), Key(u"Temp")}}), 1);
  EXPECT_EQ(TRGetGroupBodyCount(0), 2);
  EXPECT_EQ(TRGetGroupBodyCount(5), 0);
  TrendTagInfo info;
  // Looked up in lower case, the tag is found and reported with the spelling of the tag list.
  ASSERT_EQ(TRGetTagInfo(u"level[1]", info), 1);
  EXPECT_EQ(info.name, u"Level[1]");
  EXPECT_EQ(info.historyColumn, u"Level[1]");
  EXPECT_EQ(info.group, 0);
  // Marked but not among the group's tags, not marked, no tag.
  for (const char16_t* name : {u"Level[2]", u"Flow", u"Nothing"}) EXPECT_EQ(TRGetTagInfo(name, info), 0);
}

}  // namespace
}  // namespace zorvik
