// The set-up of the alarm worksheets (group tags, e-mail definitions and triggers), its
// tear-down, and the whole task with its thread and window.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "alarms/alarm_task.h"
#include "alarms/alarm_test_support.h"
#include "platform/records/alarm_group_mail_test_support.h"
#include "core/message_parameters.h"
#include "testing/captured_log.h"

namespace zorvik {
namespace {

// Level has two limits in group 1, 80 and 100, so one value can raise one alarm or both. Its
// remote-acknowledge tag NoSuchAck is deliberately absent from the list.
constexpr char kSetupTags[] =
    "Level Real \"\" alarm.hi=80 alarm.hi.group=1 alarm.hihi=100 alarm.hihi.group=1 alarm.remoteack=NoSuchAck\r\n"
    "GroupAck Boolean\r\nDisable1 Boolean\r\nSendNow Boolean\r\nMailClear Boolean\r\nMailCount Integer\r\n"
    "MailStatus Integer\r\nMailError String\r\nMailMute Boolean\r\n"
    "Count Integer\r\nUnacked Integer\r\nCount2 Integer\r\nUnacked2 Integer\r\n";

// The e-mail definition of a group, its subject naming where it came from.
std::string Definition(const std::u16string& subject) {
  // Only the subject varies; the tag names stay those the builder puts in, which is why the
  // definitions of groups 1 and 2 name the same tags.
  test::DefinitionFile file;
  file.subject = subject;
  const test::Bytes bytes = file.Build();
  return std::string(bytes.begin(), bytes.end());
}

// Three worksheets cover the cases of InitSheet: group 1 has its tags and both kinds of definition
// file, group 2 has an upper-case .EML and no acknowledge tag, and group 3 has no definition file.
class AlarmSetupTest : public AlarmTaskFixture {
 protected:
  const char* Tags() const override { return kSetupTags; }
  void SetUp() override {
    AlarmTaskFixture::SetUp();
    Sheet(1, GroupFields("1", "1", "1", "Count", "Unacked", "Disable1", "GroupAck"));
    Sheet(2, GroupFields("1", "1", "1", "Count2", "Unacked2"));  // field 11 empty
    Sheet(3, GroupFields("1", "1", "1", "", ""));
    WriteFileText(configFolder() / "alarm001.aem", Definition(u"from aem"));
    WriteFileText(configFolder() / "alarm001.eml", Definition(u"from eml"));
    WriteFileText(configFolder() / "ALARM002.EML", Definition(u"only eml"));
  }
  // The (message, wParam) pairs waiting in the task's queue, taken out.
  std::vector<std::pair<std::uint32_t, std::uint16_t>> Queued() {
    std::vector<std::pair<std::uint32_t, std::uint16_t>> messages;
    // Reading takes each message out, so a second call sees only what arrived in between.
    for (TaskMessage message; CVGetMessage(message, task_.GetTaskId()) != 0;)
      messages.emplace_back(message.messageId, message.wParam);
    // Sorted so that a comparison does not depend on the order in which the tags were written.
    std::sort(messages.begin(), messages.end());
    return messages;
  }
  // Writes the opposite of the current value, so every call is a real change of the tag.
  void Toggle(std::u16string_view tag) { CVWriteBool(Key(tag), CVReadBool(Key(tag)) == 0 ? 1 : 0, -1); }
};

// Sets up all three sheets, checks what was loaded and resolved, then toggles the tags to see
// which messages were armed. The same toggles after ExitSheet must queue nothing.
TEST_F(AlarmSetupTest, InitSheetArmsTheGroupTagsAndTheAemWinsOverTheEml) {
  StartTask();
  for (int sheet = 0; sheet < 3; ++sheet) task_.InitSheet(sheet);
  // Three sheets plus the unused slot 0.
  ASSERT_EQ(task_.GroupMail().size(), 4U);
  EXPECT_EQ(task_.GroupMail()[1].Definition.Subject, u"from aem");
  EXPECT_EQ(task_.GroupMail()[2].Definition.Subject, u"only eml") << "found without regard to case";
  EXPECT_EQ(task_.GroupMail()[3].Definition.Subject, u"") << "no file: the defaults";
  EXPECT_EQ(task_.GroupMail()[3].Definition.SendTriggerRef.tag, 0) << "mail off: nothing resolved";
  const CAlarmGroupDef& mail = task_.GroupMail()[1].Definition;
  const std::vector<std::pair<TagAddressKey, std::u16string_view>> refs = {
      {mail.SendTriggerRef, u"SendNow"},     {mail.CountTagRef, u"MailCount"}, {mail.ClearTriggerRef, u"MailClear"},
      {mail.SuppressionTagRef, u"MailMute"}, {mail.StatusTagRef, u"MailStatus"}, {mail.ErrorTagRef, u"MailError"}};
  for (const auto& [ref, name] : refs) EXPECT_EQ(ref, Key(name)) << Utf16ToUtf8(name);

  for (const char16_t* tag : {u"GroupAck", u"Disable1", u"SendNow", u"MailClear"}) Toggle(tag);
  // The mail triggers come twice, with wParam 0 and 1, because both definitions name the same tags
  // and each sheet arms them for itself. Disable1 is toggled but absent here.
  const std::vector<std::pair<std::uint32_t, std::uint16_t>> expected = {
      {WM_ALR_ACK_GROUP, 0},         {UM_ALR_SEND_MAIL_TRIGGER, 0}, {UM_ALR_SEND_MAIL_TRIGGER, 1},
      {UM_ALR_CLEAR_MAIL_BUFFER, 0}, {UM_ALR_CLEAR_MAIL_BUFFER, 1}};
  EXPECT_EQ(Queued(), expected) << "no group acknowledgement for sheet 2; the disable tag only after thread start";

  // Gives the record a name so that the check for an empty one at the end proves ExitSheet reset
  // it.
  ALSetGroupName(1, u"Tanks");
  for (int sheet = 0; sheet < 3; ++sheet) task_.ExitSheet(sheet);
  for (const char16_t* tag : {u"GroupAck", u"Disable1", u"SendNow", u"MailClear"}) Toggle(tag);
  EXPECT_TRUE(Queued().empty()) << "ExitSheet disarmed what InitSheet armed";
  EXPECT_EQ(task_.GroupMail()[1].Definition.Subject, u"");
  EXPECT_EQ(task_.GroupMail()[1].Definition.SendTriggerRef.tag, 0);
  ASSERT_NE(ALGetGroup(1), nullptr);
  EXPECT_EQ(ALGetGroup(1)->Name(), u"") << "the group record is back to new";
}

// Both scans meet the missing tag, but ScanAlarmTags reports it only while arming, so exactly one
// line is expected from the pair.
TEST_F(AlarmSetupTest, AMissingRemoteAcknowledgeTagIsLoggedOnceAtArming) {
  StartTask();
  test::CapturedLog log;
  task_.ScanAlarmTags(1);
  task_.ScanAlarmTags(0);
  const std::vector<std::u16string> lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::u16string& line) {
                            return line.find(u"the remote-acknowledge tag \"NoSuchAck\" of Level does not exist") !=
                                   std::u16string::npos;
                          }),
            1)
      << "named at arming, not again when disarming:\n"
      << Utf16ToUtf8(log.Text());
}

