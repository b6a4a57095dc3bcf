// Client frames through the TCP server: loopback clients send frames, the server reads them
// on its task thread, queues them in each client's receive job and runs them on its workers
// through the command table to an empty handler. Figures: frames per second, and from a
// frame's sending to its handler's start, p50 and p99 in microseconds (the frame's read on
// the server lies between the two, so the figure bounds the read-to-handler time).
//
// The floor, BM_DispatchFloor, does the least any server must: one thread reads the same
// clients' sockets as they become readable, cuts the frames with the same reader and calls
// the handler in place. BM_Dispatch items/s divided by the floor's is the cost of the task
// cycle, the job hand-over and the workers; its latency beside the floor's is what they add.
// Arguments: clients (1, 8, 64); for BM_Dispatch also the greeting digit of their kind: RPC
// clients ('4') end the server's wait as soon as they have frames (PrioritizeFirstViewer 0
// lets every one of them do so); TCP clients ('1') are read once a cycle, after its wait.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_settings.h"
#include "tcp/frame_codec.h"
#include "tcp/loopback/loopback_client.h"
#include "tcp/tcp_server_task.h"
#include "testing/loopback_listener.h"
#include "util/wide_text.h"

namespace {

using namespace zorvik;
namespace fs = std::filesystem;

constexpr int kFramesPerClient = 64;
constexpr std::size_t kMaxSamples = 1 << 22;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What every handler does: note how long the frame took to reach it.
struct Handled {
  std::atomic<std::int64_t> count{0};
  std::atomic<std::size_t> nextSample{0};
  std::vector<std::int64_t> samples = std::vector<std::int64_t>(kMaxSamples);

