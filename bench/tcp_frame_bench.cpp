// TCP frames built and read back, as every reply and request of the TCP server and client
// is. The floor, BM_FrameFloor, does what any framing of the same bytes must: copy the payload
// into a frame buffer once, then pass over it once to find its end. Compare items per second
// with it: BM_Frame at the same size and mode, divided by the floor, is the codec's cost.
// Arguments: payload bytes, scrambled (0 or 1).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "tcp/frame_codec.h"

namespace {

using namespace zorvik;

std::vector<std::uint8_t> Payload(std::size_t size) {
  std::vector<std::uint8_t> payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>('A' + i % 26);
  return payload;
}

void BM_Frame(benchmark::State& state) {
  const std::vector<std::uint8_t> payload = Payload(static_cast<std::size_t>(state.range(0)));
  WireState wire;
  wire.protocolVersion = 2;
  wire.scrambled = state.range(1) != 0;
  wire.keepDelimiters = false;
  CByteBuffer buffer;
  FrameReader reader(1 << 20);
  for (auto _ : state) {
    const std::uint32_t length = BuildFrame(wire, 'D', payload, buffer);
    const FrameReader::FeedResult read = reader.Feed({buffer.GetData(), length}, wire);
    benchmark::DoNotOptimize(read);
    benchmark::DoNotOptimize(reader.FrameBytes().data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Frame)->Args({64, 0})->Args({64, 1})->Args({65536, 0})->Args({65536, 1});

void BM_FrameFloor(benchmark::State& state) {
  const std::vector<std::uint8_t> payload = Payload(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> frame(payload.size() + 32);
  std::vector<std::uint8_t> received(payload.size() + 32);
  for (auto _ : state) {
    frame[0] = kStx;
    std::memcpy(frame.data() + 10, payload.data(), payload.size());
    frame[10 + payload.size()] = kEtx;
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(frame.data() + 10, kEtx, frame.size() - 10));
    std::memcpy(received.data(), frame.data() + 10, static_cast<std::size_t>(end - frame.data() - 10));
    benchmark::DoNotOptimize(received.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FrameFloor)->Args({64, 0})->Args({65536, 0});

}  // namespace