// Misspells all six tag names of one definition and expects one error for each, which shows that
// InitSheet goes on resolving after a failure.
TEST_F(AlarmSetupTest, ATagTheEMailDefinitionNamesThatDoesNotExistIsOneErrorWithTheFileAndTheGroup) {
  // Each tag name of the definition misspelt at the same length, so the file keeps its form.
  const struct {
    std::u16string_view name;
    std::u16string_view misspelt;
  } cases[] = {{u"MailStatus", u"MailStatsu"}, {u"MailError", u"MailErorr"}, {u"SendNow", u"SendNwo"},
               {u"MailCount", u"MailCuont"},   {u"MailClear", u"MailCleer"}, {u"MailMute", u"MailMtue"}};
  // The bytes are edited in place instead of being built with wrong names, so the rest of the file
  // stays a valid definition.
  std::string bytes = Definition(u"misspelt");
  // Gives the UTF-16 bytes low byte first, as they stand in the file: "S" becomes 0x53 0x00.
  const auto wide = [](std::u16string_view text) {
    std::string out;
    for (const char16_t ch : text) out += {static_cast<char>(ch & 0xFF), static_cast<char>(ch >> 8)};
    return out;
  };
  for (const auto& c : cases) {
    const std::size_t at = bytes.find(wide(c.name));
    ASSERT_NE(at, std::string::npos) << Utf16ToUtf8(c.name);
    // Two bytes for each character: the ten letters of MailStatus cover twenty bytes.
    bytes.replace(at, c.name.size() * 2, wide(c.misspelt));
  }
  const std::filesystem::path file = configFolder() / "alarm003.eml";
  WriteFileText(file, bytes);
  StartTask();
  test::CapturedLog log;
  // Sheet index 2 is group 3, whose definition is the alarm003.eml written above.
  task_.InitSheet(2);
  for (const auto& c : cases) {
    const std::u16string said = u"e-mail definition " + file.u16string() + u" of alarm group 3: '" +
                                std::u16string(c.misspelt) + u"': no such tag; the tag is not used";
    EXPECT_EQ(log.Count(said, LogLevel::Error), 1U) << Utf16ToUtf8(said) << "\n" << Utf16ToUtf8(log.Text());
  }
  EXPECT_EQ(log.Count(u"DBGetVar", LogLevel::Debug), 0U) << Utf16ToUtf8(log.Text());
  // The total equals the number of misspelt names, so no other line of any level was logged.
  EXPECT_EQ(log.Count(), std::size(cases)) << Utf16ToUtf8(log.Text());
  task_.ExitSheet(2);
}

