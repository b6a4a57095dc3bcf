// A trend data source that records every hook call, and fields with fixed names and keys, for
// the tests of the trend data source base, its queries and its annotations.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/core_test_support.h"
#include "datasources/gateway_test_table.h"
#include "datasources/grid_data_source_text_file.h"
#include "datasources/trend_data_source_base.h"
#include "platform/expr/expression_engine.h"
#include "testing/time_zone_fixture.h"
#include "util/wide_text.h"

namespace zorvik::test {

// Implements what the trend base asks of a field with fixed answers. An empty key is the default,
// and the active flag cannot change after construction.
class TestTrendField : public CTrendField {
 public:
  explicit TestTrendField(std::u16string name, std::u16string key = {}, bool active = true)
      : m_name(std::move(name)), m_key(std::move(key)), m_active(active) {}
  // The name is both written to the caller's string and returned as a reference to that same
  // string.
  std::u16string& GetName(std::u16string& out) override { return out = m_name; }
  std::u16string& GetKey(std::u16string& out) override { return out = m_key; }
  bool IsActive() override { return m_active; }

 private:
  std::u16string m_name;
  std::u16string m_key;
  bool m_active;
};

// Stands in for a consumer of the trend: the hooks append to one list, so the order between rows,
// annotations and overlaps is kept, and TakeCalls hands that list over.
class RecordingTrendSource : public CTrendDataSourceBase {
 public:
  // Which members count depends on the kind: row and prepend for kRow, annotation for kAnnotation,
  // start and end for kOverlap. The others keep their defaults.
  struct Call {
    enum Kind { kRow, kAnnotation, kOverlap } kind;
    CTrendValueArray row;
    bool prepend = false;
    CTrendPen annotation;
    CTrendValue start;
    CTrendValue end;
  };

  void OnRow(const CTrendValueArray& row, bool bPrepend) override {
    std::lock_guard lock(m_callsLock);
    Call call{Call::kRow, {}, bPrepend, {}, {}, {}};
    // The values are copied, so the record does not depend on what happens to the source's row
    // after the hook returns.
    call.row.CopyValues(row);
    m_calls.push_back(std::move(call));
  }
  void OnAnnotation(const CTrendPen& record) override {
    std::lock_guard lock(m_callsLock);
    m_calls.push_back(Call{Call::kAnnotation, {}, false, record, {}, {}});
  }
  void OnWindowOverlap(const CTrendValue& start, const CTrendValue& end) override {
    std::lock_guard lock(m_callsLock);
    m_calls.push_back(Call{Call::kOverlap, {}, false, {}, start, end});
  }

  std::vector<Call> TakeCalls() {
    std::lock_guard lock(m_callsLock);
    std::vector<Call> calls;
    // Swapping empties the list under the same lock, so no call is lost or returned twice when
    // hooks run on another thread.
    calls.swap(m_calls);
    return calls;
  }
  // The rows held, copied in list order.
  std::vector<CTrendValueArray> HeldRows() {
    // Held for the whole copy: the number of rows must not change between sizing the result and
    // filling it.
    std::lock_guard data(DataLock());
    std::vector<CTrendValueArray> rows(m_rows.size());
    std::size_t i = 0;
    for (const CTrendValueArray* row : m_rows) rows[i++].CopyValues(*row);
    return rows;
  }

 private:
  // Guards m_calls, and nothing else.
  std::mutex m_callsLock;
  std::vector<Call> m_calls;
};

// File times count units of 100 ns, so a second has ten million.
inline constexpr std::uint64_t kSecond = 10'000'000;

// The local zone for one test, the process's own afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* current = std::getenv("TZ")) saved_ = current;
    setenv("TZ", zone, 1);
    // Makes the C library take over the changed variable.
    tzset();
  }
  ~ZoneGuard() {
    // A variable that was not set before is removed again; setting it to an empty text would not
    // be the same state.
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Empty if TZ was not set. The environment belongs to the whole process, so two guards must end
  // in the reverse order of their creation.
  std::optional<std::string> saved_;
};

inline std::u16string LocalText(FileTime utc) {
  FileTime local;
  EXPECT_TRUE(FileTimeToLocalFileTime(utc, local));
  return LocalFileTimeText(local, 2);
}

// A trend that records the ranges it asks its source for, and the filters they became.
class QueryRecordingTrend : public RecordingTrendSource {
 public:
  struct Query {
    CTrendValue start;
    CTrendValue end;
    bool exclusive;
  };
  void QuerySource(const CTrendValue& start, const CTrendValue& end, bool bExclusiveStart) override {
    // The range is noted before the base runs, the filter after it, because the base call is what
    // puts the filter on the source.
    m_queries.push_back({start, end, bExclusiveStart});
    RecordingTrendSource::QuerySource(start, end, bExclusiveStart);
    // The two lists share their indexes only as long as there is a current source at each query;
    // without one, no filter is added.
    if (GetCurrentSource() != nullptr) m_filters.push_back(GetCurrentSource()->GetFilterText());
  }
  std::vector<Query> m_queries;
  // The filter each query left on the source.
  std::vector<std::u16string> m_filters;
};

