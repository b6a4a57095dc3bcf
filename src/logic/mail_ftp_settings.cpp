/*
 * Loads the mail and FTP settings, builds one configuration call for each account and evaluates
 * it, writing the result to a status tag. The constructor runs Read and then ApplyEmail and
 * ApplyFtp where the start-up flags are set; both go from their Build method through
 * ExecuteCommand to SetStatusTag. Read takes the values from one enciphered block or, when that
 * gives nothing, key by key. ValueExpander carries the first failure through a build, and a failed
 * build skips the call. UnprotectText binds the data-protection library on first use and holds a
 * process-wide mutex while calling it.
 */
#include "logic/mail_ftp_settings.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/resource_strings.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/mail_accounts.h"
#include "platform/dataprotection/data_protection_module.h"
#include "platform/expr/expression_engine.h"
#include "platform/expr/text_fields.h"
#include "platform/mail/mail_transfer.h"
#include "platform/win/module_loader.h"
#include "util/data_protection_cipher.h"
#include "util/diagnostic_log.h"
#include "util/split_quoted_text.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::u16string_view kSection = u"CNP";
constexpr int kTextChars = 1025;
constexpr int kDataChars = 10000;
// Size of kSettings as well as the least number of lines a Data block must hold. Keep it equal to
// the number of entries: one left over would have neither a text nor a flag member for Read to
// fill.
constexpr std::size_t kDataLines = 25;
constexpr std::uint32_t kEmailErrorString = 680;
constexpr std::uint32_t kFtpErrorString = 681;
constexpr int kStatusChars = 1025;
// A protected value may grow when unprotected; the library gets this much room beyond it.
constexpr std::size_t kUnprotectRoom = 1024;

using S = CMailFtpSettings;

// One setting: its [CNP] key, its member (text or flag), its default and whether the stored
// value may be enciphered. The table's order is the line order of the Data block.
struct Setting {
  std::u16string_view key;
  // One of `text` and `flag` is set and the other is null; Read picks text or number handling by
  // that.
  std::u16string S::*text;
  std::int32_t S::*flag;
  std::u16string_view textDefault;
  int flagDefault;
  bool isProtected;
};

constexpr Setting Text(std::u16string_view key, std::u16string S::*member, std::u16string_view value = {},
                       bool isProtected = false) {
  return {key, member, nullptr, value, 0, isProtected};
}
constexpr Setting Flag(std::u16string_view key, std::int32_t S::*member, int value) {
  return {key, nullptr, member, {}, value, false};
}

constexpr std::array<Setting, kDataLines> kSettings = {
    Text(u"Email", &S::m_email),
    Text(u"UserName", &S::m_userName),
    Text(u"Password", &S::m_password, {}, true),
    Text(u"POP_Address", &S::m_popAddress),
    Text(u"POP_Port", &S::m_popPort, u"110"),
    Flag(u"POP_UseSMTPAuthentication", &S::m_popUseSmtpAuth, 1),
    Text(u"SMTP_Address", &S::m_smtpAddress),
    Text(u"SMTP_Port", &S::m_smtpPort, u"25"),
    Text(u"SMTP_TimeOut", &S::m_smtpTimeOut, u"0"),
    Flag(u"SMTP_AuthenticationRequired", &S::m_smtpAuthRequired, 1),
    Flag(u"SMTP_UsePOPAuthentication", &S::m_smtpUsePopAuth, 0),
    Text(u"SMTP_UserName", &S::m_smtpUserName),
    Text(u"SMTP_Password", &S::m_smtpPassword, {}, true),
    Flag(u"SMTP_RuntimeStartUp", &S::m_smtpStartUp, 1),
    Text(u"SMTP_RuntimeStatus", &S::m_smtpStatusTag),
    Text(u"SMTP_RuntimeReload", &S::m_smtpReloadTag),
    Flag(u"SMTP_EnableSSL", &S::m_smtpEnableSsl, 0),
    Text(u"FTP_UserName", &S::m_ftpUserName),
    Text(u"FTP_Password", &S::m_ftpPassword, {}, true),
    Text(u"FTP_Address", &S::m_ftpAddress),
    Text(u"FTP_Port", &S::m_ftpPort, u"21"),
    Flag(u"FTP_ActiveMode", &S::m_ftpActiveMode, 1),
    Flag(u"FTP_RuntimeStartUp", &S::m_ftpStartUp, 1),
    Text(u"FTP_RuntimeStatus", &S::m_ftpStatusTag),
    Text(u"FTP_RuntimeReload", &S::m_ftpReloadTag),
};

