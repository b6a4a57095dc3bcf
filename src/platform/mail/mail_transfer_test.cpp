/*
 * Checks how the mail code reads server texts and recipient lists and how it builds the finished
 * message, comparing the results with literals. The account and sending cases feed in unusable
 * data and expect kMailBadArgument, for sending together with the exact reason text. No case
 * expects a transfer to succeed, so no mail server has to be running.
 */
#include "platform/mail/mail_transfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvik {
namespace {

TEST(MailTransferTest, HostAndPortTextsAreParsedOrRefused) {
  struct Case {
    std::u16string_view text;
    bool valid;
    std::string host;
    int port;
  };
  const Case cases[] = {
      {u"mail.example.com:587", true, "mail.example.com", 587},
      {u"10.0.0.1", true, "10.0.0.1", 25},
      {u"[::1]:2525", true, "[::1]", 2525},
      {u"[::1]", true, "[::1]", 25},
      {u"host:", false, "", 0},
      {u":25", false, "", 0},
      {u"", false, "", 0},
      {u"host:0", false, "", 0},
      {u"host:65536", false, "", 0},
      {u"host:25x", false, "", 0},
      {u"host:+25", false, "", 0},
      {u"host/path:25", false, "", 0},
      {u"user@host:25", false, "", 0},
      {u"host name:25", false, "", 0},
      {u"[::1", false, "", 0},
      {u"[::1]x", false, "", 0},
      {u"[zz]:25", false, "", 0},
  };
  for (const Case& c : cases) {
    const std::optional<HostPort> parsed = ParseHostPort(c.text, 25);
    ASSERT_EQ(parsed.has_value(), c.valid) << std::string(c.text.begin(), c.text.end());
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
}

TEST(MailTransferTest, AccountsThatCannotBeUsedAreBadArgumentsWithoutASession) {
  SmtpAccount smtp;
  smtp.server = u"host:abc";
  EXPECT_EQ(CheckSmtpAccount(smtp, std::chrono::seconds(1)), kMailBadArgument);
  smtp.server = u"127.0.0.1:25";
  smtp.authType = 3;
  EXPECT_EQ(CheckSmtpAccount(smtp, std::chrono::seconds(1)), kMailBadArgument);
  // Each bad field is put right before the next is tried, so a result has a single cause. Here the
  // bad popServer must be enough, even with no authentication chosen.
  smtp.authType = kSmtpAuthNone;
  smtp.popServer = u"pop host:110";
  EXPECT_EQ(CheckSmtpAccount(smtp, std::chrono::seconds(1)), kMailBadArgument);
  FtpAccount ftp;
  ftp.server = u"ftp://host";
  EXPECT_EQ(CheckFtpAccount(ftp, std::chrono::seconds(1)), kMailBadArgument);
  ftp.server = u"host";
  ftp.port = 70000;
  EXPECT_EQ(CheckFtpAccount(ftp, std::chrono::seconds(1)), kMailBadArgument);
}

TEST(MailTransferTest, RecipientListsGiveTheirAddresses) {
  struct Case {
    std::u16string_view list;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {u"ops@plant.test", {"ops@plant.test"}},
      {u" a@x.test ; b@x.test,c@x.test ", {"a@x.test", "b@x.test", "c@x.test"}},
      {u"Shift Lead <lead@x.test>, ;", {"lead@x.test"}},
      {u"a@x.test\r\nBcc: b@x.test", {"a@x.testBcc: b@x.test"}},
      {u"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(MailAddresses(c.list), c.addresses);
}

TEST(MailTransferTest, TagValuesCannotAddHeadersAndTextsTravelAsUtf8) {
  OutgoingMail mail;
  mail.to = u"ops@plant.test\r\nBcc: spy@x.test";
  mail.cc = u"";
  mail.bcc = u"hidden@plant.test";
  mail.subject = u"Level\r\nX-Injected: 1";
  mail.body = u"Tank 1\r\nTank 2\nTank 3";
  const std::string message = ComposeMailMessage(u"plant@example.com", mail, 0);
  // Time 0 gives the fixed date. The empty cc yields no Cc line, and the bcc address appears
  // nowhere in the text. In the body a lone \n becomes \r\n, and the last line gets an ending too.
  EXPECT_EQ(message,
            "Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"
            "From: plant@example.com\r\n"
            "To: ops@plant.testBcc: spy@x.test\r\n"
            "Subject: LevelX-Injected: 1\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "Tank 1\r\nTank 2\r\nTank 3\r\n");
  mail.subject = u"Kessel \u00fcberhitzt";
  mail.body = u"Temperatur \u00fcber 90 \u00b0C";
  const std::string encoded = ComposeMailMessage(u"plant@example.com", mail, 0);
  EXPECT_NE(encoded.find("Subject: =?UTF-8?B?S2Vzc2VsIMO8YmVyaGl0enQ=?=\r\n"), std::string::npos) << encoded;
  // The literals are split because a hex escape takes in every hex digit that follows: \xBC would
  // swallow the b and e of "ber", and \xB0 the C.
  EXPECT_NE(encoded.find("Temperatur \xC3\xBC" "ber 90 \xC2\xB0" "C\r\n"), std::string::npos) << encoded;
  mail.subject = std::u16string(40, u'\u00e4');  // 80 bytes: two encoded words on folded lines
  const std::string folded = ComposeMailMessage(u"plant@example.com", mail, 0);
  const std::size_t subject = folded.find("Subject: ");
  const std::string header = folded.substr(subject, folded.find("\r\nMIME") - subject);
  EXPECT_EQ(header.find("?=\r\n =?UTF-8?B?") != std::string::npos, true) << header;
  // The search resumes two characters past the first line break, so exactly one fold is allowed.
  // The substring ends before the header's own line ending, which is therefore not counted.
  EXPECT_EQ(header.find("\r\n", header.find("\r\n") + 2), std::string::npos) << header;
}

TEST(MailTransferTest, AMailThatCannotGoIsRefusedWithAReason) {
  SmtpAccount account;
  account.server = u"127.0.0.1:25";
  account.senderAddress = u"plant@example.com";
  OutgoingMail mail;
  std::string error;
  EXPECT_EQ(SendSmtpMail(account, mail, std::chrono::seconds(1), error), kMailBadArgument);
  EXPECT_EQ(error, "no recipient");
  mail.to = u"ops@plant.test";
  // Separators alone hold no address, so this sender counts as missing although its text is not
  // empty.
  account.senderAddress = u" ; ";
  EXPECT_EQ(SendSmtpMail(account, mail, std::chrono::seconds(1), error), kMailBadArgument);
  EXPECT_EQ(error, "no sender address");
  account.senderAddress = u"plant@example.com";
  account.server = u"bad host";
  EXPECT_EQ(SendSmtpMail(account, mail, std::chrono::seconds(1), error), kMailBadArgument);
  EXPECT_EQ(error, "no valid SMTP server");
}

}  // namespace
}  // namespace zorvik
