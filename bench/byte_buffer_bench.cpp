// Serialising and parsing frames of mixed records, as the TCP server and the remote services do.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "util/byte_buffer.h"

namespace {

using zorvik::CByteBuffer;
using zorvik::CWideStringHolder;

// Both strings must fit what ReadRecord reads them into: this one has 31 characters for a
// 64-character holder, the description 53 for a limit of 127.
const CWideStringHolder<64> kTagName(u"Plant.Area3.Line2.Motor17.Speed");
const std::u16string kDescription(u"Motor speed of the second line, measured at the drive");

// The order and width of the fields are the format, with nothing here naming them, so a change
// must be matched in ReadRecord.
void WriteRecord(CByteBuffer& buffer, std::int32_t index) {
  buffer.WriteInt32(static_cast<std::uint32_t>(index))
      .WriteInt16(3)
      .WriteInt8(1)
      .WriteDouble(index * 0.5)
      .WriteInt64(0x01D9A1B2C3D4E5F6ull)
      .WriteBool(index % 2 == 0)
      .WriteString(kTagName)
      .WriteString(kDescription, false);
}

// The reads are joined with &&, so the first one to fail skips the rest and the later fields keep
// their initial values.
bool ReadRecord(CByteBuffer& buffer) {
  std::int32_t index = 0;
  std::uint16_t type = 0;
  std::uint8_t quality = 0;
  double value = 0;
  std::uint64_t time = 0;
  bool flag = false;
  CWideStringHolder<64> name;
  // Left uninitialised, so a record costs no clearing of the array; the limit passed below is one
  // less than its size.
  char16_t description[128];
  const bool ok = buffer.ReadInt32(index) && buffer.ReadInt16(type) && buffer.ReadInt8(quality) &&
                  buffer.ReadDouble(value) && buffer.ReadInt64(time) && buffer.ReadBool(flag) &&
                  buffer.ReadString(name) && buffer.ReadString(description, 127);
  benchmark::DoNotOptimize(value);
  benchmark::DoNotOptimize(description);
  return ok;
}

// One frame of range(0) records written into a reused buffer, then read back.
void BM_WriteThenReadRecords(benchmark::State& state) {
  const auto records = static_cast<std::int32_t>(state.range(0));
  CByteBuffer buffer;
  for (auto _ : state) {
    // Starts each frame afresh while keeping the same buffer object, which the byte count after
    // the loop relies on.
    buffer.Reset();
    for (std::int32_t i = 0; i < records; ++i) WriteRecord(buffer, i);
    buffer.Rewind();
    for (std::int32_t i = 0; i < records; ++i) {
      if (!ReadRecord(buffer)) state.SkipWithError("record did not read back");
    }
  }
  state.SetItemsProcessed(state.iterations() * records);
  // The length is that of the last frame alone; multiplying works because every iteration writes
  // the same records.
  state.SetBytesProcessed(state.iterations() * buffer.GetWrittenLength());
}
BENCHMARK(BM_WriteThenReadRecords)->Arg(1)->Arg(16)->Arg(256)->Arg(4096);

// The same with a fresh buffer per frame: the cost of growing from the inline storage.
void BM_WriteRecordsFreshBuffer(benchmark::State& state) {
  const auto records = static_cast<std::int32_t>(state.range(0));
  for (auto _ : state) {
    // Declared inside the loop, so construction and destruction are timed too.
    CByteBuffer buffer;
    for (std::int32_t i = 0; i < records; ++i) WriteRecord(buffer, i);
    benchmark::DoNotOptimize(buffer.GetData());
  }
  state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_WriteRecordsFreshBuffer)->Arg(1)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace
