// The math task on one thread: which requests run a group, the recursion protection, the
// exception guard, the cycle's modes and the window's request before the cycle's groups.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/main_frame.h"
#include "logic/math_test_fixture.h"
#include "platform/expr/expression_functions.h"
#include "platform/expr/expression_test_fixture.h"
#include "platform/win/clock.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// The functions the tests' expressions call, registered once under names of their own.
thread_local int g_nesting = 0;
ManualClock* g_clock = nullptr;

// Runs the math macro of its group through the math window's handler, once per nesting.
bool RunMacroOnce(ExprCall& call) {
  if (g_nesting > 0) {
    call.result = ExprValue::Integer(7);
    return true;
  }
  ++g_nesting;
  const std::intptr_t result = CMathWnd::OnRunMathMacro(static_cast<std::uintptr_t>(call.args[0].AsInteger()), 0);
  --g_nesting;
  call.result = ExprValue::Integer(static_cast<std::int32_t>(result));
  return true;
}

bool ThrowWhenTrue(ExprCall& call) {
  if (call.args[0].IsTrue()) throw std::runtime_error("a row that throws");
  call.result = ExprValue::Integer(1);
  return true;
}

// Spends milliseconds of the test's clock.
bool Spend(ExprCall& call) {
  if (g_clock != nullptr) g_clock->Advance(static_cast<std::uint32_t>(call.args[0].AsInteger()));
  call.result = ExprValue::Integer(0);
  return true;
}

class MathTaskFunctions : public MathTaskTest {
 protected:
  void SetUp() override {
    MathTaskTest::SetUp();
    runMacro_ = Register(u"RunMacroOnce", RunMacroOnce, 1);
    throwWhen_ = Register(u"ThrowWhenTrue", ThrowWhenTrue, 1);
    spend_ = Register(u"Spend", Spend, 1);
  }
  static std::string Register(std::u16string_view stem, ExprFunction function, int arguments) {
    const std::u16string& name = test::UniqueFunctionName(stem);
    EXPECT_GE(RegisterExpressionFunction({name, arguments, arguments, u"", function}), 0);
    return Utf16ToUtf8(name);
  }
  std::string runMacro_, throwWhen_, spend_;
};

TEST_F(MathTaskFunctions, ExecuteGroupRefusesWhatIsNoGroup) {
  Sheet(1, "", {{"Count", "Count + 1"}});
  Sheet(2, "", {{"Count", "Count + 10"}});
  CMathTask& task = Loaded();
  const std::vector<std::pair<int, int>> cases = {{0, 2}, {-1, 2}, {3, 2}, {1000, 2}, {1, 0}, {2, 0}};
  for (const auto& [group, result] : cases) EXPECT_EQ(task.ExecuteGroup(group, kMathOnDemand), result) << group;
  EXPECT_EQ(Value(u"Count"), 11.0);

  // Above 999 also when there are that many groups.
  test::WriteBytes(compiled(1000 % 1000), {4, 0, 0, 0, 0, 0});
  WriteFileText(configFolder() / "math1000.mac", "");
  CMathTask many;
  std::u16string error;
  ASSERT_TRUE(many.LoadSheets());
  ASSERT_TRUE(many.CompileSheets(error));
  ASSERT_TRUE(many.LoadCompiledSheets(error)) << Utf16ToUtf8(error);
  EXPECT_EQ(many.GroupCount(), 1000);
  EXPECT_EQ(many.ExecuteGroup(999, kMathOnDemand), 0);
  EXPECT_EQ(many.ExecuteGroup(1000, kMathOnDemand), 2);
}

TEST_F(MathTaskFunctions, MacroRequestsByTheWindowsRule) {
  Sheet(1, "", {{"Count", "Count + 1"}});
  // No math task in the application.
  EXPECT_EQ(CMathWnd::OnRunMathMacro(1, 0), kNoMathTask);
  CMathTask& task = Loaded();
  (void)task;
  EXPECT_EQ(CMathWnd::OnRunMathMacro(1, 0), 0);
  EXPECT_EQ(Value(u"Count"), 1.0);
  fs::remove(compiled(1));
  EXPECT_EQ(CMathWnd::OnRunMathMacro(1, 0), kMathGroupRefused);  // in range, but no compiled file
  EXPECT_EQ(Value(u"Count"), 1.0);
}

// A request for the group that runs, made by the group itself on the same thread.
TEST_F(MathTaskFunctions, RecursionProtection) {
  for (const bool protection : {true, false}) {
    SCOPED_TRACE(protection);
    Options(protection ? "" : "EnableMathRecursiveProtection=0\r\n");
    Set(u"Count", 0);
    Set(u"Result", -1);
    Sheet(1, "", {{"Count", "Count + 1"}, {"Result", runMacro_ + "(1)"}});
    CMathTask& task = Loaded();
    EXPECT_EQ(task.RecursionProtection(), protection);
    EXPECT_EQ(task.ExecuteGroup(1, kMathOnDemand), 0);
    EXPECT_EQ(Value(u"Count"), protection ? 1.0 : 2.0);
    EXPECT_EQ(Value(u"Result"), protection ? 2.0 : 0.0);
    // The flag was cleared: the group runs again.
    EXPECT_EQ(task.ExecuteGroup(1, kMathOnDemand), 0);
    EXPECT_EQ(Value(u"Count"), protection ? 2.0 : 4.0);
  }
}

