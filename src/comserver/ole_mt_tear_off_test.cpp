/*
 * Exercises IOleMT the way a client does, through the family_ pointer of the fixture, and compares
 * some answers with the core functions called directly. The fixture's Compile makes blocks through
 * the interface, which the tests then run or list. Other tests compile in place, or call the core
 * MTCompile directly to get a block that the interface must refuse. Out variables mostly start
 * from values the call should not return, so a slot that writes nothing is noticed. Writes to the
 * last character of a block check its size when the tests run under ASan.
 */
#include "comserver/ole_mt_tear_off.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "comserver/ole_family_test_support.h"
#include "platform/expr/expression_catalog.h"
#include "platform/expr/expression_engine.h"

namespace zorvik {
namespace {

using std::int32_t;

class OleMTTest : public OleFamilyTest<IOleMT> {
 protected:
  // Compiles through the interface into `code`; the compile result.
  int32_t Compile(const char16_t* text, std::vector<std::uint8_t>& code) {
    // Starts from 512 zero bytes, so a second call on the same vector leaves nothing of the
    // earlier block.
    code.assign(512, 0);
    int32_t position = -1;
    int32_t result = -1;
    char16_t* errorText = nullptr;
    // The 99 lands in a parameter that the slot ignores.
    EXPECT_EQ(family_->MTCompile(text, code.data(), static_cast<int32_t>(code.size()), 0, &position, 99, &errorText,
                                 &result),
              kSOk);
    // The text is dropped here, so a caller sees nothing but the compile result.
    CoTaskMemFree(errorText);
    return result;
  }
  // Counts the closing tabs of a list, which gives the number of its places, empty ones included.
  static int Count(std::u16string_view text, char16_t c) { return static_cast<int>(std::count(text.begin(), text.end(), c)); }
};

TEST_F(OleMTTest, TheSlotsKeepTheirPlaceInTheInterface) {
  // Slots 0 to 2 belong to IUnknown, so the first method of the family must follow Release
  // directly and has the number 3.
  const std::ptrdiff_t first = VirtualSlotOf(&IOleMT::MTIsKeyword);
  EXPECT_EQ(first, VirtualSlotOf(&IUnknown::Release) + 1);
  const std::pair<int, std::ptrdiff_t> slots[] = {
      {3, first},
      {6, VirtualSlotOf(&IOleMT::MTCompile)},
      {10, VirtualSlotOf(&IOleMT::MTExecute)},
      {13, VirtualSlotOf(&IOleMT::MTGetFunction)},
      {16, VirtualSlotOf(&IOleMT::Reserved16)},
      {19, VirtualSlotOf(&IOleMT::Reserved19)},
      {21, VirtualSlotOf(&IOleMT::MTExecuteVantorFunction)},
      {25, VirtualSlotOf(&IOleMT::MTCompile2)},
      {27, VirtualSlotOf(&IOleMT::MTListVarsExt)},
  };
  // Adding 3 turns a distance into a slot number: MTCompile is the fourth method, at distance 3,
  // and so has slot 6. An inserted or removed method shifts the numbers of those behind it.
  for (const auto& [number, at] : slots) EXPECT_EQ(at - first + 3, number);
}

TEST_F(OleMTTest, ForwardingAndFixedSlotsAnswerTheirResults) {
  IOleMT* mt = family_;
  int32_t code = -1;
  // The number that starts a name is the slot, and the last member is the expected result.
  const ForwardedCase cases[] = {
      {"3 MTIsKeyword", [mt](auto* r) { return mt->MTIsKeyword(u"and", r); }, 1},
      {"3 MTIsKeyword, no keyword", [mt](auto* r) { return mt->MTIsKeyword(u"Level", r); }, 0},
      {"4 MTIsOperatorName", [mt, &code](auto* r) { return mt->MTIsOperatorName(u"+", &code, r); }, 1},
      {"5 MTIsFunctionName", [mt, &code](auto* r) { return mt->MTIsFunctionName(u"abs", &code, r); }, 1},
      {"12 MTGetFunctionCount", [mt](auto* r) { return mt->MTGetFunctionCount(r); }, MTGetFunctionCount()},
      {"14 MTIsFunctionEnabledForCE", [mt](auto* r) { return mt->MTIsFunctionEnabledForCE(u"Sqrt", r); }, 1},
      {"15 MTIsODBCFunction", [mt](auto* r) { return mt->MTIsODBCFunction(u"Sqrt", r); }, 0},
      {"24 MTIsFunctionEnabledHere", [mt](auto* r) { return mt->MTIsFunctionEnabledHere(u"nothing", 1, r); }, 0},
      {"17", [mt](auto* r) { return mt->Reserved17(r); }, 0},
      {"19", [mt](auto* r) { return mt->Reserved19(5, r); }, -1},
  };
  ExpectForwarded(cases);
  // The slots with a text block that nothing fills.
  for (int slot : {16, 18, 20}) {
    SCOPED_TRACE(slot);
    char16_t* text = nullptr;
    int32_t value = -1;
    // Slot 20 gets a size of -3, which must still produce an empty, terminated text.
    const HRESULT answer = slot == 16   ? mt->Reserved16(1, 2, 3, 4, 5, 6, &text, u"a\tb\t", 2, &value)
                           : slot == 18 ? mt->Reserved18(1, &text, 30, 4, &value)
                                        : mt->Reserved20(1, &text, -3, &value);
    ASSERT_EQ(answer, kSOk);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(Take(text), u"");
  }
}

TEST_F(OleMTTest, CompiledExpressionsRunThroughTheInterface) {
  std::vector<std::uint8_t> code;
  // Count reads as 0 in this fixture, so the sum is 1.5 and its type Real.
  ASSERT_EQ(Compile(u"Count + 1.5", code), 0);
  OleMathValue value;
  value.Type = 3;  // a text the client left in its record does not reach the run
  std::copy_n(u"junk", 5, value.TextValue);
  value.Tag = Ref(u"Text");
  ASSERT_EQ(family_->MTExecute(code.data(), 0, &value, -1), kSOk);
  EXPECT_EQ(value.Type, static_cast<int32_t>(TagType::Real));
  EXPECT_DOUBLE_EQ(value.RealValue, 1.5);
  EXPECT_EQ(value.Tag.TagNumber, 0) << "the result names no tag";

  int32_t integer = 0;
  double real = 0;
  ASSERT_EQ(family_->MTGetInteger(&value, &integer), kSOk);
  // The fraction of 1.5 is dropped on the way to an integer.
  EXPECT_EQ(integer, 1);
  ASSERT_EQ(family_->MTGetReal(&value, &real), kSOk);
  EXPECT_DOUBLE_EQ(real, 1.5);
  char16_t* text = nullptr;
  ASSERT_EQ(family_->MTGetString(&text, &value), kSOk);
  EXPECT_EQ(Take(text), u"1.5");

  ASSERT_EQ(Compile(u"Level * 2", code), 0);
  // Runs with group 3, row 4 and a context, on the record that still holds the previous result.
  ASSERT_EQ(family_->MTExecuteArgs(code.data(), 0, &value, 3, 4, -1, u"client"), kSOk);
  EXPECT_EQ(value.Type, static_cast<int32_t>(TagType::Real));
  // A missing record is an error even though the block itself could run.
  EXPECT_EQ(family_->MTExecute(code.data(), 0, nullptr, -1), kEPointer);
}

TEST_F(OleMTTest, OnlyBlocksThisProcessCompiledRun) {
  // A block of the right form that this process never compiled: the first is made here.
  std::vector<std::uint8_t> foreign(256);
  // The core function is called directly and so bypasses RememberOwnCode. The block is well
  // formed, which shows that form alone does not let it run.
  ASSERT_EQ(MTCompile(u"7 * 6 + 1000001", foreign.data(), 256), 0);
  OleMathValue value;
  // Run takes the quality over from the record, so this 192 must vanish when the cleared value
  // replaces it.
  value.Quality = 192;
  std::vector<std::uint8_t> garbage = {4, 0, 1, 2, 3, 4, 5, 6};
  const std::uint8_t* const blocks[] = {foreign.data(), garbage.data(), nullptr};
  for (const std::uint8_t* bytes : blocks) {
    // Set anew in each round, because the round before has cleared them and the checks would
    // otherwise pass on old zeros.
    value.Type = 1;
    value.IntValue = 99;
    // A refused block, null included, is no failed call, so the record and the log are the places
    // to look.
    ASSERT_EQ(family_->MTExecute(bytes, 0, &value, -1), kSOk);
    EXPECT_EQ(value.Type, 0) << "the cleared value";
    EXPECT_EQ(value.IntValue, 0);
    EXPECT_EQ(value.Quality, 0);
  }
  EXPECT_TRUE(LogHas("did not compile"));
}

TEST_F(OleMTTest, CompileHandsOutAnEmptyTextBlockWhateverTheResult) {
  for (const char16_t* text : {u"1 + 2", u"1 +", u""}) {
    std::vector<std::uint8_t> code(64);
    char16_t* errorText = nullptr;
    int32_t position = -1;
    int32_t result = -1;
    ASSERT_EQ(family_->MTCompile(text, code.data(), 64, 0, &position, 0, &errorText, &result), kSOk);
    // The empty text compiles too, so "1 +" is the one faulty case here.
    EXPECT_EQ(result, std::u16string_view(text) == u"1 +" ? 1 : 0);
    // Index 1023 is the last character of the block, and the text before it must remain empty.
    errorText[1023] = u'x';  // 1024 characters of room (ASan checks)
    EXPECT_EQ(errorText[0], u'\0');
    CoTaskMemFree(errorText);
  }
  char16_t* errorText = nullptr;
  int32_t result = 0;
  // Null code with a size of 64 is refused before a text is allocated, so there is nothing to
  // free.
  EXPECT_EQ(family_->MTCompile(u"1", nullptr, 64, 0, nullptr, 0, &errorText, &result), kEPointer);
}

TEST_F(OleMTTest, CompileWithArgumentsTakesTabClosedEntriesAndMoreCountThanEntries) {
  struct Case {
    const char* name;
    const char16_t* text;
    const char16_t* arguments;
    // May differ from the number of entries in arguments, in both directions.
    int32_t count;
    int32_t result;
    // Just its being empty or not is compared, so "?" stands for some message of unspecified
    // wording.
    std::u16string error;
  };
  const Case cases[] = {
      {"fewer entries than count", u"Count + 1", u"a\tb\t", 5, 0, u""},
      {"no closing tab", u"Count", u"a\tb", 2, 0, u""},
      {"no list", u"Count", nullptr, 3, 0, u""},
      {"negative count", u"Count", u"a\t", -4, 0, u""},
      {"an error", u"(1", u"", 0, 1, u"?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> code(128);
    char16_t* errorText = nullptr;
    int32_t result = -1;
    ASSERT_EQ(family_->MTCompile2(c.text, code.data(), 128, 0, nullptr, 0, 0, &errorText, c.arguments, c.count, 0, 0,
                                  0, 0, &result),
              kSOk);
    EXPECT_EQ(result, c.result);
    // Index 4095 is the last character of the larger block that MTCompile2 hands out. Writing a
    // terminator there leaves a shorter message unchanged.
    errorText[4095] = u'\0';  // 4096 characters of room (ASan checks)
    EXPECT_EQ(std::u16string(errorText).empty(), c.error.empty());
    CoTaskMemFree(errorText);
    // Goes on to run the block, which shows that MTCompile2 records its code as MTCompile does.
    if (c.result == 0) {
      OleMathValue value;
      ASSERT_EQ(family_->MTExecute(code.data(), 0, &value, -1), kSOk);
      EXPECT_EQ(value.Type, static_cast<int32_t>(TagType::Integer)) << "the block compiled here runs";
    }
  }
  char16_t* errorText = nullptr;
  int32_t result = 0;
  // Null code is fine with size 0, so the refusal comes from the count, as 100000 is above
  // kMaxOleFunctionArguments.
  EXPECT_EQ(family_->MTCompile2(u"1", nullptr, 0, 0, nullptr, 0, 0, &errorText, u"", 100000, 0, 0, 0, 0, &result),
            kEInvalidArg);
}

TEST_F(OleMTTest, FunctionListPastTheCountGivesTabsZeroFlagsAndNothingFound) {
  const int32_t total = MTGetFunctionCount();
  // Filled with 7, so a flag of 0 afterwards has been written by the call.
  std::vector<int32_t> flags(4, 7);
  char16_t* names = nullptr;
  char16_t* descriptions = nullptr;
  int32_t found = -1;
  // Starts 10 past the end, so the 4 places are empty but still closed by a tab and flagged 0.
  ASSERT_EQ(family_->MTGetFunctionList(total + 10, 4, &names, 40, &descriptions, 80, flags.data(), &found), kSOk);
  EXPECT_EQ(Take(names), u"\t\t\t\t");
  EXPECT_EQ(Take(descriptions), u"\t\t\t\t");
  EXPECT_EQ(flags, std::vector<int32_t>(4, 0));
  EXPECT_EQ(found, 0);

  // Across the end: the listed ones, then tabs.
  ASSERT_EQ(family_->MTGetFunctionList(total - 2, 3, &names, 3, &descriptions, 0, flags.data(), &found), kSOk);
  const std::u16string listed = Take(names);
  // Two functions remain from total - 2, yet the list has the 3 places asked for. Found, checked
  // below, tells them apart with 2.
  EXPECT_EQ(Count(listed, u'\t'), 3);
  EXPECT_EQ(listed.substr(0, listed.find(u'\t')).size(), 2u) << "a name is cut to size - 1 characters";
  // A description size of 0 leaves no room for text, so the tabs alone remain.
  EXPECT_EQ(Take(descriptions), u"\t\t\t");
  EXPECT_EQ(found, 2);
  // The flag is asked of the name as the buffer holds it, cut.
  const std::u16string cut = listed.substr(0, listed.find(u'\t'));
  EXPECT_EQ(flags[0], MTIsFunctionEnabledForCE(cut.c_str()));
  EXPECT_EQ(flags[2], 0);

  EXPECT_EQ(family_->MTGetFunctionList(0, 2, &names, 40, &descriptions, 80, nullptr, &found), kEPointer);
  EXPECT_EQ(family_->MTGetFunctionList(0, kMaxOleListEntries + 1, &names, 40, &descriptions, 80, flags.data(), &found),
            kEInvalidArg);
  // A count of -3 counts as 0, which is why null flags pass here but fail with a count of 2 above.
  ASSERT_EQ(family_->MTGetFunctionList(0, -3, &names, -1, &descriptions, -1, nullptr, &found), kSOk);
  EXPECT_EQ(Take(names), u"");
  EXPECT_EQ(Take(descriptions), u"");
}

TEST_F(OleMTTest, EnabledFunctionListStopsAtTheWantedNumber) {
  ASSERT_GT(MTGetFunctionCount(), 5);
  // Longer than the 3 functions wanted, so that writing past them would show.
  std::vector<int32_t> flags(6, 7);
  char16_t* names = nullptr;
  char16_t* descriptions = nullptr;
  int32_t found = -1;
  ASSERT_EQ(family_->MTGetEnabledFunctionList(0, 3, &names, 64, &descriptions, 200, flags.data(), &found, 1), kSOk);
  const std::u16string listed = Take(names);
  EXPECT_EQ(Count(listed, u'\t'), 3);
  EXPECT_EQ(Count(Take(descriptions), u'\t'), 3);
  EXPECT_EQ(found, 3);
  EXPECT_EQ(flags, (std::vector<int32_t>{1, 1, 1, 7, 7, 7})) << "exactly three flags written";
  char16_t name[64] = {};
  char16_t description[8] = {};
  // The first listed name must equal function 0 of the catalog, which holds because that function
  // is enabled in context 1.
  ASSERT_NE(MTGetFunction(0, name, 64, description, 8), 0);
  EXPECT_EQ(listed.substr(0, listed.find(u'\t')), name);

  // Asking for none still hands out two texts, both empty.
  ASSERT_EQ(family_->MTGetEnabledFunctionList(0, 0, &names, 64, &descriptions, 200, flags.data(), &found, 1), kSOk);
  EXPECT_EQ(Take(names), u"");
  EXPECT_EQ(Take(descriptions), u"");
  EXPECT_EQ(found, 0);
}

TEST_F(OleMTTest, GetFunctionHandsOutBlocksOfTheAskedSizes) {
  char16_t* name = nullptr;
  char16_t* description = nullptr;
  int32_t result = -1;
  ASSERT_EQ(family_->MTGetFunction(0, &name, 2, &description, 100, &result), kSOk);
  EXPECT_EQ(result, 1);
  // A size of 2 counts the terminator, which leaves one character of the name.
  EXPECT_EQ(std::u16string(name).size(), 1u);
  // The block has 3 characters for a size of 2, so index 2 is its last.
  name[2] = u'\0';  // name size + 1 characters
  CoTaskMemFree(name);
  CoTaskMemFree(description);
  // An index past the catalog gives kSOk with result 0, and both blocks are still handed out.
  ASSERT_EQ(family_->MTGetFunction(100000, &name, 10, &description, 10, &result), kSOk);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Take(name), u"");
  EXPECT_EQ(Take(description), u"");
}

TEST_F(OleMTTest, FunctionsRunOnTheClientsValues) {
  int32_t index = -1;
  // The index found by name is what MTExecuteVantorFunction takes as its function number.
  ASSERT_NE(MTIsFunctionName(u"Pow", &index), 0);
  OleMathValue arguments[2];
  arguments[0].Type = static_cast<int32_t>(TagType::Integer);
  arguments[0].IntValue = 2;
  arguments[1].Type = static_cast<int32_t>(TagType::Real);
  arguments[1].RealValue = 10;
  OleMathValue result;
  // Mixes an Integer 2 with a Real 10, and Pow gives 2 to the 10th, 1024.
  ASSERT_EQ(family_->MTExecuteVantorFunction(index, arguments, 2, &result, -1, 0, 0, 0), kSOk);
  EXPECT_EQ(MTGetReal([&] {
              MathValue core;
              MathValueFromOle(core, result);
              return core;
            }()),
            1024.0);
  EXPECT_EQ(family_->MTExecuteVantorFunction(index, nullptr, 2, &result, -1, 0, 0, 0), kEPointer);
  // The array has 2 elements, which is enough because the count is refused before an argument is
  // read.
  EXPECT_EQ(family_->MTExecuteVantorFunction(index, arguments, kMaxOleFunctionArguments + 1, &result, -1, 0, 0, 0),
            kEInvalidArg);
  // The count of -1 becomes 0, so null arguments are accepted and the function itself reports the
  // failure in the result's type.
  ASSERT_EQ(family_->MTExecuteVantorFunction(index, nullptr, -1, &result, -1, 0, 0, 0), kSOk);
  EXPECT_EQ(result.Type, -1) << "no arguments: the function fails";
}

TEST_F(OleMTTest, ListsOfAnExpressionHandOutWhatTheBlockReads) {
  std::vector<std::uint8_t> code;
  // Level occurs twice but is listed once, so the block reads 2 tags, with Level first.
  ASSERT_EQ(Compile(u"Level + Count * Level", code), 0);
  struct Case {
    const char* name;
    int32_t maximum;
    int32_t count;
  };
  // Columns are the maximum passed and the count expected. The -5 acts as 0, and 0x7fffffff is
  // capped before memory is reserved.
  const Case cases[] = {{"room for all", 10, 2}, {"room for one", 1, 1}, {"no room", -5, 0}, {"huge", 0x7fffffff, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t count = -1;
    int32_t result = -1;
    OleTagRef* refs = nullptr;
    ASSERT_EQ(family_->MTListVarsExt(code.data(), 0, &count, &refs, c.maximum, 0, &result), kSOk);
    // Too little room is no failure: the result stays 1 and the count shrinks to what fits.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(count, c.count);
    ASSERT_NE(refs, nullptr);
    if (c.count > 0) {
      EXPECT_EQ(refs[0].TagNumber, Ref(u"Level").TagNumber);
    }
    if (c.count > 1) {
      EXPECT_EQ(refs[1].TagNumber, Ref(u"Count").TagNumber);
    }
    // With no room this is refs[0], so the client can rely on a closing entry even in an empty
    // list.
    EXPECT_TRUE(AllZero(&refs[c.count])) << "count + 1 entries, the last cleared";
    CoTaskMemFree(refs);
  }
  // Starts at 5 so that the 0 expected below must come from the call.
  int32_t count = 5;
  int32_t result = -1;
  char16_t* list = nullptr;
  ASSERT_EQ(family_->MTListMneumonicsExt(code.data(), 0, &count, &list, 4, 0, &result), kSOk);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Take(list), u"");
  OleTagRef* refs = nullptr;
  EXPECT_EQ(family_->MTListVarsExt(code.data(), 0, nullptr, &refs, 4, 0, &result), kEPointer);
}

}  // namespace
}  // namespace zorvik
