// The trend task's samples: once per cycle, into day files, the trend database or the
// historian, the dead band, the day files made at start and at the day change, the lifetime
// pass and managed history files.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <set>

#include <signal.h>
#include <sys/resource.h>

#include "platform/db/sqlite/sqlite_file.h"
#include "platform/win/clock.h"
#include "testing/captured_log.h"
#include "testing/child_process.h"
#include "trends/trend_test_fixture.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using test::TrendSheet;

struct V2Record {
  std::uint32_t seconds;
  std::vector<float> values;
};

// The records of a version-2 file, read by hand.
std::vector<V2Record> ReadV2(const fs::path& file) {
  const test::Bytes bytes = test::ReadBytes(file);
  std::vector<V2Record> records;
  if (bytes.size() < 60) return records;
  const int count = bytes[58] | (bytes[59] << 8);
  const std::size_t header = 60 + 256 * static_cast<std::size_t>(count);
  const std::size_t length = 4 * (static_cast<std::size_t>(count) + 1);
  for (std::size_t at = header; at + length <= bytes.size(); at += length) {
    V2Record record{0, std::vector<float>(static_cast<std::size_t>(count))};
    std::memcpy(&record.seconds, &bytes[at], 4);
    std::memcpy(record.values.data(), &bytes[at + 4], 4 * record.values.size());
    records.push_back(record);
  }
  return records;
}

// Fields 1 to 10 of a triggered group that stores its samples in `format`.
std::vector<std::string> Triggered(const std::string& format, const std::string& disable = "") {
  return {"1", "1", disable, "0", "Trigger", "1", "0", "", "0", format};
}

class TrendSamplingTest : public test::TrendTaskTest {
 protected:
  void SetUp() override {
    TrendTaskTest::SetUp();
    clock_.SetWallTime(LocalInstant(2024, 3, 5, 10, 0, 0, 0));
    fs::create_directories(Hst());
  }
  void TearDown() override {
    if (task_.GetTaskId() >= 0) task_.Finish();
    TrendTaskTest::TearDown();
  }
  fs::path Hst() const { return Utf16ToUtf8(APGetAppHstPath()); }
  fs::path DayFile(int group, HistoryDate date = {2024, 3, 5}) const {
    return Hst() / Utf16ToUtf8(HistoryDayFileName(group, date));
  }
  void Start() { ASSERT_TRUE(task_.StartTask(false)); }
  void Post(std::uint32_t id, std::uint16_t wParam, std::intptr_t lParam) {
    TaskMessage message;
    CVMakeMessage(message, task_.GetTaskId(), id, wParam, lParam, 999, 0);
    CVGenerateMessage(message, task_.GetTaskId());
  }
  // Groups 1 to `groups`, triggered by Trigger; group n samples its one tag Fn.
  void OneTagGroups(int groups) {
    std::string tags = "Trigger Integer\r\n";
    for (int number = 1; number <= groups; ++number) {
      tags += "F" + std::to_string(number) + " Real history.group=" + std::to_string(number) + "\r\n";
      Sheet(number, TrendSheet(Triggered("0")));
    }
    test::WriteFileText(projectFolder() / "Database" / "tagl.txt", tags);
    ASSERT_TRUE(library_.LoadTagList(projectFolder() / "Database" / "tagl.txt"));
  }
  double LastValue(int group, int row) const { return *static_cast<const double*>(task_.GetBodyCell(group, row, 3)); }
  int Count(const char* sql) {
    SqliteFile history;
    if (!history.Open(projectFolder() / "Database" / "TrendHistory.db")) return -1;
    const auto rows = history.Query(sql, {});
    return rows && !rows->empty() ? static_cast<int>(std::get<std::int64_t>((*rows)[0][0])) : -1;
  }

  ManualClock clock_{0};
  ScopedClock useClock_{clock_};
  CTrendTask task_;
};

TEST_F(TrendSamplingTest, ATriggerAndATagChangeInOneCycleStoreOnceAndTheNextCycleAgain) {
  Sheet(1, TrendSheet(Triggered("0")));
  Start();
  ASSERT_TRUE(fs::exists(DayFile(1))) << "today's file is made at start";
  EXPECT_TRUE(ReadV2(DayFile(1)).empty());
  CVWriteDouble(Key(u"Level"), 12.25, -1);
  CVWriteDouble(Key(u"Temp"), 30, -1);
  Post(UM_TRD_TRIGGER, 0, 0);
  Post(UM_TRD_TRIGGER_TAG, 0, 4 * 65536);  // Temp, changed beyond its band of 0
  task_.TaskMain();
  std::vector<V2Record> records = ReadV2(DayFile(1));
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].values, (std::vector<float>{12.25f, 0, 0, 0, 30}));
  EXPECT_EQ(records[0].seconds, static_cast<std::uint32_t>(std::chrono::system_clock::to_time_t(clock_.WallTime())));
  EXPECT_EQ(LastValue(0, 0), 12.25);
  EXPECT_EQ(LastValue(0, 4), 30.0);
  Post(UM_TRD_TRIGGER, 0, 0);
  task_.TaskMain();
  EXPECT_EQ(ReadV2(DayFile(1)).size(), 2U);
}