std::u16string ReadProjectText(std::u16string_view key, std::u16string_view defaultValue, int size) {
  std::vector<char16_t> buffer(static_cast<std::size_t>(size), u'\0');
  APGetStr(std::u16string(kSection).c_str(), std::u16string(key).c_str(), std::u16string(defaultValue).c_str(),
           buffer.data(), size);
  return std::u16string(buffer.data());
}

// The key's cipher; none (with a log line) when the key text is one the cipher refuses.
std::optional<CDataProtectionCipher> SettingsCipher() {
  std::u16string key;
  CMailFtpSettings::GetConfigurationKey(key);
  try {
    return std::optional<CDataProtectionCipher>(std::in_place, key, false);
  } catch (const std::invalid_argument&) {
    LogLine(LogLevel::Warning, u"Mail and FTP settings: the configuration key is too long; protected values are "
                               u"used as stored");
    return std::nullopt;
  }
}

std::u16string DoubledQuotes(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (const char16_t c : text) {
    out.push_back(c);
    if (c == u'"') out.push_back(u'"');
  }
  return out;
}

bool IsDigits(std::u16string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

// Expands the settings' values one by one; the first failure is remembered and logged by key,
// never with the value.
class ValueExpander {
 public:
  explicit ValueExpander(std::u16string_view what) : m_what(what) {}

  std::u16string Expand(std::u16string_view key, std::u16string_view value) {
    // After the first failure later values are neither expanded nor logged, so a builder can run
    // to its end and ask failure() once.
    if (m_failure != 0) return {};
    std::u16string result;
    std::u16string error;
    if (!ExpandTextFields(value, result, error)) {
      LogLine(LogLevel::Warning, FormatWide(u"%s settings: the fields of %s do not expand", m_what, key));
      m_failure = kSettingsValueFailed;
    }
    return result;
  }
  // Expanded, then accepted only as decimal digits.
  std::u16string Number(std::u16string_view key, std::u16string_view value) {
    std::u16string result = Expand(key, value);
    // A failed expansion has set its code already; testing m_failure first keeps kMailBadArgument
    // from replacing it.
    if (m_failure == 0 && !IsDigits(result)) {
      LogLine(LogLevel::Warning, FormatWide(u"%s settings: %s is not a number", m_what, key));
      m_failure = kMailBadArgument;
    }
    return result;
  }
  // Expanded and quoted for the call.
  std::u16string Quoted(std::u16string_view key, std::u16string_view value) {
    // Quotes are doubled after the expansion, so that a quote brought in by a field's value does
    // not end the argument early.
    return u"\"" + DoubledQuotes(Expand(key, value)) + u"\"";
  }
  int failure() const { return m_failure; }

 private:
  std::u16string_view m_what;
  int m_failure = 0;
};

// The process-wide binding of the data-protection library.
struct DataProtectionBinding {
  std::mutex lock;
  std::unique_ptr<LoadedModule> module;
  void* isEnabled = nullptr;
  void* unprotect = nullptr;
};

DataProtectionBinding& Binding() {
  static DataProtectionBinding binding;
  return binding;
}

// Used when the library or an export is missing: the 0 of NotEnabled and the null of
// NothingUnprotected both make UnprotectText return its input.
int NotEnabled() { return 0; }
const char16_t* NothingUnprotected(const char16_t*, char16_t*, int) { return nullptr; }

}  // namespace

// --- Data protection ----------------------------------------------------------------------------

