// One Read of the server state through the OPC UA client, answered by a loopback test server:
// items_per_second is round trips per second. The floor sends a message of the same size to
// a thread on loopback that sends it back: the least any client over TCP pays for a round
// trip, so the ratio of the two is what the channel, the session and the encoding add.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "opc/ua/ua_client.h"
#include "opc/ua/ua_fake_server.h"
#include "testing/loopback_listener.h"

namespace {

using namespace zorvik::opcua;

// About the size of a Read request of one node and of its answer.
constexpr std::size_t kMessageSize = 96;

void BM_UaClientReadRoundTrip(benchmark::State& state) {
  testing::FakeServer server(testing::FakeBehaviour::Publishing);
  UaClientSettings settings;
  settings.endpointUrl = server.Url();
  UaClient client(settings, nullptr);
  if (client.Connect() != kGood) {
    state.SkipWithError("no connection to the test server");
    return;
  }
  ReadValueId serverState;
  serverState.nodeId = NodeId::Numeric(0, 2259);
  std::vector<DataValue> values;
  for (auto _ : state) {
    if (client.Read({serverState}, values) != kGood) state.SkipWithError("the read failed");
    benchmark::DoNotOptimize(values.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UaClientReadRoundTrip)->UseRealTime();

bool Exchange(int socket, char* buffer, bool sendFirst) {
  for (int step = 0; step < 2; ++step) {
    const bool sending = (step == 0) == sendFirst;
    for (std::size_t done = 0; done < kMessageSize;) {
      const ssize_t moved = sending ? send(socket, buffer + done, kMessageSize - done, MSG_NOSIGNAL)
                                    : recv(socket, buffer + done, kMessageSize - done, 0);
      if (moved <= 0) return false;
      done += static_cast<std::size_t>(moved);
    }
  }
  return true;
}

void BM_LoopbackRoundTripFloor(benchmark::State& state) {
  std::uint16_t port = 0;
  const int listener = zorvik::test::ListenOnLoopback(port);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::thread echo([listener] {
    const int peer = accept(listener, nullptr, nullptr);
    const int on = 1;
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    char buffer[kMessageSize];
    while (Exchange(peer, buffer, false)) {
    }
    close(peer);
  });
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  char buffer[kMessageSize] = {};
  for (auto _ : state) {
    if (!Exchange(client, buffer, true)) state.SkipWithError("the echo failed");
  }
  state.SetItemsProcessed(state.iterations());
  close(client);
  echo.join();
  close(listener);
}
BENCHMARK(BM_LoopbackRoundTripFloor)->UseRealTime();

}  // namespace
