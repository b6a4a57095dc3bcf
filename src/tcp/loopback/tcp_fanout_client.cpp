// The fan-out benchmark's clients (bench/tcp-fanout.sh): a writer that sets every tag to the
// CLOCK_MONOTONIC time of the write, over and over, and readers whose TCP clients subscribe to
// all of them and count what they receive, with the delay from each change to its receipt.
//   --role writer|reader  --port N  --tags N  --clients N (readers per process)
//   --seconds N (measured)  --warm-up N (seconds not measured)
// A reader prints "count <notifications>" and then every 16th delay in microseconds with the
// change's time (CLOCK_MONOTONIC seconds), one pair a line.
//   --role closer  --subscriptions N: one client that subscribes N elements of the arrays
//   C0..C3 (32768 elements each), closes at once, and does so again every 2 s while the
//   readers measure; it prints "subscribing <from> <to>" and "closed <time>" for each round
//   (CLOCK_MONOTONIC seconds) and then "closes <count>".
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tcp/loopback/loopback_client.h"
#include "tcp/loopback/tag_requests.h"

namespace {

using zorvik::test::ByteString;
using zorvik::test::LoopbackClient;
using zorvik::test::LoopbackFrame;
using zorvik::test::Join;
using zorvik::test::PutName;
using zorvik::test::PutU32;

struct Options {
  std::string role;
  int port = 0;
  int tags = 1000;
  int clients = 10;
  int seconds = 10;
  int warmUp = 2;
  int subscriptions = 100000;
};

double MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Reads frames until those of the command counted `items` (their leading u32).
bool AwaitCounted(LoopbackClient& client, std::uint8_t command, std::uint32_t items) {
  std::uint32_t counted = 0;
  while (counted < items) {
    const std::optional<LoopbackFrame> frame = client.ReadFrame();
    if (!frame) return false;
    if (frame->command != command || frame->payload.size() < 4) continue;
    std::uint32_t count = 0;
    std::memcpy(&count, frame->payload.data(), 4);
    counted += count;
  }
  return true;
}

// Reads '0' replies until they answered `items` tags.
bool AwaitAddReply(LoopbackClient& client, int items) {
  return AwaitCounted(client, '0', static_cast<std::uint32_t>(items));
}

// Passes sent before the first acknowledgement is awaited: waiting for each in turn left the
// server idle for a round trip a pass and the tags changing a few times a second.
constexpr int kPassesInFlight = 4;

int RunWriter(const Options& options) {
  LoopbackClient client;
  if (!Join(client, options.port)) {
    std::fprintf(stderr, "tcp-fanout: the writer could not join the server\n");
    return 1;
  }
  const double end = MonotonicSeconds() + options.warmUp + options.seconds;
  ByteString request;
  long passes = 0;
  long acknowledged = 0;
  // One 'O' frame may acknowledge several write frames: its count says how many.
  const auto awaitAcknowledgement = [&] {
    for (;;) {
      const std::optional<LoopbackFrame> frame = client.ReadFrame();
      if (!frame) {
        std::fprintf(stderr, "tcp-fanout: the writer's pass %ld was not acknowledged\n", acknowledged + 1);
        return false;
      }
      if (frame->command != 'O' || frame->payload.size() < 4) continue;
      std::uint32_t count = 0;
      std::memcpy(&count, frame->payload.data(), 4);
      acknowledged += count;
      return true;
    }
  };
  while (MonotonicSeconds() < end) {
    // One write frame of every tag by name, each value the time it is written; the server
    // acknowledges each (ClientWaitResponse 1).
    request.clear();
    PutU32(request, static_cast<std::uint32_t>(options.tags));
    for (int i = 0; i < options.tags; ++i) {
      request.push_back(2);
      PutName(request, "R" + std::to_string(i));
      request.push_back(2);
      const double now = MonotonicSeconds();
      std::uint64_t bits = 0;
      std::memcpy(&bits, &now, sizeof bits);
      for (int b = 0; b < 8; ++b) request.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    }
    if (!client.SendFrame('2', request)) {
      std::fprintf(stderr, "tcp-fanout: the writer's pass %ld could not be sent\n", passes + 1);
      return 1;
    }
    ++passes;
    while (passes - acknowledged >= kPassesInFlight)
      if (!awaitAcknowledgement()) return 1;
  }
  while (acknowledged < passes)
    if (!awaitAcknowledgement()) return 1;
  std::printf("passes %ld\n", passes);
  return 0;
}

// A change's delay to its receipt, and when it was written.
struct Delay {
  std::uint32_t micros = 0;
  double written = 0;
};

struct Tally {
  std::mutex lock;
  std::uint64_t count = 0;
  std::vector<Delay> delays;
};

// Walks the records of one update frame of a TCP client: u8 2, the name, u8 2 and an f64.
void Count(const ByteString& payload, double received, bool measured, std::uint64_t& count,
           std::vector<Delay>& delays) {
  if (payload.size() < 4) return;
  std::uint32_t records = 0;
  std::memcpy(&records, payload.data(), 4);
  std::size_t at = 4;
  for (std::uint32_t r = 0; r < records && at + 2 <= payload.size(); ++r) {
    at += 1;
    at += 1 + payload[at];
    if (at + 9 > payload.size() || payload[at] != 2) return;
    double written = 0;
    std::memcpy(&written, payload.data() + at + 1, 8);
    at += 9;
    if (!measured) continue;
    if (count++ % 16 == 0) delays.push_back({static_cast<std::uint32_t>((received - written) * 1e6), written});
  }
}

void RunReaderClient(const Options& options, Tally& tally, std::atomic<int>& failures) {
  LoopbackClient client;
  client.SetTimeoutMs(30000);
  ByteString request;
  PutU32(request, static_cast<std::uint32_t>(options.tags));
  for (int i = 0; i < options.tags; ++i) {
    request.push_back(2);
    PutName(request, "R" + std::to_string(i));
    PutName(request, "");
  }
  if (!Join(client, options.port) || !client.SendFrame('0', request) || !AwaitAddReply(client, options.tags)) {
    ++failures;
    return;
  }
  const double start = MonotonicSeconds() + options.warmUp;
  const double end = start + options.seconds;
  std::uint64_t count = 0;
  std::vector<Delay> delays;
  for (double now = MonotonicSeconds(); now < end; now = MonotonicSeconds()) {
    const std::optional<LoopbackFrame> frame = client.ReadFrame();
    if (!frame) break;
    if (frame->command == '1') Count(frame->payload, MonotonicSeconds(), now >= start, count, delays);
  }
  std::lock_guard guard(tally.lock);
  tally.count += count;
  tally.delays.insert(tally.delays.end(), delays.begin(), delays.end());
}

int RunReaders(const Options& options) {
  Tally tally;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < options.clients; ++i)
    threads.emplace_back([&] { RunReaderClient(options, tally, failures); });
  for (std::thread& thread : threads) thread.join();
  std::printf("count %llu\n", static_cast<unsigned long long>(tally.count));
  for (const Delay& delay : tally.delays) std::printf("%u %.6f\n", delay.micros, delay.written);
  if (failures.load() != 0) std::fprintf(stderr, "tcp-fanout: %d client(s) could not subscribe\n", failures.load());
  return failures.load() == 0 ? 0 : 1;
}

