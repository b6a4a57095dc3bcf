// Remote core-library calls (command 'D'). BM_RemoteCall decodes, checks, dispatches and
// answers ids 100 (DBGetVar) and 105 (DBGetTagName) with no socket; its floors, BM_DirectGetVar
// and BM_DirectGetTagName, call the same functions directly. BM_RemoteCall also times its floor
// over as many calls in the same run and prints "times_direct", how many times slower the
// remote form is (goal: at most 5). BM_RemoteCallPipelined sends id 105 from 8 loopback
// clients, each with 64 requests in flight, through the real server task, and prints
// "of_decode_105": its calls/s as a share of BM_RemoteCall/105's, what the socket, the task
// cycle and the workers leave of it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_project.h"
#include "remote_bench_server.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_tags.h"
#include "remote/remote_call.h"
#include "remote/remote_call_test_support.h"
#include "remote/remote_services.h"
#include "tcp/loopback/loopback_client.h"
#include "tcp/tcp_server_task.h"
#include "util/wide_text.h"

namespace {

using namespace zorvik;

constexpr std::int32_t kLevel = 27;
constexpr int kClients = 8;
constexpr int kInFlight = 64;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Calls/s of BM_RemoteCall/105's last run, the yardstick of the pipelined figure.
double g_decode105Rate = 0;

bench::BenchProject& Shared() {
  static bench::BenchProject project(u"Level Real \"Tank level\"\nCount Integer\n");
  return project;
}

test::Bytes Request(std::int64_t id) {
  if (id == 100) return test::RemoteRequest(100).Out(10).Text(u"Level").Payload();
  return test::RemoteRequest(105).Int(kLevel).Out(0).Payload();
}

void BM_DirectGetVar(benchmark::State& state) {
  Shared();
  TagAddressKey key;
  for (auto _ : state) benchmark::DoNotOptimize(DBGetVar(key, u"Level"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectGetVar);

void BM_DirectGetTagName(benchmark::State& state) {
  Shared();
  char16_t name[1025];
  for (auto _ : state) benchmark::DoNotOptimize(DBGetTagName(kLevel, name, 1025));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectGetTagName);

void BM_RemoteCall(benchmark::State& state) {
  Shared();
  RemoteCallExecutor executor;
  const test::Bytes request = Request(state.range(0));
  std::size_t replyBytes = 0;
  const auto send = [&](std::span<const std::uint8_t> reply) { replyBytes += reply.size(); };
  const Clock::time_point start = Clock::now();
  for (auto _ : state) executor.Execute(request, {RemotePeer::Local, u"127.0.0.1"}, send);
  const double remoteSeconds = Seconds(start);
  benchmark::DoNotOptimize(replyBytes);
  state.SetItemsProcessed(state.iterations());
  // The floor over the same number of calls, so that both figures share the machine's load.
  TagAddressKey key;
  char16_t name[1025];
  const Clock::time_point floorStart = Clock::now();
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
    if (state.range(0) == 100) benchmark::DoNotOptimize(DBGetVar(key, u"Level"));
    else benchmark::DoNotOptimize(DBGetTagName(kLevel, name, 1025));
  }
  const double floorSeconds = Seconds(floorStart);
  if (floorSeconds > 0) state.counters["times_direct"] = remoteSeconds / floorSeconds;
  if (state.range(0) == 105 && remoteSeconds > 0) g_decode105Rate = static_cast<double>(state.iterations()) / remoteSeconds;
}
BENCHMARK(BM_RemoteCall)->Arg(100)->Arg(105);

void BM_RemoteCallPipelined(benchmark::State& state) {
  Shared();
  CTCPServerTask server;
  const std::uint16_t port = bench::StartRemoteServer(server);
  if (port == 0) {
    state.SkipWithError("the server did not start");
    return;
  }
  std::vector<std::unique_ptr<test::LoopbackClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto client = std::make_unique<test::LoopbackClient>();
    if (!client->Connect(port) || !client->SendGreeting('4') || client->ReadGreetingAnswer().empty() ||
        !client->Negotiate(2, false, false, 25)) {
      state.SkipWithError("a client was not served");
      server.Finish();
      return;
    }
    clients.push_back(std::move(client));
  }
  const test::Bytes request = Request(105);
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    for (auto& client : clients)
      for (int i = 0; i < kInFlight; ++i) client->SendFrame('D', request);
    for (auto& client : clients)
      for (int i = 0; i < kInFlight; ++i)
        if (!client->ReadFrame()) state.SkipWithError("a reply did not come");
  }
  const double seconds = Seconds(start);
  state.SetItemsProcessed(state.iterations() * kClients * kInFlight);
  if (seconds > 0 && g_decode105Rate > 0)
    state.counters["of_decode_105"] =
        static_cast<double>(state.iterations() * kClients * kInFlight) / seconds / g_decode105Rate;
  clients.clear();
  server.Finish();
}
BENCHMARK(BM_RemoteCallPipelined)->UseRealTime();

}  // namespace