// A trend over "trend.txt" of the project: lines "time,field 1,field 2" with the time in local
// time; the fields are columns 1 (key "k1") and 2.
class TrendQueryTest : public ::zorvik::CoreTaskTest {
 protected:
  using Call = RecordingTrendSource::Call;

  void SetUp() override {
    CoreTaskTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(test::g_gatewayInstalled);
  }

  CTrendValue At(std::int64_t seconds) const {
    // Negative seconds work too: the product wraps as unsigned and the sum wraps back, so -10
    // gives the base time less 100,000,000 ticks.
    return CTrendValue::FromTicks(base_.ticks + static_cast<std::uint64_t>(seconds) * kSecond);
  }
  double SecondsOf(const CTrendValue& time) const {
    // The difference is read as signed, so a time before the base gives negative seconds, the
    // reverse of At.
    return static_cast<double>(static_cast<std::int64_t>(time.m_value - base_.ticks)) / static_cast<double>(kSecond);
  }
  // Lines every `step` seconds from `from` to `to` (inclusive); values by the function.
  void WriteSamples(std::int64_t from, std::int64_t to, std::int64_t step,
                    const std::function<std::pair<double, double>(std::int64_t)>& values) {
    std::string text;
    for (std::int64_t s = from; s <= to; s += step) {
      const auto [a, b] = values(s);
      // Seventeen significant digits bring a double back unchanged, so tests can compare values
      // read from the file exactly.
      text += Utf16ToUtf8(LocalText(At(s).GetTime())) + "," + Utf16ToUtf8(FormatWide(u"%.17g", a)) + "," +
              Utf16ToUtf8(FormatWide(u"%.17g", b)) + "\r\n";
    }
    // Replaces the samples of an earlier call. A trend names the file without a folder, so name
    // and place have to agree with MakeTrend.
    WriteFileText(projectFolder() / "trend.txt", text);
  }
  template <typename Trend = QueryRecordingTrend>
  std::unique_ptr<Trend> MakeTrend() {
    // `Trend` lets a test put in a class that overrides a hook; it has to derive from the trend
    // base.
    auto trend = std::make_unique<Trend>();
    trend->SetType(2);
    auto* file = dynamic_cast<CGridDataSourceTextFile*>(trend->GetDataSource(false));
    EXPECT_NE(file, nullptr);
    file->SetFileName(u"trend.txt");
    file->SetSeparatorFlags({0, 0, 1, 0, 0});
    file->SetSeparatorChar(u'|');
    trend->SetTimeField(u"0");
    // The fields are members of the fixture and shared by the trends of a test, so they must
    // outlive them.
    trend->AddField(&first_);
    trend->AddField(&second_);
    // One row per sample unless a test turns decimation on.
    trend->SetDecimation(false, 0);
    return trend;
  }
  // The rows handed out: (seconds, prepend) each, checking that no other call came.
  std::vector<std::pair<double, bool>> Rows(const std::vector<Call>& calls) const {
    std::vector<std::pair<double, bool>> rows;
    for (const Call& call : calls) {
      // A failed check does not stop the loop: an overlap left in the list is reported and still
      // yields an entry.
      EXPECT_EQ(call.kind, Call::kRow);
      rows.emplace_back(SecondsOf(call.row[0]), call.prepend);
    }
    return rows;
  }
  // Both ends are included, so 0 to 600 by 10 gives 61 rows and equal ends give one. `step` must
  // be positive.
  static std::vector<std::pair<double, bool>> Expected(std::int64_t from, std::int64_t to, std::int64_t step,
                                                       bool prepend) {
    std::vector<std::pair<double, bool>> rows;
    for (std::int64_t s = from; s <= to; s += step) rows.emplace_back(static_cast<double>(s), prepend);
    return rows;
  }
  std::u16string Filter(std::int64_t from, std::int64_t to, bool exclusive = false) const {
    // Only the start can be exclusive. Times are in local text as in the file; the database filter
    // uses UTC and a column name in brackets.
    return u"Field0" + std::u16string(exclusive ? u">" : u">=") + u"'" + LocalText(At(from).GetTime()) +
           u"' AND Field0<='" + LocalText(At(to).GetTime()) + u"'";
  }
  static std::u16string SourceFilter(CTrendDataSourceBase& trend) {
    // The text is that of the last query, and the trend must already have a source.
    return trend.GetCurrentSource()->GetFilterText();
  }

  // Written with its namespace, because At alone would name the member function above.
  const FileTime base_ = ::zorvik::At(2024, 3, 5, 11, 0, 0);
  TestTrendField first_{u"1", u"k1"};
  TestTrendField second_{u"2"};
};

}  // namespace zorvik::test
