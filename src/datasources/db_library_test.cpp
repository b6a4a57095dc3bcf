/*
 * Runs the connection and cursor holders, and some exports called directly, against real SQLite
 * and PostgreSQL databases. The parameterised fixture writes a connection sheet, loads it into
 * settings, opens a connection and picks a table name; its tests then mostly fill that table with
 * three known rows and check what comes back. A second fixture opens a small project to see where
 * a SQLite file lands and when its set-up script runs. The library is loaded once per process, so
 * its absence and its racing first use are tested in peer processes, started by tests further
 * down. The module has to be registered before the first library call, or the failed load would
 * last for the whole process.
 */
#include "datasources/db_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/corelib/corelib_project.h"
#include "platform/db/db_engine.h"
#include "platform/win/module_loader.h"
#include "testing/captured_log.h"
#include "testing/peer_process.h"
#include "testing/pg_test_cluster.h"
#include "testing/test_files.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using test::PgTestCluster;
using test::Wide;

// A table name of this process and test alone: the PostgreSQL server is shared by parallel tests.
std::u16string UniqueTable() {
  // The process id keeps parallel test processes apart, the counter the tests within one process,
  // so a run with id 812 gives zt_812_0, then zt_812_1.
  static std::atomic<int> counter{0};
  return Utf8ToUtf16("zt_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
}

// The setter works on the value in place, and the parameter's kind is then read back from that
// value, so the two cannot disagree. A plain function pointer is taken, so the lambdas passed in
// cannot capture anything.
CDbParameter Parameter(std::u16string_view name, void (*set)(CDbValue&)) {
  CDbParameter parameter;
  parameter.name = name;
  set(parameter.value);
  parameter.kind = static_cast<std::uint8_t>(parameter.value.GetKind());
  return parameter;
}

// 29 February 2024, 13:04:05, plus 1234560 ticks of 100 ns, which is 0.123456 s. The day exists
// only in a leap year, and the fraction is a whole number of microseconds, the finest step a
// PostgreSQL timestamp keeps, so the value can come back tick for tick.
FileTime KnownTime() {
  FileTime time;
  SystemTimeToFileTime(SystemTime{2024, 2, 0, 29, 13, 4, 5, 0}, time);
  return FileTime{time.ticks + 1234560};
}

// The buffer starts with a leftover text, so a call that wrote nothing would show up as "stale"
// instead of passing for an empty error. The returned length must also match the text up to its
// terminator.
std::u16string LastError(const CDbConnection& connection) {
  char16_t buffer[1025] = u"stale";
  const std::int32_t length = connection.GetLastError(buffer, 1025);
  EXPECT_EQ(length, static_cast<std::int32_t>(WideLength(buffer)));
  return buffer;
}

// A connection sheet for the provider under test, written to a file.
class DbSheets {
 public:
  // `pg` is read only for PostgreSQL and may be null for SQLite. The two sheets use different line
  // ends, CRLF and LF, so both get parsed. `extra` lands in the same section and has to bring its
  // own line end.
  std::string Text(DbProvider provider, const PgTestCluster* pg, std::string_view extra = {}) const {
    if (provider == DbProvider::Sqlite)
      return "[Connection]\r\nProvider=SQLite\r\nDatabase=" + (folder_ / "test.db").string() + "\r\n" + std::string(extra);
    return "[Connection]\nProvider=PostgreSQL\nDatabase=postgres\nHost=" + pg->folder() + "\nUser=zorvik\n" +
           std::string(extra);
  }
  // A second call with the same name replaces the file, so a sheet is to be loaded before the next
  // one is written under that name.
  std::u16string Write(std::string_view name, const std::string& text) const {
    test::WriteFileText(folder_ / name, text);
    return Wide(folder_ / name);
  }
  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  test::TempFolder folder_;
};

// Each test runs once per provider. The connection is opened in SetUp and the table is only named
// there; a test that needs the table calls FillTable itself.
class DbLibraryTest : public ::testing::TestWithParam<DbProvider> {
 protected:
  void SetUp() override {
    // Comes before anything that could touch the library, because a failed load is not tried again
    // in this process.
    RegisterVnDbModule();
    if (GetParam() == DbProvider::Postgres) {
      PgTestCluster::Outcome outcome;
      pg_ = PgTestCluster::Shared(outcome);
      // Not installed is a skip, while installed but not started is a failure, so the outcome is
      // looked at before the pointer. The skip leaves SetUp with no connection open.
      if (outcome == PgTestCluster::Outcome::NotInstalled) GTEST_SKIP() << test::kPgNotInstalled;
      ASSERT_NE(pg_, nullptr) << "the PostgreSQL test server did not start";
    }
    table_ = UniqueTable();
    ASSERT_TRUE(Connect(connection_));
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when the handle is still 0. The drop
    // matters for PostgreSQL, whose server outlives the test; IF EXISTS covers tests that never
    // made the table.
    if (connection_.GetHandle() != 0) connection_.Execute((u"DROP TABLE IF EXISTS " + table_).c_str(), nullptr, 0);
  }

  // Loads into the fixture's settings_, so after a call with `extra` a test can read there what
  // the sheet gave. Every call names the same database, so a second connection sees the same
  // tables.
  bool Connect(CDbConnection& connection, std::string_view extra = {}) {
    const std::u16string sheet = sheets_.Write("db.xdc", sheets_.Text(GetParam(), pg_, extra));
    char16_t error[256] = u"";
    const bool loaded = CDbConnection::ConfigLoad(&settings_, sheet.c_str(), error, 256);
    EXPECT_TRUE(loaded) << Utf16ToUtf8(error);
    return loaded && connection.Open(settings_);
  }

  // The table of every kind, with three rows: every kind, other values, every column Null but the id.
  void FillTable() {
    // A statement that touches no rows, such as CREATE TABLE, gives 0, which differs from the
    // failure value -1.
    ASSERT_EQ(connection_.Execute((u"CREATE TABLE " + table_ +
                                   u" (id INTEGER, flag BOOLEAN, n INTEGER, big BIGINT, x DOUBLE PRECISION, s TEXT, "
                                   u"ts TIMESTAMP)")
                                      .c_str(),
                                  nullptr, 0),
              0)
        << Utf16ToUtf8(LastError(connection_));
    const std::u16string insert =
        u"INSERT INTO " + table_ + u" (id, flag, n, big, x, s, ts) VALUES (@id, @flag, @n, @big, @x, @s, @ts)";
    // The second row gives its parameters in another order and writes @ID for @id, so binding has
    // to go by name, without regard to case, and not by position. 5000000000 is above the 32-bit
    // limit of 2147483647 and is therefore passed as text. The string holds quotes, "@n" and a
    // comment mark, which must arrive as data and not be read as a placeholder or as SQL.
    const std::vector<std::vector<CDbParameter>> rows = {
        {Parameter(u"@id", [](CDbValue& v) { v.SetInt(1); }), Parameter(u"@flag", [](CDbValue& v) { v.SetBool(1); }),
         Parameter(u"@n", [](CDbValue& v) { v.SetInt(7); }),
         Parameter(u"@big", [](CDbValue& v) { v.SetString(u"5000000000"); }),
         Parameter(u"@x", [](CDbValue& v) { v.SetDouble(2.5); }),
         Parameter(u"@s", [](CDbValue& v) { v.SetString(u"Gr\u00FC\u00DFe \"quoted\" 'x' @n; --"); }),
         Parameter(u"@ts", [](CDbValue& v) { v.SetTime(KnownTime()); })},
        {Parameter(u"@ts", [](CDbValue& v) { v.SetNull(); }), Parameter(u"@ID", [](CDbValue& v) { v.SetInt(2); }),
         Parameter(u"@flag", [](CDbValue& v) { v.SetBool(0); }), Parameter(u"@n", [](CDbValue& v) { v.SetInt(-3); }),
         Parameter(u"@big", [](CDbValue& v) { v.SetInt(12); }),
         Parameter(u"@x", [](CDbValue& v) { v.SetDouble(0.125); }),
         Parameter(u"@s", [](CDbValue& v) { v.SetString(u""); })},
        {Parameter(u"@id", [](CDbValue& v) { v.SetInt(3); }), Parameter(u"@flag", [](CDbValue& v) { v.SetNull(); }),
         Parameter(u"@n", [](CDbValue& v) { v.SetNull(); }), Parameter(u"@big", [](CDbValue& v) { v.SetNull(); }),
         Parameter(u"@x", [](CDbValue& v) { v.SetNull(); }), Parameter(u"@s", [](CDbValue& v) { v.SetNull(); }),
         Parameter(u"@ts", [](CDbValue& v) { v.SetNull(); })},
    };
    for (const auto& row : rows)
      ASSERT_EQ(connection_.Execute(insert.c_str(), row.data(), static_cast<std::int32_t>(row.size())), 1)
          << Utf16ToUtf8(LastError(connection_));
  }

  // Declared before the connection and so destroyed after it: the SQLite file in this folder is
  // closed before the folder object goes.
  DbSheets sheets_;
  PgTestCluster* pg_ = nullptr;
  // Kept from the last Connect, so a test can open the same database again without another sheet.
  CDbConnectionSettings settings_;
  CDbConnection connection_;
  std::u16string table_;
};

TEST_P(DbLibraryTest, ConnectionSheetsAndOpen) {
  EXPECT_EQ(settings_.text1.view(), DbProviderName(GetParam()));
  EXPECT_TRUE(connection_.IsOpen());
  EXPECT_TRUE(connection_.CheckConnected());
  struct Case {
    const char* name;
    std::string text;  // empty: no file
    const char16_t* error;
  };
  // The last sheet is the working one plus a password line, so the password alone can be the
  // reason for its refusal.
  const Case cases[] = {
      {"missing", "", u"cannot be opened"},
      {"unknown provider", "[Connection]\nProvider=Paradox\nDatabase=x\n", u"unknown provider"},
      {"clear password", sheets_.Text(GetParam(), pg_, "Password=hunter2\n"), u"password in clear text is refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedLog log;
    // An empty text leads to a path that was not written, which is the missing-file case.
    const std::u16string path = c.text.empty() ? Wide(sheets_.folder() / "none.xdc") : sheets_.Write("bad.xdc", c.text);
    CDbConnectionSettings settings;
    char16_t error[256] = u"";
    EXPECT_FALSE(CDbConnection::ConfigLoad(&settings, path.c_str(), error, 256));
    EXPECT_NE(std::u16string(error).find(c.error), std::u16string::npos) << Utf16ToUtf8(error);
    // The reason has to reach both the caller's buffer and the log, but the password itself must
    // not appear in the log.
    EXPECT_TRUE(log.Contains(c.error));
    EXPECT_FALSE(log.Contains(u"hunter2"));
  }
}

TEST_P(DbLibraryTest, ExecuteBindsEveryKindAndNullAndCountsTheRows) {
  FillTable();
  const std::vector<CDbParameter> update = {Parameter(u"@n", [](CDbValue& v) { v.SetInt(40); }),
                                            Parameter(u"@from", [](CDbValue& v) { v.SetInt(2); })};
  // Ids 2 and 3 match, so two rows count, although n is Null in the third: the condition looks
  // only at id.
  EXPECT_EQ(connection_.Execute((u"UPDATE " + table_ + u" SET n = @n WHERE id >= @from").c_str(), update.data(), 2), 2);
  EXPECT_EQ(LastError(connection_), u"");
  const CDbParameter none = Parameter(u"@s", [](CDbValue& v) { v.SetNull(); });
  // A Null parameter has to store a real Null. The condition holds just for row 1, whose text is
  // still set, hence one row.
  EXPECT_EQ(connection_.Execute((u"UPDATE " + table_ + u" SET s = @s WHERE id = 1 AND s IS NOT NULL").c_str(), &none, 1),
            1);
  // The engines differ for a SELECT run as a statement: PostgreSQL reports the three rows
  // selected, SQLite reports no change. Callers cannot take this number as a row count on both.
  EXPECT_EQ(connection_.Execute((u"SELECT * FROM " + table_).c_str(), nullptr, 0), GetParam() == DbProvider::Sqlite ? 0 : 3);
  // No match is a success with 0 rows, not -1.
  EXPECT_EQ(connection_.Execute((u"DELETE FROM " + table_ + u" WHERE id = 99").c_str(), nullptr, 0), 0);

  CDbCursor cursor;
  ASSERT_TRUE(cursor.OpenSQL(&connection_, (u"SELECT s, n FROM " + table_ + u" WHERE id = 1").c_str(), 0));
  CDbValue values[2];
  ASSERT_TRUE(cursor.GetRow(values, 2));
  EXPECT_EQ(values[0].GetKind(), DbValueKind::Null);
  // Still 7, because the first update began at id 2.
  EXPECT_EQ(values[1].GetInt(), 7);
}

TEST_P(DbLibraryTest, RowsComeBackAsTheirKinds) {
  FillTable();
  CDbCursor cursor;
  ASSERT_TRUE(cursor.OpenSQL(&connection_, (u"SELECT flag, n, big, x, s, ts FROM " + table_ + u" ORDER BY id").c_str(), 0))
      << Utf16ToUtf8(LastError(connection_));
  ASSERT_EQ(cursor.GetRowCount(), 3);
  ASSERT_EQ(cursor.GetColumnCount(), 6);
  // One slot more than the six columns, to see what happens to a surplus value.
  std::vector<CDbValue> row(7);
  row[6].SetInt(99);  // beyond the columns: made Null
  ASSERT_TRUE(cursor.GetRow(row.data(), 7));
  EXPECT_EQ(row[0].GetKind(), DbValueKind::Boolean);
  EXPECT_EQ(row[0].GetInt(), 1);
  EXPECT_EQ(row[1].GetKind(), DbValueKind::Integer);
  EXPECT_EQ(row[1].GetInt(), 7);
  // The kind follows the value and not only the column: 5000000000 does not fit the integer kind
  // and comes as text, while 12 from the same column comes as an Integer further down. A reader of
  // a BIGINT column must handle both.
  EXPECT_EQ(row[2].GetKind(), DbValueKind::String);
  EXPECT_EQ(row[2].GetTextView(), u"5000000000");
  EXPECT_EQ(row[3].GetKind(), DbValueKind::Double);
  EXPECT_EQ(row[3].GetDouble(), 2.5);
  EXPECT_EQ(row[4].GetTextView(), u"Gr\u00FC\u00DFe \"quoted\" 'x' @n; --");
  EXPECT_EQ(row[5].GetKind(), DbValueKind::Time);
  EXPECT_EQ(row[5].GetFileTime().ticks, KnownTime().ticks);
  EXPECT_EQ(row[6].GetKind(), DbValueKind::Null);

  ASSERT_TRUE(cursor.MoveNext());
  ASSERT_TRUE(cursor.GetRow(row.data(), 6));
  EXPECT_EQ(row[0].GetInt(), 0);
  EXPECT_EQ(row[1].GetInt(), -3);
  EXPECT_EQ(row[2].GetKind(), DbValueKind::Integer);
  EXPECT_EQ(row[2].GetInt(), 12);
  EXPECT_EQ(row[4].GetKind(), DbValueKind::String);
  // An empty text has a null pointer but keeps the String kind, so telling it from a database Null
  // takes the kind, not the pointer.
  EXPECT_EQ(row[4].GetText(), nullptr);
  EXPECT_EQ(row[5].GetKind(), DbValueKind::Null);

  ASSERT_TRUE(cursor.MoveNext());
  ASSERT_TRUE(cursor.GetRow(row.data(), 6));
  for (const CDbValue& value : std::span(row).first(6)) EXPECT_EQ(value.GetKind(), DbValueKind::Null);

  // Calls the export directly, with the cursor standing on the all-Null row. The kinds reported
  // here describe the columns, so "big" is an Integer column although its first value came back as
  // text.
  DbLibraryExport<VnDBCursor_GetColumnFn> getColumn("VnDBCursor_GetColumn");
  const std::pair<const char16_t*, DbValueKind> columns[] = {
      {u"flag", DbValueKind::Boolean}, {u"n", DbValueKind::Integer}, {u"big", DbValueKind::Integer},
      {u"x", DbValueKind::Double},     {u"s", DbValueKind::String},  {u"ts", DbValueKind::Time}};
  for (std::int32_t c = 0; c < 6; ++c) {
    CDbColumnInfo info;
    ASSERT_TRUE(getColumn.Get()(cursor.GetConnectionHandle(), cursor.GetCursorHandle(), c, &info));
    EXPECT_EQ(info.name.view(), columns[c].first);
    EXPECT_EQ(info.kind, static_cast<std::uint8_t>(columns[c].second));
  }
  CDbColumnInfo info;
  // Columns run from 0 to 5, so 6 is the first index that must fail.
  EXPECT_FALSE(getColumn.Get()(cursor.GetConnectionHandle(), cursor.GetCursorHandle(), 6, &info));
}

// Rows at one call: clipped at the end, Null beyond the columns, standing on the last row
// copied; a start outside the rows copies nothing and leaves the current row.
TEST_P(DbLibraryTest, RowsComeManyAtOneCall) {
  FillTable();
  CDbCursor cursor;
  ASSERT_TRUE(cursor.OpenSQL(&connection_, (u"SELECT id, id * 10 FROM " + table_ + u" ORDER BY id").c_str(), 0))
      << Utf16ToUtf8(LastError(connection_));
  struct Case {
    std::int32_t first;
    std::int32_t rows;
    std::int32_t count;
    std::vector<std::int32_t> ids;
  };
  // First row, rows asked, values per row, then the ids expected. {1, 10, 2} asks for ten rows
  // from row 1 on, finds two, and ends on row 1 + 2 - 1 = 2. The last four cases copy nothing: a
  // start past the end, a negative start, no rows and no values per row.
  const Case cases[] = {{0, 3, 2, {1, 2, 3}}, {1, 10, 2, {2, 3}}, {2, 1, 3, {3}}, {0, 2, 1, {1, 2}},
                        {3, 1, 2, {}},        {-1, 2, 2, {}},     {0, 0, 2, {}}, {0, 1, 0, {}}};
  std::int32_t current = cursor.GetCurrentRow();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "first " << c.first << ", rows " << c.rows << ", count " << c.count);
    // The largest copy is 3 rows of 2 values, so 12 slots leave room behind it. The -1 in each
    // slot marks what was not written.
    std::vector<CDbValue> values(12);
    for (CDbValue& value : values) value.SetInt(-1);
    const std::int32_t copied = cursor.GetRows(c.first, c.rows, values.data(), c.count);
    ASSERT_EQ(copied, static_cast<std::int32_t>(c.ids.size()));
    for (std::size_t r = 0; r < c.ids.size(); ++r) {
      // Rows lie one after the other, `count` values apart: with count 3, row 1 would begin at
      // value 3.
      const CDbValue* row = values.data() + r * static_cast<std::size_t>(c.count);
      EXPECT_EQ(row[0].GetInt(), c.ids[r]);
      if (c.count > 1) {
        EXPECT_EQ(row[1].GetInt(), c.ids[r] * 10);
      }
      if (c.count > 2) {
        EXPECT_EQ(row[2].GetKind(), DbValueKind::Null);
      }
    }
    // The first slot behind the copied rows must be untouched. For {1, 10, 2} that is slot 2 * 2 =
    // 4, although ten rows were asked for.
    EXPECT_EQ(values[c.ids.size() * static_cast<std::size_t>(c.count)].GetInt(), -1);
    // Carried over from case to case, so the cases that copy nothing are held against the position
    // the last successful one left, which is row 1.
    if (copied > 0) current = c.first + copied - 1;
    EXPECT_EQ(cursor.GetCurrentRow(), current);
  }
  EXPECT_TRUE(cursor.Close());
  CDbValue id;
  EXPECT_EQ(cursor.GetRows(0, 1, &id, 1), 0);
}