void* LoadDataProtectionProc(const char* name, void* fallback) {
  DataProtectionBinding& binding = Binding();
  // No lock is taken here, because UnprotectText calls this with binding.lock held and one thread
  // cannot lock a std::mutex twice. A module that failed to load is tried again at the next call.
  if (binding.module == nullptr) binding.module = LoadModuleIfPresent(kDataProtectionModule);
  void* entry = binding.module != nullptr ? binding.module->FindEntry(name) : nullptr;
  return entry != nullptr ? entry : fallback;
}

void ResetDataProtectionBinding() {
  DataProtectionBinding& binding = Binding();
  std::lock_guard guard(binding.lock);
  // The entry points lie in the library, so they are cleared together with it; the lock keeps this
  // from happening while UnprotectText is calling them.
  binding.isEnabled = nullptr;
  binding.unprotect = nullptr;
  binding.module.reset();
}

std::u16string UnprotectText(std::u16string_view text) {
  DataProtectionBinding& binding = Binding();
  std::lock_guard guard(binding.lock);
  // The pointer bound here may be the fallback; it stays until ResetDataProtectionBinding, so a
  // missing export is not looked up again for each text.
  if (binding.isEnabled == nullptr)
    binding.isEnabled = LoadDataProtectionProc("DPIsEnabled", reinterpret_cast<void*>(&NotEnabled));
  if (reinterpret_cast<DPIsEnabledFn*>(binding.isEnabled)() == 0) return std::u16string(text);
  if (binding.unprotect == nullptr)
    binding.unprotect = LoadDataProtectionProc("DPUnprotect", reinterpret_cast<void*>(&NothingUnprotected));
  const std::u16string input(text);
  std::vector<char16_t> buffer(input.size() + kUnprotectRoom, u'\0');
  const char16_t* result = reinterpret_cast<DPUnprotectFn*>(binding.unprotect)(input.c_str(), buffer.data(),
                                                                               static_cast<int>(buffer.size()));
  return result != nullptr ? std::u16string(result) : input;
}

// --- Settings -----------------------------------------------------------------------------------

CMailFtpSettings::CMailFtpSettings() {
  // Read comes first because it fills the start-up flags tested below. A Data block with too few
  // lines leaves them 0, so neither account is applied.
  Read();
  if (m_smtpStartUp != 0) ApplyEmail();
  if (m_ftpStartUp != 0) ApplyFtp();
}

void CMailFtpSettings::GetConfigurationKey(std::u16string& out) {
  std::vector<char16_t> buffer(kTextChars, u'\0');
  APGetStr(u"Options", u"ConfigurationFlags", u"", buffer.data(), kTextChars);
  const std::u16string_view flags(buffer.data());
  // Cuts the first and last character: "[abc]" has length 5 and gives the 3 characters "abc". Two
  // characters or fewer give an empty key, which also keeps size() - 2 from wrapping round.
  out = flags.size() > 2 ? std::u16string(flags.substr(1, flags.size() - 2)) : std::u16string();
}

// Prefers the Data block, which replaces all settings at once. The single keys are read when there
// is no block, no cipher, or a deciphered text that is empty or the same as the input.
bool CMailFtpSettings::Read() {
  std::optional<CDataProtectionCipher> cipher = SettingsCipher();
  const std::u16string data = ReadProjectText(u"Data", u"", kDataChars);
  if (!data.empty() && cipher) {
    const std::u16string plain = cipher->DecryptHexText(data);
    if (!plain.empty() && plain != data) {
      std::vector<std::u16string> lines;
      SplitQuotedText(plain, lines, u'\n', false);
      // Fewer lines than settings leave every setting empty: nothing is applied.
      for (std::size_t i = 0; i < kSettings.size(); ++i) {
        const Setting& setting = kSettings[i];
        const std::u16string line = lines.size() >= kDataLines ? lines[i] : std::u16string();
        if (setting.text != nullptr) this->*setting.text = line;
        else this->*setting.flag = lines.size() >= kDataLines ? WideAtol(line) : 0;
      }
      if (lines.size() < kDataLines)
        LogLine(LogLevel::Warning, FormatWide(u"Mail and FTP settings: the Data block holds %u of %u lines; nothing "
                                              u"is applied",
                                              lines.size(), kDataLines));
      return true;
    }
  }
  for (const Setting& setting : kSettings) {
    if (setting.flag != nullptr) {
      this->*setting.flag = APGetInt(std::u16string(kSection).c_str(), std::u16string(setting.key).c_str(),
                                     setting.flagDefault);
      continue;
    }
    std::u16string value = ReadProjectText(setting.key, setting.textDefault, kTextChars);
    if (setting.isProtected && cipher) value = cipher->DecryptHexText(value);
    this->*setting.text = std::move(value);
  }
  return true;
}