TEST_F(TrendSamplingTest, TheFormatDecidesWhereTheSampleGoes) {
  Sheet(1, TrendSheet(Triggered("1")));
  Sheet(2, TrendSheet(Triggered("3")));
  Start();
  Post(UM_TRD_TRIGGER, 0, 0);
  Post(UM_TRD_TRIGGER, 0, 0);
  Post(UM_TRD_TRIGGER, 1, 0);
  task_.TaskMain();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM TrendSamples WHERE GroupIndex = 0"), 5) << "TRDBAdd once a cycle";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ExternalHistorian WHERE GroupIndex = 1"), 8) << "every row of group 2";
  EXPECT_FALSE(fs::exists(DayFile(1)));
  EXPECT_FALSE(fs::exists(DayFile(2)));
  // A tag change of a historian group hands that tag over at once and answers the result.
  EXPECT_EQ(task_.TaskProc(0, UM_TRD_TRIGGER_TAG, 0, 1 + 3 * 65536), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ExternalHistorian WHERE GroupIndex = 1"), 9);
}

TEST_F(TrendSamplingTest, ADisabledGroupStoresNothingButKeepsItsCycleFlag) {
  Sheet(1, TrendSheet(Triggered("0", "Disable")));
  Start();
  CVWriteBool(Key(u"Disable"), 1, -1);
  EXPECT_EQ(task_.SampleGroup(Utf8ToUtf16(DayFile(1).string()), 0, false), 0);
  EXPECT_EQ(task_.SampledDay()[0], 1);
  EXPECT_EQ(task_.SampleGroup(Utf8ToUtf16(DayFile(1).string()), 0, false), 1) << "already this cycle";
  task_.TaskMain();
  CVWriteBool(Key(u"Disable"), 0, -1);
  EXPECT_EQ(task_.SampleGroup(Utf8ToUtf16(DayFile(1).string()), 0, false), 1);
  EXPECT_EQ(ReadV2(DayFile(1)).size(), 1U);
}

TEST_F(TrendSamplingTest, ChangesInsideTheDeadBandNeverTriggerAndNaNDoes) {
  Sheet(1, TrendSheet({"0", "1", "", "0", "", "1", "0", "", "0", "0"}));
  Start();
  struct Step {
    double level;
    std::size_t records;
  };
  const Step steps[] = {{1.5, 0}, {1.9, 0}, {-1.9, 0}, {2.5, 1}, {3.0, 1}, {4.4, 1}, {0.6, 1}, {0.4, 2},
                        {std::numeric_limits<double>::quiet_NaN(), 3}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.level);
    CVWriteDouble(Key(u"Level"), step.level, -1);  // armed: row 0, dead band 2
    task_.TaskMain();
    EXPECT_EQ(ReadV2(DayFile(1)).size(), step.records);
  }
  EXPECT_TRUE(std::isnan(LastValue(0, 0)));
}

TEST_F(TrendSamplingTest, TheFileKeepsItsOwnTagsAndAVanishedTagStoresZero) {
  Sheet(1, TrendSheet(Triggered("0")));
  // The day file was made with another tag list: Temp first, then a tag that is gone.
  const fs::path file = DayFile(1);
  ASSERT_TRUE(CreateHistoryFile(file, {u"TEMP", u"GONE"}));
  Start();
  CVWriteDouble(Key(u"Temp"), 7.5, -1);
  CVWriteDouble(Key(u"Level"), 3, -1);
  Post(UM_TRD_TRIGGER, 0, 0);
  task_.TaskMain();
  const std::vector<V2Record> records = ReadV2(file);
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].values, (std::vector<float>{7.5f, 0}));
  EXPECT_EQ(LastValue(0, 4), 7.5) << "the row of Temp, not row 0";
  EXPECT_EQ(LastValue(0, 0), 0.0);
}