TEST_P(DbLibraryTest, MovesAndCountsStayWithinTheRows) {
  FillTable();
  CDbCursor cursor;
  ASSERT_TRUE(cursor.OpenSQL(&connection_, (u"SELECT id FROM " + table_ + u" ORDER BY id").c_str(), 0));
  EXPECT_TRUE(cursor.IsOpen());
  EXPECT_EQ(cursor.GetCurrentRow(), 0);
  // A refused move returns FALSE and leaves the position as it was, at the first row here and at
  // the last one below.
  EXPECT_FALSE(cursor.MovePrevious());
  EXPECT_TRUE(cursor.MoveNext());
  EXPECT_TRUE(cursor.MoveNext());
  EXPECT_EQ(cursor.GetCurrentRow(), 2);
  EXPECT_FALSE(cursor.MoveNext());
  EXPECT_EQ(cursor.GetCurrentRow(), 2);
  EXPECT_TRUE(cursor.MovePrevious());
  EXPECT_EQ(cursor.GetCurrentRow(), 1);
  // With three rows, 3 is one past the end and -1 one before the start.
  for (std::int32_t row : {3, -1}) EXPECT_FALSE(cursor.MoveTo(row));
  EXPECT_EQ(cursor.GetCurrentRow(), 1);
  EXPECT_TRUE(cursor.MoveTo(2));
  DbLibraryExport<VnDBCursor_HandleFn> moveFirst("VnDBCursor_MoveFirst");
  // The cursor stood on row 2, so reading id 1 afterwards shows that the move took effect.
  ASSERT_TRUE(moveFirst.Get()(cursor.GetConnectionHandle(), cursor.GetCursorHandle()));
  CDbValue id;
  ASSERT_TRUE(cursor.GetRow(&id, 1));
  EXPECT_EQ(id.GetInt(), 1);
  EXPECT_FALSE(cursor.GetRow(&id, 0));

  // The same holder is opened again while its earlier cursor is still open. A limit of 2 cuts the
  // three rows to two; the 0 used above means no limit.
  ASSERT_TRUE(cursor.OpenSQL(&connection_, (u"SELECT id FROM " + table_ + u" ORDER BY id").c_str(), 2));
  EXPECT_EQ(cursor.GetRowCount(), 2);

  // An empty result is still an open cursor: its column is known, but there is no current row, so
  // the position is -1, and moving or reading fails.
  ASSERT_TRUE(cursor.OpenSQL(&connection_, (u"SELECT id FROM " + table_ + u" WHERE id > 5").c_str(), 0));
  EXPECT_EQ(cursor.GetRowCount(), 0);
  EXPECT_EQ(cursor.GetColumnCount(), 1);
  EXPECT_EQ(cursor.GetCurrentRow(), -1);
  EXPECT_FALSE(cursor.MoveNext());
  EXPECT_FALSE(moveFirst.Get()(cursor.GetConnectionHandle(), cursor.GetCursorHandle()));
  EXPECT_FALSE(cursor.GetRow(&id, 1));

  // A closed cursor keeps its handles, which fail from then on.
  EXPECT_TRUE(cursor.Close());
  EXPECT_NE(cursor.GetCursorHandle(), 0u);
  EXPECT_FALSE(cursor.IsOpen());
  EXPECT_FALSE(cursor.Close());
  EXPECT_EQ(cursor.GetRowCount(), 0);
  EXPECT_EQ(cursor.GetCurrentRow(), -1);
}

