/*
 * Drives IOleCV through the interface pointer and checks its answers against the core-library
 * exports, which the tests also call directly to prepare tags and to read them back. A test takes
 * references to the tags of one small tag list, calls a slot, then looks at the HRESULT, the
 * out-values and, for writes, the state of the tag. Out-values mostly start from a marker that no
 * right answer equals, so a slot that writes nothing is noticed. Tasks that a test registers are
 * ended before it returns, and the mail account is emptied again.
 */
#include "comserver/ole_cv_tear_off.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "comserver/ole_call.h"
#include "comserver/ole_client_session.h"
#include "comserver/ole_family_test_support.h"
#include "core/core_test_support.h"
#include "core/main_frame.h"
#include "platform/com/task_memory.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/display_queries.h"
#include "platform/corelib/general_exports.h"
#include "platform/corelib/mail_accounts.h"
#include "platform/corelib/math_value.h"
#include "platform/corelib/tag_list.h"

namespace zorvik {
namespace {

// Supplies the tag list and short helpers for the two ways to name a tag: the key that the exports
// take and the reference that the interface takes.
class OleCVTest : public OleFamilyTest<IOleCV> {
 protected:
  // Level is the one tag with alarm settings, so the alarm tests use it as the positive case and
  // Count as the plain one. Text and Other give the block tests two string tags, and Spare gives
  // them an integer tag to end on.
  std::u16string TagListText() const override {
    return u"Level Real \"\" alarm.hi=90 alarm.hi.message=\"Too high\" alarm.remoteack=AckLevel\n"
           u"Count Integer\nFlag Boolean\nText String\nOther String\nSpare Integer\n";
  }

  // Asks the database by name without going through the interface, so preparation and read-back do
  // not depend on the slots under test. The name has to be one that TagListText declares.
  static TagAddressKey Key(std::u16string_view name) {
    TagAddressKey key;
    DBGetVar(key, name);
    return key;
  }
  // Gives the key of a tag for which a test holds only the reference, as in the table of write
  // pairs.
  static TagAddressKey PackedKey(const OleTagRef& ref) { return OleKey(ref); }
  // The number lies far above those of the few tags in the list; the other fields keep their
  // defaults.
  static OleTagRef Unknown() {
    OleTagRef ref;
    ref.TagNumber = 30000;
    return ref;
  }

