/*
 * Keeps the process's display settings in one record under one mutex: the setters write it, and
 * GetRegionalSettings hands out a copy, so a reader works on a snapshot that later calls do not
 * change. The local log and TCP server switches are atomics beside it and need no lock.
 * Translation here is a bounded copy of the text.
 */
#include "platform/corelib/regional_settings.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_project.h"
#include "platform/win/file_search.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

std::mutex g_lock;
RegionalSettings g_settings;
std::atomic<bool> g_localLog{false};
std::atomic<bool> g_tcpServerEnabled{true};

}  // namespace

void CopyDisplayUnitInfo(DisplayUnitInfo& destination, const DisplayUnitInfo& source) {
  destination.unit = source.unit.substr(0, kDisplayUnitTextMax);
  destination.first = source.first;
  destination.second = source.second;
}

int CVSetVarDisplayUnitInfo(const TagAddressKey& key, const DisplayUnitInfo& info) {
  // The tag is looked up before g_lock is taken, so the lookup never runs under the settings lock.
  if (CVFindVar(key, nullptr, nullptr, 0) == 0) return 0;
  std::lock_guard guard(g_lock);
  // Member bits outside kMemberMask are dropped, so keys that differ only there share one entry,
  // and a later call replaces it.
  g_settings.tagUnits[{key.tag, key.index, static_cast<std::uint16_t>(key.member & kMemberMask)}] = info;
  return 1;
}

int CVSetDisplayUnitInfo(std::u16string_view name, const DisplayUnitInfo& info) {
  std::lock_guard guard(g_lock);
  g_settings.namedUnits[std::u16string(name)] = info;
  return 1;
}

int CVSetNumberOfDecimalPoints(double value, int decimals) {
  std::lock_guard guard(g_lock);
  g_settings.decimalPoints = std::make_pair(value, decimals);
  return 1;
}

void CVResetNumberOfDecimalPoints() {
  std::lock_guard guard(g_lock);
  g_settings.decimalPoints.reset();
}

int CVSetOrderDateAndSeparator(std::u16string_view order, std::u16string_view separator, int flags) {
  std::lock_guard guard(g_lock);
  g_settings.dateOrder = order;
  g_settings.dateSeparator = separator;
  g_settings.dateFlags = flags;
  return 1;
}

int CVReadLegacyTranslationFile(std::u16string_view file, std::u16string_view language, int first, int second) {
  std::error_code error;
  // With an error code the check does not throw: a folder, or a path that cannot be examined,
  // counts as no file. The translation recorded before then stays.
  if (!std::filesystem::is_regular_file(Utf16ToUtf8(file), error)) {
    LogLine(LogLevel::Error, FormatWide(u"CVReadLegacyTranslationFile: no file \"%s\"", file));
    return 0;
  }
  std::lock_guard guard(g_lock);
  g_settings.translation = RegionalSettings::Translation{std::u16string(file), std::u16string(language), first, second};
  return 1;
}

int CVSetGlobalProcedureEventScripts(int enable, std::u16string_view onStart, std::u16string_view onEnd) {
  std::lock_guard guard(g_lock);
  g_settings.procedureScripts =
      RegionalSettings::ProcedureScripts{enable, std::u16string(onStart), std::u16string(onEnd)};
  return 1;
}

RegionalSettings GetRegionalSettings() {
  std::lock_guard guard(g_lock);
  return g_settings;
}

void ResetRegionalSettings() {
  std::lock_guard guard(g_lock);
  // The local log switch is not part of this reset and keeps its value.
  g_settings = {};
  g_tcpServerEnabled = true;
}

int CVIsLocalLogEnabled() { return g_localLog.load() ? 1 : 0; }

void CVEnableLocalLog(int on) {
  g_localLog = on != 0;
  // This call is what sends the lines to standard error; g_localLog only answers
  // CVIsLocalLogEnabled.
  SetLogToStandardError(on != 0);
}

void CVSetTCPServer(int enabled) { g_tcpServerEnabled = enabled != 0; }

int CVIsTCPServerEnabled() { return g_tcpServerEnabled.load() ? 1 : 0; }

int CVTranslate(std::u16string_view text, char16_t* out, int size) {
  // A negative result of the copy is reported as length 0.
  return std::max(0, CopyToBuffer(text, out, size));
}

int CVTranslateEx(int, std::u16string_view text, char16_t* out, int size) { return CVTranslate(text, out, size); }

int CVGetTranslationFileList(std::vector<std::u16string>& names) {
  names.clear();
  for (FoundFile& file : FindFiles(APAppWebPath(u""), u"*.tra"))
    if (!file.isDirectory) names.push_back(std::move(file.name));
  return static_cast<int>(names.size());
}

std::u16string CVGetExecutionModeString() { return u"Runtime"; }

}  // namespace zorvik
