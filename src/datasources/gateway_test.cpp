/*
 * Drives the database gateway through its bindings, from filter text to criteria list to query and
 * rows. A shared fixture makes one table and opens one handle on it, and its tests run on SQLite
 * and again on PostgreSQL, or are skipped where no server is found. Each query replaces the
 * handle's current rows, so position, update and read calls refer to the query made last. Tests
 * that remove the library or swap its exports run in a process of their own, because a binding,
 * once made, stays for the whole process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "datasources/gateway_bindings.h"
#include "datasources/gateway_test_table.h"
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

// A column's position here is its number in criteria, sort entries, update lists and rows: 2 is
// level throughout. Both arrays and kColumnCount must change together.
const char16_t* const kColumns[] = {u"id", u"name", u"level", u"ts"};
const std::int32_t kKinds[] = {kGatewayInt, kGatewayText, kGatewayDouble, kGatewayTime};
constexpr std::int32_t kColumnCount = 4;

// One table on the engine under test, reached through the gateway's bindings.
class GatewayTest : public ::testing::TestWithParam<DbProvider> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::g_gatewayInstalled);
    const auto outcome = table_.Make(GetParam(), folder_.path(), settings_.records[0],
                                     u"id INTEGER, name TEXT, level DOUBLE PRECISION, ts TIMESTAMP");
    if (outcome == test::GatewayTestTable::Outcome::NoServer) GTEST_SKIP() << test::kPgNotInstalled;
    ASSERT_EQ(outcome, test::GatewayTestTable::Outcome::Made);
  }
  // Runs even when SetUp skipped or failed, with handle_ still 0, and closes the handle before
  // table_ is destroyed.
  void TearDown() override {
    if (handle_) VnADOClose(handle_);
  }
  void Run(const std::u16string& sql) { table_.Run(sql); }
  // Times in the form this system writes them: SQLite compares the stored texts.
  void Fill() {
    // Every column but id has a null somewhere: name in row 3, level in row 4, ts in rows 2 and 5.
    // Pump_1 and PumpX1 differ only in the character that SQL's LIKE would take as a wildcard.
    Run(u"INSERT INTO " + table_.name() +
        u" (id, name, level, ts) VALUES (1, 'Tank A', 10.5, '2024-03-01 10:00:00.0000000'), (2, 'Tank B', 20, NULL), "
        u"(3, NULL, 30.25, '2024-03-02 10:00:00.0000000'), (4, 'Pump_1', NULL, '2024-03-03 00:00:00.0000000'), "
        u"(5, 'PumpX1', 50, NULL)");
  }
  GatewayHandle Open() {
    handle_ = VnADOOpenEx(&settings_, u"", kColumnCount, kColumns, kKinds, 1);
    return handle_;
  }
  // The ids that a filter selects, in id order; nullopt when the filter or query fails.
  std::optional<std::vector<int>> Select(std::u16string_view filter) {
    // Leaves its own query current on the handle, so a test can follow Select with VnADOGetAt on
    // the rows it found.
    GatewayCriteriaList criteria;
    const std::u16string text(filter);
    const std::int32_t count = VnADOGenerateCriterias(text.c_str(), kColumnCount, kColumns, kKinds, &criteria);
    if (count < 0) return std::nullopt;
    const GatewaySortEntry sort{0, 1};
    const std::int32_t found = VnADOQuery(handle_, count, criteria.GetData(), 1, &sort, 0, 1);
    if (found < 0) return std::nullopt;
    std::vector<int> ids;
    GatewayValue row[kColumnCount + 1];
    while (VnADONext(handle_, row)) ids.push_back(row[0].integer);
    EXPECT_EQ(static_cast<std::int32_t>(ids.size()), found);
    return ids;
  }

  test::TempFolder folder_;
  GatewayConnectionSettings settings_;
  test::GatewayTestTable table_;
  GatewayHandle handle_ = 0;
};

TEST_P(GatewayTest, FiltersSelectWhatTheyMeanOnAFile) {
  Fill();
  ASSERT_NE(Open(), 0u);
  // A null level or name fails ordinary comparisons, so row 4 is absent from level > 20 and row 3
  // from NOT LIKE. An empty text asks for null itself: level = '' gives row 4. AND binds tighter
  // than OR, so id = 1 OR id = 3 AND level > 100 keeps only row 1, row 3 having 30.25. The doubled
  // quotes of the last filter make one long literal that no name equals.
  const struct {
    const char16_t* filter;
    std::vector<int> ids;
  } cases[] = {
      {u"", {1, 2, 3, 4, 5}},
      {u"id = 2", {2}},
      {u"id <> 2", {1, 3, 4, 5}},
      {u"level < 20", {1}},
      {u"level <= 20", {1, 2}},
      {u"level > 20", {3, 5}},
      {u"level >= 20", {2, 3, 5}},
      {u"20 < level", {3, 5}},
      {u"name LIKE 'Tank*'", {1, 2}},
      {u"name NOT LIKE 'Tank*'", {4, 5}},
      {u"name LIKE 'Pump_1'", {4}},
      {u"name LIKE '*1'", {4, 5}},
      {u"id = 1 OR id = 3 AND level > 100", {1}},
      {u"(id = 1 OR id = 3) AND level > 20", {3}},
      {u"id > 1 AND (name LIKE 'P*' OR level = 30.25)", {3, 4, 5}},
      {u"level = ''", {4}},
      {u"level <> ''", {1, 2, 3, 5}},
      {u"ts = ''", {2, 5}},
      {u"ts >= '2024-03-02 00:00:00'", {3, 4}},
      {u"name = 'x'' OR ''1''=''1'", {}},
  };
  for (const auto& entry : cases) {
    const std::optional<std::vector<int>> ids = Select(entry.filter);
    ASSERT_TRUE(ids) << Utf16ToUtf8(entry.filter);
    EXPECT_EQ(*ids, entry.ids) << Utf16ToUtf8(entry.filter);
  }
}

TEST_P(GatewayTest, FiltersTheGatewayCannotReadFail) {
  Fill();
  ASSERT_NE(Open(), 0u);
  test::CapturedLog log;
  // Each fails for its own reason: '1' is no column, arithmetic is not allowed, nosuch is unknown,
  // abc is no number, and id alone is no comparison.
  for (const char16_t* filter : {u"name = 'x' OR '1'='1'", u"level + 1 > 2", u"nosuch = 1", u"id = 'abc'", u"id"}) {
    GatewayCriteriaList criteria;
    EXPECT_LT(VnADOGenerateCriterias(filter, kColumnCount, kColumns, kKinds, &criteria), 0) << Utf16ToUtf8(filter);
  }
  EXPECT_TRUE(log.Contains(u"cannot be used"));
  // A value that holds SQL is bound, never read as SQL.
  GatewayCriterion criterion;
  VnADOSetCriteria(&criterion, kGatewayEqual);
  criterion.column = 1;
  VnADOSetString(&criterion.value, u"x' OR '1'='1");
  // 0 rows, not -1: the query ran and no name equals that text. Read as SQL, the OR would have
  // matched all five.
  EXPECT_EQ(VnADOQuery(handle_, 1, &criterion, 0, nullptr, 0, 1), 0);
  // Criteria out of form are refused, not pasted together.
  GatewayCriterion two[2];
  VnADOSetDoubleCriteria(&two[0], 2, kGatewayGreater, 1);
  VnADOSetDoubleCriteria(&two[1], 2, kGatewayLess, 100);
  EXPECT_EQ(VnADOQuery(handle_, 2, two, 0, nullptr, 0, 1), -1);
  // Passed alone, so that only column 9, beyond the four opened, can be the cause.
  VnADOSetDoubleCriteria(&two[1], 9, kGatewayLess, 100);
  EXPECT_EQ(VnADOQuery(handle_, 1, &two[1], 0, nullptr, 0, 1), -1);
}

TEST_P(GatewayTest, BadTablesAndNamesAreRefused) {
  test::CapturedLog log;
  settings_.records[0].tableName = u"orders\"; DROP TABLE x; --";
  EXPECT_EQ(Open(), 0u);
  EXPECT_TRUE(log.Contains(u"refused"));
  // A well-formed name gets past the name check that stopped the first one and fails later, hence
  // the other message.
  settings_.records[0].tableName = u"no_such_table";
  EXPECT_EQ(Open(), 0u);
  EXPECT_TRUE(log.Has({u"no_such_table", u"cannot be opened"}));
  settings_.records[0].tableName = table_.name();
  const char16_t* const badColumns[] = {u"id", u"name\"", u"level", u"ts"};
  EXPECT_EQ(VnADOOpenEx(&settings_, u"", kColumnCount, badColumns, kKinds, 1), 0u);
}

TEST_P(GatewayTest, PagesWalkAMillionRowsOneThousandTwentyFourAtATime) {
  // 2500 rows stand for any number: three pages.
  Run(u"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2500) INSERT INTO " + table_.name() +
      u" (id, level) SELECT x, x * 0.5 FROM c");
  ASSERT_NE(Open(), 0u);
  const GatewaySortEntry descending{0, 0};
  // Limit 0 means no limit here; with 1024 rows a page the last page holds 452.
  ASSERT_EQ(VnADOQuery(handle_, 0, nullptr, 1, &descending, 0, 1), 2500);
  EXPECT_EQ(VnADOGetCurrentPos(handle_), -1);
  GatewayValue row[kColumnCount + 1];
  int walked = 0;
  // One above the highest id, so the first row must be 2500 and each next one exactly 1 lower; a
  // row lost or repeated between pages stops the walk.
  int previous = 2501;
  while (VnADONext(handle_, row)) {
    ASSERT_EQ(row[0].integer, previous - 1);
    previous = row[0].integer;
    ++walked;
  }
  EXPECT_EQ(walked, 2500);
  // Positions count from 0 in sort order: 2500 - 2100 = 400, and its level is half that. The read
  // also moves the current position.
  ASSERT_TRUE(VnADOGetAt(handle_, row, 2100));
  EXPECT_EQ(row[0].integer, 400);
  EXPECT_EQ(VnADOGetDouble(&row[2]), 200.0);
  EXPECT_EQ(VnADOGetCurrentPos(handle_), 2100);
  EXPECT_TRUE(VnADOMoveTo(handle_, 5));
  // The last position is 2499; the refused move leaves the position at 5.
  EXPECT_FALSE(VnADOMoveTo(handle_, 2500));
  EXPECT_EQ(VnADOGetCurrentPos(handle_), 5);
  EXPECT_EQ(VnADOQuery(handle_, 0, nullptr, 1, &descending, 10, 1), 10);
  // The gateway builds no statistic rows: asked to decimate, it says it does not and keeps
  // handing out every sample, so that its caller aggregates them.
  ASSERT_EQ(VnADOQuery(handle_, 0, nullptr, 1, &descending, 0, 1), 2500);
  EXPECT_EQ(VnADOSetDecimation(handle_, 1000), 0);
  int shown = 0;
  while (VnADONext(handle_, row)) ++shown;
  EXPECT_EQ(shown, 2500);

  // Unsorted, a walk onward reads each next page after the last identity held; the filter's
  // OR must stay within its own parentheses there.
  GatewayCriteriaList criteria;
  const std::int32_t count = VnADOGenerateCriterias(u"id < 100 OR id > 1000", kColumnCount, kColumns, kKinds, &criteria);
  ASSERT_EQ(count, 3);
  // 99 ids below 100 and 1500 above 1000.
  ASSERT_EQ(VnADOQuery(handle_, count, criteria.GetData(), 0, nullptr, 0, 1), 1599);
  // Bridges the gap in the ids: position 98 is id 99, position 99 is id 1001 and position 1598 is
  // id 2500.
  const auto idAt = [](int position) { return position < 99 ? position + 1 : 1001 + position - 99; };
  for (int position = 0; VnADONext(handle_, row); ++position) {
    ASSERT_EQ(row[0].integer, idAt(position)) << position;
    walked = position + 1;
  }
  EXPECT_EQ(walked, 1599);
  // A jump back reads its page by position, and the walk from there goes on by key.
  ASSERT_TRUE(VnADOGetAt(handle_, row, 1000));
  for (int position = 1001; position < 1100; ++position) {
    ASSERT_TRUE(VnADONext(handle_, row));
    ASSERT_EQ(row[0].integer, idAt(position)) << position;
  }
}

TEST_P(GatewayTest, AddUpdateByIdentityAndDeleteWithNulls) {
  Fill();
  ASSERT_NE(Open(), 0u);
  GatewayValue added[kColumnCount];
  VnADOSetInt(&added[0], 6);
  VnADOSetString(&added[1], u"it's \"new\"");
  VnADOSetNull(&added[2]);
  FileTime time;
  // The third field is the weekday, so this is 4 March 2024, 08:30.
  ASSERT_TRUE(SystemTimeToFileTime(SystemTime{2024, 3, 0, 4, 8, 30, 0, 0}, time));
  VnADOSetTS(&added[3], &time);
  ASSERT_TRUE(VnADOAdd(handle_, added));
  ASSERT_EQ(Select(u"id = 6"), std::vector<int>{6});

  // Sorted by level, the third row is id 3; its update finds it by identity, not position.
  GatewayCriterion positive;
  // Leaves out row 4 and the added row 6, whose levels are null, so four of the six remain.
  VnADOSetDoubleCriteria(&positive, 2, kGatewayGreater, 0);
  const GatewaySortEntry byLevel{2, 1};
  ASSERT_EQ(VnADOQuery(handle_, 1, &positive, 1, &byLevel, 0, 1), 4);
  GatewayValue row[kColumnCount + 1];
  ASSERT_TRUE(VnADOGetAt(handle_, row, 2));
  ASSERT_EQ(row[0].integer, 3);
  GatewayValue name;
  VnADOSetString(&name, u"renamed");
  const std::int32_t nameColumn = 1;
  ASSERT_TRUE(VnADOUpdateCurrent(handle_, 1, &nameColumn, &name));
  // Reads the same result set again, so the change must show without a new query; the Select after
  // it asks the table.
  ASSERT_TRUE(VnADOGetAt(handle_, row, 2));
  EXPECT_EQ(row[0].integer, 3);
  EXPECT_EQ(row[1].text.view(), u"renamed");
  EXPECT_EQ(Select(u"name = 'renamed'"), std::vector<int>{3});

  // Row 4 has a NULL level: equality with null matches it.
  ASSERT_EQ(Select(u"id = 4"), std::vector<int>{4});
  ASSERT_TRUE(VnADOGetAt(handle_, row, 0));
  // Builds one equality for each column, joined by AND: seven items for four columns. Elements are
  // reached through back() because a growing vector may move them.
  std::vector<GatewayCriterion> criteria;
  for (std::int32_t column = 0; column < kColumnCount; ++column) {
    if (column) {
      criteria.emplace_back();
      VnADOSetCriteria(&criteria.back(), kGatewayAnd);
    }
    criteria.emplace_back();
    criteria.back().column = column;
    criteria.back().op = kGatewayEqual;
    criteria.back().value.CopyFrom(row[column]);
  }
  EXPECT_TRUE(row[2].IsNull());
  EXPECT_EQ(VnADODelete(handle_, static_cast<std::int32_t>(criteria.size()), criteria.data()), 1);
  EXPECT_EQ(Select(u"id = 4"), std::vector<int>{});
  EXPECT_EQ(Select(u""), (std::vector<int>{1, 2, 3, 5, 6}));
  // Without criteria the call is refused, so an empty list cannot empty the table.
  EXPECT_EQ(VnADODelete(handle_, 0, nullptr), -1);
}

TEST_P(GatewayTest, ValuesReadAsTheirColumnsKinds) {
  Fill();
  ASSERT_NE(Open(), 0u);
  ASSERT_EQ(Select(u"id = 1"), std::vector<int>{1});
  GatewayValue row[kColumnCount + 1];
  ASSERT_TRUE(VnADOGetAt(handle_, row, 0));
  EXPECT_EQ(row[0].kind, kGatewayInt);
  EXPECT_EQ(row[2].kind, kGatewayDouble);
  EXPECT_EQ(row[3].kind, kGatewayTime);
  FileTime time;
  VnADOGetTS(&row[3], &time);
  EXPECT_EQ(FormatDbTime(time), u"2024-03-01 10:00:00.0000000");
  CWideStringHolder<64> text;
  EXPECT_EQ(std::u16string(VnADOGetStringProperty(&row[2], &text)), u"10.5");
  EXPECT_EQ(std::u16string(VnADOGetStringProperty(&row[1], &text)), u"Tank A");
  char16_t cut[5];
  EXPECT_EQ(std::u16string(VnADOGetString(&row[1], cut, 5)), u"Tank");
}

INSTANTIATE_TEST_SUITE_P(Engines, GatewayTest, ::testing::Values(DbProvider::Sqlite, DbProvider::Postgres),
                         [](const auto& info) {
                           return std::string(info.param == DbProvider::Sqlite ? "SQLite" : "PostgreSQL");
                         });

TEST(GatewayDefaultsTest, TheProjectFileGivesBothRecords) {
  ASSERT_TRUE(test::g_gatewayInstalled);
  test::TempFolder folder;
  test::WriteFileText(folder / "plant.app",
                      "[Database]\r\nProvider=PostgreSQL\r\nDatabase=plant\r\nHost=db1\r\nPort=5433\r\nUser=scada\r\n"
                      "Table=Samples\r\n[Database2]\r\nProvider=SQLite\r\nDatabase=notes.db\r\nTable=Notes\r\n");
  GatewayConnectionSettings settings;
  EXPECT_EQ(VnADOLoadDefaultsEx(&settings, Utf8ToUtf16((folder / "plant.app").string()).c_str()), 1);
  EXPECT_EQ(settings.records[0].text1.view(), u"PostgreSQL");
  EXPECT_EQ(settings.records[0].text2.view(), u"plant");
  EXPECT_EQ(settings.records[0].text3.view(), u"scada");
  EXPECT_EQ(settings.records[0].text4.view(), u"db1");
  EXPECT_EQ(settings.records[0].numberA, 5433);
  EXPECT_EQ(settings.records[0].tableName.view(), u"Samples");
  EXPECT_EQ(settings.records[1].text2.view(), u"notes.db");
  EXPECT_EQ(settings.records[1].tableName.view(), u"Notes");
  // The second section has no Port, which leaves numberA at 0.
  EXPECT_EQ(settings.records[1].numberA, 0);
}

// --- Without the library, and binding by name, each in a process of its own -------------------

TEST(GatewayPeer, WithoutTheLibrary) {
  if (!test::IsPeer()) GTEST_SKIP() << "runs only as the peer of another test";
  // Has to come before any gateway call, since the first look-up loads the library and its outcome
  // is kept for the process.
  UnregisterBuiltinModule(u"VantorADO.dll");
  GatewayConnectionSettings settings;
  settings.records[0].tableName = u"t";
  EXPECT_EQ(VnADOOpenEx(&settings, u"", kColumnCount, kColumns, kKinds, 1), 0u);
  EXPECT_EQ(VnADODelete(1, 0, nullptr), -1);
  GatewayValue value;
  VnADOSetInt(&value, 5);
  EXPECT_EQ(value.kind, kGatewayNull);
  // Set to another kind first, so that the fallback is seen to write null and not merely to leave
  // it. The time 77, the equal criterion and the stale text below serve the same end.
  value.kind = kGatewayInt;
  VnADOSetString(&value, u"x");
  EXPECT_EQ(value.kind, kGatewayNull);
  FileTime time{77};
  EXPECT_EQ(VnADOGetTS(&value, &time)->ticks, 0u);
  GatewayCriterion criterion;
  criterion.op = kGatewayEqual;
  VnADOSetTSCriteria(&criterion, 0, kGatewayLess, &time);
  EXPECT_EQ(criterion.op, kGatewayInvalid);
  CWideStringHolder<64> text(u"stale");
  EXPECT_EQ(std::u16string(VnADOGetStringProperty(&value, &text)), u"");
  // A query falls back to 0, an empty result, while VnADODelete and VnADOXHQuery answer -1.
  EXPECT_EQ(VnADOQuery(1, 0, nullptr, 0, nullptr, 0, 1), 0);
  EXPECT_EQ(VnADOGetDouble(&value), 0.0);
  GatewayDatabaseConfig config;
  EXPECT_EQ(VnADOLoadDBConfigEx(&config, u"TREND001.trd"), 0);
  std::int32_t status = 0;
  EXPECT_EQ(VnADOOpenFromConfig(u"TREND001.trd", u"", kColumnCount, kColumns, kKinds, 1, &status, 4), 0u);
  EXPECT_EQ(VnADOLoadXHConfig(nullptr, u"TREND001.trd"), 0);
  EXPECT_EQ(VnADOXHOpen(1, nullptr, u"", kColumnCount, kColumns, kKinds), 0u);
  EXPECT_EQ(VnADOXHQuery(1, FileTime{1}, FileTime{2}), -1);
  // A library that appears later is not used.
  RegisterGatewayModule();
  EXPECT_EQ(VnADOOpenEx(&settings, u"", kColumnCount, kColumns, kKinds, 1), 0u);
}

std::atomic<int> g_keepCalls{0};
// Adds keep itself, so it counts calls only while keep is 1.
void CountKeepCalls(std::int32_t keep) { g_keepCalls += keep; }
std::int32_t LongNamedExport() { return 42; }
std::atomic<int> g_historianQueries{0};
std::int32_t CountHistorianQueries(GatewayHandle, FileTime start, FileTime end) {
  ++g_historianQueries;
  return static_cast<std::int32_t>(end.ticks - start.ticks);
}

TEST(GatewayPeer, ResolveOnlyBindsWithoutCallingAndNamesAreCut) {
  if (!test::IsPeer()) GTEST_SKIP() << "runs only as the peer of another test";
  ModuleEntries entries = GatewayModuleEntries(nullptr);
  entries["VnADOKeepGatewayOpen"] = reinterpret_cast<void*>(&CountKeepCalls);
  // Exactly as long as the limit: any longer name that starts with it is cut down to it and finds
  // this entry.
  const std::string longName(kMaxGatewayExportName, 'L');
  entries[longName] = reinterpret_cast<void*>(&LongNamedExport);
  entries["VnADOXHQuery"] = reinterpret_cast<void*>(&CountHistorianQueries);
  RegisterBuiltinModule(u"VantorADO.dll", entries);
  ResolveGatewayBindings();
  KeepGatewayOpen(1, 1);
  EXPECT_EQ(g_keepCalls.load(), 0);
  KeepGatewayOpen(1, 0);
  EXPECT_EQ(g_keepCalls.load(), 1);
  // Even after binding, the flag stops the call and gives -1; without it the same arguments give
  // 17 - 10 = 7.
  EXPECT_EQ(VnADOXHQuery(1, FileTime{10}, FileTime{17}, true), -1);
  EXPECT_EQ(g_historianQueries.load(), 0);
  EXPECT_EQ(VnADOXHQuery(1, FileTime{10}, FileTime{17}), 7);
  EXPECT_EQ(g_historianQueries.load(), 1);
  EXPECT_EQ(GetGatewayProc((longName + "beyond the cut").c_str(), nullptr), reinterpret_cast<void*>(&LongNamedExport));
  int fallback = 0;
  EXPECT_EQ(GetGatewayProc("VnADONoSuchExport", &fallback), &fallback);
}

TEST(GatewayConcurrencyTest, WithoutTheLibraryEveryBindingFallsBack) {
  // The name must match the peer's suite and test exactly; run directly, that test skips itself.
  EXPECT_EQ(test::RunPeer("GatewayPeer.WithoutTheLibrary", {}), 0);
}

TEST(GatewayConcurrencyTest, ResolveOnlyBindsWithoutCallingAndNamesAreCut) {
  EXPECT_EQ(test::RunPeer("GatewayPeer.ResolveOnlyBindsWithoutCallingAndNamesAreCut", {}), 0);
}

}  // namespace
}  // namespace zorvik