constexpr int kArrayElements = 32768;
constexpr int kSubscriptionsPerFrame = 10000;
constexpr double kCloserPauseSeconds = 2;

int RunCloser(const Options& options) {
  const double end = MonotonicSeconds() + options.warmUp + options.seconds;
  long closes = 0;
  while (MonotonicSeconds() < end) {
    LoopbackClient client;
    client.SetTimeoutMs(60000);
    if (!Join(client, options.port)) {
      std::fprintf(stderr, "tcp-fanout: the closer could not join the server\n");
      return 1;
    }
    const double subscribing = MonotonicSeconds();
    for (int first = 0; first < options.subscriptions; first += kSubscriptionsPerFrame) {
      const int items = std::min(kSubscriptionsPerFrame, options.subscriptions - first);
      ByteString request;
      PutU32(request, static_cast<std::uint32_t>(items));
      for (int i = first; i < first + items; ++i) {
        request.push_back(2);
        PutName(request, "C" + std::to_string(i / kArrayElements) + "[" + std::to_string(i % kArrayElements) + "]");
        PutName(request, "");
      }
      if (!client.SendFrame('0', request) || !AwaitAddReply(client, items)) {
        std::fprintf(stderr, "tcp-fanout: the closer's subscriptions were not answered\n");
        return 1;
      }
    }
    std::printf("subscribing %.6f %.6f\n", subscribing, MonotonicSeconds());
    client.Close();
    std::printf("closed %.6f\n", MonotonicSeconds());
    ++closes;
    const double pause = MonotonicSeconds() + kCloserPauseSeconds;
    while (MonotonicSeconds() < pause) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("closes %ld\n", closes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--role") options.role = value;
    else if (key == "--port") options.port = std::atoi(value.c_str());
    else if (key == "--tags") options.tags = std::atoi(value.c_str());
    else if (key == "--clients") options.clients = std::atoi(value.c_str());
    else if (key == "--seconds") options.seconds = std::atoi(value.c_str());
    else if (key == "--warm-up") options.warmUp = std::atoi(value.c_str());
    else if (key == "--subscriptions") options.subscriptions = std::atoi(value.c_str());
  }
  if (options.port <= 0 || (options.role != "writer" && options.role != "reader" && options.role != "closer")) {
    std::fprintf(stderr,
                 "usage: %s --role writer|reader|closer --port N [--tags N] [--clients N] [--seconds N] [--warm-up N] "
                 "[--subscriptions N]\n",
                 argv[0]);
    return 2;
  }
  if (options.role == "closer") return RunCloser(options);
  return options.role == "writer" ? RunWriter(options) : RunReaders(options);
}
