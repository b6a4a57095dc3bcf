/*
 * Tests the remote calls against a real project folder, so that both the tag values and the log
 * files they leave can be checked. The fixture loads four tags; a Listener arms a record on a tag
 * and collects the messages that writes post to its task. On top of the writes, the tests cover
 * field names, disarming, coalesced notices, the process-wide counts and update lists, and the
 * recipe task lookup. The last two use a second thread, to show that a write reaches a listener
 * from there and that unblocked reads pass a held batch.
 */
#include "platform/corelib/corelib_remote.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_queues.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_test_fixture.h"
#include "testing/captured_log.h"
#include "util/byte_buffer.h"
#include "util/file_time.h"

namespace zorvik {
namespace {

// 1024 is 0x400; a forced write adds the top bit, which gives the 0x80000400 expected further
// down.
constexpr std::uint32_t kTagChanged = 1024;

using test::KeyOfTag;

// A task with a record armed on a tag.
struct Listener {
  int task;
  // Kept after arming because a test needs the same record again, to disarm it or to arm a variant
  // of it.
  TaskMessage record;

  // The check is an EXPECT because the fatal ASSERT macros can't be used in a constructor.
  Listener(const TagAddressKey& key, std::intptr_t lParam, int flag = 0) : task(CVTaskInit(u"TCPSERVER", 0, 0)) {
    CVMakeMessage(record, task, kTagChanged, 1, lParam, 999, 0);
    EXPECT_EQ(CVPrepareEvent(1, key, record, flag), 1);
  }
  ~Listener() { CVTaskEnd(task); }

  // Empties the queue, so a second call returns just what was posted since the first.
  std::vector<TaskMessage> Take() {
    std::vector<TaskMessage> taken;
    TaskMessage message;
    while (CVGetMessage(message, task)) taken.push_back(message);
    return taken;
  }
};

class RemoteCalls : public CoreLibProjectTest {
 protected:
  // The base class is set up first. The tags follow, with Level, Name and Count covering three
  // value types and Flagged carrying the remote.flag setting that one test looks up in its record.
  void SetUp() override {
    CoreLibProjectTest::SetUp();
    library_.LoadTagList(ParseTagList(u"Level Real\nName String\nCount Integer\nFlagged Integer \"\" remote.flag=1\n"));
  }
  // Reads all the files in the Log folder anew at each call. The directory iterator throws if the
  // folder does not exist, so call this after something has been logged.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator(projectFolder() / "Log")) {
      std::istringstream in(ReadFileText(entry.path()));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }
  bool Logged(const std::string& part) const {
    for (const auto& line : LogLines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  CoreLibrary library_;
};

TEST_F(RemoteCalls, RemoteWritesStampPostAndLeaveOneLineEach) {
  // Remote writes are traced only while category 8 is on, so this has to come before the first
  // write.
  ASSERT_EQ(APCorvaneSetStr(u"LogDebug", u"Category8", u"1"), 1);
  const TagAddressKey level = KeyOfTag(u"Level");
  Listener listener(level, 77);
  // The low 16 bits hold the task and the 3 sits above them; for task 5 the id would be
  // 0x00030005. The posted message keeps the low part as its source, while the trace line shows
  // the whole number. The writer is also the listener here, and it still gets the message.
  const int writer = (3 << 16) | listener.task;
  const FileTime stamp = FileTime::FromParts(0x1234, 0x01DA0000);
  const double value = 5.5;
  ASSERT_EQ(CVWriteRemoteExtEx2(level, 2, &value, 64, stamp, u"10.0.0.9", u"Thin client", 0, 0, -1, -1, writer, 0), 1);
  EXPECT_EQ(CVGetQuality(level), 64);
  EXPECT_EQ(CVGetTimeStamp(level), stamp);
  std::vector<TaskMessage> posted = listener.Take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].messageId, kTagChanged);
  EXPECT_EQ(posted[0].sourceTask, static_cast<std::int16_t>(writer));
  EXPECT_EQ(posted[0].lParam, 77);

