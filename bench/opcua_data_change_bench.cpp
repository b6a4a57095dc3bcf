// Data changes of 10,000 subscribed variables written into their tags by the OPC UA client
// task, against the node-opcua peer changing them all in rounds. Beside it, the floor: the
// same count of direct tag writes with quality and time stamp, in the same process. Both are
// timed as process CPU, so cpu_ns_per_change over the floor's is what the channel, decoding
// and the task's data path cost per value; the delivered rate is bounded by the peer.
// Without node or the peer's packages the data-change run is skipped with a message.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench_project.h"
#include "opc/ua/ua_client_task.h"
#include "opc/ua/ua_test_peer.h"
#include "platform/corelib/corelib.h"
#include "util/file_time.h"

namespace {

using namespace zorvik;
using namespace zorvik::opcua;
namespace peer_testing = zorvik::opcua::testing;

constexpr int kVariables = 10000;
// Longer than the group's sampling interval (500 ms), so that every round is delivered.
constexpr int kRoundMs = 600;

std::u16string BulkTags() {
  std::u16string tags;
  for (int i = 0; i < kVariables; ++i) tags += u"B" + Utf8ToUtf16(std::to_string(i)) + u" Real\n";
  return tags;
}

TagAddressKey BulkKey(int i) {
  TagAddressKey key;
  DBGetVar(key, u"B" + Utf8ToUtf16(std::to_string(i)));
  return key;
}

// One subscribed group of every bulk variable, on the connection "Bench".
void WriteProject(const std::filesystem::path& project, const std::string& url) {
  const std::filesystem::path config = project / "Config";
  std::filesystem::create_directories(config);
  std::ofstream(config / "Bench.UaConnection")
      << "[UaConnection]\r\nEndpointUrl=" << url << "\r\nCallTimeout=20000\r\nMinReconnectInterval=1\r\nCommandQueue=40000\r\n";
  std::ofstream sheet(config / "UaCl001.ua", std::ios::binary);
  const std::string header = "SSTTEESEVTTTTTVEVTTTTTRTIRRERE";
  sheet << "bench\r\nUaCl\r\n0\r\n" << kVariables << "\r\n";
  for (std::size_t field = 1; field < header.size(); ++field) {
    const char* value = field == 1 ? "Bench" : field == 4 ? "100" : field == 7 || field == 15 ? "1" : "";
    sheet << header[field] << value << "\r\n";
  }
  sheet << "\f";
  for (int i = 0; i < kVariables; ++i)
    sheet << "TB" << i << "\tSnsu=urn:zorvik:test:plant;s=Bulk." << i << "\tR0\tF0\tF0\tS\r\n";
}

struct PeerRun {
  bench::BenchProject project{BulkTags()};
  peer_testing::TestPeer peer;
  std::unique_ptr<COpcUaClientTask> task;
  bool started = false;

  PeerRun() : peer(SpaceFile()) {
    if (!peer_testing::TestPeer::Available() || !peer.Start()) return;
    WriteProject(project.root / "project", peer.Url());
    InstallOpcUaLibrary();
    task = std::make_unique<COpcUaClientTask>();
    started = task->StartTask(false) && task->OnThreadStart() && peer.Command("bulk " + std::to_string(kRoundMs));
  }
  ~PeerRun() {
    if (task == nullptr) return;
    peer.Command("bulk 0");
    task->OnThreadEnd();
    task->Finish();
  }
  std::string SpaceFile() const {
    const std::filesystem::path file = project.root / "space.json";
    std::ofstream(file) << R"({"namespace": "urn:zorvik:test:plant", "bulk": {"folder": "Bulk", "count": )"
                        << kVariables << "}}";
    return file.string();
  }
  // The round that the first and the last variable have both reached.
  int Round(const TagAddressKey& first, const TagAddressKey& last) {
    task->TaskMain();
    return std::min(CVReadInt(first), CVReadInt(last));
  }
};

void BM_UaDataChangesIntoTags(benchmark::State& state) {
  if (!peer_testing::TestPeer::Available()) {
    state.SkipWithError(peer_testing::kPeerMissing);
    return;
  }
  PeerRun run;
  if (!run.started) {
    state.SkipWithError("the peer or the task did not start");
    return;
  }
  const TagAddressKey first = BulkKey(0);
  const TagAddressKey last = BulkKey(kVariables - 1);
  // The subscription stands once a first round has arrived.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (run.Round(first, last) < 1) {
    if (std::chrono::steady_clock::now() > giveUp) {
      state.SkipWithError("no data change arrived within a minute");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::int64_t changes = 0;
  int round = run.Round(first, last);
  for (auto _ : state) {
    int now = round;
    while ((now = run.Round(first, last)) <= round) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    changes += static_cast<std::int64_t>(now - round) * kVariables;
    round = now;
  }
  state.SetItemsProcessed(changes);
  state.counters["changes_per_iteration"] =
      benchmark::Counter(static_cast<double>(changes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UaDataChangesIntoTags)->MeasureProcessCPUTime()->UseRealTime()->Iterations(8)->Unit(benchmark::kMillisecond);

// The floor: one direct write per variable, with quality and time stamp, as a data change ends.
void BM_DirectTagWritesFloor(benchmark::State& state) {
  bench::BenchProject project(BulkTags());
  std::vector<TagAddressKey> keys;
  for (int i = 0; i < kVariables; ++i) keys.push_back(BulkKey(i));
  const int writer = CVTaskInit(u"WRITER", 0, 0);
  double value = 0;
  for (auto _ : state) {
    value += 1;
    const FileTime now = GetSystemTimeAsFileTime();
    for (const TagAddressKey& key : keys) CVWriteDoubleEx(key, value, 192, now, writer);
  }
  state.SetItemsProcessed(state.iterations() * kVariables);
}
BENCHMARK(BM_DirectTagWritesFloor)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
