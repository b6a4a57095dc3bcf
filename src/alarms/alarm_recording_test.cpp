// The recording of alarm events: the completed record, the active list and its counter tags,
// and the alarm history day files byte for byte.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "alarms/alarm_task.h"
#include "alarms/alarm_test_support.h"
#include "core/core_test_support.h"
#include "platform/corelib/alarm_list.h"
#include "platform/corelib/alarm_message_text.h"
#include "platform/corelib/tag_alarm_settings.h"
#include "platform/win/clock.h"
#include "testing/captured_log.h"
#include "testing/child_process.h"
#include "testing/time_zone_fixture.h"
#include "util/text_file.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Drives CAlarmTask through activations, acknowledgements and normalizations and checks what each
// leaves behind: the completed record, the active list, the counter tags and the bytes of the day
// files. A test writes group sheets and history settings first, then starts a task and hands a
// record and a tag to RecordAlarmEvent. Lines are looked for in a day file after EndHistoryCycle,
// which ends the cycle that wrote them. LineOf turns the completed record into its text and
// DayFile wraps such texts in the expected bytes, so record and file are checked against each
// other. The last two tests run the writer in a child process, to kill it or to limit its file
// size.
constexpr char kRecordingTags[] =
    "Level Real \"\" alarm.hi=80 alarm.hi.group=1 alarm.hi.message=\"Level {Level}\" alarm.hi.selection=SELECTED "
    "alarm.lo=10 alarm.lo.group=2 alarm.lo.message=Low\r\n"
    "Broken Real \"\" alarm.hi=1 alarm.hi.group=1 alarm.hi.message=\"Bad {1 +}\"\r\n"
    "Gone Real \"\" alarm.hi=1 alarm.hi.group=1 alarm.hi.message=\"Gone {Vanished}\"\r\n"
    "Count Integer\r\nUnacked Integer\r\nCount2 Integer\r\nUnacked2 Integer\r\n";

// The bytes of a day file: mark, header and lines, plain or scrambled, encoded here on their own.
std::string DayFile(const std::vector<std::u16string>& lines, bool scrambled) {
  // The header is a title and an empty line. In plain form it takes 36 bytes with the mark: 2 for
  // the mark, 26 for the 13 title characters and 8 for two line ends of two units each.
  std::u16string text = u"Alarm Summary\n\n";
  for (const auto& line : lines) text += line + u"\n";
  // The mark is added before the loop, so it stays readable in a scrambled file too.
  std::string bytes = "\xFF\xFE";
  for (char16_t unit : text) {
    // Plain files end a line with CR LF, scrambled ones with LF alone. The explicit length of 2 is
    // needed because the CR unit's high byte is zero and would otherwise end the string.
    if (!scrambled && unit == u'\n') bytes += std::string("\r\0", 2);
    // Low byte first, as the mark FF FE announces.
    for (const auto byte : {static_cast<std::uint8_t>(unit & 0xFF), static_cast<std::uint8_t>(unit >> 8)}) {
      const auto inverted = static_cast<std::uint8_t>(~byte);
      // Scrambling inverts a byte and swaps its halves: 'A' is 0x41, inverted 0xBE, written as
      // 0xEB, and its zero high byte becomes 0xFF. The inner cast cuts off the bits that the shift
      // moves above the eighth.
      bytes += static_cast<char>(scrambled ? static_cast<std::uint8_t>(inverted << 4 | inverted >> 4) : byte);
    }
  }
  return bytes;
}

// Merges the record with the production function, so the day file tests check that the file holds
// this very text, not how the text is laid out. Call it after RecordAlarmEvent has completed the
// record, and before the record is reused.
std::u16string LineOf(const CAlarmRecord& record) {
  std::vector<char16_t> line(16384);
  const int length = ALMergeAlarmMessage(line.data(), record, 16384);
  return std::u16string(line.data(), static_cast<std::size_t>(length));
}

class AlarmRecordingTest : public AlarmTaskFixture {
 protected:
  // Gives the fixture this file's tag definitions: Level with a Hi and a Lo alarm, two tags whose
  // messages cannot be built, and the counter tags of two groups.
  const char* Tags() const override { return kRecordingTags; }
};