  // An alias of the base's pointer, not a copy: what the base assigns to family_ after
  // construction is seen here too.
  IOleCV*& cv_ = family_;
};

// Clients call a COM interface by position, so a method added, removed or moved in the middle
// breaks those built against the old order. The sampled numbers count from 1 at CVSetLogTag.
TEST_F(OleCVTest, TheSlotsKeepTheirPlaceInTheInterface) {
  struct Slot {
    int number;
    std::ptrdiff_t at;
  };
  // The family must start directly behind Release, the last method of IUnknown; the distances
  // below are measured from here.
  const std::ptrdiff_t first = VirtualSlotOf(&IOleCV::CVSetLogTag);
  EXPECT_EQ(first, VirtualSlotOf(&IUnknown::Release) + 1);
  const Slot slots[] = {
      {28, VirtualSlotOf(&IOleCV::CVFindVar)},          {46, VirtualSlotOf(&IOleCV::CVReadString)},
      {65, VirtualSlotOf(&IOleCV::CVWriteExt)},         {66, VirtualSlotOf(&IOleCV::CVWriteExt2)},
      {84, VirtualSlotOf(&IOleCV::CVWriteStringEx2)},   {89, VirtualSlotOf(&IOleCV::CVGetAlrInfo)},
      {94, VirtualSlotOf(&IOleCV::Reserved5)},          {125, VirtualSlotOf(&IOleCV::CVExeGetHWnd)},
      {168, VirtualSlotOf(&IOleCV::Reserved32)},        {192, VirtualSlotOf(&IOleCV::CVGetSMTPPassFromSmtpServer)},
      {216, VirtualSlotOf(&IOleCV::CVFindVar2)},        {225, VirtualSlotOf(&IOleCV::CVWriteStringExtExBlock)},
      {245, VirtualSlotOf(&IOleCV::CVGetVarDisplayUnitInfo)}, {259, VirtualSlotOf(&IOleCV::CVWriteRemoteExtEx2)},
      {269, VirtualSlotOf(&IOleCV::CVRemoveMessageFromTaskMessageList)}, {271, VirtualSlotOf(&IOleCV::Reserved59)},
  };
  // Number 28 for CVFindVar thus means 27 places behind CVSetLogTag. The last entry, 271, notices
  // a net shift anywhere before it, and the earlier ones narrow down where it began.
  for (const Slot& slot : slots) EXPECT_EQ(slot.at - first + 1, slot.number);
}

// Each slot's answer is its export's answer for the same input.
TEST_F(OleCVTest, ResultSlotsAnswerWhatTheirExportAnswers) {
  // Both tasks must exist before the table is built, because their numbers are stored in it as
  // expected values.
  const int recipe = CVTaskInit(u"Recipe", 0, 0);
  const int report = CVTaskInit(u"Report", 0, 0);
  // Different values for the two counters, so that a slot wired to the other one's export gives a
  // wrong number.
  CVSetCurrentWebConnections(3);
  CVSetCurrentThinClientConnections(2);
  CVSetKeepOriginalTranslate(1);
  // One write serves two rows: CVReadInt must give 42 and CVReadBool 1, since a value other than
  // zero reads as true.
  ASSERT_NE(CVWriteInt(Key(u"Count"), 42, -1), 0);
  const OleTagRef count = Ref(u"Count");
  const OleTagRef text = Ref(u"Text");
  struct Case {
    const char* slot;
    // Takes the out-pointer as its argument, so the same row can run with a real result and with
    // null.
    std::function<HRESULT(std::int32_t*)> call;
    int expected;
  };
  IOleCV* cv = cv_;
  // The expected values are computed while the table is built, before a slot is called. Some are
  // fixed by the preparation: one tag with alarm settings, type 3 for a String tag, and 17 as the
  // default for a profile key that is not found. Asking for "report" finds the task registered as
  // "Report", so the case of a task name does not matter.
  const Case cases[] = {
      {"CVGetTotalCount", [cv](auto* r) { return cv->CVGetTotalCount(r); }, CVGetTotalCount()},
      {"CVGetBaseAppCount", [cv](auto* r) { return cv->CVGetBaseAppCount(r); }, CVGetBaseAppCount()},
      {"CVGetAppCount", [cv](auto* r) { return cv->CVGetAppCount(r); }, CVGetAppCount()},
      {"CVGetInternalCount", [cv](auto* r) { return cv->CVGetInternalCount(r); }, CVGetInternalCount()},
      {"CVGetSoftPLCCount", [cv](auto* r) { return cv->CVGetSoftPLCCount(r); }, CVGetSoftPLCCount()},
      {"CVGetVersion", [cv](auto* r) { return cv->CVGetVersion(r); }, CVGetVersion()},
      {"CVGetRealDatabaseSize", [cv](auto* r) { return cv->CVGetRealDatabaseSize(r); }, CVGetTotalCount()},
      {"CVGetAppDatabaseSize", [cv](auto* r) { return cv->CVGetAppDatabaseSize(r); }, CVGetAppCount()},
      {"CVGetNumAlarmInfo", [cv](auto* r) { return cv->CVGetNumAlarmInfo(r); }, 1},
      {"CVGetMaxArray", [cv](auto* r) { return cv->CVGetMaxArray(r); }, CVGetMaxArray()},
      {"CVGetNumTaskRecipe", [cv](auto* r) { return cv->CVGetNumTaskRecipe(r); }, recipe},
      {"CVGetNumTaskReport", [cv](auto* r) { return cv->CVGetNumTaskReport(r); }, report},
      {"CVGetNumTask", [cv](auto* r) { return cv->CVGetNumTask(u"report", r); }, report},
      {"CVGetNumMessages", [cv, recipe](auto* r) { return cv->CVGetNumMessages(recipe, r); }, 0},
      {"CVGetCurrentWebConnections", [cv](auto* r) { return cv->CVGetCurrentWebConnections(r); }, 3},
      {"CVGetCurrentThinClientConnections", [cv](auto* r) { return cv->CVGetCurrentThinClientConnections(r); }, 2},
      {"CVGetKeepOriginalTranslate", [cv](auto* r) { return cv->CVGetKeepOriginalTranslate(r); }, 1},
      {"CVIsTCPServerEnabled", [cv](auto* r) { return cv->CVIsTCPServerEnabled(r); }, CVIsTCPServerEnabled()},
      {"CVIsDateTimeLog", [cv](auto* r) { return cv->CVIsDateTimeLog(r); }, 1},
      {"CVIsService", [cv](auto* r) { return cv->CVIsService(r); }, 0},
      {"CVReadInt", [cv, count](auto* r) { return cv->CVReadInt(&count, r); }, 42},
      {"CVReadBool", [cv, count](auto* r) { return cv->CVReadBool(&count, r); }, 1},
      {"CVTypeVar", [cv, text](auto* r) { return cv->CVTypeVar(&text, r); }, 3},
      {"CVGetIndex", [cv, count](auto* r) { return cv->CVGetIndex(&count, r); }, 0},
      {"CVGetLogDebug", [cv](auto* r) { return cv->CVGetLogDebug(5, r); }, CVGetLogDebug(5)},
      {"CVGetPrivateProfileInt", [cv](auto* r) { return cv->CVGetPrivateProfileInt(u"None", u"Key", 17, r); }, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    std::int32_t result = -12345;
    EXPECT_EQ(c.call(&result), kSOk);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(c.call(nullptr), kEPointer);
  }
  CVTaskEnd(report);
  CVTaskEnd(recipe);
}

// The two forms of each write pair reach the export alike: the first ignores its 8 bytes.
TEST_F(OleCVTest, BothFormsOfAWritePairReachTheExportAlike) {
  const OleTagRef count = Ref(u"Count");
  const OleTagRef level = Ref(u"Level");
  const OleTagRef text = Ref(u"Text");
  // A fixed time, so that a form which dropped its time argument and let the tag take another one
  // would not match.
  const FileTime stamp{133000000000000000};
  struct Case {
    const char* pair;
    OleTagRef ref;
    std::function<HRESULT(IOleCV*, const OleTagRef*, int)> first;
    std::function<HRESULT(IOleCV*, const OleTagRef*, int)> second;
    // Set for the Ex pairs, whose quality and time arguments have to arrive as well as the value.
    bool stamped;
  };
  const std::int32_t seven = 7;
  // The -1 in each first form stands in the ignored place; w is the writing task and must arrive
  // from either form. CVWriteExt gets type 1, the Integer type, together with the address of a
  // matching value.
  const Case cases[] = {
      {"CVWriteExt", count, [&](IOleCV* cv, auto* r, int w) { return cv->CVWriteExt(r, 1, &seven, -1, w); },
       [&](IOleCV* cv, auto* r, int w) { return cv->CVWriteExt2(r, 1, &seven, w); }, false},
      {"CVWriteBool", count, [](IOleCV* cv, auto* r, int w) { return cv->CVWriteBool(r, 7, -1, w); },
       [](IOleCV* cv, auto* r, int w) { return cv->CVWriteBool2(r, 7, w); }, false},
      {"CVWriteInt", count, [](IOleCV* cv, auto* r, int w) { return cv->CVWriteInt(r, 7, -1, w); },
       [](IOleCV* cv, auto* r, int w) { return cv->CVWriteInt2(r, 7, w); }, false},
      {"CVWriteDouble", level, [](IOleCV* cv, auto* r, int w) { return cv->CVWriteDouble(r, 7.5, -1, w); },
       [](IOleCV* cv, auto* r, int w) { return cv->CVWriteDouble2(r, 7.5, w); }, false},
      {"CVWriteString", text, [](IOleCV* cv, auto* r, int w) { return cv->CVWriteString(r, u"seven", -1, w); },
       [](IOleCV* cv, auto* r, int w) { return cv->CVWriteString2(r, u"seven", w); }, false},
      {"CVWriteBoolEx", count, [&](IOleCV* cv, auto* r, int w) { return cv->CVWriteBoolEx(r, 7, 64, stamp, -1, w); },
       [&](IOleCV* cv, auto* r, int w) { return cv->CVWriteBoolEx2(r, 7, 64, stamp, w); }, true},
      {"CVWriteIntEx", count, [&](IOleCV* cv, auto* r, int w) { return cv->CVWriteIntEx(r, 7, 64, stamp, -1, w); },
       [&](IOleCV* cv, auto* r, int w) { return cv->CVWriteIntEx2(r, 7, 64, stamp, w); }, true},
      {"CVWriteDoubleEx", level,
       [&](IOleCV* cv, auto* r, int w) { return cv->CVWriteDoubleEx(r, 7.5, 64, stamp, -1, w); },
       [&](IOleCV* cv, auto* r, int w) { return cv->CVWriteDoubleEx2(r, 7.5, 64, stamp, w); }, true},
      {"CVWriteStringEx", text,
       [&](IOleCV* cv, auto* r, int w) { return cv->CVWriteStringEx(r, u"seven", 64, stamp, -1, w); },
       [&](IOleCV* cv, auto* r, int w) { return cv->CVWriteStringEx2(r, u"seven", 64, stamp, w); }, true},
  };
  // The writer of each form arrives as the source of the armed tag-change message.
  const int watcher = CVTaskInit(u"Watcher", 0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pair);
    std::vector<std::u16string> seen;
    for (const auto& form : {c.first, c.second}) {
      // Each form starts from the same cleared tags. Without this the second form could write
      // nothing and still read back the value that the first one left.
      ASSERT_NE(CVWriteString(Key(u"Text"), u"", -1), 0);
      ASSERT_NE(CVWriteInt(Key(u"Count"), 0, -1), 0);
      ASSERT_NE(CVWriteDouble(Key(u"Level"), 0, -1), 0);
      // Puts the quality back to good, so that a 64 found later comes from the form just called
      // and not from the round before.
      ASSERT_NE(CVSetQuality(PackedKey(c.ref), kQualityGood, -1), 0);
      TaskMessage armed;
      CVMakeMessage(armed, watcher, 1100, 0, 0, 0, 0);
      // Armed only after the resets. They write with source -1, and if they raised the message,
      // the first one in the queue would not be that of the form.
      ASSERT_NE(CVPrepareEvent(1, PackedKey(c.ref), armed, 0), 0);
      EXPECT_EQ(form(cv_, &c.ref, 9), kSOk);
      TaskMessage message;
      ASSERT_NE(CVGetMessage(message, watcher), 0);
      // 9 is what was passed as w; a form that took the ignored argument for the writer would show
      // -1 here.
      EXPECT_EQ(message.sourceTask, 9);
      // Empties the queue and then disarms the tag, so the resets of the next round neither meet
      // an old message nor raise a new one.
      CVCleanMessageQueue(watcher);
      CVPrepareEvent(0, PackedKey(c.ref), armed, 0);
      char16_t value[64] = {};
      std::uint16_t quality = 0;
      FileTime time;
      CVReadStringExt(PackedKey(c.ref), value, 64, quality, time);
      if (c.stamped) {
        EXPECT_EQ(quality, 64);
        EXPECT_EQ(time, stamp);
      }
      seen.emplace_back(value);
    }
    EXPECT_EQ(seen[0], seen[1]);
    // Equality alone would also hold if both forms left the text tag at its cleared, empty value.
    EXPECT_NE(seen[0], u"");
  }
  CVTaskEnd(watcher);
}

// The capacity counts characters without the terminator: 3 cuts "Hello" to "Hel". Zero and
// negative capacities both give an empty text that the caller still receives and owns.
TEST_F(OleCVTest, TextsOfTheReadsHaveRoomForTheirCapacity) {
  ASSERT_NE(CVWriteString(Key(u"Text"), u"Hello", -1), 0);
  const OleTagRef text = Ref(u"Text");
  char16_t* out = nullptr;
  // Capacity 0: one character, empty; no room for the value.
  ASSERT_EQ(cv_->CVReadString(&text, &out, 0), kSOk);
  EXPECT_EQ(Take(out), u"");
  ASSERT_EQ(cv_->CVReadString(&text, &out, 3), kSOk);
  EXPECT_EQ(Take(out), u"Hel");
  ASSERT_EQ(cv_->CVReadString(&text, &out, -4), kSOk);
  EXPECT_EQ(Take(out), u"");
  // Starts from a pointer that is not null and must not be used, to show that a failed allocation
  // overwrites it with null. A client that frees its out-pointer after an error then does no harm.
  // The request would be for 2147483648 characters with the terminator.
  out = reinterpret_cast<char16_t*>(0x1);
  EXPECT_EQ(cv_->CVReadString(&text, &out, std::numeric_limits<std::int32_t>::max()), kEOutOfMemory);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(cv_->CVReadString(nullptr, &out, 3), kEPointer);
  EXPECT_EQ(cv_->CVReadString(&text, nullptr, 3), kEPointer);

  // This read also hands out quality and time, which must equal what the single exports report for
  // the same tag.
  std::uint16_t quality = 0;
  FileTime time;
  ASSERT_EQ(cv_->CVReadStringUnblock(&text, &out, 10, &quality, &time), kSOk);
  EXPECT_EQ(Take(out), u"Hello");
  EXPECT_EQ(quality, CVGetQuality(Key(u"Text")));
  EXPECT_EQ(time, CVGetTimeStamp(Key(u"Text")));
}

// Texts and records differ when there is nothing to give: a text slot still hands out an empty
// text, while CVGetAlrInfo reports through its status and leaves the pointer alone.
TEST_F(OleCVTest, AlarmSettingsOfTagsWithAndWithoutThem) {
  const OleTagRef level = Ref(u"Level");
  const OleTagRef plain = Ref(u"Count");
  const OleTagRef unknown = Unknown();
  char16_t* text = nullptr;
  ASSERT_EQ(cv_->CVGetAlrRemoteAck(&level, &text, 20), kSOk);
  EXPECT_EQ(Take(text), u"AckLevel");
  // A tag the database does not hold: the empty text of (capacity + 1) characters.
  ASSERT_EQ(cv_->CVGetAlrRemoteAck(&unknown, &text, 20), kSOk);
  // The task allocator can tell the size of a block, which is how the room is checked: capacity 20
  // plus the terminator is 21 characters, 42 bytes.
  IMalloc* allocator = nullptr;
  ASSERT_EQ(CoGetMalloc(1, &allocator), kSOk);
  EXPECT_EQ(allocator->GetSize(text), 21 * sizeof(char16_t));
  EXPECT_EQ(Take(text), u"");
  // Type 2 selects the hi limit here, so the text is the alarm.hi.message of the tag list.
  ASSERT_EQ(cv_->CVGetAlrTypeMessage(&level, 2, &text, 40), kSOk);
  EXPECT_EQ(Take(text), u"Too high");

  OleAlarmInfo* info = nullptr;
  std::int32_t status = -1;
  // A marker address that is compared but never read through. Status 1 with the marker still in
  // place shows that a client must look at the status before it uses or frees the record.
  auto* untouched = reinterpret_cast<OleAlarmInfo*>(0x10);
  info = untouched;
  ASSERT_EQ(cv_->CVGetAlrInfo(&plain, &info, &status), kSOk);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(info, untouched);
  ASSERT_EQ(cv_->CVGetAlrInfo(&unknown, &info, &status), kSOk);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(info, untouched);
  // Status 0 comes with a record of fixed size, 37896 bytes however few limits are used; Level
  // sets only hi, so one is counted.
  ASSERT_EQ(cv_->CVGetAlrInfo(&level, &info, &status), kSOk);
  EXPECT_EQ(status, 0);
  ASSERT_NE(info, untouched);
  EXPECT_EQ(allocator->GetSize(info), 37896u);
  EXPECT_EQ(info->LimitCount, 1);
  EXPECT_EQ(std::u16string(info->Limits[0].Message), u"Too high");
  CoTaskMemFree(info);

  // Settings that come from the tag list stay as they are.
  EXPECT_EQ(cv_->CVSetAlrRemoteAck(&level, u"Other"), kSOk);
  ASSERT_EQ(cv_->CVGetAlrRemoteAck(&level, &text, 20), kSOk);
  EXPECT_EQ(Take(text), u"AckLevel");
  EXPECT_TRUE(LogHas("CVSetAlrRemoteAck: the tag's settings come from the tag list"));
}

// A piece counts only when a tab closes it, the same form that the block reads produce.
TEST_F(OleCVTest, BlockWritesOfTextsCutAtEachTab) {
  const OleTagRef refs[3] = {Ref(u"Text"), Ref(u"Other"), Ref(u"Spare")};
  const std::uint16_t qualities[3] = {kQualityGood, kQualityGood, kQualityGood};
  const FileTime times[3] = {FileTime{1}, FileTime{2}, FileTime{3}};
  struct Case {
    const char16_t* text;
    std::u16string first;
    std::u16string second;
    int third;
  };
  // With "a\tb\t" both strings are closed and Spare gets nothing. With "a\tb" the b has no closing
  // tab, so Other stays empty. With "no tab" not even the first tag gets a text.
  const Case cases[] = {{u"a\tb\t", u"a", u"b", 0}, {u"a\tb", u"a", u"", 0}, {u"no tab", u"", u"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.text));
    // Cleared before each case, so a value left by the case before cannot pass for a piece of this
    // one.
    CVWriteString(Key(u"Text"), u"", -1);
    CVWriteString(Key(u"Other"), u"", -1);
    CVWriteInt(Key(u"Spare"), 0, -1);
    ASSERT_EQ(cv_->CVWriteStringExtExBlock(refs, 3, c.text, qualities, times, -1, 0, 0), kSOk);
    char16_t value[16] = {};
    CVReadString(Key(u"Text"), value, 16);
    EXPECT_EQ(std::u16string(value), c.first);
    CVReadString(Key(u"Other"), value, 16);
    EXPECT_EQ(std::u16string(value), c.second);
    EXPECT_EQ(CVReadInt(Key(u"Spare")), c.third);
  }
  // The count is judged before the pointers: three tags without qualities are an error, while a
  // count of 0 succeeds with every array null.
  EXPECT_EQ(cv_->CVWriteStringExtExBlock(refs, 3, u"a\t", nullptr, times, -1, 0, 0), kEPointer);
  EXPECT_EQ(cv_->CVWriteStringExtExBlock(nullptr, 0, u"a\t", nullptr, nullptr, -1, 0, 0), kSOk);
}

TEST_F(OleCVTest, BlockReadsGiveOneTabbedTextAndPerTagQualityAndTime) {
  // Quality 64 and time 5 are unusual enough to show that the results land at the index of their
  // own tag.
  ASSERT_NE(CVWriteStringEx(Key(u"Text"), u"x", 64, FileTime{5}, -1), 0);
  ASSERT_NE(CVWriteString(Key(u"Other"), u"", -1), 0);
  const OleTagRef refs[2] = {Ref(u"Text"), Ref(u"Other")};
  std::uint16_t qualities[2] = {};
  FileTime times[2];
  char16_t* text = nullptr;
  ASSERT_EQ(cv_->CVReadStringExtBlock(refs, 2, &text, qualities, times), kSOk);
  // One tab per tag, also behind an empty value: "x", tab, nothing, tab. A client can therefore
  // split the text into exactly as many pieces as it asked for.
  EXPECT_EQ(Take(text), u"x\t\t");
  EXPECT_EQ(qualities[0], 64);
  EXPECT_EQ(times[0], FileTime{5});

  ASSERT_NE(CVWriteInt(Key(u"Count"), 12, -1), 0);
  const OleTagRef numbers[2] = {Ref(u"Count"), Ref(u"Level")};
  std::int32_t results[2] = {-1, -1};
  ASSERT_EQ(cv_->CVReadIntExtBlock(numbers, 2, qualities, times, results), kSOk);
  EXPECT_EQ(results[0], 12);
  std::int32_t types[2] = {-1, -1};
  // The types follow the tag list: 1 for the Integer Count, 2 for the Real Level.
  ASSERT_EQ(cv_->CVTypeVarBlock(numbers, 2, types), kSOk);
  EXPECT_EQ(types[0], 1);
  EXPECT_EQ(types[1], 2);
  // A count below 1 does nothing, not even look at the arrays.
  text = nullptr;
  EXPECT_EQ(cv_->CVReadStringExtBlock(nullptr, 0, &text, nullptr, nullptr), kSOk);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(cv_->CVTypeVarBlock(numbers, -3, nullptr), kSOk);
}

TEST_F(OleCVTest, MessagesComeWidenedAndOnlyPlainOnesArePassedOn) {
  const int task = CVTaskInit(u"Client", 0, 0);
  OleTaskMessage* message = nullptr;
  std::int32_t result = -1;
  // An empty queue is no error: the call answers S_OK with result 0 and there is no record to
  // free.
  ASSERT_EQ(cv_->CVGetMessage(task, &message, &result), kSOk);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(message, nullptr);

  // A plain message, whose lParam is just a number, makes the whole trip: each field must come
  // back out of the queue unchanged, the source -1 included.
  OleTaskMessage record;
  record.TargetTask = task;
  record.SourceTask = -1;
  record.MessageId = 1200;
  record.WParam = 7;
  record.LParam = 99;
  ASSERT_EQ(cv_->CVGenerateMessage(&record, -1, &result), kSOk);
  EXPECT_NE(result, 0);
  // Peeking leaves the message in the queue, so the CVGetMessage below gets it again. Each call
  // hands out its own record, which the caller frees.
  ASSERT_EQ(cv_->CVPeekMessage(task, 0, &message, &result), kSOk);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->MessageId, 1200);
  CoTaskMemFree(message);
  ASSERT_EQ(cv_->CVGetMessage(task, &message, &result), kSOk);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->TargetTask, task);
  EXPECT_EQ(message->SourceTask, -1);
  EXPECT_EQ(message->WParam, 7);
  EXPECT_EQ(message->LParam, 99);
  CoTaskMemFree(message);

