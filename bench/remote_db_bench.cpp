// Rows read through command 'B' by a loopback client (an RPC client, whose frames the server
// reads as they come) from the real server task: "CO" with a page of 1000 rows, then "CF" pages
// of 1000 rows, eight on their way at a time, to the end of a 100,000-row SQLite table, and
// "CC". Its floor, in the same iterations: CDbCursor reading the same rows in process (open,
// then each row fetched as values). Prints rows per second and "of_in_process", the remote
// rate as a share of the floor's (goal: at least 0.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <optional>

#include "bench_project.h"
#include "datasources/db_library.h"
#include "remote/remote_db_test_support.h"
#include "remote_bench_server.h"
#include "sqlite_bench_table.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kRows = bench::kTableRows;
constexpr std::int32_t kPage = 1000;
constexpr int kInFlight = 8;
constexpr char16_t kSelect[] = u"SELECT id, v, s FROM rows";

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

struct Fixture {
  bench::BenchProject project{u"Level Real\n"};
  bench::SqliteBenchTable table{"rows"};

  Fixture() {
    RegisterVnDbModule();
    std::filesystem::create_directories(project.root / "project" / "Config");
    std::ofstream(project.root / "project" / "Config" / "bench.xdc")
        << "[Connection]\r\nProvider=SQLite\r\nDatabase=" << table.file.string() << "\r\n";
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// Every row through the wire, with kInFlight "CF" requests on their way at a time (the client
// knows from "CO" where each page starts); the number of rows that came.
std::int64_t ReadRemotely(test::LoopbackClient& client) {
  const std::optional<test::DbReply> opened = test::AskDb(client, test::Co(u"bench", {}, kPage, kSelect));
  if (!opened || opened->result != 0) return 0;
  std::int64_t rows = opened->lastRow + 1;
  std::int32_t next = opened->lastRow + 1;
  int waiting = 0;
  while (next < opened->rowCount || waiting > 0) {
    if (next < opened->rowCount && waiting < kInFlight) {
      if (!client.SendFrame('B', test::Cf(opened->connection, opened->cursor, next, kPage).Payload())) return 0;
      next += kPage;
      ++waiting;
      continue;
    }
    const std::optional<test::LoopbackFrame> frame = client.ReadFrame();
    const std::optional<test::DbReply> page = frame ? test::ParseDbReply(frame->payload, u"CF") : std::nullopt;
    if (!page || page->result != 0) return 0;
    rows += page->lastRow - page->firstRow + 1;
    --waiting;
  }
  test::AskDb(client, test::Cc(opened->connection, opened->cursor));
  return rows;
}

std::int64_t ReadInProcess(CDbConnection& connection) {
  CDbValue row[3];
  CDbCursor cursor;
  if (!cursor.OpenSQL(&connection, kSelect, 0)) return 0;
  std::int64_t rows = 0;
  do {
    if (!cursor.GetRow(row, 3)) break;
    benchmark::DoNotOptimize(row);
    ++rows;
  } while (cursor.MoveNext());
  return rows;
}

void BM_RemoteDbPages(benchmark::State& state) {
  Fixture& fixture = Shared();
  bench::RemoteBenchServer server;
  test::LoopbackClient client;
  CDbConnectionSettings settings;
  settings.text1 = u"SQLite";
  settings.text2 = Utf8ToUtf16(fixture.table.file.string());
  CDbConnection connection;
  if (!server.Started() || !server.Connect(client, '4') || !connection.Open(settings)) {
    state.SkipWithError("the server, its client or the floor's connection did not come up");
    return;
  }
  // Warm-up: the file's pages into the cache, the first cursor's memory mapped.
  ReadInProcess(connection);
  ReadRemotely(client);
  double remoteSeconds = 0;
  double floorSeconds = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    if (ReadRemotely(client) != kRows) state.SkipWithError("a page did not come");
    remoteSeconds += Seconds(start);
    start = Clock::now();
    if (ReadInProcess(connection) != kRows) state.SkipWithError("the floor did not read every row");
    floorSeconds += Seconds(start);
  }
  const double iterations = static_cast<double>(state.iterations());
  if (remoteSeconds > 0 && floorSeconds > 0) {
    state.counters["remote_rows_per_s"] = iterations * kRows / remoteSeconds;
    state.counters["floor_rows_per_s"] = iterations * kRows / floorSeconds;
    state.counters["of_in_process"] = floorSeconds / remoteSeconds;
  }
  client.Close();
}
BENCHMARK(BM_RemoteDbPages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zorvik
