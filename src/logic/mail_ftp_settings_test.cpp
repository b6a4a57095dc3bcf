/*
 * Checks how mail and FTP settings are read, turned into command texts, applied and reported,
 * without starting a server. A typical test stores [CNP] keys through the fixture, constructs
 * CMailFtpSettings, which reads them, and then compares members, commands, status tags or logs.
 * Start-up switches and ConfigurationFlags have to be stored before the construction, because the
 * constructor already acts on them. The build and apply methods work from the members as they
 * stand at the call, so many tests assign members directly afterwards.
 */
#include "logic/mail_ftp_settings_test_fixture.h"

#include "platform/corelib/mail_accounts.h"
#include "platform/win/module_loader.h"
#include "testing/captured_log.h"

namespace zorvik {
namespace {

TEST_F(MailFtpSettingsTest, KeyByKeyReadingHasTheDefaults) {
  NoStartUp();
  CMailFtpSettings settings;
  EXPECT_EQ(settings.m_email, u"");
  EXPECT_EQ(settings.m_popPort, u"110");
  EXPECT_EQ(settings.m_popUseSmtpAuth, 1);
  EXPECT_EQ(settings.m_smtpPort, u"25");
  EXPECT_EQ(settings.m_smtpTimeOut, u"0");
  EXPECT_EQ(settings.m_smtpAuthRequired, 1);
  EXPECT_EQ(settings.m_smtpUsePopAuth, 0);
  EXPECT_EQ(settings.m_smtpEnableSsl, 0);
  EXPECT_EQ(settings.m_ftpPort, u"21");
  EXPECT_EQ(settings.m_ftpActiveMode, 1);
  EXPECT_EQ(settings.m_smtpStartUp, 0);
  // Zero means that no reload message is armed; ArmReloadTags fills it in.
  EXPECT_EQ(settings.m_emailReloadMsg, 0u);
  Set(u"SMTP_Port", u"587");
  Set(u"FTP_ActiveMode", u"0");
  // The members keep what the constructor read until Read is called, so the two changed keys show
  // up only after this line.
  settings.Read();
  EXPECT_EQ(settings.m_smtpPort, u"587");
  EXPECT_EQ(settings.m_ftpActiveMode, 0);
}

// The first and last characters are dropped whatever they are: "ABC" gives "B" just as "{KEY}"
// gives "KEY". With fewer than three characters nothing is left between the ends.
TEST_F(MailFtpSettingsTest, TheConfigurationKeyIsTheFlagsWithoutTheirEnds) {
  const std::pair<std::u16string_view, std::u16string_view> cases[] = {
      {u"", u""}, {u"A", u""}, {u"AB", u""}, {u"ABC", u"B"}, {u"{KEY}", u"KEY"}};
  for (const auto& [flags, key] : cases) {
    ASSERT_NE(APSetStr(u"Options", u"ConfigurationFlags", std::u16string(flags).c_str()), 0);
    // The text starts non-empty to show that the call clears it when there is no key.
    std::u16string out = u"x";
    CMailFtpSettings::GetConfigurationKey(out);
    EXPECT_EQ(out, key);
  }
}

TEST_F(MailFtpSettingsTest, ProtectedValuesAreDecipheredAndOthersKeptAsStored) {
  NoStartUp();
  ASSERT_NE(APSetStr(u"Options", u"ConfigurationFlags", u"{KEY}"), 0);
  // The cipher uses KEY, which is what GetConfigurationKey takes out of "{KEY}".
  CDataProtectionCipher cipher(u"KEY", false);
  Set(u"Password", cipher.EncryptTextToHex(u"pop-pw"));
  Set(u"SMTP_Password", cipher.EncryptTextToHex(u"smtp-pw"));
  // This value does not decipher, so it must come through unchanged; projects may hold plain and
  // protected passwords side by side.
  Set(u"FTP_Password", u"plain-pw");
  Set(u"UserName", cipher.EncryptTextToHex(u"user"));  // not a protected key: kept as stored
  CMailFtpSettings settings;
  EXPECT_EQ(settings.m_password, u"pop-pw");
  EXPECT_EQ(settings.m_smtpPassword, u"smtp-pw");
  EXPECT_EQ(settings.m_ftpPassword, u"plain-pw");
  EXPECT_EQ(settings.m_userName, cipher.EncryptTextToHex(u"user"));
}

TEST_F(MailFtpSettingsTest, TheDataBlockReplacesTheKeysOnlyWhenItDeciphers) {
  ASSERT_NE(APSetStr(u"Options", u"ConfigurationFlags", u"{KEY}"), 0);
  // This address must disappear while the block is good and come back once the block no longer
  // deciphers.
  Set(u"SMTP_Address", u"from-keys");
  Set(u"SMTP_RuntimeStartUp", u"0");
  Set(u"FTP_RuntimeStartUp", u"0");
  // Values are taken by position: the fifth line, 111, becomes the POP port and the last, Fr, the
  // FTP reload tag. Inserting or dropping a line would shift all that follow.
  std::vector<std::u16string> lines = {
      u"a@b.c", u"user", u"pw",  u"pop", u"111",     u"0", u"smtp", u"2525", u"7",  u"1", u"1",  u"su", u"\"s\"\"p\"",
      u"0",     u"St",   u"Rl",  u"1",   u"fu",      u"fp", u"ftp", u"2121", u"0",  u"0", u"Fs", u"Fr"};
  Set(u"Data", DataBlock(lines));
  CMailFtpSettings settings;
  EXPECT_EQ(settings.m_email, u"a@b.c");
  EXPECT_EQ(settings.m_popPort, u"111");
  EXPECT_EQ(settings.m_popUseSmtpAuth, 0);
  EXPECT_EQ(settings.m_smtpAddress, u"smtp");
  EXPECT_EQ(settings.m_smtpTimeOut, u"7");
  // The line was stored in quotes with its inner quote doubled; reading drops the outer pair and
  // turns the doubled quote into one.
  EXPECT_EQ(settings.m_smtpPassword, u"s\"p");
  EXPECT_EQ(settings.m_smtpStatusTag, u"St");
  EXPECT_EQ(settings.m_smtpReloadTag, u"Rl");
  EXPECT_EQ(settings.m_smtpEnableSsl, 1);
  EXPECT_EQ(settings.m_ftpAddress, u"ftp");
  EXPECT_EQ(settings.m_ftpActiveMode, 0);
  EXPECT_EQ(settings.m_ftpReloadTag, u"Fr");

  // Fewer lines: every setting empty, nothing applied.
  lines.resize(24);
  Set(u"Data", DataBlock(lines));
  settings.Read();
  EXPECT_EQ(settings.m_email, u"");
  // The key still holds "from-keys", so an empty address shows that a block which deciphers but is
  // one line short does not fall back to the keys. The POP port likewise stays empty and does not
  // get its default 110.
  EXPECT_EQ(settings.m_smtpAddress, u"");
  EXPECT_EQ(settings.m_popPort, u"");
  EXPECT_EQ(settings.m_smtpAuthRequired, 0);
  EXPECT_FALSE(settings.ApplyEmail());
  EXPECT_FALSE(settings.ApplyFtp());

  // A block that does not decipher: key by key.
  Set(u"Data", u"00112233");
  settings.Read();
  EXPECT_EQ(settings.m_smtpAddress, u"from-keys");
  // No POP port key was stored, so the key-by-key reading gives the default again.
  EXPECT_EQ(settings.m_popPort, u"110");
}

// One combination of the four flags with the exact command text it must give; the name identifies
// the case when a check fails.
struct CommandCase {
  const char* name;
  int authRequired, usePop, popUseSmtp, ssl;
  std::u16string_view expected;
};

TEST_F(MailFtpSettingsTest, TheCommandTextsFollowTheFlags) {
  NoStartUp();
  CMailFtpSettings settings;
  settings.m_email = u"me@plant";
  settings.m_userName = u"acct";
  settings.m_password = u"acctpw";
  settings.m_popAddress = u"pop.plant";
  settings.m_smtpAddress = u"smtp.plant";
  settings.m_smtpTimeOut = u"30";
  settings.m_smtpUserName = u"su";
  settings.m_smtpPassword = u"sp";
  // Without required authentication the call ends after the timeout, whatever the other flags say.
  // With it, the seventh argument is 1, or 2 with SSL, followed by the SMTP account. The POP
  // server is filled in only when usePop is set, with the SMTP account if popUseSmtp is 1 and the
  // POP account if it is 0.
  const CommandCase cases[] = {
      {"off", 0, 1, 1, 1, u"CNFEMail(\"smtp.plant:25\", \"me@plant\", \"\", \"\", \"\", 30)"},
      {"required", 1, 0, 1, 0, u"CNFEMail(\"smtp.plant:25\", \"me@plant\", \"\", \"\", \"\", 30, 1, \"su\", \"sp\")"},
      {"ssl", 1, 0, 1, 1, u"CNFEMail(\"smtp.plant:25\", \"me@plant\", \"\", \"\", \"\", 30, 2, \"su\", \"sp\")"},
      {"pop as smtp", 1, 1, 1, 0,
       u"CNFEMail(\"smtp.plant:25\", \"me@plant\", \"pop.plant:110\", \"su\", \"sp\", 30, 1, \"su\", \"sp\")"},
      {"pop account", 1, 1, 0, 1,
       u"CNFEMail(\"smtp.plant:25\", \"me@plant\", \"pop.plant:110\", \"acct\", \"acctpw\", 30, 2, \"su\", \"sp\")"},
  };
  for (const CommandCase& c : cases) {
    settings.m_smtpAuthRequired = c.authRequired;
    settings.m_smtpUsePopAuth = c.usePop;
    settings.m_popUseSmtpAuth = c.popUseSmtp;
    settings.m_smtpEnableSsl = c.ssl;
    std::u16string command;
    EXPECT_EQ(settings.BuildEmailCommand(command), 0) << c.name;
    EXPECT_EQ(command, c.expected) << c.name;
  }
  settings.m_ftpAddress = u"ftp.plant";
  settings.m_ftpUserName = u"fu";
  settings.m_ftpPassword = u"fp";
  // The fourth argument is the reverse of the member: active mode 1 is written as 0, and 0 as 1.
  // The port 21 is the default read by the constructor.
  for (const auto& [active, expected] : {std::pair{1, u"CnfFTP(\"ftp.plant\", \"fu\", \"fp\", 0, 21)"},
                                         std::pair{0, u"CnfFTP(\"ftp.plant\", \"fu\", \"fp\", 1, 21)"}}) {
    settings.m_ftpActiveMode = active;
    std::u16string command;
    EXPECT_EQ(settings.BuildFtpCommand(command), 0);
    EXPECT_EQ(command, expected);
  }
}

TEST_F(MailFtpSettingsTest, ValuesAreExpandedOneByOneAndCannotChangeTheCall) {
  NoStartUp();
  CMailFtpSettings settings;
  settings.m_email = u"me@plant";
  settings.m_smtpAddress = u"{Label}";
  settings.m_smtpUserName = u"{UserTag}";
  // The text tries to close the string and add a call of its own. Its single closing brace opens
  // no expansion, so it must stay as it is.
  settings.m_smtpPassword = u"p\"),SetTagValue(\"Count\",9),(\"}";
  settings.m_smtpTimeOut = u"{Count}";
  settings.m_smtpPort = u"1";  // nothing listens there
  WriteTag(u"Label", u"127.0.0.1");
  // The quote comes in through a tag, so the quotes must be doubled after the expansion and not
  // before it.
  WriteTag(u"UserTag", u"a\"b");
  std::u16string command;
  ASSERT_EQ(settings.BuildEmailCommand(command), 0);
  EXPECT_EQ(command, u"CNFEMail(\"127.0.0.1:1\", \"me@plant\", \"\", \"\", \"\", 0, 1, \"a\"\"b\", "
                     u"\"p\"\"),SetTagValue(\"\"Count\"\",9),(\"\"}\")");
  // The call passes the password whole and runs nothing else.
  EXPECT_NE(settings.ExecuteCommand(command), kSettingsCallFailed);
  // Had the password broken out of its string, SetTagValue would have left 9 here.
  EXPECT_EQ(Tag(u"Count"), u"0");
  char16_t stored[1024];
  // Reading the account back shows what the call received after the doubled quotes were resolved,
  // even though no server answers on port 1.
  CVGetSMTPPassFromSmtpServer(stored, 1024);
  EXPECT_EQ(std::u16string(stored), settings.m_smtpPassword);
  CVGetSMTPUserFromSmtpServer(stored, 1024);
  EXPECT_EQ(std::u16string(stored), u"a\"b");
}

TEST_F(MailFtpSettingsTest, FailuresGetResultsOfTheirOwnWithoutSecretsInTheLog) {
  NoStartUp();
  Set(u"SMTP_RuntimeStatus", u"SmtpStatus");
  Set(u"FTP_RuntimeStatus", u"FtpStatus");
  test::CapturedLog log;
  CMailFtpSettings settings;
  settings.m_email = u"me@plant";
  settings.m_smtpAddress = u"127.0.0.1";
  settings.m_smtpUserName = u"secret-user";
  // The opening brace without its closing one makes the expansion fail, which gives -1; a value
  // that expands but is no number gives 1.
  settings.m_smtpPassword = u"pw{Unclosed";
  EXPECT_FALSE(settings.ApplyEmail());
  EXPECT_EQ(Tag(u"SmtpStatus"), u"-1");
  // The password is put right first, so that the timeout is the only thing left to fail.
  settings.m_smtpPassword = u"pw";
  settings.m_smtpTimeOut = u"ten";
  EXPECT_FALSE(settings.ApplyEmail());
  EXPECT_EQ(Tag(u"SmtpStatus"), u"1");
  settings.m_ftpAddress = u"127.0.0.1";
  settings.m_ftpPassword = u"ftp-secret";
  // The text starts with digits on purpose: the whole value has to be a number, not just its
  // beginning.
  settings.m_ftpPort = u"21; x";
  EXPECT_FALSE(settings.ApplyFtp());
  EXPECT_EQ(Tag(u"FtpStatus"), u"1");
  EXPECT_TRUE(log.Has({u"SMTP_Password", u"do not expand"}));
  EXPECT_TRUE(log.Has({u"SMTP_TimeOut", u"not a number"}));
  EXPECT_TRUE(log.Has({u"FTP_Port", u"not a number"}));
  EXPECT_TRUE(LogHas("The Email configuration could not be applyed due the error -1."));
  EXPECT_TRUE(LogHas("The FTP configuration could not be applyed due the error 1."));
  const std::string all = Utf16ToUtf8(log.Text()) + RunLog();
  // The log lines above name the key at fault, and this loop makes sure that they do not carry a
  // user name or password with it.
  for (const char* secret : {"pw{Unclosed", "secret-user", "ftp-secret"}) EXPECT_EQ(all.find(secret), std::string::npos);
}

TEST_F(MailFtpSettingsTest, MissingAccountsApplyNothingAndWriteNoStatus) {
  NoStartUp();
  Set(u"SMTP_RuntimeStatus", u"SmtpStatus");
  Set(u"FTP_RuntimeStatus", u"FtpStatus");
  // 77 is a value that no apply result here uses, so it shows up any status written by mistake.
  WriteTag(u"SmtpStatus", u"77");
  WriteTag(u"FtpStatus", u"77");
  CMailFtpSettings settings;
  // Only the server is given at first, then only the e-mail address: each of the two is required
  // on its own.
  settings.m_smtpAddress = u"127.0.0.1";
  EXPECT_FALSE(settings.ApplyEmail());  // no e-mail address
  settings.m_email = u"me@plant";
  settings.m_smtpAddress.clear();
  EXPECT_FALSE(settings.ApplyEmail());
  EXPECT_FALSE(settings.ApplyFtp());
  EXPECT_EQ(Tag(u"SmtpStatus"), u"77");
  EXPECT_EQ(Tag(u"FtpStatus"), u"77");
  // An empty status tag name writes nothing.
  settings.SetStatusTag(u"", u"5");
  settings.SetStatusTag(u"FtpStatus", u"5");
  EXPECT_EQ(Tag(u"FtpStatus"), u"5");
}

TEST_F(MailFtpSettingsTest, UnprotectTextNeedsTheLibraryAndItsSetting) {
  // The protected text has to be made while the library is still registered, since the next line
  // takes it away.
  const std::u16string stored = DataProtectionProtect(u"clear");
  UnregisterBuiltinModule(kDataProtectionModule);
  // The binding is reset after each change of the library or its setting, so that the next
  // UnprotectText binds under the new conditions.
  ResetDataProtectionBinding();
  EXPECT_EQ(UnprotectText(stored), stored);  // missing library
  RegisterDataProtectionModule();
  ResetDataProtectionBinding();
  EXPECT_EQ(UnprotectText(stored), stored);  // disabled
  test::WriteFileText(coreSettings(), "[DataProtection]\r\nUnprotectSettings=1\r\n");
  ResetDataProtectionBinding();
  EXPECT_EQ(UnprotectText(stored), u"clear");
  // Text that was never protected is returned as it is even with unprotecting enabled.
  EXPECT_EQ(UnprotectText(u"not protected"), u"not protected");
}

TEST_F(MailFtpSettingsTest, ReloadTagsQueueTheirMessagesUntilDisarmed) {
  NoStartUp();
  Set(u"SMTP_RuntimeReload", u"Reload");
  // This tag is not in the tag list. The FTP message number is still recorded below, and the
  // e-mail tag works regardless.
  Set(u"FTP_RuntimeReload", u"NoSuchTag");
  const int task = CVTaskInit(u"ReloadTest", 0, 0);
  ASSERT_GE(task, 0);
  CMailFtpSettings settings;
  settings.ArmReloadTags(0, task, 1025, 1026);
  EXPECT_EQ(settings.m_emailReloadMsg, 1025u);
  EXPECT_EQ(settings.m_ftpReloadMsg, 1026u);
  WriteTag(u"Reload", u"1");
  TaskMessage message;
  ASSERT_NE(CVGetMessage(message, task), 0);
  EXPECT_EQ(message.messageId, 1025u);
  // One write queues exactly one message; the second call finds the queue empty and returns 0.
  EXPECT_EQ(CVGetMessage(message, task), 0);
  settings.DisarmReloadTags(0, task);
  // The value differs from the 1 written before, so a tag still armed would see a change and queue
  // a message.
  WriteTag(u"Reload", u"2");
  EXPECT_EQ(CVGetMessage(message, task), 0);
  CVTaskEnd(task);
}

}  // namespace
}  // namespace zorvik
