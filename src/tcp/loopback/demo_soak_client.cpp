// The TCP load of the demo soak (tools/demo-soak.sh): one client subscribed to every tag named
// in `--names` (a file, one name a line) that reads every update, and beside it a client that
// connects, writes 20 values to the tags of `--writes` (comma-separated numeric tags, taken in
// turn) in one frame and leaves, over and over, `--pause-ms` apart.
//   --port N --names FILE --writes A,B,... [--seconds 3600] [--pause-ms 50]
// Prints one summary line; exits 1 when a client could not join or send, or the subscriber lost
// its connection.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
using Clock = std::chrono::steady_clock;

constexpr int kValuesPerClient = 20;
// A name travels after a one-byte length.
constexpr std::size_t kMaxName = 255;

struct Options {
  int port = 0;
  std::string namesFile;
  std::vector<std::string> writes;
  int seconds = 3600;
  int pauseMs = 50;
};

// The leading u32 of a frame: how many items it answers.
std::uint32_t ItemCount(const LoopbackFrame& frame) {
  std::uint32_t count = 0;
  if (frame.payload.size() >= 4) std::memcpy(&count, frame.payload.data(), 4);
  return count;
}

struct Totals {
  std::atomic<long> updateFrames{0};
  std::atomic<long> writers{0};
  std::atomic<int> failures{0};
};

// Subscribes to every name and reads the updates until the end: false when it could not
// subscribe or lost the connection.
bool Subscribe(const Options& options, const std::vector<std::string>& names, Clock::time_point end, Totals& totals) {
  LoopbackClient client;
  client.SetTimeoutMs(60000);
  ByteString request;
  PutU32(request, static_cast<std::uint32_t>(names.size()));
  for (const std::string& name : names) {
    request.push_back(2);
    PutName(request, name);
    PutName(request, "");
  }
  if (!Join(client, options.port) || !client.SendFrame('0', request)) return false;
  for (std::uint32_t answered = 0; answered < names.size();) {
    const std::optional<LoopbackFrame> frame = client.ReadFrame();
    if (!frame) return false;
    if (frame->command == '0') answered += ItemCount(*frame);
  }
  while (Clock::now() < end) {
    const std::optional<LoopbackFrame> frame = client.ReadFrame();
    if (!frame) return false;
    if (frame->command == '1') ++totals.updateFrames;
  }
  return true;
}

// One client's visit: joins, writes its values in one frame and leaves.
bool WriteAndLeave(const Options& options, long visit) {
  LoopbackClient client;
  client.SetTimeoutMs(60000);
  if (!Join(client, options.port)) return false;
  ByteString request;
  PutU32(request, kValuesPerClient);
  for (int i = 0; i < kValuesPerClient; ++i) {
    request.push_back(2);
    PutName(request, options.writes[static_cast<std::size_t>(visit * kValuesPerClient + i) % options.writes.size()]);
    request.push_back(2);
    const double value = static_cast<double>((visit + i) % 100);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int b = 0; b < 8; ++b) request.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
  }
  // The demo's server acknowledges no writes (ClientWaitResponse is off): the client leaves
  // as soon as its frame is out.
  if (!client.SendFrame('2', request)) return false;
  client.Close();
  return true;
}

std::vector<std::string> ReadNames(const std::string& path) {
  std::vector<std::string> names;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty() && line.size() <= kMaxName) names.push_back(line);
  }
  return names;
}

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    if (comma > at && comma - at <= kMaxName) parts.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return parts;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--port") options.port = std::atoi(value.c_str());
    else if (key == "--names") options.namesFile = value;
    else if (key == "--writes") options.writes = SplitCommas(value);
    else if (key == "--seconds") options.seconds = std::atoi(value.c_str());
    else if (key == "--pause-ms") options.pauseMs = std::atoi(value.c_str());
    else return false;
  }
  return options.port > 0 && !options.namesFile.empty() && !options.writes.empty() && options.seconds > 0 &&
         options.pauseMs >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (argc % 2 == 0 || !ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s --port N --names FILE --writes A,B,... [--seconds 3600] [--pause-ms 50]\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> names = ReadNames(options.namesFile);
  if (names.empty()) {
    std::fprintf(stderr, "demo-soak: %s names no tag\n", options.namesFile.c_str());
    return 2;
  }
  const Clock::time_point end = Clock::now() + std::chrono::seconds(options.seconds);
  Totals totals;
  const Clock::time_point start = Clock::now();
  std::thread subscriber([&] {
    if (!Subscribe(options, names, end, totals)) {
      // When, and after how many frames, tells a close by the server from a timeout.
      std::fprintf(stderr, "demo-soak: the subscriber to %zu tags lost the server after %lld s and %ld update frames\n",
                   names.size(),
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()),
                   totals.updateFrames.load());
      ++totals.failures;
    }
  });
  for (long visit = 0; Clock::now() < end; ++visit) {
    if (!WriteAndLeave(options, visit)) {
      std::fprintf(stderr, "demo-soak: writing client %ld was not served\n", visit + 1);
      ++totals.failures;
      break;
    }
    ++totals.writers;
    std::this_thread::sleep_for(std::chrono::milliseconds(options.pauseMs));
  }
  subscriber.join();
  std::printf("demo-soak: %ld writing clients of %d values each, %ld update frames to the subscriber of %zu tags\n",
              totals.writers.load(), kValuesPerClient, totals.updateFrames.load(), names.size());
  return totals.failures.load() == 0 ? 0 : 1;
}
