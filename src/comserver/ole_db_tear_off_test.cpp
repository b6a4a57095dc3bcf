/*
 * Calls the IOleDB interface the way a client would and compares its answers with the core
 * library's own exports or with fixed values, over a small tag list that the fixture supplies. Out
 * values and references are filled with recognisable junk before many calls, so one that was not
 * written can be told from one that was. Tag numbers and references to compare with come from the
 * exports, while counts, sizes and neighbours rest on the order and ranges of that list. Two tests
 * also measure the live task memory, to pin the size of the blocks handed to the client.
 */
#include "comserver/ole_db_tear_off.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "comserver/ole_call.h"
#include "comserver/ole_family_test_support.h"
#include "platform/com/task_memory.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/tag_database_calls.h"

namespace zorvik {
namespace {

using std::int32_t;

// Put into an out value before a call; finding it afterwards shows that the slot wrote nothing.
// That works only while no expected answer is 77.
constexpr int32_t kUntouched = 77;

// The base hands over the interface pointer; this class adds the tag list and the helpers that
// build expected values straight from the core library.
class OleDBTest : public OleFamilyTest<IOleDB> {
 protected:
  // Order and sizes are both relied on. The information-list test expects Count right after Level
  // and Pumps as the last tag; Tank must take the size 6 but not 7, and Pumps the element 2 but
  // not 4. Motor is the one class, so it has the number 1.
  std::u16string TagListText() const override {
    return u"class Motor \"A pump motor\"\n"
           u"Motor.Speed Real \"Speed in rpm\"\n"
           u"Motor.Running Boolean\n"
           u"Level Real \"Tank level\"\n"
           u"Count Integer\n"
           u"Text String\n"
           u"Tank Real[5]\n"
           u"Pumps Motor[3]\n";
  }
  // Asks the export itself, so an expected number does not come from the interface under test.
  static int Number(std::u16string_view name) { return DBAddressTag(name, nullptr); }
  // Matches no tag of the list. A test that finds it unchanged knows that the slot left the
  // client's reference alone.
  static OleTagRef Junk() {
    OleTagRef ref;
    ref.TagNumber = 999;
    ref.ArrayIndex = -7;
    ref.Member = 5;
    return ref;
  }
  static OleTagRef Unpacked(const TagAddressKey& key) {
    OleTagRef ref;
    UnpackTagRef(ref, key);
    return ref;
  }
  // Compares the packed keys, so two references count as the same when they pack to the same key.
  static bool Same(const OleTagRef& a, const OleTagRef& b) { return OleKey(a) == OleKey(b); }

