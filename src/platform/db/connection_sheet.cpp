/*
 * Turns a connection sheet into a settings record plus extras that the record has no place for.
 * LoadConnectionSheet reads and deciphers the file (ReadSheet), checks it and fills the record
 * (ParseSheet), then files the extras in a process-wide map under a key made from the record.
 * MakeConnectionConfig later rebuilds that key from the record alone and joins the two halves. A
 * sheet must therefore be loaded before the config is made, or the config lacks its password,
 * script and delimiters.
 */
#include "platform/db/connection_sheet.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/corelib/ini_document.h"
#include "util/diagnostic_log.h"
#include "util/protected_file.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr char16_t kSection[] = u"Connection";
constexpr std::int32_t kPostgresPort = 5432;

// What the record cannot carry; an empty delimiter optional means that the quote is unknown.
struct SheetExtras {
  std::u16string password;
  std::u16string initScript;
  std::array<std::optional<std::u16string>, 4> delimiters;
};

// Entries are replaced by a later load of the same connection and otherwise stay until the process
// ends.
struct ExtrasStore {
  std::mutex lock;
  std::map<std::u16string, SheetExtras> byConnection;
};

ExtrasStore& Extras() {
  static ExtrasStore store;
  return store;
}

std::u16string ConnectionKey(std::u16string_view provider, const CDbConnectionSettings& settings) {
  return FormatWide(u"%s\n%s\n%s\n%s\n%d", ToLowerWide(provider), settings.text2.view(), settings.text3.view(),
                    settings.text4.view(), settings.number1);
}

// An empty text means SQLite, both for a sheet without Provider= and for a record whose text1 was
// not filled.
std::optional<DbProvider> ParseProvider(std::u16string_view text) {
  if (text.empty() || EqualsNoCase(text, u"SQLite")) return DbProvider::Sqlite;
  if (EqualsNoCase(text, u"PostgreSQL")) return DbProvider::Postgres;
  return std::nullopt;
}

// The sheet's lines as one document, deciphered when the sheet is protected.
bool ReadSheet(const std::filesystem::path& path, IniDocument& document, bool& protectedSheet, std::u16string& error) {
  std::error_code openError;
  CProtectedFile file;
  // Open is not tried on a missing file, which leaves openError clear and selects the fixed text
  // below.
  if (!CKELStdioFile::IsExistingFile(path) ||
      !file.Open(path, CKELStdioFile::modeRead | CKELStdioFile::shareDenyWrite, GetProtectedFilePassword(path),
                 &openError)) {
    error = FormatWide(u"cannot be opened: %hs",
                       openError ? openError.message() : std::string("the file does not exist"));
    return false;
  }
  protectedSheet = file.IsEnciphered();
  // Starts with a byte order mark: written low byte first below, it becomes FF FE, which marks the
  // bytes as UTF-16 little-endian for the parser. Each line read adds one line here, so line
  // numbers in the document follow those of the file.
  std::u16string text{u'\xFEFF'};
  try {
    std::u16string line;
    while (file.ReadString(line)) {
      while (!line.empty() && (line.back() == u'\n' || line.back() == u'\r')) line.pop_back();
      text.append(line).push_back(u'\n');
    }
  } catch (const std::system_error& failure) {
    error = FormatWide(u"cannot be read: %hs", std::string_view(failure.what()));
    return false;
  }
  // Asked after the loop, because a line that cannot be deciphered is known only once it has been
  // read; 0 means there was none.
  if (file.GetUndecipherableLine() != 0) {
    error = FormatWide(u"line %u cannot be deciphered", file.GetUndecipherableLine());
    return false;
  }
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t ch : text) {
    bytes.push_back(static_cast<char>(ch & 0xFF));
    bytes.push_back(static_cast<char>(ch >> 8));
  }
  document = IniDocument::Parse(bytes);
  return true;
}

// A whole number in [low, high] for `key`, or `fallback` when the key is absent.
bool ReadNumber(const IniDocument& document, std::u16string_view key, std::int32_t low, std::int32_t high,
                std::int32_t fallback, std::int32_t& number, std::u16string& error) {
  const std::optional<std::u16string> text = document.Get(kSection, key);
  if (!text || text->empty()) {
    number = fallback;
    return true;
  }
  std::size_t consumed = 0;
  const std::int64_t value = WideToInt64(*text, &consumed);
  // The whole text must be used up: "5s" stops after one of two characters and is refused. The
  // range check is done on 64 bits, before the value is narrowed.
  if (consumed != text->size() || value < low || value > high) {
    error = FormatWide(u"%s=%s is not a whole number from %d to %d", key, *text, low, high);
    return false;
  }
  number = static_cast<std::int32_t>(value);
  return true;
}