TEST_P(DbLibraryTest, OpenTableFramesItsNamesAndBindsItsCondition) {
  FillTable();
  const char16_t* columns[] = {u"id", u"n"};
  CDbCursor cursor;
  // The condition ends in a line comment, which must not swallow the ORDER BY that follows it.
  // Rows 1 and 2 have an n, 7 and -3, so descending order puts id 1 first.
  ASSERT_TRUE(cursor.OpenTable(&connection_, table_.c_str(), u"n IS NOT NULL -- a comment", u"n DESC", columns, 2, 0))
      << Utf16ToUtf8(LastError(connection_));
  EXPECT_EQ(cursor.GetRowCount(), 2);
  CDbValue row[2];
  ASSERT_TRUE(cursor.GetRow(row, 2));
  EXPECT_EQ(row[0].GetInt(), 1);
  EXPECT_EQ(row[1].GetInt(), 7);

  // No column list means all seven columns, an empty condition means no filter, and the limit
  // leaves one of the three rows.
  ASSERT_TRUE(cursor.OpenTable(&connection_, table_.c_str(), u"", u"id", nullptr, 0, 1));
  EXPECT_EQ(cursor.GetRowCount(), 1);
  EXPECT_EQ(cursor.GetColumnCount(), 7);

  DbLibraryExport<VnDBCursor_OpenTableFn> openTable("VnDBCursor_OpenTable");
  const CDbParameter above = Parameter(u"@low", [](CDbValue& v) { v.SetInt(1); });
  DbHandle handle = 0;
  // With @low = 1 the condition leaves ids 2 and 3. The handle goes into a plain variable instead
  // of a holder, so it has to be closed by hand below.
  ASSERT_TRUE(openTable.Get()(connection_.GetHandle(), table_.c_str(), u"id > @low", u"id DESC", columns, 2, &above, 1,
                              0, 0, &handle));
  std::int32_t count = 0;
  DbLibraryExport<VnDBCursor_CountFn> rowCount("VnDBCursor_GetRowCount");
  ASSERT_TRUE(rowCount.Get()(connection_.GetHandle(), handle, &count));
  EXPECT_EQ(count, 2);
  DbLibraryExport<VnDBCursor_HandleFn> close("VnDBCursor_Close");
  EXPECT_TRUE(close.Get()(connection_.GetHandle(), handle));

  struct Refused {
    const char16_t* table;
    const char16_t* column;
    const char16_t* order;
  };
  // Longer than the library accepts for a name.
  const std::u16string tooLong(129, u'c');
  const std::u16string injected = table_ + u"; DROP TABLE " + table_;
  // Each entry spoils one part: a second statement in the table name, then an empty column, one
  // that is too long, one with a quote and comment mark, a semicolon in the order list, a
  // bracketed column, and a line break in a column.
  const Refused refused[] = {{injected.c_str(), u"id", u""},       {table_.c_str(), u"", u""},
                             {table_.c_str(), tooLong.c_str(), u""}, {table_.c_str(), u"id\"--", u""},
                             {table_.c_str(), u"id", u"id; --"},     {table_.c_str(), u"[id]", u""},
                             {table_.c_str(), u"i\nd", u""}};
  for (const Refused& r : refused) {
    SCOPED_TRACE(Utf16ToUtf8(std::u16string(r.column) + u" | " + std::u16string(r.order)));
    test::CapturedLog log;
    EXPECT_FALSE(cursor.OpenTable(&connection_, r.table, u"", r.order, &r.column, 1, 0));
    // The failed open clears the handles, also those of the cursor the holder had before.
    EXPECT_EQ(cursor.GetCursorHandle(), 0u);
    EXPECT_NE(LastError(connection_).find(u"refused"), std::u16string::npos);
    EXPECT_TRUE(log.Contains(u"refused"));
  }
  // The table is still there with its three rows, so the DROP in the table name was not carried
  // out.
  ASSERT_TRUE(cursor.OpenTable(&connection_, table_.c_str(), u"", u"", nullptr, 0, 0));
  EXPECT_EQ(cursor.GetRowCount(), 3);
}

