// The deletion of old alarm and event day files at the day change.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "alarms/alarm_task.h"
#include "alarms/alarm_test_support.h"
#include "platform/win/clock.h"
#include "testing/time_zone_fixture.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

constexpr char kCounterTags[] = "Count Integer\r\nUnacked Integer\r\nCount2 Integer\r\nUnacked2 Integer\r\n";

// Dated by their names; the last four hold no valid date, and "notes.txt" no mask matches.
const std::vector<std::string> kFiles = {"al260303.alh", "al260304.alh", "AL991231.ALH", "al260311.alh",
                                         "EV260303.EVT", "ev260304.evt", "al26xx03.alh", "al261303.alh",
                                         "al260230.alh", "al260300.alh", "notes.txt"};

class AlarmHistoryPurgeTest : public AlarmTaskFixture {
 protected:
  const char* Tags() const override { return kCounterTags; }
  // Names come back in the case they have on disk, and as a set, since a directory lists its
  // entries in no fixed order.
  std::set<std::string> Remaining() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(AlarmFolder())) names.insert(entry.path().filename().string());
    return names;
  }
};

// Ages run from the local midnight in the name to 00:00:05 on 10 March, and a file goes only when
// strictly older than the lifetime. With 7 days, the 3rd is 7 days and 5 seconds old and goes; the
// 4th is a day younger and stays. The name for 11 March lies ahead, so it counts as 2025, 364 days
// old.
TEST_F(AlarmHistoryPurgeTest, TheDayChangeDeletesFilesOlderThanTheirLifetime) {
  struct Case {
    const char* what;
    const char16_t* lifeTime;  // null: the key is missing
    std::set<std::string> deleted;
  };
  const std::vector<Case> cases = {
      {"no lifetime", nullptr, {}},
      {"lifetime 0", u"0", {}},
      {"below 0", u"-3", {}},
      {"7 days: the 3rd goes, the 4th stays; a future date counts a year older",
       u"7",
       {"al260303.alh", "AL991231.ALH", "al260311.alh", "EV260303.EVT"}},
      {"1999 is 9566 days and 5 seconds old", u"9566", {"AL991231.ALH"}},
      {"one day more keeps it", u"9567", {}},
  };
  // 00:00:05 local time on 10 March 2026 at UTC+2.
  ManualClock clock(0, *FileTimeToTimePoint(FileTime{At(2026, 3, 9, 22, 0).ticks + 50'000'000}));
  // The purge takes the present time from this clock, so the ages do not depend on the day the
  // test runs.
  ScopedClock useClock(clock);
  Set(u"History", u"Format", u"0");
  Start(task_);
  started_ = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The files are laid out afresh, since the case before may have deleted some.
    fs::remove_all(AlarmFolder());
    for (const std::string& name : kFiles) WriteFileText(AlarmFolder() / name, "x");
    APSetStr(u"Alarm", u"FileLifeTime", c.lifeTime);
    // One running task serves all cases, as the purge reads the lifetime anew at each day change.
    Send(task_, WM_ALR_NEW_DAY);
    std::set<std::string> expected(kFiles.begin(), kFiles.end());
    for (const std::string& name : c.deleted) expected.erase(name);
    // Comparing the whole set also catches a file deleted by mistake.
    EXPECT_EQ(Remaining(), expected);
  }
}

}  // namespace
}  // namespace zorvik
