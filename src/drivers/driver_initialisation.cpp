// The steps of the driver task's start-up that prepare the driver library: the driver
// standard library, the communication parameters, the thread priority, the first host and
// the further hosts on copies of the library, the group headers and the message texts.
#include <algorithm>
#include <mutex>

#include "core/resource_strings.h"
#include "core/zorvik_app.h"
#include "drivers/driver_task.h"
#include "platform/corelib/corelib.h"
#include "platform/expr/expression_engine.h"
#include "platform/win/module_loader.h"
#include "platform/win/thread_priority.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Loads the driver library into one or more hosts and passes them what they need before work
// starts. LoadDriver puts the first host into m_hosts; CreateAdditionalHosts adds to it, taking
// the wanted number from the settings that ReadCommunicationParameters has filled, and
// SetGroupHeaders hands its texts to the hosts present at that moment. LoadDriver words a failed
// open with the texts in m_messages, so these should be loaded before it.
constexpr int kNotFoundError = 0x7E;       // the module is missing
constexpr int kProcNotFoundError = 0x7F;   // an entry is missing
constexpr std::int32_t kDriverTaskVersion = 1;

using DrvSetDriverTaskVersionFn = void(std::int32_t version);

std::mutex g_driverInfoLock;

// The language's subfolder of the driver folder, when the language can name a folder there.
std::u16string LanguageOrEmpty() {
  std::u16string language = CVGetCurrentLanguage();
  if (language.size() > 255) language.resize(255);
  // The language becomes part of a path for the library and the message files. An unsuitable name
  // gives an empty text, which callers treat as no language folder.
  if (!language.empty() && !IsSafeDriverName(language)) {
    LogLine(LogLevel::Error, FormatWide(u"Driver files: the language \"%s\" names a folder; not used", language));
    return {};
  }
  return language;
}

}  // namespace

// A higher setting gives a lower level: -3 gives 7, 0 gives 3 and 3 gives 0. Settings outside -3
// to 3 pass through unchanged, so 5 stays 5.
int DriverPriorityLevel(int setting) {
  switch (setting) {
    case -3: return 7;
    case -2: return 5;
    case -1: return 4;
    case 0: return 3;
    case 1: return 2;
    case 2: return 1;
    case 3: return 0;
    default: return setting;
  }
}

void SetApplicationDriverInfoText(std::u16string_view text) {
  std::u16string info(text.substr(0, std::min<std::size_t>(text.size(), CDriverTask::kDriverInfoChars)));
  std::lock_guard guard(g_driverInfoLock);
  if (CZorvikApp* app = CZorvikApp::Current()) app->m_driverInfoText = std::move(info);
}

// Acts on the calling thread, so it must run on the thread whose priority is meant. A failure is
// only traced.
void ApplyDriverPriority() {
  const int level = DriverPriorityLevel(APGetInt(u"Priority", u"DRIVER", 0));
  CVTrace(SetCurrentThreadPriorityLevel(level) ? u"Driver priority set successful!" : u"Fail to set the driver priority");
}

std::u16string ApplicationDriverInfoText() {
  // The text is copied while the lock is held, so a caller never holds a reference that a later
  // set could change.
  std::lock_guard guard(g_driverInfoLock);
  const CZorvikApp* app = CZorvikApp::Current();
  return app != nullptr ? app->m_driverInfoText : std::u16string();
}

void CDriverTask::BindDriverStandardLibrary() {
  if (m_palvex != nullptr) return;
  std::unique_ptr<LoadedModule> module = LoadModule(u"Palvex.dll");
  void* freeStrings = module ? module->FindEntry("DrvFreeStringPointers") : nullptr;
  // The second entry is looked up only when the first was found, so one null check covers a
  // missing module and either missing entry. The members are then left unset and the local module
  // is released.
  void* setVersion = freeStrings ? module->FindEntry("DrvSetDriverTaskVersion") : nullptr;
  if (setVersion == nullptr) {
    CVTrace(FormatWide(LoadResourceString(668), module ? kProcNotFoundError : kNotFoundError));
    return;
  }
  reinterpret_cast<DrvSetDriverTaskVersionFn*>(setVersion)(kDriverTaskVersion);
  m_freeStringPointers = reinterpret_cast<void (*)()>(freeStrings);
  m_palvex = std::move(module);
}

void CDriverTask::ReleaseDriverStandardLibrary() {
  // The pointer leads into the module, so it is cleared before the module is let go.
  m_freeStringPointers = nullptr;
  m_palvex.reset();
}

bool CDriverTask::ReadCommunicationParameters() {
  m_commSettings = DriverCommSettings{};
  const std::u16string ini = DriverIniPath(m_name);
  // Starting with Failed lets an exception during the read end in the same refusal as a bad first
  // line. Only a missing file falls back to the ".ini".
  TfcReadResult read = TfcReadResult::Failed;
  try {
    read = ReadCommSettingsTfc(DriverTfcPath(m_name), m_commSettings);
  } catch (const std::system_error& error) {
    LogLine(LogLevel::Error, FormatWide(u"Task %s: %s cannot be read: %hs", m_name, DriverTfcPath(m_name), error.what()));
  }
  if (read == TfcReadResult::Failed) {
    CZorvikApp::CEMessageBox(159, kMbIconError | kMbTopmost);
    return false;
  }
  if (read == TfcReadResult::Missing) ReadCommSettingsIni(ini, m_commSettings);
  // Both readers may reset the settings, so the task id is set after them and before the records
  // are filled.
  m_commSettings.taskId = m_taskId;
  FillCommRecords(m_commSettings, m_commParameters, m_connection);
  m_info = ReadDriverInfoFlags(ini);
  return true;
}