TEST_P(DbLibraryTest, DelimitersAreDoubleQuotes) {
  for (const char16_t* name : {u"TableDelimiterPrefix", u"TableDelimiterSuffix", u"ColumnDelimiterPrefix",
                               u"ColumnDelimiterSuffix"}) {
    // Three characters filled with x: the quote has to be followed by its terminator, or the
    // comparison below would also see the second x.
    char16_t buffer[3] = u"xx";
    EXPECT_TRUE(connection_.GetPropertyString(name, buffer, 3));
    EXPECT_EQ(std::u16string(buffer), u"\"");
  }
  char16_t buffer[3] = u"";
  EXPECT_FALSE(connection_.GetPropertyString(u"Quote", buffer, 3));
}

TEST_P(DbLibraryTest, FailuresGiveTheFailureValueTheEnginesTextAndALogLine) {
  FillTable();
  const CDbParameter only = Parameter(u"@a", [](CDbValue& v) { v.SetInt(1); });
  struct Case {
    const char* name;
    std::u16string sql;
    const CDbParameter* parameters;
    std::int32_t count;
  };
  // The third case leaves @b without a value, and the fourth would empty the table if its first
  // statement ran before the second was noticed; the row count at the end checks that.
  const Case cases[] = {
      {"syntax error", u"SELEC 1", nullptr, 0},
      {"missing table", u"SELECT * FROM no_such_table_here", nullptr, 0},
      {"parameter not given", u"UPDATE " + table_ + u" SET n = @a WHERE id = @b", &only, 1},
      {"two statements", u"DELETE FROM " + table_ + u"; DELETE FROM " + table_, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedLog log;
    EXPECT_EQ(connection_.Execute(c.sql.c_str(), c.parameters, c.count), -1);
    const std::u16string error = LastError(connection_);
    EXPECT_FALSE(error.empty());
    // The log line must carry the start of the same text that the connection reports, under the
    // word "Database".
    EXPECT_TRUE(log.Has({u"Database", error.substr(0, 20)})) << Utf16ToUtf8(log.Text());
    CDbCursor cursor;
    EXPECT_FALSE(cursor.OpenSQL(&connection_, c.sql.c_str(), 0));
    EXPECT_EQ(cursor.GetConnectionHandle(), 0u);
  }
  CDbCursor cursor;
  ASSERT_TRUE(cursor.OpenSQL(&connection_, (u"SELECT * FROM " + table_).c_str(), 0));
  EXPECT_EQ(cursor.GetRowCount(), 3);  // nothing was deleted
  // A success clears the earlier error, so the text belongs to the latest operation.
  EXPECT_EQ(LastError(connection_), u"");
  EXPECT_EQ(connection_.Execute(u"SELEC 1", nullptr, 70000), -1);
}

TEST_P(DbLibraryTest, ClosedConnectionsAndStaleHandlesFailWithoutHarm) {
  FillTable();
  CDbCursor cursor;
  ASSERT_TRUE(cursor.OpenSQL(&connection_, (u"SELECT id FROM " + table_).c_str(), 0));
  CDbConnection other;
  ASSERT_TRUE(Connect(other));
  // Kept aside because closing sets the holder's handle to 0. The exports are then called directly
  // with the old number.
  const DbHandle stale = other.GetHandle();
  EXPECT_TRUE(other.Close());
  EXPECT_EQ(other.GetHandle(), 0u);
  EXPECT_TRUE(other.Close());  // nothing to close
  DbLibraryExport<VnDBConnection_HandleFn> isOpen("VnDBConnection_IsOpen");
  DbLibraryExport<VnDBConnection_ExecuteFn> execute("VnDBConnection_Execute");
  EXPECT_FALSE(isOpen.Get()(stale));
  EXPECT_FALSE(execute.Get()(stale, u"SELECT 1", nullptr, 0, nullptr));
  EXPECT_FALSE(isOpen.Get()(0));
  EXPECT_FALSE(isOpen.Get()(0x7FFF1234));
  EXPECT_FALSE(other.CheckConnected());
  // With no connection there is nothing to ask, so the text is empty instead of the last known
  // error.
  EXPECT_EQ(LastError(other), u"");

  // A cursor answers only with the connection it was opened on, and goes with it.
  DbLibraryExport<VnDBCursor_HandleFn> cursorIsOpen("VnDBCursor_IsOpen");
  EXPECT_FALSE(cursorIsOpen.Get()(stale, cursor.GetCursorHandle()));
  EXPECT_TRUE(cursor.IsOpen());
  // Copied before the close for the same reason, so that the cursor can be asked for with its own
  // former connection.
  const DbHandle connection = connection_.GetHandle();
  EXPECT_TRUE(connection_.Close());
  EXPECT_FALSE(cursorIsOpen.Get()(connection, cursor.GetCursorHandle()));
  // The new connection gets another handle value, so a cursor handle kept from the old one cannot
  // match it. It also gives TearDown a connection to drop the table with.
  ASSERT_TRUE(connection_.Open(settings_));
  EXPECT_NE(connection_.GetHandle(), connection);
}

TEST_P(DbLibraryTest, AnUnreachableDatabaseFailsWithTheEnginesText) {
  // The SQLite sheet names no provider, so SQLite is the default. Loading succeeds in both cases,
  // since a sheet is not checked against the database; only the open fails, on a folder that does
  // not exist or a server that is not there.
  const std::string sheet = GetParam() == DbProvider::Sqlite
                                ? "[Connection]\nDatabase=" + (sheets_.folder() / "no" / "such" / "x.db").string() + "\n"
                                : "[Connection]\nProvider=PostgreSQL\nDatabase=postgres\nConnectTimeout=2\nHost=" +
                                      (sheets_.folder() / "no-server").string() + "\n";
  const std::u16string path = sheets_.Write("gone.xdc", sheet);
  CDbConnectionSettings settings;
  ASSERT_TRUE(CDbConnection::ConfigLoad(&settings, path.c_str(), nullptr, 0));
  test::CapturedLog log;
  CDbConnection connection;
  EXPECT_FALSE(connection.Open(settings));
  // The reason for a failed open can be read from the same holder, although it is not open.
  const std::u16string error = LastError(connection);
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(log.Has({u"Database", error.substr(0, 20)}));
  EXPECT_FALSE(connection.IsOpen());
  EXPECT_FALSE(connection.CheckConnected());
  EXPECT_EQ(connection.Execute(u"SELECT 1", nullptr, 0), -1);
}

TEST_P(DbLibraryTest, AStatementLongerThanItsTimeOutIsStopped) {
  CDbConnection connection;
  ASSERT_TRUE(Connect(connection, "StatementTimeout=1\n"));
  // Connect loaded the sheet into settings_, where the time-out is found as number2.
  EXPECT_EQ(settings_.number2, 1);
  // SQLite has no sleep function in SQL, so an unbounded recursive count keeps it busy instead.
  const char16_t* endless = GetParam() == DbProvider::Sqlite
                                ? u"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"
                                : u"SELECT pg_sleep(30)";
  test::CapturedLog log;
  EXPECT_EQ(connection.Execute(endless, nullptr, 0), -1);
  EXPECT_NE(LastError(connection).find(u"timeout"), std::u16string::npos) << Utf16ToUtf8(LastError(connection));
  // Only the statement is stopped. The connection stays usable, and the next SELECT gives 0 or a
  // row count depending on the engine, hence the test for at least 0.
  EXPECT_TRUE(connection.CheckConnected());
  EXPECT_GE(connection.Execute(u"SELECT 1", nullptr, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, DbLibraryTest, ::testing::Values(DbProvider::Sqlite, DbProvider::Postgres),
                         [](const auto& info) { return std::string(info.param == DbProvider::Sqlite ? "SQLite" : "PostgreSQL"); });

// --- SQLite files of a project ---------------------------------------------------------------

class DbLibrarySqliteProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterVnDbModule();
    // The core folders are set before the project is opened, and TearDown undoes both in the
    // opposite order. The Database folder is made here because the tests put their scripts into it
    // before the first connection.
    SetCoreFolders({Wide(temp_ / "bin"), Wide(temp_ / "bin" / "Corvane32.ini")});
    test::WriteFileText(temp_ / "project" / "demo.app", "[Options]\r\n");
    std::filesystem::create_directories(temp_ / "project" / "Database");
    ASSERT_TRUE(OpenProject(Wide(temp_ / "project" / "demo.app")));
  }
  void TearDown() override {
    CloseProject();
    ResetCoreFolders();
  }
  std::filesystem::path Database(std::string_view name) const { return temp_ / "project" / "Database" / name; }
  // The sheet gives a bare file name and no provider, so the file must be placed by the open
  // project. The sheet itself lies outside the project folder, which shows that its own place does
  // not count.
  bool Open(CDbConnection& connection, std::string_view script) {
    test::WriteFileText(temp_ / "plant.xdc", "[Connection]\nDatabase=plant.db\nInitScript=" + std::string(script) + "\n");
    CDbConnectionSettings settings;
    return CDbConnection::ConfigLoad(&settings, Wide(temp_ / "plant.xdc").c_str(), nullptr, 0) &&
           connection.Open(settings);
  }
  std::int32_t SeedRows(CDbConnection& connection) {
    CDbCursor cursor;
    EXPECT_TRUE(cursor.OpenSQL(&connection, u"SELECT v FROM seed", 0));
    return cursor.GetRowCount();
  }

  test::TempFolder temp_;
};

TEST_F(DbLibrarySqliteProjectTest, TheFileLiesInTheDatabaseFolderAndItsScriptRunsOnceWhenItIsMade) {
  test::WriteFileText(Database("plant.sql"), "CREATE TABLE seed (v INTEGER);\nINSERT INTO seed VALUES (7);\n");
  {
    // The inner block closes this connection before the second open, so that one finds a finished
    // file.
    CDbConnection connection;
    ASSERT_TRUE(Open(connection, "plant.sql"));
    EXPECT_TRUE(std::filesystem::exists(Database("plant.db")));
    EXPECT_EQ(SeedRows(connection), 1);
  }
  CDbConnection again;
  ASSERT_TRUE(Open(again, "plant.sql"));
  // Still one row. Had the script run again, its CREATE TABLE would have failed on the existing
  // table.
  EXPECT_EQ(SeedRows(again), 1);
  CDbCursor mode;
  ASSERT_TRUE(mode.OpenSQL(&again, u"PRAGMA journal_mode", 0));
  CDbValue value;
  ASSERT_TRUE(mode.GetRow(&value, 1));
  // Write-ahead logging is expected to be on for the file, which lets readers go on while one
  // connection writes.
  EXPECT_EQ(value.GetTextView(), u"wal");
}

TEST_F(DbLibrarySqliteProjectTest, AFailedScriptLeavesNoFileBehind) {
  // The first statement is valid and the second is not, so the failure comes after the database
  // was begun. A file left behind would pass for a finished one at the next open, and its script
  // would not run again.
  test::WriteFileText(Database("bad.sql"), "CREATE TABLE seed (v INTEGER);\nNOT SQL;\n");
  test::CapturedLog log;
  CDbConnection connection;
  EXPECT_FALSE(Open(connection, "bad.sql"));
  EXPECT_TRUE(log.Has({u"set-up script", u"bad.sql"}));
  EXPECT_FALSE(std::filesystem::exists(Database("plant.db")));
  EXPECT_FALSE(Open(connection, "missing.sql"));
  EXPECT_TRUE(log.Has({u"cannot read the set-up script"}));
  EXPECT_FALSE(std::filesystem::exists(Database("plant.db")));
}

// --- Without the library, and the first use from several threads, each in a process of its own

TEST(DbLibraryPeer, WithoutTheLibrary) {
  // Taking the library away spoils it for the whole process, so this body runs only when a peer
  // process was started for it.
  if (!test::IsPeer()) GTEST_SKIP() << "runs only as the peer of another test";
  // Has to come before the first library call, since a library already loaded would stay bound.
  UnregisterBuiltinModule(u"VNDB.dll");
  test::CapturedLog log;
  CDbConnection connection;
  EXPECT_TRUE(connection.Close());
  EXPECT_FALSE(log.Contains(u"VNDB"));  // closing no connection asks nothing of the library
  CDbConnectionSettings settings;
  EXPECT_FALSE(CDbConnection::ConfigLoad(&settings, u"/none.xdc", nullptr, 0));
  EXPECT_FALSE(connection.Open(settings));
  EXPECT_EQ(connection.Execute(u"SELECT 1", nullptr, 0), -1);
  char16_t buffer[8] = u"stale";
  // The buffer is emptied as well, so the caller does not read its old content as an error text.
  EXPECT_EQ(connection.GetLastError(buffer, 8), 0);
  EXPECT_EQ(std::u16string(buffer), u"");
  EXPECT_FALSE(connection.IsOpen());
  EXPECT_FALSE(connection.CheckConnected());
  CDbCursor cursor;
  EXPECT_FALSE(cursor.OpenSQL(&connection, u"SELECT 1", 0));
  // The failure value here is -1 because 0 is a real row, while the two counts below fail with 0.
  EXPECT_EQ(cursor.GetCurrentRow(), -1);
  EXPECT_EQ(cursor.GetRowCount(), 0);
  EXPECT_EQ(cursor.GetColumnCount(), 0);
  EXPECT_FALSE(cursor.MoveNext());
  EXPECT_EQ(GetDbLibraryProc("VnDBConnection_Open"), nullptr);
  std::size_t lookups = 0;
  for (const std::u16string& line : log.Lines()) lookups += line.find(u"Cannot load module") != std::u16string::npos;
  // One line after many different calls: each export is looked up by itself, but the load behind
  // them is tried a single time.
  EXPECT_EQ(lookups, 1u);
}

TEST(DbLibraryPeer, FirstUseFromSeveralThreads) {
  if (!test::IsPeer()) GTEST_SKIP() << "runs only as the peer of another test";
  RegisterVnDbModule();
  test::TempFolder folder;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Holds the threads until they have been started, so that they reach the unbound exports at
  // nearly the same moment.
  std::atomic<bool> go{false};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      CDbConnectionSettings settings;
      settings.text1 = u"SQLite";
      // A file for each thread keeps SQLite's locking out of the test, leaving the binding as what
      // they share.
      settings.text2 = Wide(folder / ("t" + std::to_string(t) + ".db"));
      CDbConnection connection;
      // Declared after the connection, so it is destroyed, and thereby closed, first.
      CDbCursor cursor;
      if (connection.Open(settings) && connection.Execute(u"CREATE TABLE a (v INTEGER)", nullptr, 0) == 0 &&
          cursor.OpenSQL(&connection, u"SELECT v FROM a", 0) && cursor.GetRowCount() == 0)
        ++good;
    });
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 6);
}