// Runs the whole table twice, plain and scrambled, with a fresh task per case. An event may be
// listed without being written, written without being listed, or neither, and the outcome is
// kRecorded in all of these.
TEST_F(AlarmRecordingTest, DayFilesHoldTheHeaderAndEachLineByteForByte) {
  struct Case {
    const char* what;
    int kind;
    FileTime when;  // the tag's change time, and the clock's wall time
    std::string list;
    std::string recordAck;
    const char16_t* user;   // the argument; the "Username" tag reads "operator"
    std::u16string userTag;
    int destination;
    const char* file;  // empty: no line anywhere
    bool listed;
    std::u16string expectedUser;
  };
  // The file is named after the local day, not the UTC day: 22:30 UTC on 31 January must land in
  // al260201.alh.
  const FileTime midnightEast = At(2026, 1, 31, 22, 30);  // 00:30 on 1 February at UTC+2
  const std::vector<Case> cases = {
      {"an acknowledgement after local midnight", kAlarmAcknowledgement, midnightEast, "1", "1", u"Ann", u"operator", 1,
       "al260201.alh", false, u"Ann"},
      {"an activation of 2009 is listed", kAlarmActivation, At(2009, 7, 4, 12, 0), "1", "1", nullptr, u"operator", 1,
       "al090704.alh", true, u"operator"},
      {"an acknowledgement not recorded", kAlarmAcknowledgement, midnightEast, "1", "0", u"Ann", u"operator", 1, "",
       false, u"Ann"},
      {"an activation not listed is written", kAlarmActivation, midnightEast, "0", "1", u"Ann", u"operator", 1,
       "al260201.alh", false, u"Ann"},
      {"no user anywhere", kAlarmActivation, midnightEast, "1", "1", u"", u"", 1, "al260201.alh", true, u""},
      {"a second copy", kAlarmNormalization, midnightEast, "1", "1", u"Bob", u"operator", 2, "al260201.alh", false,
       u"Bob"},
      {"no history destination", kAlarmActivation, midnightEast, "1", "1", u"Bob", u"operator", 0, "", true, u"Bob"},
  };
  const fs::path second = temp_.path() / "Storage Card";
  fs::create_directories(second / "ALARM");
  for (const bool scrambled : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (scrambled ? ", scrambled" : ", plain"));
      // Both folders are emptied so that the count of files below sees this case alone. Only the
      // second one is put back here, since the copy needs it to exist; the alarm folder is left to
      // the code under test.
      for (const fs::path& folder : {AlarmFolder(), second / "ALARM"}) fs::remove_all(folder);
      fs::create_directories(second / "ALARM");
      Sheet(1, GroupFields(c.list, c.recordAck, "1"));
      Set(u"History", u"Format", scrambled ? u"3" : u"0");
      // Builds the one-digit setting text from the number: 2 becomes "2", which asks for a copy in
      // both folders, while 0 asks for none.
      Set(u"History", u"Destination", std::u16string(1, static_cast<char16_t>(u'0' + c.destination)));
      Set(u"History", u"SecondFolder", Wide(second));
      CAlarmTask task;
      ASSERT_TRUE(task.Start(false, false));
      ManualClock clock(0, *FileTimeToTimePoint(c.when));
      // Replaces the clock for this pass only; the next case installs its own.
      ScopedClock useClock(clock);
      CVWriteString(Key(u"Username"), c.userTag, -1);
      TagRecord tag = Find(Key(u"Level"));
      // Clock and tag get the same time, so the expected stamp is the same for all three kinds of
      // event.
      tag.timeStamp = c.when;
      CAlarmRecord record = Alarm(u"Level", kAlarmHi, 1, true);
      // The list is compared by its growth, so items left from an earlier case do not matter.
      const int before = ALGetListAlarmSize();
      EXPECT_EQ(task.RecordAlarmEvent(record, c.kind, kAlarmHi, 85.5, tag, nullptr, nullptr, c.user, u"ST1"),
                AlarmRecordOutcome::kRecorded);
      task.EndHistoryCycle();
      EXPECT_EQ(record.User.view(), c.expectedUser);
      EXPECT_EQ(record.Value, 85.5);
      // The message reads the tag's current value, 0, and not the 85.5 handed over with the event,
      // which goes into Value alone.
      EXPECT_EQ(record.Message.view(), u"Level 0");
      // The selection keeps seven characters, so SELECTED loses its last one.
      EXPECT_EQ(record.GetSelection(), u"SELECTE");
      EXPECT_EQ(record.GetStation(), u"ST1");
      // Each kind of event stamps a time field of its own; the other two are not looked at here.
      const FileTime stamped = c.kind == kAlarmActivation        ? record.ActivationTime
                               : c.kind == kAlarmAcknowledgement ? record.AckTime
                                                                 : record.NormTime;
      EXPECT_EQ(stamped, c.when);
      EXPECT_EQ(ALGetListAlarmSize() - before, c.listed ? 1 : 0);
      EXPECT_EQ(CVReadInt(Key(u"Count")), c.listed ? 1 : 0) << "not listed: the counters stay";
      if (c.listed) {
        // The last number of the key text is the alarm type, 2 for Hi.
        EXPECT_EQ(record.KeyText.view(), FormatWide(u"%d:0:0:2", Key(u"Level").tag));
        EXPECT_EQ(record.Flags.Beep(), 1U);
      }
      std::vector<fs::path> written;
      for (const fs::path& folder : {AlarmFolder(), second / "ALARM"})
        if (fs::exists(folder))
          for (const auto& entry : fs::directory_iterator(folder)) written.push_back(entry.path());
      // An empty file name means that no line is expected. Otherwise destination 2 gives two files
      // and destination 1 gives one; as the folders are listed in full, a stray extra file fails
      // the case too.
      const std::size_t copies = std::string(c.file).empty() ? 0 : (c.destination == 2 ? 2 : 1);
      ASSERT_EQ(written.size(), copies);
      for (const fs::path& path : written) {
        EXPECT_EQ(path.filename(), c.file);
        EXPECT_EQ(ReadFileText(path), DayFile({LineOf(record)}, scrambled));
      }
      task.Finish();
      // The counters are compared with absolute values, 0 or 1, so each case has to begin at zero.
      CVWriteInt(Key(u"Count"), 0, -1);
      CVWriteInt(Key(u"Unacked"), 0, -1);
    }
  }
}

