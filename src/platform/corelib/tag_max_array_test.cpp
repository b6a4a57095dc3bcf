// The calls the recipe task adds: the largest array of the tags database, and the indirection
// mark of a name written "@Name".
#include <gtest/gtest.h>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_tags.h"

namespace zorvik {
namespace {

TEST(CoreLibraryArraysAndIndirection, MaxArrayIsTheLargestArraySize) {
  // With nothing but the built-in tags the answer is 0, so none of them is an array. The second
  // library is created while this one still exists, and the call must then answer for the second.
  CoreLibrary builtIn;
  EXPECT_EQ(CVGetMaxArray(), 0);
  CoreLibrary library;
  library.LoadTagList(ParseTagList(u"class M\nM.A Integer\nTank Real[5]\nPumps M[12]\nHolder String\n"));
  EXPECT_EQ(CVGetMaxArray(), 12);
}

// The mark is one bit in `field`, so the marked and plain keys address the same element: text
// written through one is read through the other, and the name given back has no `@`.
TEST(CoreLibraryArraysAndIndirection, AtSignMarksTheKeyAndTakesNoPartInAddressing) {
  CoreLibrary library;
  library.LoadTagList(ParseTagList(u"Tank Real[5]\nHolder String[2]\n"));
  TagAddressKey plain, marked;
  ASSERT_EQ(DBGetVar(plain, u"Holder[2]"), 1);
  ASSERT_EQ(DBGetVar(marked, u" @Holder[2]"), 1);
  EXPECT_EQ(plain.field & kIndirectMark, 0);
  EXPECT_EQ(marked.field, kIndirectMark);
  EXPECT_EQ(marked.tag, plain.tag);
  EXPECT_EQ(marked.index, plain.index);
  ASSERT_EQ(CVWriteString(marked, u"Tank[3]", -1), 1);
  char16_t text[32] = {};
  ASSERT_EQ(CVReadString(plain, text, 32), 1);
  EXPECT_EQ(std::u16string(text), u"Tank[3]");
  ASSERT_EQ(DBGetVarName(marked, text, 32), 1);
  EXPECT_EQ(std::u16string(text), u"Holder[2]");
  // A mark with no name, with an unknown name, or given twice resolves to nothing.
  for (const char16_t* name : {u"@", u"@Nope", u"@@Holder"}) EXPECT_EQ(DBGetVar(marked, name), 0);
}

}  // namespace
}  // namespace zorvik