  // A second name for the base's pointer, not a copy, so it shows whatever the base holds at the
  // time a test reads it.
  IOleDB*& db_ = family_;
};

// Slot numbers as a client counts them (the three IUnknown slots first).
template <typename Method>
int SlotOf(Method method) {
  // Measured from Reserved3, which counts as 3: DBOpen lies one slot further, so 1 + 3 gives 4.
  // The number is right only if Reserved3 directly follows the IUnknown slots, which the next test
  // checks first.
  return static_cast<int>(VirtualSlotOf(method) - VirtualSlotOf(&IOleDB::Reserved3) + 3);
}

TEST_F(OleDBTest, TheSlotsKeepTheirPlaceInTheInterface) {
  EXPECT_EQ(VirtualSlotOf(&IOleDB::Reserved3), VirtualSlotOf(&IUnknown::Release) + 1);
  // COM clients call by slot position, so a method added or removed shifts those after it. With
  // samples spread from 4 to 134, one method too many between 36 and 42, for example, makes the
  // entries from 42 on fail.
  const std::pair<int, int> slots[] = {
      {4, SlotOf(&IOleDB::DBOpen)},
      {36, SlotOf(&IOleDB::DBVerifyTagSize)},
      {42, SlotOf(&IOleDB::DBSplitVar)},
      {67, SlotOf(&IOleDB::DBGetVar)},
      {83, SlotOf(&IOleDB::DBKZTGetTagName)},
      {96, SlotOf(&IOleDB::DBGetTagInfoList)},
      {100, SlotOf(&IOleDB::DBGetVarNameList)},
      {104, SlotOf(&IOleDB::DBGetVarExt)},
      {129, SlotOf(&IOleDB::DBSetVarUsed)},
      {134, SlotOf(&IOleDB::Reserved134)},
  };
  for (const auto& [number, at] : slots) EXPECT_EQ(at, number);
}

// Every slot without an export: its number, the code it answers and the value it writes.
TEST_F(OleDBTest, SlotsWithoutAnExportGiveTheirFixedAnswers) {
  // A local copy, so the lambdas can capture the pointer by value without capturing the test
  // object.
  IOleDB* db = db_;
  using OutOnly = HRESULT (IOleDB::*)(int32_t*);
  using OneIn = HRESULT (IOleDB::*)(int32_t, int32_t*);
  using TwoIn = HRESULT (IOleDB::*)(int32_t, int32_t, int32_t*);
  using ThreeIn = HRESULT (IOleDB::*)(int32_t, int32_t, int32_t, int32_t*);
  using NoneUsed = HRESULT (IOleDB::*)();
  // The slots differ in their inputs, so each is wrapped into a call that takes just the out
  // pointer; the loop at the end can then treat them alike.
  struct Case {
    int slot;
    std::function<HRESULT(int32_t*)> call;
    HRESULT code;
    int32_t value;  // kUntouched: writes nothing
  };
  std::vector<Case> cases;
  // The method pointer is copied into the lambda, because the calls run in the loop further down,
  // when these lists are gone.
  const auto outOnly = [&](std::initializer_list<std::pair<int, OutOnly>> list, int32_t value) {
    for (auto [slot, m] : list) cases.push_back({slot, [db, m](int32_t* v) { return (db->*m)(v); }, kSOk, value});
  };
  // The input 9 differs from the expected 0, so a slot that echoed its input into the out value
  // would fail.
  const auto oneIn = [&](std::initializer_list<std::pair<int, OneIn>> list) {
    for (auto [slot, m] : list) cases.push_back({slot, [db, m](int32_t* v) { return (db->*m)(9, v); }, kSOk, 0});
  };
  const auto twoIn = [&](std::initializer_list<std::pair<int, TwoIn>> list) {
    for (auto [slot, m] : list) cases.push_back({slot, [db, m](int32_t* v) { return (db->*m)(9, 9, v); }, kSOk, 0});
  };
  const auto threeIn = [&](std::initializer_list<std::pair<int, ThreeIn>> list) {
    for (auto [slot, m] : list)
      cases.push_back({slot, [db, m](int32_t* v) { return (db->*m)(9, 9, 9, v); }, kSOk, 0});
  };
  // These methods have no out pointer, so the wrapper ignores the one it is given and the value
  // must still be 77 afterwards.
  const auto noneUsed = [&](std::initializer_list<std::pair<int, NoneUsed>> list, HRESULT code) {
    for (auto [slot, m] : list) cases.push_back({slot, [db, m](int32_t*) { return (db->*m)(); }, code, kUntouched});
  };
  outOnly({{3, &IOleDB::Reserved3}}, 1);
  outOnly({{6, &IOleDB::Reserved6}, {23, &IOleDB::Reserved23}, {24, &IOleDB::Reserved24}, {62, &IOleDB::Reserved62},
           {110, &IOleDB::Reserved110}, {111, &IOleDB::Reserved111}},
          0);
  oneIn({{10, &IOleDB::Reserved10},   {11, &IOleDB::Reserved11},   {12, &IOleDB::Reserved12},
         {15, &IOleDB::Reserved15},   {16, &IOleDB::Reserved16},   {41, &IOleDB::Reserved41},
         {64, &IOleDB::Reserved64},   {74, &IOleDB::Reserved74},   {94, &IOleDB::Reserved94},
         {106, &IOleDB::Reserved106}, {107, &IOleDB::Reserved107}, {109, &IOleDB::Reserved109},
         {114, &IOleDB::Reserved114}, {117, &IOleDB::Reserved117}, {119, &IOleDB::Reserved119},
         {120, &IOleDB::Reserved120}, {121, &IOleDB::Reserved121}, {124, &IOleDB::Reserved124},
         {132, &IOleDB::Reserved132}});
  twoIn({{9, &IOleDB::Reserved9},     {13, &IOleDB::Reserved13},   {14, &IOleDB::Reserved14},
         {17, &IOleDB::Reserved17},   {18, &IOleDB::Reserved18},   {19, &IOleDB::Reserved19},
         {20, &IOleDB::Reserved20},   {25, &IOleDB::Reserved25},   {26, &IOleDB::Reserved26},
         {27, &IOleDB::Reserved27},   {28, &IOleDB::Reserved28},   {29, &IOleDB::Reserved29},
         {30, &IOleDB::Reserved30},   {31, &IOleDB::Reserved31},   {32, &IOleDB::Reserved32},
         {33, &IOleDB::Reserved33},   {34, &IOleDB::Reserved34},   {35, &IOleDB::Reserved35},
         {66, &IOleDB::Reserved66},   {108, &IOleDB::Reserved108}, {118, &IOleDB::Reserved118},
         {125, &IOleDB::Reserved125}, {126, &IOleDB::Reserved126}, {130, &IOleDB::Reserved130},
         {131, &IOleDB::Reserved131}, {133, &IOleDB::Reserved133}});
  threeIn({{21, &IOleDB::Reserved21},
           {22, &IOleDB::Reserved22},
           {37, &IOleDB::Reserved37},
           {39, &IOleDB::Reserved39},
           {43, &IOleDB::Reserved43}});
  // Slots 38, 40 and 44 take four, five and ten inputs, shapes that no other slot in the table
  // shares, so they are wrapped one by one.
  cases.push_back({38, [db](int32_t* v) { return db->Reserved38(9, 9, 9, 9, v); }, kSOk, 0});
  cases.push_back({40, [db](int32_t* v) { return db->Reserved40(9, 9, 9, 9, 9, v); }, kSOk, 0});
  cases.push_back({44, [db](int32_t* v) { return db->Reserved44(9, 9, 9, 9, 9, 9, 9, 9, 9, 9, v); }, kSOk, 0});
  noneUsed({{55, &IOleDB::Reserved55},   {56, &IOleDB::Reserved56},   {57, &IOleDB::Reserved57},
            {58, &IOleDB::Reserved58},   {59, &IOleDB::Reserved59},   {60, &IOleDB::Reserved60},
            {61, &IOleDB::Reserved61},   {65, &IOleDB::Reserved65},   {93, &IOleDB::Reserved93},
            {95, &IOleDB::Reserved95},   {101, &IOleDB::Reserved101}, {105, &IOleDB::Reserved105},
            {112, &IOleDB::Reserved112}, {115, &IOleDB::Reserved115}, {116, &IOleDB::Reserved116},
            {122, &IOleDB::Reserved122}, {123, &IOleDB::Reserved123}},
           kSOk);
  noneUsed({{113, &IOleDB::Reserved113}, {134, &IOleDB::Reserved134}}, kENotImpl);
  noneUsed({{127, &IOleDB::Reserved127}}, kEFail);
  // Both out values go to the same variable here; the check after the loop gives each its own.
  cases.push_back({128, [db](int32_t* v) { return db->Reserved128(9, v, v); }, kENotImpl, 0});
  // Slots 3 to 134 make 132, and the 51 that have an export leave 81 for this table. When a slot
  // gains or loses its export, this sum has to change together with the lists.
  EXPECT_EQ(cases.size(), 132u - 51u);

  // The slot numbers in the table are typed by hand and serve there as labels, so a few are
  // checked against the real positions.
  const std::vector<std::pair<int, int>> numbered = {
      {55, SlotOf(&IOleDB::Reserved55)}, {113, SlotOf(&IOleDB::Reserved113)}, {127, SlotOf(&IOleDB::Reserved127)},
      {128, SlotOf(&IOleDB::Reserved128)}, {133, SlotOf(&IOleDB::Reserved133)}};
  for (const auto& [number, at] : numbered) EXPECT_EQ(at, number);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    int32_t value = kUntouched;
    EXPECT_EQ(c.call(&value), c.code);
    EXPECT_EQ(value, c.value);
  }
  // Two variables, since the shared one above would read 0 even if a single out value had been
  // written.
  int32_t second = kUntouched;
  int32_t first = kUntouched;
  EXPECT_EQ(db_->Reserved128(9, &first, &second), kENotImpl);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
}

// Each slot's result is its export's result for the same input; a null result calls nothing.
TEST_F(OleDBTest, ForwardingSlotsAnswerWhatTheirExportAnswers) {
  IOleDB* db = db_;
  const OleTagRef level = Ref(u"Level");
  const int text = Number(u"Text");
  // Each row holds a call and the result it must hand out. The text "count" finds Count despite
  // its case, while "Tank[2]" gives 0, since it names an element and not a tag. Tank is declared
  // with 5, yet the size 6 is accepted and 7 is not, which fits elements 0 to 5.
  const ForwardedCase cases[] = {
      {"DBOpen", [db](auto* r) { return db->DBOpen(r); }, 1},
      {"DBGetNTag", [db](auto* r) { return db->DBGetNTag(u"count", 0, r); }, Number(u"Count")},
      {"DBGetNTag of an element", [db](auto* r) { return db->DBGetNTag(u"Tank[2]", 0, r); }, 0},
      {"DBBaseGetNTag", [db](auto* r) { return db->DBBaseGetNTag(u"Count", 0, r); }, 0},
      {"DBVerifyTagSize", [db](auto* r) { return db->DBVerifyTagSize(Number(u"Tank"), 6, r); }, 1},
      {"DBVerifyTagSize too big", [db](auto* r) { return db->DBVerifyTagSize(Number(u"Tank"), 7, r); }, 0},
      {"DBIsIndirect", [db, text](auto* r) { return db->DBIsIndirect(text, r); }, 1},
      {"DBLoadVersion", [db](auto* r) { return db->DBLoadVersion(r); }, DBVersion()},
      {"DBClassIsBase", [db](auto* r) { return db->DBClassIsBase(1, r); }, 0},
      {"DBClassIsInternal", [db](auto* r) { return db->DBClassIsInternal(1, r); }, 0},
      {"DBClassInsert", [db](auto* r) { return db->DBClassInsert(u"Valve", 2, r); }, 0},
      {"DBBaseClassInsert", [db](auto* r) { return db->DBBaseClassInsert(u"Valve", 2, r); }, 0},
      {"DBKZTEnabled", [db](auto* r) { return db->DBKZTEnabled(r); }, 0},
      {"DBKZTGetTotalCount", [db](auto* r) { return db->DBKZTGetTotalCount(r); }, 0},
      {"DBKZTIsTagNameFromKZT", [db](auto* r) { return db->DBKZTIsTagNameFromKZT(u"Level", r); }, 0},
      {"DBKZTIsVarFromKZT", [db, level](auto* r) { return db->DBKZTIsVarFromKZT(&level, r); }, 0},
      {"DBKZTRemoveItemByTagName", [db](auto* r) { return db->DBKZTRemoveItemByTagName(u"Level", u"S", 1, 1, r); }, 0},
      {"DBKZTRemoveItemByItemName",
       [db](auto* r) { return db->DBKZTRemoveItemByItemName(u"I", u"Level", u"S", 1, 1, r); }, 0},
      {"DBAddressTag", [db](auto* r) { return db->DBAddressTag(u"Level", nullptr, r); }, Number(u"Level")},
  };
  ExpectForwarded(cases);
  // This slot hands out a handle beside its result and so does not fit the table; when no item is
  // added, both are 0.
  int32_t handle = kUntouched;
  int32_t result = kUntouched;
  EXPECT_EQ(db_->DBKZTAddItem(u"Item", u"Level", u"Server", 1, 1, &handle, &result), kSOk);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(handle, 0);
  // These three slots have no result to hand out, so S_OK is all there is to check.
  EXPECT_EQ(db_->DBClose(0), kSOk);
  EXPECT_EQ(db_->DBClassSave(), kSOk);
  EXPECT_EQ(db_->DBClassDelete(1), kSOk);
  EXPECT_EQ(db_->DBClassGetMemberCount(1, nullptr), kEPointer);
  ASSERT_EQ(db_->DBOpen(&result), kSOk);
  EXPECT_EQ(result, 1) << "closing leaves the project's tags database open";
}

// Tag and class texts come in blocks of their own length; numbers through the client's pointers.
TEST_F(OleDBTest, TagsAndClassesAreReadByNumber) {
  const int pumps = Number(u"Pumps");
  const int tank = Number(u"Tank");
  int32_t result = 0;
  char16_t* text = nullptr;
  ASSERT_EQ(db_->DBGetTagName(pumps, &text, &result), kSOk);
  EXPECT_EQ(Take(text), u"Pumps");
  EXPECT_EQ(result, 1);
  ASSERT_EQ(db_->DBGetTagDesc(Number(u"Level"), &text, &result), kSOk);
  EXPECT_EQ(Take(text), u"Tank level");
  int32_t type = kUntouched;
  // Pumps is an array of a class: its type number is 4, and the text that goes with it is the name
  // of the class.
  ASSERT_EQ(db_->DBGetTagType(pumps, &type, &text, &result), kSOk);
  EXPECT_EQ(Take(text), u"Motor");
  EXPECT_EQ(type, 4);
  int32_t size = kUntouched;
  // The declared 5 comes back here, although DBVerifyTagSize accepts 6 for the same tag.
  ASSERT_EQ(db_->DBGetTagSize(tank, &size, &result), kSOk);
  EXPECT_EQ(size, 5);
  // A number without a tag still gives S_OK and a text block; the result 0 is what tells the
  // client that nothing was found.
  ASSERT_EQ(db_->DBGetTagName(30000, &text, &result), kSOk);
  EXPECT_EQ(Take(text), u"");
  EXPECT_EQ(result, 0);

  int32_t count = kUntouched;
  ASSERT_EQ(db_->DBClassGetCount(&count), kSOk);
  EXPECT_EQ(count, 1);
  int32_t motor = kUntouched;
  // Class names are found without regard to case. Classes and members both count from 1, so Motor
  // is class 1, Speed its member 1 and Running its member 2.
  ASSERT_EQ(db_->DBClassFindName(u"motor", &motor, &result), kSOk);
  EXPECT_EQ(motor, 1);
  ASSERT_EQ(db_->DBClassGetName(motor, &text), kSOk);
  EXPECT_EQ(Take(text), u"Motor");
  ASSERT_EQ(db_->DBClassGetMemberCount(motor, &count), kSOk);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(db_->DBClassGetMemberName(motor, 2, &text), kSOk);
  EXPECT_EQ(Take(text), u"Running");
  ASSERT_EQ(db_->DBClassGetMemberDescription(motor, 1, &text), kSOk);
  EXPECT_EQ(Take(text), u"Speed in rpm");
  ASSERT_EQ(db_->DBClassGetMemberType(motor, 2, &type), kSOk);
  EXPECT_EQ(type, static_cast<int32_t>(TagType::Boolean));
  // This slot has no result value, so for an unknown class number the empty text is the one sign
  // the client gets.
  ASSERT_EQ(db_->DBClassGetName(5, &text), kSOk);
  EXPECT_EQ(Take(text), u"");
}

// The two split slots hand out many of the same parts in a different order: DBSplitVar puts the
// index before the member, DBSplitVarExt after it. Index, field and indirect share one type, so
// the compiler does not notice when they are swapped.
TEST_F(OleDBTest, NamesSplitIntoTheirParts) {
  char16_t* tag = nullptr;
  char16_t* member = nullptr;
  char16_t* indexText = nullptr;
  char16_t* fieldText = nullptr;
  int32_t index = kUntouched;
  int32_t field = kUntouched;
  int32_t indirect = kUntouched;
  int32_t result = 0;
  ASSERT_EQ(db_->DBSplitVar(u"Pumps[2].Speed", &tag, &index, &member, &field, &indirect, &indexText, &fieldText,
                            &result),
            kSOk);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Take(tag), u"Pumps");
  EXPECT_EQ(Take(member), u"Speed");
  // The index comes twice, as the text "2" and as the number 2. A name without a field part gives
  // an empty field text and the field number 0.
  EXPECT_EQ(Take(indexText), u"2");
  EXPECT_EQ(Take(fieldText), u"");
  EXPECT_EQ(index, 2);
  EXPECT_EQ(field, 0);
  EXPECT_EQ(indirect, 0);