// The sampler keeps a day file open between samples, but follows what its path names.
// Sets the history folder's modification time an hour back, as if nothing had changed in it
// for that long.
void SettleFolder(const fs::path& folder) {
  fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

TEST_F(TrendSamplingTest, AHeldFileThatIsDeletedReplacedOrCutIsOpenedAfreshByTheNextSample) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::vector<std::vector<float>> after;  // in the file after the next sample
    bool keepsEarlier = false;              // the records before the change stay before those
    std::size_t logLines = 0;               // what the next sample logs
  };
  const std::vector<Case> cases = {
      {"deleted", [](const fs::path& file) { fs::remove(file); }, {{2, 0, 0, 0, 0}}},
      {"replaced by another day file",
       [](const fs::path& file) {
         const fs::path other = file.parent_path() / "other.hst";
         ASSERT_TRUE(CreateHistoryFile(other, {u"LEVEL"}));
         fs::rename(other, file);
       },
       {{2}}},
      {"moved to another name", [](const fs::path& file) { fs::rename(file, file.parent_path() / "moved.hst"); },
       {{2, 0, 0, 0, 0}}},
      {"its folder moved away and made anew",
       [](const fs::path& file) {
         fs::rename(file.parent_path(), fs::path(file.parent_path().string() + ".old"));
         fs::create_directories(file.parent_path());
       },
       {{2, 0, 0, 0, 0}}},
      {"cut back to its header", [](const fs::path& file) { fs::resize_file(file, 60 + 256 * 5); }, {{2, 0, 0, 0, 0}}},
      // A header cut short is its own group's beginning: completed, with a warning.
      {"cut below its header", [](const fs::path& file) { fs::resize_file(file, 100); }, {{2, 0, 0, 0, 0}}, false, 1},
      {"untouched", [](const fs::path&) {}, {{2, 0, 0, 0, 0}}, true},
  };
  Sheet(1, TrendSheet(Triggered("0")));
  const auto sample = [&] {
    Post(UM_TRD_TRIGGER, 0, 0);
    task_.TaskMain();
  };
  // A folder whose names have not changed for a while lets each held file be looked at through
  // its own descriptor; a fresh one by the file's name.
  for (const bool settled : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (settled ? ", settled folder" : ""));
      Start();
      const fs::path file = DayFile(1);
      CVWriteDouble(Key(u"Level"), 1, -1);
      sample();
      if (settled) {
        SettleFolder(Hst());
        sample();  // sees the folder's time move
        sample();  // and stay
      }
      const std::size_t earlier = ReadV2(file).size();
      ASSERT_EQ(earlier, settled ? 3U : 1U);
      c.change(file);
      CVWriteDouble(Key(u"Level"), 2, -1);
      test::CapturedLog log;
      sample();
      std::vector<std::vector<float>> expected(c.keepsEarlier ? earlier : 0, std::vector<float>{1, 0, 0, 0, 0});
      expected.insert(expected.end(), c.after.begin(), c.after.end());
      std::vector<std::vector<float>> records;
      for (const V2Record& record : ReadV2(file)) records.push_back(record.values);
      EXPECT_EQ(records, expected);
      EXPECT_EQ(log.Count(), c.logLines) << Utf16ToUtf8(log.Text());
      task_.Finish();
      fs::remove(file);
      fs::remove(file.parent_path() / "moved.hst");
      fs::remove_all(file.parent_path().string() + ".old");
    }
  }
}

// Within one cycle the folder is looked at once: a file deleted or replaced after that is
// noticed through its own descriptor, which then names no link.
TEST_F(TrendSamplingTest, AHeldFileDeletedOrReplacedWithinACycleIsNoticedThroughItsDescriptor) {
  Sheet(1, TrendSheet(Triggered("0")));
  Sheet(2, TrendSheet(Triggered("0")));
  Start();
  task_.MakeHistoryFileName(1);
  const std::u16string first = task_.DayFileName();
  task_.MakeHistoryFileName(2);
  const std::u16string second = task_.DayFileName();
  const auto cycle = [&](const std::function<void()>& between) {
    task_.TaskMain();
    EXPECT_EQ(task_.SampleGroup(second, 1, false), 1);
    between();
    EXPECT_EQ(task_.SampleGroup(first, 0, false), 1);
  };
  cycle([] {});
  SettleFolder(Hst());
  cycle([] {});
  cycle([] {});
  ASSERT_EQ(ReadV2(DayFile(1)).size(), 3U);
  cycle([&] { fs::remove(DayFile(1)); });
  EXPECT_EQ(ReadV2(DayFile(1)).size(), 1U) << "made anew";
  SettleFolder(Hst());
  cycle([] {});
  cycle([] {});
  ASSERT_EQ(ReadV2(DayFile(1)).size(), 3U);
  cycle([&] {
    const fs::path other = Hst() / "other.hst";
    ASSERT_TRUE(CreateHistoryFile(other, {u"LEVEL"}));
    fs::rename(other, DayFile(1));
  });
  const std::vector<V2Record> records = ReadV2(DayFile(1));
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].values.size(), 1U) << "the replacing file's own tags";
  EXPECT_EQ(ReadV2(DayFile(2)).size(), 7U);
}

