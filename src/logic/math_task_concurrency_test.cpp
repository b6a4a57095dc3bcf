// The math task's thread and the UI thread running groups at the same time. These tests also
// run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "logic/math_test_fixture.h"
#include "platform/expr/expression_functions.h"
#include "platform/expr/expression_test_fixture.h"
#include "platform/win/thread.h"
#include "testing/eventually.h"

namespace zorvik {
namespace {

// Per group: how many runs are inside it now, the most seen at once, and the threads seen.
struct GroupWatch {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<std::uint32_t> firstThread{0};
  std::atomic<bool> secondThread{false};
};
std::array<GroupWatch, 3> g_watch;

// Enter(group): marks the run of a group and stays inside it a moment.
bool Enter(ExprCall& call) {
  GroupWatch& watch = g_watch[static_cast<std::size_t>(call.args[0].AsInteger())];
  const int now = ++watch.inside;
  for (int seen = watch.most.load(); now > seen && !watch.most.compare_exchange_weak(seen, now);) {
  }
  std::uint32_t first = 0;
  const std::uint32_t self = CurrentThreadId();
  if (!watch.firstThread.compare_exchange_strong(first, self) && first != self) watch.secondThread = true;
  std::this_thread::yield();
  --watch.inside;
  call.result = ExprValue::Integer(1);
  return true;
}

class MathTaskConcurrency : public MathTaskTest {};

TEST_F(MathTaskConcurrency, TaskAndUiThreadsRunGroupsAndProtectionKeepsEachGroupSingle) {
  for (GroupWatch& watch : g_watch) {
    watch.inside = 0;
    watch.most = 0;
    watch.firstThread = 0;
    watch.secondThread = false;
  }
  const std::u16string& name = test::UniqueFunctionName(u"Enter");
  ASSERT_GE(RegisterExpressionFunction({name, 1, 1, u"", Enter}), 0);
  const std::string enter = Utf16ToUtf8(name);
  Sheet(1, "", {{"Count", enter + "(1) + Count"}, {"Tank1", enter + "(1)"}});
  Sheet(2, "", {{"Order", enter + "(2) + Order"}});
  WriteFileText(bin() / "Corvane32.ini", "[Period]\r\nMath=1\r\n");
  app_.m_mathTask = std::make_unique<CMathTask>();
  auto& task = static_cast<CMathTask&>(*app_.m_mathTask);
  ASSERT_TRUE(task.StartTask(true));
  task.ResumeAndWait();
  // The UI thread asks while the task thread cycles, until both ran each group.
  const auto giveUp = std::chrono::steady_clock::now() + test::kEventuallyGiveUp;
  while (!(g_watch[1].secondThread && g_watch[2].secondThread) && std::chrono::steady_clock::now() < giveUp)
    for (int group : {1, 2}) task.ExecuteGroup(group, kMathOnDemand);
  task.Finish();
  for (int group : {1, 2}) {
    EXPECT_TRUE(g_watch[static_cast<std::size_t>(group)].secondThread) << group;
    EXPECT_EQ(g_watch[static_cast<std::size_t>(group)].most, 1) << group;
  }
  EXPECT_GT(Value(u"Count"), 0.0);
}

}  // namespace
}  // namespace zorvik