  char16_t* className = nullptr;
  char16_t* fullName = nullptr;
  // The lower-case input shows which texts are copied and which are looked up: the parts keep the
  // client's spelling, while the full name takes the database's, so pumps[1].running becomes
  // Pumps[1].Running.
  ASSERT_EQ(db_->DBSplitVarExt(u"pumps[1].running", &tag, &member, &index, &indexText, &field, &indirect, &fieldText,
                               &className, &fullName, &result),
            kSOk);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Take(tag), u"pumps");
  EXPECT_EQ(Take(member), u"running");
  EXPECT_EQ(Take(indexText), u"1");
  EXPECT_EQ(Take(fieldText), u"");
  EXPECT_EQ(Take(className), u"Motor");
  EXPECT_EQ(Take(fullName), u"Pumps[1].Running");
  EXPECT_EQ(index, 1);

  // One null among the eight out pointers, here the index, is enough to refuse the call.
  EXPECT_EQ(db_->DBSplitVar(u"Level", &tag, nullptr, &member, &field, &indirect, &indexText, &fieldText, &result),
            kEPointer);
}

TEST_F(OleDBTest, ReferencesComeFromNamesMembersAndContexts) {
  OleTagRef ref = Junk();
  int32_t result = kUntouched;
  ASSERT_EQ(db_->DBGetVar(&ref, u"Tank[3]", &result), kSOk);
  EXPECT_NE(result, 0);
  EXPECT_TRUE(Same(ref, Ref(u"Tank[3]")));

  // A name of no tag still hands out the key the export left.
  ref = Junk();
  ASSERT_EQ(db_->DBGetVar(&ref, u"NoSuchTag", &result), kSOk);
  EXPECT_EQ(result, 0);
  // The export is called directly to learn which key it leaves for an unknown name. The second
  // check, against the junk, shows that the slot really wrote that key to the client.
  TagAddressKey left;
  DBGetVar(left, u"NoSuchTag");
  EXPECT_TRUE(Same(ref, Unpacked(left)));
  EXPECT_FALSE(Same(ref, Junk()));

  ref = Junk();
  // The five extra numbers do not change what is found: Count comes out as it does by name alone.
  ASSERT_EQ(db_->DBGetVar2(&ref, u"Count", 1, 2, 3, 4, 5, &result), kSOk);
  EXPECT_NE(result, 0);
  EXPECT_TRUE(Same(ref, Ref(u"Count")));
  // The # takes the place of the context: "#.Speed" with the context "Pumps[2]" gives
  // Pumps[2].Speed.
  ASSERT_EQ(db_->DBGetVarExt(&ref, u"#.Speed", u"Pumps[2]", &result), kSOk);
  EXPECT_NE(result, 0);
  EXPECT_TRUE(Same(ref, Ref(u"Pumps[2].Speed")));

  ref = Junk();
  ASSERT_EQ(db_->DBAddressMember(Number(u"Pumps"), u"speed", &ref, 2, &result), kSOk);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(Same(ref, Ref(u"Pumps[2].Speed")));
  ref = Junk();
  // Element 4 lies beyond the declared 3. Unlike DBGetVar, this slot leaves the client's reference
  // as it was when the result is 0.
  ASSERT_EQ(db_->DBAddressMember(Number(u"Pumps"), u"speed", &ref, 4, &result), kSOk);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(Same(ref, Junk()));

  int32_t code = kUntouched;
  ASSERT_EQ(db_->DBAddressField(u"QUALITY", &code, &result), kSOk);
  EXPECT_NE(result, 0);
  EXPECT_EQ(code, 24);
  EXPECT_EQ(db_->DBGetVar(nullptr, u"Count", &result), kEPointer);
}

