/*
 * Answers whether an action may run by joining the guest's rights with those of the logged-on
 * user's group, both looked up anew for each check. A log on reads the user's password record,
 * derives a hash with the record's own salt and iteration count and compares the two; only a match
 * changes the session. One session serves the whole process under a mutex, while the remote-user
 * settings exist once per thread and reduce a named remote user to the guest's rights. Callers
 * that load the library by module name reach the same functions through a table of entry points.
 */
#include "platform/security/security.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/corelib/corelib.h"
#include "platform/security/remote_calls.h"
#include "platform/win/clock.h"
#include "platform/win/file_search.h"
#include "platform/win/module_loader.h"
#include "util/byte_buffer_hex.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::u16string_view kRecordScheme = u"PBKDF2-SHA256";
// The sizes are part of the record format: 16 and 32 bytes are written as 32 and 64 hex digits.
// ParseRecord wants exactly these lengths, so changing a size makes existing records invalid.
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kHashSize = 32;
// Both limits hold when a record is made and when it is read. The upper one bounds the time a log
// on can take and keeps the count within an int for OpenSSL.
constexpr std::uint32_t kMinIterations = 1000;
constexpr std::uint32_t kMaxIterations = 10000000;

// Filled by ParseRecord, which hands out a record only when the count is in range and both byte
// fields have their full size.
struct PasswordRecord {
  std::uint32_t iterations = 0;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> hash;
};

struct Session {
  // Guards both the user and the prompt. It is not recursive, so code holding it must not call
  // LogOnUser, LogOffUser or GetCurrentUserName.
  std::mutex lock;
  std::u16string user;  // empty: nobody logged on
  LogOnPrompt prompt;
};

Session& CurrentSession() {
  static Session session;
  return session;
}

// Stands alone and orders no other data, so relaxed access is enough. It is 0 until the first
// input.
std::atomic<std::uint32_t> lastInputTick{0};

// Indexed by the value of RemoteUserSetting: 0 is the user, 1 the station. A new thread starts
// with neither set.
thread_local std::optional<std::u16string> remoteSettings[2];

// A missing key reads as empty text, which the callers treat like a key without a value: it gives
// no rights, no group and no password.
std::u16string Setting(std::u16string_view section, std::u16string_view key) {
  // An empty path would name the core settings file.
  const std::u16string path = SecuritySettingsPath();
  return path.empty() ? std::u16string() : CVGetPrivateProfileString(section, key, u"", path);
}

// The name goes in as it is, so names from outside must pass IsValidUserName before they are used
// here.
std::u16string UserSection(std::u16string_view user) { return u"User " + std::u16string(user); }

// A name the settings file can hold as part of a section name, and that means itself there.
bool IsValidUserName(std::u16string_view user) {
  if (user.empty() || user.front() == u' ' || user.back() == u' ') return false;
  // Brackets delimit a section header, and the control characters include line breaks. Blanks
  // inside a name are accepted, only those at its ends are not.
  return std::none_of(user.begin(), user.end(),
                      [](char16_t c) { return c < u' ' || c == u'[' || c == u']' || c == 0x7F; });
}

