// A table of its own on the engine under test (a SQLite file or the shared PostgreSQL test
// server), and the gateway connection record that names it; the table is dropped at the end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "datasources/gateway_bindings.h"
#include "platform/db/db_engine.h"
#include "testing/pg_test_cluster.h"
#include "util/wide_text.h"

namespace zorvik::test {

// Sources bind the gateway when they are made: the module is installed before any test runs,
// as start-up installs it before any source exists.
inline const bool g_gatewayInstalled = (RegisterGatewayModule(), true);

class GatewayTestTable {
 public:
  enum class Outcome { Made, NoServer, Failed };

  ~GatewayTestTable() {
    if (m_engine) Run(u"DROP TABLE IF EXISTS " + m_name);
  }

  // `columns`: the CREATE TABLE column list.
  Outcome Make(DbProvider provider, const std::filesystem::path& folder, GatewayConnectionRecord& record,
               std::u16string_view columns) {
    static std::atomic<int> counter{0};
    DbConnectionConfig config;
    config.provider = provider;
    if (provider == DbProvider::Postgres) {
      PgTestCluster::Outcome outcome;
      PgTestCluster* pg = PgTestCluster::Shared(outcome);
      if (outcome == PgTestCluster::Outcome::NotInstalled) return Outcome::NoServer;
      if (!pg) return Outcome::Failed;
      config.database = u"postgres";
      config.user = u"zorvik";
      config.host = Utf8ToUtf16(pg->folder());
      config.port = 5432;
      record.text1 = u"PostgreSQL";
    } else {
      config.database = Utf8ToUtf16((folder / "gateway.db").string());
      record.text1 = u"SQLite";
    }
    record.text2 = config.database;
    record.text3 = config.user;
    record.text4 = config.host;
    m_name = Utf8ToUtf16("gw_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    record.tableName = m_name;
    m_engine = provider == DbProvider::Sqlite ? MakeSqliteEngine(config) : MakePostgresEngine(config);
    if (!m_engine->Open()) return Outcome::Failed;
    Run(u"CREATE TABLE " + m_name + u" (" + std::u16string(columns) + u")");
    return Outcome::Made;
  }

  void Run(const std::u16string& sql) {
    std::int64_t rows = 0;
    ASSERT_TRUE(m_engine->Execute(sql, {}, rows)) << Utf16ToUtf8(m_engine->LastError());
  }
  // The first cell of a query, as the gateway shows it.
  std::u16string FirstCell(const std::u16string& sql) {
    DbRowSet rows;
    if (!m_engine->Query(sql, {}, 1, rows) || rows.cells.empty()) return u"(none)";
    const CDbValue& cell = rows.cells.front();
    switch (cell.GetKind()) {
      case DbValueKind::Time: return FormatDbTime(cell.GetFileTime());
      case DbValueKind::String: return std::u16string(cell.GetTextView());
      case DbValueKind::Null: return u"NULL";
      default: return FormatWide(u"%d", cell.GetInt());
    }
  }
  const std::u16string& name() const { return m_name; }

 private:
  std::unique_ptr<DbEngine> m_engine;
  std::u16string m_name;
};

}  // namespace zorvik::test
