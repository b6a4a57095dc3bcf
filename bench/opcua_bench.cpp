// Decoding a Publish response with 1000 data changes (a Double and a source time stamp each),
// down to the values: items_per_second is data changes per second, so 1e9 over it is the cost
// of one in nanoseconds. The floor copies the same bytes, the least any decoder pays.
#include <benchmark/benchmark.h>

#include <cstring>

#include "platform/opcua/ua_services.h"

namespace {

using namespace zorvik::opcua;

constexpr int kDataChanges = 1000;

std::vector<std::uint8_t> PublishWithDataChanges() {
  DataChangeNotification change;
  for (int i = 0; i < kDataChanges; ++i) {
    DataValue value;
    value.value = Variant::Scalar(BuiltinType::Double, i * 0.5);
    value.sourceTimestamp = 133000000000000000 + i;
    change.monitoredItems.push_back({static_cast<std::uint32_t>(i), value});
  }
  StatusCode status = kGood;
  PublishResponse publish;
  publish.subscriptionId = 1;
  publish.notificationMessage.notificationData.push_back(MakeExtensionObject(change, status));
  return EncodeServiceMessage(publish, status);
}

void BM_DecodePublishDataChanges(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = PublishWithDataChanges();
  for (auto _ : state) {
    ServiceResponse response;
    if (DecodeServiceResponse(bytes, response) != kGood) state.SkipWithError("the response did not decode");
    Notification notification;
    const auto& data = std::get<PublishResponse>(response).notificationMessage.notificationData;
    if (DecodeNotification(data.front(), notification) != kGood) state.SkipWithError("the data did not decode");
    benchmark::DoNotOptimize(notification);
  }
  state.SetItemsProcessed(state.iterations() * kDataChanges);
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodePublishDataChanges);

void BM_CopyPublishBytesFloor(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = PublishWithDataChanges();
  std::vector<std::uint8_t> copy(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kDataChanges);
}
BENCHMARK(BM_CopyPublishBytesFloor);

}  // namespace