// The peer reports its own checks through its exit value, 0 when they passed.
TEST(DbLibraryConcurrencyTest, WithoutTheLibraryEveryCallFailsAndTheLibraryIsLookedForOnce) {
  EXPECT_EQ(test::RunPeer("DbLibraryPeer.WithoutTheLibrary", {}), 0);
}

TEST(DbLibraryConcurrencyTest, FirstUseFromSeveralThreadsBindsOnce) {
  EXPECT_EQ(test::RunPeer("DbLibraryPeer.FirstUseFromSeveralThreads", {}), 0);
}

// Both threads write to one file through their own connections and tables. SQLite lets one writer
// in at a time, so an insert that meets the other's lock has to wait instead of failing for all
// 200 to succeed.
TEST(DbLibraryConcurrencyTest, TwoConnectionsOnTwoThreads) {
  RegisterVnDbModule();
  test::TempFolder folder;
  auto work = [&](int t, int& inserted, std::int32_t& read) {
    CDbConnectionSettings settings;
    settings.text1 = u"SQLite";
    settings.text2 = Wide(folder / "shared.db");
    CDbConnection connection;
    // The counters then stay at 0, and the checks after the joins report it on the main thread.
    if (!connection.Open(settings)) return;
    const std::u16string table = u"t" + Utf8ToUtf16(std::to_string(t));
    connection.Execute((u"CREATE TABLE IF NOT EXISTS " + table + u" (v INTEGER)").c_str(), nullptr, 0);
    for (int i = 0; i < 100; ++i) {
      CDbParameter value;
      value.name = u"@v";
      value.value.SetInt(i);
      // Adds 1 only when exactly one row went in, so a failure value of -1 does not lower the sum.
      inserted += connection.Execute((u"INSERT INTO " + table + u" (v) VALUES (@v)").c_str(), &value, 1) == 1;
    }
    CDbCursor cursor;
    if (cursor.OpenTable(&connection, table.c_str(), u"", u"v", nullptr, 0, 0)) read = cursor.GetRowCount();
  };
  // One slot per thread, read only after the joins, so no lock is needed.
  int inserted[2] = {0, 0};
  std::int32_t read[2] = {0, 0};
  std::thread first(work, 0, std::ref(inserted[0]), std::ref(read[0]));
  std::thread second(work, 1, std::ref(inserted[1]), std::ref(read[1]));
  first.join();
  second.join();
  EXPECT_EQ(inserted[0], 100);
  EXPECT_EQ(inserted[1], 100);
  EXPECT_EQ(read[0], 100);
  EXPECT_EQ(read[1], 100);
}

