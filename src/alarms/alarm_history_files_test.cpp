// When the alarm day files reach the disk: lines leave at the end of each cycle, the flush
// follows at most once a second and whenever a file is let go.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "alarms/alarm_history_files.h"
#include "platform/win/clock.h"
#include "testing/test_files.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

std::string DayFileBytes(const std::vector<std::u16string>& lines) {
  std::u16string text = kAlarmHistoryHeader;
  for (const auto& line : lines) text += line + u"\n";
  return "\xFF\xFE" + EncodeHistoryText(text, false);
}

class AlarmHistoryFilesTest : public ::testing::Test {
 protected:
  // Lines of one cycle in `path`, then its end; every line must go out whole.
  void Cycle(const fs::path& path, const std::u16string& line) {
    ASSERT_EQ(files_.Append(path, line, false, true).outcome, AlarmHistoryFiles::Outcome::kWritten);
    EXPECT_TRUE(files_.EndCycle().empty());
  }

  // Near the wrap of the tick count, so the second after the first flush crosses it.
  ManualClock clock_{0xFFFFFE00u};
  ScopedClock scoped_{clock_};
  test::TempFolder folder_;
  const fs::path day_ = folder_ / "Alarm" / "al260201.alh";
  AlarmHistoryFiles files_;
};

TEST_F(AlarmHistoryFilesTest, CycleLinesAreWrittenAtOnceAndFlushedOnceASecondOrWhenTheFileIsLetGo) {
  struct Case {
    const char* what;
    std::function<void(AlarmHistoryFiles&, ManualClock&, const fs::path&)> then;
    std::size_t flushes;  // counting the first cycle's
  };
  const auto cycleAfter = [this](std::uint32_t ms) {
    return [this, ms](AlarmHistoryFiles&, ManualClock& clock, const fs::path& day) {
      clock.Advance(ms);
      Cycle(day, u"third");
    };
  };
  const std::vector<Case> cases = {
      {"a cycle with lines a second after the last flush", cycleAfter(990), 2},
      {"a cycle with lines just short of that second", cycleAfter(989), 1},
      {"an idle cycle lets the file go", [](AlarmHistoryFiles& files, ManualClock&,
                                            const fs::path&) { EXPECT_TRUE(files.EndCycle().empty()); }, 2},
      {"the file renamed: the next line goes to a new one",
       [](AlarmHistoryFiles& files, ManualClock&, const fs::path& day) {
         fs::rename(day, fs::path(day).replace_extension(".old"));
         EXPECT_EQ(files.Append(day, u"third", false, true).outcome, AlarmHistoryFiles::Outcome::kWritten);
       },
       2},
      {"the task finishes", [](AlarmHistoryFiles& files, ManualClock&, const fs::path&) { files.CloseAll(); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = files_.FlushCount();
    fs::remove_all(folder_ / "Alarm");
    clock_.Advance(1000);  // a second after the case before
    Cycle(day_, u"first");
    ASSERT_EQ(files_.FlushCount(), before + 1);
    clock_.Advance(10);
    Cycle(day_, u"second");
    EXPECT_EQ(files_.FlushCount(), before + 1) << "flushed again within the second";
    EXPECT_EQ(test::ReadFileText(day_), DayFileBytes({u"first", u"second"}))
        << "the cycle's lines are in the file before their flush";
    c.then(files_, clock_, day_);
    EXPECT_EQ(files_.FlushCount(), before + c.flushes);
    files_.CloseAll();
  }
}

TEST_F(AlarmHistoryFilesTest, ClosingFlushesOnlyWhatWasNotFlushedYet) {
  Cycle(day_, u"first");
  ASSERT_EQ(files_.FlushCount(), 1u);
  files_.CloseAll();
  EXPECT_EQ(files_.FlushCount(), 1u) << "a flushed file needs no second flush to close";
  clock_.Advance(10);
  Cycle(day_, u"second");  // within the second: waits
  EXPECT_EQ(files_.FlushCount(), 1u);
  files_.CloseAll();
  files_.CloseAll();
  EXPECT_EQ(files_.FlushCount(), 2u);
  EXPECT_EQ(test::ReadFileText(day_), DayFileBytes({u"first", u"second"}));
}

TEST_F(AlarmHistoryFilesTest, ARenamedFileGetsASuccessorWhileTheOthersKeepTheirLines) {
  const fs::path second = folder_ / "Second" / "al260201.alh";
  ASSERT_EQ(files_.Append(day_, u"first", false, true).outcome, AlarmHistoryFiles::Outcome::kWritten);
  ASSERT_EQ(files_.Append(second, u"first", false, true).outcome, AlarmHistoryFiles::Outcome::kWritten);
  ASSERT_TRUE(files_.EndCycle().empty());
  fs::rename(day_, folder_ / "Alarm" / "al260201.old");
  ASSERT_EQ(files_.Append(day_, u"new", false, true).outcome, AlarmHistoryFiles::Outcome::kWritten);
  ASSERT_EQ(files_.Append(second, u"second", false, true).outcome, AlarmHistoryFiles::Outcome::kWritten);
  ASSERT_TRUE(files_.EndCycle().empty());
  EXPECT_EQ(test::ReadFileText(day_), DayFileBytes({u"new"}));
  EXPECT_EQ(test::ReadFileText(folder_ / "Alarm" / "al260201.old"), DayFileBytes({u"first"}));
  EXPECT_EQ(test::ReadFileText(second), DayFileBytes({u"first", u"second"}));
}

}  // namespace
}  // namespace zorvik