// The actions of a Rights value; entries that are not numbers are logged and give nothing.
std::set<int> ParseRights(std::u16string_view rights, std::u16string_view where) {
  // "14, 8" gives the set {8, 14}; a number listed twice counts once.
  std::set<int> actions;
  while (!rights.empty()) {
    const std::size_t comma = rights.find(u',');
    std::u16string_view entry = rights.substr(0, comma);
    // Without the test for npos, adding 1 would wrap to 0 and take the same text again, and the
    // loop would never end.
    rights = comma == std::u16string_view::npos ? std::u16string_view() : rights.substr(comma + 1);
    while (!entry.empty() && entry.front() == u' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == u' ') entry.remove_suffix(1);
    // Empty entries, as from a doubled or trailing comma, are skipped without a log line.
    if (entry.empty()) continue;
    std::size_t used = 0;
    const int action = WideToLong(entry, &used);
    // The number must use up the whole entry: "14x" stops after two of three characters and grants
    // nothing, not 14.
    if (used == entry.size())
      actions.insert(action);
    else
      LogLine(LogLevel::Warning,
              FormatWide(u"Security: [%s] Rights holds \"%s\", which is not an action number",
                         where, entry));
  }
  return actions;
}

std::set<int> GuestRights() { return ParseRights(Setting(u"Guest", u"Rights"), u"Guest"); }

// The rights of the user's group; empty (logged) when the user or the group is not there.
std::set<int> UserRights(const std::u16string& user) {
  const std::u16string group = Setting(UserSection(user), u"Group");
  // The empty set adds nothing, so such a user keeps just the guest's rights.
  if (group.empty()) {
    LogLine(LogLevel::Warning, FormatWide(u"Security: user \"%s\" has no group", user));
    return {};
  }
  const std::u16string section = u"Group " + group;
  const std::u16string rights = Setting(section, u"Rights");
  return ParseRights(rights, section);
}

std::optional<PasswordRecord> ParseRecord(std::u16string_view text) {
  std::vector<std::u16string_view> fields;
  // Splits at each dollar sign. The last field runs to the end of the text, so even an empty text
  // yields one field and then fails the count below.
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(u'$', start);
    fields.push_back(text.substr(start, end == std::u16string_view::npos ? end : end - start));
    if (end == std::u16string_view::npos) break;
    start = end + 1;
  }
  // The count is tested first because the fields are indexed from here on.
  if (fields.size() != 4 || fields[0] != kRecordScheme) return std::nullopt;
  PasswordRecord record;
  std::size_t used = 0;
  record.iterations = WideToULong(fields[1], &used);
  if (used != fields[1].size() || record.iterations < kMinIterations ||
      record.iterations > kMaxIterations)
    return std::nullopt;
  // The lengths are tested before decoding, so a shortened hash can never reach the comparison in
  // VerifyPassword.
  if (fields[2].size() != 2 * kSaltSize || !HexToBytes(fields[2], record.salt) ||
      fields[3].size() != 2 * kHashSize || !HexToBytes(fields[3], record.hash))
    return std::nullopt;
  return record;
}

std::vector<std::uint8_t> DeriveHash(std::u16string_view password, std::uint32_t iterations,
                                     const std::vector<std::uint8_t>& salt) {
  // The hash covers the UTF-8 bytes of the password. MakePasswordRecord and VerifyPassword both
  // come through here and so agree on the encoding.
  std::string secret = Utf16ToUtf8(password);
  std::vector<std::uint8_t> hash(kHashSize);
  const int ok = PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), salt.data(),
                                   static_cast<int>(salt.size()), static_cast<int>(iterations),
                                   EVP_sha256(), static_cast<int>(hash.size()), hash.data());
  // Wipes the converted copy on success and failure alike; unlike a plain memset, this call is not
  // optimized away.
  OPENSSL_cleanse(secret.data(), secret.size());
  // An empty result signals failure, and both callers test for it.
  if (ok != 1) hash.clear();
  return hash;
}

// Whether `password` is the user's; a user without a valid record cannot be verified.
bool VerifyPassword(const std::u16string& user, std::u16string_view password) {
  // An unknown user has an empty Password value, which ParseRecord rejects, so no separate lookup
  // of the user is needed.
  const std::optional<PasswordRecord> record = ParseRecord(Setting(UserSection(user), u"Password"));
  if (!record) {
    LogLine(LogLevel::Warning,
            FormatWide(u"Security: user \"%s\" is unknown or has no valid password record", user));
    return false;
  }
  const std::vector<std::uint8_t> hash = DeriveHash(password, record->iterations, record->salt);
  // The size test must come first: a failed derivation is empty, and comparing zero bytes would
  // count as a match. CRYPTO_memcmp takes the same time wherever the bytes differ.
  return hash.size() == record->hash.size() &&
         CRYPTO_memcmp(hash.data(), record->hash.data(), hash.size()) == 0;
}

}  // namespace

