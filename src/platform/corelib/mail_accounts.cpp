/*
 * Keeps one SMTP and one FTP account in a single process-wide object behind one mutex, and hands
 * them out whole or field by field. Setters and getters pass through Store and Load, which choose
 * the account by member pointer. The field readers load a whole account at every call, so fields
 * that must belong together should come from one whole-account get.
 */
#include "platform/corelib/mail_accounts.h"

#include <mutex>

#include "util/wide_text.h"

namespace zorvik {
namespace {

struct Accounts {
  std::mutex lock;
  SmtpAccount smtp;
  FtpAccount ftp;
};

// Built on first use; C++ makes the initialization of a local static safe when several threads
// arrive together.
Accounts& TheAccounts() {
  static Accounts accounts;
  return accounts;
}

template <typename Account>
void Store(Account Accounts::*which, const Account& account) {
  Accounts& accounts = TheAccounts();
  std::lock_guard guard(accounts.lock);
  accounts.*which = account;
}

template <typename Account>
Account Load(Account Accounts::*which) {
  Accounts& accounts = TheAccounts();
  std::lock_guard guard(accounts.lock);
  // The return value is copied before the guard releases the lock, so the caller gets an account
  // that no later store can change.
  return accounts.*which;
}

int CopySmtpField(std::u16string SmtpAccount::*field, char16_t* text, int size) {
  // The loaded temporary lives until the full expression ends, so its field stays valid while
  // CopyToBuffer reads it, with the lock already released.
  return CopyToBuffer(Load(&Accounts::smtp).*field, text, size);
}

int CopyFtpField(std::u16string FtpAccount::*field, char16_t* text, int size) {
  return CopyToBuffer(Load(&Accounts::ftp).*field, text, size);
}

}  // namespace

void CVSetSmtpAccount(const SmtpAccount& account) { Store(&Accounts::smtp, account); }
SmtpAccount CVGetSmtpAccount() { return Load(&Accounts::smtp); }
void CVSetFtpAccount(const FtpAccount& account) { Store(&Accounts::ftp, account); }
FtpAccount CVGetFtpAccount() { return Load(&Accounts::ftp); }

int CVGetSmtpServer(char16_t* text, int size) { return CopySmtpField(&SmtpAccount::server, text, size); }
int CVGetMyAddressFromSmtpServer(char16_t* text, int size) {
  return CopySmtpField(&SmtpAccount::senderAddress, text, size);
}
int CVGetSMTPUserFromSmtpServer(char16_t* text, int size) { return CopySmtpField(&SmtpAccount::smtpUser, text, size); }
int CVGetSMTPPassFromSmtpServer(char16_t* text, int size) {
  return CopySmtpField(&SmtpAccount::smtpPassword, text, size);
}
int CVGetAuthTypeFromSmtpServer() { return CVGetSmtpAccount().authType; }

int CVGetFtpServer(char16_t* text, int size) { return CopyFtpField(&FtpAccount::server, text, size); }
int CVGetFTPUserFromFtpServer(char16_t* text, int size) { return CopyFtpField(&FtpAccount::user, text, size); }
int CVGetFTPPassFromFtpServer(char16_t* text, int size) { return CopyFtpField(&FtpAccount::password, text, size); }
int CVGetPortFromFtpServer() { return CVGetFtpAccount().port; }
int CVGetModeFromFtpServer() { return CVGetFtpAccount().passive ? 1 : 0; }

}  // namespace zorvik
