// The trend family over day files written by the trend task's writers: group 1 records Other
// and Level hourly on 14 June 2024.
#include "comserver/ole_tr_tear_off.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "comserver/ole_call.h"
#include "comserver/ole_family_test_support.h"
#include "platform/corelib/history_engine.h"
#include "platform/win/clock.h"
#include "testing/time_zone_fixture.h"
#include "trends/history/history_day_files.h"
#include "trends/history/history_test_files.h"
#include "trends/history/trend_samples.h"

namespace zorvik {
namespace {

using std::int32_t;
namespace fs = std::filesystem;

class OleTRTest : public OleFamilyTest<IOleTR> {
 protected:
  // The base set-up runs first because the steps after it work with its project folder and look up
  // a tag by name.
  void SetUp() override {
    OleFamilyTest::SetUp();
    // Group 0 gets exactly one tag; the test of the group slots relies on that for its body count
    // of 1.
    ASSERT_EQ(TRSetGroup(0, TrendGroupDescription{0, 0, 0, {Key(u"Level")}}), 1);
    fs::create_directories(projectFolder() / "Hst");
    std::vector<test::HistoryRecord> records;
    // The values name their hour: at 5:00 Other is 105 and Level is 5. The tests can therefore
    // tell from a value alone which record and which column it came from.
    for (int hour = 0; hour < 24; ++hour) records.push_back({Hour(hour), {100.0 + hour, 1.0 * hour}});
    ASSERT_TRUE(test::AppendDayFileV2(projectFolder() / "Hst" / Utf16ToUtf8(HistoryDayFileName(1, {2024, 6, 14})),
                                      {u"Other", u"Level"}, records));
  }
  std::u16string TagListText() const override {
    return u"Level Real history.group=1\nOther Real history.group=1\nCount Integer\nText String\n";
  }
  // Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
  // returns a key. An unknown name is reported, and the test goes on with the key as it is.
  static TagAddressKey Key(std::u16string_view name) {
    TagAddressKey key;
    EXPECT_NE(DBGetVar(key, name), 0);
    return key;
  }
  static FileTime Hour(int hour, int minute = 0) { return At(2024, 6, 14, hour, minute); }

  // What one record call gave, copied out of the client blocks. The numbers start at -1 so that an
  // output the call never wrote differs from a real 0.
  struct Records {
    HRESULT answer = kSOk;
    int32_t result = -1;
    int32_t count = -1;
    int32_t recordBytes = -1;
    int32_t valuesOut = -1;
    std::vector<OleTrendRecord> records;
    std::vector<double> values;
    std::size_t valueBytes = 0;
  };
  // Slot 5, 6 (seek) or 7 (a batch) over the client's blocks, which it frees.
  Records Read(int slot, int32_t group, FileTime start, FileTime end, int32_t maximum, const char16_t* folder = u"") {
    Records read;
    OleTrendRecord* records = nullptr;
    double* values = nullptr;
    int32_t available = -1;
    // Taken just before the call, so that the growth in live task memory is what the call handed
    // out.
    const std::size_t before = TaskMemoryLiveBytes();
    // The seek form asks for 1000 values per record, far more than the files hold, so its reads
    // also exercise the bound on that count.
    read.answer = slot == 5   ? family_->TRGetRegisters(&records, &read.recordBytes, &values, &read.valuesOut,
                                                        &read.count, group, start, end, 0, 0, maximum, folder,
                                                        &available, &read.result)
                  : slot == 6 ? family_->TRGetRegisters2(&records, &read.recordBytes, &values, &read.valuesOut,
                                                         &read.count, group, start, end, 0, 0, maximum, folder,
                                                         &available, 1000, 1, &read.result)
                              : family_->TRGetBatchRegisters(&records, &read.recordBytes, &values, &read.valuesOut,
                                                             &read.count, group, start, end, 0, 0, maximum, folder,
                                                             &available, &read.result);
    // A failed call leaves no blocks for the client, so there is nothing to copy or free.
    if (read.answer != kSOk) return read;
    // The size of the values block has to be measured, because the call reports only p times the
    // record count, which is 0 after a failed read. One cleared record of 240 values adds 12 +
    // 1920 bytes; without the 12 record bytes, 1920 remain, or 240 doubles.
    read.valueBytes = TaskMemoryLiveBytes() - before - static_cast<std::size_t>(read.recordBytes);
    const std::size_t n = static_cast<std::size_t>(read.recordBytes) / sizeof(OleTrendRecord);
    // Both blocks are copied before they are freed, so a test can inspect the outcome without
    // owning task memory.
    read.records.assign(records, records + n);
    read.values.assign(values, values + read.valueBytes / sizeof(double));
    CoTaskMemFree(records);
    CoTaskMemFree(values);
    return read;
  }