TEST_F(OleDBTest, NamesOfReferencesFitTheClientsSize) {
  const OleTagRef ref = Ref(u"Tank[3]");
  struct Case {
    int32_t size;
    std::u16string name;
    std::size_t blockChars;
  };
  // The size includes the closing zero here: 4 leaves room for "Tan". Sizes of 0 and below give a
  // block of no characters, and 1 << 30 is held to 1025, a text of 1024 and its zero.
  const Case cases[] = {{20, u"Tank[3]", 20}, {4, u"Tan", 4}, {0, u"", 0}, {-5, u"", 0}, {1 << 30, u"Tank[3]", 1025}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Taken before the call, so the difference below is the new block alone.
    const std::size_t bytes = TaskMemoryLiveBytes();
    char16_t* text = nullptr;
    int32_t result = kUntouched;
    ASSERT_EQ(db_->DBGetVarName(&ref, &text, c.size, &result), kSOk);
    // The sizes 0 and -5 must give an address too, not null.
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(TaskMemoryLiveBytes() - bytes, c.blockChars * sizeof(char16_t));
    // A block of no characters has no closing zero, so reading it as a text would run past its
    // end.
    if (c.blockChars != 0) {
      EXPECT_EQ(std::u16string(text), c.name);
    }
    CoTaskMemFree(text);
  }
}