  // An id whose lParam is a record only the run-time makes is not passed on.
  record.MessageId = static_cast<std::int32_t>(kWriteStateMessage);
  record.LParam = 0x1234;
  ASSERT_EQ(cv_->CVGenerateMessage(&record, -1, &result), kSOk);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(CVGetNumMessages(task), 0);
  // The result is as wide as a pointer. 0x1234 would be taken for an address by the receiver, so
  // the message has to stop before it is sent.
  std::intptr_t sent = -1;
  ASSERT_EQ(cv_->CVExeSendMessage(u"ZORVIK", UM_MAIN_RECIPE_COMMAND, 1, 0x1234, &sent), kSOk);
  EXPECT_EQ(sent, 0);
  EXPECT_TRUE(LogHas("CVExeSendMessage of message 1336 refused"));
  EXPECT_EQ(cv_->CVGenerateMessage(nullptr, -1, &result), kEPointer);
  CVTaskEnd(task);
}

// Tags are found inside expressions too: "{Count + 1}" yields Count. The references come in the
// order of the text.
TEST_F(OleCVTest, TagsInAText) {
  OleTagRef* refs = nullptr;
  std::int32_t count = -1;
  std::int32_t result = 0;
  ASSERT_EQ(cv_->CVGetVarsInString(u"{Level} and {Count + 1}", 5, &refs, &count, &result), kSOk);
  EXPECT_EQ(count, 2);
  EXPECT_NE(result, 0);
  ASSERT_NE(refs, nullptr);
  IMalloc* allocator = nullptr;
  ASSERT_EQ(CoGetMalloc(1, &allocator), kSOk);
  // The array is sized by the tags found, not by the room offered: two tags give three elements,
  // although up to five were allowed.
  EXPECT_EQ(allocator->GetSize(refs), 3 * sizeof(OleTagRef));
  // References are packed into keys before comparing, since the database answers a name with a
  // key.
  TagAddressKey first;
  PackTagRef(first, refs[0]);
  EXPECT_EQ(first, Key(u"Level"));
  CoTaskMemFree(refs);
  // Room for no tags, or a room no database fills: nothing called, nothing made.
  ASSERT_EQ(cv_->CVGetVarsInString(u"{Level}", -1, &refs, &count, &result), kSOk);
  EXPECT_EQ(refs, nullptr);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(cv_->CVGetVarsInString(u"{Level}", std::numeric_limits<std::int32_t>::max(), &refs, &count, &result),
            kSOk);
  EXPECT_EQ(refs, nullptr);
  EXPECT_EQ(result, 0);
}

TEST_F(OleCVTest, LookupsOfAnUnknownTagHandOutTheirPreparedOutputs) {
  const OleTagRef unknown = Unknown();
  // Filled with other values first, to show that the caller's record is really reset. The empty
  // unit is not all zeroes: its scale is 1.
  OleDisplayUnitInfo unit;
  unit.Name[0] = u'x';
  unit.Scale = 9;
  unit.First = 4;
  std::int32_t result = -1;
  ASSERT_EQ(cv_->CVGetVarDisplayUnitInfo(&unknown, &unit, &result), kSOk);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(std::u16string(unit.Name), u"");
  EXPECT_EQ(unit.Scale, 1.0);
  EXPECT_EQ(unit.First, 0);
  EXPECT_EQ(unit.Second, 0);

  // Both records are allocated even when the tag is unknown, so the client has to free them
  // whatever the result says. Type 0 is none of the types that the known tags here report.
  OleTagDefinition* definition = nullptr;
  OleTagData* data = nullptr;
  ASSERT_EQ(cv_->CVFindVar(&unknown, &definition, &data, 0, &result), kSOk);
  EXPECT_EQ(result, 0);
  ASSERT_NE(definition, nullptr);
  ASSERT_NE(data, nullptr);
  const OleTagDefinition zeroDefinition{};
  EXPECT_EQ(std::memcmp(definition, &zeroDefinition, sizeof zeroDefinition), 0);
  EXPECT_EQ(data->Type, 0);
  EXPECT_EQ(data->TextValue[0], u'\0');
  CoTaskMemFree(definition);
  CoTaskMemFree(data);

  // The same call on a known tag: type 2 is Real, and the flag for alarm settings is set because
  // Level has a limit.
  const OleTagRef level = Ref(u"Level");
  ASSERT_EQ(cv_->CVFindVar(&level, &definition, &data, 0, &result), kSOk);
  EXPECT_NE(result, 0);
  EXPECT_EQ(data->Type, 2);
  EXPECT_EQ(data->HasAlarmInfo, 1);
  CoTaskMemFree(definition);
  CoTaskMemFree(data);
}

// The account does have a password, so the empty text cannot come from a missing one. Reading the
// server name from the same account shows that the account was in place.
TEST_F(OleCVTest, TheMailPasswordIsNeverHandedOut) {
  SmtpAccount account;
  account.server = u"mail.example:25";
  account.smtpUser = u"alarms";
  account.smtpPassword = u"secret";
  CVSetSmtpAccount(account);
  char16_t* text = nullptr;
  std::int32_t result = -1;
  ASSERT_EQ(cv_->CVGetSMTPPassFromSmtpServer(&text, 32, &result), kSOk);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Take(text), u"");
  ASSERT_EQ(cv_->CVGetSmtpServer(&text, 32, &result), kSOk);
  EXPECT_EQ(Take(text), u"mail.example:25");
  // The account outlives the call that sets it, so it is replaced by an empty one at the end.
  CVSetSmtpAccount(SmtpAccount{});
}