// The descriptors the process has open.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for (auto entry = fs::directory_iterator("/proc/self/fd"); entry != fs::directory_iterator(); ++entry) ++count;
  return count;
}

// The soft limit of open descriptors, lowered for the scope.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(std::size_t soft) {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(soft, saved_.rlim_cur);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~ScopedDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

TEST_F(TrendSamplingTest, MoreDayFilesThanTheProcessMayHoldOpenLoseNoSample) {
  constexpr int kGroups = 40;
  constexpr int kCycles = 3;
  ASSERT_NO_FATAL_FAILURE(OneTagGroups(kGroups));
  struct Case {
    const char* what;
    bool lowerBeforeStart;  // else after it, with the held-file limit made of the higher one
    bool warned;            // that the process ran out of descriptors
  };
  const Case cases[] = {
      // Half the soft limit at the start is the most the task holds: fewer than the groups.
      {"more groups than the held-file limit", true, false},
      {"descriptors run out while the files are held", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<ScopedDescriptorLimit> limit;
    const std::size_t heldLimit = OpenDescriptors() + 15;
    if (c.lowerBeforeStart) {
      ASSERT_LT(heldLimit, static_cast<std::size_t>(kGroups)) << "the limit holds fewer files than there are groups";
      limit.emplace(2 * heldLimit);
    }
    Start();
    const std::size_t open = OpenDescriptors();
    if (!c.lowerBeforeStart) limit.emplace(open + 10);
    {
      test::CapturedLog log;
      for (int cycle = 1; cycle <= kCycles; ++cycle) {
        for (int group = 0; group < kGroups; ++group) {
          CVWriteDouble(Key(Utf8ToUtf16("F" + std::to_string(group + 1))), 100 * cycle + group, -1);
          Post(UM_TRD_TRIGGER, static_cast<std::uint16_t>(group), 0);
          task_.TaskMain();
        }
        if (c.lowerBeforeStart) {
          EXPECT_LE(OpenDescriptors(), open + heldLimit + 1);  // and their folder
        }
      }
      EXPECT_EQ(log.Contains(u"ran out of file descriptors"), c.warned) << Utf16ToUtf8(log.Text());
      EXPECT_FALSE(log.Contains(u"trend group")) << "no sample failed: " << Utf16ToUtf8(log.Text());
    }
    task_.Finish();
    limit.reset();
    for (int group = 0; group < kGroups; ++group) {
      std::vector<std::vector<float>> records;
      for (const V2Record& record : ReadV2(DayFile(group + 1))) records.push_back(record.values);
      const auto value = [&](int cycle) { return std::vector<float>{static_cast<float>(100 * cycle + group)}; };
      EXPECT_EQ(records, (std::vector<std::vector<float>>{value(1), value(2), value(3)})) << "group " << group + 1;
      fs::remove(DayFile(group + 1));
    }
  }
}

// The day files the process holds open, by group number.
std::set<int> HeldGroups(const std::function<fs::path(int)>& dayFile, int groups) {
  std::set<std::string> open;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    open.insert(fs::read_symlink(entry.path(), error).string());
  }
  std::set<int> held;
  for (int group = 1; group <= groups; ++group)
    if (open.count(fs::weakly_canonical(dayFile(group)).string()) != 0) held.insert(group);
  return held;
}