TEST_F(OleDBTest, UsageSetByAClientIsWhatTheDatabaseReports) {
  const OleTagRef count = Ref(u"Count");
  int32_t result = kUntouched;
  ASSERT_EQ(db_->DBSetVarUsed(&count, kTagUsedOnScreensOnly, &result), kSOk);
  EXPECT_EQ(result, 1);
  // Read back through the export, so the check sees what the database holds and not an echo from
  // the slot.
  EXPECT_EQ(DBIsTagUsed(u"Count"), kTagUsedOnScreensOnly);
  // The usage 5 is refused: the call still gives S_OK, but the result is 0 and the earlier usage
  // stays.
  ASSERT_EQ(db_->DBSetVarUsed(&count, 5, &result), kSOk);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(DBIsTagUsed(u"Count"), kTagUsedOnScreensOnly);
  EXPECT_EQ(db_->DBSetVarUsed(nullptr, 1, &result), kEPointer);
}

// The item list is empty: empty blocks sized by the client, never past the local buffers.
TEST_F(OleDBTest, TheOpcItemListAnswersAsAnEmptyList) {
  struct Case {
    int32_t size;
    std::size_t blockChars;
  };
  // Unlike in DBGetVarName, the closing zero comes on top of the size: 10 gives 11 characters, 0
  // and -3 give 1. The largest size must end at 1025 without overflowing, since one more than it
  // does not fit 32 bits.
  for (const Case& c : {Case{10, 11}, Case{0, 1}, Case{-3, 1}, Case{std::numeric_limits<int32_t>::max(), 1025}}) {
    SCOPED_TRACE(c.size);
    const std::size_t bytes = TaskMemoryLiveBytes();
    char16_t* text = nullptr;
    int32_t result = kUntouched;
    ASSERT_EQ(db_->DBKZTGetTagName(0, &text, c.size, &result), kSOk);
    EXPECT_EQ(TaskMemoryLiveBytes() - bytes, c.blockChars * sizeof(char16_t));
    EXPECT_EQ(Take(text), u"");
    EXPECT_EQ(result, 0);
  }
  char16_t* item = nullptr;
  char16_t* tag = nullptr;
  int32_t result = kUntouched;
  ASSERT_EQ(db_->DBKZTGetItemName(0, &item, 5, &tag, 1 << 30, &result), kSOk);
  EXPECT_EQ(Take(item), u"");
  EXPECT_EQ(Take(tag), u"");
  EXPECT_EQ(result, 0);
  // There is no item to read, so the reference must come back as the client passed it.
  OleTagRef ref = Junk();
  char16_t* name = nullptr;
  ASSERT_EQ(db_->DBKZTGetTagAddress(0, &name, 8, &ref, &result), kSOk);
  EXPECT_EQ(Take(name), u"");
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(Same(ref, Junk()));
  EXPECT_EQ(db_->DBKZTGetItemName(0, &item, 5, nullptr, 5, &result), kEPointer);
}

