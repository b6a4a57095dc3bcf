// Tag writes through the TCP server: loopback clients send write frames '2' of 16 values each
// and wait for their acknowledgements 'O' (ClientWaitResponse 1), so every write counted was
// handed to the tags database in the client's name; and protocol-1 clients send text lines
// '2' that the server task drains from its queue between its cycles. Figures: values written
// per second.
//
// The floor, BM_WriteFloor, does the least any server must per value: one thread writes the
// same values straight into the tags database, in the client's name (binary: the remote write
// with station and kind; text: the text write with quality and stamp). BM_BinaryWrites and
// BM_TextWrites items/s divided by the floor's of the same form is the share of the
// server's cost (frames, jobs, the text queue and the task cycle) in a write.
// Arguments: clients (1, 16).
#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_project.h"
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_project.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/tag_list.h"
#include "tcp/loopback/loopback_client.h"
#include "tcp/tag_subscriptions.h"
#include "tcp/tag_writes.h"
#include "tcp/tcp_server_task.h"
#include "tcp/text_tag_commands.h"
#include "testing/loopback_listener.h"
#include "util/wide_text.h"

namespace {

using namespace zorvik;

constexpr int kValuesPerFrame = 16;
constexpr int kFramesPerRound = 32;
constexpr int kMaxClients = 16;

// The tags W0 .. W15, each an array of 16 Reals, and each client's marker D0 .. D15.
std::u16string Tags() {
  std::u16string tags;
  for (int i = 0; i < kMaxClients; ++i)
    tags += FormatWide(u"W%d Real[%d]\n", i, kValuesPerFrame - 1) + FormatWide(u"D%d Integer\n", i);
  return tags;
}

TagAddressKey Element(int client, int element) {
  TagAddressKey key;
  DBGetVar(key, FormatWide(u"W%d", client));
  key.index = static_cast<std::int16_t>(-element);
  return key;
}

// One frame '2': 16 values by key, the round in every value so that each write changes it.
test::ByteString WriteFrame(int client, int round) {
  test::ByteString frame;
  const auto put = [&frame](std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) frame.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  put(kValuesPerFrame, 4);
  for (int element = 0; element < kValuesPerFrame; ++element) {
    const TagAddressKey key = Element(client, element);
    put(1, 1);
    put(key.tag, 2);
    put(static_cast<std::uint16_t>(key.index), 2);
    put(key.member, 2);
    put(key.field, 2);
    put(key.extra, 2);
    put(2, 1);
    put(std::bit_cast<std::uint64_t>(round + element * 0.001), 8);
  }
  return frame;
}

// The lines of one text frame: 16 values of the client's array, then its round marker.
std::string TextLines(int client, int round) {
  std::string lines;
  for (int element = 0; element < kValuesPerFrame; ++element)
    lines += "W" + std::to_string(client) + "[" + std::to_string(element) + "]\t" + std::to_string(round) + "." +
             std::to_string(element) + "\n";
  return lines;
}

struct Server {
  Server(benchmark::State& state, const char* waitResponse) {
    const std::uint16_t port = test::FreeLoopbackPort();
    APSetStr(u"TCP", u"Port", Utf8ToUtf16(std::to_string(port)).c_str());
    APSetStr(u"TCP", u"BindAddress", u"127.0.0.1");
    APSetStr(u"TCP", u"ClientWaitResponse", Utf8ToUtf16(waitResponse).c_str());
    task = std::make_unique<CTCPServerTask>();
    InstallTagSubscriptionServices(task->Services());
    InstallTagWriteServices(task->Services());
    InstallTextTagServices(task->Services());
    if (!task->StartTask(true)) {
      state.SkipWithError("the server did not start");
      task.reset();
      return;
    }
    task->ResumeAndWait();
    this->port = port;
  }
  ~Server() {
    clients.clear();
    if (task != nullptr) task->Finish();
  }
  // Joined TCP clients at the protocol, or false (the run is skipped).
  bool Join(benchmark::State& state, std::size_t count, int protocol) {
    for (std::size_t i = 0; i < count; ++i) {
      auto client = std::make_unique<test::LoopbackClient>();
      if (!client->Connect(port) || !client->SendGreeting('1') || client->ReadGreetingAnswer().empty() ||
          !client->Negotiate(protocol, false, false, 20)) {
        state.SkipWithError("a client was not served");
        return false;
      }
      clients.push_back(std::move(client));
    }
    return true;
  }
  std::unique_ptr<CTCPServerTask> task;
  std::uint16_t port = 0;
  std::vector<std::unique_ptr<test::LoopbackClient>> clients;
};

// Reads acknowledgements until they cover `frames` write frames.
bool AwaitAcknowledged(test::LoopbackClient& client, int frames) {
  int acknowledged = 0;
  while (acknowledged < frames) {
    const std::optional<test::LoopbackFrame> frame = client.ReadFrame();
    if (!frame) return false;
    if (frame->command != 'O' || frame->payload.size() < 4) continue;
    std::uint32_t count = 0;
    std::memcpy(&count, frame->payload.data(), sizeof count);
    acknowledged += static_cast<int>(count);
  }
  return true;
}

void BM_BinaryWrites(benchmark::State& state) {
  const auto clientCount = static_cast<std::size_t>(state.range(0));
  bench::BenchProject project(Tags());
  Server server(state, "1");
  if (server.task == nullptr || !server.Join(state, clientCount, 2)) return;
  std::int64_t written = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    for (std::size_t c = 0; c < clientCount; ++c) {
      const test::ByteString frame = WriteFrame(static_cast<int>(c), round);
      for (int f = 0; f < kFramesPerRound; ++f) server.clients[c]->SendFrame('2', frame);
    }
    for (std::size_t c = 0; c < clientCount; ++c) {
      if (!AwaitAcknowledged(*server.clients[c], kFramesPerRound)) {
        state.SkipWithError("the acknowledgements did not come");
        return;
      }
    }
    written += static_cast<std::int64_t>(clientCount) * kFramesPerRound * kValuesPerFrame;
  }
  state.SetItemsProcessed(written);
  state.SetLabel("values by key, " + std::to_string(kValuesPerFrame) + " a frame, acknowledged");
}
BENCHMARK(BM_BinaryWrites)->Arg(1)->Arg(16)->UseRealTime();

