/*
 * Checks that the log keeps lines whole and ordered when several threads write. Both tests install
 * a sink that collects lines into a local vector, join their threads, and put the previous sink
 * back before comparing.
 */
#include "util/diagnostic_log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "util/held_log_lines.h"

namespace zorvik {
namespace {

TEST(DiagnosticLogConcurrency, SinkReceivesWholeLinesFromManyThreads) {
  std::vector<std::u16string> lines;
  LogSink previous = SetLogSink([&](LogLevel level, std::u16string_view line) {
    EXPECT_EQ(level, LogLevel::Error);
    // The vector needs no lock of its own, since LogLine calls the sink under the sink lock.
    lines.emplace_back(line);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) LogLine(LogLevel::Error, u"bad worksheet line");
    });
  for (auto& thread : threads) thread.join();
  // The sink refers to the local vector, so it must be replaced before the test returns.
  SetLogSink(previous);
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& line : lines) EXPECT_EQ(line, u"bad worksheet line");
}

// Lines of work done on helper threads come out where the owner releases them, each holder's
// in its order, and a nested scope keeps its lines to itself.
TEST(DiagnosticLogConcurrency, HeldLinesComeOutWhereTheOwnerReleasesThem) {
  std::vector<std::u16string> lines;
  LogSink previous = SetLogSink([&](LogLevel, std::u16string_view line) { lines.emplace_back(line); });
  std::vector<HeldLogLines> held(3);
  std::vector<std::thread> threads;
  for (std::size_t piece = 0; piece < held.size(); ++piece)
    threads.emplace_back([&held, piece] {
      const HeldLogLines::Scope scope(held[piece]);
      const std::u16string name = u"piece " + std::u16string(1, static_cast<char16_t>(u'0' + piece));
      LogLine(LogLevel::Error, name + u" a");
      {
        // This holder is never released, and the expected list has none of its lines.
        HeldLogLines inner;
        const HeldLogLines::Scope innerScope(inner);
        LogLine(LogLevel::Error, name + u" inner");
        EXPECT_EQ(HeldLogLines::OfThisThread(), &inner);
      }
      // The inner scope has ended, so this line goes to the outer holder again, after "a".
      LogLine(LogLevel::Warning, name + u" b");
    });
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(HeldLogLines::OfThisThread(), nullptr);
  // The main thread has no holder, so this line reaches the sink at once and comes before the held
  // ones, which are released in index order whatever order the threads ran in.
  LogLine(LogLevel::Info, u"owner");
  for (HeldLogLines& piece : held) piece.Release();
  SetLogSink(previous);
  const std::vector<std::u16string> expected = {u"owner",     u"piece 0 a", u"piece 0 b", u"piece 1 a",
                                                u"piece 1 b", u"piece 2 a", u"piece 2 b"};
  EXPECT_EQ(lines, expected);
  for (const HeldLogLines& piece : held) EXPECT_TRUE(piece.Empty());
}

}  // namespace
}  // namespace zorvik