TEST(DbLibraryConcurrencyTest, APostgreSqlServerRestartedBetweenTwoStatementsIsSeenAndReconnected) {
  RegisterVnDbModule();
  PgTestCluster::Outcome outcome;
  // A server of its own instead of the shared one, because the restart would cut off the tests
  // running in parallel. For the same reason the table below needs no unique name.
  std::unique_ptr<PgTestCluster> pg = PgTestCluster::Start(outcome);
  if (outcome == PgTestCluster::Outcome::NotInstalled) GTEST_SKIP() << test::kPgNotInstalled;
  ASSERT_NE(pg, nullptr) << "the PostgreSQL test server did not start";
  DbSheets sheets;
  const std::u16string path = sheets.Write("pg.xdc", sheets.Text(DbProvider::Postgres, pg.get()));
  CDbConnectionSettings settings;
  ASSERT_TRUE(CDbConnection::ConfigLoad(&settings, path.c_str(), nullptr, 0));
  CDbConnection connection;
  ASSERT_TRUE(connection.Open(settings));
  EXPECT_EQ(connection.Execute(u"CREATE TABLE r (v INTEGER)", nullptr, 0), 0);
  ASSERT_TRUE(pg->Restart());
  test::CapturedLog log;
  // The check has to come first: it asks the server and finds the connection gone, and IsOpen then
  // agrees.
  EXPECT_FALSE(connection.CheckConnected());
  EXPECT_FALSE(connection.IsOpen());
  // The same holder is opened again without a Close. The insert that follows shows that the table
  // survived the restart.
  ASSERT_TRUE(connection.Open(settings));
  EXPECT_TRUE(connection.CheckConnected());
  EXPECT_EQ(connection.Execute(u"INSERT INTO r (v) VALUES (1)", nullptr, 0), 1);
}

}  // namespace
}  // namespace zorvik
