// The trend task in the real zorvik program on a copy of the demo project.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "testing/demo_process_fixture.h"
#include "testing/test_files.h"
#include "trends/history/history_day_files.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using test::MissingInOrder;
using test::Zorvik;

namespace fs = std::filesystem;

class TrendProcessConcurrency : public test::DemoProcessTest {
 protected:
  // The records of the demo group's day files (version 2, two tags: 12-byte records after a
  // 572-byte header), whatever their date.
  std::size_t DayRecords() const {
    std::size_t records = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(project() / "Hst", error)) {
      const std::string name = entry.path().filename().string();
      if (name.size() != 12 || !name.starts_with("01") || !name.ends_with(".hst")) continue;
      const std::uintmax_t size = fs::file_size(entry.path(), error);
      if (!error && size >= 572) records += (size - 572) / 12;
    }
    return records;
  }
  // The day records once there are `count` of them, or what there are after a minute.
  std::size_t WaitForDayRecords(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (DayRecords() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return DayRecords();
  }
};

TEST_F(TrendProcessConcurrency, TheDemoTrendGroupReachesTheEngineWithItsTwoRowsAndFinishesInOrder) {
  CopyDemo({}, "[OEM]\r\nSplashWndTime=0\r\n");
  std::unique_ptr<Zorvik> instance = Run({(project() / "Demo.app").string(), "/start:BGTASK"});
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
  const std::string group = "Task 'Trend': trend group 1 \"Tank levels\" has 2 tags (storage format 0)";
  ASSERT_TRUE(instance->WaitFor(group)) << instance->Output();
  // Second changes every second and triggers a sample: the day file grows a record a second.
  EXPECT_GE(WaitForDayRecords(3), 3U);
  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0);
  const std::string& output = instance->Output();
  EXPECT_EQ(MissingInOrder(output, {group, "Finishing all tasks...", "Task 'Alarm' is finishing",
                                    "Task 'Math' is finishing", "Thread 'Trend' is finishing...",
                                    "Task 'Trend' is finishing", "Task 'Trend' was finished sucessfully!",
                                    "All tasks was finished."}),
            "")
      << output;
  EXPECT_EQ(output.find("cannot be armed"), std::string::npos) << output;
}

// The demo group keeps its day files 7 days. Older ones stay through a start and the Date
// tag's first value: only a change of the day deletes them.
TEST_F(TrendProcessConcurrency, AStartDeletesNoOldDayFile) {
  CopyDemo({}, "[OEM]\r\nSplashWndTime=0\r\n");
  const std::time_t now = std::time(nullptr);
  std::vector<fs::path> old;
  for (const int daysAgo : {8, 30, 400}) {
    old.push_back(project() / "Hst" / Utf16ToUtf8(HistoryDayFileName(1, LocalDateOf(now - daysAgo * 86'400))));
    test::WriteFileText(old.back(), "kept");
  }
  std::unique_ptr<Zorvik> instance = Run({(project() / "Demo.app").string(), "/start:BGTASK"});
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
  // A few samples: the Date tag got its first value long before.
  EXPECT_GE(WaitForDayRecords(3), 3U);
  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0);
  for (const fs::path& file : old) EXPECT_EQ(test::ReadFileText(file), "kept") << file;
}

// The "Max open files" soft and hard limits of a process, from /proc.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::pair<std::string, std::string> found;
    fields >> found.first >> found.second;
    return found;
  }
  return {};
}

// Trend groups hold their day files open: the run-time may use every descriptor the hard limit
// allows, though it was started with the usual soft limit.
TEST_F(TrendProcessConcurrency, TheRunTimeRaisesItsSoftDescriptorLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves no room";
  CopyDemo({}, "[OEM]\r\nSplashWndTime=0\r\n");
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::unique_ptr<Zorvik> instance = Run({(project() / "Demo.app").string(), "/start:BGTASK"});
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(instance->WaitFor("Start-up: done")) << instance->Output();
  const auto [soft, hard] = OpenFileLimits(instance->Pid());
  EXPECT_NE(soft, "256");
  if (hard != "unlimited") {
    EXPECT_EQ(soft, hard);  // else the kernel's ceiling
  }
  instance->Signal(SIGTERM);
  EXPECT_EQ(instance->Wait(), 0) << instance->Output();
}

}  // namespace
}  // namespace zorvik