int CMailFtpSettings::BuildEmailCommand(std::u16string& command) const {
  command.clear();
  ValueExpander values(u"E-mail");
  // Address and port form one argument, such as "host:25", whose quotes are doubled when the call
  // is put together below.
  const std::u16string smtp = values.Expand(u"SMTP_Address", m_smtpAddress) + u":" +
                              values.Number(u"SMTP_Port", m_smtpPort);
  const std::u16string email = values.Quoted(u"Email", m_email);
  const std::u16string timeOut = values.Number(u"SMTP_TimeOut", m_smtpTimeOut);
  const int auth = m_smtpEnableSsl != 0 ? 2 : 1;
  if (m_smtpUsePopAuth != 0 && m_smtpAuthRequired != 0) {
    const std::u16string pop = values.Expand(u"POP_Address", m_popAddress) + u":" +
                               values.Number(u"POP_Port", m_popPort);
    // With this flag the POP login uses the SMTP user name and password. The key passed to Quoted
    // follows the same choice, so a failure is logged under the setting it came from.
    const bool sameAsSmtp = m_popUseSmtpAuth != 0;
    const std::u16string user = values.Quoted(sameAsSmtp ? u"SMTP_UserName" : u"UserName",
                                              UnprotectText(sameAsSmtp ? m_smtpUserName : m_userName));
    const std::u16string password = values.Quoted(sameAsSmtp ? u"SMTP_Password" : u"Password",
                                                  UnprotectText(sameAsSmtp ? m_smtpPassword : m_password));
    command = FormatWide(u"CNFEMail(\"%s\", %s, \"%s\", %s, %s, %s, %d, %s, %s)", DoubledQuotes(smtp), email,
                         DoubledQuotes(pop), user, password, timeOut, auth,
                         values.Quoted(u"SMTP_UserName", m_smtpUserName),
                         values.Quoted(u"SMTP_Password", m_smtpPassword));
  } else if (m_smtpAuthRequired != 0) {
    // The three empty texts stand where the POP address, user name and password would be, so that
    // the time-out stays the sixth argument.
    command = FormatWide(u"CNFEMail(\"%s\", %s, \"\", \"\", \"\", %s, %d, %s, %s)", DoubledQuotes(smtp), email,
                         timeOut, auth, values.Quoted(u"SMTP_UserName", m_smtpUserName),
                         values.Quoted(u"SMTP_Password", m_smtpPassword));
  } else {
    command = FormatWide(u"CNFEMail(\"%s\", %s, \"\", \"\", \"\", %s)", DoubledQuotes(smtp), email, timeOut);
  }
  // The text is put together even after a failure, with values left out, so it is dropped and the
  // caller gets the code alone.
  if (values.failure() != 0) command.clear();
  return values.failure();
}

int CMailFtpSettings::BuildFtpCommand(std::u16string& command) const {
  command.clear();
  ValueExpander values(u"FTP");
  // The fourth argument is the reverse of the setting: active mode 1 passes 0, active mode 0
  // passes 1. The port goes in without quotes, which is why it must pass Number first.
  command = FormatWide(u"CnfFTP(%s, %s, %s, %d, %s)", values.Quoted(u"FTP_Address", m_ftpAddress),
                       values.Quoted(u"FTP_UserName", UnprotectText(m_ftpUserName)),
                       values.Quoted(u"FTP_Password", UnprotectText(m_ftpPassword)), m_ftpActiveMode == 0 ? 1 : 0,
                       values.Number(u"FTP_Port", m_ftpPort));
  if (values.failure() != 0) command.clear();
  return values.failure();
}