// A delay record carries its own time, value and previous value, and the group's mode decides
// which of them reach the alarm record. The last part uses the fixture's task for an alarm without
// acknowledgement and for the key text.
TEST_F(AlarmRecordingTest, DelayRecordsFollowTheTimeStampModeOfTheirGroup) {
  struct Case {
    const char* mode;
    double value;
    FileTime activation;
    double previous;
  };
  // Three different times show where the stamp came from: the tag's change at 8:00, the delay
  // record's first sight at 7:59 or the clock at 8:05. Likewise 85.5 and 60 come from the event
  // and the tag, 81 and 79 from the delay record. Mode 2 takes only its time from the clock and
  // keeps the event's values.
  const FileTime changed = At(2026, 3, 1, 8, 0), firstSeen = At(2026, 3, 1, 7, 59), now = At(2026, 3, 1, 8, 5);
  const std::vector<Case> cases = {
      {"0", 85.5, changed, 60.0},    // the delay record is ignored
      {"1", 81.0, firstSeen, 79.0},  // used as it is
      {"2", 85.5, now, 60.0},        // restamped first
  };
  ManualClock clock(0, *FileTimeToTimePoint(now));
  ScopedClock useClock(clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Sheet(1, GroupFields("1", "1", c.mode));
    CAlarmTask task;
    ASSERT_TRUE(task.Start(false, false));
    TagRecord tag = Find(Key(u"Level"));
    tag.timeStamp = changed;
    // The previous value is reached through the tag's alarm pointer; it is the one expected when
    // the delay record's 79 is not used.
    tag.alarm->SetPrevious(60.0, 1);
    // The entry belongs to the task and is filled in place. Its address is passed on below, so no
    // further delay is added in between.
    CAlarmDelay& delay = task.AddAlarmDelay();
    delay = CAlarmDelay{Key(u"Level"), firstSeen, 81.0, 79.0, 0, kAlarmHi};
    CAlarmRecord record = Alarm(u"Level", kAlarmHi, 1, true);
    const int soundingBefore = task.m_soundingUnacked;
    ASSERT_EQ(task.RecordAlarmEvent(record, kAlarmActivation, kAlarmHi, 85.5, tag, &delay, nullptr, u"Ann"),
              AlarmRecordOutcome::kRecorded);
    EXPECT_EQ(record.Value, c.value);
    EXPECT_EQ(record.ActivationTime, c.activation);
    EXPECT_EQ(record.PreviousValue, c.previous);
    // Minutes to add to local time to get UTC, hence negative east of Greenwich: UTC+2 gives -120.
    EXPECT_EQ(record.Bias, -120);
    EXPECT_EQ(record.Flags.Beep(), 1U) << "acknowledgement required in a beeping group";
    EXPECT_EQ(task.m_soundingUnacked, soundingBefore + 1);
    task.Finish();
  }
  Sheet(1, GroupFields("1", "1", "1"));
  StartTask();
  TagRecord tag = Find(Key(u"Level"));
  CAlarmRecord quiet = Alarm(u"Level", kAlarmHi, 1, false);
  ASSERT_EQ(task_.RecordAlarmEvent(quiet, kAlarmActivation, kAlarmHi, 85.5, tag), AlarmRecordOutcome::kRecorded);
  EXPECT_EQ(quiet.Flags.Beep(), 0U) << "no acknowledgement: no beep";
  EXPECT_EQ(task_.m_soundingUnacked, 0);
  // The third number loses its high bits, 0x2005 being written as 5, while a negative second
  // number keeps its sign. The type LoLo is written as 8.
  EXPECT_EQ(task_.FormatAlarmKey(TagAddressKey{7, -3, 0x2005, 0, 0}, kAlarmLoLo), u"7:-3:5:8");
}

