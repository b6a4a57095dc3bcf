// The groups' alarm e-mail: the queue, the text line of an event, and the sending through a
// real SMTP server on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "alarms/alarm_task.h"
#include "alarms/alarm_test_support.h"
#include "core/zorvik_app.h"
#include "platform/corelib/display_queries.h"
#include "platform/corelib/mail_accounts.h"
#include "platform/mail/mail_library.h"
#include "platform/win/clock.h"
#include "testing/captured_log.h"
#include "testing/mail_sinks.h"
#include "testing/time_zone_fixture.h"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Writes values over the limit of tank tags and checks what the alarm task makes of each event: a
// text line, a message in the group's queue and, in the later tests, a delivery. The queue fixture
// puts a mail definition into group 1, Activate causes the events, and Reset returns the tanks to
// a state from which they can alarm again. In the server tests SendGroupMail takes a message out
// of the queue and WaitForOutcome polls for its result. TaskMain must run after that, because it
// is the cycle that forgets a finished mail or puts a failed one back.
constexpr char kMailTags[] =
    "Tank1 Real \"\" alarm.hihi=100 alarm.hihi.group=1 alarm.hihi.message=\"Tank 1 overflow\"\r\n"
    "Tank2 Real \"\" alarm.hihi=100 alarm.hihi.group=1 alarm.hihi.message=\"Tank 2 overflow\"\r\n"
    "Tank3 Real \"\" alarm.hihi=100 alarm.hihi.group=1 alarm.states=\"Overflow|Normal|Seen\"\r\n"
    "Tank4 Real \"\" alarm.hihi=100 alarm.hihi.group=1\r\n"
    "Tank5 Real \"\" alarm.hihi=100 alarm.hihi.group=1\r\n"
    "Who String\r\nMaximum Integer\r\nMailCount Integer\r\nMailStatus Integer\r\nMailError String\r\n"
    "Count Integer\r\nUnacked Integer\r\nCount2 Integer\r\nUnacked2 Integer\r\n";

// The tanks share one HiHi limit of 100 and alarm group 1, so a single write of 101 gives exactly
// one activation for that group. The sheet has to be set up before a task is started on it.
class AlarmMailQueueTest : public AlarmTaskFixture {
 protected:
  const char* Tags() const override { return kMailTags; }
  void SetUp() override {
    AlarmTaskFixture::SetUp();
    Sheet(1, GroupFields("1", "1", "1"));
    Set(u"Options", u"AlarmsOnStartup", u"0");
  }
  // Group 1 mails its activations to ops@plant.test; each line is tag, kind and type.
  static CAlarmGroupDef Definition() {
    CAlarmGroupDef definition;
    definition.Enabled = 1;
    definition.Recipients = u"ops@plant.test";
    definition.SubjectMode = 1;
    definition.Subject = u"Plant alarms";
    // Only kinds 2, 4 and 9 are switched on, and ColumnOrder puts them first, so the line for
    // Tank1 reads "Tank1 - Active - HiHi" with the separator between the columns. The other kinds
    // stay in the order but add nothing.
    definition.ColumnEnabled.assign(CAlarmGroupDef::kDefaultColumnCount, 0);
    for (const std::size_t kind : {2, 4, 9}) definition.ColumnEnabled[kind] = 1;
    definition.ColumnOrder = {2, 4, 9, 0, 1, 3, 5, 6, 7, 8, 10, 11, 12, 13, 14};
    definition.Separator = u" - ";
    // The task writes the length of the queue to this tag, which lets the tests compare the tag
    // with Count.
    definition.CountTagRef = Key(u"MailCount");
    return definition;
  }
  // The definition goes in after Start, so it is the one in force when the first tank is written.
  // Slot 1 belongs to group 1.
  void Configure(CAlarmTask& task, const CAlarmGroupDef& definition) {
    Start(task);
    task.GroupMail()[1].Definition = definition;
  }
  // Raises first to first + count - 1, in ascending order: Activate(task, 4, 2) writes Tank4 and
  // then Tank5. The order matters because the tests compare the lines and messages in sequence.
  static void Activate(CAlarmTask& task, int first, int count) {
    for (int tank = first; tank < first + count; ++tank) Write(task, FormatWide(u"Tank%d", tank), 101);
  }
  // Brings back both the value and the alarm state of each element. With an active bit or an
  // unacknowledged mark left over, the next 101 would not start from a clean state.
  static void Reset() {
    for (int tank = 1; tank <= 5; ++tank) {
      const TagAddressKey key = Key(FormatWide(u"Tank%d", tank));
      CVWriteDouble(key, 0, -1);
      AlarmElementState* alarm = CVGetAlrInfo(Find(key));
      alarm->SetActiveSet(0);
      alarm->SetUnacknowledged(false);
    }
  }
};