// Past the held-file limit, a file sampled again since it was taken up stays open and one
// not sampled since goes, whatever their order of taking up.
TEST_F(TrendSamplingTest, PastTheHeldFileLimitAFileSampledLatelyStaysOpen) {
  const std::size_t heldLimit = OpenDescriptors() + 15;
  const int groups = static_cast<int>(heldLimit) + 3;
  ASSERT_NO_FATAL_FAILURE(OneTagGroups(groups));
  ScopedDescriptorLimit limit(2 * heldLimit);
  Start();
  const auto sample = [&](int group) {
    Post(UM_TRD_TRIGGER, static_cast<std::uint16_t>(group - 1), 0);
    task_.TaskMain();
  };
  const auto dayFile = [&](int group) { return DayFile(group); };
  const int limitGroups = static_cast<int>(heldLimit);
  for (int group = 1; group <= limitGroups; ++group) sample(group);
  std::set<int> all;
  for (int group = 1; group <= limitGroups; ++group) all.insert(group);
  ASSERT_EQ(HeldGroups(dayFile, groups), all);
  struct Step {
    std::vector<int> sampled;  // in this order
    std::set<int> gone;        // of those held before
    std::set<int> taken;       // newly held
  };
  // Groups 1 and 3 are sampled again, so 2, then 4, are the first not sampled since.
  const Step steps[] = {
      {{1, 3, limitGroups + 1}, {2}, {limitGroups + 1}},
      {{limitGroups + 2}, {4}, {limitGroups + 2}},
      // Then in the order they were taken up, 1 and 3 now last.
      {{limitGroups + 3}, {5}, {limitGroups + 3}},
  };
  std::set<int> held = all;
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::PrintToString(step.sampled));
    for (int group : step.sampled) sample(group);
    for (int group : step.gone) held.erase(group);
    held.insert(step.taken.begin(), step.taken.end());
    EXPECT_EQ(HeldGroups(dayFile, groups), held);
  }
  task_.Finish();
  for (int group : {1, 3}) EXPECT_EQ(ReadV2(DayFile(group)).size(), 2U) << group;
  EXPECT_EQ(ReadV2(DayFile(2)).size(), 1U);
}

TEST_F(TrendSamplingTest, TheTimeWordIsTheLow32BitsOfTheSeconds) {
  Sheet(1, TrendSheet(Triggered("0")));
  Start();
  clock_.SetWallTime(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(0x100000000LL + 10)));
  Post(UM_TRD_TRIGGER, 0, 0);
  task_.TaskMain();
  const std::vector<V2Record> records = ReadV2(Utf16ToUtf8(task_.DayFileName()));
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].seconds, 10U);
}

TEST_F(TrendSamplingTest, DayFilesAreMadeUpToTheFirstGroupNotKeptInDayFiles) {
  Sheet(1, TrendSheet(Triggered("0")));
  Sheet(2, TrendSheet({"1", "0", "", "0", "Trigger", "0", "0", "", "0", "0"}));  // stores no day samples
  Sheet(3, TrendSheet(Triggered("1")));
  Sheet(4, TrendSheet(Triggered("0")));
  Sheet(5, TrendSheet(Triggered("0")));  // no marked tags: no rows
  Start();
  EXPECT_TRUE(fs::exists(DayFile(1)));
  EXPECT_FALSE(fs::exists(DayFile(2)));
  EXPECT_FALSE(fs::exists(DayFile(3)));
  EXPECT_FALSE(fs::exists(DayFile(4))) << "after the first group of another format";
  // At the day change the same, and old files of groups with a lifetime go.
  task_.Finish();
  RemoveSheets();
  Sheet(1, TrendSheet({"1", "1", "", "1", "Trigger", "1", "0", "", "0", "0"}));
  Sheet(5, TrendSheet(Triggered("0")));
  test::WriteFileText(DayFile(1, {2024, 3, 4}), "x");
  test::WriteFileText(DayFile(1, {2024, 3, 5}), "x");
  Start();
  clock_.SetWallTime(LocalInstant(2024, 3, 6, 0, 0, 0, 0));
  Post(UM_TRD_NEW_DAY, 0, 0);
  task_.TaskMain();
  EXPECT_FALSE(fs::exists(DayFile(1, {2024, 3, 4})));
  EXPECT_TRUE(fs::exists(DayFile(1, {2024, 3, 5})));
  EXPECT_TRUE(fs::exists(DayFile(1, {2024, 3, 6})));
  EXPECT_FALSE(fs::exists(DayFile(5, {2024, 3, 6}))) << "a group without rows gets no file";
  EXPECT_EQ(task_.CurrentDate(), (HistoryDate{2024, 3, 6}));
}

TEST_F(TrendSamplingTest, OldDayFilesGoAtADayChangeButNotWhenTheDateTagGetsItsFirstValue) {
  Sheet(1, TrendSheet({"1", "1", "", "1", "Trigger", "1", "0", "", "0", "0"}));  // lifetime 1 day
  test::WriteFileText(DayFile(1, {2024, 3, 3}), "x");
  test::WriteFileText(DayFile(1, {2024, 3, 4}), "x");
  Start();
  // The date tag's first value after the start arms the same message as a day change.
  Post(UM_TRD_NEW_DAY, 0, 0);
  task_.TaskMain();
  EXPECT_TRUE(fs::exists(DayFile(1, {2024, 3, 3})));
  EXPECT_TRUE(fs::exists(DayFile(1, {2024, 3, 4})));
  clock_.SetWallTime(LocalInstant(2024, 3, 6, 0, 0, 0, 0));
  Post(UM_TRD_NEW_DAY, 0, 0);
  task_.TaskMain();
  EXPECT_FALSE(fs::exists(DayFile(1, {2024, 3, 3})));
  EXPECT_FALSE(fs::exists(DayFile(1, {2024, 3, 4})));
  EXPECT_TRUE(fs::exists(DayFile(1, {2024, 3, 5})));
  EXPECT_TRUE(fs::exists(DayFile(1, {2024, 3, 6})));
}

