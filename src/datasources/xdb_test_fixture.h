// Tests of the XDB task: a project with the tags of a worksheet, XDB worksheets and connection
// sheets written by the tests, and the task started on the test's thread, whose cycle the test
// runs after each trigger.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/core_test_support.h"
#include "datasources/xdb_task.h"
#include "platform/corelib/corelib.h"
#include "platform/db/db_engine.h"
#include "platform/db/vndb_module.h"
#include "testing/pg_test_cluster.h"
#include "util/wide_text.h"

namespace zorvik {

// One tag per line as "name type". The names of the status and trigger tags must agree with those
// written by XdbSheetSpec::Text, because a worksheet refers to its tags by name.
inline constexpr char kXdbTestTags[] =
    "Status Integer\r\nHandshake Integer\r\nError String\r\nIns Integer\r\nUpd Integer\r\nDel Integer\r\n"
    "Sel Integer\r\nNxt Integer\r\nPrv Integer\r\nCls Integer\r\nCon Integer\r\nCurrentRow Integer\r\n"
    "RowCount Integer\r\nT1036 Integer\r\nT1037 Integer\r\nLine Integer\r\nWho String\r\nTable String\r\n"
    "Id Integer\r\nQty Real\r\nName String\r\nStamp String\r\nFlag Boolean\r\n";

// One XDB worksheet.
struct XdbSheetSpec {
  // Names the connection sheet without its extension: "plant" is the "plant.xdc" that SetUp
  // writes.
  std::string connection = "plant";
  // With 0 the task builds the query from table, condition and rows; with another value it runs
  // the text in select, and the sheet cannot write rows.
  int type = 0;
  // Refers to the Table tag, which SetUp fills with the test's own table name.
  std::string table = "{Table}";
  std::string condition;
  std::string select;
  // Pairs of a tag and the database column it is transferred to and from.
  std::vector<std::pair<std::string, std::string>> rows = {{"Id", "id"}, {"Qty", "qty"}, {"Name", "name"}};