TEST_F(AlarmMailQueueTest, EventsBecomeMessagesAsTheDefinitionSays) {
  // One row sets the subject mode, the separate-messages flag and the maximum, raises that many
  // tanks, and lists the messages expected in queue order.
  struct Case {
    const char* what;
    std::uint16_t subjectMode;
    std::uint16_t separate;
    std::u16string maximum;
    int events;
    std::vector<std::pair<std::u16string, std::u16string>> messages;  // subject, body
  };
  const std::u16string line1 = u"Tank1 - Active - HiHi";
  const std::u16string line2 = u"Tank2 - Active - HiHi";
  const std::u16string line3 = u"Tank3 - Active - HiHi";
  const std::u16string line4 = u"Tank4 - Active - HiHi";
  const std::u16string line5 = u"Tank5 - Active - HiHi";
  // The rows with maximum 2 raise five tanks as separate messages, so the three oldest fall out
  // and Tank4 and Tank5 remain. Maximum is text because it can be a number or the name of a tag.
  const std::vector<Case> cases = {
      {"one subject: one message of three lines", 1, 0, u"1000", 3,
       {{u"Plant alarms", line1 + u"\r\n" + line2 + u"\r\n" + line3}}},
      {"subject mode 0: one message per event", 0, 0, u"1000", 3, {{line1, line1}, {line2, line2}, {line3, line3}}},
      {"no subject", 2, 0, u"1000", 2, {{u"", line1 + u"\r\n" + line2}}},
      {"maximum 2 keeps the last two", 1, 1, u"2", 5, {{u"Plant alarms", line4}, {u"Plant alarms", line5}}},
      {"maximum from a tag", 1, 1, u"Maximum", 5, {{u"Plant alarms", line4}, {u"Plant alarms", line5}}},
      {"maximum 0, one message: dropped at once", 1, 0, u"0", 3, {}},
      {"maximum 0, separate messages: nothing queued", 1, 1, u"0", 3, {}},
      {"above 32000 counts as 32000", 1, 1, u"99999", 2, {{u"Plant alarms", line1}, {u"Plant alarms", line2}}},
  };
  // Gives the row "maximum from a tag" its value, so it must behave as the row with the literal 2
  // does.
  CVWriteInt(Key(u"Maximum"), 2, -1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CAlarmGroupDef definition = Definition();
    definition.SubjectMode = c.subjectMode;
    definition.SeparateMessages = c.separate;
    definition.MaximumMessages = c.maximum;
    // Each row gets a task of its own, so no queue carries over from the row before. It is
    // finished by hand at the end of the loop, and the tanks are reset after that.
    CAlarmTask task;
    Configure(task, definition);
    Activate(task, 1, c.events);
    const CAlarmGroupMail& mail = task.GroupMail()[1];
    std::vector<std::pair<std::u16string, std::u16string>> messages;
    for (int i = 0; i < mail.Count; ++i) messages.emplace_back(mail.Queue[i].Subject, mail.Queue[i].Body);
    EXPECT_EQ(messages, c.messages);
    // The tag has to agree with the queue after drops too: in the rows with maximum 2 it shows 2,
    // not the 5 events raised.
    EXPECT_EQ(CVReadInt(Key(u"MailCount")), mail.Count);
    for (int i = 0; i < mail.Count; ++i) EXPECT_EQ(mail.Queue[i].Recipients, u"ops@plant.test");
    task.Finish();
    Reset();
  }
}