std::u16string SecuritySettingsPath() { return APAppSecurityPath(kSecuritySettingsFile); }

bool IsSecurityConfigured() {
  const std::u16string path = SecuritySettingsPath();
  // Only the existence of the file counts. One that cannot be parsed still means configured, and
  // then its missing rights deny.
  return !path.empty() && FindPathNoCase(path).has_value();
}

int IsActionAllowed(int action, int /*atStartup*/, int /*reserved*/) {
  if (!IsSecurityConfigured()) return 1;
  std::set<int> rights = GuestRights();
  // A remote client's name is not a verified log on: such a thread has the guest's rights.
  const std::optional<std::u16string>& remoteUser = remoteSettings[0];
  if (!remoteUser || remoteUser->empty()) {
    // The name is a copy, so the session lock is not held while the settings are read.
    const std::u16string user = GetCurrentUserName();
    // The guest's rights are the base and the group can only add to them: {14} and {8, 14} give
    // {8, 14}.
    if (!user.empty()) rights.merge(UserRights(user));
  }
  return rights.contains(action) ? 1 : 0;
}

bool LogOnUser(std::u16string_view user, std::u16string_view password) {
  const std::u16string name(user);
  if (!IsSecurityConfigured()) {
    LogLine(LogLevel::Warning, u"Security: log on refused: the project has no security settings");
    return false;
  }
  // Has to precede VerifyPassword, which builds a section name from this text.
  if (!IsValidUserName(name)) {
    LogLine(LogLevel::Warning, u"Security: log on refused: the user name is not valid");
    return false;
  }
  // The slow hashing runs before the session lock is taken, so other threads can go on asking for
  // the current user.
  if (!VerifyPassword(name, password)) {
    LogLine(LogLevel::Warning, FormatWide(u"Security: log on of user \"%s\" refused", name));
    return false;
  }
  {
    std::lock_guard guard(CurrentSession().lock);
    // Replaces whoever was logged on, without a log off first. The name is kept as typed, so
    // "ANNA" stays in capitals.
    CurrentSession().user = name;
  }
  HOSetLastInputTime();
  LogLine(LogLevel::Info, FormatWide(u"Security: user \"%s\" logged on", name));
  return true;
}

void LogOffUser() {
  std::u16string previous;
  {
    std::lock_guard guard(CurrentSession().lock);
    // Swapping takes the old name and clears the session in one step under the lock. A second log
    // off finds an empty name and logs nothing.
    previous.swap(CurrentSession().user);
  }
  if (!previous.empty())
    LogLine(LogLevel::Info, FormatWide(u"Security: user \"%s\" logged off", previous));
}

std::u16string GetCurrentUserName() {
  std::lock_guard guard(CurrentSession().lock);
  return CurrentSession().user;
}

void SetLogOnPrompt(LogOnPrompt prompt) {
  std::lock_guard guard(CurrentSession().lock);
  CurrentSession().prompt = std::move(prompt);
}

int ShowVcoreWindow(std::uintptr_t /*ownerWindow*/, int /*flags*/) {
  LogOnPrompt prompt;
  {
    std::lock_guard guard(CurrentSession().lock);
    // The prompt is copied so that it runs without the lock: it may wait long for a person, and
    // LogOnUser takes the same mutex.
    prompt = CurrentSession().prompt;
  }
  if (!prompt) {
    LogLine(LogLevel::Warning, u"Security: Log On asked, but this device has no log-on window");
    return 0;
  }
  std::u16string user, password;
  // A cancelled prompt ends here, so no log on is tried with what it may have filled in.
  const bool loggedOn = prompt(user, password) && LogOnUser(user, password);
  std::fill(password.begin(), password.end(), u'\0');
  return loggedOn ? 1 : 0;
}

void VcoreCommand38(const void* /*mainFrame*/) { LogOffUser(); }

void HOSetLastInputTime() { lastInputTick.store(TickCount(), std::memory_order_relaxed); }

void NotifyUserActivity() { HOSetLastInputTime(); }