TEST_F(TrendSamplingTest, ADayFileCutInsideItsHeaderIsCompletedWhileAForeignOneStaysUntouched) {
  Sheet(1, TrendSheet(Triggered("0")));
  Start();
  const test::Bytes header = test::ReadBytes(DayFile(1));  // made whole at the start
  ASSERT_GT(header.size(), 60U);
  test::Bytes otherCount(header.begin(), header.begin() + 60);
  otherCount[58] += 1;
  struct Case {
    const char* what;
    test::Bytes bytes;  // what a kill or another program left
    bool completed;
  };
  const std::vector<Case> cases = {
      {"empty: killed between its creation and its header", {}, true},
      {"cut inside the fixed part", test::Bytes(header.begin(), header.begin() + 30), true},
      {"cut inside the names", test::Bytes(header.begin(), header.begin() + 100), true},
      {"a text file", test::Bytes{'x', '\n'}, false},
      {"the fixed part of a header with another tag count", otherCount, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteBytes(DayFile(1), c.bytes);
    clock_.Advance(60001);  // past the once-a-minute limit of the failure's log line
    test::CapturedLog log;
    Post(UM_TRD_TRIGGER, 0, 0);
    task_.TaskMain();
    const test::Bytes after = test::ReadBytes(DayFile(1));
    ASSERT_GE(after.size(), c.bytes.size());
    EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), after.begin())) << "what was there stays";
    EXPECT_EQ(log.Lines().size(), 1U) << Utf16ToUtf8(log.Text());
    if (c.completed) {
      ASSERT_GE(after.size(), header.size());
      EXPECT_EQ(test::Bytes(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(header.size())), header);
      EXPECT_EQ(ReadV2(DayFile(1)).size(), 1U);
    } else {
      EXPECT_EQ(after, c.bytes) << "untouched";
    }
  }
}

TEST_F(TrendSamplingTest, AMissingHistoryFolderStoresNothingAndIsLoggedOnceAMinute) {
  Sheet(1, TrendSheet(Triggered("0")));
  Start();
  fs::remove_all(Hst());
  test::CapturedLog log;
  const auto sample = [&] {
    Post(UM_TRD_TRIGGER, 0, 0);
    task_.TaskMain();
  };
  sample();
  sample();
  EXPECT_EQ(log.Count(), 1U) << Utf16ToUtf8(log.Text());
  clock_.Advance(60001);
  sample();
  EXPECT_EQ(log.Count(), 2U);
  fs::create_directories(Hst());
  sample();
  EXPECT_EQ(ReadV2(Utf16ToUtf8(task_.DayFileName())).size(), 1U) << "made again by the first sample";
}

// A day file that reaches the file-size limit (a full disk) in the middle of a record: the
// sample is lost and said so, the records before stay as they were, and the next sample once
// there is room follows them. The limit is a process's: the sample runs in a child.
class TrendSamplingConcurrency : public TrendSamplingTest {};

TEST_F(TrendSamplingConcurrency, AFullDiskLosesTheSampleButNoRecordBeforeAndTheNextFollowsThem) {
  Sheet(1, TrendSheet(Triggered("0")));
  const auto sample = [&](double level) {
    CVWriteDouble(Key(u"Level"), level, -1);
    Post(UM_TRD_TRIGGER, 0, 0);
    task_.TaskMain();
  };
  const fs::path file = DayFile(1);
  const auto values = [&file] {
    std::vector<float> levels;
    for (const V2Record& record : ReadV2(file)) levels.push_back(record.values[0]);
    return levels;
  };
  // The task starts in the child too: a day file held (and locked) by the test process would
  // keep the child's task from opening it again.
  const int code = test::RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    if (std::freopen("/dev/null", "w", stderr) == nullptr) return 2;  // the log's own complaint
    if (!task_.StartTask(false)) return 3;
    sample(1);
    const auto before = fs::file_size(file);
    if (values() != std::vector<float>{1}) return 4;
    test::CapturedLog log;
    // Room for half a record.
    const rlimit limit{before + 12, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 5;
    sample(2);
    if (!log.Has({u"the record cannot be written", u"File too large"})) return 6;
    if (values() != std::vector<float>{1}) return 7;
    const rlimit room{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &room) != 0) return 8;
    sample(3);
    if (values() != std::vector<float>{1, 3}) return 9;
    const bool whole = fs::file_size(file) == before + 24;
    task_.Finish();
    return whole ? 0 : 10;
  });
  EXPECT_EQ(code, 0) << "6: the lost sample is not logged, 7: what was there changed, 9: the next sample does not "
                        "follow the first, 10: a cut record stays";
}

