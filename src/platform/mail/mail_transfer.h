// SMTP, POP3 and FTP sessions through libcurl: the one way this program signs in to a mail or
// FTP server. The e-mail and FTP settings check their accounts with it; the alarm mail sender
// signs in and sends the same way.
//
// Contract:
// - A check MUST make one real session and end it: for SMTP an optional POP3 login first (when
//   the account names a POP host), then connect, EHLO (HELO when EHLO is refused), STARTTLS
//   for kSmtpAuthStartTls, and AUTH when the account has an SMTP user and an authentication
//   type other than none, and the session ends: what sending needs and nothing else; for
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
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/corelib/mail_accounts.h"

namespace zorvik {

// Results of a check, as CNFEMail and CnfFTP return them.
inline constexpr int kMailOk = 0;
inline constexpr int kMailBadArgument = 1;
inline constexpr int kMailCannotConnect = 2;
inline constexpr int kMailTlsRefused = 3;
inline constexpr int kMailLoginRefused = 4;
inline constexpr int kMailTimedOut = 5;
// Sending only: the server refused the message itself (MAIL FROM, DATA or the end of the data),
// for good (5xx) or for now (4xx).
inline constexpr int kMailRefusedByServer = 6;
inline constexpr int kMailPutOffByServer = 7;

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

// One message as a sender hands it over: recipient lists separated by ',' or ';' (an entry
// "Name <address>" gives its address), the third list blind.
struct OutgoingMail {
  std::u16string to;
  std::u16string cc;
  std::u16string bcc;
  std::u16string subject;
  std::u16string body;
  // The addresses the message goes to when not empty (the headers still show the lists): a
  // second try reaches only those that the server put off.
  std::vector<std::string> envelope = {};
};
// A recipient the server did not take, with its reply ("550 5.1.1 mailbox unavailable").
struct RefusedRecipient {
  std::string address;
  int code = 0;
  std::string reply;
  // 5xx: sending again would be refused again; 4xx is worth a later try.
  bool Permanent() const { return code >= 500; }
};
// The message as it goes over the wire: Date, From, To, Cc, Subject and MIME headers, then the
// body in UTF-8 with CR LF line ends. CR and LF never reach a header (a value cannot add
// headers); a subject that is not plain ASCII is encoded (RFC 2047).
std::string ComposeMailMessage(std::u16string_view sender, const OutgoingMail& mail, std::time_t date);
// The addresses of a recipient list, trimmed, without empty entries, CR or LF.
std::vector<std::string> MailAddresses(std::u16string_view list);
// Sends one message through the account's SMTP server (STARTTLS and AUTH as CheckSmtpAccount
// does) within `bound`: kMailOk when the server took it for at least one recipient, else the
// failure with the server's or the library's reason in `error` (never a secret); a refusal of
// the message itself is kMailRefusedByServer or kMailPutOffByServer with the server's reply.
// Each refused recipient is logged, as put off to a later try only with `triedAgain`, and
// listed in `refused`; a refused message is logged as a refusal.
int SendSmtpMail(const SmtpAccount& account, const OutgoingMail& mail, std::chrono::seconds bound,
                 std::string& error, std::vector<RefusedRecipient>* refused = nullptr, bool triedAgain = false);
int CheckFtpAccount(const FtpAccount& account, std::chrono::seconds bound);

}  // namespace zorvik
