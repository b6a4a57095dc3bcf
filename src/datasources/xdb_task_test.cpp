/*
 * Drives the XDB task from worksheet to database and back: a test writes sheets, starts the task,
 * changes trigger tags and then compares result codes, tags, stored rows and log text. Sheets and
 * connection sheets have to be on disk before the start, and a task that is to read a rewritten
 * sheet is finished and started again. The first group checks arming and connection names, the
 * second the transfer of rows and its failures on SQLite. The last group repeats one full round of
 * statements on SQLite and PostgreSQL.
 */
#include "datasources/xdb_task.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "datasources/xdb_test_fixture.h"
#include "testing/captured_log.h"

namespace zorvik {
namespace {

using Posted = std::set<std::pair<std::uint32_t, int>>;

// Looks at the message queue itself: PostedFor takes the messages out before the task can handle
// them, so a test sees what a tag is armed for without any action running.
class XdbSetUpTest : public XdbTaskTest {
 protected:
  // The messages that a change of `tag` posts to the task (id, wParam).
  Posted PostedFor(std::u16string_view tag) {
    // One more than the present value makes the write a real change whatever the tag held before.
    SetInt(tag, Int(tag) + 1);
    // A set drops order and repeats, so a tag named in several texts of one sheet counts once for
    // that sheet.
    Posted posted;
    TaskMessage message;
    while (CVGetMessage(message, task_->GetTaskId()) != 0) posted.insert({message.messageId, message.wParam});
    return posted;
  }
};

// Both sheets share their trigger tags, so one tag change shows which of the two types armed it.
// The type 1 sheet leaves its table name empty and turns {Line} into the parameter @s0, while the
// text kept for the trace shows the value 2.
TEST_F(XdbSetUpTest, TriggersAreArmedByTheSheetType) {
  SetInt(u"Line", 2);
  ConnectionSheet("plant2", SqliteSheet());
  XdbSheetSpec table;
  table.connection = "plant{Line}";
  Sheet(1, table);
  XdbSheetSpec select = table;
  select.type = 1;
  select.select = "SELECT Id FROM t WHERE Id > {Line}";
  Sheet(2, select);
  CXdbTask& task = Start();
  ASSERT_EQ(task.SheetCount(), 2);
  EXPECT_EQ(task.Sheet(0).connectionName, u"plant2");
  EXPECT_EQ(task.Sheet(0).loaded, 1);
  EXPECT_EQ(task.Sheet(0).tableName, Utf8ToUtf16(table_));
  EXPECT_EQ(task.Sheet(1).tableName, u"");
  EXPECT_EQ(task.Sheet(1).selectStatement, u"SELECT Id FROM t WHERE Id > 2");
  EXPECT_EQ(task.Sheet(1).boundSelect.sql, u"SELECT Id FROM t WHERE Id > @s0");

  // For the triggers wParam is the sheet index from 0, but for the text tag message it is 1 for
  // the first sheet and 2 for the second. Sheet index 1 is absent from Ins, Upd and Del because a
  // select statement has no table to write to. CurrentRow and Status are outputs of the task and
  // post nothing.
  const std::pair<const char16_t*, Posted> cases[] = {
      {u"Ins", {{kXdbInsert, 0}}},
      {u"Upd", {{kXdbUpdate, 0}}},
      {u"Del", {{kXdbDelete, 0}}},
      {u"Sel", {{kXdbSelect, 0}, {kXdbSelect, 1}}},
      {u"Nxt", {{kXdbNext, 0}, {kXdbNext, 1}}},
      {u"Prv", {{kXdbPrevious, 0}, {kXdbPrevious, 1}}},
      {u"Cls", {{kXdbClose, 0}, {kXdbClose, 1}}},
      {u"Con", {{kXdbConnect, 0}, {kXdbConnect, 1}}},
      {u"CurrentRow", {}},
      {u"RowCount", {{kXdbRowCountChanged, 0}, {kXdbRowCountChanged, 1}}},
      {u"T1036", {{kXdbTrigger1036, 0}, {kXdbTrigger1036, 1}}},
      {u"T1037", {{kXdbTrigger1037, 0}, {kXdbTrigger1037, 1}}},
      {u"Status", {}},
      // Named in the connection names of both and in the select statement of the second.
      {u"Line", {{kXdbTextTagChanged, 1}, {kXdbTextTagChanged, 2}}},
  };
  for (const auto& [tag, posted] : cases) EXPECT_EQ(PostedFor(tag), posted) << Utf16ToUtf8(tag);

  // A change of a text's tag changes nothing until the sheet's next handled message.
  EXPECT_EQ(task.Sheet(0).connectionName, u"plant2");
  // ExitSheet has to disarm the text tags as well as the triggers: the same list of tags is
  // changed again and now has to post nothing.
  for (int sheet : {0, 1}) task.ExitSheet(sheet);
  for (const auto& [tag, posted] : cases) EXPECT_EQ(PostedFor(tag), Posted()) << Utf16ToUtf8(tag);
  EXPECT_EQ(task.Sheet(0).loaded, 0);
  EXPECT_TRUE(task.Sheet(0).columns.empty());

  task.Finish();
  task_.reset();
  EXPECT_TRUE(LogHas("Task 'xdb' is finishing ..."));
  EXPECT_TRUE(LogHas("Task 'xdb' was finished sucessfully!"));
}

// The fixture has no DB001.xdb at this point, so StartTask refuses and the task id stays negative.
TEST_F(XdbSetUpTest, WithoutAWorksheetTheTaskDoesNotStart) {
  auto task = std::make_unique<CXdbTask>();
  EXPECT_FALSE(task->StartTask(false));
  EXPECT_LT(task->GetTaskId(), 0);
  EXPECT_TRUE(LogHas("XDB: no worksheet DB001.xdb could be read"));
}

TEST_F(XdbSetUpTest, AConnectionNameMustBeAPlainFileName) {
  // The file exists in the project folder, so "../x" has to fail for its separator and not because
  // nothing is found.
  WriteFileText(projectFolder() / "x.xdc", SqliteSheet());
  const std::pair<std::string, const char*> cases[] = {
      {"../x", "it holds a path separator"}, {"..", "it names a folder"}, {"{Who}", "it is empty"},
      {"sub\\\\x", "it holds a path separator"}, {"missing", "cannot be loaded"}};
  // "{Who}" passes as written and is refused only once evaluated, since the tag holds no text;
  // "missing" is a valid name and gets as far as the loading. In each round the task still starts,
  // with its sheet not loaded.
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    XdbSheetSpec spec;
    spec.connection = name;
    Sheet(1, spec);
    CXdbTask& task = Start();
    EXPECT_EQ(task.Sheet(0).loaded, 0);
    EXPECT_TRUE(LogHas(reason));
    // Every message then reports no connection.
    EXPECT_EQ(Fire(u"Con"), kXdbNoConnection);
    // This fixed text stands for a sheet without a usable connection sheet; when a server cannot
    // be reached, the library's own text is reported instead.
    EXPECT_EQ(Text(u"Error"), "Connection to database could not be open.");
    task.Finish();
    task_.reset();
  }
}

// Follows one sheet from plant1 to plant3: the tag change only marks the sheet, and the next
// action evaluates the name again, drops the old connection and tries the new one.
TEST_F(XdbSetUpTest, ANewConnectionNameIsTakenAtTheNextMessage) {
  ConnectionSheet("plant1", SqliteSheet());
  SetInt(u"Line", 1);
  XdbSheetSpec spec;
  spec.connection = "plant{Line}";
  Sheet(1, spec);
  CXdbTask& task = Start();
  EXPECT_EQ(Fire(u"Con"), kXdbDone);
  const DbHandle first = task.Sheet(0).connection.GetHandle();
  EXPECT_NE(first, 0u);
  SetInt(u"Line", 3);  // plant3.XDC does not exist
  // Runs the waiting text tag message by itself, with no action behind it, so that marking and
  // setting up can be told apart.
  task.TaskMain();
  EXPECT_EQ(task.Sheet(0).connectionName, u"plant1") << "1025 alone changes nothing";
  EXPECT_EQ(Fire(u"Con"), kXdbNoConnection);
  EXPECT_EQ(task.Sheet(0).connectionName, u"plant3");
  EXPECT_EQ(task.Sheet(0).connection.GetHandle(), 0u);
  ConnectionSheet("plant3", SqliteSheet());
  // The tag already holds 3, and writing 3 again would be no change. Going through 2 posts the
  // message that makes the sheet read plant3.XDC, which exists by now.
  SetInt(u"Line", 2);
  SetInt(u"Line", 3);
  EXPECT_EQ(Fire(u"Con"), kXdbDone);
}

class XdbTransferTest : public XdbTaskTest {
 protected:
  // The base sets up first because CreateOrders needs its database and table name.
  void SetUp() override {
    XdbTaskTest::SetUp();
    CreateOrders();
  }
};

// The condition is bound anew at each select, so changing {Line} from 0 to 10 takes effect without
// a restart. Having no cursor, no rows or no further row are positive codes with an empty error
// text, not failures.
TEST_F(XdbTransferTest, SelectWalksTheRowsIntoTheTags) {
  Sql("INSERT INTO " + table_ + " (Id, Qty, Name) VALUES (1, 1.5, 'a'), (2, 2.5, 'b'), (3, 3.5, NULL)");
  XdbSheetSpec spec;
  spec.condition = "Id > {Line}";
  Sheet(1, spec);
  Start();
  SetInt(u"Line", 0);
  EXPECT_EQ(Fire(u"Nxt"), kXdbNoCursor);
  EXPECT_EQ(Text(u"Error"), "");
  EXPECT_EQ(Fire(u"Prv"), kXdbNoCursor);
  EXPECT_EQ(Fire(u"Cls"), kXdbNoCursor);

  struct Step {
    const char16_t* trigger;
    int status;
    int row;  // the current-row tag, and the row whose values the tags hold
  };
  // With three rows the third Nxt finds no fourth: it returns 1 and row 3 stays current. The next
  // Prv therefore goes to row 2, not 3. The start of the table is handled the same way with code
  // 2.
  const Step walk[] = {{u"Sel", 0, 1}, {u"Nxt", 0, 2}, {u"Nxt", 0, 3}, {u"Nxt", kXdbOnLastRow, 3},
                       {u"Prv", 0, 2}, {u"Prv", 0, 1}, {u"Prv", kXdbOnFirstRow, 1}};
  const char* names[] = {"a", "b", ""};
  for (const Step& step : walk) {
    SCOPED_TRACE(Utf16ToUtf8(step.trigger) + " to row " + std::to_string(step.row));
    EXPECT_EQ(Fire(step.trigger), step.status);
    EXPECT_EQ(Text(u"Error"), "");
    EXPECT_EQ(Int(u"RowCount"), 3);
    EXPECT_EQ(Int(u"CurrentRow"), step.row);
    EXPECT_EQ(Int(u"Id"), step.row);
    // The quantities were inserted as 1.5, 2.5 and 3.5, so the row number plus a half gives the
    // expected value.
    EXPECT_EQ(Real(u"Qty"), step.row + 0.5);
    EXPECT_EQ(Text(u"Name"), names[step.row - 1]) << "NULL is the empty text";
  }
  EXPECT_EQ(Fire(u"Cls"), kXdbDone);
  // The first close discards the cursor, so a second one finds none and returns 3.
  EXPECT_EQ(Fire(u"Cls"), kXdbNoCursor);

  // No row matches: status 4, the tags keep what they hold.
  SetInt(u"Line", 10);
  EXPECT_EQ(Fire(u"Sel"), kXdbNoRows);
  EXPECT_EQ(Text(u"Error"), "");
  EXPECT_EQ(Int(u"RowCount"), 3);
  EXPECT_EQ(Int(u"Id"), 1);
}

// Names are matched without regard to case: the sheet's "NAME" finds Name, and "qty" finds the
// alias. The sheet's order plays no part, and Id, which the statement does not return, is skipped
// instead of failing the select.
TEST_F(XdbTransferTest, ASelectStatementMatchesItsColumnsByName) {
  Sql("INSERT INTO " + table_ + " (Id, Qty, Name) VALUES (1, 1.5, 'a'), (2, 2.5, 'b')");
  XdbSheetSpec spec;
  spec.type = 1;
  spec.table = "";
  spec.select = "SELECT Name, Qty AS qty FROM " + table_ + " WHERE Name = '{Who}'";
  spec.rows = {{"Name", "NAME"}, {"Qty", "qty"}, {"Id", "Id"}};
  SetText(u"Who", "b");
  Sheet(1, spec);
  CXdbTask& task = Start();
  // The quotes around {Who} go away together with the field, because a quoted '@s0' would be a
  // plain text and not a parameter.
  EXPECT_EQ(task.Sheet(0).boundSelect.sql, u"SELECT Name, Qty AS qty FROM " + Utf8ToUtf16(table_) + u" WHERE Name = @s0");
  SetInt(u"Id", 77);
  EXPECT_EQ(Fire(u"Sel"), kXdbDone) << Text(u"Error");
  EXPECT_EQ(Text(u"Name"), "b");
  EXPECT_EQ(Real(u"Qty"), 2.5);
  EXPECT_EQ(Int(u"Id"), 77) << "a column that is not in the result keeps its tag";
  // No message is posted for this tag, so the 0 is not an insert's result; the select before it
  // also ended with 0.
  EXPECT_EQ(Fire(u"Ins"), 0) << "a type 1 sheet arms no insert";
}

TEST_F(XdbTransferTest, InsertBindsEachTagAsItsKind) {
  XdbSheetSpec spec;
  spec.rows = {{"Id", "Id"}, {"Qty", "Qty"}, {"Name", "Name"}, {"Stamp", "Stamp.ts"}};
  Sheet(1, spec);
  Start();
  // Row 7 carries a quote and SQL in its name, row 8 a quantity of 1e+20 and a text that is no
  // time, row 9 a quantity of 1e-20 and a date without a time.
  const struct {
    int id;
    double qty;
    const char* name;
    const char* stamp;
  } rows[] = {{7, 2.5, "x'); DROP TABLE t; --", "02/29/2024 13:04:05"},
              {8, 1e+20, "y", "not a time"},
              {9, 1e-20, "z", "02/29/2024"}};
  for (const auto& row : rows) {
    SetInt(u"Id", row.id);
    SetReal(u"Qty", row.qty);
    SetText(u"Name", row.name);
    SetText(u"Stamp", row.stamp);
    EXPECT_EQ(Fire(u"Ins"), kXdbDone) << Text(u"Error");
  }
  // typeof shows that numbers arrive as numbers and not as text, and Qty = 2.5 yields 1 for the
  // first row and 0 for the others. The ".ts" column is read as month/day/year: a date alone
  // becomes midnight, and the text that is no time becomes NULL while the insert still succeeds.
  EXPECT_EQ(Rows("SELECT Id, typeof(Id), Qty = 2.5, typeof(Qty), Name, Stamp || '' FROM " + table_ + " ORDER BY Id"),
            (std::vector<std::string>{"7|integer|1|real|x'); DROP TABLE t; --|2024-02-29 13:04:05.0000000",
                                      "8|integer|0|real|y|NULL", "9|integer|0|real|z|2024-02-29 00:00:00.0000000"}));

  // Very large and very small reals come back whole into a Real tag.
  XdbSheetSpec read = spec;
  read.condition = "Id = {Line}";
  Sheet(1, read);
  // The running task keeps the sheet it read at its start, so it is finished before the new
  // condition can count.
  task_->Finish();
  Start();
  for (const auto& row : rows) {
    SetInt(u"Line", row.id);
    EXPECT_EQ(Fire(u"Sel"), kXdbDone) << Text(u"Error");
    // The comparison is exact: a value that had passed through a shortened decimal text would fail
    // here.
    EXPECT_EQ(Real(u"Qty"), row.qty);
  }
}

// Only Qty is a mapped column, so Who serves the condition alone. Put into the SQL as text, "1 OR
// 1=1" would hit all three rows; as a parameter it equals just the name of row 3.
TEST_F(XdbTransferTest, ATagValueInAConditionIsAValueNotSql) {
  Sql("INSERT INTO " + table_ + " (Id, Qty, Name) VALUES (1, 0, 'a'), (2, 0, 'b'), (3, 0, '1 OR 1=1')");
  XdbSheetSpec spec;
  spec.condition = "Name = {Who}";
  spec.rows = {{"Qty", "Qty"}};
  Sheet(1, spec);
  Start();
  SetText(u"Who", "1 OR 1=1");
  SetReal(u"Qty", 99);
  EXPECT_EQ(Fire(u"Upd"), kXdbDone) << Text(u"Error");
  EXPECT_EQ(Rows("SELECT Id FROM " + table_ + " WHERE Qty = 99"), std::vector<std::string>{"3"});
  SetText(u"Who", "x' OR '1'='1");
  // No name equals this text, so nothing is deleted and the count stays 3. A statement that
  // affects no row still reports success.
  EXPECT_EQ(Fire(u"Del"), kXdbDone);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM " + table_), std::vector<std::string>{"3"});
  SetText(u"Who", "a");
  EXPECT_EQ(Fire(u"Del"), kXdbDone);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM " + table_), std::vector<std::string>{"2"});
}

TEST_F(XdbTransferTest, RefusedStatementsReportTheirCodeAndText) {
  Sql("INSERT INTO " + table_ + " (Id, Qty, Name) VALUES (1, 0, 'a')");
  struct Case {
    const char* name;
    std::string table;
    std::string condition;
    std::vector<std::pair<const char16_t*, int>> results;
    const char* error;
  };
  const std::string empty = "The condition is empty: a statement on every row is refused (write 1=1 to mean every row)";
  // The two blanks count as an empty condition, which is refused for update and delete. Del is
  // left out of the last case, because its condition 1=1 would cover the one row that the end of
  // the test still expects.
  const Case cases[] = {
      {"empty condition", "{Table}", "  ", {{u"Upd", -7}, {u"Del", -8}}, empty.c_str()},
      {"failing field", "{Table}", "Id = {Missing}", {{u"Upd", -7}, {u"Del", -8}, {u"Sel", -2}},
       "The field {Missing} gives no value: the statement is refused"},
      {"bad table", "{Who}", "1=1", {{u"Ins", -6}, {u"Upd", -7}, {u"Del", -8}, {u"Sel", -2}},
       "The name '1 OR 1=1' is not a valid table or column name"},
      {"bad column", "{Table}", "1=1", {{u"Ins", -6}, {u"Upd", -7}, {u"Sel", -2}},
       "The name 'Name;' is not a valid table or column name"},
  };
  // Set before the start, so the table name "{Who}" evaluates to a text with blanks and "=", which
  // the name check turns down.
  SetText(u"Who", "1 OR 1=1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XdbSheetSpec spec;
    spec.table = c.table;
    spec.condition = c.condition;
    if (std::string(c.name) == "bad column") spec.rows = {{"Id", "Id"}, {"Name", "Name;"}};
    Sheet(1, spec);
    Start();
    for (const auto& [trigger, code] : c.results) {
      // Read before each trigger, because the handshake tag flips and does not count: only a
      // comparison with the value just before shows that this message was reported.
      const int handshake = Int(u"Handshake");
      EXPECT_EQ(Fire(trigger), code) << Utf16ToUtf8(trigger);
      EXPECT_EQ(Text(u"Error"), c.error) << Utf16ToUtf8(trigger);
      EXPECT_NE(Int(u"Handshake"), handshake) << "the handshake toggles after a failure too";
    }
    task_->Finish();
    task_.reset();
  }
  // The row is as it was inserted, so none of the refused statements reached the table.
  EXPECT_EQ(Rows("SELECT Id, Qty, Name FROM " + table_), std::vector<std::string>{"1|0.0|a"});
}

// 1025 is one above the limit of 1024. The entries are counted as they stand, though all of them
// name the same column, and the condition is filled in so that the update is not refused for an
// empty one.
TEST_F(XdbTransferTest, TooManyColumnsAreRefused) {
  XdbSheetSpec spec;
  spec.condition = "1=1";
  spec.rows.assign(1025, {"Id", "Id"});
  Sheet(1, spec);
  Start();
  const std::string text = "The number of columns specified (1025) exceeds the maximum supported (1024)";
  EXPECT_EQ(Fire(u"Ins"), kXdbInsertFailed);
  EXPECT_EQ(Text(u"Error"), text);
  EXPECT_EQ(Fire(u"Upd"), kXdbUpdateFailed);
  EXPECT_EQ(Text(u"Error"), text);
}

// NoSuchColumn is a well-formed name, so it passes the name check and fails in the database. That
// kind of failure closes the connection, and the next message opens it again by itself and has the
// name delimiters set again.
TEST_F(XdbTransferTest, AFailedStatementClosesTheConnectionAndTheNextMessageReconnects) {
  XdbSheetSpec spec;
  spec.condition = "1=1";
  spec.rows = {{"Id", "NoSuchColumn"}};
  Sheet(1, spec);
  CXdbTask& task = Start();
  EXPECT_EQ(Fire(u"Con"), kXdbDone);
  EXPECT_EQ(Text(u"Error"), "");
  EXPECT_EQ(task.Sheet(0).delimiters.columnPrefix, u"\"");
  const int handshake = Int(u"Handshake");
  EXPECT_EQ(Fire(u"Upd"), kXdbUpdateFailed);
  EXPECT_NE(Text(u"Error").find("NoSuchColumn"), std::string::npos) << Text(u"Error");
  EXPECT_EQ(task.Sheet(0).connection.GetHandle(), 0u);
  // The handshake alternates between 0 and 1: starting from 0, the failed update makes it 1 and
  // the connect that follows brings it back to 0.
  EXPECT_EQ(Int(u"Handshake"), handshake == 0 ? 1 : 0);
  EXPECT_EQ(Fire(u"Con"), kXdbDone);
  EXPECT_NE(task.Sheet(0).connection.GetHandle(), 0u);
  EXPECT_EQ(task.Sheet(0).delimiters.tablePrefix, u"\"");
  EXPECT_EQ(task.Sheet(0).delimiters.columnSuffix, u"\"");
  EXPECT_EQ(Int(u"Handshake"), handshake);
}

// The host is an absolute path to a folder that does not exist, which PostgreSQL's client library
// takes as a socket folder, so the attempt fails without any network.
TEST_F(XdbTransferTest, ADeadServerReportsTheLibrarysText) {
  ConnectionSheet("plant", "[Connection]\nProvider=PostgreSQL\nDatabase=postgres\nConnectTimeout=2\nHost=" +
                               (projectFolder() / "no-server").string() + "\n");
  Sheet(1, XdbSheetSpec());
  test::CapturedLog log;
  Start();
  EXPECT_EQ(Fire(u"Con"), kXdbNoConnection);
  const std::string error = Text(u"Error");
  EXPECT_FALSE(error.empty());
  EXPECT_NE(error, "Connection to database could not be open.");
  // The start of the error text is enough to show that tag and log carry the same message.
  EXPECT_TRUE(log.Contains(Utf8ToUtf16(error.substr(0, 20))));
  EXPECT_EQ(Fire(u"Ins"), kXdbNoConnection) << "the task goes on";
}

// Category12 is the number in kXdbTraceCategory. No select has run, so next is traced with 3, the
// code for no cursor; a result other than 0 is traced too.
TEST_F(XdbTransferTest, EachHandledMessageIsTracedUnderItsCategory) {
  ASSERT_EQ(APCorvaneSetStr(u"LogDebug", u"Category12", u"1"), 1);
  XdbSheetSpec spec;
  spec.condition = "1=1";
  Sheet(1, spec);
  Start();
  Fire(u"Ins");
  Fire(u"Nxt");
  EXPECT_TRUE(LogHas("XDB: DB001 insert -> 0"));
  EXPECT_TRUE(LogHas("XDB: DB001 next -> 3"));
}

// The file of an embedded database removed, renamed or replaced while the task holds it open:
// the next insert sees that the path no longer leads to the open file, logs it, opens the path
// again and puts its row there, where it can be read, instead of into the file that is gone.
TEST_F(XdbTransferTest, AFileRemovedRenamedOrReplacedUnderTheTaskIsOpenedAgain) {
  const std::filesystem::path file = projectFolder() / "plant.sqlite";
  const std::filesystem::path moved = projectFolder() / "moved.sqlite";
  const std::filesystem::path script = projectFolder() / "plant.sql";
  const std::string create = "CREATE TABLE " + table_ + " (id INTEGER, qty DOUBLE PRECISION, name TEXT, stamp TIMESTAMP)";
  WriteFileText(script, create + ";");
  // When the path is opened again after a removal or rename, the database there is new and empty;
  // the script gives it the table that the second insert needs.
  ConnectionSheet("plant", SqliteSheet() + "InitScript=" + script.string() + "\r\n");
  // The ids in the file at `path`, read through a connection of its own.
  const auto idsIn = [&](const std::filesystem::path& path, const std::string& setUp = {}) {
    // The sheet "other" is rewritten on each call and has no InitScript, so this connection does
    // not create the table unless setUp does.
    ConnectionSheet("other", "[Connection]\r\nProvider=SQLite\r\nDatabase=" + path.string() + "\r\n");
    CDbConnectionSettings settings;
    const std::u16string sheet = Wide(configFolder() / "other.xdc");
    EXPECT_TRUE(CDbConnection::ConfigLoad(&settings, sheet.c_str(), nullptr, 0));
    CDbConnection connection;
    EXPECT_TRUE(connection.Open(settings));
    if (!setUp.empty()) {
      EXPECT_GE(connection.Execute(Utf8ToUtf16(setUp).c_str(), nullptr, 0), 0) << setUp;
    }
    std::vector<std::string> ids;
    CDbCursor cursor;
    const std::u16string select = Utf8ToUtf16("SELECT id FROM " + table_ + " ORDER BY id");
    // Without a cursor the list comes back empty, which the callers compare like any other result.
    if (!cursor.OpenSQL(&connection, select.c_str(), 0)) return ids;
    for (std::int32_t row = 0; row < cursor.GetRowCount(); ++row) {
      cursor.MoveTo(row);
      CDbValue value;
      cursor.GetRow(&value, 1);
      ids.push_back(std::to_string(value.GetInt()));
    }
    return ids;
  };
  // Row 1 goes in before the change and row 2 after it, so the path should never show 1: it went
  // away with the old file. In the replaced case 99 is the row the new file brought along.
  const struct {
    const char* name;
    std::function<void()> change;
    const char* logged;
    std::vector<std::string> atThePath;
  } cases[] = {
      {"removed", [&] { std::filesystem::remove(file); }, "was removed or renamed", {"2"}},
      {"renamed", [&] { std::filesystem::rename(file, moved); }, "was removed or renamed", {"2"}},
      {"replaced",
       [&] {
         // The replacement is completed under the other name, each call using a connection of its
         // own, and is then renamed over the open file in one step.
         idsIn(moved, create);
         idsIn(moved, "INSERT INTO " + table_ + " (id) VALUES (99)");
         std::filesystem::rename(moved, file);
       },
       "was replaced by another file", {"2", "99"}},
  };
  XdbSheetSpec spec;
  spec.rows = {{"Id", "id"}};
  Sheet(1, spec);
  // The fixture's own db_ is let go before the rounds delete and replace the database file; from
  // here on rows are read through idsIn.
  db_.reset();
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // SQLite may keep "-wal" and "-shm" files beside a database, and those of an earlier round
    // must not meet a new file. Removing a file that is not there is no error.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(file.string() + suffix);
      std::filesystem::remove(moved.string() + suffix);
    }
    Start();
    SetInt(u"Id", 1);
    // This insert makes the task hold the file open, without which the change below would go
    // unnoticed.
    ASSERT_EQ(Fire(u"Ins"), kXdbDone) << Text(u"Error");
    each.change();
    // Captured only from here, so the expected line has to come from the second insert.
    test::CapturedLog log;
    SetInt(u"Id", 2);
    EXPECT_EQ(Fire(u"Ins"), kXdbDone) << Text(u"Error");
    EXPECT_TRUE(log.Contains(Utf8ToUtf16(each.logged))) << Utf16ToUtf8(log.Text());
    // The task ends before the files are read, so its connection no longer holds them.
    task_->Finish();
    task_.reset();
    EXPECT_EQ(idsIn(file), each.atThePath);
    // The renamed file kept what was written before the rename, and nothing after.
    if (std::string_view(each.name) == "renamed") {
      EXPECT_EQ(idsIn(moved), std::vector<std::string>{"1"});
    }
  }
}

