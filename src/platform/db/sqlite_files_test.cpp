// Every SQLite file the run-time keeps, removed, renamed or replaced while it writes: the rows
// it reported written after the change are in the file at the path, with its tables made
// anew; what was written before went where the file went.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/corelib/alarm_event_engine.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/corelib_test_fixture.h"
#include "platform/corelib/history_engine.h"
#include "platform/db/db_engine.h"
#include "testing/captured_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// The integers of the first column of `sql` in a file, read by a connection of its own that
// knows nothing of the run-time's; nullopt when the file or the table is not there.
std::optional<std::vector<std::int64_t>> Read(const fs::path& file, const char* sql) {
  if (!fs::exists(file)) return std::nullopt;
  sqlite3* db = nullptr;
  std::optional<std::vector<std::int64_t>> values;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
      values.emplace();
      while (sqlite3_step(statement) == SQLITE_ROW) values->push_back(sqlite3_column_int64(statement, 0));
      sqlite3_finalize(statement);
    }
  }
  sqlite3_close_v2(db);
  return values;
}

// A database made outside the run-time, with `sql` run in it.
void MakeDatabase(const fs::path& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close_v2(db);
}

class SqliteFilesTest : public CoreLibProjectTest {
 protected:
  void SetUp() override {
    CoreLibProjectTest::SetUp();
    WriteFileText(projectFolder() / "Database" / "plant.sql", "CREATE TABLE t (id INTEGER);");
  }
  fs::path Database(const char* name) const { return projectFolder() / "Database" / name; }

  // One file of the run-time and the writers that keep it.
  struct Kind {
    const char* name;
    const char* file;
    const char* read;  // the ids written, in order
    const char* replacement;  // the file that takes its place: made outside, with these tables
    std::vector<std::int64_t> replacementRows;
    int connections;  // XDB only
  };

  // The writers of a kind for one case: `write` reports a row acknowledged.
  struct Writers {
    std::unique_ptr<CoreLibrary> library;
    std::vector<std::unique_ptr<DbEngine>> engines;
    std::function<bool(std::int64_t)> write;
  };

  // What the XDB connections last said, for a write that failed.
  static std::string LastErrors(const Writers& writers) {
    std::string text;
    for (const auto& engine : writers.engines) text += " " + Utf16ToUtf8(engine->LastError());
    return text;
  }

  Writers Start(const Kind& kind) {
    Writers writers;
    writers.library = std::make_unique<CoreLibrary>();
    writers.library->LoadTagList(ParseTagList(u"Level Real\n"));
    EXPECT_EQ(APSetStr(u"History", u"Format", u"1"), 1);
    EXPECT_EQ(APSetStr(u"History", u"EventLogger", u"1"), 1);
    const std::string name = kind.name;
    if (kind.connections > 0) {
      for (int i = 0; i < kind.connections; ++i) {
        DbConnectionConfig config;
        config.database = u"plant.sqlite";
        config.initScript = u"plant.sql";
        writers.engines.push_back(MakeSqliteEngine(config));
        EXPECT_TRUE(writers.engines.back()->Open()) << Utf16ToUtf8(writers.engines.back()->LastError());
      }
      // Rows go by turns through each connection to the file.
      writers.write = [&engines = writers.engines](std::int64_t id) {
        DbEngine& engine = *engines[static_cast<std::size_t>(id) % engines.size()];
        std::int64_t rows = 0;
        const bool written = engine.Execute(FormatWide(u"INSERT INTO t (id) VALUES (%lld)", static_cast<long long>(id)),
                                            {}, rows);
        return written && rows == 1;
      };
    } else if (name == "alarm history") {
      writers.write = [](std::int64_t id) {
        CAlarmRecord record;
        record.Value = static_cast<double>(id);
        return ALDBSaveItem(record) == 1;
      };
    } else if (name == "event history") {
      writers.write = [](std::int64_t id) {
        CEventRecord record;
        record.EventType = 6;
        record.EventTime = GetSystemTimeAsFileTime();
        record.Value = FormatWide(u"%lld", static_cast<long long>(id));
        return EVGenerateEvent(record) == 1;
      };
    } else {
      TagAddressKey level;
      EXPECT_NE(DBGetVar(level, u"Level"), 0);
      EXPECT_EQ(TRSetGroup(0, TrendGroupDescription{0, 1, 0, {level}}), 1);
      writers.write = [level](std::int64_t id) {
        CVWriteDouble(level, static_cast<double>(id), -1);
        return TRDBAdd(0) == 1;
      };
    }
    return writers;
  }
};

