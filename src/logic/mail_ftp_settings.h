// The project's e-mail and FTP accounts ([CNP] of the project file), applied through the
// expression functions CNFEMail and CnfFTP at start and whenever a reload tag changes; the
// function's result goes to a status tag.
//
// Safe form of applying: each setting's "{...}" fields are expanded on its own (quietly: the
// values may be secrets), its double quotes doubled, the unquoted time-out and the ports must
// be decimal digits, and only then is the one call evaluated. A value that does not expand
// gives kSettingsValueFailed, a call that cannot be evaluated kSettingsCallFailed; both are
// logged (strings 680 and 681) and written to the status tag like the functions' own codes.
// No log line holds a user name, a password, a command text or the [CNP] Data block.
//
// Threads: created, used and reloaded on the script task's thread; disarmed and destroyed by
// the script task after that thread has stopped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik {

inline constexpr int kSettingsValueFailed = -1;
inline constexpr int kSettingsCallFailed = -2;

class CMailFtpSettings {
 public:
  // Reads the settings, then applies e-mail and FTP as their start-up flags say.
  CMailFtpSettings();
  CMailFtpSettings(const CMailFtpSettings&) = delete;
  CMailFtpSettings& operator=(const CMailFtpSettings&) = delete;

  bool Read();
  // [Options] ConfigurationFlags without its first and last character.
  static void GetConfigurationKey(std::u16string& out);
  // True when the function returned 0; false without applying when the account is missing.
  bool ApplyEmail();
  bool ApplyFtp();
  // The integer result of the call (values already expanded), or kSettingsCallFailed.
  int ExecuteCommand(std::u16string_view command);
  void SetStatusTag(std::u16string_view name, std::u16string_view value);
  void ArmReloadTags(std::intptr_t window, int taskId, std::uint32_t emailMessage, std::uint32_t ftpMessage);
  void DisarmReloadTags(std::intptr_t window, int taskId);

  // The call texts ApplyEmail and ApplyFtp evaluate: 0 with `command` set, else the failure
  // (kSettingsValueFailed, or kMailBadArgument for a time-out or port that is not a number).
  int BuildEmailCommand(std::u16string& command) const;
  int BuildFtpCommand(std::u16string& command) const;

  std::u16string m_email;
  std::u16string m_userName;
  std::u16string m_password;
  std::u16string m_popAddress;
  std::u16string m_popPort;
  std::int32_t m_popUseSmtpAuth = 0;
  std::u16string m_smtpAddress;
  std::u16string m_smtpPort;
  std::u16string m_smtpTimeOut;
  std::int32_t m_smtpAuthRequired = 0;
  std::int32_t m_smtpUsePopAuth = 0;
  std::u16string m_smtpUserName;
  std::u16string m_smtpPassword;
  std::int32_t m_smtpStartUp = 0;
  std::u16string m_smtpStatusTag;
  std::u16string m_smtpReloadTag;
  std::int32_t m_smtpEnableSsl = 0;
  std::u16string m_ftpUserName;
  std::u16string m_ftpPassword;
  std::u16string m_ftpAddress;
  std::u16string m_ftpPort;
  std::int32_t m_ftpActiveMode = 0;
  std::int32_t m_ftpStartUp = 0;
  std::u16string m_ftpStatusTag;
  std::u16string m_ftpReloadTag;
  std::uint32_t m_emailReloadMsg = 0;
  std::uint32_t m_ftpReloadMsg = 0;

 private:
  // Arms (1) or disarms (0) the reload messages on the reload tags that name a tag.
  void PrepareReloadEvents(std::intptr_t window, int taskId, int arm);
};

// The text unprotected by the data-protection library when it says protection is on; the
// text unchanged otherwise (also when the library or its entries are missing).
std::u16string UnprotectText(std::u16string_view text);
// The export `name` of the data-protection library, or `fallback` when the library or the
// export is missing. The library is loaded once per process (again after a failed load).
void* LoadDataProtectionProc(const char* name, void* fallback);
// Forgets the library and the bound exports (a new process starts without them).
void ResetDataProtectionBinding();

}  // namespace zorvik
