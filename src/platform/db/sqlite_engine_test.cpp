// The embedded engine's file under the run-time: removed, renamed or replaced while open.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/db_engine.h"
#include "testing/captured_log.h"
#include "testing/test_files.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<DbEngine> Engine(const fs::path& file) {
  DbConnectionConfig config;
  config.database = Utf8ToUtf16(file.string());
  return MakeSqliteEngine(config);
}

void Execute(DbEngine& engine, std::u16string_view sql) {
  std::int64_t rows = 0;
  ASSERT_TRUE(engine.Execute(sql, {}, rows)) << Utf16ToUtf8(sql) << ": " << Utf16ToUtf8(engine.LastError());
}

// The ids of table t in a file, read through an engine of its own.
std::vector<std::int32_t> Ids(const fs::path& file) {
  std::unique_ptr<DbEngine> engine = Engine(file);
  std::vector<std::int32_t> ids;
  DbRowSet rows;
  if (!engine->Open() || !engine->Query(u"SELECT id FROM t ORDER BY id", {}, 0, rows)) return ids;
  for (const CDbValue& cell : rows.cells) ids.push_back(cell.GetInt());
  return ids;
}

// The check before each statement sees that the path no longer leads to the open file: it
// says so in the log and closes, and the next open writes where the rows can be read again.
TEST(SqliteEngineTest, AFileRemovedRenamedOrReplacedWhileOpenIsSeenByTheCheck) {
  test::TempFolder folder;
  const fs::path file = folder.path() / "plant.sqlite";
  const fs::path moved = folder.path() / "moved.sqlite";
  const struct {
    const char* name;
    std::function<void()> change;
    const char16_t* logged;
    std::vector<std::int32_t> atThePath;
  } cases[] = {
      {"removed", [&] { fs::remove(file); }, u"was removed or renamed", {}},
      {"renamed", [&] { fs::rename(file, moved); }, u"was removed or renamed", {}},
      {"replaced",
       [&] {
         std::unique_ptr<DbEngine> other = Engine(moved);
         ASSERT_TRUE(other->Open());
         Execute(*other, u"CREATE TABLE t (id INTEGER)");
         Execute(*other, u"INSERT INTO t (id) VALUES (99)");
         other.reset();
         fs::rename(moved, file);
       },
       u"was replaced by another file", {99}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& path : {file, moved})
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
    std::unique_ptr<DbEngine> engine = Engine(file);
    ASSERT_TRUE(engine->Open());
    Execute(*engine, u"CREATE TABLE t (id INTEGER)");
    Execute(*engine, u"INSERT INTO t (id) VALUES (1)");
    EXPECT_TRUE(engine->CheckConnected());
    c.change();
    test::CapturedLog log;
    EXPECT_FALSE(engine->CheckConnected());
    EXPECT_FALSE(engine->IsOpen()) << "closed, so that nothing more goes into the lost file";
    EXPECT_TRUE(log.Contains(c.logged)) << Utf16ToUtf8(log.Text());
    EXPECT_NE(engine->LastError().find(Utf8ToUtf16(file.string())), std::u16string::npos);
    ASSERT_TRUE(engine->Open());
    EXPECT_TRUE(engine->CheckConnected());
    if (c.atThePath.empty()) Execute(*engine, u"CREATE TABLE t (id INTEGER)");
    Execute(*engine, u"INSERT INTO t (id) VALUES (2)");
    engine.reset();
    std::vector<std::int32_t> expected = c.atThePath;
    expected.insert(expected.begin(), 2);
    EXPECT_EQ(Ids(file), expected);
    // The renamed file keeps what was written before the rename, and nothing after.
    if (std::string(c.name) == "renamed") {
      EXPECT_EQ(Ids(moved), std::vector<std::int32_t>{1});
    }
  }
}

}  // namespace
}  // namespace zorvik
