#include "core/command_line.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "util/wide_text.h"

namespace zorvik {
namespace {

struct SplitCase {
  std::u16string_view commandLine;
  std::vector<std::u16string> arguments;
};

const SplitCase kSplitCases[] = {
    // A pair of quotes holds blanks together.
    {u"a \"b c\" d", {u"a", u"b c", u"d"}},
    {u"prog /start:DRIVER", {u"prog", u"/start:DRIVER"}},
    // Backslashes before a quote: 2n+1 give n and a literal quote, 2n give n and a quote mark.
    {u"prog a\\\"b", {u"prog", u"a\"b"}},
    {u"prog a\\\\\\\"b", {u"prog", u"a\\\"b"}},
    {u"prog a\\\\\"b c\"", {u"prog", u"a\\b c"}},
    {u"prog a\\\\b c\\", {u"prog", u"a\\\\b", u"c\\"}},
    // Two quotes inside a quoted part: one literal quote, and the quoted part ends.
    {u"prog \"a\"\"b\"", {u"prog", u"a\"b"}},
    {u"prog \"a b\"\"c d\"", {u"prog", u"a b\"c", u"d"}},
    // The program: up to the next quote when quoted, backslashes and all; else to a blank.
    {u"\"C:\\Program Files\\zorvik.exe\" /start:OPCCLIENT",
     {u"C:\\Program Files\\zorvik.exe", u"/start:OPCCLIENT"}},
    {u"\"C:\\dir\\\"x y", {u"C:\\dir\\", u"x", u"y"}},
    {u"pr\"og a", {u"pr\"og", u"a"}},
    // Blanks and tabs separate; an empty quoted argument still counts; an open quote runs on.
    {u"prog\ta \t b  ", {u"prog", u"a", u"b"}},
    {u"prog \"\"", {u"prog", u""}},
    {u"prog \"a b", {u"prog", u"a b"}},
    {u"prog", {u"prog"}},
    {u" a", {u"", u"a"}},
};

TEST(SplitCommandLine, QuotingRules) {
  for (const SplitCase& test : kSplitCases)
    EXPECT_EQ(SplitCommandLine(test.commandLine), test.arguments)
        << Utf16ToUtf8(test.commandLine);
}

TEST(SplitCommandLine, EmptyLineGivesTheProgramPath) {
  const std::vector<std::u16string> arguments = SplitCommandLine(u"");
  ASSERT_EQ(arguments.size(), 1u);
  EXPECT_EQ(std::filesystem::path(Utf16ToUtf8(arguments[0])),
            std::filesystem::read_symlink("/proc/self/exe"));
}

}  // namespace
}  // namespace zorvik
