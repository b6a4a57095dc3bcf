/*
 * Exercises the database grid source against a three-row table on SQLite and PostgreSQL, then its
 * stored forms, which need no database. The fixture makes the table, gives the source its
 * connection record and columns, and leaves opening to the tests, since one of them needs the open
 * to fail. From there the order is Open, Query and a move before a row is read, updated or
 * deleted; a seek or an add needs only the open. Column numbers are positions in the order of
 * adding, from 0. The tests that change the time zone, project or core folders, which are
 * process-wide, put them back.
 */
#include "datasources/grid_data_source_database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "datasources/gateway_test_table.h"
#include "datasources/grid_source_test_bytes.h"
#include "platform/corelib/corelib_project.h"
#include "platform/db/db_engine.h"
#include "platform/expr/expression_engine.h"
#include "testing/captured_log.h"
#include "testing/pg_test_cluster.h"
#include "testing/test_files.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using test::Bytes16;
using test::Bytes32;
using test::ArchiveString;
using test::Concat;
using test::PgTestCluster;

// Builds the display text a test expects for a time. The default format 2 gives date and time;
// format 1 gives the date alone, which the edit tests use to send a date without a time of day.
// The weekday stays 0 because SystemTimeToFileTime ignores it.
std::u16string Local(int year, int month, int day, int hour, int minute, int format = 2) {
  FileTime time;
  SystemTimeToFileTime(SystemTime{static_cast<std::uint16_t>(year), static_cast<std::uint16_t>(month), 0,
                                  static_cast<std::uint16_t>(day), static_cast<std::uint16_t>(hour),
                                  static_cast<std::uint16_t>(minute), 0, 0},
                       time);
  return LocalFileTimeText(time, format);
}

// Runs once per engine with a fresh table each time, so a test may change rows without regard to
// the others.
class GridDataSourceDatabaseTest : public ::testing::TestWithParam<DbProvider> {
 protected:
  void SetUp() override {
    // The source reaches its table only through the gateway, so the module has to be in place
    // before anything below is tried.
    ASSERT_TRUE(test::g_gatewayInstalled);
    source_.emplace();
    const auto outcome = table_.Make(GetParam(), folder_.path(), source_->ConnectionSettings().records[0],
                                     u"id INTEGER, name TEXT, level DOUBLE PRECISION, day TIMESTAMP, at TIMESTAMP");
    // Must come before the check for Made: a machine without PostgreSQL then skips these runs
    // instead of failing them, and the SQLite runs still count.
    if (outcome == test::GatewayTestTable::Outcome::NoServer) GTEST_SKIP() << test::kPgNotInstalled;
    ASSERT_EQ(outcome, test::GatewayTestTable::Outcome::Made);
    source_->SetTableName(table_.name());
    // The NULLs and dates are chosen for the tests below. Row 2 has no `at`, and row 3 has neither
    // name nor level, which gives empty texts and a bad quality. The days of rows 1 and 2 lie 26.5
    // hours apart and those of rows 2 and 3 lie 43.5 hours apart, which the seeks depend on.
    table_.Run(u"INSERT INTO " + table_.name() +
        u" (id, name, level, day, at) VALUES (1, 'Tank A', 10.5, '2024-03-01 10:00:00.0000000', "
        u"'2024-03-01 10:00:00.0000000'), (2, 'Tank B', 20.125, '2024-03-02 12:30:00.0000000', NULL), "
        u"(3, NULL, NULL, '2024-03-04 08:00:00.0000000', '2024-03-04 08:00:00.0000000')");
    source_->SetSeparatorChar(u';');
    source_->AddColumn(u"id", kGridColumnInteger);
    source_->AddColumn(u"name", kGridColumnText);
    source_->AddColumn(u"level", kGridColumnReal);
    source_->AddColumn(u"day", kGridColumnDate);
    source_->AddColumn(u"at", kGridColumnDateTime);
  }
  // The returned count includes the terminator's place, and the terminator overwrites the last
  // character copied. For a whole record that character is the final separator, so five columns
  // show four separators: row 2, whose last column is NULL, ends in one ';' and not two.
  std::u16string Record() {
    char16_t buffer[256];
    const int n = source_->GetRecordText(buffer, 255);
    return std::u16string(buffer, n > 0 ? static_cast<std::size_t>(n - 1) : 0);
  }
  // A refused filter and a filter that matches nothing both give an empty list; tests that must
  // tell them apart also check GetQueryStatus. Afterwards the source has been walked past its last
  // record, so a test that edits next has to query and move again.
  std::vector<std::u16string> All(std::u16string_view filter) {
    std::vector<std::u16string> records;
    if (!source_->Query(filter)) return records;
    for (bool more = source_->MoveFirst(); more; more = source_->MoveNext()) records.push_back(Record());
    return records;
  }