int CMailFtpSettings::ExecuteCommand(std::u16string_view command) {
  std::u16string result;
  std::u16string error;
  // The braces make the whole call one field, so the expansion evaluates it and `result` holds the
  // function's return value as text, read as a number below.
  if (!ExpandTextFields(u"{" + std::u16string(command) + u"}", result, error)) {
    // The reason may quote the call, which holds the passwords.
    const std::u16string_view function = command.substr(0, command.find(u'('));
    LogLine(LogLevel::Warning, FormatWide(u"Mail and FTP settings: the call of %s cannot be evaluated", function));
    return kSettingsCallFailed;
  }
  return WideAtol(result);
}

bool CMailFtpSettings::ApplyEmail() {
  if (m_email.empty() || m_smtpAddress.empty()) return false;
  std::u16string command;
  int result = BuildEmailCommand(command);
  // A build failure skips the call and keeps its own code, so the trace and the status tag below
  // show it like a code of the function.
  if (result == 0) result = ExecuteCommand(command);
  if (result != 0) CVTrace(FormatWide(LoadResourceString(kEmailErrorString), result));
  SetStatusTag(m_smtpStatusTag, FormatWide(u"%d", result));
  return result == 0;
}

bool CMailFtpSettings::ApplyFtp() {
  // The address alone decides whether there is an account; user name and password are not tested.
  // From here on the steps are those of ApplyEmail.
  if (m_ftpAddress.empty()) return false;
  std::u16string command;
  int result = BuildFtpCommand(command);
  if (result == 0) result = ExecuteCommand(command);
  if (result != 0) CVTrace(FormatWide(LoadResourceString(kFtpErrorString), result));
  SetStatusTag(m_ftpStatusTag, FormatWide(u"%d", result));
  return result == 0;
}

void CMailFtpSettings::SetStatusTag(std::u16string_view name, std::u16string_view value) {
  if (name.empty()) return;
  // With the name State and the value 0 this is {SetTagValue("State","0")}. The value is inserted
  // as it is, so callers must pass text without double quotes; ApplyEmail and ApplyFtp pass an
  // integer.
  const std::u16string text = FormatWide(u"{SetTagValue(\"%s\",\"%s\")}", DoubledQuotes(name), value);
  std::vector<char16_t> result(kStatusChars, u'\0');
  CVExecuteString(text.c_str(), result.data(), kStatusChars, 1);
}

void CMailFtpSettings::ArmReloadTags(std::intptr_t window, int taskId, std::uint32_t emailMessage,
                                     std::uint32_t ftpMessage) {
  m_emailReloadMsg = emailMessage;
  m_ftpReloadMsg = ftpMessage;
  PrepareReloadEvents(window, taskId, 1);
}

// Builds its records from the tag names and message numbers held now, so they must still be those
// ArmReloadTags used.
void CMailFtpSettings::DisarmReloadTags(std::intptr_t window, int taskId) { PrepareReloadEvents(window, taskId, 0); }

void CMailFtpSettings::PrepareReloadEvents(std::intptr_t window, int taskId, int arm) {
  for (const auto& [tag, message] :
       {std::pair{&m_smtpReloadTag, m_emailReloadMsg}, std::pair{&m_ftpReloadTag, m_ftpReloadMsg}}) {
    TaskMessage record;
    CVMakeMessage(record, taskId, message, 0, 0, 999, window);
    TagAddressKey key;
    // A tag that is not set, or for which DBGetVar returns 0, is passed over, and the other one is
    // still handled.
    if (!tag->empty() && DBGetVar(key, *tag) != 0) CVPrepareEvent(arm, key, record, 0);
  }
}

}  // namespace zorvik