  // The same value again: nothing, unless forced, which posts the marked id.
  ASSERT_EQ(CVWriteRemoteExtEx2(level, 2, &value, 64, stamp, u"10.0.0.9", u"Thin client", 0, 0, -1, -1, writer, 0), 1);
  EXPECT_TRUE(listener.Take().empty());
  ASSERT_EQ(CVWriteRemoteExtEx2(level, 2, &value, 64, stamp, u"10.0.0.9", u"Thin client", 0, 1, -1, -1, writer, 0), 1);
  posted = listener.Take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].messageId, 0x80000400u);
  EXPECT_EQ(posted[0].detail, kFieldValue);

  const TagAddressKey name = KeyOfTag(u"Name");
  const TagAddressKey count = KeyOfTag(u"Count");
  ASSERT_EQ(CVWriteStringRemoteEx(name, u"abc", 192, stamp, u"Local", u"Viewer", writer), 1);
  char16_t text[16];
  ASSERT_EQ(CVReadStringUnblock(name, text, 16), 1);
  EXPECT_EQ(std::u16string(text), u"abc");
  ASSERT_EQ(CVWriteIntRemote(count, 7, u"10.0.0.8", u"Web client", 42), 1);
  EXPECT_EQ(CVReadIntUnblock(count), 7);

  char expected[96];
  // The expected line is built at run time because the writer id contains the task id that
  // registration gave out.
  std::snprintf(expected, sizeof(expected), "Remote write: Level by writer 0x%08X from 10.0.0.9 (Thin client)",
                static_cast<unsigned>(writer));
  EXPECT_TRUE(Logged(expected)) << expected;
  EXPECT_TRUE(Logged("Remote write: Name by writer"));
  EXPECT_TRUE(Logged("from Local (Viewer)"));
  // Writer 42 is 0x2A, padded to eight digits.
  EXPECT_TRUE(Logged("Remote write: Count by writer 0x0000002A from 10.0.0.8 (Web client)"));
  EXPECT_FALSE(Logged("abc")) << "values are not logged";
}

TEST_F(RemoteCalls, BadRemoteWritesFailClearly) {
  test::CapturedLog log;
  const TagAddressKey level = KeyOfTag(u"Level");
  const TagAddressKey name = KeyOfTag(u"Name");
  const std::int32_t number = 1;
  EXPECT_EQ(CVWriteRemoteExtEx2(level, 7, &number, 192, FileTime{}, u"x", u"y", 0, 0, -1, -1, 1, 0), 0);
  EXPECT_TRUE(log.Contains(u"value type 7 is not a tag type"));
  // The type is valid here and the pointer is not; a null value must be refused without being
  // read.
  EXPECT_EQ(CVWriteRemoteExtEx2(level, 1, nullptr, 192, FileTime{}, u"x", u"y", 0, 0, -1, -1, 1, 0), 0);
  // Type 3 is text, and text that is no number can't be converted for the Real tag.
  EXPECT_EQ(CVWriteRemoteExtEx2(level, 3, u"not a number", 192, FileTime{}, u"x", u"y", 0, 0, -1, -1, 1, 0), 0);
  TagAddressKey missing = name;
  // The tag number is far beyond the few tags loaded, so the key names no element. The write
  // answers 0 and the two reads give their zero fallbacks.
  missing.tag = 30000;
  EXPECT_EQ(CVWriteIntRemote(missing, 1, u"x", u"y", 1), 0);
  EXPECT_EQ(CVGetQuality(missing), 0);
  EXPECT_EQ(CVGetTimeStamp(missing), FileTime{});
  // Starting from -1 shows that the read really stored a value, and that this value is still the
  // initial 0.
  double read = -1;
  ASSERT_EQ(CVReadDoubleUnblock(level, read), 1);
  EXPECT_EQ(read, 0.0) << "nothing written by the failed writes";
}

TEST(AddressField, NamesAndNumbers) {
  const std::pair<std::u16string_view, int> accepted[] = {
      {u"HIHILIMIT", 6}, {u"HILIMIT", 5}, {u"LOLIMIT", 4}, {u"LOLOLIMIT", 3}, {u"RATELIMIT", 7},
      {u"DEVPLIMIT", 8}, {u"DEVMLIMIT", 9}, {u"DEVSETPOINT", 10}, {u"min", 11}, {u"Max", 12},
      {u"ACK", 14}, {u"BLOCKED", 15}, {u"Quality", 24}, {u"TIMESTAMP", 25},
      {u"2", 2}, {u"23", 23}, {u"25", 25}, {u"58", 58}, {u"68", 68}, {u"72", 72},
  };
  for (const auto& [name, expected] : accepted) {
    int code = -1;
    EXPECT_EQ(DBAddressField(name, code), 1) << Utf16ToUtf8(name);
    EXPECT_EQ(code, expected) << Utf16ToUtf8(name);
  }
  // 1, 26, 57, 67 and 73 lie just outside the accepted ranges. "0024" would be 24 but has four
  // digits, and "-3" fails because a sign is not a digit. The code must keep its -1 in all these
  // cases.
  for (std::u16string_view refused : {u"", u"0", u"1", u"26", u"57", u"67", u"73", u"0024", u"HI LIMIT", u"FOO", u"-3"}) {
    int code = -1;
    EXPECT_EQ(DBAddressField(refused, code), 0) << Utf16ToUtf8(refused);
    EXPECT_EQ(code, -1);
  }
}