  // Members are destroyed in reverse order, so the folder outlives the table that was made in it.
  test::TempFolder folder_;
  test::GatewayTestTable table_;
  // Made after the table's record is set, closed before the table goes.
  std::optional<CGridDataSourceDatabase> source_;
};

TEST_P(GridDataSourceDatabaseTest, QueriesWalkAndRecordTexts) {
  ASSERT_TRUE(source_->Open());
  // NULL columns come out as empty texts between their separators, as in "3;;;" for the missing
  // name and level.
  EXPECT_EQ(All(u"id >= 2"), (std::vector<std::u16string>{
                                 u"2;Tank B;20.125;" + Local(2024, 3, 2, 12, 30) + u";",
                                 u"3;;;" + Local(2024, 3, 4, 8, 0) + u";" + Local(2024, 3, 4, 8, 0)}));
  EXPECT_EQ(source_->GetQueryStatus(), 0);
  // The star is the filter's wildcard. Row 1 passes by its id although 10.5 is not above 20, and
  // row 2 passes by its level of 20.125.
  EXPECT_EQ(All(u"name LIKE 'Tank*' AND (level > 20 OR id = 1)").size(), 2u);
  // Comparing with an empty text finds the NULL level of row 3, which a plain SQL equality would
  // not.
  EXPECT_EQ(All(u"level = ''").size(), 1u);
  // Doubled quotes stay inside the literal, so this looks for one odd name and finds none. The
  // status of 0 below shows that the filter was accepted.
  EXPECT_TRUE(All(u"name = 'x'' OR ''1''=''1'").empty());
  EXPECT_EQ(source_->GetQueryStatus(), 0);
  // Without the doubling the literal ends after x, and the rest would be a condition true for
  // every row. The filter is refused as a whole, with status -1.
  EXPECT_FALSE(source_->Query(u"name = 'x' OR '1'='1'"));
  EXPECT_EQ(source_->GetQueryStatus(), -1);
  EXPECT_FALSE(source_->Query(u"level * 2 > 1"));
  EXPECT_EQ(source_->GetQueryStatus(), -1);

  // Cuts: the terminator takes the last copied character; nothing copied, it goes at 0.
  ASSERT_TRUE(source_->Query(u"id = 1"));
  ASSERT_TRUE(source_->MoveFirst());
  char16_t buffer[8] = u"xxxxxxx";
  // Four characters "1;Ta" are copied and the terminator then replaces the 'a', so the result is 4
  // while the text holds three characters.
  EXPECT_EQ(source_->GetRecordText(buffer, 4), 4);
  EXPECT_EQ(std::u16string(buffer), u"1;T");
  char16_t one[1] = {u'x'};
  // Even with size 0 a terminator is written, so the buffer must have room for one character.
  EXPECT_EQ(source_->GetRecordText(one, 0), 0);
  EXPECT_EQ(one[0], u'\0');
  EXPECT_EQ(source_->GetFieldDouble(2), 10.5);
  // There are five columns; reading a number from a column out of range throws, whereas a seek on
  // one returns false.
  EXPECT_THROW(source_->GetFieldDouble(9), std::invalid_argument);
}

TEST_P(GridDataSourceDatabaseTest, QualityAtOtherPositionsComesBackToTheCurrentRow) {
  ASSERT_TRUE(source_->Open());
  ASSERT_TRUE(source_->Query(u""));
  // MoveTo counts records from 1 and GetFieldQuality counts them from 0: this stands on id 1,
  // while record 2 below is the row with id 3.
  ASSERT_TRUE(source_->MoveTo(1));
  EXPECT_EQ(source_->GetFieldQuality(0, 2), CGridDataSource::kQualityGood);
  EXPECT_EQ(source_->GetFieldQuality(2, 2), CGridDataSource::kQualityBad);  // row 3: level NULL
  EXPECT_EQ(source_->GetFieldQuality(2, 1), CGridDataSource::kQualityGood);  // text columns always
  // A record past the end has bad quality and raises no error.
  EXPECT_EQ(source_->GetFieldQuality(7, 2), CGridDataSource::kQualityBad);
  // The lookups above visited other records, one of them beyond the end, and the source must still
  // stand on id 1.
  EXPECT_EQ(source_->GetFieldDouble(0), 1.0);
}

