// Sessions against real servers on loopback ports (child processes).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/corelib/corelib_test_fixture.h"
#include "platform/expr/expression_engine.h"
#include "platform/expr/text_fields.h"
#include "platform/mail/mail_functions.h"
#include "platform/mail/mail_library.h"
#include "platform/mail/mail_transfer.h"
#include "testing/captured_log.h"
#include "testing/mail_sinks.h"
#include "testing/test_files.h"

namespace zorvik {
namespace {

constexpr char kUser[] = "plant";
// Holds the quote, brace and comma that also delimit the arguments of text expressions. The tests
// search the log and the error texts for the whole string, which must not turn up.
constexpr char kPassword[] = "s3cret\"},pw";

// A loopback port that nothing listens on.
int ClosedPort() {
  // Binds to port 0, so the system picks a free port, reads the number back and closes the socket.
  // As nothing listens there, a connection is refused at once and the tests do not wait for their
  // time-out.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Gives each test a certificate of its own, settings that trust it, and accounts that fit the
// sink. The same cert.pem goes to the sink and into CAFile, which is why a verified TLS session on
// loopback can succeed.
class MailTransferConcurrencyTest : public CoreLibProjectTest {
 protected:
  void SetUp() override {
    CoreLibProjectTest::SetUp();
    // Must come before the settings name the file. A failed assertion here ends the set-up, and
    // the test body does not run.
    ASSERT_TRUE(test::MakeLoopbackCertificate(temp_.path()));
    TrustTestCertificate(true);
  }
  void TrustTestCertificate(bool trust) {
    // No code here creates none.pem, so with false the sessions have no certificate to trust and
    // TLS must fail.
    const std::string file = trust ? (temp_.path() / "cert.pem").string() : (temp_.path() / "none.pem").string();
    WriteFileText(coreSettings(), "[Mail]\r\nCAFile=" + file + "\r\n");
  }
  std::vector<std::string> SmtpArguments() const {
    // The order is fixed by the sink: protocol, certificate, key, user, password. SinkWithOutbox
    // adds the folder as a sixth argument.
    return {"smtp", (temp_.path() / "cert.pem").string(), (temp_.path() / "key.pem").string(), kUser, kPassword};
  }
  // A sink that stores what it takes in a folder of the test.
  std::unique_ptr<test::MailSink> SinkWithOutbox() const {
    const std::filesystem::path outbox = temp_.path() / "outbox";
    std::filesystem::create_directories(outbox);
    std::vector<std::string> arguments = SmtpArguments();
    arguments.push_back(outbox.string());
    return std::make_unique<test::MailSink>(arguments);
  }
  // An account that signs in with STARTTLS. Only the port and the password vary, so a test can get
  // a wrong login by changing one argument.
  SmtpAccount Account(int port, std::u16string_view password) const {
    SmtpAccount account;
    account.server = FormatWide(u"127.0.0.1:%d", port);
    account.senderAddress = u"plant@example.com";
    account.authType = kSmtpAuthStartTls;
    account.smtpUser = Utf8ToUtf16(kUser);
    account.smtpPassword = std::u16string(password);
    return account;
  }
};

// The sink answers HELP with 502, as many servers do: the check asks only what sending needs.
TEST_F(MailTransferConcurrencyTest, SmtpSignsInOverTlsOrSaysWhyNot) {
  // One sink serves all the checks below, and its lines are read in the order of the sessions.
  // Each NextLine takes one line, so a check that caused an unexpected AUTH would shift the lines
  // after it.
  test::MailSink sink(SmtpArguments());
  ASSERT_NE(sink.port(), 0);
  test::CapturedLog log;
  EXPECT_EQ(CheckSmtpAccount(Account(sink.port(), Utf8ToUtf16(kPassword)), std::chrono::seconds(20)), kMailOk);
  EXPECT_EQ(sink.NextLine(), "AUTH ok tls=1");
  // The same server with a wrong password: AUTH goes out and is refused, so this result comes from
  // the server's answer and not from the missing-AUTH rule tested next.
  EXPECT_EQ(CheckSmtpAccount(Account(sink.port(), u"wrong"), std::chrono::seconds(20)), kMailLoginRefused);
  EXPECT_EQ(sink.NextLine(), "AUTH refused tls=1");
  // Without STARTTLS the sink offers no AUTH: a login that did not happen is no success.
  SmtpAccount plain = Account(sink.port(), Utf8ToUtf16(kPassword));
  // The session itself succeeds, but the trace has seen no AUTH line, and RunSmtpSession turns
  // that into a refused login. No sink line is read, as no login took place.
  plain.authType = kSmtpAuthLogin;
  EXPECT_EQ(CheckSmtpAccount(plain, std::chrono::seconds(20)), kMailLoginRefused);
  // Without a login the session alone counts.
  plain.smtpUser.clear();
  // With an empty user no login is wanted, so the missing AUTH no longer matters, although the
  // authentication type is still set.
  EXPECT_EQ(CheckSmtpAccount(plain, std::chrono::seconds(20)), kMailOk);
  // Works while the sink keeps running, because each new session reads CAFile again.
  TrustTestCertificate(false);
  EXPECT_EQ(CheckSmtpAccount(Account(sink.port(), Utf8ToUtf16(kPassword)), std::chrono::seconds(20)), kMailTlsRefused);
  // Covers all sessions above, the refused ones included, since the log has been captured from the
  // start.
  EXPECT_FALSE(log.Contains(Utf8ToUtf16(kPassword)));
  EXPECT_TRUE(log.Has({u"SMTP session", u"login refused"}));
}

TEST_F(MailTransferConcurrencyTest, AMailGoesOverTlsWithItsLoginAndARefusedRecipientSaysWhy) {
  const std::unique_ptr<test::MailSink> started = SinkWithOutbox();
  test::MailSink& sink = *started;
  ASSERT_NE(sink.port(), 0);
  test::CapturedLog log;
  // The Cc list is empty and the second recipient is blind, so he must show up in the envelope but
  // not in the headers.
  OutgoingMail mail{u"ops@plant.test", u"", u"hidden@plant.test", u"Level", u"Tank 1 high"};
  std::string error;
  ASSERT_EQ(SendSmtpMail(Account(sink.port(), Utf8ToUtf16(kPassword)), mail, std::chrono::seconds(20), error), kMailOk)
      << error;
  EXPECT_EQ(sink.NextLine(), "AUTH ok tls=1");
  const std::string stored = sink.NextLine();
  // The line is "MAIL " and the path of the stored file. It is asserted first because the next
  // line cuts off those five characters.
  ASSERT_EQ(stored.rfind("MAIL ", 0), 0U) << stored;
  const std::string text = ReadFileText(stored.substr(5));
  // The stored file starts with the envelope, one FROM line and a TO line for each accepted
  // recipient, then an empty line and the message as it was sent.
  EXPECT_EQ(text.rfind("FROM plant@example.com\nTO ops@plant.test\nTO hidden@plant.test\n\n", 0), 0U) << text;
  // The search starts after the envelope, where the address has to appear; a match further down
  // would mean that the message gives the blind copy away.
  EXPECT_EQ(text.find("hidden@plant.test", text.find("\n\n")), std::string::npos) << "the blind copy is no header";
  EXPECT_NE(text.find("\r\n\r\nTank 1 high\r\n"), std::string::npos) << text;

  // A refused recipient beside a good one: the good one gets the mail, the refusal is told.
  mail.to = u"refused@plant.test";
  std::vector<RefusedRecipient> refused;
  ASSERT_EQ(SendSmtpMail(Account(sink.port(), Utf8ToUtf16(kPassword)), mail, std::chrono::seconds(20), error, &refused),
            kMailOk)
      << error;
  EXPECT_EQ(sink.NextLine(), "AUTH ok tls=1");
  const std::string second = sink.NextLine();
  ASSERT_EQ(second.rfind("MAIL ", 0), 0U) << second;
  // The refused address is missing from the envelope, which shows that the message went to the
  // other one alone.
  EXPECT_EQ(ReadFileText(second.substr(5)).rfind("FROM plant@example.com\nTO hidden@plant.test\n\n", 0), 0U);
  ASSERT_EQ(refused.size(), 1U);
  EXPECT_EQ(refused[0].address, "refused@plant.test");
  EXPECT_EQ(refused[0].code, 550);
  EXPECT_TRUE(refused[0].Permanent());
  EXPECT_TRUE(log.Contains(u"the recipient refused@plant.test was refused (550 5.1.1 mailbox unavailable)"));

  // The message itself refused at DATA, for good or for now: a refusal that says so, with the
  // server's reply, never a connection that failed.
  const struct {
    // The recipient's name decides how the sink answers. Both addresses are taken at RCPT, and the
    // refusal comes only at DATA.
    const char16_t* to;
    int result;
    const char* reply;
  } refusals[] = {{u"rejected@plant.test", kMailRefusedByServer, "554 5.6.0 message refused"},
                  {u"deferred@plant.test", kMailPutOffByServer, "451 4.3.0 try again later"}};
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.reply);
    OutgoingMail refusedMail{refusal.to, u"", u"", u"Level", u"Tank 1 high"};
    EXPECT_EQ(SendSmtpMail(Account(sink.port(), Utf8ToUtf16(kPassword)), refusedMail, std::chrono::seconds(20), error),
              refusal.result);
    EXPECT_EQ(sink.NextLine(), "AUTH ok tls=1");
    // Compares only the start of the line, "DATA " and the three digits of the code, for instance
    // "DATA 554".
    EXPECT_EQ(sink.NextLine().rfind(std::string("DATA ") + std::string(refusal.reply, 3), 0), 0U);
    // The whole text is compared: the stage that NoteSmtpLine recorded and the server's reply
    // without its line end.
    EXPECT_EQ(error, std::string("the server refused the message at DATA: ") + refusal.reply);
    EXPECT_TRUE(log.Contains(Utf8ToUtf16(error))) << Utf16ToUtf8(log.Text());
    // triedAgain is left at false here, so even the 451 refusal must not promise a later try. The
    // caller decides on that, not the reply code.
    EXPECT_FALSE(log.Contains(u"tried again")) << "nobody said so";
  }
  EXPECT_FALSE(log.Contains(u"cannot connect")) << Utf16ToUtf8(log.Text());

