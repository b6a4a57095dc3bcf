// The expression language's account functions. Each stores its account in the core library
// (mail_accounts.h), whatever the check then says, and checks it with one real session
// (mail_transfer.h); the result is kMailOk or the check's code.
//
//   CNFEMail(smtp, sender, pop, popUser, popPassword, timeOut [, auth, smtpUser, smtpPassword])
//     smtp and pop are "host:port" (pop "" or ":port": no POP login), timeOut in seconds
//     (0: 10 s), auth 0 none, 1 AUTH, 2 STARTTLS and AUTH (default 0).
//   CnfFTP(address, user, password, passive, port)
//     passive 1 for passive transfers, 0 for active ones.
//
// A bad argument (unsafe or empty host, a port outside 1 .. 65535, an empty or multi-line
// sender, a negative time-out, an unknown auth) stores nothing and gives kMailBadArgument.
// A failure writes one log line naming the function and the error kind, never a secret.
#pragma once

namespace zorvik {

// Adds CNFEMail and CnfFTP to the expression registry; later calls do nothing.
void RegisterMailFunctions();

}  // namespace zorvik