void BM_TextWrites(benchmark::State& state) {
  const auto clientCount = static_cast<std::size_t>(state.range(0));
  bench::BenchProject project(Tags());
  Server server(state, "0");
  if (server.task == nullptr || !server.Join(state, clientCount, 1)) return;
  std::vector<TagAddressKey> markers(clientCount);
  for (std::size_t c = 0; c < clientCount; ++c) DBGetVar(markers[c], FormatWide(u"D%d", static_cast<int>(c)));
  std::int64_t written = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    for (std::size_t c = 0; c < clientCount; ++c) {
      std::string lines;
      for (int f = 0; f < kFramesPerRound; ++f) lines += TextLines(static_cast<int>(c), round);
      lines += "D" + std::to_string(c) + "\t" + std::to_string(round) + "\n";
      server.clients[c]->SendFrame('2', lines);
    }
    // The queue is written in order: a client's marker comes after its values.
    for (std::size_t c = 0; c < clientCount; ++c)
      while (CVReadInt(markers[c]) != round) std::this_thread::yield();
    written += static_cast<std::int64_t>(clientCount) * (kFramesPerRound * kValuesPerFrame + 1);
  }
  state.SetItemsProcessed(written);
  state.SetLabel("lines \"name\\tvalue\", drained by the task, TimeSlice " +
                 std::to_string(server.task->Settings().messageBudgetMs) + " ms");
}
BENCHMARK(BM_TextWrites)->Arg(1)->Arg(16)->UseRealTime();

// Arg 0: the binary form's remote write; 1: the text form's write with quality and stamp.
void BM_WriteFloor(benchmark::State& state) {
  const bool text = state.range(0) == 1;
  bench::BenchProject project(Tags());
  std::vector<TagAddressKey> keys;
  for (int element = 0; element < kValuesPerFrame; ++element) keys.push_back(Element(0, element));
  std::vector<std::u16string> texts;
  for (int element = 0; element < kValuesPerFrame; ++element) texts.push_back(FormatWide(u"%d.%d", 1, element));
  std::int64_t written = 0;
  double round = 0;
  for (auto _ : state) {
    ++round;
    for (int element = 0; element < kValuesPerFrame; ++element) {
      if (text) {
        texts[static_cast<std::size_t>(element)][0] = static_cast<char16_t>(u'0' + static_cast<int>(round) % 10);
        CVWriteStringEx(keys[static_cast<std::size_t>(element)], texts[static_cast<std::size_t>(element)], 192,
                        GetSystemTimeAsFileTime(), 0x10001);
      } else {
        const double value = round + element * 0.001;
        CVWriteRemoteExtEx2(keys[static_cast<std::size_t>(element)], 2, &value, 192, GetSystemTimeAsFileTime(),
                            u"127.0.0.1", u"TCP Client", 0, 0, -1, -1, 0x10001, 0);
      }
    }
    written += kValuesPerFrame;
  }
  state.SetItemsProcessed(written);
  state.SetLabel(text ? "text writes" : "remote writes");
}
BENCHMARK(BM_WriteFloor)->Arg(0)->Arg(1);

}  // namespace