  // Refused by every recipient: a failure that says why.
  mail.bcc.clear();
  EXPECT_NE(SendSmtpMail(Account(sink.port(), Utf8ToUtf16(kPassword)), mail, std::chrono::seconds(20), error, &refused),
            kMailOk);
  // Exactly one entry, although the same vector was already filled by an earlier call:
  // SendSmtpMail clears it first.
  EXPECT_EQ(refused.size(), 1U);
  // No stage of the message itself was refused, so the error is libcurl's own text, which has to
  // carry the server's code.
  EXPECT_NE(error.find("550"), std::string::npos) << error;
  EXPECT_EQ(error.find(kPassword), std::string::npos);
  EXPECT_FALSE(log.Contains(Utf8ToUtf16(kPassword)));
}

// The library on its own thread: a recipient put off (4xx) gets the message at a later try
// while the others have it already; a message that every recipient refuses is refused, with
// the addresses in its error text, and is not worth sending again.
TEST_F(MailTransferConcurrencyTest, TheLibraryTriesAPutOffRecipientAgainAndRefusesAMessageNobodyTakes) {
  const std::unique_ptr<test::MailSink> started = SinkWithOutbox();
  test::MailSink& sink = *started;
  ASSERT_NE(sink.port(), 0);
  const SmtpAccount account = Account(sink.port(), Utf8ToUtf16(kPassword));
  SmtpAccount stored = account;
  // Set on the stored account, so that the library works with the same 20 seconds as the direct
  // calls in the other tests.
  stored.timeOutSeconds = 20;
  CVSetSmtpAccount(stored);
  // The final status of a message, 1 when it took too long.
  const auto send = [&](const char16_t* to, const char16_t* cc) {
    // A value that shows up clearly in a failure if the call does not fill in the id.
    int id = -1;
    EXPECT_EQ(SendMailEx(account.server.c_str(), account.senderAddress.c_str(), to, cc, u"", u"Level", u"Tank 1 high",
                         0, 0, &id, account.authType, account.smtpUser.c_str(), account.smtpPassword.c_str()),
              0);
    // Longer than the 20 seconds of one try, because a message may be sent several times before
    // its status is final. When the time is up the loop ends and the status is still
    // kMailStillSending, which fails the comparison in the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = kMailStillSending;
    while ((status = GetLastStatusEx(id)) == kMailStillSending && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::pair{id, status};
  };
  // The recipients of the next message the sink stores.
  const auto nextRecipients = [&] {
    std::string line;
    // Skips the login lines, as each try signs in again before its message. The work is done in
    // the condition, so the body is empty.
    while ((line = sink.NextLine()).rfind("AUTH ", 0) == 0) {
    }
    // Any other line is returned whole and appears in the failed comparison.
    if (line.rfind("MAIL ", 0) != 0) return line;
    const std::string text = ReadFileText(line.substr(5));
    // Keeps the envelope alone, without the empty line that ends it.
    return text.substr(0, text.find("\n\n"));
  };
  test::CapturedLog log;
  // The first recipient is put off with 450 and the second is taken, so the message needs two
  // tries. The first must reach only ops and the second only busy, or one of them would get the
  // mail twice.
  const auto [putOff, putOffStatus] = send(u"busy@plant.test", u"ops@plant.test");
  EXPECT_EQ(putOffStatus, kMailSent);
  EXPECT_EQ(nextRecipients(), "FROM plant@example.com\nTO ops@plant.test");
  EXPECT_EQ(nextRecipients(), "FROM plant@example.com\nTO busy@plant.test") << "the retry";
  EXPECT_TRUE(log.Contains(u"the recipient busy@plant.test was refused (450 4.2.1 try again later)"));
  EXPECT_EQ(RemoveID(putOff), 1);

  // Both recipients get a 550, so a later try would be pointless, and the message ends as refused
  // instead of failed.
  const auto [refused, refusedStatus] = send(u"refused@plant.test", u"refused2@plant.test");
  EXPECT_EQ(refusedStatus, kMailRefused);
  char16_t error[512] = {};
  ASSERT_NE(GetLastErrorEx(refused, error, 512), 0);
  const std::u16string text(error);
  // Both addresses are searched for with their code: the error must name each recipient who was
  // refused, not just the last one.
  EXPECT_NE(text.find(u"refused@plant.test (550"), std::u16string::npos) << Utf16ToUtf8(text);
  EXPECT_NE(text.find(u"refused2@plant.test (550"), std::u16string::npos) << Utf16ToUtf8(text);
  EXPECT_EQ(text.find(Utf8ToUtf16(kPassword)), std::u16string::npos);
  EXPECT_EQ(RemoveID(refused), 1);
  EXPECT_FALSE(log.Contains(Utf8ToUtf16(kPassword)));

  // Refused at DATA: one try, refused. Put off at DATA: the same message three times more, then
  // failed; only the tries that are followed by another say so.
  const auto dataAnswers = [&sink](std::size_t count) {
    std::vector<std::string> answers;
    // Collects the sink's answers at DATA and passes over other lines, such as those of the
    // logins. An empty line counts as the end of the output, so a missing answer gives a short
    // list and not an endless loop.
    while (answers.size() < count) {
      const std::string line = sink.NextLine();
      if (line.empty()) break;
      if (line.rfind("DATA ", 0) == 0) answers.push_back(line);
    }
    return answers;
  };
  const auto [rejected, rejectedStatus] = send(u"rejected@plant.test", u"");
  EXPECT_EQ(rejectedStatus, kMailRefused);
  ASSERT_NE(GetLastErrorEx(rejected, error, 512), 0);
  EXPECT_NE(std::u16string(error).find(u"554 5.6.0 message refused"), std::u16string::npos);
  // Also takes this answer out of the sink's output, so that the four read further down all belong
  // to the deferred message.
  EXPECT_EQ(dataAnswers(1).size(), 1U);
  EXPECT_EQ(RemoveID(rejected), 1);
  const auto [deferred, deferredStatus] = send(u"deferred@plant.test", u"");
  // A message that is only ever put off ends as failed, not as refused, once the tries are used
  // up.
  EXPECT_EQ(deferredStatus, kMailFailed);
  const std::vector<std::string> answers = dataAnswers(4);
  ASSERT_EQ(answers.size(), 4U);
  // The lines are compared whole, not just by their code, so a message that changed from one try
  // to the next would show.
  for (const std::string& answer : answers) EXPECT_EQ(answer, answers.front()) << "the same message, no bigger";
  std::size_t putOffLines = 0;
  std::size_t saidAgain = 0;
  for (const std::u16string& line : log.Lines()) {
    // Picks the log lines by the server's reply, one for each try. That reply says "try again
    // later" itself, so the count below looks for the library's own words, "it is tried again
    // later".
    if (line.find(u"451 4.3.0 try again later") == std::u16string::npos) continue;
    ++putOffLines;
    // Adds 1 for a line that announces another try. With four tries the first three do so and the
    // last does not.
    saidAgain += line.find(u"it is tried again later") != std::u16string::npos;
  }
  EXPECT_EQ(putOffLines, 4U);
  EXPECT_EQ(saidAgain, 3U) << "the last try does not promise another";
  EXPECT_EQ(RemoveID(deferred), 1);
}

TEST_F(MailTransferConcurrencyTest, NoServerIsCannotConnect) {
  SmtpAccount account = Account(ClosedPort(), u"x");
  EXPECT_EQ(CheckSmtpAccount(account, std::chrono::seconds(20)), kMailCannotConnect);
  // Now the POP3 login comes first and fails, so the same result is reached in PopLogin without
  // any contact with the SMTP server.
  account.popServer = FormatWide(u"127.0.0.1:%d", ClosedPort());
  EXPECT_EQ(CheckSmtpAccount(account, std::chrono::seconds(20)), kMailCannotConnect);
  // The port goes into its own field here, as CheckFtpAccount does not accept one in the server
  // text.
  FtpAccount ftp{u"127.0.0.1", u"u", u"p", true, ClosedPort()};
  EXPECT_EQ(CheckFtpAccount(ftp, std::chrono::seconds(20)), kMailCannotConnect);
}

TEST_F(MailTransferConcurrencyTest, FtpSignsInInBothModes) {
  test::MailSink sink({"ftp", temp_.path().string(), kUser, kPassword});
  ASSERT_NE(sink.port(), 0);
  // Active mode first, then passive. The name listing needs a data connection, so success shows
  // that the chosen mode works and not merely that the login does.
  for (const bool passive : {false, true}) {
    FtpAccount account{u"127.0.0.1", Utf8ToUtf16(kUser), Utf8ToUtf16(kPassword), passive, sink.port()};
    EXPECT_EQ(CheckFtpAccount(account, std::chrono::seconds(20)), kMailOk) << passive;
    EXPECT_EQ(sink.NextLine(), "LOGIN ok");
  }
  FtpAccount wrong{u"127.0.0.1", Utf8ToUtf16(kUser), u"wrong", true, sink.port()};
  EXPECT_EQ(CheckFtpAccount(wrong, std::chrono::seconds(20)), kMailLoginRefused);
  EXPECT_EQ(sink.NextLine(), "LOGIN refused");
}

TEST_F(MailTransferConcurrencyTest, TheFunctionsStoreTheAccountWhateverTheCheckSays) {
  // Must come first, so that the text fields below can find CNFEMail and CnfFTP.
  RegisterMailFunctions();
  const int port = ClosedPort();
  std::u16string result;
  std::u16string error;
  ASSERT_TRUE(ExpandTextFields(FormatWide(u"{CNFEMail(\"127.0.0.1:%d\", \"a@b.c\", \"\", \"\", \"\", 5, 2, \"u1\", \"p1\")}", port),
                               result, error));
  // The function's result is the code of the check as text. Nothing listens on the port, so the
  // check fails after the arguments have passed as valid.
  EXPECT_EQ(result, FormatWide(u"%d", kMailCannotConnect));
  char16_t text[1024];
  CVGetSmtpServer(text, 1024);
  // The failed check did not keep the account from being stored: the getters return what the
  // expression has just set.
  EXPECT_EQ(std::u16string(text), FormatWide(u"127.0.0.1:%d", port));
  CVGetSMTPPassFromSmtpServer(text, 1024);
  EXPECT_EQ(std::u16string(text), u"p1");
  EXPECT_EQ(CVGetAuthTypeFromSmtpServer(), kSmtpAuthStartTls);
  ASSERT_TRUE(ExpandTextFields(FormatWide(u"{CnfFTP(\"127.0.0.1\", \"fu\", \"fp\", 1, %d)}", port), result, error));
  EXPECT_EQ(result, FormatWide(u"%d", kMailCannotConnect));
  CVGetFTPUserFromFtpServer(text, 1024);
  EXPECT_EQ(std::u16string(text), u"fu");
  // The mode given as the fourth argument, 1, comes back unchanged.
  EXPECT_EQ(CVGetModeFromFtpServer(), 1);
  // Bad arguments store nothing.
  ASSERT_TRUE(ExpandTextFields(u"{CnfFTP(\"other host\", \"x\", \"y\", 0, 21)}", result, error));
  // The blank in "other host" is no host character, so the result is kMailBadArgument, and no
  // connection is tried.
  EXPECT_EQ(result, u"1");
  CVGetFtpServer(text, 1024);
  // Still the server from the earlier call, so the refused arguments did not overwrite the stored
  // account.
  EXPECT_EQ(std::u16string(text), u"127.0.0.1");
  // The C++ escape puts a real tab into the sender address, and the function answers with
  // kMailBadArgument.
  ASSERT_TRUE(ExpandTextFields(u"{CNFEMail(\"h:25\", \"a\tb\", \"\", \"\", \"\", 0)}", result, error));
  EXPECT_EQ(result, u"1");
}

}  // namespace
}  // namespace zorvik
