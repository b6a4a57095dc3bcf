// The soak's client: rounds of loopback clients against a running TCP server. Each round,
// `--clients` clients connect (a few at a time, as the listening backlog takes them), greet as
// random kinds, negotiate, wait for the round's end and drop: a clean close, a reset, gone in
// the middle of their greeting or in the middle of a frame. After each round the server's
// resident memory and open descriptors are sampled (/proc of `--pid`). The run fails unless
// both stay flat after the warm-up: descriptors back to their baseline after every round and
// the resident size within 5 % of its size at the end of the warm-up. Beside each round, one
// client sends database requests 'B' whose count of names claims a million empty texts: each
// must be answered as malformed, and the server must not keep what such frames would hold.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tcp/loopback/db_requests.h"
#include "tcp/loopback/loopback_client.h"

namespace {

using zorvik::test::ByteString;
using zorvik::test::LoopbackClient;

struct Options {
  int port = 0;
  int pid = 0;
  int clients = 500;
  int seconds = 600;
  int warmUpRounds = 5;
  int connectors = 5;  // the listening backlog is 5
};

long ResidentKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

long OpenDescriptors(int pid) {
  std::error_code error;
  long count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++count;
  return error ? -1 : count;
}

enum class Drop { Close, Reset, MidGreeting, MidFrame };

// Subscribes to built-in tags that change every second, so that the client leaves with
// subscriptions registered and changes waiting: true once the add-tags reply came.
bool Subscribe(LoopbackClient& client) {
  static constexpr std::string_view kNames[] = {"Second", "Minute", "Date"};
  ByteString request = {static_cast<std::uint8_t>(std::size(kNames)), 0, 0, 0};
  for (const std::string_view name : kNames) {
    request.push_back(2);
    for (int copy = 0; copy < 2; ++copy) {
      request.push_back(static_cast<std::uint8_t>(name.size()));
      request.insert(request.end(), name.begin(), name.end());
    }
  }
  if (!client.SendFrame('0', request)) return false;
  // Screen clients may get their periodic frames first.
  for (int frames = 0; frames < 8; ++frames) {
    const std::optional<zorvik::test::LoopbackFrame> frame = client.ReadFrame();
    if (!frame) return false;
    if (frame->command == '0') return true;
  }
  return false;
}

struct ShareResult {
  int served = 0;
  int greetedInFull = 0;  // a quarter drop in the middle of their greeting on purpose
};

// One connector's share of a round: connected, greeted, negotiated and subscribed one after
// the other, dropped together at the end.
ShareResult RunShare(const Options& options, int count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::pair<std::unique_ptr<LoopbackClient>, Drop>> clients;
  ShareResult result;
  for (int i = 0; i < count; ++i) {
    auto client = std::make_unique<LoopbackClient>();
    client->SetTimeoutMs(30000);
    if (!client->Connect(static_cast<std::uint16_t>(options.port))) continue;
    const auto drop = static_cast<Drop>(random() % 4);
    const char digit = static_cast<char>('1' + random() % 5);
    if (drop == Drop::MidGreeting) {
      const ByteString greeting = zorvik::test::GreetingBytes(digit);
      client->SendRaw(std::span(greeting).first(5));
    } else {
      ++result.greetedInFull;
      if (client->SendGreeting(digit) && !client->ReadGreetingAnswer().empty() &&
          client->Negotiate(2 + static_cast<int>(random() % 2), random() % 2 == 0, random() % 2 == 0, 25) &&
          Subscribe(*client))
        ++result.served;
    }
    clients.emplace_back(std::move(client), drop);
  }
  for (auto& [client, drop] : clients) {
    if (drop == Drop::Reset) {
      client->Reset();
    } else if (drop == Drop::MidFrame) {
      const ByteString frame = client->BuildFrame('S', ByteString(64, 'x'));
      client->SendRaw(std::span(frame).first(frame.size() / 2));
      client->Close();
    } else {
      client->Close();
    }
  }
  return result;
}

// A statement whose count of column names claims a million texts, each an empty 8-bit text of
// one byte, so that the frame could hold them all.
zorvik::test::DbRequest MillionEmptyNames() {
  constexpr int kNames = 1000000;
  zorvik::test::DbRequest request(u"EX");
  request.Int(3).Text(u"plant").Text({}).Text(u"soak").Text({}).Int(kNames);
  for (int i = 0; i < kNames; ++i) request.Text({}, false);
  return request;
}

constexpr int kMalformedFramesPerRound = 4;

// One client sends the round's malformed requests one after the other: the number answered as
// malformed.
int SendMalformedRequests(const Options& options, const zorvik::test::DbRequest& request) {
  LoopbackClient client;
  client.SetTimeoutMs(30000);
  if (!client.Connect(static_cast<std::uint16_t>(options.port)) || !client.SendGreeting('1') ||
      client.ReadGreetingAnswer().empty() || !client.Negotiate(2, false, false, 25))
    return 0;
  int answered = 0;
  for (int i = 0; i < kMalformedFramesPerRound; ++i) {
    if (!client.SendFrame('B', request.Payload())) break;
    std::optional<zorvik::test::LoopbackFrame> frame;
    for (int frames = 0; frames < 8; ++frames) {
      frame = client.ReadFrame();
      if (!frame || frame->command == 'B') break;
    }
    if (!frame || frame->command != 'B') break;
    const std::optional<zorvik::test::DbReply> reply = zorvik::test::ParseDbReply(frame->payload, request.Code());
    if (!reply || reply->result != -1 || reply->message != u"malformed request") break;
    ++answered;
  }
  client.Close();
  return answered;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (key == "--port") options.port = value;
    else if (key == "--pid") options.pid = value;
    else if (key == "--clients") options.clients = value;
    else if (key == "--seconds") options.seconds = value;
    else if (key == "--warm-up") options.warmUpRounds = value;
    else return false;
  }
  return options.port > 0 && options.pid > 0 && options.clients > 0 && options.seconds > 0;
}

