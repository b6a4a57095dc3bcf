/*
 * Wraps the trend reads for automation clients: arguments are checked and bounded, a read fills
 * local vectors or a name map, and the outcome is copied into task memory that the client frees.
 * Samples, Records and FileInfo hold this path for their methods, which pass in the read to use.
 * There a failed read shows in the result argument while the HRESULT stays kSOk; the HRESULT tells
 * of a null out pointer or a failed allocation. Records asks for the names in the group's files
 * first, because their number decides how large the value arrays must be.
 */
#include "comserver/ole_tr_tear_off.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "comserver/ole_call.h"
#include "platform/com/task_memory.h"
#include "platform/corelib/history_engine.h"
#include "trends/history/trend_samples.h"

namespace zorvik {
namespace {

using std::int32_t;

// A copy of `bytes` bytes in task memory.
HRESULT TaskCopy(const void* source, std::size_t bytes, void** out) {
  *out = CoTaskMemAlloc(bytes);
  // A null block counts as a failure even when no bytes were asked for, so on kSOk the client
  // holds a block it can free.
  if (*out == nullptr) return kEOutOfMemory;
  if (bytes != 0) std::memcpy(*out, source, bytes);
  return kSOk;
}

using RecordRead = int (*)(TrendSampleRecord* records, int& count, int32_t valuesPerRecord, const TrendTagIndex& map);

// The client's arguments that the three record methods share. The pointers are outputs and may
// still be null here; Records checks them before anything is written. The folder is a view of the
// client's text, so it is good only during the call.
struct RecordArgs {
  OleTrendRecord** records;
  int32_t* recordBytes;
  double** values;
  int32_t* valuesPerRecord;
  int32_t* count;
  int32_t group;
  TrendTimeRange range;
  int32_t flag;
  double resolution;
  int32_t maximum;
  std::u16string_view folder;
  int32_t* available;
};

class COleTRTearOff final : public CoreApiTearOff<IOleTR> {
 public:
  using CoreApiTearOff::CoreApiTearOff;

  // --- Samples ---------------------------------------------------------------------------------
  HRESULT TRGetSamples(std::uint8_t** bytes, int32_t* byteCount, int32_t* count, OleText tag, std::uint32_t startLow,
                       std::uint32_t startHigh, std::uint32_t span, double resolution, int32_t maximum, OleText file,
                       FileTime* last, OleResult result) override {
    return Samples<HistorySampleShort>(&zorvik::TRGetSamples, bytes, byteCount, count, tag, startLow, startHigh, span,
                                       resolution, maximum, file, last, result);
  }
  HRESULT TRGetSamples2(std::uint8_t** bytes, int32_t* byteCount, int32_t* count, OleText tag, std::uint32_t startLow,
                        std::uint32_t startHigh, std::uint32_t span, double resolution, int32_t maximum, OleText file,
                        FileTime* last, OleResult result) override {
    return Samples<HistorySample>(&zorvik::TRGetSamples2, bytes, byteCount, count, tag, startLow, startHigh, span,
                                  resolution, maximum, file, last, result);
  }

  // --- Records ---------------------------------------------------------------------------------
  HRESULT TRGetRegisters(OleTrendRecord** records, int32_t* recordBytes, double** values, int32_t* valuesPerRecord,
                         int32_t* count, int32_t group, FileTime start, FileTime end, int32_t flag, double resolution,
                         int32_t maximum, OleText folder, int32_t* available, OleResult result) override {
    // The fields are filled by position. Several neighbours have the same pointer type, so a
    // changed order in RecordArgs would still compile and send numbers to the wrong output.
    const RecordArgs args{records, recordBytes, values, valuesPerRecord, count, group, {start, end},
                          flag,    resolution,  maximum, OleInputText(folder), available};
    // Records calls this lambda only after its null checks, which is why available can be
    // dereferenced inside it.
    return Records(args, result, [&](TrendSampleRecord* read, int& n, int32_t p, const TrendTagIndex& map) {
      return zorvik::TRGetRegisters(read, n, group, args.range, flag, resolution, Capacity(maximum), args.folder,
                                    *available, p, map);
    });
  }
  HRESULT TRGetRegisters2(OleTrendRecord** records, int32_t* recordBytes, double** values, int32_t* valuesPerRecord,
                          int32_t* count, int32_t group, FileTime start, FileTime end, int32_t flag, double resolution,
                          int32_t maximum, OleText folder, int32_t* available, int32_t valuesWanted, int32_t seek,
                          OleResult result) override {
    const RecordArgs args{records, recordBytes, values, valuesPerRecord, count, group, {start, end},
                          flag,    resolution,  maximum, OleInputText(folder), available};
    // With two names in the files p is 2, so a client that asks for 1000 values has 3 passed on,
    // and one that asks for -5 has 0.
    return Records(args, result, [&](TrendSampleRecord* read, int& n, int32_t p, const TrendTagIndex& map) {
      // The value arrays hold p + 1 values: a client's count cannot reach past them.
      return zorvik::TRGetRegisters2(read, n, group, args.range, flag, resolution, Capacity(maximum), args.folder,
                                     *available, std::clamp(valuesWanted, 0, p + 1), seek, map);
    });
  }
  HRESULT TRGetBatchRegisters(OleTrendRecord** records, int32_t* recordBytes, double** values,
                              int32_t* valuesPerRecord, int32_t* count, int32_t group, FileTime start, FileTime end,
                              int32_t flag, double resolution, int32_t maximum, OleText folder, int32_t* available,
                              OleResult result) override {
    const RecordArgs args{records, recordBytes, values, valuesPerRecord, count, group, {start, end},
                          flag,    resolution,  maximum, OleInputText(folder), available};
    return Records(args, result, [&](TrendSampleRecord* read, int& n, int32_t p, const TrendTagIndex& map) {
      return zorvik::TRGetBatchRegisters(read, n, group, args.range, flag, resolution, Capacity(maximum), args.folder,
                                         *available, p, 0, map);
    });
  }