TEST_F(AlarmRecordingTest, CounterTagsAlwaysEqualARecountOfTheList) {
  Sheet(1, GroupFields("1", "1", "1"));
  // Group 2 gets counter tags of its own, so a change booked to the wrong group shows up.
  Sheet(2, GroupFields("1", "1", "1", "Count2", "Unacked2"));
  StartTask();
  const TagRecord level = Find(Key(u"Level"));
  // Records an activation with a value of 1; the type, group and need for acknowledgement are what
  // the counters depend on here.
  const auto activate = [&](int type, int group, bool ack) {
    CAlarmRecord record = Alarm(u"Level", type, group, ack);
    EXPECT_EQ(task_.RecordAlarmEvent(record, kAlarmActivation, type, 1, level), AlarmRecordOutcome::kRecorded);
  };
  activate(kAlarmHi, 1, true);
  ExpectCountersMatchTheList("activation with acknowledgement");
  activate(kAlarmLo, 2, false);
  activate(kAlarmLo, 2, false);
  ExpectCountersMatchTheList("two activations without acknowledgement");
  activate(kAlarmHiHi, 1, true);
  {
    // The item pointer leads into the shared list, so the lock is held for as long as it is used
    // and given back before the counters are compared.
    AlarmListLock lock;
    CAlarmRecord* item = ALGetAlarmItem(0);
    // The flag is cleared before the counting call, which adjusts the counters but is handed an
    // item already acknowledged.
    item->Flags.SetUnacknowledged(0);
    task_.CountAcknowledgedItem(*item);
  }
  ExpectCountersMatchTheList("acknowledged");
  CAlarmRecord normal = Alarm(u"Level", kAlarmLo, 2, false);
  EXPECT_EQ(task_.RecordAlarmEvent(normal, kAlarmNormalization, kAlarmLo, 20, level), AlarmRecordOutcome::kRecorded);
  ExpectCountersMatchTheList("normalized");
  // Item 1 goes before item 0, so that index 0 still means the acknowledged item in the next
  // removal.
  task_.RemoveAlarmItem(1);
  ExpectCountersMatchTheList("removed without acknowledgement");
  task_.RemoveAlarmItem(0);
  ExpectCountersMatchTheList("removed the acknowledged one");
  CAlarmRecord external = Alarm(u"Level", kAlarmHi, 1, true);
  // An item from a driver is put on the list directly, without RecordAlarmEvent, and must leave
  // the counter tags as they are.
  external.SourceKind = kAlarmSourceDriver;
  task_.AddAlarmItem(external, false);
  ExpectCountersMatchTheList("an external item is not counted");
  // Four activations, two removals and the external item leave three. The normalization took
  // nothing off the list.
  ASSERT_EQ(ALGetListAlarmSize(), 3);
  task_.Finish();
  started_ = false;
  // Finishing empties the list, and the counter tags must follow it down to zero.
  EXPECT_EQ(ALGetListAlarmSize(), 0);
  EXPECT_EQ(CVReadInt(Key(u"Count")), 0);
  EXPECT_EQ(CVReadInt(Key(u"Unacked")), 0);
  EXPECT_EQ(CVReadInt(Key(u"Count2")), 0);
}

TEST_F(AlarmRecordingTest, ARecordOfAnExternalSourceFollowsItsDefinition) {
  Sheet(1, GroupFields("1", "1", "1"));
  StartTask();
  CAlarmSourceDefinition definition;
  definition.List = false;
  definition.RecordNorm = false;
  // Zero would mean that the definition was not added; the handle is what ties a record to it.
  const std::uint32_t handle = ALAddSourceDefinition(definition);
  ASSERT_NE(handle, 0U);
  const TagRecord level = Find(Key(u"Level"));
  CAlarmRecord record = Alarm(u"Level", kAlarmHi, 99, true);  // no such group: the definition decides
  record.SourceDefinition = handle;
  record.ActivationTime = At(2026, 5, 2, 10, 0);
  record.Message = u"Pump {Level}";
  // The outcome is kRecorded although the definition keeps normalizations out of the history: it
  // tells that the event was handled, not that a line was written.
  EXPECT_EQ(task_.RecordAlarmEvent(record, kAlarmNormalization, kAlarmHi, 3, level), AlarmRecordOutcome::kRecorded);
  EXPECT_EQ(record.NormTime, record.ActivationTime) << "its own event time";
  EXPECT_EQ(record.Message.view(), u"Pump 0") << "its own message on a normalization";
  EXPECT_EQ(task_.RecordAlarmEvent(record, kAlarmActivation, kAlarmHi, 3, level), AlarmRecordOutcome::kRecorded);
  task_.EndHistoryCycle();
  EXPECT_EQ(ALGetListAlarmSize(), 0) << "the definition lists nothing";
  // The file is named after the record's own time, 2 May, since neither the tag nor the clock was
  // set to that day.
  EXPECT_EQ(ReadFileText(AlarmFolder() / "al260502.alh"), DayFile({LineOf(record)}, false))
      << "only the activation: normalizations are not recorded";
  // A handle without a definition is refused, and so is a group without a sheet, as in the next
  // record. Neither falls back to group 1.
  record.SourceDefinition = handle + 1;
  EXPECT_EQ(task_.RecordAlarmEvent(record, kAlarmActivation, kAlarmHi, 3, level), AlarmRecordOutcome::kNotRecorded);
  CAlarmRecord beyond = Alarm(u"Level", kAlarmHi, 2, true);
  EXPECT_EQ(task_.RecordAlarmEvent(beyond, kAlarmActivation, kAlarmHi, 3, level), AlarmRecordOutcome::kNotRecorded);
}