TEST_F(AlarmMailQueueTest, RecipientsAreExpandedPerEventAndEqualOnesShareAMessage) {
  CAlarmGroupDef definition = Definition();
  // The braces make the recipient an expression over the tag Who, which is evaluated when an event
  // is queued and not when the mail is sent.
  definition.Recipients = u"{Who}";
  definition.MailOnNormalization = 1;
  Configure(task_, definition);
  started_ = true;
  CVWriteString(Key(u"Who"), u"a@plant.test", -1);
  Activate(task_, 1, 1);
  CVWriteString(Key(u"Who"), u"b@plant.test", -1);
  Activate(task_, 2, 1);
  // Who goes back to the first address, so the normalization of Tank1 must join message 0 although
  // message 1 was queued later. Matching only against the newest message would give three messages
  // here.
  CVWriteString(Key(u"Who"), u"a@plant.test", -1);
  Write(task_, u"Tank1", 0);
  const CAlarmGroupMail& mail = task_.GroupMail()[1];
  ASSERT_EQ(mail.Count, 2);
  EXPECT_EQ(mail.Queue[0].Recipients, u"a@plant.test");
  EXPECT_EQ(mail.Queue[0].Body, u"Tank1 - Active - HiHi\r\nTank1 - Norm - HiHi");
  EXPECT_EQ(mail.Queue[1].Recipients, u"b@plant.test");
  EXPECT_EQ(mail.Queue[1].Body, u"Tank2 - Active - HiHi");
  Reset();
}