TEST_F(RemoteCalls, RecordFlagFollowsTheTagSetting) {
  TagRecord record;
  ASSERT_EQ(CVFindVar(KeyOfTag(u"Flagged"), nullptr, &record, 0), 1);
  EXPECT_NE(record.bits & TagRecord::kRemoteFlagBit, 0u);
  ASSERT_EQ(CVFindVar(KeyOfTag(u"Count"), nullptr, &record, 0), 1);
  EXPECT_EQ(record.bits & TagRecord::kRemoteFlagBit, 0u);
}

TEST_F(RemoteCalls, DisarmAndDeleteLeaveNothingQueued) {
  const TagAddressKey level = KeyOfTag(u"Level");
  Listener listener(level, 0x5150);
  ASSERT_EQ(CVWriteDouble(level, 1, -1), 1);
  ASSERT_EQ(CVWriteDouble(level, 2, -1), 1);
  ASSERT_EQ(CVGetNumMessages(listener.task), 2);
  // Disarming stops new messages but does not take back the two already queued, so the delete is a
  // separate step. Disarm first: in the other order, a write between the two calls could queue
  // another message that stays behind.
  ASSERT_EQ(CVPrepareEvent(0, level, listener.record, 0), 1);
  EXPECT_EQ(CVDelMessagesInTaskLParam(listener.task, 0x5150), 2);
  EXPECT_EQ(CVGetNumMessages(listener.task), 0);
  ASSERT_EQ(CVWriteDouble(level, 3, -1), 1);
  EXPECT_EQ(CVGetNumMessages(listener.task), 0);
}

TEST_F(RemoteCalls, CoalescedRecordsLeaveOneMessagePerRecordAndField) {
  const TagAddressKey level = KeyOfTag(u"Level");
  TagAddressKey hiLimit = level;
  hiLimit.field = kFieldHiLimit;
  // Two records on one task, told apart by lParam 1 and 2. The loop makes 2000 writes, which would
  // be 4000 messages without coalescing. Four remain, in the order of the first round: the value
  // for both records, then the high limit for both.
  Listener anyChange(level, 1, kEventCoalesce);
  TaskMessage second = anyChange.record;
  second.lParam = 2;
  ASSERT_EQ(CVPrepareEvent(1, level, second, kEventCoalesce), 1);
  for (int i = 1; i <= 1000; ++i) {
    ASSERT_EQ(CVWriteDouble(level, i, -1), 1);
    ASSERT_EQ(CVWriteDouble(hiLimit, i, -1), 1);
  }
  std::vector<TaskMessage> posted = anyChange.Take();
  ASSERT_EQ(posted.size(), 4u);  // two records, value and field each
  std::vector<std::pair<std::intptr_t, std::uint32_t>> seen;
  for (const TaskMessage& message : posted) seen.emplace_back(message.lParam, message.detail);
  EXPECT_EQ(seen, (std::vector<std::pair<std::intptr_t, std::uint32_t>>{
                      {1, kFieldValue}, {2, kFieldValue}, {1, static_cast<std::uint32_t>(kFieldHiLimit)},
                      {2, static_cast<std::uint32_t>(kFieldHiLimit)}}));
  double last = 0;
  ASSERT_EQ(CVReadDoubleUnblock(level, last), 1);
  // The left-out messages lose no data, as the listener reads the current value and finds the last
  // one written.
  EXPECT_EQ(last, 1000);
  // Once taken, the next change posts again.
  ASSERT_EQ(CVWriteDouble(level, 1001, -1), 1);
  EXPECT_EQ(anyChange.Take().size(), 2u);
}

TEST_F(RemoteCalls, ConnectionCountsVersionAndUpdateTags) {
  CVSetCurrentWebConnections(3);
  // The counts belong to the process and not to the library object. The expected 2 therefore
  // relies on a start at 0, and the count is set back to 0 below for the tests that follow.
  CVSetCurrentThinClientConnections(CVGetCurrentThinClientConnections() + 2);
  EXPECT_EQ(CVGetCurrentWebConnections(), 3);
  EXPECT_EQ(CVGetCurrentThinClientConnections(), 2);
  CVSetCurrentWebConnections(-1);
  EXPECT_EQ(CVGetCurrentWebConnections(), 0);
  CVSetCurrentThinClientConnections(0);
  EXPECT_GT(CVGetVersion(), 0);

  TagAddressKey keys[64];
  ASSERT_EQ(ALDBGetUpdateTags(keys, 64), 1);
  EXPECT_EQ(keys[0], KeyOfTag(u"AlarmLastMessage"));
  EXPECT_EQ(EVDBGetUpdateTags(keys, 64), 0);
  AddEventUpdateTag(KeyOfTag(u"Count"));
  // Adding the same tag twice must leave a single entry.
  AddEventUpdateTag(KeyOfTag(u"Count"));
  AddAlarmUpdateTag(KeyOfTag(u"Level"));
  ASSERT_EQ(EVDBGetUpdateTags(keys, 64), 1);
  EXPECT_EQ(keys[0], KeyOfTag(u"Count"));
  // The built-in tag takes the one place, so Level is left out; with more room both are returned.
  ASSERT_EQ(ALDBGetUpdateTags(keys, 1), 1) << "never past the capacity";
  EXPECT_EQ(ALDBGetUpdateTags(keys, 64), 2);
  EXPECT_EQ(ALDBGetUpdateTags(nullptr, 64), 0);
  // The lists would otherwise carry over into later tests with keys from this test's tags.
  ResetUpdateTags();
  EXPECT_EQ(EVDBGetUpdateTags(keys, 64), 0);
}