// The statements of the task on each database.
class XdbDatabaseTest : public XdbTaskTest, public ::testing::WithParamInterface<DbProvider> {
 protected:
  // The PostgreSQL sheet replaces "plant" before CreateOrders, so that the table is made on the
  // server the task will use. A missing installation skips the test, but a server that is
  // installed and does not start fails it.
  void SetUp() override {
    XdbTaskTest::SetUp();
    if (GetParam() == DbProvider::Postgres) {
      test::PgTestCluster::Outcome outcome;
      test::PgTestCluster* pg = test::PgTestCluster::Shared(outcome);
      if (outcome == test::PgTestCluster::Outcome::NotInstalled) GTEST_SKIP() << test::kPgNotInstalled;
      ASSERT_NE(pg, nullptr) << "the PostgreSQL test server did not start";
      ConnectionSheet("plant", "[Connection]\nProvider=PostgreSQL\nDatabase=postgres\nHost=" + pg->folder() +
                                   "\nUser=zorvik\n");
    }
    CreateOrders();
  }
};

TEST_P(XdbDatabaseTest, InsertUpdateDeleteAndSelect) {
  XdbSheetSpec spec;
  // One field stands alone and the other inside a quoted text with more characters after it: with
  // Who "c" the second half has to compare name with "c x".
  spec.condition = "id = {Line} OR name = '{Who} x'";
  spec.rows = {{"Id", "id"}, {"Qty", "qty"}, {"Name", "name"}, {"Stamp", "stamp.ts"}};
  Sheet(1, spec);
  Start();
  const struct {
    int id;
    double qty;
    const char* name;
  } rows[] = {{1, 0.5, "a x"}, {2, 1e+20, "b x"}, {3, 1e-20, "c x"}};
  SetText(u"Stamp", "02/29/2024 13:04:05");
  for (const auto& row : rows) {
    SetInt(u"Id", row.id);
    SetReal(u"Qty", row.qty);
    SetText(u"Name", row.name);
    ASSERT_EQ(Fire(u"Ins"), kXdbDone) << Text(u"Error");
  }
  // Row 2 by its id, row 3 by its name.
  SetInt(u"Line", 2);
  SetText(u"Who", "c");
  SetInt(u"Id", 20);
  SetReal(u"Qty", 7);
  SetText(u"Name", "changed");
  ASSERT_EQ(Fire(u"Upd"), kXdbDone) << Text(u"Error");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM " + table_ + " WHERE name = 'changed'"), std::vector<std::string>{"2"});
  SetInt(u"Line", 20);
  SetText(u"Who", "a");
  ASSERT_EQ(Fire(u"Del"), kXdbDone) << Text(u"Error");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM " + table_), std::vector<std::string>{"0"});

  SetInt(u"Id", 5);
  SetReal(u"Qty", 1e-20);
  SetText(u"Name", "n x");
  ASSERT_EQ(Fire(u"Ins"), kXdbDone) << Text(u"Error");
  SetInt(u"Line", 5);
  // Quantity and stamp are overwritten after the insert, so the values checked below can only come
  // from the select. Who still holds "a", and "a x" matches nothing now, so the one row is found
  // by its id.
  SetReal(u"Qty", 0);
  SetText(u"Stamp", "");
  ASSERT_EQ(Fire(u"Sel"), kXdbDone) << Text(u"Error");
  EXPECT_EQ(Real(u"Qty"), 1e-20);
  EXPECT_EQ(Text(u"Stamp"), "02/29/2024 13:04:05");
  EXPECT_EQ(Int(u"RowCount"), 1);
}

INSTANTIATE_TEST_SUITE_P(Providers, XdbDatabaseTest, ::testing::Values(DbProvider::Sqlite, DbProvider::Postgres),
                         [](const ::testing::TestParamInfo<DbProvider>& info) {
                           // Names the two runs by their database in the test output instead of by
                           // an index.
                           return info.param == DbProvider::Sqlite ? "SQLite" : "PostgreSQL";
                         });

}  // namespace
}  // namespace zorvik
