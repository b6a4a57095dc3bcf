// Reads per second of one client against the node-opcua peer, over a channel signed and
// encrypted with Basic256Sha256 and over SecurityPolicy None, the floor, on the same server.
// items_per_second of SignAndEncrypt over None is the share of the read rate the security
// keeps (goal: at least 0.5). Without node or the peer's packages both runs are skipped.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "opc/ua/ua_client.h"
#include "opc/ua/ua_test_peer.h"

namespace {

using namespace zorvik::opcua;
namespace peer_testing = zorvik::opcua::testing;

constexpr int kWarmUpReads = 3000;

class NoListener : public UaClientListener {
  void OnConnectionStatus(bool, StatusCode) override {}
  void OnDataChange(std::uint32_t, std::uint32_t, const DataValue&) override {}
  void OnEvent(std::uint32_t, std::uint32_t, const std::vector<Variant>&) override {}
};

peer_testing::TestPeer* Peer() {
  static const auto peer = [] {
    auto started = std::make_unique<peer_testing::TestPeer>(std::string(ZORVIK_TESTDATA_DIR) +
                                                            "/peer_space_secured.json");
    if (!peer_testing::TestPeer::Available() || !started->Start()) started.reset();
    return started;
  }();
  return peer.get();
}

void BM_Reads(benchmark::State& state, const char* policy, MessageSecurityMode mode) {
  peer_testing::TestPeer* peer = Peer();
  if (peer == nullptr) {
    state.SkipWithError(peer_testing::kPeerMissing);
    return;
  }
  const std::filesystem::path pki = std::filesystem::temp_directory_path() / "zorvik-opcua-security-bench-pki";
  UaClientSettings settings;
  settings.endpointUrl = peer->Url();
  settings.callTimeout = std::chrono::seconds(20);
  settings.security.policy = policy;
  settings.security.mode = mode;
  settings.security.pkiFolder = pki;
  settings.security.trustOnFirstUse = true;
  NoListener listener;
  UaClient client(settings, &listener);
  NodeId level;
  if (client.Connect() != kGood || client.ResolveNodeId("nsu=urn:zorvik:test:plant;s=Level", level) != kGood) {
    state.SkipWithError("no connection to the peer");
    return;
  }
  ReadValueId read;
  read.nodeId = level;
  // The peer's JIT warms up first, so that neither run pays for it.
  for (int i = 0; i < kWarmUpReads; ++i) {
    std::vector<DataValue> values;
    client.Read({read}, values);
  }
  for (auto _ : state) {
    std::vector<DataValue> values;
    if (client.Read({read}, values) != kGood) {
      state.SkipWithError("a read failed");
      break;
    }
    benchmark::DoNotOptimize(values);
  }
  state.SetItemsProcessed(state.iterations());
  client.Disconnect();
  std::filesystem::remove_all(pki);
}

BENCHMARK_CAPTURE(BM_Reads, None, "None", MessageSecurityMode::None)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Reads, Basic256Sha256_SignAndEncrypt, "Basic256Sha256", MessageSecurityMode::SignAndEncrypt)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