TEST_F(SqliteFilesTest, EveryAcknowledgedRowEndsInTheFileAtThePathWhateverWasDoneToIt) {
  const std::vector<Kind> kinds = {
      {"XDB, one connection", "plant.sqlite", "SELECT id FROM t ORDER BY rowid",
       "CREATE TABLE t (id INTEGER); INSERT INTO t VALUES (99);", {99}, 1},
      {"XDB, two connections", "plant.sqlite", "SELECT id FROM t ORDER BY rowid",
       "CREATE TABLE t (id INTEGER); INSERT INTO t VALUES (99);", {99}, 2},
      {"alarm history", "AlarmHistory.db", "SELECT CAST(Value AS INTEGER) FROM Alarms ORDER BY rowid",
       "CREATE TABLE other (x INTEGER);", {}, 0},
      {"event history", "EventHistory.db", "SELECT CAST(Value AS INTEGER) FROM Events ORDER BY rowid",
       "CREATE TABLE other (x INTEGER);", {}, 0},
      {"trend history", "TrendHistory.db", "SELECT CAST(Value AS INTEGER) FROM TrendSamples ORDER BY rowid",
       "CREATE TABLE other (x INTEGER);", {}, 0},
  };
  struct Action {
    const char* name;
    // Done to `file` while the writers hold it; `moved` is a free name beside it.
    std::function<void(const Kind&, const fs::path& file, const fs::path& moved)> change;
    const char16_t* logged;
    // Takes away what keeps the path from being written; none when nothing does.
    std::function<void(const fs::path& file)> clear;
  };
  const std::vector<Action> actions = {
      {"deleted with its log",
       [](const Kind&, const fs::path& file, const fs::path&) {
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
       },
       u"was removed or renamed", {}},
      {"renamed, its log left at the path",
       [](const Kind&, const fs::path& file, const fs::path& moved) { fs::rename(file, moved); },
       u"was removed or renamed", {}},
      {"replaced by another database",
       [](const Kind& kind, const fs::path& file, const fs::path& moved) {
         MakeDatabase(moved, kind.replacement);
         fs::rename(moved, file);
       },
       u"was replaced by another file", {}},
      {"renamed and replaced by a folder",
       [](const Kind&, const fs::path& file, const fs::path& moved) {
         fs::rename(file, moved);
         fs::create_directory(file);
       },
       u"was replaced by a folder", [](const fs::path& file) { fs::remove(file); }},
  };
  for (const Kind& kind : kinds) {
    for (const Action& action : actions) {
      SCOPED_TRACE(std::string(kind.name) + ", " + action.name);
      const fs::path file = Database(kind.file);
      const fs::path moved = Database("moved.db");
      for (const fs::path& path : {file, moved})
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
      std::vector<std::int64_t> after;
      if (std::string(action.name).starts_with("replaced")) after = kind.replacementRows;
      {
        Writers writers = Start(kind);
        for (std::int64_t id = 1; id <= 3; ++id) ASSERT_TRUE(writers.write(id)) << id << LastErrors(writers);
        action.change(kind, file, moved);
        test::CapturedLog log;
        if (action.clear) {
          // Nothing can be written at the path: the writer hears so, the log says where, and
          // the folder is left as it is.
          EXPECT_FALSE(writers.write(100)) << "reported written while a folder holds the path";
          EXPECT_TRUE(fs::is_directory(file));
          EXPECT_TRUE(log.Contains(u"cannot open the database file \"" + Utf8ToUtf16(file.string()) + u"\""))
              << Utf16ToUtf8(log.Text());
          action.clear(file);
        }
        for (std::int64_t id = 4; id <= 7; ++id) {
          EXPECT_TRUE(writers.write(id)) << id << " is not reported written" << LastErrors(writers);
          after.push_back(id);
        }
        std::size_t changes = 0;
        for (const std::u16string& line : log.Lines())
          changes += line.find(action.logged) != std::u16string::npos &&
                     line.find(Utf8ToUtf16(file.string())) != std::u16string::npos;
        EXPECT_EQ(changes, 1U) << "the change is logged once, whatever the number of connections:\n"
                               << Utf16ToUtf8(log.Text());
      }
      EXPECT_FALSE(fs::exists(file.string() + "-wal")) << "the log went into the file when the run-time let it go";
      EXPECT_EQ(Read(file, kind.read), after) << "every row reported written after the change, at the path";
      if (std::string(action.name).starts_with("renamed")) {
        EXPECT_EQ(Read(moved, kind.read), (std::vector<std::int64_t>{1, 2, 3})) << "what went before went with the file";
      }
    }
  }
}

}  // namespace
}  // namespace zorvik