TEST_F(MathTaskFunctions, ExceptionIsGuardedAndLaterRequestsRun) {
  Sheet(1, "", {{"Result", throwWhen_ + "(Fail)"}, {"Count", "Count + 1"}});
  CMathTask& task = Loaded();
  Set(u"Fail", 1);
  EXPECT_EQ(task.ExecuteGroup(1, kMathOnDemand), 0);
  EXPECT_EQ(Value(u"Count"), 0.0);
  EXPECT_TRUE(LogHas("Exception::Math::Group:1"));
  EXPECT_TRUE(LogHas("Event 6: Exception::Math::Group:1"));
  EXPECT_TRUE(fs::exists(projectFolder() / "Web" / "Dump"));
  EXPECT_FALSE(fs::is_empty(projectFolder() / "Web" / "Dump"));
  Set(u"Fail", 0);
  EXPECT_EQ(task.ExecuteGroup(1, kMathOnDemand), 0);
  EXPECT_EQ(Value(u"Result"), 1.0);
  EXPECT_EQ(Value(u"Count"), 1.0);
}

// Each row spends more than the time slice: a time-sliced cycle runs one row and the next
// resumes after it.
TEST_F(MathTaskFunctions, CycleModes) {
  ManualClock clock;
  const ScopedClock installed(clock);
  g_clock = &clock;
  for (const char* disable : {"", "true", "TRUE"}) {
    SCOPED_TRACE(disable);
    Options(std::string("DisableTimeSlice=") + disable + "\r\n");
    for (const char16_t* tag : {u"A", u"B", u"C"}) Set(tag, 0);
    Sheet(1, "", {{"A", "A + 1 + " + spend_ + "(150)"}, {"B", "B + 1 + " + spend_ + "(150)"},
                  {"C", "C + 1 + " + spend_ + "(150)"}});
    app_.m_mathTask = std::make_unique<CMathTask>();
    auto& task = static_cast<CMathTask&>(*app_.m_mathTask);
    ASSERT_TRUE(task.StartTask(false));
    EXPECT_EQ(task.GetTimeSlice(), 100);
    const bool sliced = std::string(disable).empty();
    EXPECT_EQ(CMathTask::NoTimeSlice(), !sliced);
    // The cycles' counts of A, B and C.
    const std::vector<std::vector<double>> slicedCounts = {{1, 1, 1}, {2, 1, 1}, {2, 2, 1}, {2, 2, 2}, {3, 2, 2}};
    for (std::size_t cycle = 0; cycle < slicedCounts.size(); ++cycle) {
      task.TaskMain();
      const double whole = static_cast<double>(cycle + 1);
      const std::vector<double> expected = sliced ? slicedCounts[cycle] : std::vector<double>{whole, whole, whole};
      EXPECT_EQ((std::vector<double>{Value(u"A"), Value(u"B"), Value(u"C")}), expected) << "cycle " << cycle;
    }
    task.Finish();
    app_.m_mathTask.reset();
  }
  g_clock = nullptr;
}

TEST_F(MathTaskFunctions, WindowsWaitingRequestRunsBeforeTheCyclesGroups) {
  Sheet(1, "", {{"Order", "Order * 10 + 1"}});
  Sheet(2, "", {{"Order", "Order * 10 + 2"}});
  app_.m_mathTask = std::make_unique<CMathTask>();
  auto& task = static_cast<CMathTask&>(*app_.m_mathTask);
  ASSERT_TRUE(task.StartTask(false));
  ASSERT_TRUE(task.OnThreadStart());
  ASSERT_NE(task.MathWindow(), nullptr);
  EXPECT_EQ(task.MathWindow()->GetWindow()->Title(), u"ZorvikMathWnd");
  EXPECT_TRUE(LogHas("Math window created successful!"));
  ASSERT_TRUE(task.MathWindow()->GetWindow()->Post(UM_MAIN_RUN_MATH_MACRO, 2));
  task.TaskMain();
  EXPECT_EQ(Value(u"Order"), 212.0);
  task.TaskMain();
  EXPECT_EQ(Value(u"Order"), 21212.0);
  // A finish on the main thread empties the application's slot before it stops the task's
  // thread: a request still waiting runs on the window's own task.
  const std::unique_ptr<CMathTaskBase> taken = std::move(app_.m_mathTask);
  ASSERT_TRUE(task.MathWindow()->GetWindow()->Post(UM_MAIN_RUN_MATH_MACRO, 2));
  task.TaskMain();
  EXPECT_EQ(Value(u"Order"), 21212212.0);
  task.OnThreadEnd();
  EXPECT_EQ(task.MathWindow(), nullptr);
  task.Finish();
  EXPECT_TRUE(LogHas("Task 'Math' was finished sucessfully!"));
}

}  // namespace
}  // namespace zorvik