TEST_P(GridDataSourceDatabaseTest, SeeksAfterAndBeforeWithinADay) {
  ASSERT_TRUE(source_->Open());
  // No query comes first: a seek finds its own row after the open. The levels are 10.5, 20.125 and
  // NULL, so 15 leads forward to id 2 and backward to id 1.
  ASSERT_TRUE(source_->SeekAfter(2, u"15", true));
  EXPECT_EQ(source_->GetFieldDouble(0), 2.0);
  ASSERT_TRUE(source_->SeekBefore(2, u"15", true));
  EXPECT_EQ(source_->GetFieldDouble(0), 1.0);
  // From 1 March 13:00 the next row is 2 March 12:30, 23.5 hours on and so within the one-day
  // reach.
  ASSERT_TRUE(source_->SeekAfter(3, Local(2024, 3, 1, 13, 0), true));
  EXPECT_EQ(source_->GetFieldDouble(0), 2.0);
  // From 2 March 13:00 the next row is 4 March 08:00, 43 hours on, so the seek fails although a
  // later row exists.
  EXPECT_FALSE(source_->SeekAfter(3, Local(2024, 3, 2, 13, 0), true));  // the next is two days on
  ASSERT_TRUE(source_->SeekBefore(3, Local(2024, 3, 4, 9, 0), false));
  EXPECT_EQ(source_->GetFieldDouble(0), 3.0);
  EXPECT_FALSE(source_->SeekAfter(9, u"1", true));
}

TEST_P(GridDataSourceDatabaseTest, AddUpdateAndDelete) {
  ASSERT_TRUE(source_->Open());
  // The apostrophe must survive as data. The date has no time of day and is stored as midnight,
  // and the separator after the last field does not count as a sixth field.
  EXPECT_TRUE(source_->AddRecord(u"4;it's;1.5;" + Local(2024, 3, 5, 0, 0, 1) + u";;"));
  EXPECT_EQ(All(u"id = 4"), std::vector<std::u16string>{u"4;it's;1.5;" + Local(2024, 3, 5, 0, 0) + u";"});
  EXPECT_FALSE(source_->AddRecord(u"5;a;1;;;extra;"));  // more fields than columns

  ASSERT_TRUE(source_->Query(u"id = 1"));
  ASSERT_TRUE(source_->MoveFirst());
  // The long level parses to the same double as 10.5, and the bare date takes on the row's 10:00,
  // so both fields equal what the row already shows.
  const std::u16string same = u"1;Tank A;10.5000000000000001;" + Local(2024, 3, 1, 0, 0, 1) + u";" +
                              Local(2024, 3, 1, 10, 0);
  // False here means that nothing changed; a refused edit gives false as well, so the result alone
  // does not tell the two apart.
  EXPECT_FALSE(source_->UpdateRecord(same));  // equal by display text: nothing sent
  // A new date keeps the row's time of day.
  ASSERT_TRUE(source_->UpdateRecord(u"1;Tank A;11;" + Local(2024, 4, 9, 0, 0, 1) + u";" + Local(2024, 3, 1, 10, 0)));
  EXPECT_EQ(All(u"id = 1"), std::vector<std::u16string>{u"1;Tank A;11;" + Local(2024, 4, 9, 10, 0) + u";" +
                                                         Local(2024, 3, 1, 10, 0)});
  EXPECT_FALSE(source_->UpdateRecord(u"1;Tank A;11;not a date;"));

  // Row 3 has NULLs; deleting it deletes it alone.
  ASSERT_TRUE(source_->Query(u"id = 3"));
  ASSERT_TRUE(source_->MoveFirst());
  // The gateway finds the row by the engine's row identity. Matching on column values would miss
  // this row, because NULL equals nothing in SQL.
  EXPECT_TRUE(source_->DeleteRecord());
  EXPECT_TRUE(All(u"id = 3").empty());
  EXPECT_EQ(All(u"").size(), 3u);

  // The flag acts on a source that is already open and blocks edits only. The query and move that
  // follow give it a current row, so the refusals below are not due to a missing one.
  source_->SetReadOnly(1);
  ASSERT_TRUE(source_->Query(u"id = 1"));
  ASSERT_TRUE(source_->MoveFirst());
  EXPECT_FALSE(source_->AddRecord(u"9;x;1;;"));
  EXPECT_FALSE(source_->UpdateRecord(u"1;changed;11;;"));
  EXPECT_FALSE(source_->DeleteRecord());
  EXPECT_EQ(All(u"").size(), 3u);
}

