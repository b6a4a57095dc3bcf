// The write confirmations' deadlines on the injectable clock.
#include "opc/ua/ua_timed_request_queue.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/win/clock.h"

namespace zorvik::opcua {
namespace {

// Keeps the timeouts in the order they were reported, so a comparison checks the order as well as
// the rows.
class RecordingSink final : public UaClientSink {
 public:
  void OnRequestTimeout(std::int32_t group, std::int32_t row) override { expired.emplace_back(group, row); }
  void Trace(std::int32_t, std::int32_t, std::u16string_view) override {}
  std::vector<std::pair<std::int32_t, std::int32_t>> expired;
};

// Each case adds rows 5 and 1 of group 2 in descending order and row 0 of group 3, to show that
// the report is sorted by key and not by insertion.
TEST(TimedRequestQueueTest, RowsExpireAtPeriodPlusGraceUnlessRemovedAcrossTheWrapToo) {
  using Expired = std::vector<std::pair<std::int32_t, std::int32_t>>;
  struct Case {
    const char* what;
    std::uint32_t start;
    bool removeRow1;
    Expired atDeadline;
  };
  const Case cases[] = {
      {"all expire, group then row ascending", 1000, false, {{2, 1}, {2, 5}, {3, 0}}},
      {"a removed row does not", 1000, true, {{2, 5}, {3, 0}}},
      {"across the wrap", 0xFFFFFC00u, false, {{2, 1}, {2, 5}, {3, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock(c.start);
    // The clock has to be installed before the first Add, which already reads it for the deadline.
    const ScopedClock installed(clock);
    RecordingSink sink;
    TimedRequestQueue queue(sink);
    const std::int32_t rows[] = {5, 1};
    // A count of 0 must add nothing, or the pending count below would not be 3.
    queue.Add(3, rows + 1, 0, 100);
    queue.Add(2, rows, 2, 100);
    const std::int32_t zero = 0;
    queue.Add(3, &zero, 1, 100);
    EXPECT_EQ(queue.PendingCount(), 3u);
    if (c.removeRow1) {
      EXPECT_TRUE(queue.Remove(2, 1));
    }
    EXPECT_FALSE(queue.Remove(7, 1)) << "a group without pending rows";
    // Now equals the deadline: the difference is 0, not negative, so nothing expires until one
    // tick later.
    clock.Advance(100 + TimedRequestQueue::kGraceMs);
    queue.Check();
    EXPECT_TRUE(sink.expired.empty()) << "due, not past";
    clock.Advance(1);
    queue.Check();
    EXPECT_EQ(sink.expired, c.atDeadline);
    EXPECT_EQ(queue.PendingCount(), 0u);
    queue.Check();
    EXPECT_EQ(sink.expired, c.atDeadline) << "each row once";
  }
}

TEST(TimedRequestQueueTest, ASecondWriteOfARowMovesItsDeadline) {
  ManualClock clock(50);
  const ScopedClock installed(clock);
  RecordingSink sink;
  TimedRequestQueue queue(sink);
  const std::int32_t row = 4;
  queue.Add(0, &row, 1, 0);
  clock.Advance(1500);
  // The first deadline was 50 + 2000 = 2050; this write at 1550 moves it to 3550. The check at
  // 2550 is past the old deadline only, and the one at 3551 is past the new one.
  queue.Add(0, &row, 1, 0);
  clock.Advance(1000);
  queue.Check();
  EXPECT_TRUE(sink.expired.empty());
  clock.Advance(1001);
  queue.Check();
  EXPECT_EQ(sink.expired, (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 4}}));
}

}  // namespace
}  // namespace zorvik::opcua
