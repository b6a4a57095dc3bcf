// Remote grid data (command 'G'). BM_RemoteGrid streams a 100,000-line text file to a
// loopback client through the real server task and its worker; its floor is the same source's
// Open/Query/MoveNext/GetRecordText loop over the same file in the same run. It prints
// "of_direct": the records/s the client receives as a share of the loop's (goal: at least 0.5).
#include <benchmark/benchmark.h>

#include <memory>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bench_project.h"
#include "remote_bench_server.h"
#include "datasources/grid_data_source_text_file.h"
#include "platform/corelib/corelib_settings.h"
#include "remote/remote_services.h"
#include "tcp/loopback/loopback_client.h"
#include "tcp/tcp_server_task.h"
#include "util/text_tokenizer.h"
#include "util/wide_text.h"

namespace {

using namespace zorvik;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 100000;
constexpr char16_t kSettings[] = u"lines.txt\t0\t0\t1\t0\t0\t\r\t0";

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

bench::BenchProject& Shared() {
  static bench::BenchProject project(u"Level Real\n");
  return project;
}

void WriteLines() {
  std::ofstream file(Shared().root / "project" / "lines.txt", std::ios::binary);
  for (int i = 0; i < kLines; ++i) file << i << ",Tank " << i % 97 << ",12.5,OK\r\n";
}

// The records of one pass of the source itself.
std::size_t DirectPass() {
  CGridDataSourceTextFile source;
  CTextTokenizer tokens;
  source.ReadSettingsText(kSettings, tokens);
  source.SetSeparatorChar(0x00FF);
  std::vector<char16_t> record(65537);
  std::size_t count = 0;
  if (!source.Open() || !source.Query(u"") || !source.MoveFirst()) return 0;
  do {
    benchmark::DoNotOptimize(source.GetRecordText(record.data(), 65536));
    ++count;
  } while (source.MoveNext());
  return count;
}

void BM_RemoteGrid(benchmark::State& state) {
  Shared();
  WriteLines();
  // Stopped before the floor runs, so that its cycle takes no time from it.
  auto server = std::make_unique<bench::RemoteBenchServer>();
  if (!server->Started()) {
    state.SkipWithError("the server did not start");
    return;
  }
  test::LoopbackClient client;
  if (!server->Connect(client, '1')) {
    state.SkipWithError("the client was not served");
    return;
  }
  const std::string request = "P1\t0\t0\t0\t4\tA\t10\tB\t10\tC\t10\tD\t10\t" + Utf16ToUtf8(kSettings) + "\t\r";
  std::size_t records = 0;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    client.SendFrame('G', request);
    while (std::optional<test::LoopbackFrame> frame = client.ReadFrame()) {
      if (frame->command != 'G' || frame->payload.size() < 2) continue;
      if (frame->payload[1] == 'L') {
        const std::string text(frame->payload.begin(), frame->payload.end());
        const std::size_t count = text.find('\t') + 1;
        records += std::stoul(text.substr(count));
      }
      if (frame->payload[1] == 'E') break;
    }
  }
  const double remoteSeconds = Seconds(start);
  client.Close();
  server.reset();
  std::size_t direct = 0;
  const Clock::time_point floorStart = Clock::now();
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) direct += DirectPass();
  const double floorSeconds = Seconds(floorStart);
  if (records != direct) state.SkipWithError("the client did not get every record");
  state.SetItemsProcessed(static_cast<std::int64_t>(records));
  if (remoteSeconds > 0 && floorSeconds > 0) state.counters["of_direct"] = floorSeconds / remoteSeconds;
}
BENCHMARK(BM_RemoteGrid)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