TEST_P(GridDataSourceDatabaseTest, ATimeOfDayEditKeepsTheDate) {
  CGridDataSourceDatabase source;
  // A second source shares the fixture's connection settings but has only two columns; `at` is its
  // column 1, since columns are matched to the table by name.
  source.ConnectionSettings() = source_->GetConnectionSettings();
  source.SetSeparatorChar(u';');
  source.AddColumn(u"id", kGridColumnInteger);
  source.AddColumn(u"at", kGridColumnTime);
  ASSERT_TRUE(source.Open());
  ASSERT_TRUE(source.Query(u"id = 1"));
  ASSERT_TRUE(source.MoveFirst());
  ASSERT_TRUE(source.UpdateRecord(u"1;14:15:30"));
  // The table is read directly, so the check does not depend on how the source displays a time
  // column.
  EXPECT_EQ(table_.FirstCell(u"SELECT at FROM " + table_.name() + u" WHERE id = 1"), u"2024-03-01 14:15:30.0000000");
  EXPECT_FALSE(source.UpdateRecord(u"1;25:00:00"));
  EXPECT_EQ(table_.FirstCell(u"SELECT at FROM " + table_.name() + u" WHERE id = 1"), u"2024-03-01 14:15:30.0000000");
}

// The server ends the source's connection: edits fail with a log line, and the next query
// connects again.
TEST_P(GridDataSourceDatabaseTest, ADroppedServerFailsUntilTheNextQuery) {
  if (GetParam() == DbProvider::Sqlite) GTEST_SKIP() << "an embedded file has no server to drop it";
  ASSERT_TRUE(source_->Open());
  ASSERT_TRUE(source_->Query(u"id = 1"));
  ASSERT_TRUE(source_->MoveFirst());
  // The source's connection is the one whose last statement read this test's table.
  table_.Run(u"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND query LIKE "
             u"'%SELECT%" + table_.name() + u"%'");
  // Capturing starts after the connection was ended, so the log holds only what the failed edits
  // write.
  test::CapturedLog log;
  EXPECT_FALSE(source_->UpdateRecord(u"1;Tank Z;10.5;;"));
  EXPECT_FALSE(source_->AddRecord(u"7;x;1;;;"));
  // Part of PostgreSQL's own message about a terminated connection; it shows that the server's
  // reason reaches the log.
  EXPECT_TRUE(log.Contains(u"terminat")) << Utf16ToUtf8(log.Text());
  // This query connects again by itself. Three rows mean that the failed add was not sent again
  // after reconnecting.
  EXPECT_EQ(All(u"").size(), 3u);
  EXPECT_EQ(source_->GetQueryStatus(), 0);
  EXPECT_EQ(table_.FirstCell(u"SELECT name FROM " + table_.name() + u" WHERE id = 1"), u"Tank A");
}

TEST_P(GridDataSourceDatabaseTest, AMissingTableOpensNothing) {
  test::CapturedLog log;
  source_->SetTableName(u"no_such_table");
  EXPECT_FALSE(source_->Open());
  // A source that failed to open stays usable: its calls return false, 0 or status -1 and do not
  // throw.
  EXPECT_FALSE(source_->Query(u""));
  EXPECT_EQ(source_->GetQueryStatus(), -1);
  EXPECT_FALSE(source_->MoveFirst());
  EXPECT_EQ(source_->GetRecordTextSize(), 0);
  EXPECT_FALSE(source_->AddRecord(u"1;a;1;;"));
  EXPECT_TRUE(log.Contains(u"cannot be opened"));
  // The double quote delimits identifiers in both engines; a table name that contains one must not
  // open either.
  source_->SetTableName(u"bad\"name");
  EXPECT_FALSE(source_->Open());
}

