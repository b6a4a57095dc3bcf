/*
 * Drives the event family through the interface pointer of a session and compares what comes back
 * with direct calls to the core-library exports. Both ways act on the same library state, so a
 * test can set tags or settings through one and read them through the other. Texts, arrays and
 * records handed out are task memory that the test has to free: the base fixture counts the live
 * blocks at the end and fails on a leak. Event tags are removed after each test.
 */
#include "comserver/ole_ev_tear_off.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "comserver/ole_call.h"
#include "comserver/ole_family_test_support.h"
#include "platform/corelib/alarm_event_client_calls.h"
#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/event_settings.h"
#include "platform/corelib/history_engine.h"
#include "testing/time_zone_fixture.h"

namespace zorvik {
namespace {

using std::int32_t;

class OleEVTest : public OleFamilyTest<IOleEV> {
 protected:
  // The tags go first, while the interface and the library are still up; the base class then
  // releases the interfaces and compares the block count.
  void TearDown() override {
    EVRemoveTags(0);
    OleFamilyTest::TearDown();
  }

  // An event with all nine texts the client form carries, in task memory.
  static OleEventRecord FullEvent() {
    // The caller owns the nine task blocks and ends with FreeOleEventTexts, or the block count in
    // TearDown fails.
    OleEventRecord record;
    record.EventType = 7;
    const FileTime when = At(2026, 12, 1, 9, 30);
    // The record carries the 64-bit time as two 32-bit halves, low half first.
    record.Values[0] = static_cast<int32_t>(when.LowDateTime());
    record.Values[1] = static_cast<int32_t>(when.ticks >> 32);
    // Adding i to the digit 1 gives "text 1" to "text 9", so a text that lands in the wrong field
    // shows in a comparison.
    for (int i = 0; i < 9; ++i) record.Texts[i] = TaskCopyText(u"text " + std::u16string(1, u'1' + i));
    return record;
  }
  // A null text reads as "(null)", which keeps it apart from an empty one.
  static std::vector<std::u16string> Texts(const OleEventRecord& record) {
    std::vector<std::u16string> texts;
    for (const char16_t* text : record.Texts) texts.emplace_back(text != nullptr ? text : u"(null)");
    return texts;
  }
  // Reads a group back through the export, not the slot, so that EVSetTagList is checked
  // independently of EVGetTagList. The third argument, 0, lists the tags that are switched off as
  // well.
  std::vector<std::u16string> TagTexts(int group) {
    std::vector<TagAddressKey> keys(8);
    std::vector<std::u16string> buffers(8, std::u16string(kEventTagTextChars + 1, u'\0'));
    std::vector<char16_t*> texts;
    // The pointers lead into the strings of `buffers`, which must not be resized from here on.
    for (auto& buffer : buffers) texts.push_back(buffer.data());
    const int n = EVGetTagList(group, keys.data(), 0, texts.data(), 8);
    std::vector<std::u16string> result;
    // The answer is capped at the eight buffers; a negative one gives an empty list.
    for (int i = 0; i < std::min(n, 8); ++i) result.emplace_back(texts[static_cast<std::size_t>(i)]);
    return result;
  }
};

// Clients call by slot number, so a method added or moved in the middle breaks them. The numbers
// count the three IUnknown slots as 0 to 2: EVSetTagList has to lie 6 slots after the first
// method, and 6 + 3 = 9.
TEST_F(OleEVTest, TheSlotsKeepTheirPlaceInTheInterface) {
  const std::ptrdiff_t first = VirtualSlotOf(&IOleEV::EVIsEnabledEventLogger);
  EXPECT_EQ(first, VirtualSlotOf(&IUnknown::Release) + 1);
  const std::pair<int, std::ptrdiff_t> slots[] = {
      {3, VirtualSlotOf(&IOleEV::EVIsEnabledEventLogger)}, {9, VirtualSlotOf(&IOleEV::EVSetTagList)},
      {14, VirtualSlotOf(&IOleEV::EVGenerateEvent)},        {23, VirtualSlotOf(&IOleEV::EVGetNextHistory)},
      {25, VirtualSlotOf(&IOleEV::EVGetMessage)},           {31, VirtualSlotOf(&IOleEV::EVDBGetColumns)},
      {39, VirtualSlotOf(&IOleEV::EVDBNext)},               {47, VirtualSlotOf(&IOleEV::EVDBGetUpdateTags)},
      {48, VirtualSlotOf(&IOleEV::EVGetTypeNumber)},
  };
  for (const auto& [number, at] : slots) EXPECT_EQ(at - first + 3, number);
}

TEST_F(OleEVTest, ForwardingSlotsAnswerWhatTheirExportAnswers) {
  ASSERT_NE(APSetStr(u"History", u"EventLogger", u"1"), 0);
  EVSetTag(TagAddressKey{}, 0, 0, 0, u"");
  TagAddressKey level;
  ASSERT_NE(DBGetVar(level, u"Level"), 0);
  // Level is now switched on in group 2 while Count is in no group, which gives the answers 1 and
  // 0 of the two EVIsEnabledTag cases.
  EVSetTag(level, 2, 1, 0, u"watched");
  const OleTagRef levelRef = Ref(u"Level");
  const OleTagRef countRef = Ref(u"Count");
  IOleEV* ev = family_;
  const ForwardedCase cases[] = {
      {"EVIsEnabledEventLogger", [ev](auto* r) { return ev->EVIsEnabledEventLogger(r); }, 1},
      {"EVIsEnabledEventType", [ev](auto* r) { return ev->EVIsEnabledEventType(7, r); }, EVIsEnabledEventType(7)},
      {"EVIsEnabledTag on", [&](auto* r) { return ev->EVIsEnabledTag(&levelRef, r); }, 1},
      {"EVIsEnabledTag absent", [&](auto* r) { return ev->EVIsEnabledTag(&countRef, r); }, 0},
      {"EVDBGetNumberColumns", [ev](auto* r) { return ev->EVDBGetNumberColumns(r); }, EVDBGetNumberColumns()},
      {"EVDBGetNumberKeys", [ev](auto* r) { return ev->EVDBGetNumberKeys(r); }, EVDBGetNumberKeys()},
      {"EVGetTypeNumber", [ev](auto* r) { return ev->EVGetTypeNumber(u"tags change", r); }, 7},
      {"EVDBSync", [ev](auto* r) { return ev->EVDBSync(0, 0, r); }, 0},
      {"EVDBSyncStatus", [ev](auto* r) { return ev->EVDBSyncStatus(r); }, -1},
      {"EVDBDeleteOld", [ev](auto* r) { return ev->EVDBDeleteOld(r); }, EVDBDeleteOld()},
      {"EVDBDeleteMessage", [ev](auto* r) { return ev->EVDBDeleteMessage(u"Level", FileTime{}, 7, r); }, 0},
      {"EVDeleteMessage", [ev](auto* r) { return ev->EVDeleteMessage(u"Level", FileTime{}, 7, u"m", r); }, 0},
      {"EVDBQuery", [ev](auto* r) { return ev->EVDBQuery(u"", u"", u"", FileTime{}, FileTime{}, 0, 10, r); }, 0},
  };
  // The expected values that come from exports were computed while the array was built, before the
  // first slot is called. Each lambda runs twice here, with an out-pointer and with null.
  ExpectForwarded(cases);
  // The switches reach the settings the engine reads.
  ASSERT_EQ(ev->EVSetEventType(7, 0), kSOk);
  EXPECT_EQ(EVIsEnabledEventType(7), 0);
  char16_t* text = nullptr;
  // Type 7 is the one just switched off, and the list names it with a TAB behind it.
  ASSERT_EQ(ev->EVGetDisable(&text, 100), kSOk);
  EXPECT_EQ(Take(text), u"Tags Change\t");
  // The text replaces the whole list: type 7 is not named and comes back on, "display" matches
  // type 2 in spite of its case, and the unknown name is passed over without stopping Recipe, type
  // 3, from being read.
  ASSERT_EQ(ev->EVSetDisable(u"display\tno such type\tRecipe\t"), kSOk);
  EXPECT_EQ(EVIsEnabledEventType(7), 1);
  EXPECT_EQ(EVIsEnabledEventType(2), 0);
  EXPECT_EQ(EVIsEnabledEventType(3), 0);
  ASSERT_EQ(ev->EVSetEventLogger(0), kSOk);
  EXPECT_EQ(EVIsEnabledEventLogger(), 0);
  ASSERT_EQ(ev->EVRemoveTags(2), kSOk);
  EXPECT_EQ(EVIsEnabledTag(level), 0);
  EXPECT_EQ(ev->EVIsEnabledTag(nullptr, nullptr), kEPointer);
}

TEST_F(OleEVTest, TagListTextsSplitAtTabsOneFieldPerTag) {
  const OleTagRef refs[] = {Ref(u"Level"), Ref(u"Count")};
  struct Case {
    const char16_t* text;
    std::vector<std::u16string> texts;
  };
  // The first field is longer than the limit, and B behind its TAB must still arrive: cutting a
  // field must not shift the next one.
  const std::u16string longText = std::u16string(1500, u'x') + u"\tB";
  const Case cases[] = {{u"A\tB\t", {u"A", u"B"}},
                        {u"A", {u"A", u""}},
                        {u"A\t\tB", {u"A", u""}},
                        {u"A\tB\tC\tD\t", {u"A", u"B"}},
                        {nullptr, {u"", u""}},
                        {longText.c_str(), {std::u16string(kEventTagTextChars, u'x'), u"B"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? Utf16ToUtf8(std::u16string_view(c.text).substr(0, 20)) : "null");
    // The same group is set again for each case, so this also shows that a new list replaces the
    // old one.
    ASSERT_EQ(family_->EVSetTagList(refs, 3, 1, c.text, 2), kSOk);
    EXPECT_EQ(TagTexts(3), c.texts);
  }
  ASSERT_EQ(family_->EVSetTagList(refs, 3, 1, u"A\t", 0), kSOk);
  EXPECT_EQ(TagTexts(3), std::vector<std::u16string>{}) << "no tags empty the group";
  EXPECT_EQ(family_->EVSetTagList(nullptr, 3, 1, u"A\t", 1), kEPointer);
  // The array has only two entries, so the count must be refused before the tags are read.
  EXPECT_EQ(family_->EVSetTagList(refs, 3, 1, u"A\t", kMaxEventTags + 1), kEInvalidArg);
  // A negative count is accepted and is no error, unlike one above the limit.
  EXPECT_EQ(family_->EVSetTagList(refs, 3, 1, u"A\t", -4), kSOk);
}

TEST_F(OleEVTest, TheTagListComesBackCappedAtTheMaximum) {
  const OleTagRef refs[] = {Ref(u"Level"), Ref(u"Count"), Ref(u"Flag")};
  ASSERT_EQ(family_->EVSetTagList(refs, 4, 1, u"first\tsecond\tthird\t", 3), kSOk);
  // Level is already in the group: it is switched off and gets a new text but keeps its first
  // place. The full list therefore has three entries and the list of enabled tags two.
  ASSERT_EQ(family_->EVSetTag(&refs[0], 4, 0, 1, u"off now"), kSOk);
  struct Case {
    int32_t maximum;
    int32_t onOnly;
    int32_t count;
    std::u16string text;
  };
  for (const Case& c : {Case{8, 0, 3, u"off now\tsecond\tthird\t"}, Case{8, 1, 2, u"second\tthird\t"},
                        Case{1, 0, 1, u"off now\t"}, Case{0, 0, 0, u""}, Case{-2, 0, 0, u""}}) {
    SCOPED_TRACE(c.maximum);
    OleTagRef back[8] = {};
    char16_t* text = nullptr;
    int32_t count = -1;
    // With a maximum of 0 or less no entry can be written, so a null array is allowed; with a
    // maximum of 2 below it is E_POINTER.
    ASSERT_EQ(family_->EVGetTagList(4, c.maximum > 0 ? back : nullptr, c.onOnly, &text, c.maximum, &count), kSOk);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(Take(text), c.text);
    if (c.count > 1) {
      // The second tag is the last but one in both lists.
      EXPECT_EQ(OleKey(back[c.count - 2]), OleKey(refs[1]));
    }
  }
  char16_t* text = nullptr;
  int32_t count = -1;
  OleTagRef back[1];
  // One entry is enough here because the call is refused before the array is written, and the text
  // pointer stays null with nothing to free.
  EXPECT_EQ(family_->EVGetTagList(4, back, 0, &text, std::numeric_limits<int32_t>::max(), &count), kEInvalidArg);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(family_->EVGetTagList(4, nullptr, 0, &text, 2, &count), kEPointer);
  // The list is kept with the event settings.
  int32_t result = 0;
  ASSERT_EQ(family_->EVSaveEventSettings(0, &result), kSOk);
  EXPECT_NE(result, 0);
  // Emptying the groups first makes sure that the three tags found afterwards come from the saved
  // settings.
  EVRemoveTags(0);
  ASSERT_EQ(family_->EVLoadEventSettings(&result), kSOk);
  EXPECT_EQ(result, 3);
  EXPECT_EQ(TagTexts(4), (std::vector<std::u16string>{u"off now", u"second", u"third"}));
}

TEST_F(OleEVTest, AnEventWithAllItsTextsTurnsIntoALineAndBack) {
  OleEventRecord event = FullEvent();
  char16_t* line = nullptr;
  ASSERT_EQ(family_->EVEventToString(&event, &line), kSOk);
  const std::u16string text = Take(line);
  EXPECT_NE(text.find(u"text 9"), std::u16string::npos);
  OleEventRecord back;
  // The texts in `back` are overwritten without being freed, so they have to be released before
  // the record is filled again.
  ASSERT_EQ(family_->EVStringToEvent(text.c_str(), &back), kSOk);
  EXPECT_EQ(Texts(back), Texts(event));
  EXPECT_EQ(back.EventType, 7);
  EXPECT_EQ(back.Values[0], event.Values[0]);
  EXPECT_EQ(back.Values[1], event.Values[1]);
  FreeOleEventTexts(back);
  // The call succeeds even for a line that is no event, and its empty texts are still blocks to
  // free.
  ASSERT_EQ(family_->EVStringToEvent(u"not an event", &back), kSOk);
  EXPECT_EQ(back.Texts[0], std::u16string_view(u"")) << "a line that does not read leaves the texts empty";
  FreeOleEventTexts(back);
  FreeOleEventTexts(event);
  EXPECT_EQ(family_->EVStringToEvent(u"x", nullptr), kEPointer);
  EXPECT_EQ(family_->EVEventToString(nullptr, &line), kEPointer);
}

TEST_F(OleEVTest, GeneratingAnEventRefillsTheClientsRecord) {
  OleEventRecord event = FullEvent();
  const std::vector<std::u16string> before = Texts(event);
  // The old text pointers are invalid after this call; only those now in the record may be used or
  // freed.
  ASSERT_EQ(family_->EVGenerateEvent(&event), kSOk);
  EXPECT_EQ(Texts(event), before) << "the same texts in new blocks; the old ones were freed";
  // A comment event without its comment is not generated, and says so.
  CoTaskMemFree(event.Texts[7]);
  // Text 7 is the comment. The null replaces the freed pointer, which the refill would otherwise
  // free a second time.
  event.Texts[7] = nullptr;
  event.Values[0] = 0;
  event.Values[1] = 0;
  // The result is S_OK although no event was made; only the time left at zero tells the client.
  ASSERT_EQ(family_->EVGenerateEventComment(&event), kSOk);
  EXPECT_EQ(event.Values[0], 0);
  // The refill may have put a new block here, which would leak if the pointer were simply
  // overwritten.
  CoTaskMemFree(event.Texts[7]);
  event.Texts[7] = TaskCopyText(u"checked");
  ASSERT_EQ(family_->EVGenerateEventComment(&event), kSOk);
  EXPECT_NE(event.Values[0] | event.Values[1], 0) << "the export stamped the time";
  FreeOleEventTexts(event);
  EXPECT_EQ(family_->EVGenerateEvent(nullptr), kEPointer);
}

TEST_F(OleEVTest, TheEndOfAQueryGivesEmptyTextsToFree) {
  int32_t rows = -1;
  ASSERT_EQ(family_->EVDBQuery(u"", u"", u"", FileTime{}, FileTime{}, 0, 10, &rows), kSOk);
  OleEventRecord* record = nullptr;
  int32_t found = -1;
  // A record and its nine texts are handed out even when no row is found, so the client frees the
  // same things in both cases.
  ASSERT_EQ(family_->EVDBNext(&record, &found), kSOk);
  EXPECT_EQ(found, 0);
  for (const char16_t* text : record->Texts) {
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text[0], u'\0');
  }
  // The texts go before the record, since their pointers are stored in it.
  FreeOleEventTexts(*record);
  CoTaskMemFree(record);

  ASSERT_NE(APSetStr(u"History", u"Format", u"1"), 0);
  OleEventRecord event = FullEvent();
  int32_t result = 0;
  ASSERT_EQ(family_->EVDBSaveEvent(&event, &result), kSOk);
  EXPECT_EQ(result, 1);
  FreeOleEventTexts(event);
  ASSERT_EQ(family_->EVDBQuery(u"", u"", u"", FileTime{}, FileTime{}, 0, 10, &rows), kSOk);
  EXPECT_EQ(rows, 1);
  // One row is waiting at this point; the reset drops the query, so the next read finds nothing.
  ASSERT_EQ(family_->EVDBResetQuery(), kSOk);
  ASSERT_EQ(family_->EVDBNext(&record, &found), kSOk);
  EXPECT_EQ(found, 0);
  FreeOleEventTexts(*record);
  CoTaskMemFree(record);
}

TEST_F(OleEVTest, ColumnArraysAreAsLongAsTheirCounts) {
  int32_t* keys = nullptr;
  int32_t count = -1;
  ASSERT_EQ(family_->EVDBGetKeysArray(&keys, &count), kSOk);
  int32_t numberKeys = 0;
  ASSERT_EQ(family_->EVDBGetNumberKeys(&numberKeys), kSOk);
  EXPECT_EQ(count, numberKeys);
  // The range is built from the returned count, which was compared with the number of keys just
  // above.
  EXPECT_EQ(std::vector<int32_t>(keys, keys + count), std::vector<int32_t>(EVDBGetKeysArray(), EVDBGetKeysArray() + count));
  CoTaskMemFree(keys);
  char16_t* text = nullptr;
  ASSERT_EQ(family_->EVDBGetColumns(&text), kSOk);
  const std::u16string columns = Take(text);
  EXPECT_TRUE(columns.starts_with(u"EventTime\tEventType\tTagName\t"));
  // A TAB follows each name, the last one included, so the TABs count the columns.
  EXPECT_EQ(std::count(columns.begin(), columns.end(), u'\t'), EVDBGetNumberColumns());
  ASSERT_EQ(family_->EVDBGetColumn(0, &text), kSOk);
  EXPECT_EQ(Take(text), u"EventTime");
}

TEST_F(OleEVTest, NoUpdateTagsGiveOneZeroEntry) {
  OleTagRef* refs = nullptr;
  int32_t count = -1;
  ResetUpdateTags();
  ASSERT_EQ(family_->EVDBGetUpdateTags(&refs, 10, &count), kSOk);
  EXPECT_EQ(count, EVDBGetUpdateTags(nullptr, 0));
  EXPECT_EQ(count, 0);
  // The array has one entry more than the count, so the first can be read even when the count is
  // 0.
  EXPECT_TRUE(AllZero(&refs[0]));
  CoTaskMemFree(refs);
}

TEST_F(OleEVTest, TypeNamesAndUnservedMessages) {
  char16_t* text = nullptr;
  ASSERT_EQ(family_->EVGetTypeName(2, &text, 64), kSOk);
  EXPECT_EQ(Take(text), u"Display");
  // An unknown type number is no error: the call succeeds with an empty text.
  ASSERT_EQ(family_->EVGetTypeName(99, &text, 64), kSOk);
  EXPECT_EQ(Take(text), u"");
  int32_t result = -1;
  // Even with E_NOTIMPL the text is a block that the client must free.
  EXPECT_EQ(family_->EVGetMessage(1, &text, 10, &result), kENotImpl);
  EXPECT_EQ(Take(text), u"");
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace zorvik
