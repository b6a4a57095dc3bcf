// A failure at every line: one log line at once, then one a minute with the count between.
#include "util/repeated_failure_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvik {
namespace {

// Collects log lines while it lives and puts the former sink back at its end. lines_ is declared
// before old_, so the vector already exists when the sink that appends to it is installed.
class LoggedLines {
 public:
  LoggedLines()
      : old_(SetLogSink([this](LogLevel, std::u16string_view line) { lines_.emplace_back(line); })) {}
  ~LoggedLines() { SetLogSink(old_); }
  std::vector<std::u16string> lines_;

 private:
  LogSink old_;
};

TEST(RepeatedFailureLogTest, TheFirstFailureAtOnceThenOneLineAMinuteWithTheCount) {
  struct Step {
    const char* what;
    std::uint32_t advance;  // ms since the step before
    bool note;              // a failure, else a flush
    std::size_t count;
    // The lines this step alone must log; empty when it only counts or has nothing to report.
    std::vector<std::u16string> logged;
  };
  const std::vector<Step> steps = {
      {"the first failure", 0, true, 2, {u"lost in a (lines lost since the last report: 2)"}},
      {"a second one a second later", 1000, true, 1, {}},
      {"a flush before the minute", 58999, false, 0, {}},
      {"a flush a minute on", 1, false, 0, {u"lost in a (lines lost since the last report: 1)"}},
      {"a flush with nothing counted", 60000, false, 0, {}},
      {"the next failure, the minute over", 1, true, 3, {u"lost in a (lines lost since the last report: 3)"}},
      {"across the tick count's wrap", 60000, true, 1, {u"lost in a (lines lost since the last report: 1)"}},
  };
  RepeatedFailureLog log(u"lines lost");
  // Starts 90000 ticks below the maximum so that the fifth step passes the wrap. The sixth then
  // runs at tick 30000 against a line logged 30000 below the maximum, and the unsigned difference
  // still comes to 60001.
  std::uint32_t now = 0xFFFFFFFFu - 90000u;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    now += step.advance;
    LoggedLines lines;
    if (step.note)
      log.Note(now, LogLevel::Error, u"lost in a", step.count);
    else
      log.Flush(now);
    EXPECT_EQ(lines.lines_, step.logged);
  }
}

}  // namespace
}  // namespace zorvik