  std::string Text() const {
    std::string text = "XDB test\r\nDB\r\n0\r\n" + std::to_string(rows.size()) + "\r\n";
    // The lines carry no names, so a field is known by its position alone and the order must stay.
    const std::string fields[] = {"S" + connection, "TStatus", "THandshake", "I" + std::to_string(type),
                                  "S" + table, "S" + condition, "S" + select, "TIns", "TUpd", "TDel", "TSel",
                                  "TNxt", "TPrv", "TCls", "TCon", "TCurrentRow", "TRowCount", "TT1036", "TT1037",
                                  "TError"};
    for (const std::string& field : fields) text += field + "\r\n";
    text += "\f";
    if (rows.empty()) text += "\r\n";
    for (const auto& [tag, column] : rows) text += "T" + tag + "\tS" + column + "\r\n";
    return text;
  }
};

// A table name of this process and test alone: the PostgreSQL server is shared by parallel tests.
inline std::string XdbUniqueTable() {
  // The process id keeps parallel processes apart and the counter the calls within one: process
  // 4321 gets xt_4321_0, then xt_4321_1.
  static std::atomic<int> counter{0};
  return "xt_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

// A test writes its sheets, calls Start, then changes tags and calls Fire for each action. Db, Sql
// and Rows look at the same database over a second connection, so results are checked
// independently of the task.
class XdbTaskTest : public CoreTaskTest {
 protected:
  void SetUp() override {
    CoreTaskTest::SetUp();
    RegisterVnDbModule();
    std::filesystem::create_directories(configFolder());
    WriteFileText(projectFolder() / "Database" / "tagl.txt", kXdbTestTags);
    // The tags must be loaded before SetText below, since Key looks them up by name.
    ASSERT_TRUE(library_.LoadTagList(projectFolder() / "Database" / "tagl.txt"));
    table_ = XdbUniqueTable();
    SetText(u"Table", table_);
    // A test for another database writes "plant" again, before Start and before the first use of
    // Db.
    ConnectionSheet("plant", SqliteSheet());
  }
  // The task finishes first, so it is done with the table before the drop. The drop needs the
  // test's own connection and is left out when no test step opened it.
  void TearDown() override {
    if (task_ != nullptr) task_->Finish();
    task_.reset();
    if (db_ != nullptr) db_->Execute(Utf8ToUtf16("DROP TABLE IF EXISTS " + table_).c_str(), nullptr, 0);
    db_.reset();
    CoreTaskTest::TearDown();
  }

  std::string SqliteSheet() const {
    return "[Connection]\r\nProvider=SQLite\r\nDatabase=" + (projectFolder() / "plant.sqlite").string() + "\r\n";
  }
  void ConnectionSheet(const std::string& name, const std::string& text) {
    WriteFileText(configFolder() / (name + ".xdc"), text);
  }
  void Sheet(int number, const XdbSheetSpec& spec) {
    char name[32];
    std::snprintf(name, sizeof name, "DB%03d.xdb", number);
    WriteFileText(configFolder() / name, spec.Text());
  }
  // Sheets and connection sheets must be written before this call.
  CXdbTask& Start() {
    task_ = std::make_unique<CXdbTask>();
    EXPECT_TRUE(task_->StartTask(false));
    return *task_;
  }

  // The test's own connection to the database of "plant.xdc".
  CDbConnection& Db() {
    // Opened at the first use, so the connection sheet that counts is the one on disk at that
    // moment.
    if (db_ == nullptr) {
      db_ = std::make_unique<CDbConnection>();
      CDbConnectionSettings settings;
      const std::u16string path = Wide(configFolder() / "plant.xdc");
      EXPECT_TRUE(CDbConnection::ConfigLoad(&settings, path.c_str(), nullptr, 0));
      EXPECT_TRUE(db_->Open(settings));
    }
    return *db_;
  }
  void Sql(const std::string& sql) {
    const std::u16string text = Utf8ToUtf16(sql);
    // Execute returns a negative number on failure; 0 affected rows is a success.
    ASSERT_GE(Db().Execute(text.c_str(), nullptr, 0), 0) << sql;
  }
  // Every row of a query, its values as texts ("NULL" for Null), joined by '|'.
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> rows;
    CDbCursor cursor;
    const std::u16string text = Utf8ToUtf16(sql);
    // A query that fails marks the test as failed and returns no rows; ASSERT macros cannot be
    // used in a function that returns a value.
    if (!cursor.OpenSQL(&Db(), text.c_str(), 0)) {
      ADD_FAILURE() << sql;
      return rows;
    }
    const std::int32_t columns = cursor.GetColumnCount();
    for (std::int32_t row = 0; row < cursor.GetRowCount(); ++row) {
      cursor.MoveTo(row);
      std::vector<CDbValue> values(static_cast<std::size_t>(columns));
      cursor.GetRow(values.data(), columns);
      std::string line;
      for (const CDbValue& value : values) {
        char16_t cell[kXdbTextSize];
        DbValueToText(value, cell);
        if (!line.empty()) line += "|";
        line += value.GetKind() == DbValueKind::Null ? "NULL" : Utf16ToUtf8(cell);
      }
      rows.push_back(line);
    }
    return rows;
  }
  void CreateOrders() {
    Sql("CREATE TABLE " + table_ + " (id INTEGER, qty DOUBLE PRECISION, name TEXT, stamp TIMESTAMP)");
  }

  // An unknown name fails the test here, which shows a misspelt tag at once.
  static TagAddressKey Key(std::u16string_view name) {
    TagAddressKey key;
    EXPECT_NE(DBGetVar(key, name), 0) << Utf16ToUtf8(name);
    return key;
  }
  static int Int(std::u16string_view name) { return CVReadInt(Key(name)); }
  static double Real(std::u16string_view name) {
    double value = 0;
    CVReadDouble(Key(name), value);
    return value;
  }
  static std::string Text(std::u16string_view name) {
    char16_t text[kXdbTextSize] = u"";
    CVReadString(Key(name), text, kXdbTextSize);
    return Utf16ToUtf8(text);
  }
  // The setters pass -1 where the task passes its own id.
  static void SetInt(std::u16string_view name, int value) { CVWriteInt(Key(name), value, -1); }
  static void SetReal(std::u16string_view name, double value) { CVWriteDouble(Key(name), value, -1); }
  static void SetText(std::u16string_view name, const std::string& value) {
    CVWriteString(Key(name), Utf8ToUtf16(value), -1);
  }
  // Changes a trigger tag and runs one cycle of the task; the status it reports.
  int Fire(std::u16string_view trigger) {
    // Adding one makes the value differ from the last one at each call, so the same trigger can be
    // fired repeatedly.
    SetInt(trigger, Int(trigger) + 1);
    task_->TaskMain();
    return Int(u"Status");
  }

  CoreLibrary library_;
  std::unique_ptr<CXdbTask> task_;
  std::unique_ptr<CDbConnection> db_;
  std::string table_;
};

}  // namespace zorvik