TEST_F(TrendSamplingTest, ManagedGroupsWriteVersion3RecordsIntoTheFileOfTheirDate) {
  Settings("[Trend]\r\nUseHstMgt=1\r\n");
  Sheet(1, TrendSheet(Triggered("0")));
  Sheet(2, TrendSheet(Triggered("1")));
  Sheet(3, TrendSheet(Triggered("0")));
  Start();
  // Group 3 is not managed, and its day file is of version 3: the version-2 sampler leaves it.
  {
    CHistoryFile other;
    other.WantedNames() = {u"X"};
    ASSERT_TRUE(other.Open(DayFile(3), CHistoryFile::kModeWrite));
  }
  const test::Bytes otherBytes = test::ReadBytes(DayFile(3));
  EXPECT_EQ(task_.SampleGroup(Utf8ToUtf16(DayFile(3).string()), 2, false), 0);
  EXPECT_EQ(test::ReadBytes(DayFile(3)), otherBytes);
  ASSERT_TRUE(task_.IsManagedMode());
  ASSERT_NE(task_.ManagedFile(0), nullptr);
  EXPECT_EQ(task_.ManagedFile(2), nullptr) << "after the first group of another format";
  CVWriteDouble(Key(u"Level"), 4, -1);
  Post(UM_TRD_TRIGGER, 0, 0);
  task_.TaskMain();
  const auto read = [](const fs::path& file) {
    std::vector<std::pair<std::uint64_t, double>> records;  // time, first value
    CHistoryFile reader;
    if (!reader.Open(file, CHistoryFile::kModeRead)) return records;
    for (int index = 0; reader.SeekRecord(index); ++index)
      records.emplace_back(reader.CurrentTime().ticks, reader.CurrentValues()[0]);
    return records;
  };
  std::vector<std::pair<std::uint64_t, double>> today = read(DayFile(1));
  ASSERT_EQ(today.size(), 2U);
  EXPECT_EQ(today[0].second, HistoryGapValue()) << "a gap first";
  EXPECT_EQ(today[1].second, 4.0);
  // The date changes before the day message comes: the sample goes into the new day's file.
  clock_.SetWallTime(LocalInstant(2024, 3, 6, 0, 0, 1, 0));
  Post(UM_TRD_TRIGGER, 0, 0);
  task_.TaskMain();
  EXPECT_EQ(read(DayFile(1)).size(), 2U);
  std::vector<std::pair<std::uint64_t, double>> next = read(DayFile(1, {2024, 3, 6}));
  ASSERT_EQ(next.size(), 2U);
  EXPECT_EQ(next[0].second, HistoryGapValue());
  Post(UM_TRD_NEW_DAY, 0, 0);
  task_.TaskMain();
  EXPECT_EQ(read(DayFile(1, {2024, 3, 6})).size(), 2U) << "already there: no move";
  task_.Finish();
  next = read(DayFile(1, {2024, 3, 6}));
  ASSERT_EQ(next.size(), 3U);
  EXPECT_EQ(next[2].second, HistoryGapValue()) << "a gap at the finish";
}

}  // namespace
}  // namespace zorvik