// Types 9-11: UTC in the table, local time in record texts, filters and edits.
TEST_P(GridDataSourceDatabaseTest, UtcColumnsShowLocalTimeInAnotherZone) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv. The pointer itself is used later
  // only to tell an unset variable from an empty one.
  const std::string savedZone = saved ? saved : "";
  // POSIX zone texts count westward, so -5:30 means five and a half hours ahead of UTC. The stored
  // 10:00 therefore shows as 15:30.
  setenv("TZ", "IST-5:30", 1);
  // Makes the C library read TZ again; changing the variable alone need not take effect.
  tzset();
  {
    CGridDataSourceDatabase source;
    source.ConnectionSettings() = source_->GetConnectionSettings();
    source.SetSeparatorChar(u';');
    source.AddColumn(u"id", kGridColumnInteger);
    source.AddColumn(u"day", kGridColumnUtcDate);
    source.AddColumn(u"at", kGridColumnUtcDateTime);
    ASSERT_TRUE(source.Open());
    // The filter is in local time and is converted before it reaches the table: 15:30 less 5:30 is
    // the stored 10:00 of row 1.
    ASSERT_TRUE(source.Query(u"at = '03/01/2024 15:30:00'"));
    ASSERT_TRUE(source.MoveFirst());
    char16_t buffer[128];
    const int n = source.GetRecordText(buffer, 127);
    EXPECT_EQ(std::u16string(buffer, static_cast<std::size_t>(n - 1)),
              u"1;03/01/2024 15:30:00;03/01/2024 15:30:00");
    // A new date keeps the local time of day and is stored in UTC.
    ASSERT_TRUE(source.UpdateRecord(u"1;03/05/2024;03/01/2024 16:45:00"));
    // The new date joins the local 15:30 kept from the row, and 5 March 15:30 is 10:00 UTC on the
    // same day.
    EXPECT_EQ(table_.FirstCell(u"SELECT day FROM " + table_.name() + u" WHERE id = 1"), u"2024-03-05 10:00:00.0000000");
    // 16:45 local less 5:30 is 11:15 UTC.
    EXPECT_EQ(table_.FirstCell(u"SELECT at FROM " + table_.name() + u" WHERE id = 1"), u"2024-03-01 11:15:00.0000000");
  }
  // A variable that was unset must be unset again, because an empty TZ means UTC and not the
  // system's zone.
  if (saved)
    setenv("TZ", savedZone.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// Runs the whole fixture once per engine. The names become part of the test names, where
// googletest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Engines, GridDataSourceDatabaseTest,
                         ::testing::Values(DbProvider::Sqlite, DbProvider::Postgres), [](const auto& info) {
                           return std::string(info.param == DbProvider::Sqlite ? "SQLite" : "PostgreSQL");
                         });

// --- Stored forms -------------------------------------------------------------------------------

test::Bytes ArchivedRecord(std::u16string_view table, std::uint16_t useDefault) {
  // One record in archive order, written out by hand so that a change of layout fails the
  // comparison. numberA takes 16 bits here but 32 in the settings stream further down. The values
  // besides the two parameters must agree with what the archive test sets or leaves at its
  // default.
  return Concat({Bytes32(1), Bytes16(5432), ArchiveString(u"PostgreSQL"), ArchiveString(u"plant"),
                 ArchiveString(u"scada"), Bytes32(120), Bytes32(1), Bytes16(0), ArchiveString(table), Bytes16(0),
                 Bytes16(useDefault), ArchiveString(u"db1"), ArchiveString(u""), Bytes32(0), ArchiveString(u""),
                 Bytes16(0), Bytes16(0), Bytes16(0)});
}