  void Frame(const std::uint8_t* payload) {
    std::int64_t sent = 0;
    std::memcpy(&sent, payload, sizeof sent);
    const std::size_t at = nextSample.fetch_add(1);
    if (at < samples.size()) samples[at] = NowNs() - sent;
    count.fetch_add(1, std::memory_order_release);
  }
  void Report(benchmark::State& state) {
    const std::size_t taken = std::min(nextSample.load(), samples.size());
    std::sort(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(taken));
    const auto at = [&](double share) {
      return taken == 0 ? 0.0
                        : static_cast<double>(samples[std::min(taken - 1, static_cast<std::size_t>(share * taken))]) /
                              1000.0;
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
  }
};

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Project {
  Project() {
    char folder[] = "/tmp/zorvik-tcp-bench-XXXXXX";
    root = mkdtemp(folder);
    WriteFile(root / "project" / "Bench.app", "[Options]\r\nCorvaneVersion=1\r\n");
    SetCoreFolders({Utf8ToUtf16((root / "bin").string()), Utf8ToUtf16((root / "bin" / "Corvane32.ini").string())});
    OpenProject(Utf8ToUtf16((root / "project" / "Bench.app").string()));
  }
  ~Project() {
    CloseProject();
    std::error_code error;
    fs::remove_all(root, error);
  }
  fs::path root;
  CoreLibrary library;
};

// Every client sends its frames, each carrying its sending time; then the caller waits for them.
bool SendRound(std::vector<std::unique_ptr<test::LoopbackClient>>& clients) {
  for (int frame = 0; frame < kFramesPerClient; ++frame) {
    for (auto& client : clients) {
      const std::int64_t sent = NowNs();
      std::uint8_t payload[sizeof sent];
      std::memcpy(payload, &sent, sizeof sent);
      if (!client->SendFrame('S', payload)) return false;
    }
  }
  return true;
}

void WaitFor(const Handled& handled, std::int64_t target) {
  while (handled.count.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

void BM_Dispatch(benchmark::State& state) {
  const auto clientCount = static_cast<std::size_t>(state.range(0));
  const char digit = static_cast<char>(state.range(1));
  Project project;
  const std::uint16_t port = test::FreeLoopbackPort();
  APSetStr(u"TCP", u"Port", Utf8ToUtf16(std::to_string(port)).c_str());
  APSetStr(u"TCP", u"BindAddress", u"127.0.0.1");
  APSetStr(u"Options", u"PrioritizeFirstViewer", u"0");
  auto handled = std::make_unique<Handled>();
  CTCPServerTask server;
  server.Services().Set(TcpService::ChangeScreen,
                        [&handled](const ServiceCall& call) { handled->Frame(call.frame->GetData() + 1); });
  if (!server.StartTask(true)) {
    state.SkipWithError("the server did not start");
    return;
  }
  server.ResumeAndWait();
  std::vector<std::unique_ptr<test::LoopbackClient>> clients;
  for (std::size_t i = 0; i < clientCount; ++i) {
    auto client = std::make_unique<test::LoopbackClient>();
    if (!client->Connect(port) || !client->SendGreeting(digit) || client->ReadGreetingAnswer().empty() ||
        !client->Negotiate(2, false, false, 25)) {
      state.SkipWithError("a client was not served");
      server.Finish();
      return;
    }
    clients.push_back(std::move(client));
  }
  std::int64_t target = 0;
  for (auto _ : state) {
    target += static_cast<std::int64_t>(clientCount) * kFramesPerClient;
    if (!SendRound(clients)) {
      state.SkipWithError("a frame was not sent");
      break;
    }
    WaitFor(*handled, target);
  }
  state.SetItemsProcessed(target);
  handled->Report(state);
  state.SetLabel(std::string(digit == '4' ? "RPC" : "TCP") + " clients, ThreadPoolSize " + std::to_string(server.Settings().threadPoolSize) + ", Period " +
                 std::to_string(server.Settings().waitBudgetMs) + " ms");
  clients.clear();
  server.Finish();
}
BENCHMARK(BM_Dispatch)
    ->Args({1, '4'})
    ->Args({8, '4'})
    ->Args({64, '4'})
    ->Args({1, '1'})
    ->Args({8, '1'})
    ->Args({64, '1'})
    ->UseRealTime();

void BM_DispatchFloor(benchmark::State& state) {
  const auto clientCount = static_cast<std::size_t>(state.range(0));
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::uint16_t port = test::FreeLoopbackPort();
  address.sin_port = htons(port);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0) {
    state.SkipWithError("no listening socket");
    ::close(listener);
    return;
  }
  std::vector<std::unique_ptr<test::LoopbackClient>> clients;
  std::vector<pollfd> sockets;
  for (std::size_t i = 0; i < clientCount; ++i) {
    auto client = std::make_unique<test::LoopbackClient>();
    client->Connect(port);
    client->Modes().protocolVersion = 2;
    client->Modes().keepDelimiters = false;
    clients.push_back(std::move(client));
    sockets.push_back({::accept(listener, nullptr, nullptr), POLLIN, 0});
  }
  auto handled = std::make_unique<Handled>();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<std::unique_ptr<FrameReader>> readers;
    for (std::size_t i = 0; i < sockets.size(); ++i) readers.push_back(std::make_unique<FrameReader>(1 << 20));
    WireModes modes;
    modes.protocolVersion = 2;
    modes.keepDelimiters = false;
    std::uint8_t buffer[8192];
    while (!stop.load()) {
      if (::poll(sockets.data(), sockets.size(), 10) <= 0) continue;
      for (std::size_t i = 0; i < sockets.size(); ++i) {
        if ((sockets[i].revents & POLLIN) == 0) continue;
        const long read = ::recv(sockets[i].fd, buffer, sizeof buffer, 0);
        for (std::span<const std::uint8_t> rest(buffer, read > 0 ? static_cast<std::size_t>(read) : 0);
             !rest.empty();) {
          const FrameReader::FeedResult result = readers[i]->Feed(rest, modes);
          rest = rest.subspan(result.consumed);
          if (result.status == FrameStatus::Complete) handled->Frame(readers[i]->FrameBytes().data() + 1);
        }
      }
    }
  });
  std::int64_t target = 0;
  for (auto _ : state) {
    target += static_cast<std::int64_t>(clientCount) * kFramesPerClient;
    SendRound(clients);
    WaitFor(*handled, target);
  }
  stop = true;
  reader.join();
  state.SetItemsProcessed(target);
  handled->Report(state);
  clients.clear();
  for (const pollfd& socket : sockets) ::close(socket.fd);
  ::close(listener);
}
BENCHMARK(BM_DispatchFloor)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

}  // namespace
