// Socket notifications through the owner thread's reactor and bytes through a send queue,
// each next to its floor: the bare system calls that any design pays for the same work
// (level-triggered epoll_wait plus a peek per ready socket; one send and one receive of the
// same bytes), so the figures read as ratios.
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <vector>

#include "platform/net/async_socket.h"
#include "platform/win/window.h"

namespace zorvik {
namespace {

constexpr int kSockets = 500;
constexpr int kFrameBytes = 1024;
constexpr int kFramesPerFlush = 16;

// Each notification peeks at the waiting byte and leaves it, so the socket stays readable.
class PeekingSocket : public CAsyncSocket {
 public:
  std::int64_t* notifications = nullptr;
  void OnReceive(int) override {
    char byte;
    Receive(&byte, 1, MSG_PEEK);
    ++*notifications;
  }
};

// kSockets accepted connections, each with one byte waiting to be read.
struct ReadyConnections {
  CAsyncSocket listener;
  std::vector<std::unique_ptr<CAsyncSocket>> clients;
  std::vector<std::unique_ptr<PeekingSocket>> servers;

  explicit ReadyConnections(std::int64_t* notifications) {
    listener.Create(0, 0, u"127.0.0.1");
    listener.Listen(kSockets);
    std::u16string address;
    std::uint16_t port = 0;
    listener.GetSockName(address, port);
    for (int i = 0; i < kSockets; ++i) {
      auto client = std::make_unique<CAsyncSocket>();
      client->Create(0, 0);
      client->Connect(u"127.0.0.1", port);
      auto server = std::make_unique<PeekingSocket>();
      server->notifications = notifications;
      while (!listener.Accept(*server)) {
      }
      server->AsyncSelect(FD_READ);
      client->Send("x", 1);
      clients.push_back(std::move(client));
      servers.push_back(std::move(server));
    }
  }
};

void BM_EpollPeekFloor(benchmark::State& state) {
  std::int64_t unused = 0;
  ReadyConnections connections(&unused);
  for (auto& server : connections.servers) server->AsyncSelect(0);
  const int set = epoll_create1(0);
  for (auto& server : connections.servers) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = server->Handle();
    epoll_ctl(set, EPOLL_CTL_ADD, server->Handle(), &event);
  }
  std::array<epoll_event, 64> events{};
  std::int64_t handled = 0;
  for (auto _ : state) {
    const int ready = epoll_wait(set, events.data(), 64, 0);
    for (int i = 0; i < ready; ++i) {
      char byte;
      benchmark::DoNotOptimize(recv(events[static_cast<std::size_t>(i)].data.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT));
    }
    handled += ready;
  }
  close(set);
  state.SetItemsProcessed(handled);
}
BENCHMARK(BM_EpollPeekFloor);

void BM_ReactorNotifications500Sockets(benchmark::State& state) {
  std::int64_t notifications = 0;
  ReadyConnections connections(&notifications);
  for (auto _ : state) PumpOneMessage();
  state.SetItemsProcessed(notifications);
}
BENCHMARK(BM_ReactorNotifications500Sockets);

struct Pair {
  CAsyncSocket listener;
  CAsyncSocket sender;
  CAsyncSocket reader;
  Pair() {
    listener.Create(0, 0, u"127.0.0.1");
    listener.Listen();
    std::u16string address;
    std::uint16_t port = 0;
    listener.GetSockName(address, port);
    reader.Create(0, 0);
    reader.Connect(u"127.0.0.1", port);
    while (!listener.Accept(sender)) {
    }
    sender.AsyncSelect(0);
  }
  void Drain(std::vector<char>& sink) {
    while (reader.Receive(sink.data(), static_cast<int>(sink.size())) > 0) {
    }
  }
};

void BM_SendReceiveFloor(benchmark::State& state) {
  Pair pair;
  const std::vector<char> bytes(kFrameBytes * kFramesPerFlush, 'f');
  std::vector<char> sink(1 << 20);
  for (auto _ : state) {
    benchmark::DoNotOptimize(send(pair.sender.Handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
    pair.Drain(sink);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_SendReceiveFloor);

void BM_SendQueueFramesThenFlush(benchmark::State& state) {
  Pair pair;
  const std::vector<char> frame(kFrameBytes, 'q');
  std::vector<char> sink(1 << 20);
  for (auto _ : state) {
    for (int i = 0; i < kFramesPerFlush; ++i) pair.sender.QueueSend(frame.data(), frame.size());
    benchmark::DoNotOptimize(pair.sender.Flush());
    pair.Drain(sink);
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes * kFramesPerFlush);
}
BENCHMARK(BM_SendQueueFramesThenFlush);

}  // namespace
}  // namespace zorvik
