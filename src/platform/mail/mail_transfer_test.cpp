#include "platform/mail/mail_transfer.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zorvik
