/*
 * Drives the script compiler and the engine host the way a caller does: both modules are
 * registered, loaded by name and called through their bound exports. The fixture supplies a small
 * tag list, a wrapper that collects the compiler's outputs, and a callback that appends each error
 * to a vector passed as its context. The tests cover compile errors, the life of a handle, the
 * limits taken from the project settings, and a stop from a second thread. Expected error lines
 * are counted from 1 in the script literals, so editing a script means counting again.
 */
#include "platform/script/script_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_test_fixture.h"
#include "platform/corelib/tag_list.h"
#include "platform/win/module_loader.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Owns a copy of the description, since the string in the EXCEPINFO is freed once the callback
// returns.
struct ReportedError {
  int code;
  std::u16string description;
  std::int32_t line;
};

// The two libraries as a caller binds them: loaded by name from the module table.
class ScriptEngineTest : public CoreLibProjectTest {
 protected:
  void SetUp() override {
    CoreLibProjectTest::SetUp();
    // The tags must be loaded before anything is compiled, as the compiler checks literal tag
    // names against them.
    library.LoadTagList(ParseTagList(u"Count Integer\nLevel Real[2]\n"));
    // Has to come before LoadModule, which finds the two modules by the names registered here.
    RegisterScriptModules();
    compiler = LoadModule(kScriptCompilerModule);
    run = LoadModule(kScriptRunModule);
    ASSERT_NE(compiler, nullptr);
    ASSERT_NE(run, nullptr);
    compile = compiler->GetEntryAs<ScriptCompileFn>("ScriptCompile");
    ASSERT_TRUE(engines.Bind(*run));
  }

  struct Compiled {
    bool ok = false;
    std::u16string text;
    std::int32_t code = 0;
    std::u16string error;
    std::int32_t line = 0;
  };
  Compiled Compile(std::u16string_view source, bool global, bool top, const char16_t* language = u"VBScript") {
    Compiled result;
    char16_t* text = nullptr;
    // Deliberately small, so that a long message shows how the text is cut.
    char16_t error[64] = {};
    // A string_view need not end in a terminator, while the export takes a plain pointer.
    const std::u16string copy(source);
    result.ok = compile(nullptr, language, copy.c_str(), &text, nullptr, global ? 1 : 0, top ? 1 : 0, &result.code,
                        error, 64, &result.line, nullptr, 0, nullptr) != 0;
    if (text != nullptr) result.text = text;
    // The compiled text was allocated with malloc, so free releases it; after a failure the
    // pointer is null and free does nothing.
    std::free(text);
    result.error = error;
    return result;
  }

  static void Callback(void* context, EXCEPINFO* info, void* /*unused*/, std::int32_t line) {
    static_cast<std::vector<ReportedError>*>(context)->push_back(
        {info->wCode, std::u16string(BstrView(info->bstrDescription)), line});
  }

  CoreLibrary library;
  std::unique_ptr<LoadedModule> compiler;
  std::unique_ptr<LoadedModule> run;
  ScriptCompileFn* compile = nullptr;
  ScriptRunFunctions engines;
};

TEST_F(ScriptEngineTest, CompileKeepsEveryLineAndReportsErrorsWithTheirLines) {
  // Mixes CR LF with a lone CR; each must come back as a single line feed.
  const Compiled good = Compile(u"Dim a\r\na = 1\rTags(\"Level[1]\") = a\r\n", true, true);
  ASSERT_TRUE(good.ok) << Utf16ToUtf8(good.error);
  EXPECT_EQ(good.text, u"Dim a\na = 1\nTags(\"Level[1]\") = a\n");

  struct Case {
    const char* what;
    std::u16string_view source;
    bool global;
    bool top;
    int code;
    std::int32_t line;
  };
  const Case cases[] = {
      {"syntax", u"Dim a\n\nIf a Then\n", false, false, 1001, 4},
      {"undeclared name in the global procedures", u"Dim a\nSub S()\n  b = a\nEnd Sub", true, true, 1002, 3},
      {"unknown tag", u"Dim a\na = 1\nTags(\"Nothing[1]\") = a", false, false, 1003, 3},
      {"a Sub in a task script", u"Sub Inner()\nEnd Sub", false, false, 1001, 1},
      {"outside the language", u"ReDim a(3)", false, true, 1005, 1},
  };
  for (const Case& c : cases) {
    const Compiled result = Compile(c.source, c.global, c.top);
    EXPECT_FALSE(result.ok) << c.what;
    EXPECT_TRUE(result.text.empty()) << c.what;
    EXPECT_EQ(result.code, c.code) << c.what << ": " << Utf16ToUtf8(result.error);
    EXPECT_EQ(result.line, c.line) << c.what;
    EXPECT_FALSE(result.error.empty()) << c.what;
  }
  // Outside the global procedures a name may be declared there: it is resolved when it runs.
  EXPECT_TRUE(Compile(u"b = a + 1", false, false).ok);
  // The source is never parsed here: the language is refused first, with its own code.
  EXPECT_EQ(Compile(u"x = 1", false, true, u"JScript").code, 1007);
  // The error text is cut to the buffer with its terminator.
  EXPECT_EQ(Compile(u"Dim " + std::u16string(100, u'a') + u"\nDim " + std::u16string(100, u'a'), true, true).error.size(), 63u);
}

