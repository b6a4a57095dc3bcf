/*
 * Checks IsPathInside against a table of written paths; none of them has to exist, because only
 * text is compared.
 */
#include "platform/win/confined_path.h"

#include <gtest/gtest.h>

#include "util/wide_text.h"

namespace zorvik {
namespace {

// The refused cases climb out with "..", share only a prefix with the folder, are relative, or
// have an empty folder.
TEST(ConfinedPath, InsideIsJudgedOnTheNormalForm) {
  struct Case {
    std::u16string_view path;
    std::u16string_view folder;
    bool inside;
  } const cases[] = {
      {u"/p/Config/RECIPE1.RCP", u"/p/Config/", true},
      {u"/p/Config/dir.old\\RECIPE.RCP", u"/p/Config", true},
      {u"/p/Config", u"/p/Config/", true},
      {u"/p/Config/../secret", u"/p/Config/", false},
      {u"/p/Config\\..\\..\\etc\\passwd", u"/p/Config/", false},
      {u"/p/Configuration/x", u"/p/Config/", false},
      {u"/p/./Config//x/./y", u"/p/Config", true},
      {u"relative/x", u"/p/", false},
      {u"/p/x", u"", false},
      {u"/anything", u"/", true},
  };
  // The message names both paths, since every case fails at this same line.
  for (const Case& test : cases)
    EXPECT_EQ(IsPathInside(test.path, test.folder), test.inside)
        << Utf16ToUtf8(test.path) << " in " << Utf16ToUtf8(test.folder);
}

}  // namespace
}  // namespace zorvik
