// The mail and FTP accounts of the running project, as the e-mail and FTP settings store them
// and the senders (alarm mail, FTP transfers) read them.
//
// Contract:
// - One SMTP account and one FTP account per process; storing replaces the whole account.
// - Thread-safe: any thread may read while another stores.
// - The text-out readers write at most size - 1 characters and a terminator (CopyToBuffer)
//   and return the count written, -1 without room. The passwords are handed out only here,
//   to the code that signs in with them; nothing in this module logs them.
#pragma once

#include <string>

namespace zorvik {

// Authentication types of an SMTP account.
inline constexpr int kSmtpAuthNone = 0;
inline constexpr int kSmtpAuthLogin = 1;     // AUTH when a user is given
inline constexpr int kSmtpAuthStartTls = 2;  // STARTTLS first, then AUTH

struct SmtpAccount {
  std::u16string server;  // "host:port"
  std::u16string senderAddress;
  std::u16string popServer;  // "host:port"; a POP3 login first when a host is given
  std::u16string popUser;
  std::u16string popPassword;
  int timeOutSeconds = 0;  // 0: the default bound
  int authType = kSmtpAuthNone;
  std::u16string smtpUser;
  std::u16string smtpPassword;
};

struct FtpAccount {
  std::u16string server;  // host name or address
  std::u16string user;
  std::u16string password;
  bool passive = false;
  int port = 21;
};

void CVSetSmtpAccount(const SmtpAccount& account);
SmtpAccount CVGetSmtpAccount();
void CVSetFtpAccount(const FtpAccount& account);
FtpAccount CVGetFtpAccount();

int CVGetSmtpServer(char16_t* text, int size);
int CVGetMyAddressFromSmtpServer(char16_t* text, int size);
int CVGetSMTPUserFromSmtpServer(char16_t* text, int size);
int CVGetSMTPPassFromSmtpServer(char16_t* text, int size);
int CVGetAuthTypeFromSmtpServer();

int CVGetFtpServer(char16_t* text, int size);
int CVGetFTPUserFromFtpServer(char16_t* text, int size);
int CVGetFTPPassFromFtpServer(char16_t* text, int size);
int CVGetPortFromFtpServer();
// 1 for passive transfers, 0 for active ones.
int CVGetModeFromFtpServer();

}  // namespace zorvik