namespace zorvik {
namespace {

// Fields 1 to 15 of a triggered group with a batch: start value, name, exists tag "Exists",
// delete tag "Del".
std::vector<std::string> Batched(const std::string& format, const std::string& start, const std::string& name) {
  return {"1", "0", "", "0", "Trigger", "1", start, name, "0", format, "", "", "Exists", "run {BatchNo}", "Del"};
}

TEST_F(TrendSamplingTest, BatchesFollowTheirStartValueNameAndDeleteRequest) {
  const auto trigger = [this] {
    Post(UM_TRD_TRIGGER, 0, 0);
    task_.TaskMain();
  };
  const auto exists = [] { return CVReadInt(Key(u"Exists")); };
  struct Case {
    const char* what;
    std::string format;
    std::string start;
    std::string name;
    std::function<void()> before;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"a start value on across a restart starts the database batch at task start", "1", "Start", "B{BatchNo}",
       [] { CVWriteInt(Key(u"Start"), 1, -1); },
       [&] {
         EXPECT_EQ(Count("SELECT COUNT(*) FROM TrendBatches WHERE Name = 'B7' AND EndTime IS NULL"), 1);
         EXPECT_EQ(exists(), 1);
         EXPECT_EQ(task_.Batches()[0].Description, u"run 7");
         task_.Finish();
         EXPECT_EQ(Count("SELECT COUNT(*) FROM TrendBatches WHERE EndTime IS NULL"), 0) << "ended at the finish";
         Start();
         EXPECT_EQ(Count("SELECT COUNT(*) FROM TrendBatches WHERE Name = 'B7' AND EndTime IS NULL"), 1);
       }},
      {"a name that expands to nothing: file batch samples fail, the state stays on", "0", "Start", "{LotName}",
       [] { CVWriteInt(Key(u"Start"), 1, -1); },
       [&] {
         trigger();
         EXPECT_EQ(ReadV2(DayFile(1)).size(), 1U);
         EXPECT_EQ(task_.Batches()[0].State, 1);
         EXPECT_EQ(task_.Batches()[0].RecordingName, u"");
         EXPECT_EQ(exists(), 0);
       }},
      {"a constant start value: each change of a name tag ends and restarts the database batch", "1", "5",
       "C{BatchNo}", [] {},
       [&] {
         EXPECT_EQ(Count("SELECT COUNT(*) FROM TrendBatches WHERE Name = 'C7' AND EndTime IS NULL"), 1);
         CVWriteInt(Key(u"BatchNo"), 8, -1);
         task_.TaskMain();
         EXPECT_EQ(Count("SELECT COUNT(*) FROM TrendBatches WHERE Name = 'C7' AND EndTime IS NOT NULL"), 1);
         EXPECT_EQ(Count("SELECT COUNT(*) FROM TrendBatches WHERE Name = 'C8' AND EndTime IS NULL"), 1);
         EXPECT_EQ(task_.Batches()[0].RecordingName, u"C8");
       }},
      {"a file batch: one record in the day file and one in the batch file; delete and write again", "0", "Start",
       "Hst/lot{BatchNo}.hst", [] { CVWriteInt(Key(u"Start"), 1, -1); },
       [&] {
         const fs::path batchFile = projectFolder() / "Hst" / "lot7.hst";
         EXPECT_EQ(exists(), 0) << "no file yet";
         trigger();
         EXPECT_EQ(ReadV2(DayFile(1)).size(), 1U);
         EXPECT_EQ(ReadV2(batchFile).size(), 1U);
         EXPECT_EQ(exists(), 1);
         CVWriteInt(Key(u"Del"), 1, -1);
         task_.TaskMain();
         EXPECT_FALSE(fs::exists(batchFile));
         EXPECT_EQ(exists(), 0);
         trigger();
         EXPECT_EQ(ReadV2(batchFile).size(), 1U);
         EXPECT_EQ(exists(), 1);
         EXPECT_EQ(ReadV2(DayFile(1)).size(), 2U);
       }},
      {"a database batch: TRDBAdd once a trigger", "1", "Start", "L", [] { CVWriteInt(Key(u"Start"), 1, -1); },
       [&] {
         trigger();
         EXPECT_EQ(Count("SELECT COUNT(*) FROM TrendSamples"), 5);
         EXPECT_EQ(Count("SELECT COUNT(*) FROM TrendSamples WHERE Batch = 'L'"), 5);
       }},
      {"the exists tag follows TRBatchExist", "0", "Start", "Hst/{LotName}",
       [this] {
         CVWriteString(Key(u"LotName"), u"a.hst", -1);
         test::WriteFileText(projectFolder() / "Hst" / "a.hst", "x");
       },
       [&] {
         EXPECT_EQ(exists(), 1);
         CVWriteString(Key(u"LotName"), u"b.hst", -1);
         task_.TaskMain();
         EXPECT_EQ(exists(), 0);
         EXPECT_EQ(task_.Batches()[0].State, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (task_.GetTaskId() >= 0) task_.Finish();
    RemoveSheets();
    fs::remove_all(Hst());
    fs::create_directories(Hst());
    for (const char16_t* tag : {u"Start", u"Exists"}) CVWriteInt(Key(tag), 0, -1);
    CVWriteInt(Key(u"BatchNo"), 7, -1);
    CVWriteString(Key(u"LotName"), u"", -1);
    c.before();
    Sheet(1, TrendSheet(Batched(c.format, c.start, c.name)));
    Start();
    c.run();
  }
}

}  // namespace
}  // namespace zorvik