// An alarm of an external source counts in its definition's counter tags, not its group's;
// an operator's acknowledgement marks the definition acknowledged, a tag's does not.
TEST_F(AlarmRecordingTest, AnExternalSourcesAcknowledgementMarksItsDefinitionAndMovesItsCounters) {
  Sheet(1, GroupFields("1", "1", "1"));
  StartTask();
  struct Case {
    const char* what;
    bool active;
    bool fromTag;
    bool removed;
    int listed;  // the definition's counters after the acknowledgement
    bool marked;
  };
  const std::vector<Case> cases = {
      {"active, by an operator", true, false, false, 1, true},
      {"normalized, by an operator", false, false, true, 0, true},
      {"normalized, by a tag", false, true, true, 0, false},
  };
  const TagRecord level = Find(Key(u"Level"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a new definition, because the acknowledged mark stays with the definition
    // and would carry over.
    CAlarmSourceDefinition definition;
    definition.CountTag = Key(u"Count2");
    definition.UnackedTag = Key(u"Unacked2");
    const std::uint32_t handle = ALAddSourceDefinition(definition);
    ASSERT_NE(handle, 0U);
    CAlarmRecord record = Alarm(u"Level", kAlarmHi, 1, true);
    record.SourceDefinition = handle;
    record.ActivationTime = At(2026, 5, 2, 10, 0);
    ASSERT_EQ(task_.RecordAlarmEvent(record, kAlarmActivation, kAlarmHi, 90, level), AlarmRecordOutcome::kRecorded);
    ASSERT_EQ(ALGetListAlarmSize(), 1);
    EXPECT_EQ(CVReadInt(Key(u"Count2")), 1);
    EXPECT_EQ(CVReadInt(Key(u"Unacked2")), 1);
    EXPECT_EQ(CVReadInt(Key(u"Count")), 0) << "not the group's";
    EXPECT_EQ(CVReadInt(Key(u"Unacked")), 0) << "not the group's";
    {
      AlarmListLock lock;
      // Clearing the active flag stands in for a normalization. An acknowledged alarm that is
      // still active stays on the list; one no longer active leaves it.
      ALGetAlarmItem(0)->Flags.SetActive(c.active ? 1 : 0);
      // When this returns true the item has been taken off the list, so it is fetched afresh and
      // not kept.
      EXPECT_EQ(task_.AcknowledgeItem(ALGetAlarmItem(0), 0, c.fromTag), c.removed);
    }
    EXPECT_EQ(ALGetListAlarmSize(), c.removed ? 0 : 1);
    EXPECT_EQ(CVReadInt(Key(u"Count2")), c.listed);
    EXPECT_EQ(CVReadInt(Key(u"Unacked2")), 0);
    EXPECT_EQ(CVReadInt(Key(u"Count")), 0);
    EXPECT_EQ(CVReadInt(Key(u"Unacked")), 0);
    CAlarmSourceDefinition read;
    // The mark is read back through a copy. The third case tells the two origins apart: the alarm
    // is removed just as for an operator, but the mark stays false.
    ASSERT_EQ(ALGetSourceDefinition(handle, read), 1);
    EXPECT_EQ(read.Acknowledged, c.marked);
    while (ALGetListAlarmSize() > 0) task_.RemoveAlarmItem(0);
    EXPECT_EQ(CVReadInt(Key(u"Count2")), 0);
  }
  EXPECT_EQ(ALMarkSourceDefinitionAcknowledged(0), 0) << "no definition";
}

TEST_F(AlarmRecordingTest, ADayFileHeldOpenByAReaderIsAppendedTo) {
  Sheet(1, GroupFields("1", "1", "1"));
  StartTask();
  ManualClock clock(0, *FileTimeToTimePoint(At(2026, 6, 1, 9, 0)));
  ScopedClock useClock(clock);
  TagRecord level = Find(Key(u"Level"));
  level.timeStamp = At(2026, 6, 1, 9, 0);
  CAlarmRecord first = Alarm(u"Level", kAlarmHi, 1, true);
  ASSERT_EQ(task_.RecordAlarmEvent(first, kAlarmActivation, kAlarmHi, 1, level), AlarmRecordOutcome::kRecorded);
  task_.EndHistoryCycle();
  // The reader opens the file between two cycles and denies writing to others, yet the second
  // cycle must still get its line in.
  CKELStdioFile reader;
  ASSERT_TRUE(reader.Open(AlarmFolder() / "al260601.alh",
                          CKELStdioFile::modeRead | CKELStdioFile::shareDenyWrite | CKELStdioFile::typeText));
  CAlarmRecord second = Alarm(u"Level", kAlarmHi, 1, true);
  ASSERT_EQ(task_.RecordAlarmEvent(second, kAlarmAcknowledgement, kAlarmHi, 2, level, nullptr, u"seen"),
            AlarmRecordOutcome::kRecorded);
  task_.EndHistoryCycle();
  std::vector<std::u16string> lines;
  // Reading starts only after the second cycle. Text mode takes off the line ends, so the header
  // arrives as its title and an empty string.
  for (std::u16string line; reader.ReadString(line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::u16string>{u"Alarm Summary", u"", LineOf(first), LineOf(second)}))
      << "the reader sees the line once its cycle ended";
  EXPECT_EQ(second.Comment.view(), u"seen");
}

// Whether a descriptor of this process leads to `file`.
bool HeldOpen(const fs::path& file) {
  std::error_code error;
  for (const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd", error))
    if (fs::read_symlink(fd.path(), error) == file) return true;
  return false;
}

// The task keeps a day file open across cycles, so a descriptor can go on pointing at a file that
// has been renamed or deleted. Each new cycle must notice this and start a new file at the
// original path.
TEST_F(AlarmRecordingTest, ADayFileMovedOrRemovedBetweenCyclesIsMadeAgain) {
  Sheet(1, GroupFields("1", "1", "1"));
  StartTask();
  ManualClock clock(0, *FileTimeToTimePoint(At(2026, 6, 3, 9, 0)));
  ScopedClock useClock(clock);
  TagRecord level = Find(Key(u"Level"));
  level.timeStamp = At(2026, 6, 3, 9, 0);
  const fs::path file = AlarmFolder() / "al260603.alh";
  const fs::path moved = AlarmFolder() / "moved.alh";
  // Moving comes up twice, the second time after a removal; that rename replaces the moved.alh of
  // the first round.
  for (const bool removed : {false, true, false}) {
    SCOPED_TRACE(removed ? "removed" : "moved");
    fs::remove(file);  // held since the case before: this cycle must make it again too
    CAlarmRecord first = Alarm(u"Level", kAlarmHi, 1, true);
    ASSERT_EQ(task_.RecordAlarmEvent(first, kAlarmActivation, kAlarmHi, 1, level), AlarmRecordOutcome::kRecorded);
    task_.EndHistoryCycle();
    if (removed)
      fs::remove(file);
    else
      fs::rename(file, moved);
    CAlarmRecord second = Alarm(u"Level", kAlarmHi, 1, true);
    ASSERT_EQ(task_.RecordAlarmEvent(second, kAlarmAcknowledgement, kAlarmHi, 2, level),
              AlarmRecordOutcome::kRecorded);
    task_.EndHistoryCycle();
    // Only the second line may be here. Had the task gone on with its old descriptor, the line
    // would have followed the file to its new name, which the next check rules out.
    EXPECT_EQ(ReadFileText(file), DayFile({LineOf(second)}, false)) << "a new file, header first";
    if (!removed) {
      EXPECT_EQ(ReadFileText(moved), DayFile({LineOf(first)}, false)) << "the moved file keeps its line";
    }
  }

  // A day whose cycles end without a line for it lets its file go.
  level.timeStamp = At(2026, 6, 4, 9, 0);
  CAlarmRecord nextDay = Alarm(u"Level", kAlarmHi, 1, true);
  ASSERT_EQ(task_.RecordAlarmEvent(nextDay, kAlarmActivation, kAlarmHi, 3, level), AlarmRecordOutcome::kRecorded);
  // Recording for 4 June does not release the file of 3 June at once; that happens when the cycle
  // ends without a line for the older day.
  EXPECT_TRUE(HeldOpen(file)) << "written in the cycle before: still held";
  task_.EndHistoryCycle();
  EXPECT_FALSE(HeldOpen(file));
  EXPECT_TRUE(HeldOpen(AlarmFolder() / "al260604.alh"));
  EXPECT_EQ(ReadFileText(AlarmFolder() / "al260604.alh"), DayFile({LineOf(nextDay)}, false));
  task_.Finish();
  EXPECT_FALSE(HeldOpen(AlarmFolder() / "al260604.alh")) << "the task lets every file go when it finishes";
}

TEST_F(AlarmRecordingTest, BadInputHasThePartsOutcomeAndOneLogLine) {
  Sheet(1, GroupFields("1", "1", "1"));
  Set(u"History", u"Destination", u"2");
  Set(u"History", u"SecondFolder", Wide(temp_.path() / "NoCard"));
  StartTask();
  ManualClock clock(100, *FileTimeToTimePoint(At(2026, 6, 2, 9, 0)));
  ScopedClock useClock(clock);
  test::CapturedLog log;
  // Broken has an expression that cannot be evaluated, Gone names a tag that does not exist. Both
  // drop the event as a whole, so the list stays empty.
  for (const char16_t* tag : {u"Broken", u"Gone"}) {
    SCOPED_TRACE(Utf16ToUtf8(tag));
    CAlarmRecord record = Alarm(tag, kAlarmHi, 1, true);
    EXPECT_EQ(task_.RecordAlarmEvent(record, kAlarmActivation, kAlarmHi, 2, Find(Key(tag))),
              AlarmRecordOutcome::kDropped);
    EXPECT_TRUE(log.Has({u"Hi message of tag", tag, u"dropped"})) << Utf16ToUtf8(log.Text());
  }
  EXPECT_EQ(ALGetListAlarmSize(), 0);
  EXPECT_FALSE(fs::exists(AlarmFolder() / "al260602.alh"));

  TagRecord level = Find(Key(u"Level"));
  level.timeStamp = At(2026, 6, 2, 9, 0);
  CAlarmRecord record = Alarm(u"Level", kAlarmHi, 1, true);
  EXPECT_EQ(task_.RecordAlarmEvent(record, kAlarmActivation, kAlarmHi, 2, level, nullptr, nullptr, nullptr,
                                   u"STATION-OF-20-CHARS"),
            AlarmRecordOutcome::kHistoryFailed)
      << "the second folder is missing: no copy, no mail";
  // The station is cut to its first 15 characters.
  EXPECT_EQ(record.GetStation(), u"STATION-OF-20-C");
  // The text is kept now, since the same record is used for the next event and completed anew.
  const std::u16string first = LineOf(record);
  clock.Advance(1000);
  EXPECT_EQ(task_.RecordAlarmEvent(record, kAlarmActivation, kAlarmHi, 2, level), AlarmRecordOutcome::kHistoryFailed);
  task_.EndHistoryCycle();
  EXPECT_EQ(ReadFileText(AlarmFolder() / "al260602.alh"), DayFile({first, LineOf(record)}, false))
      << "the alarm folder gets both lines";
  // The path is joined with backslashes after the folder as it was set, hence the mixed
  // separators.
  const std::string expected = "Alarm history could not be saved, '" + Utf16ToUtf8(Wide(temp_.path())) +
                               "/NoCard\\ALARM\\al260602.alh', cause:  2";
  std::string runLog = RunLog();
  std::size_t boxes = 0;
  for (std::size_t at = runLog.find("CEMessageBox (0) - " + expected); at != std::string::npos;
       at = runLog.find("CEMessageBox (0) - " + expected, at + 1))
    ++boxes;
  EXPECT_EQ(boxes, 1U) << "one message box: the second failure comes within SaveErrorTimeOut\n" << runLog;
  // Now 61001 ms after the first report, so the failure is reported again. The one at 1000 ms fell
  // within the waiting time and left no trace.
  clock.Advance(60001);
  EXPECT_EQ(task_.RecordAlarmEvent(record, kAlarmActivation, kAlarmHi, 2, level), AlarmRecordOutcome::kHistoryFailed);
  runLog = RunLog();
  std::size_t traces = 0;
  for (std::size_t at = runLog.find(expected); at != std::string::npos; at = runLog.find(expected, at + 1)) ++traces;
  EXPECT_EQ(traces, 3U) << "box and trace of the first report, trace of the second, none between\n" << runLog;
}

// Processes that write the day files and die under them.
class AlarmRecordingConcurrency : public AlarmRecordingTest {};

TEST_F(AlarmRecordingConcurrency, AKilledWriterLeavesTheHeaderAndWholeLinesOnly) {
  Sheet(1, GroupFields("1", "1", "1"));
  StartTask();
  ManualClock clock(0, *FileTimeToTimePoint(At(2026, 7, 1, 12, 0)));
  ScopedClock useClock(clock);
  // The child inherits the started task and the replaced clock, and loops until it is killed.
  // Leaving the loop early, by the return after a failed event, means that it never reports ready.
  ASSERT_TRUE(test::KillChildOnceReady([&](const std::function<void()>& ready) {
    TagRecord level = Find(Key(u"Level"));
    level.timeStamp = At(2026, 7, 1, 12, 0);
    for (int event = 0;; ++event) {
      CAlarmRecord record = Alarm(u"Level", kAlarmHi, 1, true);
      record.Comment = std::u16string(static_cast<std::size_t>(event % 300), u'c');  // lines of many lengths
      // The event number serves as the value, so the parent can tell from each line which event it
      // was; the kinds take turns by event % 3.
      if (task_.RecordAlarmEvent(record, event % 3, kAlarmHi, event, level) != AlarmRecordOutcome::kRecorded) return;
      if (event % 7 == 0) task_.EndHistoryCycle();
      // 203 is 7 times 29, so a cycle has just ended and events 0 to 203, 204 lines, are in the
      // file before the kill can come. Cycles after that may be cut off at an arbitrary point.
      if (event == 203) ready();  // a cycle ended after 200 events
    }
  })) << "the child recorded its first events and was killed";

  const std::string bytes = ReadFileText(AlarmFolder() / "al260701.alh");
  const std::string header = DayFile({}, false);
  ASSERT_EQ(bytes.substr(0, header.size()), header);
  // Every unit takes two bytes; an odd rest would mean that a write stopped inside a character.
  ASSERT_EQ((bytes.size() - header.size()) % 2, 0U);
  std::u16string text;
  for (std::size_t i = header.size(); i < bytes.size(); i += 2)
    text += static_cast<char16_t>(static_cast<std::uint8_t>(bytes[i]) | static_cast<std::uint8_t>(bytes[i + 1]) << 8);
  ASSERT_TRUE(text.ends_with(u"\r\n")) << "no line cut short";
  std::size_t lines = 0;
  for (std::size_t start = 0; start < text.size();) {
    // A line end is always found, because the text was just shown to close with one.
    const std::size_t end = text.find(u"\r\n", start);
    CAlarmRecord split;
    ASSERT_EQ(ALSplitAlarmMessage(std::u16string_view(text).substr(start, end - start), split), 1) << lines;
    // Line n must hold value n, which shows a lost, repeated or swapped line at once.
    EXPECT_EQ(split.Value, static_cast<double>(lines)) << "every line, in order";
    start = end + 2;
    ++lines;
  }
  EXPECT_GT(lines, 200U);
}

TEST_F(AlarmRecordingConcurrency, AFullDiskLosesTheLineButNothingWrittenBefore) {
  Sheet(1, GroupFields("1", "1", "1"));
  StartTask();
  TagRecord level = Find(Key(u"Level"));
  // No clock is replaced here: the file name follows the tag's time stamp, 2 July.
  level.timeStamp = At(2026, 7, 2, 12, 0);
  CAlarmRecord record = Alarm(u"Level", kAlarmHi, 1, true);
  ASSERT_EQ(task_.RecordAlarmEvent(record, kAlarmActivation, kAlarmHi, 1, level), AlarmRecordOutcome::kRecorded);
  task_.EndHistoryCycle();
  const fs::path file = AlarmFolder() / "al260702.alh";
  const std::string before = ReadFileText(file);
  // The limit holds for the whole process, so it is set in a child. Each step returns a number of
  // its own, which names the failed step in the parent.
  const int code = test::RunInChild([&] {
      // Going over the size limit raises SIGXFSZ, which would end the process; when it is ignored,
      // the write fails with an error instead.
      signal(SIGXFSZ, SIG_IGN);
      if (std::freopen("/dev/null", "w", stderr) == nullptr) return 5;  // the log's own complaint
      test::CapturedLog log;
      // Room for 40 bytes, or 20 characters, is less than a line with a comment of 200, so a write
      // can begin but not finish. Only the soft limit is lowered, which allows raising it again
      // later.
      const rlimit limit{before.size() + 40, RLIM_INFINITY};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
      CAlarmRecord full = Alarm(u"Level", kAlarmHi, 1, true);
      full.Comment = std::u16string(200, u'x');
      for (const int kind : {kAlarmActivation, kAlarmNormalization})  // both at the tag's time: one day file
        if (task_.RecordAlarmEvent(full, kind, kAlarmHi, 2, level) != AlarmRecordOutcome::kRecorded) return 3;
      task_.EndHistoryCycle();
      if (!log.Has({u"alarm history line lost", u"al260702.alh", u"(lines lost since the last report: 2)"})) return 4;
      // Nothing of a half-written line may remain, or the next line would be joined to it.
      if (ReadFileText(file) != before) return 6;
      // Room again: the next cycle appends to the file as it was.
      const rlimit room{RLIM_INFINITY, RLIM_INFINITY};
      if (setrlimit(RLIMIT_FSIZE, &room) != 0) return 7;
      CAlarmRecord next = Alarm(u"Level", kAlarmHi, 1, true);
      if (task_.RecordAlarmEvent(next, kAlarmActivation, kAlarmHi, 3, level) != AlarmRecordOutcome::kRecorded) return 8;
      task_.EndHistoryCycle();
      // The two lost lines are not written later, and the header is not repeated.
      if (ReadFileText(file) != DayFile({LineOf(record), LineOf(next)}, false)) return 9;
      return 0;
  });
  EXPECT_EQ(code, 0) << "4: no log line of both lines, 6: the file changed, 9: the next cycle's line is not alone after "
                        "the first";
}

}  // namespace
}  // namespace zorvik