TEST(GridDataSourceDatabaseStoredTest, ArchivesAgainstFixedBytes) {
  CGridDataSourceDatabase source;
  for (GatewayConnectionRecord& record : source.ConnectionSettings().records) {
    record.numberA = 5432;
    record.text1 = u"PostgreSQL";
    record.text2 = u"plant";
    record.text3 = u"scada";
    record.text4 = u"db1";
  }
  // Sets the table of both records, as the expected bytes show.
  source.SetTableName(u"Samples");
  source.SetReadOnly(1);
  const test::Bytes expected = Concat({Bytes16(0), Bytes32(1), Bytes32(0x21), ArchivedRecord(u"Samples", 0),
                                       ArchivedRecord(u"Samples", 0)});
  EXPECT_EQ(test::Archived(source), expected);

  CGridDataSourceDatabase loaded;
  CByteBuffer buffer;
  test::LoadBytes(buffer, expected);
  CArchive archive(buffer, CArchive::load);
  loaded.Serialize(archive);
  EXPECT_EQ(loaded.GetReadOnly(), 1);
  EXPECT_EQ(loaded.GetOption(), 2);
  EXPECT_EQ(loaded.GetConnectionSettings().records[1].tableName.view(), u"Samples");
  EXPECT_EQ(loaded.GetConnectionSettings().records[0].numberA, 5432);
  // Archiving the loaded source again also covers the fields that are not checked one by one.
  EXPECT_EQ(test::Archived(loaded), expected);
}

TEST(GridDataSourceDatabaseStoredTest, SettingsTextsOfEachVersion) {
  // The text begins with its version. Before version 3 the option is the inverse of the flag in
  // front of the second record's table name: 1 gives 0 and 0 gives 1, whatever the first record
  // says. Version 3 carries the option itself, here 7. text4 is read from version 1 on and numberG
  // from version 2 on; older texts leave them empty and 0.
  const struct {
    const char16_t* text;
    std::int32_t option;
    const char16_t* table;
    const char16_t* text4;
    std::int32_t numberG;
  } cases[] = {
      {u"0|1|5432|PostgreSQL|plant|scada|120|1|0|T1|0|0|0|\r|"
       u"5433|SQLite|notes.db|\r|60|1|1|T2|0|0|0|\r|",
       0, u"T2", u"", 0},
      {u"1|0|5432|PostgreSQL|plant|scada|120|1|1|T1|0|0|0|\r|db1|x\ry|"
       u"5433|SQLite|notes.db|\r|60|1|0|T2|0|0|0|\r|db2|\r|",
       1, u"T2", u"db2", 0},
      {u"2|0|5432|PostgreSQL|plant|scada|120|1|0|T1|0|0|0|\r|db1|\r|3|4|"
       u"5433|SQLite|notes.db|\r|60|1|1|T2|0|0|0|\r|db2|\r|5|6|",
       0, u"T2", u"db2", 6},
      {u"3|0|7|UTC|5432|PostgreSQL|plant|scada|120|1|0|T1|0|0|0|\r|db1|\r|3|4|"
       u"5433|SQLite|notes.db|\r|60|1|1|T2|0|0|0|\r|db2|\r|5|6|",
       7, u"T2", u"db2", 6},
  };
  for (const auto& entry : cases) {
    CGridDataSourceDatabase source;
    CTextTokenizer tokenizer;
    source.ReadSettingsText(entry.text, tokenizer);
    const GatewayConnectionRecord& second = source.GetConnectionSettings().records[1];
    EXPECT_EQ(source.GetOption(), entry.option) << Utf16ToUtf8(entry.text);
    EXPECT_EQ(second.tableName.view(), entry.table);
    EXPECT_EQ(second.text4.view(), entry.text4);
    EXPECT_EQ(second.numberG, entry.numberG);
    EXPECT_EQ(second.numberA, 5433);
    EXPECT_EQ(source.GetConnectionSettings().records[0].text2.view(), u"plant");
  }
  // A bar would end the field, so a bar inside a text is stored as a carriage return and turned
  // back on reading.
  CGridDataSourceDatabase bar;
  CTextTokenizer tokenizer;
  bar.ReadSettingsText(u"1|0|1|P|a\rb|c|1|1|0|T|0|0|0|\r|h|\r|", tokenizer);
  EXPECT_EQ(bar.GetConnectionSettings().records[0].text2.view(), u"a|b");
}

