// The security library: who is logged on, and what the current user may do.
//
// Contract:
// - Security is configured when the project has the file "Security.ini" in its security
//   folder. Without it every action is allowed, as the package does without a security
//   system. With it, whatever cannot be verified is denied: an unknown user, a user without a
//   valid password record, a group that does not exist, a file that cannot be read.
// - Rights are actions (the numbers the callers pass to IsActionAllowed): 14 runs the
//   application or starts a task, 8 closes it or stops a task. A logged-on user has the rights
//   of the guest and of the user's group; while nobody is logged on, only the guest's.
// - Passwords are kept only as salted PBKDF2-HMAC-SHA256 hashes; no password, hash or salt is
//   ever logged.
// - The settings are read through the settings functions on each call, so a change of the
//   file takes effect at once (the parsed file is cached until it changes on disk).
// - Thread-safe. The remote-user settings belong to the calling thread.
//
// "Security.ini" (ini form: UTF-16LE with FF FE, or Windows-1252; names without regard to case):
//
//   [Guest]
//   Rights=14                 ; what anyone may do, logged on or not (default: nothing)
//   [Group Operators]
//   Rights=14,8               ; action numbers separated by commas
//   [User anna]
//   Group=Operators
//   Text=Anna Berg            ; the user text that events and alarms carry beside the name
//   Password=PBKDF2-SHA256$600000$<salt: 32 hex digits>$<hash: 64 hex digits>
//
// MakePasswordRecord gives the value of a Password key.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/wide_string_holder.h"

namespace zorvik {

inline constexpr int kActionRunOrStartTask = 14;
inline constexpr int kActionCloseOrStopTask = 8;

inline constexpr std::u16string_view kSecuritySettingsFile = u"Security.ini";

// Iterations of a new password record; records with 1000 to 10,000,000 are accepted.
inline constexpr std::uint32_t kPasswordIterations = 600000;

// The project's security settings file; empty while no project is open.
std::u16string SecuritySettingsPath();
bool IsSecurityConfigured();

// Nonzero when the current user (on a thread with a remote-user setting: the remote user,
// whose identity this library cannot verify, so only the guest's rights) may do `action`.
// `atStartup` is 1 only for the start-up's check and `reserved` is 0; neither changes the
// answer. Refusals are not logged here: the callers show their own texts.
int IsActionAllowed(int action, int atStartup, int reserved);

// Log on with a password; false (and the previous user stays logged on) when the user is
// unknown, has no valid password record, or the password is wrong.
bool LogOnUser(std::u16string_view user, std::u16string_view password);
void LogOffUser();
// Empty while nobody is logged on.
std::u16string GetCurrentUserName();

// The log-on window. A process that can ask a person installs a prompt (for instance on a
// terminal); it fills user and password and returns true, or false when the person cancels.
using LogOnPrompt = std::function<bool(std::u16string& user, std::u16string& password)>;
void SetLogOnPrompt(LogOnPrompt prompt);
// The Log On command: asks the prompt and logs on; 1 when a user was logged on. Without a
// prompt (no screen, no terminal) it logs that no log-on window exists and returns 0.
int ShowVcoreWindow(std::uintptr_t ownerWindow, int flags);
// The Log Off command.
void VcoreCommand38(const void* mainFrame);

// The user-activity clock: the tick count of the last user input.
void HOSetLastInputTime();
void NotifyUserActivity();
std::uint32_t GetLastInputTime();

// The user text of `user` (the current user when null or empty): 1 and the text of its
// [User] Text key; 0 and the empty text when there is none or security is not configured.
int GetCurrentUserText(const char16_t* user, CWideStringHolder<64>* text, int reserved);

// The per-thread settings around a remote client's command: the user (first) and the station
// (second). Empty when none is in force.
enum class RemoteUserSetting { User, Station };
std::u16string GetRemoteUserSetting(RemoteUserSetting which);
// Null puts none in force.
void SetRemoteUserSetting(RemoteUserSetting which, const char16_t* text);

// A Password value for `password`: a random 16-byte salt and the PBKDF2-HMAC-SHA256 hash.
// Empty (logged) when the system has no random bytes or the iteration count is not accepted.
std::u16string MakePasswordRecord(std::u16string_view password,
                                  std::uint32_t iterations = kPasswordIterations);

// Registers this library as the built-in module "vcore.dll" with the functions above under
// their names. Start-up calls it once before the first LoadModule of "vcore.dll".
void RegisterSecurityModule();

}  // namespace zorvik