  // --- File information ------------------------------------------------------------------------
  HRESULT TRGetTrendFileInfo(int32_t group, FileTime start, FileTime end, int32_t, double, OleText folder, int32_t,
                             OleText names, OleTextOut found, OleResult result) override {
    // The unnamed arguments belong to the slot's signature and have no effect on the answer.
    return FileInfo(&zorvik::TRGetTrendFileInfo, group, {start, end}, folder, names, found, result);
  }
  HRESULT TRGetTrendFileInfo2(int32_t group, FileTime start, FileTime end, int32_t, double, OleText folder, int32_t,
                              OleText names, OleTextOut found, OleResult result) override {
    return FileInfo(&zorvik::TRGetTrendFileInfo2, group, {start, end}, folder, names, found, result);
  }

  // --- Groups ----------------------------------------------------------------------------------
  HRESULT TRGetGroupFormat(int32_t group, OleResult format) override {
    return OleCall(format, [group] { return zorvik::TRGetGroupFormat(group); });
  }
  HRESULT TRGetGroupBodyCount(int32_t group, OleResult count) override {
    return OleCall(count, [group] { return zorvik::TRGetGroupBodyCount(group); });
  }

  // --- Slots without an export -----------------------------------------------------------------
  HRESULT Reserved10(OleResult value) override { return Put(value, 0); }
  HRESULT Reserved11() override { return kSOk; }
  HRESULT Reserved12(int32_t, int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved13(int32_t, int32_t, int32_t, OleResult value) override { return Put(value, 0); }
  HRESULT Reserved14(int32_t, OleResult value) override { return Put(value, 0); }

 private:
  // Bounds both the slots allocated and the limit given to the read, so the two cannot drift
  // apart: -1 becomes 0 and 100000 becomes 65536.
  static int32_t Capacity(int32_t maximum) { return std::clamp(maximum, 0, kMaxOleTrendRecords); }

  // Entry is the sample layout that goes to the client byte for byte, so it has to match the type
  // the read fills.
  template <typename Entry, typename Read>
  static HRESULT Samples(Read read, std::uint8_t** bytes, int32_t* byteCount, int32_t* count, OleText tag,
                         std::uint32_t startLow, std::uint32_t startHigh, std::uint32_t span, double resolution,
                         int32_t maximum, OleText file, FileTime* last, OleResult result) {
    if (bytes == nullptr || byteCount == nullptr || count == nullptr || last == nullptr || result == nullptr)
      return kEPointer;
    // The bound comes before the allocation, and the cast to unsigned is sound only because
    // negatives have already become 0.
    const auto capped = static_cast<std::uint32_t>(std::clamp(maximum, 0, kMaxOleTrendSamples));
    // The read gives the sample before the start too: one entry more than the maximum.
    std::vector<Entry> entries(std::size_t{capped} + 1);
    *byteCount = 0;
    // Starts at 0 so that a read which fails without setting the count reports no samples.
    std::uint32_t n = 0;
    *result = read(entries.data(), n, OleInputText(tag), FileTime::FromParts(startLow, startHigh), span, resolution,
                   capped, file, *last);
    // The count is used to copy out of the vector, so it may not exceed what the vector holds,
    // whatever the read reports.
    n = std::min<std::uint32_t>(n, static_cast<std::uint32_t>(entries.size()));
    *count = static_cast<int32_t>(n);
    // After a failure one entry goes out, taken from the zero-filled vector, while the count stays
    // as the read left it. A client can therefore see a count of 0 next to a byte count of 8 or
    // 16. A read that succeeds with no samples hands out a block of 0 bytes.
    const std::size_t handed = *result != 0 ? n : 1;
    // If the allocation fails, the byte count is still the 0 set above, so it never promises bytes
    // that are not there. The largest block of 16-byte entries is 1048577 * 16 = 16777232 bytes,
    // which fits the signed byte count.
    if (const HRESULT made = TaskCopy(entries.data(), handed * sizeof(Entry), reinterpret_cast<void**>(bytes));
        Failed(made))
      return made;
    *byteCount = static_cast<int32_t>(handed * sizeof(Entry));
    return kSOk;
  }

  // Reads into arrays with p + 1 values per record, then packs them into two client blocks with p
  // values per record. The read is a callable so that the three methods can add their own
  // arguments.
  template <typename Read>
  static HRESULT Records(const RecordArgs& args, OleResult result, Read read) {
    if (args.records == nullptr || args.recordBytes == nullptr || args.values == nullptr ||
        args.valuesPerRecord == nullptr || args.count == nullptr || args.available == nullptr || result == nullptr)
      return kEPointer;
    *args.recordBytes = 0;
    *args.valuesPerRecord = 0;
    TrendTagIndex map;
    // The map filled here is also the one handed to the read, so the width of the arrays and the
    // names belong together. When the lookup fails, 240 stands in as the width.
    const int32_t p = zorvik::TRGetTrendFileInfo2(args.group, args.range, args.folder, map) != 0
                          ? static_cast<int32_t>(map.size())
                          : kUnknownValuesPerRecord;
    // One record at least, so that a failed read still has a cleared one to hand out.
    const std::size_t slots = static_cast<std::size_t>(std::max(Capacity(args.maximum), 1));
    // For a maximum of 10 and two names this is 10 * 3 = 30 zeros, record i starting at 3 * i.
    std::vector<double> store(slots * static_cast<std::size_t>(p + 1), 0.0);
    std::vector<TrendSampleRecord> fetched(slots);
    // The records point into store, so store must not be resized or go away until the values have
    // been copied out.
    for (std::size_t i = 0; i < slots; ++i) fetched[i].values = store.data() + i * static_cast<std::size_t>(p + 1);
    int n = 0;
    *result = read(fetched.data(), n, p, map);
    // The count comes from the read and drives the copy loop below, so it is held to the slots
    // that exist.
    n = std::clamp(n, 0, static_cast<int>(slots));
    *args.count = n;
    const std::size_t handed = *result != 0 ? static_cast<std::size_t>(n) : 1;
    // The new records are zero-filled and the loop sets only the two time words, which is what
    // keeps the third word 0.
    std::vector<OleTrendRecord> records(handed);
    std::vector<double> values(handed * static_cast<std::size_t>(p));
    for (std::size_t i = 0; i < handed; ++i) {
      records[i].TimeLow = fetched[i].time.LowDateTime();
      records[i].TimeHigh = fetched[i].time.HighDateTime();
      // Takes p values and leaves out the extra one, closing the gaps: with p = 2, record 1 moves
      // from offset 3 in store to offset 2 here.
      std::copy_n(fetched[i].values, p, values.begin() + static_cast<std::ptrdiff_t>(i * static_cast<std::size_t>(p)));
    }
    if (const HRESULT made =
            TaskCopy(records.data(), handed * sizeof(OleTrendRecord), reinterpret_cast<void**>(args.records));
        Failed(made))
      return made;
    if (const HRESULT made = TaskCopy(values.data(), values.size() * sizeof(double), reinterpret_cast<void**>(args.values));
        Failed(made)) {
      // The client gets both blocks or an error. The first block is released here because a client
      // that sees a failed call would not know to free it.
      CoTaskMemFree(*args.records);
      *args.records = nullptr;
      return made;
    }
    *args.recordBytes = static_cast<int32_t>(handed * sizeof(OleTrendRecord));
    *args.valuesPerRecord = p * *args.count;
    return kSOk;
  }

  using FileInfoRead = int (*)(int, const TrendTimeRange&, std::u16string_view, TrendTagIndex&);

  // The map goes in with the client's names and comes back with those the read adds, so the answer
  // is the union of both.
  static HRESULT FileInfo(FileInfoRead read, int32_t group, const TrendTimeRange& range, OleText folder, OleText names,
                          OleTextOut found, OleResult result) {
    if (found == nullptr || result == nullptr) return kEPointer;
    TrendTagIndex map = TrendNameMap(OleInputText(names));
    *result = read(group, range, OleInputText(folder), map);
    std::u16string list;
    // After a failed read the list stays empty, even though the map still holds the client's own
    // names.
    if (*result != 0)
      for (const auto& [name, number] : map) (list += name) += u'\t';
    // The extra character is for the closing zero, which the copy below takes along. An empty list
    // thus still gives the client a text to free.
    if (const HRESULT made = EmptyTaskText(found, list.size() + 1); Failed(made)) return made;
    std::copy_n(list.c_str(), list.size() + 1, *found);
    return kSOk;
  }
};

}  // namespace

TrendTagIndex TrendNameMap(std::u16string_view list) {
  TrendTagIndex map;
  for (const std::u16string_view name : TabClosedEntries(list)) {
    // The size is taken before the name is inserted, so the first name gets 0. For A, B, A the
    // sizes met are 0, 1 and 2; the second A overwrites its number, leaving A at 2 and B at 1.
    const int number = static_cast<int>(map.size());
    map[std::u16string(name)] = number;
  }
  return map;
}

std::unique_ptr<CCoreApiObject::TearOff> MakeOleTRTearOff(CCoreApiObject& owner) {
  return std::make_unique<COleTRTearOff>(owner);
}

}  // namespace zorvik
