/*
 * Gives expressions two functions that set up a mail or an FTP account and try it at once. Each
 * handler copies its arguments into an account, validates them, stores the account and then runs
 * the check, whose code becomes the value of the call. Both leave through Finish, so refused
 * arguments and failed checks are logged and returned in the same way.
 */
#include "platform/mail/mail_functions.h"

#include <algorithm>
#include <mutex>

#include "platform/expr/expression_functions.h"
#include "platform/mail/mail_transfer.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kMaxTimeOutSeconds = 3600;

// Refuses control characters, tab included, since a CR or LF would start a new line in the mail
// dialogue. An empty text passes, so the caller tests for that itself.
bool IsOneLine(std::u16string_view text) {
  return std::none_of(text.begin(), text.end(), [](char16_t c) { return c < u' ' || c == u'\x7f'; });
}

// Returns true for a failed account as well: the failure travels as the integer in call.result.
bool Finish(ExprCall& call, std::u16string_view function, int result) {
  if (result != kMailOk) LogLine(LogLevel::Warning, FormatWide(u"%s: %s", function, MailResultText(result)));
  call.result = ExprValue::Integer(result);
  return true;
}

bool ConfigureEmail(ExprCall& call) {
  SmtpAccount account;
  account.server = call.args[0].AsText();
  account.senderAddress = call.args[1].AsText();
  account.popServer = call.args[2].AsText();
  account.popUser = call.args[3].AsText();
  account.popPassword = call.args[4].AsText();
  account.timeOutSeconds = call.args[5].AsInteger();
  // Arguments 7 to 9 are optional; those left out keep the defaults of SmtpAccount.
  if (call.args.size() > 6) account.authType = call.args[6].AsInteger();
  if (call.args.size() > 7) account.smtpUser = call.args[7].AsText();
  if (call.args.size() > 8) account.smtpPassword = call.args[8].AsText();
  // The empty test must come first, as front() needs a character. For "" or ":110" this is false,
  // and the POP server is then not parsed.
  const bool popNamed = !account.popServer.empty() && account.popServer.front() != u':';
  const bool valid = ParseHostPort(account.server, 25) && !account.senderAddress.empty() &&
                     IsOneLine(account.senderAddress) && (!popNamed || ParseHostPort(account.popServer, 110)) &&
                     account.timeOutSeconds >= 0 && account.timeOutSeconds <= kMaxTimeOutSeconds &&
                     account.authType >= kSmtpAuthNone && account.authType <= kSmtpAuthStartTls;
  if (!valid) return Finish(call, u"CNFEMail", kMailBadArgument);
  CVSetSmtpAccount(account);
  return Finish(call, u"CNFEMail", CheckSmtpAccount(account, std::chrono::seconds(account.timeOutSeconds)));
}

bool ConfigureFtp(ExprCall& call) {
  FtpAccount account;
  account.server = call.args[0].AsText();
  account.user = call.args[1].AsText();
  account.password = call.args[2].AsText();
  // Kept as the integer given, because a 2 would turn into true in account.passive and pass
  // unnoticed.
  const int passive = call.args[3].AsInteger();
  account.passive = passive != 0;
  account.port = call.args[4].AsInteger();
  // The port has its own argument, so a server such as "host:21" is refused.
  const bool valid = (passive == 0 || passive == 1) && account.port >= 1 && account.port <= 65535 &&
                     account.server.find(u':') == std::u16string::npos && ParseHostPort(account.server, account.port);
  if (!valid) return Finish(call, u"CnfFTP", kMailBadArgument);
  CVSetFtpAccount(account);
  return Finish(call, u"CnfFTP", CheckFtpAccount(account, std::chrono::seconds(0)));
}

}  // namespace

void RegisterMailFunctions() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until both functions are registered.
  std::call_once(once, [] {
    // The numbers are the least and most arguments; ConfigureEmail reads the first six without
    // testing the count.
    RegisterExpressionFunction({u"CNFEMail", 6, 9,
                                u"CNFEMail(smtp, sender, pop, popUser, popPassword, timeOut[, auth, smtpUser, "
                                u"smtpPassword]): stores and checks the mail account; 0 when it signed in",
                                ConfigureEmail});
    RegisterExpressionFunction({u"CnfFTP", 5, 5,
                                u"CnfFTP(address, user, password, passive, port): stores and checks the FTP "
                                u"account; 0 when it signed in",
                                ConfigureFtp});
  });
}

}  // namespace zorvik