// Adds nothing to the fixture; it only puts the threaded test in a suite of its own.
class AlarmCommandsConcurrency : public AlarmSetupTest {};

// What production wires up: thread start arms the command, group and remote tags; the window
// runs on the task's thread.
TEST_F(AlarmCommandsConcurrency, TheRunningTaskTakesItsTagsAndWindowMessages) {
  // 85 lies above the limit 80 and below 100, so the start-up scan raises exactly one alarm.
  CVWriteDouble(Key(u"Level"), 85, -1);  // raised at start
  RecordingAlarmTask task;
  ASSERT_TRUE(task.Start(true, true));
  task.ResumeAndWait();
  ASSERT_TRUE(task.HasStarted());
  const std::shared_ptr<Window> window = task.GetTaskWindow().GetWindow();
  ASSERT_NE(window, nullptr);
  std::uint16_t wParam = 0;
  std::intptr_t lParam = 0;
  CVMakeCVarParam(Key(u"Level"), wParam, lParam);
  // Reads a copy of one list entry and fails the test if that position does not exist.
  const auto item = [](int position) {
    CAlarmRecord record;
    EXPECT_EQ(ALGetAlarmItemSafe(position, record), 1) << position;
    return record;
  };
  ASSERT_EQ(ALGetListAlarmSize(), 1) << "raised by the start-up scan";
  EXPECT_EQ(item(0).Flags.Unacknowledged(), 1U);

  // A tag write reaches the task as a queued message on another thread, so the test must wait for
  // it before it looks at the list.
  CVWriteInt(TagAddressKey{kAckLastTag}, 1, -1);
  ASSERT_TRUE(task.WaitFor(WM_ALR_ACK_LAST));
  EXPECT_EQ(item(0).Flags.Unacknowledged(), 0U);

  // 101 passes the second limit too, so the list grows to two entries and the new one, at position
  // 1, is still unacknowledged.
  CVWriteDouble(Key(u"Level"), 101, -1);
  window->Send(UM_ALR_WND_EVALUATE, wParam, lParam);  // at once, on the task's thread
  ASSERT_EQ(ALGetListAlarmSize(), 2);
  // Acknowledges the second alarm as well; the next step relies on both being acknowledged.
  CVWriteInt(TagAddressKey{kAckAllTag}, 1, -1);
  ASSERT_TRUE(task.WaitFor(WM_ALR_ACK_ALL));
  EXPECT_EQ(item(1).Flags.Unacknowledged(), 0U);

  // 50 is below both limits. An alarm that is back to normal and acknowledged leaves the list, so
  // it ends empty.
  CVWriteDouble(Key(u"Level"), 50, -1);
  window->Send(UM_ALR_WND_EVALUATE, wParam, lParam);
  EXPECT_EQ(ALGetListAlarmSize(), 0) << "normalized and acknowledged: gone";
  CVWriteDouble(Key(u"Level"), 85, -1);
  window->Send(UM_ALR_WND_EVALUATE, wParam, lParam);
  // The request is tab-separated text: the tag, the alarm type, then the comment that the record
  // must show afterwards.
  window->Send(UM_ALR_WND_ACK_BY_TEXT, 0, HandOverText(u"Level\tHi\tvia window\tanna\tPANEL7"));
  ASSERT_EQ(ALGetListAlarmSize(), 1);
  EXPECT_EQ(item(0).Flags.Unacknowledged(), 0U);
  EXPECT_EQ(item(0).Comment.view(), u"via window");

  CVWriteDouble(Key(u"Level"), 101, -1);
  window->Send(UM_ALR_WND_EVALUATE, wParam, lParam);
  // Unlike Send, Post returns at once and the acknowledgement then goes through the task's queue,
  // hence the wait.
  window->Post(UM_ALR_WND_QUEUE_ACK, wParam, lParam);
  ASSERT_TRUE(task.WaitFor(WM_ALR_ACK));
  EXPECT_EQ(item(1).Flags.Unacknowledged(), 0U);

  // Disable1 is expected here, unlike in the set-up test, because a real thread start allows the
  // group disable tags to be armed.
  const std::vector<std::pair<std::u16string_view, std::uint32_t>> armed = {{u"GroupAck", WM_ALR_ACK_GROUP},
                                                                            {u"Disable1", WM_ALR_DISABLE},
                                                                            {u"SendNow", UM_ALR_SEND_MAIL_TRIGGER},
                                                                            {u"MailClear", UM_ALR_CLEAR_MAIL_BUFFER}};
  for (const auto& [tag, id] : armed) {
    SCOPED_TRACE(Utf16ToUtf8(tag));
    Toggle(tag);
    EXPECT_TRUE(task.WaitFor(id));
  }
  // Finish empties the alarm list whatever the state of its entries, and the counters must follow.
  task.Finish();
  EXPECT_EQ(ALGetListAlarmSize(), 0);
  ExpectCountersMatchTheList("after the finish");
}

}  // namespace
}  // namespace zorvik