// The defaults' tables replace those of records with the use-default-table flag.
TEST(GridDataSourceDatabaseStoredTest, UseDefaultTableTakesTheProjectsTable) {
  test::TempFolder temp;
  SetCoreFolders({Utf8ToUtf16((temp / "bin").string()), Utf8ToUtf16((temp / "bin" / "Corvane32.ini").string())});
  // The first section supplies the default table of record 0 and the second that of record 1.
  test::WriteFileText(temp / "plant.app", "[Database]\r\nTable=Samples\r\n[Database2]\r\nTable=Notes\r\n");
  ASSERT_TRUE(OpenProject(Utf8ToUtf16((temp / "plant.app").string())));
  {
    CGridDataSourceDatabase source;
    // A new source starts with the open project's defaults, before any settings are read.
    EXPECT_EQ(source.GetConnectionSettings().records[1].tableName.view(), u"Notes");
    CTextTokenizer tokenizer;
    // Only the second record has the use-default-table flag set, the 1 after T2, so T1 must stay
    // and T2 must give way.
    source.ReadSettingsText(u"3|0|2|UTC|0|SQLite|a.db|\r|120|1|0|T1|0|0|0|\r|\r|\r|0|0|"
                            u"0|SQLite|a.db|\r|120|1|0|T2|0|1|0|\r|\r|\r|0|0|",
                            tokenizer);
    // Settings texts take the first record's table of the defaults.
    EXPECT_EQ(source.GetConnectionSettings().records[0].tableName.view(), u"T1");
    EXPECT_EQ(source.GetConnectionSettings().records[1].tableName.view(), u"Samples");
    // Archives take the table of the same rank.
    CByteBuffer stored;
    CArchive out(stored, CArchive::store);
    // The archive now holds "Samples" for the second record along with its flag; on loading, the
    // flag makes "Notes" replace it.
    source.Serialize(out);
    stored.Rewind();
    CGridDataSourceDatabase loaded;
    CArchive in(stored, CArchive::load);
    loaded.Serialize(in);
    EXPECT_EQ(loaded.GetConnectionSettings().records[1].tableName.view(), u"Notes");
    EXPECT_EQ(loaded.GetConnectionSettings().records[0].tableName.view(), u"T1");
  }
  // The sources are gone by now, as the inner block has ended; later tests must not find this
  // project or these folders.
  CloseProject();
  ResetCoreFolders();
}

// A text as a settings stream holds it.
test::Bytes BufferString(std::u16string_view text) {
  // Texts are encoded by CByteBuffer itself, so the tests below fix the order and width of the
  // fields but not how a text is encoded.
  CByteBuffer buffer;
  buffer.WriteString(text, true);
  return test::Content(buffer);
}

TEST(GridDataSourceDatabaseStoredTest, BinarySettingsOfVersions2And3) {
  // The numbers are all 32 bits wide in this form. The last one, 4, is the value expected in
  // numberG.
  const auto record = [](std::uint32_t oldOption, std::u16string_view table) {
    return Concat({Bytes32(5432), BufferString(u"PostgreSQL"), BufferString(u"plant"),
                   BufferString(u"scada"), Bytes32(120), Bytes32(1), Bytes32(oldOption), BufferString(table),
                   Bytes32(0), Bytes32(0), Bytes32(0), BufferString(u""), BufferString(u"db1"),
                   BufferString(u""), Bytes32(3), Bytes32(4)});
  };
  {
    CGridDataSourceDatabase source;
    CByteBuffer buffer;
    test::LoadBytes(buffer, Concat({Bytes16(2), Bytes32(1), record(0, u"T1"), record(1, u"T2")}));
    source.ReadSettings(buffer);
    EXPECT_EQ(source.GetReadOnly(), 1);
    EXPECT_EQ(source.GetOption(), 0);  // from the second record's old option
    EXPECT_EQ(source.GetConnectionSettings().records[1].tableName.view(), u"T2");
    EXPECT_EQ(source.GetConnectionSettings().records[0].text4.view(), u"db1");
    EXPECT_EQ(source.GetConnectionSettings().records[0].numberG, 4);
  }
  {
    CGridDataSourceDatabase source;
    CByteBuffer buffer;
    // Version 3 puts the option and the zone name between the read-only flag and the records. The
    // old option of 0 in the second record would give 1, so the 5 below proves that it no longer
    // counts.
    test::LoadBytes(buffer, Concat({Bytes16(3), Bytes32(0), Bytes32(5), BufferString(u"UTC"), record(0, u"T1"),
                                    record(0, u"T2")}));
    source.ReadSettings(buffer);
    EXPECT_EQ(source.GetOption(), 5);
    EXPECT_EQ(source.GetTimeZone().ZoneName(), u"UTC");
  }
}

}  // namespace
}  // namespace zorvik
