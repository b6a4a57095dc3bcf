// One client's large subscription through the TCP server: a loopback client subscribes N
// aliases of one tag (add-tags frames '0' of 10,000 aliases each, every one answered) and
// closes. Figures per run: add_ms, from the first frame sent to the last reply read (a frame at
// a time); first_frame_ms and last_frame_ms, the first and the last of those frames (the last
// one added while the client already holds N - 10,000); close_ms, from the close to the server
// having released the client (no client left, none waiting to be retired); cold_add_ms, the add
// of the untimed first round. add_ms should grow in step with N (the ratio of the 100,000 run to
// the 10,000 run near 10), the last frame cost what the first did, and close_ms stay flat.
// The first round of a server takes its memory from the system (entries, names, table nodes)
// and costs more than a later one, which reuses what the pools and the allocator kept: it runs
// untimed, so that both N are timed alike (a lone first round at 100,000 against the mean of
// later rounds at 10,000 would make the add look twice as steep as it is).
// Arguments: aliases (10,000, 100,000).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_project.h"
#include "platform/corelib/corelib_settings.h"
#include "tcp/loopback/loopback_client.h"
#include "tcp/tag_subscriptions.h"
#include "tcp/tcp_server_task.h"
#include "testing/loopback_listener.h"
#include "util/wide_text.h"

namespace {

using namespace zorvik;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kAliasesPerFrame = 10000;

// Aliases a0 .. a(count - 1) of Level from `first` on, as one add-tags frame.
test::ByteString AliasFrame(std::uint32_t first, std::uint32_t count) {
  test::ByteString frame;
  const auto text = [&frame](std::string_view s) {
    frame.push_back(static_cast<std::uint8_t>(s.size()));
    frame.insert(frame.end(), s.begin(), s.end());
  };
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
  for (std::uint32_t i = first; i < first + count; ++i) {
    frame.push_back(2);
    text("Level");
    text("a" + std::to_string(i));
  }
  return frame;
}

struct Server {
  explicit Server(benchmark::State& state) {
    const std::uint16_t free = test::FreeLoopbackPort();
    APSetStr(u"TCP", u"Port", Utf8ToUtf16(std::to_string(free)).c_str());
    APSetStr(u"TCP", u"BindAddress", u"127.0.0.1");
    task = std::make_unique<CTCPServerTask>();
    InstallTagSubscriptionServices(task->Services());
    if (!task->StartTask(true)) {
      state.SkipWithError("the server did not start");
      task.reset();
      return;
    }
    task->ResumeAndWait();
    port = free;
  }
  ~Server() {
    if (task != nullptr) task->Finish();
  }
  std::unique_ptr<CTCPServerTask> task;
  std::uint16_t port = 0;
};

// Reads replies until they answer `count` items; false when the link ends first.
bool AwaitAnswered(test::LoopbackClient& client, std::uint32_t count) {
  std::uint32_t answered = 0;
  while (answered < count) {
    const std::optional<test::LoopbackFrame> frame = client.ReadFrame();
    if (!frame) return false;
    if (frame->command != '0' || frame->payload.size() < 4) continue;
    std::uint32_t items = 0;
    std::memcpy(&items, frame->payload.data(), sizeof items);
    answered += items;
  }
  return true;
}

struct Round {
  double addMs = 0;
  double firstFrameMs = 0;
  double lastFrameMs = 0;
  double closeMs = 0;
};

double MsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// One client subscribes every frame, a frame at a time, and closes; the reason when it was not served.
std::optional<std::string> SubscribeAndClose(const Server& server, const std::vector<test::ByteString>& frames,
                                             std::uint32_t aliases, Round& round) {
  test::LoopbackClient client;
  client.SetTimeoutMs(600000);
  if (!client.Connect(server.port) || !client.SendGreeting('1') || client.ReadGreetingAnswer().empty() ||
      !client.Negotiate(2, false, false, 20) || !client.SendFrame('F', test::ByteString{0, 0}))
    return "the client was not served";
  const Clock::time_point start = Clock::now();
  // A frame at a time, so that neither side's buffers fill with what the other does not read.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Clock::time_point sent = Clock::now();
    const std::uint32_t items = std::min(kAliasesPerFrame, aliases - static_cast<std::uint32_t>(i) * kAliasesPerFrame);
    if (!client.SendFrame('0', frames[i]) || !AwaitAnswered(client, items)) return "the subscription was not answered";
    const double frameMs = MsBetween(sent, Clock::now());
    if (i == 0) round.firstFrameMs = frameMs;
    round.lastFrameMs = frameMs;
  }
  const Clock::time_point added = Clock::now();
  client.Close();
  while (server.task->ClientCount() != 0 || server.task->DeadSocketCount() != 0) std::this_thread::yield();
  round.addMs = MsBetween(start, added);
  round.closeMs = MsBetween(added, Clock::now());
  return std::nullopt;
}

void BM_AliasesOfOneTagAddAndClose(benchmark::State& state) {
  const auto aliases = static_cast<std::uint32_t>(state.range(0));
  bench::BenchProject project(u"Level Real\n");
  Server server(state);
  if (server.task == nullptr) return;
  std::vector<test::ByteString> frames;
  for (std::uint32_t first = 0; first < aliases; first += kAliasesPerFrame)
    frames.push_back(AliasFrame(first, std::min(kAliasesPerFrame, aliases - first)));
  Round cold;
  if (const auto failed = SubscribeAndClose(server, frames, aliases, cold)) {
    state.SkipWithError(failed->c_str());
    return;
  }
  Round total;
  for (auto _ : state) {
    Round round;
    if (const auto failed = SubscribeAndClose(server, frames, aliases, round)) {
      state.SkipWithError(failed->c_str());
      return;
    }
    total.addMs += round.addMs;
    total.firstFrameMs += round.firstFrameMs;
    total.lastFrameMs += round.lastFrameMs;
    total.closeMs += round.closeMs;
    state.SetIterationTime((round.addMs + round.closeMs) / 1000);
  }
  const auto average = [](double sum) { return benchmark::Counter(sum, benchmark::Counter::kAvgIterations); };
  state.counters["add_ms"] = average(total.addMs);
  state.counters["first_frame_ms"] = average(total.firstFrameMs);
  state.counters["last_frame_ms"] = average(total.lastFrameMs);
  state.counters["close_ms"] = average(total.closeMs);
  state.counters["cold_add_ms"] = cold.addMs;
}
BENCHMARK(BM_AliasesOfOneTagAddAndClose)->Arg(10000)->Arg(100000)->MinTime(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