TEST_F(ScriptEngineTest, EngineRunsTheTopLevelOnceAndProceduresByIdAndReportsErrors) {
  const std::u16string source =
      u"Option Explicit\nDim runs\nruns = runs + 1\nTags(\"Count\") = runs\n"
      u"Function Twice()\n  Twice = Tags(\"Count\") * 2\nEnd Function\n"
      u"Sub Fails()\n  Dim x\n  x = 1 / 0\nEnd Sub\n";
  const ScriptEngineHandle engine = engines.create(u"VBScript", source.c_str(), nullptr, nullptr);
  ASSERT_NE(engine, 0u);
  std::vector<ReportedError> errors;
  engines.setCallback(engine, &errors, &Callback);
  EXPECT_EQ(engines.start(engine, 3, nullptr, nullptr), 1);
  EXPECT_EQ(engines.start(engine, 3, nullptr, nullptr), 1);  // the top level ran once
  TagAddressKey count;
  ASSERT_EQ(DBGetVar(count, u"Count"), 1);
  EXPECT_EQ(CVReadInt(count), 1);

  std::int32_t twice = 0;
  std::int32_t fails = 0;
  // Written in lower case on purpose: procedure names are found whatever their case.
  ASSERT_EQ(engines.addCode(engine, u"twice", &twice), 1);
  ASSERT_EQ(engines.addCode(engine, u"Fails", &fails), 1);
  // An arbitrary value that shows a failed lookup leaves the output untouched.
  std::int32_t missing = 77;
  EXPECT_EQ(engines.addCode(engine, u"Script0001", &missing), 0);
  EXPECT_EQ(missing, 77);
  EXPECT_EQ(twice, 1);
  EXPECT_EQ(fails, 2);

  VARIANT result;
  VariantInit(&result);
  EXPECT_EQ(engines.execute(engine, twice, nullptr, nullptr, &result), 1);
  EXPECT_EQ(result.vt, VT_I4);
  // The top level wrote 1 to Count and Twice doubles it.
  EXPECT_EQ(result.lVal, 2);
  VariantClear(&result);
  EXPECT_EQ(engines.execute(engine, 0, nullptr, nullptr, &result), 0);  // id 0 runs nothing
  EXPECT_EQ(engines.execute(engine, fails, nullptr, nullptr, &result), 0);
  // Only Fails reported something; executing id 0 failed silently.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 2001);
  EXPECT_EQ(errors[0].description, u"Division by zero");
  EXPECT_EQ(errors[0].line, 10);

  engines.destroy(engine);
  // A destroyed handle names nothing, also after a new engine takes its place.
  const ScriptEngineHandle next = engines.create(u"VBScript", u"Sub A()\nEnd Sub", nullptr, nullptr);
  // The new engine reuses the emptied slot, but its generation has gone from 1 to 2, so the
  // handles differ.
  EXPECT_NE(next, engine);
  EXPECT_EQ(engines.start(engine, 3, nullptr, nullptr), 0);
  EXPECT_EQ(engines.addCode(engine, u"A", &twice), 0);
  EXPECT_EQ(engines.execute(engine, 1, nullptr, nullptr, &result), 0);
  // Destroying the old handle again must not touch the engine now in that slot, which the start
  // below confirms.
  engines.destroy(engine);
  EXPECT_EQ(engines.start(next, 3, nullptr, nullptr), 1);
  engines.destroy(next);
}

