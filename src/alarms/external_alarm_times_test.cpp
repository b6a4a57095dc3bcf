// The per-key times of external alarms: one entry per key, and the bound that drops keys no
// longer listed, the least recently touched first.
#include "alarms/external_alarm_times.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "util/wide_text.h"

namespace zorvik {
namespace {

std::u16string KeyOf(int n) { return FormatWide(u"K%d", n); }

TEST(ExternalAlarmTimesTest, AKeyHasOneEntryThatKeepsItsTimesAcrossTouches) {
  ExternalAlarmTimes times(10);
  EXPECT_EQ(times.Find(u"A"), nullptr);
  bool made = false;
  ExternalAlarmTimesEntry& entry = times.Touch(u"A", &made);
  EXPECT_TRUE(made);
  EXPECT_EQ(entry.lastReport, FileTime{});
  EXPECT_EQ(entry.activation, FileTime{});
  entry.lastReport = FileTime{7};
  entry.acknowledgement = FileTime{9};
  times.Touch(u"B");
  ExternalAlarmTimesEntry& again = times.Touch(u"A", &made);
  EXPECT_FALSE(made);
  EXPECT_EQ(&again, &entry);
  EXPECT_EQ(again.lastReport, FileTime{7});
  EXPECT_EQ(again.acknowledgement, FileTime{9});
  ASSERT_NE(times.Find(u"A"), nullptr);
  EXPECT_EQ(times.Find(u"A")->acknowledgement, FileTime{9});
  EXPECT_EQ(times.Size(), 2U);
}

// Bound 10: the eleventh key makes a trim due, which drops down to nine keys; listed keys stay
// whatever their age, and the oldest touch goes first (K0 was touched again, so it is young).
TEST(ExternalAlarmTimesTest, TrimDropsUnlistedKeysOldestFirstDownToNineTenths) {
  struct Case {
    const char* what;
    std::set<int> listed;
    std::set<int> kept;
    std::size_t dropped;
  };
  const Case cases[] = {
      {"none listed", {}, {0, 5, 6, 7, 8, 9, 10, 11, 12}, 4},
      {"the oldest listed", {1, 2}, {0, 1, 2, 7, 8, 9, 10, 11, 12}, 4},
      {"all but one listed", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExternalAlarmTimes times(10);
    for (int n = 0; n <= 12; ++n) {
      times.Touch(KeyOf(n));
      if (n == 10) times.Touch(KeyOf(0));
    }
    ASSERT_TRUE(times.TrimDue());
    const auto listed = [&](std::u16string_view key) {
      for (int n : c.listed)
        if (key == KeyOf(n)) return true;
      return false;
    };
    EXPECT_EQ(times.Trim(listed), c.dropped);
    std::set<int> kept;
    for (int n = 0; n <= 12; ++n)
      if (times.Find(KeyOf(n)) != nullptr) kept.insert(n);
    EXPECT_EQ(kept, c.kept);
  }
}

// With every key listed nothing can go: the next trim waits for another tenth of the bound,
// so a list larger than the bound does not cost a walk over the table per new key.
TEST(ExternalAlarmTimesTest, ATrimThatCannotGetBelowTheBoundWaitsForAnotherTenth) {
  ExternalAlarmTimes times(20);
  for (int n = 0; n <= 20; ++n) times.Touch(KeyOf(n));
  ASSERT_TRUE(times.TrimDue());
  EXPECT_EQ(times.Trim([](std::u16string_view) { return true; }), 0U);
  EXPECT_FALSE(times.TrimDue());
  times.Touch(KeyOf(21));
  EXPECT_FALSE(times.TrimDue()) << "22 keys: the retry waits for 23";
  times.Touch(KeyOf(22));
  times.Touch(KeyOf(23));
  ASSERT_TRUE(times.TrimDue());
  EXPECT_EQ(times.Trim([](std::u16string_view) { return false; }), 6U) << "24 keys down to 18";
  EXPECT_EQ(times.Size(), 18U);
  EXPECT_FALSE(times.TrimDue());
  EXPECT_EQ(times.Find(KeyOf(0)), nullptr);
  EXPECT_NE(times.Find(KeyOf(23)), nullptr);
}

TEST(ExternalAlarmTimesTest, ABoundBelowOneIsOne) {
  ExternalAlarmTimes times(0);
  EXPECT_EQ(times.Bound(), 1U);
  times.Touch(u"A");
  EXPECT_FALSE(times.TrimDue());
  times.Touch(u"B");
  ASSERT_TRUE(times.TrimDue());
  EXPECT_EQ(times.Trim([](std::u16string_view) { return false; }), 1U);
  EXPECT_EQ(times.Find(u"A"), nullptr);
  EXPECT_NE(times.Find(u"B"), nullptr);
}

}  // namespace
}  // namespace zorvik
