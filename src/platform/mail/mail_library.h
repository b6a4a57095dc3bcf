// The mail library "KelMail.dll", built in: the alarm task hands it one message at a time and
// asks for the outcome by the identification it got back.
//
// Contract:
// - SendMailEx MUST NOT wait on the network: it copies the texts, starts a thread of its own
//   that sends through the SMTP server (mail_transfer.h: STARTTLS and AUTH as the
//   authentication type asks, bounded by the stored account's time-out, 10 s without one) and
//   returns 0 with a fresh identification. When the thread cannot start it returns 2; the
//   identification then already reads failed, with the reason as its error text.
// - GetLastStatusEx: 1 while sending, 0 sent (to every recipient that the server took; one
//   refused is logged with its address, one put off (4xx) is tried again up to 3 times with a
//   doubling pause, as is a message the server puts off at MAIL FROM or DATA), 3 failed (worth
//   sending again), 4 refused (every recipient refused it, or the server refused the message
//   itself with a 5xx: sending again would not help); -1 for an identification it does not
//   know (removed, or never given).
// - GetLastErrorEx: nonzero with the failure text (at most size - 1 characters and a
//   terminator) once a send failed or was refused; 0 otherwise. No text ever holds the password.
// - RemoveID forgets an identification; a send still running finishes on its own thread.
// - Header texts lose their CR and LF and a non-ASCII subject is encoded, so that a tag value
//   in a recipient or subject cannot add headers; the body goes as UTF-8.
// - Thread-safe.
#pragma once

namespace zorvik {

inline constexpr int kMailSent = 0;
inline constexpr int kMailStillSending = 1;
inline constexpr int kMailThreadFailed = 2;  // SendMailEx: no sending thread
inline constexpr int kMailFailed = 3;
inline constexpr int kMailRefused = 4;
inline constexpr int kMailUnknownId = -1;

using MailSendMailEx = int(const char16_t* server, const char16_t* sender, const char16_t* to, const char16_t* cc,
                           const char16_t* bcc, const char16_t* subject, const char16_t* body, int reserved1,
                           int reserved2, int* id, int authType, const char16_t* user, const char16_t* password);
using MailGetLastStatusEx = int(int id);
// Nonzero when there is an error text; the text in at most `size` characters.
using MailGetLastErrorEx = int(int id, char16_t* text, int size);
using MailRemoveID = int(int id);

MailSendMailEx SendMailEx;
MailGetLastStatusEx GetLastStatusEx;
MailGetLastErrorEx GetLastErrorEx;
MailRemoveID RemoveID;

// Registers (again) the library under "KelMail.dll" in the built-in module table.
void RegisterMailLibraryModule();

}  // namespace zorvik
