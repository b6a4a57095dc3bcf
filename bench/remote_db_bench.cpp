// Rows read through command 'B' by a loopback client (an RPC client, whose frames the server
// reads as they come) from the real server task: "CO" with a page of 1000 rows, then "CF" pages
// of 1000 rows, eight on their way at a time, to the end of a 100,000-row SQLite table, and
// "CC". Its floor, in the same iterations: CDbCursor reading the same rows in process (open,
// then each row fetched as values). Prints rows per second and "of_in_process", the remote
// rate as a share of the floor's (goal: at least 0.5), for the whole read; and the steady state
// apart, "pages_of_in_process": the "CF" pages of the open cursor against the in-process rows
// read after the open. Both opens run the same query and load every row; the remote one also
// opens its connection afresh, as "CO" does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <optional>

#include "bench_project.h"
#include "datasources/db_library.h"
#include "platform/corelib/corelib_settings.h"
#include "tcp/loopback/db_requests.h"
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
    // The whole table in one cursor.
    APSetStr(u"TCP", u"MaxCursorRows", Utf8ToUtf16(std::to_string(kRows)).c_str());
    std::filesystem::create_directories(project.root / "project" / "Config");
    std::ofstream(project.root / "project" / "Config" / "bench.xdc")
        << "[Connection]\r\nProvider=SQLite\r\nDatabase=" << table.file.string() << "\r\n";
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// Seconds of a whole read and of its rows after the open.
struct ReadTimes {
  double whole = 0;
  double afterOpen = 0;
};

// Every row through the wire, with kInFlight "CF" requests on their way at a time (the client
// knows from "CO" where each page starts); the number of rows that came.
std::int64_t ReadRemotely(test::LoopbackClient& client, ReadTimes& times) {
  const Clock::time_point start = Clock::now();
  const std::optional<test::DbReply> opened = test::AskDb(client, test::Co(u"bench", {}, kPage, kSelect));
  if (!opened || opened->result != 0) return 0;
  const Clock::time_point pagesStart = Clock::now();
  std::int64_t rows = opened->lastRow + 1;
  std::int32_t next = opened->lastRow + 1;
  int waiting = 0;
  // Page after page into the same reply, as a client reading a cursor through keeps its rows.
  test::DbReply page;
  while (next < opened->rowCount || waiting > 0) {
    if (next < opened->rowCount && waiting < kInFlight) {
      if (!client.SendFrame('B', test::Cf(opened->connection, opened->cursor, next, kPage).Payload())) return 0;
      next += kPage;
      ++waiting;
      continue;
    }
    const std::optional<test::LoopbackFrame> frame = client.ReadFrame();
    if (!frame || !test::ReadDbReply(frame->payload, u"CF", page) || page.result != 0) return 0;
    rows += page.lastRow - page.firstRow + 1;
    --waiting;
  }
  times.afterOpen += Seconds(pagesStart);
  test::AskDb(client, test::Cc(opened->connection, opened->cursor));
  times.whole += Seconds(start);
  return rows;
}

std::int64_t ReadInProcess(CDbConnection& connection, ReadTimes& times) {
  const Clock::time_point start = Clock::now();
  std::int64_t rows = 0;
  {
    CDbValue row[3];
    CDbCursor cursor;
    if (!cursor.OpenSQL(&connection, kSelect, 0)) return 0;
    const Clock::time_point rowsStart = Clock::now();
    do {
      if (!cursor.GetRow(row, 3)) break;
      benchmark::DoNotOptimize(row);
      ++rows;
    } while (cursor.MoveNext());
    times.afterOpen += Seconds(rowsStart);
  }
  times.whole += Seconds(start);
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
  ReadTimes warmUp;
  ReadInProcess(connection, warmUp);
  ReadRemotely(client, warmUp);
  ReadTimes remote;
  ReadTimes floor;
  for (auto _ : state) {
    if (ReadRemotely(client, remote) != kRows) state.SkipWithError("a page did not come");
    if (ReadInProcess(connection, floor) != kRows) state.SkipWithError("the floor did not read every row");
  }
  const double iterations = static_cast<double>(state.iterations());
  if (remote.afterOpen > 0 && floor.afterOpen > 0) {
    state.counters["remote_rows_per_s"] = iterations * kRows / remote.whole;
    state.counters["floor_rows_per_s"] = iterations * kRows / floor.whole;
    state.counters["of_in_process"] = floor.whole / remote.whole;
    state.counters["pages_of_in_process"] = floor.afterOpen / remote.afterOpen;
  }
  client.Close();
}
BENCHMARK(BM_RemoteDbPages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zorvik