  // UTC keeps the hours of the day file and the expected times free of any offset or daylight
  // change.
  ScopedTimeZone zone_{TimeZoneFixture::kUtc};
  // Noon on the day after the recorded one, so 14 June lies wholly in the past. The clock is
  // declared before the scope that refers to it and so outlives it.
  ManualClock clock_{0, *FileTimeToTimePoint(At(2024, 6, 15, 12))};
  ScopedClock scopedClock_{clock_};
};

TEST_F(OleTRTest, TheSlotsKeepTheirPlaceInTheInterface) {
  // A client calls by position in the virtual table, so a method added or moved in the interface
  // would break it without a compile error. IUnknown takes slots 0 to 2, which makes the first
  // trend method slot 3.
  const std::ptrdiff_t first = VirtualSlotOf(&IOleTR::TRGetSamples);
  EXPECT_EQ(first, VirtualSlotOf(&IUnknown::Release) + 1);
  const std::pair<int, std::ptrdiff_t> slots[] = {
      {3, first},
      {5, VirtualSlotOf(&IOleTR::TRGetRegisters)},
      {8, VirtualSlotOf(&IOleTR::TRGetTrendFileInfo)},
      {10, VirtualSlotOf(&IOleTR::Reserved10)},
      {15, VirtualSlotOf(&IOleTR::TRGetGroupFormat)},
      {16, VirtualSlotOf(&IOleTR::TRGetGroupBodyCount)},
  };
  // Reserved10 sits seven places after the first method, and 7 + 3 gives its number 10. Checking
  // one method from each stretch shows a shift anywhere before it.
  for (const auto& [number, at] : slots) EXPECT_EQ(at - first + 3, number);
  int32_t value = -1;
  const std::function<HRESULT()> reserved[] = {[&] { return family_->Reserved10(&value); },
                                               [&] { return family_->Reserved12(1, 2, 3, &value); },
                                               [&] { return family_->Reserved13(1, 2, 3, &value); },
                                               [&] { return family_->Reserved14(1, &value); }};
  for (const auto& call : reserved) {
    // Reset before each call; otherwise the 0 from the previous slot would hide one that writes
    // nothing.
    value = -1;
    EXPECT_EQ(call(), kSOk);
    EXPECT_EQ(value, 0);
  }
  EXPECT_EQ(family_->Reserved11(), kSOk);
  ASSERT_EQ(family_->TRGetGroupBodyCount(0, &value), kSOk);
  EXPECT_EQ(value, 1) << "group 0 records one tag";
  // The unqualified name is the plain function, so this checks that the slot passes its answer on
  // unchanged.
  EXPECT_EQ(value, TRGetGroupBodyCount(0));
  ASSERT_EQ(family_->TRGetGroupFormat(0, &value), kSOk);
  EXPECT_EQ(value, TRGetGroupFormat(0));
  EXPECT_EQ(family_->TRGetGroupBodyCount(0, nullptr), kEPointer);
}

TEST_F(OleTRTest, SamplesComeInEightOrSixteenByteEntriesAndAFailedReadStillGivesOne) {
  // The expected values are the Level samples in order. Since Level equals its hour, they also
  // give the expected times.
  struct Case {
    const char* name;
    int slot;
    const char16_t* tag;
    int32_t maximum;
    int32_t result;
    std::vector<double> values;
  };
  // The start is 5:30, so the sample before it is the one from 5:00. A maximum of 2 gives that one
  // and two more: 5, 6, 7. A maximum of -7 counts as 0 and leaves just the 5. The huge maximum is
  // capped and then runs to the last record at 23:00.
  const Case cases[] = {
      {"16-byte samples", 4, u"Level", 2, 1, {5, 6, 7}},
      {"8-byte samples", 3, u"Level", 2, 1, {5, 6, 7}},
      {"failed 8-byte read", 3, u"Nothing", 3, 0, {}},
      {"failed 16-byte read", 4, u"Nothing", 3, 0, {}},
      {"maximum 0, failed", 3, u"Nothing", 0, 0, {}},
      {"negative maximum", 4, u"Level", -7, 1, {5}},
      {"huge maximum", 4, u"Level", 0x7fffffff, 1, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t* bytes = nullptr;
    int32_t byteCount = -1;
    int32_t count = -1;
    int32_t result = -1;
    FileTime last{7};
    // Half past lies between two records, which makes the sample before the start distinct from
    // the first one inside the range.
    const FileTime start = Hour(5, 30);
    const HRESULT answer =
        c.slot == 3 ? family_->TRGetSamples(&bytes, &byteCount, &count, c.tag, start.LowDateTime(),
                                            start.HighDateTime(), 0, 0, c.maximum, nullptr, &last, &result)
                    : family_->TRGetSamples2(&bytes, &byteCount, &count, c.tag, start.LowDateTime(),
                                             start.HighDateTime(), 0, 0, c.maximum, nullptr, &last, &result);
    ASSERT_EQ(answer, kSOk);
    EXPECT_EQ(result, c.result);
    const int32_t entry = c.slot == 3 ? 8 : 16;
    ASSERT_EQ(count, static_cast<int32_t>(c.values.size()));
    // Three samples make 24 or 48 bytes. A failed read has a count of 0 but still one entry, 8 or
    // 16 bytes, which the second argument of max supplies.
    EXPECT_EQ(byteCount, entry * std::max(count, c.result == 0 ? 1 : 0));
    for (int32_t i = 0; i < count; ++i) {
      if (c.slot == 3) {
        const auto* samples = reinterpret_cast<const HistorySampleShort*>(bytes);
        EXPECT_EQ(samples[i].value, static_cast<float>(c.values[static_cast<std::size_t>(i)]));
        // The expected time is rebuilt from the value: a Level of 6 must carry the time of 6:00,
        // in seconds.
        EXPECT_EQ(samples[i].time, static_cast<std::uint32_t>(FileTimeToTimeT(Hour(static_cast<int>(c.values[static_cast<std::size_t>(i)])))));
      } else {
        const auto* samples = reinterpret_cast<const HistorySample*>(bytes);
        EXPECT_EQ(samples[i].value, c.values[static_cast<std::size_t>(i)]);
      }
    }
    // The condition on the result sits in the loop header, so successful reads skip the check.
    for (int32_t i = 0; c.result == 0 && i < entry; ++i) EXPECT_EQ(bytes[i], 0) << "one entry of zero bytes";
    CoTaskMemFree(bytes);
  }
  std::uint8_t* bytes = nullptr;
  int32_t byteCount = 0, count = 0, result = 0;
  // Only the pointer for the last time is null here; one missing output is enough to refuse the
  // call.
  EXPECT_EQ(family_->TRGetSamples(&bytes, &byteCount, &count, u"Level", 0, 0, 0, 0, 3, nullptr, nullptr, &result),
            kEPointer);
}

TEST_F(OleTRTest, RecordsOfAGroupCarryThirdWordZeroAndTheirValuesInTheValuesBlock) {
  const Records read = Read(5, 1, Hour(3), Hour(6), 10);
  ASSERT_EQ(read.answer, kSOk);
  EXPECT_EQ(read.result, 1);
  // Both ends of the range count: 3:00, 4:00, 5:00 and 6:00. The maximum of 10 is not reached, so
  // the range alone sets the number.
  ASSERT_EQ(read.count, 4) << "3:00 to 6:00";
  // A record is three 32-bit words, 12 bytes, and its values travel in the other block.
  EXPECT_EQ(read.recordBytes, 4 * 12);
  EXPECT_EQ(read.valuesOut, 2 * 4) << "two names per record, four records";
  ASSERT_EQ(read.values.size(), 8u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const OleTrendRecord& record = read.records[static_cast<std::size_t>(i)];
    EXPECT_EQ(FileTime::FromParts(record.TimeLow, record.TimeHigh), Hour(3 + i));
    EXPECT_EQ(record.Values, 0u);
    // Record i begins at 2 * i, as there are two names. For i = 1, positions 2 and 3 hold 104 and
    // 4, the values of 4:00.
    EXPECT_EQ(read.values[static_cast<std::size_t>(2 * i)], 103.0 + i) << "Other, the file's first column";
    EXPECT_EQ(read.values[static_cast<std::size_t>(2 * i + 1)], 3.0 + i) << "Level";
  }
  // A seek read starts at the record at or before the start.
  const Records seek = Read(6, 1, Hour(3, 30), Hour(3, 30), 2);
  EXPECT_EQ(seek.result, 1);
  ASSERT_EQ(seek.count, 2);
  // Start and end are both 3:30, where no record lies, yet the read gives those of 3:00 and 4:00.
  // Here the maximum of 2 decides how many come back, not the end of the range.
  EXPECT_EQ(seek.values, (std::vector<double>{103, 3, 104, 4}));
}

TEST_F(OleTRTest, RecordsWithoutFileInformationAssume240ValuesAndHandOutOneClearedRecord) {
  struct Case {
    const char* name;
    int slot;
    int32_t group;
    int32_t maximum;
    const char16_t* folder;
  };
  // Different causes must lead to the same answer: a group with no day files, a maximum of 0 or
  // less, and batch folders that cannot be read. The rows also take in all three record slots.
  const Case cases[] = {{"a group without files", 5, 2, 10, u""},
                        {"maximum 0", 6, 2, 0, u""},
                        {"negative maximum", 5, 2, -1, u""},
                        {"a batch that does not exist", 7, 1, 5, u"Batch9"},
                        {"a batch that is no plain name", 7, 1, 5, u"../x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Records read = Read(c.slot, c.group, Hour(3), Hour(6), c.maximum, c.folder);
    ASSERT_EQ(read.answer, kSOk);
    EXPECT_EQ(read.result, 0);
    EXPECT_EQ(read.count, 0);
    // Twelve bytes are handed out although the count is 0, so a client must go by the count and
    // not by the block size to know how many records are real.
    EXPECT_EQ(read.recordBytes, 12);
    EXPECT_EQ(read.valuesOut, 0) << "240 values per record times no record";
    EXPECT_EQ(read.values, std::vector<double>(240, 0.0)) << "240 values of the one cleared record";
    EXPECT_TRUE(AllZero(&read.records[0]));
  }
  OleTrendRecord* records = nullptr;
  double* values = nullptr;
  int32_t n = 0;
  // One integer can serve as several outputs here because the null pointer is found before any of
  // them is written.
  EXPECT_EQ(family_->TRGetRegisters(&records, &n, &values, nullptr, &n, 1, Hour(3), Hour(6), 0, 0, 5, u"", &n, &n),
            kEPointer);
}

TEST_F(OleTRTest, ANameMapNumbersEachNameByTheEntriesBeforeIt) {
  struct Case {
    const char* name;
    std::u16string list;
    TrendTagIndex map;
  };
  const std::u16string longName(1500, u'L');
  // In the first row the second A moves its number from 0 to 2. A name without a closing tab is
  // dropped, whereas an empty name that is closed takes a number like the others. The long name
  // shows that 1500 characters are kept whole.
  const Case cases[] = {
      {"A, B, A", u"A\tB\tA\t", {{u"A", 2}, {u"B", 1}}},
      {"no closing tab", u"A\tB", {{u"A", 0}}},
      {"empty", u"", {}},
      {"an empty name", u"\tA\t", {{u"", 0}, {u"A", 1}}},
      {"a long name", longName + u"\t", {{longName, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrendNameMap(c.list), c.map);
  }
}

TEST_F(OleTRTest, FileInformationHandsBackTheNamesTheMapHoldsAfterTheCall) {
  // Both forms share one expectation until the last check, which is where they part.
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "TRGetTrendFileInfo2" : "TRGetTrendFileInfo");
    const auto info = [&](int32_t group, FileTime start, FileTime end, const char16_t* names, int32_t* result) {
      char16_t* found = nullptr;
      const HRESULT answer =
          second ? family_->TRGetTrendFileInfo2(group, start, end, 0, 0, u"", 0, names, &found, result)
                 : family_->TRGetTrendFileInfo(group, start, end, 0, 0, u"", 0, names, &found, result);
      EXPECT_EQ(answer, kSOk);
      return Take(found);
    };
    int32_t result = -1;
    // The list brings a name the file also holds, a name it does not hold given twice, and an
    // unclosed name that is ignored.
    const std::u16string list = info(1, Hour(1), Hour(2), u"Level\tX\tX\tlast", &result);
    EXPECT_NE(result, 0);
    // Collected in a set so that the check does not depend on the order in which the map gives its
    // names.
    std::set<std::u16string> names;
    for (const std::u16string_view name : TabClosedEntries(list)) names.emplace(name);
    // A name the file adds comes as the file holds it (upper case); the client's keep theirs.
    EXPECT_EQ(names, (std::set<std::u16string>{u"Level", u"X", u"OTHER"})) << Utf16ToUtf8(list);
    EXPECT_EQ(list.back(), u'\t');
    // Group 9 has no day files. The client's own A is not echoed back, so an empty list goes with
    // a result of 0.
    EXPECT_EQ(info(9, Hour(1), Hour(2), u"A\t", &result), u"") << "a failed read hands out the empty list";
    EXPECT_EQ(result, 0);
    // Only the nearby form looks at the file next to a range that holds no record.
    info(1, At(2024, 6, 15, 1), At(2024, 6, 15, 2), nullptr, &result);
    // The range lies on 15 June, which has no file. The second form finds the file of 14 June and
    // succeeds; the first fails. The null name list in this call stands for no names.
    EXPECT_EQ(result != 0, second);
  }
  char16_t* found = nullptr;
  // The text output is valid here and the result pointer is the missing one, which is refused
  // before any text is allocated.
  EXPECT_EQ(family_->TRGetTrendFileInfo(1, Hour(1), Hour(2), 0, 0, u"", 0, u"", &found, nullptr), kEPointer);
}

}  // namespace
}  // namespace zorvik
