// The settings applied against real SMTP and FTP servers on loopback ports (child processes).
#include "logic/mail_ftp_settings_test_fixture.h"
#include "testing/captured_log.h"
#include "testing/mail_sinks.h"

namespace zorvik {
namespace {

// The constructor, a fresh ApplyEmail and ApplyFtp must all hand this user name and the password
// below to the sink unchanged for it to answer "ok".
constexpr char kUser[] = "plant";
// The quote, brace and comma would end or split an argument of the command text if they were not
// passed on as plain characters, so a sign-in proves that the password arrives whole.
constexpr char kPassword[] = "pa\"ss}wo,rd";

class MailFtpSettingsConcurrencyTest : public MailFtpSettingsTest {
 protected:
  void SetUp() override {
    MailFtpSettingsTest::SetUp();
    ASSERT_TRUE(test::MakeLoopbackCertificate(temp_.path()));
    // The SMTP sink is started with this same cert.pem, so the CA file named here matches the
    // certificate it presents.
    test::WriteFileText(coreSettings(), "[Mail]\r\nCAFile=" + (temp_.path() / "cert.pem").string() + "\r\n");
    // Both start-up switches are off here, so constructing the settings signs in nowhere unless a
    // test turns one on first.
    NoStartUp();
    Set(u"SMTP_RuntimeStatus", u"SmtpStatus");
    Set(u"FTP_RuntimeStatus", u"FtpStatus");
  }
  // Joins both logs as UTF-8, so that one search for the narrow password covers them.
  std::string AllLogs(const test::CapturedLog& log) const { return Utf16ToUtf8(log.Text()) + RunLog(); }
};

TEST_F(MailFtpSettingsConcurrencyTest, TheRightAccountSignsInOverTlsAndAWrongOneIsReported) {
  test::MailSink sink({"smtp", (temp_.path() / "cert.pem").string(), (temp_.path() / "key.pem").string(), kUser,
                       kPassword});
  ASSERT_NE(sink.port(), 0);
  test::CapturedLog log;
  Set(u"Email", u"plant@example.com");
  Set(u"SMTP_Address", u"127.0.0.1");
  Set(u"SMTP_Port", FormatWide(u"%d", sink.port()));
  Set(u"SMTP_TimeOut", u"20");
  Set(u"SMTP_EnableSSL", u"1");
  Set(u"SMTP_UserName", Utf8ToUtf16(kUser));
  Set(u"SMTP_Password", Utf8ToUtf16(kPassword));
  // Must be stored before the construction below, because the constructor reads the switch and
  // signs in at once.
  Set(u"SMTP_RuntimeStartUp", u"1");
  CMailFtpSettings settings;  // applies at once
  EXPECT_EQ(sink.NextLine(), "AUTH ok tls=1");
  EXPECT_EQ(Tag(u"SmtpStatus"), u"0");
  EXPECT_TRUE(settings.ApplyEmail());
  // The constructor's sign-in gave the first line, so this second line can come only from the
  // explicit ApplyEmail.
  EXPECT_EQ(sink.NextLine(), "AUTH ok tls=1");
  // Assigning the member is enough: ApplyEmail works from the members and does not read the stored
  // keys again.
  settings.m_smtpPassword = u"wrong";
  EXPECT_FALSE(settings.ApplyEmail());
  EXPECT_EQ(sink.NextLine(), "AUTH refused tls=1");
  EXPECT_EQ(Tag(u"SmtpStatus"), u"4");
  EXPECT_TRUE(LogHas("The Email configuration could not be applyed due the error 4."));
  EXPECT_EQ(AllLogs(log).find(kPassword), std::string::npos);
}

TEST_F(MailFtpSettingsConcurrencyTest, FtpSignsInInBothModesAndAWrongPasswordIsReported) {
  test::MailSink sink({"ftp", temp_.path().string(), kUser, kPassword});
  ASSERT_NE(sink.port(), 0);
  test::CapturedLog log;
  Set(u"FTP_Address", u"127.0.0.1");
  Set(u"FTP_Port", FormatWide(u"%d", sink.port()));
  Set(u"FTP_UserName", Utf8ToUtf16(kUser));
  Set(u"FTP_Password", Utf8ToUtf16(kPassword));
  CMailFtpSettings settings;
  for (const int active : {1, 0}) {
    settings.m_ftpActiveMode = active;
    // The 9 is written before each mode, since the 0 left by the first pass would otherwise
    // satisfy the check in the second.
    WriteTag(u"FtpStatus", u"9");
    EXPECT_TRUE(settings.ApplyFtp()) << active;
    EXPECT_EQ(sink.NextLine(), "LOGIN ok");
    EXPECT_EQ(Tag(u"FtpStatus"), u"0");
  }
  settings.m_ftpPassword = u"wrong";
  EXPECT_FALSE(settings.ApplyFtp());
  EXPECT_EQ(sink.NextLine(), "LOGIN refused");
  EXPECT_EQ(Tag(u"FtpStatus"), u"4");
  EXPECT_TRUE(LogHas("The FTP configuration could not be applyed due the error 4."));
  EXPECT_TRUE(log.Has({u"CnfFTP", u"login refused"}));
  EXPECT_EQ(AllLogs(log).find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace zorvik
