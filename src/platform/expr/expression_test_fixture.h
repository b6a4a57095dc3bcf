// Tests of the expression engine: a tags database with values, and helpers that compile and
// run a text the way the tasks do (MTCompile into a buffer, MTExecute, MTGetString).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/expr/expression_engine.h"
#include "util/captured_log.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

inline constexpr std::u16string_view kExpressionTags =
    u"class Motor\n"
    u"Motor.Speed Real\n"
    u"Motor.Running Boolean\n"
    u"Motor.Name String\n"
    u"Tank1 Real\n"
    u"Tank2 Integer\n"
    u"Level Real\n"
    u"Count Integer\n"
    u"Flag Boolean\n"
    u"Label String\n"
    u"Holder String\n"
    u"Idx Integer\n"
    u"Tank Real[5]\n"
    u"Pumps Motor[3]\n";

using LogCapture = test::CapturedLog;

namespace test {
// A function name not yet registered, kept for the process's lifetime as the registry wants
// it: the registry outlives a test, and a repeated test must not meet its earlier names.
inline const std::u16string& UniqueFunctionName(std::u16string_view stem) {
  static std::mutex lock;
  static std::deque<std::u16string> names;
  std::lock_guard guard(lock);
  return names.emplace_back(FormatWide(u"%s%d", stem, static_cast<int>(names.size())));
}
}  // namespace test

struct RunResult {
  int compiled = 1;  // MTCompile's result
  int ran = 0;       // MTExecute's result
  std::int32_t type = kNoValue;
  std::u16string text;
  MathValue value;
};

class ExpressionTest : public testing::Test {
 protected:
  ExpressionTest() {
    library.LoadTagList(ParseTagList(kExpressionTags));
    library.SetIndexEvaluator(EvaluateIndexExpression);
    Write(u"Tank1", 2.5);
    Write(u"Tank2", 4);
    Write(u"Level", 7.25);
    Write(u"Idx", 2);
    for (int i = 0; i <= 5; ++i) Write(FormatWide(u"Tank[%d]", i), 10.0 * i);
    Write(u"Pumps[2].Speed", 1500);
    Write(u"Pumps[2].Name", u"P2");
    Write(u"Label", u"Tank farm");
    Write(u"Holder", u"Tank[3]");
  }

  static TagAddressKey Key(std::u16string_view name) {
    TagAddressKey key;
    EXPECT_EQ(DBGetVar(key, name), 1) << Utf16ToUtf8(name);
    return key;
  }
  static void Write(std::u16string_view name, double value) { ASSERT_EQ(CVWriteDouble(Key(name), value, -1), 1); }
  static void Write(std::u16string_view name, std::u16string_view value) {
    ASSERT_EQ(CVWriteString(Key(name), value, -1), 1);
  }
  static std::u16string ReadText(std::u16string_view name) {
    char16_t text[256] = {};
    CVReadString(Key(name), text, 256);
    return text;
  }

  // Compiles into a task-sized buffer and runs as the tasks do.
  static RunResult Run(std::u16string_view text, int group = -1, int row = -1) {
    RunResult result;
    std::vector<std::uint8_t> buffer(8192);
    const std::u16string source(text);
    result.compiled = MTCompile(source.c_str(), buffer.data(), 8192, 1);
    result.ran = MTExecute(buffer.data(), result.value, group, row, -1, nullptr);
    result.type = result.value.type;
    char16_t out[kMathTextSize];
    MTGetString(out, result.value);
    result.text = out;
    return result;
  }

  CoreLibrary library;
};

}  // namespace zorvik
