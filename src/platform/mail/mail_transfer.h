// SMTP, POP3 and FTP sessions through libcurl: the one way this program signs in to a mail or
// FTP server. The e-mail and FTP settings check their accounts with it; the alarm mail sender
// signs in the same way.
//
// Contract:
// - A check MUST make one real session and end it: for SMTP an optional POP3 login first (when
//   the account names a POP host), then connect, EHLO, STARTTLS for kSmtpAuthStartTls, and
//   AUTH when the account has an SMTP user and an authentication type other than none; for
//   FTP a login and a name listing over a data connection in the account's mode (active or
//   passive).
// - TLS always verifies the server's certificate and name ([Mail] CAFile of the core settings
//   names the trusted certificates; empty: the system's). A user given but not
//   authenticated (the server offers no AUTH) is a refused login, never a silent success.
// - `bound` limits the whole check; a check never blocks longer.
// - Host names MUST be plain names or addresses, ports decimal 1 .. 65535: nothing in an
//   account can change the session's protocol, path or target.
// - No password, user name or authentication line reaches the log. Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/corelib/mail_accounts.h"

namespace zorvik {

// Results of a check, as CNFEMail and CnfFTP return them.
inline constexpr int kMailOk = 0;
inline constexpr int kMailBadArgument = 1;
inline constexpr int kMailCannotConnect = 2;
inline constexpr int kMailTlsRefused = 3;
inline constexpr int kMailLoginRefused = 4;
inline constexpr int kMailTimedOut = 5;

// The bound of a check whose time-out is 0.
inline constexpr std::chrono::seconds kDefaultMailTimeOut{10};

// "bad argument", "cannot connect", ...; "" for kMailOk.
std::u16string_view MailResultText(int result);

struct HostPort {
  std::string host;  // "name", "1.2.3.4" or "[::1]", ready for a URL
  int port = 0;
};
// "host" or "host:port" (an IPv6 address in brackets); nullopt for an empty or unsafe host or a
// port that is not a decimal number in 1 .. 65535.
std::optional<HostPort> ParseHostPort(std::u16string_view text, int defaultPort);
// Decimal digits only, at least one, value in 1 .. 65535.
std::optional<int> ParsePort(std::u16string_view text);

int CheckSmtpAccount(const SmtpAccount& account, std::chrono::seconds bound);
int CheckFtpAccount(const FtpAccount& account, std::chrono::seconds bound);

}  // namespace zorvik
