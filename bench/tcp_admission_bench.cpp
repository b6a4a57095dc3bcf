// Admission of TCP clients by the real server task over the loopback: the time from a
// client's connect to its connect answer (the answer to its greeting).
// BM_SequentialAdmission: 1000 clients one after the other, each connecting, greeting,
// negotiating protocol 2 and closing; "total_s" is the time of all 1000 (goal: under 5 s).
// BM_BurstAdmission: 500 clients that connect at once, each then negotiating and staying until
// all are answered (goal: p99 under 1 s). Both print the answer time's p50, p99 and maximum
// in ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "bench_project.h"
#include "remote_bench_server.h"
#include "tcp/loopback/loopback_client.h"

namespace {

using namespace zorvik;
using Clock = std::chrono::steady_clock;

bench::BenchProject& Shared() {
  static bench::BenchProject project(u"Level Real\n");
  return project;
}

double Ms(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

void Percentiles(benchmark::State& state, std::vector<double> answers, int failed) {
  std::sort(answers.begin(), answers.end());
  const auto at = [&](double q) {
    return answers.empty() ? 0.0 : answers[std::min(answers.size() - 1, static_cast<std::size_t>(q * answers.size()))];
  };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = answers.empty() ? 0.0 : answers.back();
  state.counters["failed"] = failed;
}

// Connects and greets as a TCP client; the time to the connect answer, or a negative one.
double Admit(test::LoopbackClient& client, std::uint16_t port) {
  const Clock::time_point start = Clock::now();
  if (!client.Connect(port) || !client.SendGreeting('1') || client.ReadGreetingAnswer().empty()) return -1;
  const double answered = Ms(Clock::now() - start);
  return client.Negotiate(2, false, false, 25) ? answered : -1;
}

void BM_SequentialAdmission(benchmark::State& state) {
  Shared();
  bench::RemoteBenchServer server;
  if (!server.Started()) return state.SkipWithError("the server did not start");
  constexpr int kCycles = 1000;
  for (auto _ : state) {
    std::vector<double> answers;
    int failed = 0;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kCycles; ++i) {
      test::LoopbackClient client;
      const double answered = Admit(client, server.Port());
      if (answered < 0) {
        ++failed;
      } else {
        answers.push_back(answered);
      }
    }
    state.counters["total_s"] = Ms(Clock::now() - start) / 1000;
    Percentiles(state, std::move(answers), failed);
  }
}
BENCHMARK(BM_SequentialAdmission)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BurstAdmission(benchmark::State& state) {
  Shared();
  bench::RemoteBenchServer server;
  if (!server.Started()) return state.SkipWithError("the server did not start");
  constexpr int kClients = 500;
  for (auto _ : state) {
    std::vector<double> answers(kClients, -1);
    std::latch start(kClients + 1);
    std::latch answered(kClients + 1);
    std::vector<std::thread> threads;
    threads.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        test::LoopbackClient client;
        start.arrive_and_wait();
        answers[static_cast<std::size_t>(i)] = Admit(client, server.Port());
        // Every client stays until all are answered: a burst of clients that remain.
        answered.arrive_and_wait();
      });
    }
    start.arrive_and_wait();
    answered.arrive_and_wait();
    for (std::thread& thread : threads) thread.join();
    const int failed = static_cast<int>(std::count(answers.begin(), answers.end(), -1.0));
    std::erase(answers, -1.0);
    Percentiles(state, std::move(answers), failed);
  }
}
BENCHMARK(BM_BurstAdmission)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
