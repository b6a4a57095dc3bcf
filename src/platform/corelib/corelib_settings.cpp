/*
 * Reads and writes ini settings through the shared IniStore. The public read and write functions
 * differ mainly in how they choose the file: the open project's path, the core settings path, or
 * one the caller names. From there reads pass through ReadInt, ReadString or ReadStringOut, and
 * writes through Write. The path is looked up anew on each call, so opening or closing a project
 * between two calls redirects the second one. ProjectSettingsSnapshot instead takes its document
 * once, in the constructor, and answers from that.
 */
#include "platform/corelib/corelib_settings.h"

#include <algorithm>
#include <optional>

#include "platform/corelib/corelib_project.h"
#include "platform/corelib/ini_store.h"
#include "platform/corelib/runtime_log.h"
#include "platform/win/file_search.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Keeps null apart from the empty text, which Write needs: a null value deletes the key, while u""
// is stored as an empty value.
std::optional<std::u16string_view> Optional(const char16_t* text) {
  if (!text) return std::nullopt;
  return std::u16string_view(text);
}

// Folds null into the empty text, for file names and defaults, where both mean the same. A string
// view must not be built from a null pointer.
std::u16string_view TextOf(const char16_t* text) {
  return text ? std::u16string_view(text) : std::u16string_view();
}

std::u16string SettingsFile(std::u16string_view file) {
  return file.empty() ? APCorvane32INI() : std::u16string(file);
}

// The original functions drop the trailing blanks of a default.
std::u16string DefaultText(std::u16string_view value) {
  // For an empty or all-blank value find_last_not_of gives npos, and npos + 1 wraps to 0, so the
  // result is empty. For "dflt  " it gives 3, so 4 characters stay. Tabs are kept.
  return std::u16string(value.substr(0, value.find_last_not_of(u' ') + 1));
}

std::u16string ReadString(std::u16string_view file, std::u16string_view section,
                          std::u16string_view key, std::u16string_view defaultValue) {
  std::optional<std::u16string> value;
  if (!file.empty()) value = IniStore::Instance().Read(file, section, key);
  // A key that is present with an empty value gives the empty text here, not the default; IntOf
  // treats that case the other way.
  return value ? std::move(*value) : DefaultText(defaultValue);
}

// Only a missing or empty value falls back to the default. Text without digits, such as "abc", is
// converted and gives 0.
int IntOf(const std::optional<std::u16string>& value, int defaultValue) {
  return value && !value->empty() ? WideToLong(*value) : defaultValue;
}

int ReadInt(std::u16string_view file, const char16_t* section, const char16_t* key,
            int defaultValue) {
  if (file.empty() || !section || !key) return defaultValue;
  return IntOf(IniStore::Instance().Read(file, section, key), defaultValue);
}

// The file is checked before the section, so that a write without a project reports that cause,
// and the second message has a file to name. Neither message includes the value.
int Write(std::u16string_view file, const char16_t* section, const char16_t* key,
          const char16_t* value) {
  if (file.empty()) {
    LogLine(LogLevel::Error, u"Setting not written: no project is open");
    return 0;
  }
  if (!section) {
    LogLine(LogLevel::Error, FormatWide(u"Setting of \"%s\" not written: no section", file));
    return 0;
  }
  // The path is compared after the write, so a change to the core settings file reloads the log's
  // switches whichever public function made it, and a failed write reloads nothing.
  const bool written = IniStore::Instance().Write(file, section, Optional(key), Optional(value));
  // The log's switches live in the core settings: a change there takes effect at once.
  if (written && EqualsNoCase(NormalizeSeparators(file), APCorvane32INI()))
    ReloadRuntimeLogSettings();
  return written ? 1 : 0;
}

int ReadStringOut(std::u16string_view file, const char16_t* section, const char16_t* key,
                  const char16_t* defaultValue, char16_t* text, int size) {
  // Section and key become string views only once both are known to be non-null; otherwise the
  // default is used without asking the store.
  const std::u16string value = section && key ? ReadString(file, section, key, TextOf(defaultValue))
                                              : DefaultText(TextOf(defaultValue));
  // A negative result of CopyToBuffer is reported as 0 characters.
  return std::max(0, CopyToBuffer(value, text, size));
}

}  // namespace

int CVGetPrivateProfileInt(const char16_t* section, const char16_t* key, int defaultValue,
                           const char16_t* file) {
  return ReadInt(SettingsFile(TextOf(file)), section, key, defaultValue);
}

int CVGetPrivateProfileString(const char16_t* section, const char16_t* key,
                              const char16_t* defaultValue, char16_t* text, int size,
                              const char16_t* file) {
  return ReadStringOut(SettingsFile(TextOf(file)), section, key, defaultValue, text, size);
}

std::u16string CVGetPrivateProfileString(std::u16string_view section, std::u16string_view key,
                                         std::u16string_view defaultValue,
                                         std::u16string_view file) {
  return ReadString(SettingsFile(file), section, key, defaultValue);
}

int CVWritePrivateProfileString(const char16_t* section, const char16_t* key, const char16_t* value,
                                const char16_t* file) {
  return Write(SettingsFile(TextOf(file)), section, key, value);
}

int APGetInt(const char16_t* section, const char16_t* key, int defaultValue) {
  return ReadInt(APGetAppIniPath(), section, key, defaultValue);
}

// Without an open project m_document stays null and GetInt answers with its defaults.
ProjectSettingsSnapshot::ProjectSettingsSnapshot() {
  const std::u16string file = APGetAppIniPath();
  if (!file.empty()) m_document = IniStore::Instance().Document(file);
}

int ProjectSettingsSnapshot::GetInt(std::u16string_view section, std::u16string_view key,
                                    int defaultValue) const {
  // Converts through IntOf, as ReadInt does, so both give the same number for the same text, but
  // without going back to the store.
  return m_document ? IntOf(m_document->Get(section, key), defaultValue) : defaultValue;
}

std::uint64_t SettingsChangeCount() { return IniStore::Instance().Changes(); }

int APGetStr(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
             char16_t* text, int size) {
  return ReadStringOut(APGetAppIniPath(), section, key, defaultValue, text, size);
}

// Returns the value at its full length, where the buffer form cuts it to size - 1 characters.
std::u16string APGetStr(std::u16string_view section, std::u16string_view key,
                        std::u16string_view defaultValue) {
  return ReadString(APGetAppIniPath(), section, key, defaultValue);
}

int APSetStr(const char16_t* section, const char16_t* key, const char16_t* value) {
  return Write(APGetAppIniPath(), section, key, value);
}

int APCorvaneGetInt(const char16_t* section, const char16_t* key, int defaultValue) {
  return ReadInt(APCorvane32INI(), section, key, defaultValue);
}

int APCorvaneGetStr(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
                    char16_t* text, int size) {
  return ReadStringOut(APCorvane32INI(), section, key, defaultValue, text, size);
}

std::u16string APCorvaneGetStr(std::u16string_view section, std::u16string_view key,
                               std::u16string_view defaultValue) {
  return ReadString(APCorvane32INI(), section, key, defaultValue);
}

int APCorvaneSetStr(const char16_t* section, const char16_t* key, const char16_t* value) {
  return Write(APCorvane32INI(), section, key, value);
}

}  // namespace zorvik