// Works on a local record and copies it out after the last check that can fail, so a refused sheet
// leaves `settings` untouched.
bool ParseSheet(const IniDocument& document, bool protectedSheet, CDbConnectionSettings& settings,
                SheetExtras& extras, std::u16string& error) {
  auto text = [&](std::u16string_view key) { return document.Get(kSection, key).value_or(std::u16string()); };
  if (!document.Get(kSection, u"Provider") && !document.Get(kSection, u"Database"))
    return error = u"no [Connection] section with a Provider= or Database= entry", false;
  const std::u16string providerText = text(u"Provider");
  const std::optional<DbProvider> provider = ParseProvider(providerText);
  // The comma operator assigns the message first and then yields false as the result.
  if (!provider) return error = FormatWide(u"unknown provider \"%s\" (SQLite or PostgreSQL)", providerText), false;
  // The presence of the key counts, whatever its value. The message must not quote that value,
  // since it ends up in the log.
  if (document.Get(kSection, u"Password") && !protectedSheet)
    return error = u"a password in clear text is refused: protect the sheet with Data Protection, "
                   u"or keep the password in the database client's password file",
           false;
  // Begins with the record type's defaults, not with the caller's values, so a record used for an
  // earlier sheet does not pass its host or time-outs on to this one.
  CDbConnectionSettings filled;
  filled.text1 = DbProviderName(*provider);
  filled.text2 = text(u"Database");
  filled.text3 = text(u"User");
  if (const std::u16string host = text(u"Host"); !host.empty()) filled.text4 = host;
  const std::int32_t defaultPort = *provider == DbProvider::Postgres ? kPostgresPort : filled.number1;
  if (!ReadNumber(document, u"Port", 1, 65535, defaultPort, filled.number1, error) ||
      !ReadNumber(document, u"StatementTimeout", 0, 86400, filled.number2, filled.number2, error) ||
      !ReadNumber(document, u"ConnectTimeout", 1, 3600, filled.number5, filled.number5, error))
    return false;
  // Copied field by field: assigning `filled` as a whole would reset the caller's other numbers to
  // their defaults.
  settings.text1 = filled.text1;
  settings.text2 = filled.text2;
  settings.text3 = filled.text3;
  settings.text4 = filled.text4;
  settings.number1 = filled.number1;
  settings.number2 = filled.number2;
  settings.number5 = filled.number5;
  extras.password = text(u"Password");
  extras.initScript = text(u"InitScript");
  const DbConnectionConfig defaults;
  // With ColumnDelimiterPrefix alone in the sheet, the other three become nullopt; with none of
  // the four, all take the defaults of DbConnectionConfig.
  const bool setsDelimiters = std::any_of(kDbDelimiterProperties.begin(), kDbDelimiterProperties.end(),
                                          [&](std::u16string_view key) { return document.Get(kSection, key).has_value(); });
  for (std::size_t i = 0; i < kDbDelimiterProperties.size(); ++i)
    extras.delimiters[i] = setsDelimiters ? document.Get(kSection, kDbDelimiterProperties[i]) : defaults.delimiters[i];
  return true;
}

}  // namespace

bool LoadConnectionSheet(const std::filesystem::path& path, CDbConnectionSettings& settings, std::u16string& error) {
  IniDocument document;
  bool protectedSheet = false;
  SheetExtras extras;
  if (!ReadSheet(path, document, protectedSheet, error) ||
      !ParseSheet(document, protectedSheet, settings, extras, error)) {
    LogLine(LogLevel::Error, FormatWide(u"Connection sheet \"%hs\": %s", path.string(), error));
    return false;
  }
  // The lock is taken after the file work, so a slow read does not hold up MakeConnectionConfig on
  // other threads.
  ExtrasStore& store = Extras();
  std::lock_guard guard(store.lock);
  // The key is made from the filled record, not from the sheet's text, because the record is all
  // that MakeConnectionConfig will have to find the entry again.
  store.byConnection[ConnectionKey(settings.text1.view(), settings)] = std::move(extras);
  return true;
}

std::u16string_view ConnectionSheetTextKey(int text) {
  static constexpr std::array<std::u16string_view, 4> kKeys = {u"Provider", u"Database", u"User", u"Host"};
  return text >= 1 && text <= 4 ? kKeys[static_cast<std::size_t>(text - 1)] : std::u16string_view();
}

// Reads and deciphers the sheet afresh, so the answer fits the file as it is now, not as it was
// when loaded.
int ConnectionSheetLine(const std::filesystem::path& path, std::u16string_view key) {
  IniDocument document;
  bool protectedSheet = false;
  std::u16string error;
  return ReadSheet(path, document, protectedSheet, error) ? document.LineOf(kSection, key) : 0;
}

std::optional<DbConnectionConfig> MakeConnectionConfig(const CDbConnectionSettings& settings, std::u16string& error) {
  const std::optional<DbProvider> provider = ParseProvider(settings.text1.view());
  if (!provider) {
    error = FormatWide(u"unknown provider \"%s\" (SQLite or PostgreSQL)", settings.text1.view());
    return std::nullopt;
  }
  DbConnectionConfig config;
  config.provider = *provider;
  config.database = settings.text2.view();
  config.user = settings.text3.view();
  config.host = settings.text4.view();
  config.port = settings.number1;
  config.statementTimeout = settings.number2;
  config.connectTimeout = settings.number5;
  ExtrasStore& store = Extras();
  std::lock_guard guard(store.lock);
  // The provider goes through its standard name, so a record that says "sqlite" or nothing still
  // finds what was stored under SQLite. Without an entry the defaults of DbConnectionConfig
  // remain. The values are copied under the lock, because another load may replace the entry
  // afterwards.
  if (auto found = store.byConnection.find(ConnectionKey(DbProviderName(*provider), settings));
      found != store.byConnection.end()) {
    config.password = found->second.password;
    config.initScript = found->second.initScript;
    config.delimiters = found->second.delimiters;
  }
  return config;
}

}  // namespace zorvik