TEST_F(ScriptEngineTest, RefusedSourcesGiveNoEngineAndTheProjectSettingBoundsEveryRun) {
  EXPECT_EQ(engines.create(u"VBScript", u"If Then", nullptr, nullptr), 0u);
  EXPECT_EQ(engines.create(u"Other", u"x = 1", nullptr, nullptr), 0u);
  EXPECT_EQ(engines.create(u"VBScript", nullptr, nullptr, nullptr), 0u);

  // Set before the engine is created, because the limit is read only then.
  ASSERT_NE(APSetStr(u"Script", u"MaxStatements", u"50"), 0);
  const ScriptEngineHandle engine =
      engines.create(u"VBScript", u"Sub Short()\n  Dim i\n  For i = 1 To 40\n  Next\nEnd Sub\nSub Long()\n  Dim i\n  For i = 1 To 60\n  Next\nEnd Sub",
             nullptr, nullptr);
  ASSERT_NE(engine, 0u);
  std::vector<ReportedError> errors;
  engines.setCallback(engine, &errors, &Callback);
  ASSERT_EQ(engines.start(engine, -1, nullptr, nullptr), 1);
  EXPECT_EQ(engines.execute(engine, 1, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(engines.execute(engine, 2, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 2006);
  EXPECT_EQ(errors[0].line, 8);
  engines.destroy(engine);
}

TEST_F(ScriptEngineTest, TheProjectSettingsBoundTheTimeAndMemoryOfEveryRun) {
  // Each limit alone: a loaded machine must not meet the time limit before the memory limit.
  struct Case {
    const char16_t* what;
    int run;  // the sub's number
    const char16_t* milliseconds;
    const char16_t* megabytes;
    int code;
    int line;
  };
  for (const Case& c : {Case{u"Spin", 1, u"200", u"64", 2011, 2}, Case{u"Grow", 2, u"600000", u"1", 2012, 8}}) {
    SCOPED_TRACE(Utf16ToUtf8(c.what));
    // Raised so far that the statement limit does not end the run first; the value still fits a
    // 32-bit int.
    ASSERT_NE(APSetStr(u"Script", u"MaxStatements", u"2000000000"), 0);
    ASSERT_NE(APSetStr(u"Script", u"MaxRunMilliseconds", c.milliseconds), 0);
    ASSERT_NE(APSetStr(u"Script", u"MaxMemoryMegabytes", c.megabytes), 0);
    const ScriptEngineHandle engine = engines.create(
        u"VBScript",
        u"Sub Spin()\n  Do\n  Loop\nEnd Sub\nSub Grow()\n  Dim a(10000), i\n  For i = 0 To 10000\n    a(i) = \"text \" & i\n  Next\nEnd Sub",
        nullptr, nullptr);
    ASSERT_NE(engine, 0u);
    std::vector<ReportedError> errors;
    engines.setCallback(engine, &errors, &Callback);
    ASSERT_EQ(engines.start(engine, -1, nullptr, nullptr), 1);
    EXPECT_EQ(engines.execute(engine, c.run, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, c.code);
    EXPECT_EQ(errors[0].line, c.line);
    engines.destroy(engine);
  }
}

// A stop from another thread while a run loops: the run ends, and neither it nor a later run
// reaches the callback's context.
using ScriptEngineConcurrencyTest = ScriptEngineTest;

TEST_F(ScriptEngineConcurrencyTest, AStopEndsTheRunningLoopAndClearsTheCallback) {
  ASSERT_NE(APSetStr(u"Script", u"MaxStatements", u"2000000000"), 0);
  const ScriptEngineHandle engine = engines.create(
      u"VBScript", u"Sub Spin()\n  Tags(\"Count\") = 1\n  Do\n  Loop\nEnd Sub\nSub Fails()\n  Dim x\n  x = 1 / 0\nEnd Sub",
      nullptr, nullptr);
  ASSERT_NE(engine, 0u);
  // Kept on the heap so that it can be freed while the runner thread may still be working; a late
  // callback would then write to freed memory.
  auto errors = std::make_unique<std::vector<ReportedError>>();
  engines.setCallback(engine, errors.get(), &Callback);
  ASSERT_EQ(engines.start(engine, -1, nullptr, nullptr), 1);
  TagAddressKey count;
  ASSERT_EQ(DBGetVar(count, u"Count"), 1);
  // Starts at -1, which tells a run that never happened from one that answered 0.
  std::atomic<std::int32_t> spun{-1};
  std::atomic<std::int32_t> failed{-1};
  // Spin sets Count to 1 before it loops, and the main thread waits for that value, so the stop
  // arrives during the run. Fails would normally report a division by zero, but after the stop it
  // must end without reaching the callback.
  std::thread runner([&] {
    spun = engines.execute(engine, 1, nullptr, nullptr, nullptr);
    failed = engines.execute(engine, 2, nullptr, nullptr, nullptr);
  });
  while (CVReadInt(count) != 1) std::this_thread::yield();
  engines.stop(engine);
  errors.reset();  // what the context named is gone
  // Joined before the engine is destroyed, because a running execute uses the engine without
  // holding the table lock.
  runner.join();
  EXPECT_EQ(spun.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  engines.destroy(engine);
}

}  // namespace
}  // namespace zorvik