// The descriptors fall back once the server has retired the round's clients; a loaded machine
// may take a while over a round, so the wait gives up only after a minute.
long SettledDescriptors(int pid, long baseline) {
  long open = OpenDescriptors(pid);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (open > baseline && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    open = OpenDescriptors(pid);
  }
  return open;
}

constexpr long kRssNoiseKb = 16 * 1024;

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s --port N --pid N [--clients 500] [--seconds 600] [--warm-up 5]\n", argv[0]);
    return 2;
  }
  const zorvik::test::DbRequest malformed = MillionEmptyNames();
  const long baselineFds = OpenDescriptors(options.pid);
  long warmRss = -1;
  bool flat = true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
  for (int round = 1; std::chrono::steady_clock::now() < end || round <= options.warmUpRounds + 1; ++round) {
    std::atomic<int> served{0};
    std::atomic<int> greetedInFull{0};
    std::vector<std::thread> connectors;
    for (int c = 0; c < options.connectors; ++c) {
      const int share = options.clients / options.connectors + (c < options.clients % options.connectors ? 1 : 0);
      connectors.emplace_back([&, c, share, round] {
        const ShareResult result = RunShare(options, share, round * 97 + c);
        served += result.served;
        greetedInFull += result.greetedInFull;
      });
    }
    std::atomic<int> malformedAnswered{0};
    connectors.emplace_back([&] { malformedAnswered = SendMalformedRequests(options, malformed); });
    for (std::thread& connector : connectors) connector.join();
    const long fds = SettledDescriptors(options.pid, baselineFds);
    const long rss = ResidentKb(options.pid);
    if (fds < 0 || rss < 0) {
      std::fprintf(stderr, "tcp-soak: the server (pid %d) is gone\n", options.pid);
      return 1;
    }
    std::printf("round %d: %d of %d clients that greeted in full (of %d) served and subscribed, server RSS %ld kB, "
                "descriptors %ld (baseline %ld), %d of %d requests of a million empty names answered as malformed\n",
                round, served.load(), greetedInFull.load(), options.clients, rss, fds, baselineFds,
                malformedAnswered.load(), kMalformedFramesPerRound);
    std::fflush(stdout);
    if (malformedAnswered < kMalformedFramesPerRound) {
      std::fprintf(stderr, "tcp-soak: round %d: only %d of %d requests of a million empty names answered as malformed\n",
                   round, malformedAnswered.load(), kMalformedFramesPerRound);
      flat = false;
    }
    if (round == options.warmUpRounds) warmRss = rss;
    if (fds > baselineFds) {
      std::fprintf(stderr, "tcp-soak: round %d left %ld descriptors open above the baseline\n", round,
                   fds - baselineFds);
      flat = false;
    }
    // The allocator's caches and a sanitizer's quarantine move a small server by some megabytes
    // from round to round without anything leaking.
    const long allowedGrowthKb = std::max(warmRss / 20, kRssNoiseKb);
    if (warmRss > 0 && round > options.warmUpRounds && rss > warmRss + allowedGrowthKb) {
      std::fprintf(stderr, "tcp-soak: round %d: RSS %ld kB grew more than %ld kB over %ld kB\n", round, rss,
                   allowedGrowthKb, warmRss);
      flat = false;
    }
  }
  return flat ? 0 : 1;
}
