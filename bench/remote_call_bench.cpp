// Remote core-library calls (command 'D'). BM_RemoteCall decodes, checks, dispatches and
// answers ids 100 (DBGetVar) and 105 (DBGetTagName) with no socket; its floors, BM_DirectGetVar
// and BM_DirectGetTagName, call the same functions directly, so the ratio of items/s is the
// cost of the remote form (goal: within 5x). BM_RemoteCallPipelined sends id 105 from 8
// loopback clients, each with 64 requests in flight, through the real server task; divide its
// items/s by BM_RemoteCall/105's to read what the socket, the task cycle and the workers add.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_project.h"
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
  for (auto _ : state) executor.Execute(request, {RemotePeer::Local, u"127.0.0.1"}, send);
  benchmark::DoNotOptimize(replyBytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RemoteCall)->Arg(100)->Arg(105);

void BM_RemoteCallPipelined(benchmark::State& state) {
  Shared();
  const std::uint16_t port = test::FreeLoopbackPort();
  APSetStr(u"TCP", u"Port", Utf8ToUtf16(std::to_string(port)).c_str());
  APSetStr(u"TCP", u"BindAddress", u"127.0.0.1");
  CTCPServerTask server;
  InstallRemoteServices(server.Services());
  if (!server.StartTask(true)) {
    state.SkipWithError("the server did not start");
    return;
  }
  server.ResumeAndWait();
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
  for (auto _ : state) {
    for (auto& client : clients)
      for (int i = 0; i < kInFlight; ++i) client->SendFrame('D', request);
    for (auto& client : clients)
      for (int i = 0; i < kInFlight; ++i)
        if (!client->ReadFrame()) state.SkipWithError("a reply did not come");
  }
  state.SetItemsProcessed(state.iterations() * kClients * kInFlight);
  clients.clear();
  server.Finish();
}
BENCHMARK(BM_RemoteCallPipelined)->UseRealTime();

}  // namespace