void CDriverTask::SetDriverPriority() { ApplyDriverPriority(); }

CDrvDLL::Ptr CDriverTask::CreateHost(const std::u16string& path, bool temporaryCopy) {
  return CDrvDLL::Ptr(new CDrvDLL(path, this, temporaryCopy));
}

std::u16string CDriverTask::HostErrorMessage(const CDrvDLL& host) const {
  const std::int32_t code = host.ErrorCode();
  // These codes are consecutive and index the table, so its order must follow theirs: the fifth
  // code gives string 167, not 165.
  if (code >= CDrvDLL::kNoOpen && code <= CDrvDLL::kNoWriteItemFinish) {
    static constexpr std::uint32_t kStrings[] = {161, 162, 163, 164, 167, 165, 166};
    return LoadResourceString(kStrings[code - CDrvDLL::kNoOpen]);
  }
  if (code != CDrvDLL::kOpenFailed) return {};
  CWideStringHolder<64> status;
  GetDriverMessageText(m_messages, host.Result(), status);
  return FormatWide(u"%s %s %s: %s", LoadResourceString(160), SheetPrefix(), host.GetDriverInformationText(),
                    status.view());
}

bool CDriverTask::LoadDriver() {
  const std::u16string language = LanguageOrEmpty();
  std::u16string path;
  if (!language.empty()) {
    path = APCorvaneDrvPath(language + u"\\" + m_name + u".DLL");
    if (FindModuleFile(path).empty()) path.clear();
  }
  if (path.empty()) path = APCorvaneDrvPath(m_name + u".DLL");
  CDrvDLL::Ptr host = CreateHost(path, false);
  // The information text is published before the error check, so it is available for a library
  // that failed to open too.
  SetApplicationDriverInfoText(host->GetDriverInformationText());
  if (host->ErrorCode() == 0) {
    if (CVGetLogDebug(1) != 0 || CVGetLogDebug(2) != 0)
      CVTrace(FormatWide(LoadResourceString(638), SheetPrefix(), host->GetDriverInformationText()));
    m_hosts.push_back(std::move(host));
    return true;
  }
  const std::u16string message = HostErrorMessage(*host);
  if (!message.empty()) ShowMessage(message);
  return false;
}

void CDriverTask::CreateAdditionalHosts() {
  // Copies are made of the library in the driver folder itself, whatever the language.
  const std::u16string source = FindModuleFile(APCorvaneDrvPath(m_name + u".DLL"));
  // Counting starts at 1 because the first host exists already. The first copy or host that fails
  // ends the loop without a message.
  for (int k = 1; k < m_commSettings.simultaneousRequestsMaximum; ++k) {
    const std::u16string copy = source.empty() ? std::u16string() : MakeDriverTemporaryCopy(source, SheetPrefix());
    if (copy.empty()) break;
    CDrvDLL::Ptr host = CreateHost(copy, true);
    if (host->ErrorCode() != 0) break;
    m_hosts.push_back(std::move(host));
  }
  // The limits shrink to what was reached: with 3 wanted and one copy made, the maximum becomes 2,
  // and a per-station limit of 3 becomes 2.
  m_commSettings.simultaneousRequestsMaximum = static_cast<std::int32_t>(m_hosts.size());
  m_commSettings.simultaneousRequestsPerStation =
      std::min(m_commSettings.simultaneousRequestsPerStation, m_commSettings.simultaneousRequestsMaximum);
}

void CDriverTask::SetGroupHeaders() {
  m_groupHeaders.assign(static_cast<std::size_t>(std::max(m_sheetCount, 0)), std::u16string());
  std::vector<const char16_t*> texts;
  for (int sheet = 0; sheet < m_sheetCount; ++sheet) {
    const auto* header = static_cast<const std::u16string*>(GetHeaderCell(sheet, kDriverHeaderField));
    char16_t evaluated[kGroupHeaderChars] = {};
    if (header != nullptr) CVExecuteString(header->c_str(), evaluated, kGroupHeaderChars, 1);
    m_groupHeaders[static_cast<std::size_t>(sheet)] = evaluated;
  }
  // Pointers are collected only after every text has its final value, since assigning to a string
  // can invalidate its earlier pointer. The texts stay in the member, while the pointer array ends
  // with this call.
  for (const std::u16string& text : m_groupHeaders) texts.push_back(text.c_str());
  for (const CDrvDLL::Ptr& host : m_hosts) host->DrvSetGroupHeaders(texts.data(), static_cast<std::int32_t>(texts.size()));
}

// The namespace is spelled out because the member of the same name would otherwise hide the free
// function.
void CDriverTask::LoadDriverMessages() { zorvik::LoadDriverMessages(m_messages, SheetPrefix(), LanguageOrEmpty()); }

}  // namespace zorvik
