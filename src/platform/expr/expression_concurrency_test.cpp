// Compiling and running from many threads while functions are registered. These tests also run
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/expr/expression_engine.h"
#include "platform/expr/expression_functions.h"
#include "platform/expr/expression_test_fixture.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// The result tells which tag was read: runner 2 passes Values[2], which holds 2, so its call must
// give 102.
bool Plus100(ExprCall& call) {
  call.result = ExprValue::Integer(call.args[0].AsInteger() + 100);
  return true;
}

TEST(ExpressionConcurrency, SharedBlocksRunWhileFunctionsAreRegistered) {
  CoreLibrary library;
  library.LoadTagList(ParseTagList(u"Values Real[7]\nTotal Real\n"));
  // Values[i] holds i, so the shared block must give 1 * 2 + 7 + 3 + Max(1, 3) = 15, the sum the
  // runners compare with.
  for (int i = 0; i <= 7; ++i) {
    TagAddressKey key;
    ASSERT_EQ(DBGetVar(key, FormatWide(u"Values[%d]", i)), 1);
    ASSERT_EQ(CVWriteDouble(key, i, -1), 1);
  }
  const CompileResult shared = CompileExpression(u"Values[1] * 2 + Values[7] + Len(\"abc\") + Max(1, Values[3])");
  ASSERT_FALSE(shared.error);

  constexpr int kRunners = 4;
  constexpr int kRuns = 2000;
  std::atomic<int> wrong{0};
  std::atomic<int> registered{0};
  std::vector<std::u16string_view> names;  // into the names that live as long as the registry
  // Filled before the threads start and left unchanged afterwards, so they can index it without a
  // lock.
  for (int i = 0; i < 20; ++i) names.push_back(test::UniqueFunctionName(u"ConcurrentPlus"));
  std::vector<std::thread> threads;
  // The count is stored only after names[i] has been registered, so a runner that loads 5 picks
  // from names[0] to names[4].
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i)
      if (RegisterExpressionFunction({names[i], 1, 1, u"test", Plus100}) >= 0) registered.store(i + 1);
  });
  for (int r = 0; r < kRunners; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < kRuns; ++i) {
        MathValue value;
        if (MTExecute(shared.code.data(), value, -1, -1, r) != 1 || MTGetReal(value) != 2 + 7 + 3 + 3) ++wrong;
        const int available = registered.load();
        if (available > 0) {
          const std::u16string call = FormatWide(u"%s(Values[%d])", names[static_cast<std::size_t>(i % available)], r);
          std::uint8_t buffer[256];
          if (MTCompile(call.c_str(), buffer, 256) != 0 || MTExecute(buffer, value) != 1 || MTGetInteger(value) != 100 + r)
            ++wrong;
        }
      }
    });
  }
  // The lambdas hold references to this function's locals, so the threads must end before the
  // counters are checked and the locals go out of scope.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(registered.load(), 20);
}

}  // namespace
}  // namespace zorvik
