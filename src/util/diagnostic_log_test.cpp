#include "util/diagnostic_log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

TEST(DiagnosticLogConcurrency, SinkReceivesWholeLinesFromManyThreads) {
  std::vector<std::u16string> lines;
  LogSink previous = SetLogSink([&](LogLevel level, std::u16string_view line) {
    EXPECT_EQ(level, LogLevel::Error);
    lines.emplace_back(line);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) LogLine(LogLevel::Error, u"bad worksheet line");
    });
  for (auto& thread : threads) thread.join();
  SetLogSink(previous);
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& line : lines) EXPECT_EQ(line, u"bad worksheet line");
}

}  // namespace
}  // namespace zorvik