TEST_F(OleDBTest, TagInformationListsEachTagWithItsTextsClosedByTabs) {
  const int level = Number(u"Level");
  // The count doubles as the number of the last tag, Pumps, so total + 1 is the first number past
  // the list.
  const int total = CVGetTotalCount();
  struct Case {
    const char* what;
    int32_t first;
    int32_t count;
    int32_t found;
    std::vector<int32_t> sizes, types;
    std::u16string names, classes, descriptions;
  };
  // Each place asked for gets an entry, while the found value counts only tags that exist. Two
  // places from the last tag on give found 1, and the second place holds size 0, type -1 and empty
  // texts. The two refused counts write no entry and give texts without a single tab.
  const Case cases[] = {
      {"past the last tag", total + 1, 2, 0, {0, 0}, {-1, -1}, u"\t\t", u"\t\t", u"\t\t"},
      {"two tags", level, 2, 2, {0, 0}, {2, 1}, u"Level\tCount\t", u"\t\t", u"Tank level\t\t"},
      {"the last tag and one past it", total, 2, 1, {3, 0}, {4, -1}, u"Pumps\t\t", u"Motor\t\t", u"\t\t"},
      {"a negative count", level, -1, 0, {}, {}, u"", u"", u""},
      {"a count past any database", level, 1 << 30, 0, {}, {}, u"", u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Four places, although no case that is served asks for more than two, so a write past the
    // count shows in the last ones.
    std::vector<int32_t> sizes(4, kUntouched);
    std::vector<int32_t> types(4, kUntouched);
    std::vector<int32_t> third(4, kUntouched);
    char16_t* names = nullptr;
    char16_t* classes = nullptr;
    char16_t* descriptions = nullptr;
    int32_t found = kUntouched;
    ASSERT_EQ(db_->DBGetTagInfoList(c.first, c.count, &names, sizes.data(), types.data(), &classes, &descriptions,
                                    third.data(), &found),
              kSOk);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(Take(names), c.names);
    EXPECT_EQ(Take(classes), c.classes);
    EXPECT_EQ(Take(descriptions), c.descriptions);
    for (std::size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      const bool listed = i < c.sizes.size();
      EXPECT_EQ(sizes[i], listed ? c.sizes[i] : kUntouched);
      EXPECT_EQ(types[i], listed ? c.types[i] : kUntouched);
      EXPECT_EQ(third[i], listed ? 0 : kUntouched);
    }
  }
  char16_t* names = nullptr;
  int32_t sizes[1] = {};
  int32_t found = 0;
  // The array for the types is null. The names pointer staying null shows that the pointers are
  // checked before a block is handed out.
  EXPECT_EQ(db_->DBGetTagInfoList(level, 1, &names, sizes, nullptr, &names, &names, sizes, &found), kEPointer);
  EXPECT_EQ(names, nullptr);
}

// Only tab-closed entries count; each is handed over whole, however long.
TEST_F(OleDBTest, TextListsCountOnlyTabClosedEntries) {
  std::vector<int32_t> results(5, kUntouched);
  int32_t found = kUntouched;
  // A and _ are closed by a tab and get a result each; B is not, so its place keeps 77 although
  // the count allows five. Of the two closed entries, one is counted as found.
  ASSERT_EQ(db_->DBKZTIsTagNameFromKZTList(u"A\t_\tB", 5, results.data(), &found), kSOk);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(results, (std::vector<int32_t>{DBKZTIsTagNameFromKZT(u"A"), 0, kUntouched, kUntouched, kUntouched}));
  ASSERT_EQ(db_->DBKZTIsTagNameFromKZTList(u"A\tB\t", -2, results.data(), &found), kSOk);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(db_->DBKZTIsTagNameFromKZTList(u"A\t", 1, nullptr, &found), kEPointer);

  // Makes 5 + 1100 = 1105 characters. If the entry were cut and its rest taken for a further
  // entry, Count would land in the wrong place.
  const std::u16string longName = u"Level" + std::u16string(1100, u'x');
  struct Case {
    const char* what;
    std::u16string list;
    int32_t count;
    std::vector<OleTagRef> refs;
  };
  // What a name of no tag gives: an empty key, turned into the client's form.
  const OleTagRef none = Unpacked(TagAddressKey{});
  const Case cases[] = {
      {"two names, count 3", u"Level\tTank[1]\t", 3, {Ref(u"Level"), Ref(u"Tank[1]"), Junk()}},
      {"no closing tab", u"Level\tCount", 3, {Ref(u"Level"), Junk(), Junk()}},
      {"count below the entries", u"Level\tCount\tText\t", 2, {Ref(u"Level"), Ref(u"Count"), Junk()}},
      {"a name of 1105 characters", longName + u"\tCount\t", 3, {none, Ref(u"Count"), Junk()}},
      {"a negative count", u"Level\t", -1, {Junk(), Junk(), Junk()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Three references whatever the count, so those left as junk show that nothing was written
    // past the count or the last closed entry.
    OleTagRef refs[3] = {Junk(), Junk(), Junk()};
    ASSERT_EQ(db_->DBGetVarList(refs, c.count, c.list.c_str()), kSOk);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(Same(refs[i], c.refs[i])) << i;
  }
  EXPECT_EQ(db_->DBGetVarList(nullptr, 1, u"Level\t"), kEPointer);
}

// A client matches names to references by position. Tag 30000 does not exist and gives an empty
// piece, but its tab stays, so the third piece still belongs to the third reference.
TEST_F(OleDBTest, NameListsKeepATabForAReferenceWithoutAName) {
  OleTagRef unknown;
  unknown.TagNumber = 30000;
  const OleTagRef refs[3] = {Ref(u"Level"), unknown, Ref(u"Pumps[1].Speed")};
  char16_t* list = nullptr;
  ASSERT_EQ(db_->DBGetVarNameList(refs, 3, &list), kSOk);
  EXPECT_EQ(Take(list), u"Level\t\tPumps[1].Speed\t");
  // The array holds three references, so the largest count must be turned away before anything
  // beyond them is read.
  for (const int32_t count : {0, -4, std::numeric_limits<int32_t>::max()}) {
    ASSERT_EQ(db_->DBGetVarNameList(refs, count, &list), kSOk);
    EXPECT_EQ(Take(list), u"") << count;
  }
  EXPECT_EQ(db_->DBGetVarNameList(nullptr, 1, &list), kEPointer);
  EXPECT_EQ(db_->DBGetVarNameList(refs, 1, nullptr), kEPointer);
}

}  // namespace
}  // namespace zorvik
