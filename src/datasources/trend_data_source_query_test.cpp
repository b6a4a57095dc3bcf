/*
 * Checks which rows a trend source reads and hands out when its time window is set or moved. A
 * typical test writes samples to a text file or a database table, builds a recording trend over
 * them, calls SetTimeRange and compares the recorded hook calls, query ranges and filter texts
 * with computed ones. TakeCalls empties the record, so a test can look at one window change at a
 * time. Times are seconds from the fixture's base time, turned into trend values by At and back by
 * SecondsOf. The fixtures for threads, the database and a zone change build on the text-file one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/core_test_support.h"
#include "datasources/gateway_test_table.h"
#include "datasources/grid_data_source_database.h"
#include "datasources/grid_data_source_text_file.h"
#include "datasources/trend_data_source_base.h"
#include "datasources/trend_data_source_test_support.h"
#include "platform/corelib/corelib.h"
#include "platform/db/db_sql_text.h"
#include "platform/expr/expression_engine.h"
#include "platform/win/clock.h"
#include "testing/captured_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using test::QueryRecordingTrend;
using test::RecordingTrendSource;
using test::TestTrendField;
using test::TrendQueryTest;
using Call = RecordingTrendSource::Call;

TEST_F(TrendQueryTest, WindowsThatAreNoWindowsChangeNothing) {
  // There are samples under all the times used below, so a query that ran by mistake would show up
  // as rows.
  WriteSamples(0, 600, 10, [](std::int64_t s) { return std::pair{double(s), 0.0}; });
  struct Case {
    const char* name;
    CTrendValue start;
    CTrendValue end;
  };
  for (const Case& c : {Case{"start equal to end", At(60), At(60)}, Case{"kind-0 start", CTrendValue(), At(60)},
                        Case{"kind-0 end", At(0), CTrendValue()}, Case{"start after end", At(120), At(60)}}) {
    SCOPED_TRACE(c.name);
    // Each case gets a new trend, because a window taken over in one case would be the starting
    // point of the next.
    auto trend = MakeTrend();
    trend->SetTimeRange(c.start, c.end);
    EXPECT_TRUE(trend->TakeCalls().empty());
    EXPECT_TRUE(trend->m_queries.empty());
    EXPECT_EQ(trend->GetWindowStart(), CTrendValue());
    EXPECT_EQ(trend->GetRowCount(), 0U);
  }
}

// The steps are chained: each one moves the window the step before it left behind, so their order
// is part of the test.
TEST_F(TrendQueryTest, ASlidingWindowQueriesOnlyItsNewPart) {
  WriteSamples(0, 1800, 10, [](std::int64_t s) { return std::pair{double(s), 2.0 * double(s)}; });
  auto trend = MakeTrend();
  trend->SetTimeRange(At(0), At(600));
  std::vector<Call> calls = trend->TakeCalls();
  // Both ends belong to the window: 0, 10, ..., 600 are 61 rows, all appended.
  EXPECT_EQ(Rows(calls), Expected(0, 600, 10, false));
  ASSERT_FALSE(calls.empty());
  // Column 0 of a row is the time and the fields follow in the order they were added; the second
  // row is the sample at 10 s, with 10 and 2 * 10.
  EXPECT_EQ(calls[1].row[1].GetDouble(), 10.0);
  EXPECT_EQ(calls[1].row[2].GetDouble(), 20.0);
  EXPECT_EQ(SourceFilter(*trend), Filter(0, 600));
  // Without this the first query of the opening window would still be at index 0, where the steps
  // look for their own.
  trend->m_queries.clear();

  struct Step {
    const char* name;
    std::int64_t start, end;
    std::int64_t firstQueryStart, firstQueryEnd;
    // The part of the old window that stays. Each step has to give one, since the loop
    // dereferences it unconditionally.
    std::optional<std::pair<std::int64_t, std::int64_t>> overlap;
    std::vector<std::pair<double, bool>> rows;
  };
  // The old window and the new one decide the query. 0-600 to 60-660 keeps the length of 600 s, so
  // 600-660 is read, and the row at 600 goes out a second time. Back to 0-600 reads 0-60 with the
  // rows prepended. 60-661 is 601 s long, so the whole window is read although 60-600 is still
  // reported as kept; its last row is 660, the last sample before 661.
  const Step steps[] = {
      {"one minute forward: from the newest row handed out", 60, 660, 600, 660, std::pair{60, 600},
       Expected(600, 660, 10, false)},
      {"one minute back: the first minute, prepended", 0, 600, 0, 60, std::pair{60, 600}, Expected(0, 60, 10, true)},
      {"one second longer: a full change", 60, 661, 60, 661, std::pair{60, 600}, Expected(60, 660, 10, false)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    trend->SetTimeRange(At(step.start), At(step.end));
    calls = trend->TakeCalls();
    ASSERT_FALSE(calls.empty());
    ASSERT_EQ(calls[0].kind, Call::kOverlap) << "the kept part is told before any row";
    EXPECT_EQ(calls[0].start, At(step.overlap->first));
    EXPECT_EQ(calls[0].end, At(step.overlap->second));
    // Rows expects nothing but row calls, so the overlap call has to go first.
    calls.erase(calls.begin());
    EXPECT_EQ(Rows(calls), step.rows);
    ASSERT_FALSE(trend->m_queries.empty());
    // Only the first query is checked; it shows where reading began.
    EXPECT_EQ(trend->m_queries[0].start, At(step.firstQueryStart));
    EXPECT_EQ(trend->m_queries[0].end, At(step.firstQueryEnd));
    trend->m_queries.clear();
    EXPECT_EQ(trend->GetWindowStart(), At(step.start));
    EXPECT_EQ(trend->GetWindowEnd(), At(step.end));
  }
  // The window of the last step again: only the annotations would be read again.
  trend->SetTimeRange(At(60), At(661));
  EXPECT_TRUE(trend->TakeCalls().empty());
  EXPECT_TRUE(trend->m_queries.empty());
}

// The start of the filter is inclusive: the time of the newest row handed out, 600, is asked for
// again.
TEST_F(TrendQueryTest, TheForwardFilterNamesOnlyTheNewMinute) {
  WriteSamples(0, 1800, 10, [](std::int64_t s) { return std::pair{double(s), 0.0}; });
  auto trend = MakeTrend();
  trend->SetTimeRange(At(0), At(600));
  trend->SetTimeRange(At(60), At(660));
  EXPECT_EQ(SourceFilter(*trend), Filter(600, 660));
  EXPECT_EQ(trend->GetCurrentSource()->GetFlag(), 1) << "a windowed query marks the source";
}

TEST_F(TrendQueryTest, ACancellationMakesTheNextChangeFull) {
  WriteSamples(0, 1800, 10, [](std::int64_t s) { return std::pair{double(s), 0.0}; });
  auto trend = MakeTrend();
  trend->SetTimeRange(At(0), At(600));
  // The 61 rows of the first window are thrown away so that only the second change is compared.
  trend->TakeCalls();
  trend->CancelQuery();
  // Taking back the cancellation lets queries run again but does not take back the full read it
  // asked for, as the rows from 60 on show.
  trend->SetQueryCancelled(false);
  trend->m_queries.clear();
  trend->SetTimeRange(At(60), At(660));
  std::vector<Call> calls = trend->TakeCalls();
  // The first call is the report of the kept part; it comes with a full change too.
  calls.erase(calls.begin());
  // A sliding change would have given 600-660 only.
  EXPECT_EQ(Rows(calls), Expected(60, 660, 10, false));
  ASSERT_FALSE(trend->m_queries.empty());
  EXPECT_EQ(trend->m_queries[0].start, At(60));
  // The full change uses up the request, so later changes can slide again.
  EXPECT_FALSE(trend->IsForceFull());
}

TEST_F(TrendQueryTest, InactiveFieldsReadNothing) {
  WriteSamples(0, 600, 10, [](std::int64_t s) { return std::pair{double(s), 0.0}; });
  // Built by hand, because MakeTrend would add its two active fields.
  auto trend = std::make_unique<QueryRecordingTrend>();
  trend->SetType(2);
  auto* file = dynamic_cast<CGridDataSourceTextFile*>(trend->GetDataSource(false));
  file->SetFileName(u"trend.txt");
  file->SetSeparatorChar(u'|');
  // The last argument makes the field inactive. It is the trend's only field, so there is nothing
  // to query for.
  TestTrendField sleeping(u"1", u"", false);
  trend->SetTimeField(u"0");
  trend->AddField(&sleeping);
  trend->SetTimeRange(At(0), At(600));
  EXPECT_TRUE(trend->TakeCalls().empty());
  EXPECT_TRUE(trend->m_queries.empty());
}

TEST_F(TrendQueryTest, DecimationGivesSevenRowsPerInterval) {
  // 2048 intervals of 4 s over the window; samples every second for the first 20 s. Field 1
  // is the second's number with a gap at 10 s; field 2 is large enough for running means.
  WriteSamples(0, 19, 1, [](std::int64_t s) {
    // The value at 10 s is the one TrendGapValue gives. Only field 1 has the gap, yet it splits
    // the intervals for both fields.
    return std::pair{s == 10 ? -1.5e+40 : double(s), 50000.0 + 2.0 * double(s)};
  });
  auto trend = MakeTrend();
  trend->SetDecimation(true, 2048);
  // Edge rows would go out in seven-row groups of their own and shift the indexes used below.
  trend->SetEdgeRows(false);
  // 4 * 2048 = 8192 s over 2048 intervals makes each one 4 s long.
  trend->SetTimeRange(At(0), At(4 * 2048));
  const std::vector<Call> calls = trend->TakeCalls();
  // Intervals: 0-3, 4-7, 8-9 (the gap closes it), 10 alone (its end closes it), 11-14, 15-18, 19.
  const std::vector<std::vector<std::int64_t>> intervals = {{0, 1, 2, 3},     {4, 5, 6, 7},     {8, 9}, {10},
                                                            {11, 12, 13, 14}, {15, 16, 17, 18}, {19}};
  // Seven intervals of seven rows are 49 calls. This has to hold before the loop, which indexes
  // the calls without checking.
  ASSERT_EQ(calls.size(), intervals.size() * 7);
  for (std::size_t k = 0; k < intervals.size(); ++k) {
    SCOPED_TRACE(k);
    const std::vector<std::int64_t>& samples = intervals[k];
    const Call* group = &calls[k * 7];
    for (int r = 0; r < 7; ++r) {
      EXPECT_EQ(group[r].kind, Call::kRow);
      EXPECT_FALSE(group[r].prepend);
      // The seven rows of an interval share one time: 3 s for the interval 0-3, 9 s for the one
      // cut short by the gap.
      EXPECT_EQ(SecondsOf(group[r].row[0]), double(samples.back())) << "stamped with the last sample";
    }
    // The same formulas as in the samples written above; the two must be changed together.
    const auto value = [](int field, std::int64_t s) {
      return field == 1 ? (s == 10 ? -1.5e+40 : double(s)) : 50000.0 + 2.0 * double(s);
    };
    for (int field : {1, 2}) {
      // The start values lie outside the samples, the gap value of -1.5e+40 included, so the first
      // sample replaces both.
      double sum = 0, squares = 0, low = 1e300, high = -1e300;
      for (std::int64_t s : samples) {
        sum += value(field, s);
        squares += value(field, s) * value(field, s);
        low = std::min(low, value(field, s));
        high = std::max(high, value(field, s));
      }
      const double n = double(samples.size());
      // For field 1 in the interval 0-3 the seven rows are: count 4, mean 1.5, mean of squares 14
      // / 4 = 3.5, first 0, min 0, max 3, last 3.
      EXPECT_EQ(group[0].row[field].GetDouble(), n) << "count";
      // The tolerance is relative, because a mean kept up sample by sample rounds differently from
      // a sum divided once. Count, first, min, max and last involve no such rounding and are
      // compared exactly.
      EXPECT_NEAR(group[1].row[field].GetDouble(), sum / n, std::fabs(sum / n) * 1e-12) << "mean";
      EXPECT_NEAR(group[2].row[field].GetDouble(), squares / n, std::fabs(squares / n) * 1e-12) << "mean of squares";
      EXPECT_EQ(group[3].row[field].GetDouble(), value(field, samples.front())) << "first";
      EXPECT_EQ(group[4].row[field].GetDouble(), low) << "min";
      EXPECT_EQ(group[5].row[field].GetDouble(), high) << "max";
      EXPECT_EQ(group[6].row[field].GetDouble(), value(field, samples.back())) << "last";
    }
  }
}

TEST_F(TrendQueryTest, EdgeRowsGoOutInTheSevenRowForm) {
  auto trend = MakeTrend();
  trend->SetDecimation(true, 2048);
  // No window is set in this test, so the fields are set up by hand before the row is emitted.
  trend->SetupFields();
  CTrendValueArray edge;
  edge.Add(At(5));
  edge.Add(CTrendValue::FromDouble(3.0));
  edge.Add(CTrendValue::FromDouble(-2.0));
  trend->EmitEdgeRow(edge, true);
  const std::vector<Call> calls = trend->TakeCalls();
  ASSERT_EQ(calls.size(), 7U);
  // An edge row is an interval of one sample: count 1, the value itself as mean, first, min, max
  // and last, and its square in the third row. 3 gives 9 and -2 gives 4.
  const std::vector<std::pair<double, double>> expected = {{1, 1}, {3, -2}, {9, 4}, {3, -2}, {3, -2}, {3, -2}, {3, -2}};
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    // The prepend flag passed for the one edge row is carried by all seven.
    EXPECT_TRUE(calls[i].prepend);
    EXPECT_EQ(calls[i].row[0], At(5));
    EXPECT_EQ(calls[i].row[1].GetDouble(), expected[i].first);
    EXPECT_EQ(calls[i].row[2].GetDouble(), expected[i].second);
  }
  // Without decimation the row goes out alone.
  trend->SetDecimation(false, 0);
  trend->EmitEdgeRow(edge, false);
  EXPECT_EQ(trend->TakeCalls().size(), 1U);
}

TEST_F(TrendQueryTest, TheRowsKeptAreCapped) {
  WriteSamples(0, 1800, 1, [](std::int64_t s) { return std::pair{double(s), 0.0}; });
  auto trend = MakeTrend();
  // The window has 1801 samples, more than the 700 rows that may be kept, so rows have to be
  // dropped while it is handed out.
  trend->SetMaxRowsPerFetch(100);
  trend->SetTimeRange(At(0), At(1800));
  EXPECT_EQ(trend->GetMaxRowsKept(), 700) << "seven times the rows of one fetch";
  EXPECT_LE(trend->GetRowCount(), 700U);
  // Every row of the window is still handed out: the seek fetches on as the cursor moves.
  EXPECT_EQ(Rows(trend->TakeCalls()), Expected(0, 1800, 1, false));
}

// A trend whose first row moves the clock on, so that the query may outlast its time-out.
class SlowTrend : public RecordingTrendSource {
 public:
  void OnRow(const CTrendValueArray& row, bool bPrepend) override {
    // The row is recorded before the clock moves, so the row that causes the time-out still counts
    // as handed out.
    RecordingTrendSource::OnRow(row, bPrepend);
    // Only the first row moves the clock; moving it at each row would add up and change the
    // elapsed time the cases are about.
    if (m_clock != nullptr && !m_advanced) m_clock->Advance(m_advanceMs);
    m_advanced = true;
  }
  bool m_advanced = false;
  // Not owned; the clock has to outlive the trend. Null until the test sets it, and then time
  // stands still.
  ManualClock* m_clock = nullptr;
  std::uint32_t m_advanceMs = 0;
};

TEST_F(TrendQueryTest, TheQueryTimeOut) {
  WriteSamples(0, 600, 10, [](std::int64_t s) { return std::pair{double(s), 0.0}; });
  struct Case {
    const char* name;
    const char* timeout;
    std::uint32_t advanceMs;
    std::size_t rows;
    bool logged;
  };
  // The limit has to be exceeded, not just reached: 6000 ms against 5 s stops after one row, while
  // exactly 5000 ms lets all 61 rows through. With 0 even an hour, 3,600,000 ms, cuts nothing off.
  for (const Case& c : {Case{"5 s, passed after the first row", "5", 6000, 1, true},
                        Case{"5 s, exactly reached", "5", 5000, 61, false},
                        Case{"0 never times out", "0", 3'600'000, 61, false}}) {
    SCOPED_TRACE(c.name);
    WriteFileText(projectFile(), std::string("[Options]\r\nCorvaneVersion=1\r\n[Trend]\r\nQueryTimeout=") + c.timeout +
                                     "\r\n[LogDebug]\r\nCategory8=1\r\n");
    // The project is closed and opened again so that the options just written are the ones in
    // force.
    CloseProject();
    ASSERT_TRUE(OpenProject(Wide(projectFile())));
    // Declared before the trend, which keeps a pointer to it and is therefore destroyed first.
    ManualClock clock(0, std::chrono::system_clock::now());
    ScopedClock scoped(clock);
    auto trend = MakeTrend<SlowTrend>();
    trend->m_clock = &clock;
    trend->m_advanceMs = c.advanceMs;
    test::CapturedLog log;
    trend->SetTimeRange(At(0), At(600));
    EXPECT_EQ(trend->TakeCalls().size(), c.rows);
    // The text names the limit in seconds and, at its end, the two fields of the trend, each
    // followed by a comma.
    const std::string expected =
        "TCPServer: Trend query time out. The query you are executing exceeded the query time out 5 s. You can "
        "increase this time out by setting the QueryTimeout in the [Trend] session of your APP file. (Points:1,2,)";
    EXPECT_EQ(LogHas("Trend query timeout exceeded"), c.logged);
    EXPECT_EQ(LogHas(expected), c.logged);
    if (c.logged) {
      const std::string log = RunLog();
      // The first and the last place found are the same only if the text occurs once.
      EXPECT_EQ(log.find(expected), log.rfind(expected)) << "once per cut-off";
    }
    // The log of this case must not be found by the checks of the next one.
    std::filesystem::remove_all(projectFolder() / "Log");
  }
}

// A trend that, at its third row read, lets another thread cancel the query and waits until it
// has.
class CancelledTrend : public RecordingTrendSource {
 public:
  bool ReadRow(CTrendValueArray& row, bool bEdge) override {
    // The third row is really read before the cancellation, so the test shows that rows already
    // read are discarded too.
    const bool read = RecordingTrendSource::ReadRow(row, bEdge);
    // Compared for equality so that just one read cancels, however many follow.
    if (++m_reads == 3) {
      std::thread canceller([this] { CancelQuery(); });
      // Joining makes the order certain: the query is cancelled before this read returns. If
      // CancelQuery waited for a lock held by the reading thread, the join would never end.
      canceller.join();
    }
    return read;
  }
  int m_reads = 0;
};

// Adds nothing to the fixture; it gives the threaded tests a suite name by which they can be
// selected.
class TrendQueryConcurrencyTest : public TrendQueryTest {};

TEST_F(TrendQueryConcurrencyTest, ACancellationFromAnotherThreadStopsTheFetch) {
  WriteSamples(0, 600, 10, [](std::int64_t s) { return std::pair{double(s), 0.0}; });
  auto trend = MakeTrend<CancelledTrend>();
  trend->SetTimeRange(At(0), At(600));
  EXPECT_TRUE(trend->TakeCalls().empty()) << "a cancelled fetch hands nothing out";
  EXPECT_TRUE(trend->IsCancelled());
  // The window is only partly read, so the next change cannot build on it.
  EXPECT_TRUE(trend->IsForceFull());
  // The next change is full and reads the window again.
  trend->SetQueryCancelled(false);
  // The counter starts beyond three, so the second change is not cancelled again.
  trend->m_reads = 100;
  trend->SetTimeRange(At(60), At(660));
  std::vector<Call> calls = trend->TakeCalls();
  ASSERT_FALSE(calls.empty());
  // The overlap is worked out from the windows alone: it is reported although no row of the first
  // window went out.
  EXPECT_EQ(calls.front().kind, Call::kOverlap);
  calls.erase(calls.begin());
  // The window ends at 660 but the samples end at 600.
  EXPECT_EQ(Rows(calls), Expected(60, 600, 10, false));
}

TEST_F(TrendQueryConcurrencyTest, ACancellationFromAnotherThreadStopsAHandOut) {
  WriteSamples(0, 600, 10, [](std::int64_t s) { return std::pair{double(s), 0.0}; });
  class StoppedTrend : public RecordingTrendSource {
   public:
    void OnRow(const CTrendValueArray& row, bool bPrepend) override {
      // Recorded first, then cancelled: the hand-out has to stop after this row, not before it.
      RecordingTrendSource::OnRow(row, bPrepend);
      std::thread canceller([this] { CancelQuery(); });
      canceller.join();
    }
  };
  auto trend = MakeTrend<StoppedTrend>();
  trend->SetTimeRange(At(0), At(600));
  // From 0 to 0 is a single row, the sample at 0 s; the other 60 stay back.
  EXPECT_EQ(Rows(trend->TakeCalls()), Expected(0, 0, 10, false)) << "the row handed out stands";
  EXPECT_TRUE(trend->IsForceFull());
}

}  // namespace
}  // namespace zorvik

namespace zorvik {
namespace {

using test::QueryRecordingTrend;
using test::RecordingTrendSource;
using test::TestTrendField;
using test::ZoneGuard;
using test::kSecond;
using Call = RecordingTrendSource::Call;

// A trend over an SQLite table "Time, Level" of UTC sample times, read through the gateway.
class TrendQueryDatabaseTest : public test::TrendQueryTest {
 protected:
  void SetUp() override {
    TrendQueryTest::SetUp();
    // The call also fills in record_, the connection that MakeDatabaseTrend passes on, so it has
    // to come before any trend is built.
    ASSERT_EQ(table_.Make(DbProvider::Sqlite, folder_.path(), record_, u"Time TIMESTAMP, Level DOUBLE PRECISION"),
              test::GatewayTestTable::Outcome::Made);
  }
  std::unique_ptr<QueryRecordingTrend> MakeDatabaseTrend() {
    auto trend = std::make_unique<QueryRecordingTrend>();
    trend->SetType(3);
    auto* database = dynamic_cast<CGridDataSourceDatabase*>(trend->GetDataSource(false));
    EXPECT_NE(database, nullptr);
    // A failed EXPECT does not leave the function, and ASSERT cannot be used where a value is
    // returned, so the null pointer is caught here.
    if (database == nullptr) return trend;
    database->ConnectionSettings().records[0] = record_;
    database->SetSeparatorChar(u'|');
    trend->SetTimeField(u"Time");
    // The field belongs to the fixture and the trend is given its address.
    trend->AddField(&level_);
    trend->SetDecimation(false, 0);
    return trend;
  }
  // Rows every `step` seconds from `from` to `to`, the level being the second.
  void Insert(std::int64_t from, std::int64_t to, std::int64_t step) {
    // The rows go into one INSERT statement. `from` must not lie after `to`, or the statement
    // would have no values, and `step` must be positive for the loop to end.
    std::u16string values;
    for (std::int64_t s = from; s <= to; s += step) {
      if (!values.empty()) values += u", ";
      values += u"('" + FormatDbTime(At(s).GetTime()) + u"', " + FormatWide(u"%d", static_cast<int>(s)) + u")";
    }
    table_.Run(u"INSERT INTO " + table_.name() + u" (Time, Level) VALUES " + values);
  }
  std::u16string UtcText(std::int64_t seconds) const {
    std::u16string text;
    // Format writes the ticks as they are, without a change of zone, which is why this text is
    // UTC; LocalText converts first.
    At(seconds).Format(text);
    return text;
  }

  // Declared before the table made inside it, so it is destroyed after the table.
  test::TempFolder folder_;
  GatewayConnectionRecord record_;
  test::GatewayTestTable table_;
  TestTrendField level_{u"Level", u"k1"};
};

TEST_F(TrendQueryDatabaseTest, WindowsOverATableWithEdgeRows) {
  auto trend = MakeDatabaseTrend();
  Insert(0, 1800, 10);
  trend->SetTimeRange(At(0), At(600));
  // Samples lie exactly on both ends of the window, so those two go out twice: once as an edge row
  // and once as a row of the window. In all that is 1 + 61 + 1 rows.
  std::vector<std::pair<double, bool>> expected{{0, true}};
  for (const auto& row : Expected(0, 600, 10, false)) expected.push_back(row);
  expected.emplace_back(600, false);
  EXPECT_EQ(Rows(trend->TakeCalls()), expected) << "the edge rows at both ends";
  EXPECT_EQ(SourceFilter(*trend), u"[Time]>='" + UtcText(0) + u"' AND [Time]<='" + UtcText(600) + u"'");

  trend->m_queries.clear();
  trend->SetTimeRange(At(60), At(660));
  std::vector<Call> calls = trend->TakeCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().kind, Call::kOverlap);
  calls.erase(calls.begin());
  // The edge row at the new start is prepended although the rows next to it are not read again;
  // the appended part begins at 600 as with a text file.
  expected = {{60, true}};
  for (const auto& row : Expected(600, 660, 10, false)) expected.push_back(row);
  expected.emplace_back(660, false);
  EXPECT_EQ(Rows(calls), expected);
  ASSERT_FALSE(trend->m_queries.empty());
  EXPECT_EQ(trend->m_queries.front().start, At(600));
}

// A table holds plain samples: with decimation on, the database source gives the same seven
// statistic rows per interval as a text file of the same samples.
TEST_F(TrendQueryDatabaseTest, DecimationOverATableGivesTheRowsOfATextFile) {
  Insert(0, 45, 1);
  WriteSamples(0, 45, 1, [](std::int64_t s) { return std::pair{double(s), 0.0}; });
  std::vector<std::vector<Call>> results;
  // The order fixes the indexes of the results: the database first, the text file second.
  std::unique_ptr<QueryRecordingTrend> trends[] = {MakeDatabaseTrend(), MakeTrend()};
  for (auto& trend : trends) {
    trend->SetDecimation(true, 2048);
    trend->SetEdgeRows(false);
    trend->SetTimeRange(At(0), At(4 * 2048));
    results.push_back(trend->TakeCalls());
  }
  const std::vector<Call>& table = results[0];
  const std::vector<Call>& file = results[1];
  // Intervals of 4 s: 0-3, 4-7, ..., 40-43, then 44: the end of the samples closes the open
  // interval before the last one is taken, which is an interval of its own.
  ASSERT_EQ(file.size(), 13U * 7U);
  // 46 samples make eleven full intervals, 0-3 to 40-43, then 44 and 45 alone: 13 groups of seven
  // rows.
  ASSERT_EQ(table.size(), file.size());
  for (std::size_t i = 0; i < file.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].kind, Call::kRow);
    EXPECT_EQ(SecondsOf(table[i].row[0]), SecondsOf(file[i].row[0]));
    // Only field 1 is compared; the text-file trend has a second field that the table has no
    // column for.
    EXPECT_EQ(table[i].row[1].GetDouble(), file[i].row[1].GetDouble());
  }
  EXPECT_EQ(table[0].row[1].GetDouble(), 4.0) << "the first interval's count";
  // Group 11 begins at call 77 and holds the sample at 44 s, group 12 at call 84 holds the one at
  // 45 s.
  EXPECT_EQ(table[7 * 11].row[1].GetDouble(), 1.0) << "the interval before the last sample";
  EXPECT_EQ(table[7 * 12].row[1].GetDouble(), 1.0) << "the last sample";
  EXPECT_EQ(SecondsOf(table[7 * 12].row[0]), 45.0);
}

TEST_F(TrendQueryDatabaseTest, TheRowAfterTheWindowWithAndWithoutTheTagValueConnection) {
  struct Case {
    const char* name;
    bool connect;
    bool processWide;
    double after;
  };
  Insert(0, 1800, 10);
  // The row at 610 is fetched only if both the trend's own setting and the process-wide switch are
  // on; with either off, the sample on the end itself, 600, serves as the row after the window.
  for (const Case& c : {Case{"not connected: a row on the end counts", false, true, 600},
                        Case{"connected: the first row after the end", true, true, 610},
                        Case{"connected, switched off process-wide", true, false, 600}}) {
    SCOPED_TRACE(c.name);
    auto trend = MakeDatabaseTrend();
    trend->SetConnectTagValue(c.connect);
    TrendControlConnectTagValue = c.processWide ? 1 : 0;
    // 5 s lies between two samples, so the row before the start is the one at 0 s and no row falls
    // on the start.
    trend->SetTimeRange(At(5), At(600));
    const std::vector<std::pair<double, bool>> rows = Rows(trend->TakeCalls());
    ASSERT_GE(rows.size(), 2U);
    EXPECT_EQ(rows.front(), (std::pair<double, bool>{0, true})) << "the last row before the start";
    EXPECT_EQ(rows.back(), (std::pair<double, bool>{c.after, false}));
    // The switch is shared by the whole process, so it goes back to 1 for the next case and the
    // tests after it.
    TrendControlConnectTagValue = 1;
  }
}

TEST_F(TrendQueryDatabaseTest, SeekRowExtendsTheRowsHeld) {
  auto trend = MakeDatabaseTrend();
  Insert(0, 1800, 10);
  trend->SetMaxRowsPerFetch(10);
  trend->SetEdgeRows(false);
  trend->SetTimeRange(At(0), At(1800));
  // 181 rows go out in fetches of ten, although no more than 7 * 10 = 70 are held at the end.
  EXPECT_EQ(Rows(trend->TakeCalls()), Expected(0, 1800, 10, false));
  EXPECT_LE(trend->GetRowCount(), 70U) << "at most seven fetches are held";
  // A seek behind the rows held reads on from the source.
  ASSERT_TRUE(trend->SeekRow(At(100), false));
  // The seek places the cursor and this hands out what is there: exactly one row, the one at 100
  // s.
  ASSERT_TRUE(trend->EmitNextRows(false));
  EXPECT_EQ(Rows(trend->TakeCalls()), Expected(100, 100, 10, false));
}

TEST_F(TrendQueryDatabaseTest, AFieldWithoutAColumnReadsNothing) {
  auto trend = MakeDatabaseTrend();
  Insert(0, 600, 10);
  // The fields are set up before the second one is added, so that one comes to the query without a
  // column of its own.
  trend->SetupFields();
  TestTrendField late(u"Flow");
  trend->AddField(&late);
  test::CapturedLog log;
  trend->SetTimeRange(At(0), At(600));
  // One missing column stops the whole row; the Level values are not handed out alone.
  EXPECT_TRUE(trend->TakeCalls().empty());
  EXPECT_TRUE(log.Contains(u"Trend data source: a row cannot be read"));
  // With the fields the table has, the next (full) change reads the window.
  trend->RemoveAllFields();
  trend->AddField(&level_);
  trend->SetupFields();
  trend->SetQueryCancelled(false);
  trend->SetTimeRange(At(10), At(610));
  std::vector<Call> calls = trend->TakeCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().kind, Call::kOverlap);
  calls.erase(calls.begin());
  // The sample at 10 s is both the edge row and the first row of the window. No edge row follows
  // at the end, because the table has nothing at or after 610.
  std::vector<std::pair<double, bool>> expected{{10, true}};
  for (const auto& row : Expected(10, 600, 10, false)) expected.push_back(row);
  EXPECT_EQ(Rows(calls), expected) << "the edge row before, then the window; the table ends inside it";
}

class TrendQueryZoneChangeTest : public TrendQueryDatabaseTest {
 protected:
  // Central European rules: one hour ahead of UTC, two in summer, going back on the last Sunday of
  // October at 03:00 local time. As a member it is in force before SetUp runs and until the
  // fixture is destroyed.
  ZoneGuard zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
};

TEST_F(TrendQueryZoneChangeTest, AWindowAcrossAChangeIsWidenedAndItsFetchEndsAtTheChange) {
  // Clocks go back at 01:00 UTC on 27 October 2024 (local 03:00 CEST becomes 02:00 CET).
  const FileTime change = ::zorvik::At(2024, 10, 27, 1, 0, 0);
  // The seconds from the fixture's base time to the change, so that At and Insert can be used
  // around it.
  const std::int64_t at = static_cast<std::int64_t>((change.ticks - base_.ticks) / kSecond);
  // Nine rows, half an hour apart, reach two hours to either side: more than the window of one
  // hour each way, so the widened query does find rows it must not hand out.
  Insert(at - 7200, at + 7200, 1800);
  auto trend = MakeDatabaseTrend();
  dynamic_cast<CGridDataSourceDatabase*>(trend->GetCurrentSource())->SetOption(0);
  trend->SetEdgeRows(false);
  trend->SetTimeRange(At(at - 3600), At(at + 3600));
  // The checks below use the second query as well, so at least two are needed.
  ASSERT_GE(trend->m_filters.size(), 2U);
  EXPECT_EQ(trend->m_filters[0],
            u"[Time]>='" + UtcText(at - 3600 - 7200) + u"' AND [Time]<='" + UtcText(at + 3600 + 7200) + u"'");
  // The first fetch ends at the first row of the later offset; the rest of the window is read
  // by a query from the last row taken.
  EXPECT_EQ(trend->m_queries[1].start, At(at - 1800));
  // The start is exclusive, so the row at `at - 1800`, already taken, is not read twice.
  EXPECT_TRUE(trend->m_queries[1].exclusive);
  // The two hours added on each side stay inside the source: just the five rows from one hour
  // before to one hour after come out, in order and without a repeat.
  EXPECT_EQ(Rows(trend->TakeCalls()), Expected(at - 3600, at + 3600, 1800, false));

  // The same window without the cleared option is neither widened nor cut.
  auto plain = MakeDatabaseTrend();
  plain->SetEdgeRows(false);
  plain->SetTimeRange(At(at - 3600), At(at + 3600));
  // One filter in the list means one query for the whole window.
  EXPECT_EQ(plain->m_filters,
            (std::vector<std::u16string>{u"[Time]>='" + UtcText(at - 3600) + u"' AND [Time]<='" + UtcText(at + 3600) + u"'"}));
  EXPECT_EQ(Rows(plain->TakeCalls()), Expected(at - 3600, at + 3600, 1800, false));
}

}  // namespace
}  // namespace zorvik