std::uint32_t GetLastInputTime() { return lastInputTick.load(std::memory_order_relaxed); }

int GetCurrentUserText(const char16_t* user, CWideStringHolder<64>* text, int /*reserved*/) {
  std::u16string name = user ? std::u16string(user) : std::u16string();
  if (name.empty()) name = GetCurrentUserName();
  // With nobody logged on the name is still empty here; IsValidUserName refuses it and no section
  // is read.
  const std::u16string found =
      IsValidUserName(name) && IsSecurityConfigured() ? Setting(UserSection(name), u"Text") : u"";
  // Written on failure too, so the caller's buffer keeps no earlier text. A caller that only wants
  // the result may pass null.
  if (text) *text = found;
  return found.empty() ? 0 : 1;
}

std::u16string GetRemoteUserSetting(RemoteUserSetting which) {
  const std::optional<std::u16string>& setting = remoteSettings[static_cast<int>(which)];
  return setting ? *setting : std::u16string();
}

void SetRemoteUserSetting(RemoteUserSetting which, const char16_t* text) {
  std::optional<std::u16string>& setting = remoteSettings[static_cast<int>(which)];
  // Null has to be told apart first, because a string cannot be built from a null pointer.
  if (text)
    setting = text;
  else
    setting.reset();
}

std::u16string MakePasswordRecord(std::u16string_view password, std::uint32_t iterations) {
  // The same limits as in ParseRecord, so every record made here can be read back.
  if (iterations < kMinIterations || iterations > kMaxIterations) {
    LogLine(LogLevel::Error, FormatWide(u"Security: %u iterations are not accepted", iterations));
    return {};
  }
  std::vector<std::uint8_t> salt(kSaltSize);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    LogLine(LogLevel::Error, u"Security: no random bytes for a password salt");
    return {};
  }
  const std::vector<std::uint8_t> hash = DeriveHash(password, iterations, salt);
  if (hash.empty()) return {};
  // With 1000 iterations the value has 19 characters up to the salt, then 32 digits, a dollar sign
  // and 64 digits: 116 in all.
  return FormatWide(u"%s$%u$%s$%s", kRecordScheme, iterations, BytesToHex(salt, true),
                    BytesToHex(hash, true));
}

void RegisterSecurityModule() {
  // The table stores plain addresses without their types. A caller must name the exact signature
  // when it fetches an entry, so changing a parameter list here means changing those callers too.
  RegisterBuiltinModule(
      u"vcore.dll",
      {
          {"IsActionAllowed", reinterpret_cast<void*>(&IsActionAllowed)},
          {"NotifyUserActivity", reinterpret_cast<void*>(&NotifyUserActivity)},
          {"HOSetLastInputTime", reinterpret_cast<void*>(&HOSetLastInputTime)},
          {"GetLastInputTime", reinterpret_cast<void*>(&GetLastInputTime)},
          {"ShowVcoreWindow", reinterpret_cast<void*>(&ShowVcoreWindow)},
          {"VcoreCommand38", reinterpret_cast<void*>(&VcoreCommand38)},
          {"LogOnUser", reinterpret_cast<void*>(&LogOnUser)},
          {"LogOffUser", reinterpret_cast<void*>(&LogOffUser)},
          {"GetCurrentUserName", reinterpret_cast<void*>(&GetCurrentUserName)},
          {"GetCurrentUserText", reinterpret_cast<void*>(&GetCurrentUserText)},
          {"GetRemoteUserSetting", reinterpret_cast<void*>(&GetRemoteUserSetting)},
          {"SetRemoteUserSetting", reinterpret_cast<void*>(&SetRemoteUserSetting)},
          {"VcoreConnectInfo", reinterpret_cast<void*>(&VcoreConnectInfo)},
          {"VcoreDecodeSetting", reinterpret_cast<void*>(&VcoreDecodeSetting)},
          {"VcoreQuery47", reinterpret_cast<void*>(&VcoreQuery47)},
          {"VcoreTransform", reinterpret_cast<void*>(&VcoreTransform)},
      });
}

}  // namespace zorvik
