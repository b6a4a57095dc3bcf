// Alarm record copies and image encodes next to their floor, a memcpy of the 1112 bytes of an
// alarm image, so the figures read as ratios: a copy with inline texts should stay within 10x.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/records/alarm_record_image.h"

namespace zorvik {
namespace {

CAlarmRecord Filled(std::size_t textLength) {
  CAlarmRecord record;
  record.Key = {27, 0, 0, 0, 0};
  record.Flags.SetActive(1);
  record.Flags.SetTypeBit(2);
  record.Group = 1;
  record.Value = 81.5;
  record.ActivationTime = FileTime{133'000'000'000'000'000};
  record.SetSelection(u"Hi");
  record.SetStation(u"PANEL-1");
  const std::u16string text(textLength, u'x');
  for (auto* holder : {&record.Message, &record.User, &record.Comment, &record.UserText, &record.KeyText,
                       &record.Text6, &record.CustomFields})
    *holder = text;
  return record;
}

void BM_MemcpyFloor(benchmark::State& state) {
  std::array<std::uint8_t, kAlarmRecordImageSize> source{};
  std::array<std::uint8_t, kAlarmRecordImageSize> target{};
  source[100] = 1;
  for (auto _ : state) {
    // Both arrays escape, so the copy cannot be hoisted out of the loop or dropped.
    benchmark::DoNotOptimize(source.data());
    benchmark::DoNotOptimize(target.data());
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemcpyFloor);

// range(0): the length of each of the seven texts (20: inline, 200: on the heap).
void BM_AlarmRecordCopy(benchmark::State& state) {
  const CAlarmRecord source = Filled(static_cast<std::size_t>(state.range(0)));
  CAlarmRecord target;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&source);
    target = source;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AlarmRecordCopy)->Arg(20)->Arg(200);

void BM_AlarmRecordEncode(benchmark::State& state) {
  const CAlarmRecord source = Filled(static_cast<std::size_t>(state.range(0)));
  std::array<std::uint8_t, kAlarmRecordImageSize> image{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(&source);
    EncodeAlarmRecordImage(source, image);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AlarmRecordEncode)->Arg(20)->Arg(200);

}  // namespace
}  // namespace zorvik