TEST(RemoteQueries, TheRecipeTask) {
  CoreLibrary library;
  EXPECT_EQ(CVGetNumTaskRecipe(), -1);
  // A second task with another name shows that the lookup goes by name and does not take just any
  // registered task.
  const int other = CVTaskInit(u"Report", 0, 0);
  const int recipe = CVTaskInit(u"Recipe", 0, 0);
  EXPECT_EQ(CVGetNumTaskRecipe(), recipe);
  CVTaskEnd(recipe);
  EXPECT_EQ(CVGetNumTaskRecipe(), -1);
  CVTaskEnd(other);
}

TEST_F(RemoteCalls, ServerThreadBufferGoesToTheServersDataLog) {
  ASSERT_EQ(APCorvaneSetStr(u"DataLog", u"TCPServer", u"1"), 1);
  CByteBuffer buffer;
  // The bytes are arbitrary; the test checks that an entry for TCPServer reaches the data log, not
  // how the bytes are written.
  buffer.WriteInt8('2').WriteInt16(0xBEEF);
  CVTraceTcpServerThreadBuffer(buffer);
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator(projectFolder() / "Log")) {
    if (entry.path().filename().string().starts_with("DataLog_"))
      found = ReadFileText(entry.path()).find("TCPServer") != std::string::npos;
  }
  EXPECT_TRUE(found);
}

// Tests that start threads, so that they also run under ThreadSanitizer.
class RemoteCallsConcurrency : public RemoteCalls {};

TEST_F(RemoteCallsConcurrency, WriteFromAnotherThreadReachesTheArmedRecord) {
  const TagAddressKey level = KeyOfTag(u"Level");
  // The record is armed on the tag's own key, yet a write to one of its fields must reach it too.
  // The detail member then tells which field changed.
  TagAddressKey hiLimit = level;
  hiLimit.field = kFieldHiLimit;
  Listener listener(level, 9);
  std::thread client([&] {
    const double limit = 80;
    EXPECT_EQ(CVWriteRemoteExtEx2(hiLimit, 2, &limit, 192, FileTime{}, u"10.0.0.7", u"TCP client", 0, 0, -1, -1, 5, 0),
              1);
  });
  // Joining before the queue is read means that the post has already happened, so no wait or retry
  // is needed.
  client.join();
  const std::vector<TaskMessage> posted = listener.Take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].detail, static_cast<std::uint32_t>(kFieldHiLimit));
  EXPECT_EQ(posted[0].sourceTask, 5);
}

TEST_F(RemoteCallsConcurrency, UnblockReadsPassAHeldBatch) {
  const TagAddressKey level = KeyOfTag(u"Level");
  ASSERT_EQ(CVWriteDoubleEx(level, 12.5, 96, FileTime{77}, -1), 1);
  // `held` lets the reads start only once the other thread has the batch, and `release` keeps the
  // batch open until they are done. A read that waited for the batch would hang this test, since
  // release is set after the reads.
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread driver([&] {
    CVDatabaseLock();
    held = true;
    while (!release) std::this_thread::yield();
    CVDatabaseUnlock();
  });
  while (!held) std::this_thread::yield();
  double value = 0;
  // These checks are EXPECT and not ASSERT: leaving the test early would destroy a thread that was
  // not joined, which ends the process.
  EXPECT_EQ(CVReadDoubleUnblock(level, value), 1);
  EXPECT_EQ(value, 12.5);
  // 12.5 is read as the integer 12.
  EXPECT_EQ(CVReadIntUnblock(level), 12);
  EXPECT_EQ(CVGetQuality(level), 96);
  EXPECT_EQ(CVGetTimeStamp(level), FileTime{77});
  release = true;
  driver.join();
}

}  // namespace
}  // namespace zorvik
