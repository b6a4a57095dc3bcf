// Two run-times' worth of tasks linked over loopback in one process: the TCP server task serves
// R0 .. R999, a TCP client worksheet binds L0 .. L999 to them. Each round writes every R once;
// the round ends when every L holds the new value (server change events, fan-out, update frames
// '1', the client's reading and writing). Figure: values per second from B's changes into A's
// tags over one link of 1000 tags, with the server's default pacing and without it.
//
// The floor, BM_LinkFloor, does the least any link must per value: read the R and write the L
// in the tags database on one thread, in the link's name. BM_LinkedValues items/s divided by
// the floor's is the share of the link's cost.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_project.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_settings.h"
#include "tcp/loopback/loopback_client.h"
#include "tcp/tag_subscriptions.h"
#include "tcp/tag_writes.h"
#include "tcp/tcp_client_task.h"
#include "tcp/tcp_server_task.h"
#include "testing/loopback_listener.h"
#include "util/wide_text.h"

namespace {

using namespace zorvik;

constexpr int kTags = 1000;

std::u16string Tags() {
  std::u16string tags;
  for (int i = 0; i < kTags; ++i) tags += FormatWide(u"R%d Integer\nL%d Integer\n", i, i);
  return tags;
}

std::vector<TagAddressKey> Keys(const char16_t* prefix) {
  std::vector<TagAddressKey> keys(kTags);
  for (int i = 0; i < kTags; ++i) DBGetVar(keys[static_cast<std::size_t>(i)], FormatWide(u"%s%d", prefix, i));
  return keys;
}

void WriteSheet(const std::filesystem::path& project, std::uint16_t port) {
  std::filesystem::create_directories(project / "Config");
  std::ofstream sheet(project / "Config" / "TCPCl001.tcp", std::ios::binary);
  sheet << "Bench link\r\nTCPCl\r\n0\r\n" << kTags << "\r\nT\r\nS127.0.0.1:" << port << "\r\nE0\r\nI0\r\nI0\r\nI0\r\n\f";
  for (int i = 0; i < kTags; ++i) sheet << "SL" << i << "|SR" << i << "\r\n";
}

// Waits until every L holds `value`; false after 30 s (the link is broken).
bool AwaitAll(const std::vector<TagAddressKey>& keys, int value) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (const TagAddressKey& key : keys) {
    while (CVReadInt(key) != value) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::yield();
    }
  }
  return true;
}

void BM_LinkedValues(benchmark::State& state) {
  bench::BenchProject project(Tags());
  const std::uint16_t port = test::FreeLoopbackPort();
  APSetStr(u"TCP", u"Port", Utf8ToUtf16(std::to_string(port)).c_str());
  APSetStr(u"TCP", u"BindAddress", u"127.0.0.1");
  // Both tasks cycle every millisecond, as a busy link is set up.
  APCorvaneSetStr(u"Period", u"TCPServer", u"1");
  APCorvaneSetStr(u"Period", u"TCPCl", u"1");
  // Arg 1: the server sends every change at once; 0: its defaults pace it (MaxTagsBySend 100
  // every SendPeriod 100 ms).
  const bool unpaced = state.range(0) == 1;
  APSetStr(u"TCP", u"MaxTagsBySend", unpaced ? u"1000" : u"100");
  APSetStr(u"TCP", u"SendPeriod", unpaced ? u"1" : u"100");
  WriteSheet(project.root / "project", port);
  auto server = std::make_unique<CTCPServerTask>();
  InstallTagSubscriptionServices(server->Services());
  InstallTagWriteServices(server->Services());
  auto client = std::make_unique<CTCPClientTask>();
  if (!server->StartTask(true) || !client->StartTask(true)) {
    state.SkipWithError("the tasks did not start");
    return;
  }
  server->ResumeAndWait();
  client->ResumeAndWait();
  const std::vector<TagAddressKey> remote = Keys(u"R");
  const std::vector<TagAddressKey> local = Keys(u"L");
  int round = 1000;
  for (const TagAddressKey& key : remote) CVWriteInt(key, round, -1);
  if (!AwaitAll(local, round)) state.SkipWithError("the link did not come up");
  std::int64_t values = 0;
  for (auto _ : state) {
    if (state.error_occurred()) break;
    ++round;
    for (const TagAddressKey& key : remote) CVWriteInt(key, round, -1);
    if (!AwaitAll(local, round)) {
      state.SkipWithError("the values did not arrive");
      break;
    }
    values += kTags;
  }
  state.SetItemsProcessed(values);
  state.SetLabel(unpaced ? "1000 Integer tags, server unpaced" : "1000 Integer tags, server defaults");
  client->Finish();
  server->Finish();
}
BENCHMARK(BM_LinkedValues)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LinkFloor(benchmark::State& state) {
  bench::BenchProject project(Tags());
  const std::vector<TagAddressKey> remote = Keys(u"R");
  const std::vector<TagAddressKey> local = Keys(u"L");
  int round = 0;
  std::int64_t values = 0;
  for (auto _ : state) {
    ++round;
    for (int i = 0; i < kTags; ++i) {
      CVWriteInt(remote[static_cast<std::size_t>(i)], round, -1);
      CVWriteInt(local[static_cast<std::size_t>(i)], CVReadInt(remote[static_cast<std::size_t>(i)]), 0x10001);
    }
    values += kTags;
  }
  state.SetItemsProcessed(values);
  state.SetLabel("write R, read it, write L");
}
BENCHMARK(BM_LinkFloor)->Unit(benchmark::kMillisecond);

}  // namespace