// Clients may still call these places in the table, so the return code and each out-value count as
// part of the interface.
TEST_F(OleCVTest, ReservedSlotsGiveTheirFixedAnswers) {
  struct Case {
    const char* slot;
    std::function<HRESULT(std::int32_t*)> call;
    HRESULT code;
    std::int32_t out;
  };
  IOleCV* cv = cv_;
  const Case cases[] = {
      {"Reserved1", [cv](auto* r) { return cv->Reserved1(1, 2, r); }, kSOk, 1},
      {"Reserved3", [cv](auto* r) { return cv->Reserved3(1, 2, 3, r); }, kSOk, 1},
      {"Reserved12", [cv](auto* r) { return cv->Reserved12(1, r); }, kSOk, 0},
      {"Reserved17", [cv](auto* r) { return cv->Reserved17(r); }, kSOk, 1},
      {"Reserved19", [cv](auto* r) { return cv->Reserved19(r); }, kSOk, 1},
      {"Reserved23", [cv](auto* r) { return cv->Reserved23(1, 2, r); }, kSOk, 0},
      {"Reserved25", [cv](auto* r) { return cv->Reserved25(r); }, kSOk, 1},
      {"Reserved42", [cv](auto* r) { return cv->Reserved42(1, r); }, kSOk, 0},
      {"Reserved50", [cv](auto* r) { return cv->Reserved50(r); }, kSOk, 0},
      {"Reserved32", [cv](auto* r) { return cv->Reserved32(1, 2, r); }, kENotImpl, 0},
      {"Reserved54", [cv](auto* r) { return cv->Reserved54(1, r); }, kENotImpl, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    // -7 is no expected answer, so the slots that return E_NOTIMPL are also shown to set their
    // out-value to 0.
    std::int32_t out = -7;
    EXPECT_EQ(c.call(&out), c.code);
    EXPECT_EQ(out, c.out);
  }
  for (HRESULT code : {cv_->Reserved56(), cv_->Reserved57(), cv_->Reserved58(), cv_->Reserved59()})
    EXPECT_EQ(code, kENotImpl);
  for (HRESULT code : {cv_->Reserved2(), cv_->Reserved5(), cv_->Reserved10(), cv_->Reserved24(), cv_->Reserved49()})
    EXPECT_EQ(code, kSOk);
  // Two out-values in one slot: both must be cleared although the call itself is not implemented.
  std::int32_t a = -1;
  std::int32_t b = -1;
  EXPECT_EQ(cv_->Reserved55(1, &a, 2, &b), kENotImpl);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  // This slot writes 16 bits, so it cannot share the table, whose calls take a 32-bit result.
  std::int16_t small = -1;
  EXPECT_EQ(cv_->Reserved51(&small), kSOk);
  EXPECT_EQ(small, 0);

  IMalloc* allocator = nullptr;
  ASSERT_EQ(CoGetMalloc(1, &allocator), kSOk);
  char16_t* text = nullptr;
  // No capacity is passed here; the text has a fixed room of 16 characters and the terminator, 34
  // bytes.
  ASSERT_EQ(cv_->Reserved8(&text), kSOk);
  EXPECT_EQ(allocator->GetSize(text), 17 * sizeof(char16_t));
  EXPECT_EQ(Take(text), u"");
  char16_t* texts[3] = {};
  std::int32_t result = -1;
  // The third text has capacity 9 and so gets 10 characters, 20 bytes. The second has capacity 0
  // and must still arrive as an empty text, not as null.
  ASSERT_EQ(cv_->Reserved53(0, 0, &texts[0], 4, 0, 0, 0, &texts[1], 0, &texts[2], 9, &result), kSOk);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(allocator->GetSize(texts[2]), 10 * sizeof(char16_t));
  for (char16_t* one : texts) EXPECT_EQ(Take(one), u"");
}

}  // namespace
}  // namespace zorvik
