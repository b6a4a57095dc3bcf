// The interpreter's tests: a tags database, and a program run to the value of its Function
// Result() or to its error.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/tag_list.h"
#include "platform/script/script_interpreter.h"
#include "util/wide_text.h"

namespace zorvik {

inline constexpr std::u16string_view kScriptTestTagList =
    u"class Pump \"A pump\"\n"
    u"Pump.Speed Real\n"
    u"Pump.Running Boolean\n"
    u"Tank Real[4]\n"
    u"Pumps Pump[2]\n"
    u"Count Integer\n"
    u"Label String\n";

struct ErrorCase {
  const char* what;
  std::u16string program;
  ScriptErrorCode code;
  int line;
};

class ScriptInterpreterTest : public testing::Test {
 protected:
  ScriptInterpreterTest() { library.LoadTagList(ParseTagList(kScriptTestTagList)); }

  // The value of Function Result() of a program, as text; the error's code and line when the
  // program is refused or the call fails.
  std::u16string Result(std::u16string_view program) {
    ScriptError error;
    std::unique_ptr<ScriptInterpreter> interpreter =
        ScriptInterpreter::Create(program, ScriptUnit::Program, false, error);
    if (interpreter == nullptr) return FormatWide(u"refused %d line %d: %s", static_cast<int>(error.code), error.line, error.description);
    std::vector<ScriptError> errors;
    interpreter->SetErrorHandler([&errors](const ScriptError& failure) { errors.push_back(failure); });
    interpreter->SetStatementLimit(100000);
    interpreter->RunTopLevel(kWriter);
    ScriptValue value;
    const std::int32_t id = interpreter->FindProcedure(u"Result");
    if (errors.empty() && id != 0) interpreter->Call(id, value);
    if (!errors.empty())
      return FormatWide(u"error %d line %d: %s", static_cast<int>(errors[0].code), errors[0].line, errors[0].description);
    return ToText(value);
  }
  // Each program ends in its error: `outcome` "error" for a run, "refused" for a source.
  template <std::size_t N>
  void ExpectErrors(const ErrorCase (&cases)[N], std::u16string_view outcome) {
    for (const ErrorCase& c : cases) {
      const std::u16string expected =
          FormatWide(u"%s %d line %d", outcome, static_cast<int>(c.code), c.line);
      const std::u16string result = Result(c.program);
      EXPECT_EQ(Utf16ToUtf8(result.substr(0, expected.size())), Utf16ToUtf8(expected))
          << c.what << ": " << Utf16ToUtf8(result);
    }
  }
  static std::u16string Function(std::u16string_view body) {
    return u"Function Result()\n" + std::u16string(body) + u"\nEnd Function\n";
  }
  static TagAddressKey Key(std::u16string_view name) {
    TagAddressKey key;
    EXPECT_EQ(DBGetVar(key, name), 1) << Utf16ToUtf8(name);
    return key;
  }

  static constexpr int kWriter = 9;
  CoreLibrary library;
};

struct LanguageCase {
  const char* what;
  std::u16string_view body;
  std::u16string_view expected;
};


}  // namespace zorvik