TEST_F(AlarmMailQueueTest, TextLinesFollowTheColumnsAndTimeParts) {
  Configure(task_, Definition());
  started_ = true;
  CAlarmRecord record = Alarm(u"Tank1", kAlarmHiHi, 1, true);
  // A tick is 100 ns, so 91,200,000 ticks add 9.12 seconds to 14:05.
  record.ActivationTime = FileTime{At(2026, 3, 10, 14, 5).ticks + 91'200'000};  // 14:05:09.120
  record.Flags.SetPriority(7);
  record.Value = 101;
  struct Case {
    const char* what;
    std::vector<std::uint16_t> enabled;
    std::vector<std::uint16_t> order;
    // One switch for each part of the time: the first three are the date, with the year at index
    // 2, then come hours, minutes, seconds and milliseconds.
    std::array<std::uint16_t, 7> parts;
    int kind;
    std::u16string line;
  };
  const std::array<std::uint16_t, 7> hoursAndSeconds = {0, 0, 0, 1, 0, 1, 0};
  const std::array<std::uint16_t, 7> clock = {0, 0, 0, 1, 1, 1, 1};
  // A part that is off takes its separator with it: 16:05:09.120 without minutes and milliseconds
  // becomes 16:09, and minutes with milliseconds give 05.120. A column that is on but has no value
  // is different, as it still leaves its place between two separators.
  const std::vector<Case> cases = {
      {"name, kind, type", {2, 4, 9}, {2, 4, 9}, clock, kAlarmActivation, u"Tank1 - Active - HiHi"},
      // In local time (the fixture's zone is UTC+2), as the alarm list shows it.
      {"hours and seconds", {1}, {1}, hoursAndSeconds, kAlarmActivation, u"16:09"},
      {"the whole clock", {1}, {1}, clock, kAlarmActivation, u"16:05:09.120"},
      {"minutes and milliseconds", {1}, {1}, {0, 0, 0, 0, 1, 0, 1}, kAlarmActivation, u"05.120"},
      {"the year alone", {1}, {1}, {0, 0, 1, 0, 0, 0, 0}, kAlarmActivation, u"2026 "},
      {"no acknowledgement time: nothing, the separator stays", {2, 5, 4}, {2, 5, 4}, clock, kAlarmAcknowledgement,
       u"Tank1 -  - Ack"},
      {"mark, priority, value", {0, 8, 10}, {0, 8, 10}, clock, kAlarmNormalization, u"* - 7 - 101"},
      {"kinds outside the table add nothing", {2, 4}, {20, 2, 15, 4}, clock, kAlarmNormalization, u"Tank1 - Norm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CAlarmGroupMail mail;
    mail.Definition = Definition();
    mail.Definition.ColumnEnabled.assign(CAlarmGroupDef::kDefaultColumnCount, 0);
    for (const std::uint16_t kind : c.enabled) mail.Definition.ColumnEnabled[kind] = 1;
    mail.Definition.ColumnOrder = c.order;
    // The column count stays at 15 although the orders here hold at most four kinds, so the text
    // builder must also cope with an order shorter than the count. With 15 columns the last valid
    // kind is 14, which makes 15 the first one outside the table.
    mail.Definition.ColumnCount = static_cast<std::uint16_t>(std::max<std::size_t>(c.order.size(), 15));
    mail.Definition.ColumnEnabled.resize(mail.Definition.ColumnCount);
    mail.Definition.DateTimeParts = c.parts;
    EXPECT_EQ(task_.BuildAlarmMailText(c.kind, record, mail), c.line);
  }
  // Late in the UTC evening it is already the next day here: the date is the local one too.
  std::u16string lateUtc, nextDay;
  CAlarmGroupDef dayAndHour = Definition();
  dayAndHour.DateTimeParts = {1, 1, 1, 1, 0, 0, 0};
  // 23:30 UTC on 10 March is 01:30 on 11 March in the fixture's zone. Only the hours are switched
  // on for the clock, so " 01" follows the date.
  CAlarmTask::FormatMailTime(At(2026, 3, 10, 23, 30), dayAndHour, lateUtc);
  std::array<char16_t, 64> date{};
  CVGetDateFormated(11, 3, 2026, date.data(), static_cast<int>(date.size()));
  EXPECT_EQ(lateUtc, std::u16string(date.data()) + u" 01");
  std::u16string none;
  CAlarmTask::FormatMailTime(FileTime{}, Definition(), none);
  EXPECT_EQ(none, u"") << "a zero time";
  // A tag with state texts shows them for its value: active, inactive (truncated to 0), acknowledged.
  const CAlarmRecord tank3 = Alarm(u"Tank3", kAlarmHiHi, 1, true);
  EXPECT_EQ(CAlarmTask::FormatAlarmValue(tank3, 101, false), u"Overflow");
  EXPECT_EQ(CAlarmTask::FormatAlarmValue(tank3, 0.4, false), u"Normal");
  EXPECT_EQ(CAlarmTask::FormatAlarmValue(tank3, 101, true), u"Seen");
  // Tank1 has no state texts, so its number is shown. A fraction gets six decimals, while the
  // whole value 101 in the table above appears without any.
  EXPECT_EQ(CAlarmTask::FormatAlarmValue(record, 2.5, false), u"2.500000");
}

// --- Through a real SMTP server ---------------------------------------------------------------

class AlarmMailConcurrencyTest : public AlarmMailQueueTest {
 protected:
  void SetUp() override {
    AlarmMailQueueTest::SetUp();
    // The certificate and the outbox folder must exist before StartSink passes their paths to the
    // server. The mail library is registered before the packages are loaded, and the assertion on
    // m_sendMailEx shows that the load found its send function.
    ASSERT_TRUE(test::MakeLoopbackCertificate(temp_.path()));
    fs::create_directories(temp_.path() / "outbox");
    RegisterMailLibraryModule();
    app_.LoadPackageLibraries();
    ASSERT_NE(app_.m_sendMailEx, nullptr);
  }
  std::unique_ptr<test::MailSink> StartSink() {
    return std::make_unique<test::MailSink>(std::vector<std::string>{
        "smtp", (temp_.path() / "cert.pem").string(), (temp_.path() / "key.pem").string(), "plant", "pw",
        (temp_.path() / "outbox").string()});
  }
  static void UseServer(int port, int timeOutSeconds) {
    SmtpAccount account;
    account.server = FormatWide(u"127.0.0.1:%d", port);
    account.senderAddress = u"plant@example.com";
    account.timeOutSeconds = timeOutSeconds;
    // This password doubles as a marker: a test searches the captured log for it and expects not
    // to find it.
    account.smtpPassword = u"never-shown";
    CVSetSmtpAccount(account);
  }
  // The status of the group's mail once it is no longer being sent; 1 when that took too long.
  int WaitForOutcome() {
    // The deadline only ends a wait that hangs. If it passes, the caller gets kMailStillSending,
    // which matches none of the outcomes the tests assert.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = kMailStillSending;
    while ((status = GetLastStatusEx(task_.GroupMail()[1].MailId)) == kMailStillSending &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return status;
  }
  // Adds a second recipient, who appears as Cc, and the tags that receive the status and the error
  // text of a send. The tests change only the first recipient to choose how the server reacts.
  CAlarmGroupDef MailDefinition(std::u16string recipients) {
    CAlarmGroupDef definition = Definition();
    definition.Recipients = std::move(recipients);
    definition.SecondRecipients = u"shift@plant.test";
    definition.StatusTagRef = Key(u"MailStatus");
    definition.ErrorTagRef = Key(u"MailError");
    return definition;
  }

  CZorvikApp app_;
};

TEST_F(AlarmMailConcurrencyTest, AMessageArrivesWithItsRecipientsSubjectAndBody) {
  const auto sink = StartSink();
  ASSERT_NE(sink->port(), 0);
  UseServer(sink->port(), 30);
  Configure(task_, MailDefinition(u"ops@plant.test"));
  started_ = true;
  Activate(task_, 1, 3);
  ASSERT_EQ(task_.GroupMail()[1].Count, 1);
  // The capture starts before the send so that it covers the whole exchange with the server.
  test::CapturedLog log;
  task_.SendGroupMail(1);
  // The message leaves the queue when the send starts, not when it succeeds, and the count tag
  // follows at once.
  EXPECT_EQ(task_.GroupMail()[1].Count, 0);
  EXPECT_EQ(CVReadInt(Key(u"MailCount")), 0);
  ASSERT_EQ(WaitForOutcome(), kMailSent);
  const std::string reported = sink->NextLine();
  // The sink reports a stored message as "MAIL " and the path of its file, so substr(5) is the
  // path. A search with rfind at position 0 tests for a prefix only.
  ASSERT_EQ(reported.rfind("MAIL ", 0), 0U) << reported;
  const std::string stored = ReadFileText(reported.substr(5));
  // The stored file begins with the envelope, the sender and the accepted recipients, and the
  // message itself follows after an empty line.
  EXPECT_EQ(stored.rfind("FROM plant@example.com\nTO ops@plant.test\nTO shift@plant.test\n\n", 0), 0U) << stored;
  EXPECT_NE(stored.find("Subject: Plant alarms\r\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("To: ops@plant.test\r\nCc: shift@plant.test\r\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\r\n\r\nTank1 - Active - HiHi\r\nTank2 - Active - HiHi\r\nTank3 - Active - HiHi\r\n"),
            std::string::npos)
      << stored;
  task_.TaskMain();  // the cycle sees the mail sent and forgets it
  EXPECT_EQ(task_.GroupMail()[1].MailId, -1);
  EXPECT_FALSE(log.Contains(u"never-shown"));
  Reset();
}

// The file of the next message the sink stores, "" when none comes.
std::string NextStored(test::MailSink& sink) {
  // A line that reports something else, such as a "DATA 554" refusal, also gives the empty text,
  // so the caller's prefix check fails instead of a file being read from a wrong path.
  const std::string reported = sink.NextLine();
  return reported.rfind("MAIL ", 0) == 0 ? ReadFileText(reported.substr(5)) : std::string();
}

// One refused address among good ones costs only itself the message; a message that every
// recipient refuses is reported but not sent again, and the group's next message goes out.
TEST_F(AlarmMailConcurrencyTest, ARefusedRecipientMissesTheMessageAndTheNextMessageGoesOut) {
  const auto sink = StartSink();
  ASSERT_NE(sink->port(), 0);
  UseServer(sink->port(), 30);
  Configure(task_, MailDefinition(u"refused@plant.test"));
  started_ = true;
  test::CapturedLog log;
  Activate(task_, 1, 1);
  task_.SendGroupMail(1);
  ASSERT_EQ(WaitForOutcome(), kMailSent);
  std::string stored = NextStored(*sink);
  EXPECT_EQ(stored.rfind("FROM plant@example.com\nTO shift@plant.test\n\n", 0), 0U) << stored;
  // The header still names the refused address. Only the envelope above shows who was really
  // served.
  EXPECT_NE(stored.find("To: refused@plant.test\r\nCc: shift@plant.test\r\n"), std::string::npos) << stored;
  EXPECT_TRUE(log.Contains(u"the recipient refused@plant.test was refused (550 5.1.1 mailbox unavailable)"))
      << Utf16ToUtf8(log.Text());
  task_.TaskMain();
  EXPECT_EQ(task_.GroupMail()[1].Count, 0) << "nothing goes back into the queue";

  // Only refused recipients: reported as a failure, not queued again.
  CAlarmGroupDef onlyRefused = MailDefinition(u"refused@plant.test");
  onlyRefused.SecondRecipients = u"refused2@plant.test";
  task_.GroupMail()[1].Definition = onlyRefused;
  Activate(task_, 2, 1);
  task_.SendGroupMail(1);
  ASSERT_EQ(WaitForOutcome(), kMailRefused);
  // This cycle copies the outcome into the status and error tags and releases the mail id, so the
  // tags can be read only after it.
  task_.TaskMain();
  EXPECT_EQ(task_.GroupMail()[1].Count, 0) << "not requeued";
  EXPECT_EQ(task_.GroupMail()[1].MailId, -1);
  EXPECT_EQ(CVReadInt(Key(u"MailStatus")), kMailRefused);
  std::array<char16_t, 512> error{};
  CVReadString(Key(u"MailError"), error.data(), 512);
  const std::u16string errorText(error.data());
  EXPECT_NE(errorText.find(u"refused@plant.test (550"), std::u16string::npos) << Utf16ToUtf8(errorText);
  EXPECT_NE(errorText.find(u"refused2@plant.test (550"), std::u16string::npos) << Utf16ToUtf8(errorText);

  // The next message of the group: one recipient put off at first gets it at the retry.
  task_.GroupMail()[1].Definition = MailDefinition(u"busy@plant.test");
  Activate(task_, 3, 1);
  task_.SendGroupMail(1);
  ASSERT_EQ(WaitForOutcome(), kMailSent);
  stored = NextStored(*sink);
  EXPECT_EQ(stored.rfind("FROM plant@example.com\nTO shift@plant.test\n\n", 0), 0U) << stored;
  EXPECT_NE(stored.find("Tank3 - Active - HiHi"), std::string::npos) << stored;
  stored = NextStored(*sink);
  EXPECT_EQ(stored.rfind("FROM plant@example.com\nTO busy@plant.test\n\n", 0), 0U) << stored;
  EXPECT_NE(stored.find("Tank3 - Active - HiHi"), std::string::npos) << stored;
  EXPECT_TRUE(log.Contains(u"the recipient busy@plant.test was refused (450 4.2.1 try again later); it is tried again"))
      << Utf16ToUtf8(log.Text());
  task_.TaskMain();
  EXPECT_EQ(task_.GroupMail()[1].Count, 0);
  Reset();
}

// A message the server refuses at DATA ends with its event and is not sent again. One that it
// puts off goes again as it went, a bounded number of times, while later events make messages
// of their own.
TEST_F(AlarmMailConcurrencyTest, AMessageRefusedAtDataEndsAndOnePutOffIsTriedABoundedNumberOfTimes) {
  const auto sink = StartSink();
  ASSERT_NE(sink->port(), 0);
  UseServer(sink->port(), 30);
  Configure(task_, MailDefinition(u"rejected@plant.test"));
  started_ = true;
  test::CapturedLog log;
  Activate(task_, 1, 1);
  task_.SendGroupMail(1);
  ASSERT_EQ(WaitForOutcome(), kMailRefused);
  // The 554 reply is final, unlike the 451 further down, and this difference decides between
  // dropping the message and trying it again.
  EXPECT_EQ(sink->NextLine().rfind("DATA 554 ", 0), 0U);
  task_.TaskMain();
  EXPECT_EQ(task_.GroupMail()[1].Count, 0) << "not requeued";
  EXPECT_EQ(task_.GroupMail()[1].MailId, -1);
  EXPECT_TRUE(log.Contains(u"the server refused the message at DATA: 554 5.6.0 message refused"))
      << Utf16ToUtf8(log.Text());
  EXPECT_TRUE(log.Contains(u"was refused: it is not sent again")) << Utf16ToUtf8(log.Text());
  EXPECT_FALSE(log.Contains(u"cannot connect")) << Utf16ToUtf8(log.Text());

  task_.GroupMail()[1].Definition = MailDefinition(u"deferred@plant.test");
  Activate(task_, 2, 1);
  std::string offered;
  for (int send = 1; send <= CAlarmTask::kMailSendTries; ++send) {
    SCOPED_TRACE(send);
    task_.SendGroupMail(1);
    ASSERT_EQ(WaitForOutcome(), kMailFailed);
    // Each send offers the message four times before it is reported as failed, so the server sees
    // 4 times kMailSendTries offers in total. Reading exactly four lines keeps the next round
    // aligned with its own replies.
    for (int attempt = 0; attempt < 4; ++attempt) {
      const std::string line = sink->NextLine();
      ASSERT_EQ(line.rfind("DATA 451 ", 0), 0U) << line;
      // The first reply line becomes the reference for the later ones, across the sends as well.
      // If Tank3 were merged into the message, the line would no longer match.
      if (offered.empty()) offered = line;
      EXPECT_EQ(line, offered) << "the same message each time, no bigger";
    }
    // An event while the message is out makes a message of its own.
    if (send == 1) Activate(task_, 3, 1);
    task_.TaskMain();
    // Until the last try the queue holds the returned message and the one for Tank3, which makes
    // 2. After the last try the returned one is dropped and only Tank3 is left.
    EXPECT_EQ(task_.GroupMail()[1].Count, send < CAlarmTask::kMailSendTries ? 2 : 1);
  }
  EXPECT_TRUE(log.Contains(FormatWide(u"could not be sent in %d tries: it is dropped", CAlarmTask::kMailSendTries)))
      << Utf16ToUtf8(log.Text());
  EXPECT_NE(task_.GroupMail()[1].Queue.front().Body.find(u"Tank3"), std::u16string::npos);
  EXPECT_EQ(task_.GroupMail()[1].Queue.front().Body.find(u"Tank2"), std::u16string::npos);
  Reset();
}

TEST_F(AlarmMailConcurrencyTest, ADeadOrSlowServerNeverHoldsTheTask) {
  // A server that takes connections and never answers, then one that is not there at all.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The address is left with port 0, so the system picks a free port, and getsockname reads it
  // back for UseServer.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // No accept follows. The kernel completes connections from the backlog by itself, so the client
  // connects and then waits for a greeting that does not come.
  ASSERT_EQ(listen(listener, 4), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  UseServer(ntohs(address.sin_port), 2);
  Configure(task_, MailDefinition(u"ops@plant.test"));
  started_ = true;
  Activate(task_, 1, 2);
  task_.SendGroupMail(1);
  // The send has returned although the server is silent. The id is kept to show that the second
  // trigger does not start another mail.
  const int id = task_.GroupMail()[1].MailId;
  EXPECT_EQ(GetLastStatusEx(id), kMailStillSending) << "the server has not answered yet";
  Activate(task_, 3, 1);
  task_.SendGroupMail(1);
  EXPECT_EQ(task_.GroupMail()[1].MailId, id) << "a trigger while sending does nothing";
  EXPECT_EQ(task_.GroupMail()[1].Count, 1);
  EXPECT_EQ(WaitForOutcome(), kMailFailed) << "the time-out";
  task_.TaskMain();
  // The failed message for Tank1 and Tank2 is back beside the one for Tank3. They stay two
  // messages and are not merged.
  EXPECT_EQ(task_.GroupMail()[1].Count, 2) << "requeued";
  // Closing the socket turns the silent server into a refused connection on the same port.
  close(listener);

  UseServer(ntohs(address.sin_port), 30);  // nothing listens there any more
  task_.SendGroupMail(1);
  EXPECT_EQ(WaitForOutcome(), kMailFailed);
  std::array<char16_t, 1024> error{};
  EXPECT_NE(GetLastErrorEx(task_.GroupMail()[1].MailId, error.data(), 1024), 0);
  task_.TaskMain();
  // The second failure again returns the message that was taken out, so the count is unchanged.
  EXPECT_EQ(task_.GroupMail()[1].Count, 2);
  Reset();
}

}  // namespace
}  // namespace zorvik
