/*
 * Holds what both database engines share: the connection settings, the last error with its log
 * line, and the binding of named parameters. An engine calls Bind to get its numbered statement,
 * and a failure there goes through Fail, so LastError and the log agree.
 */
#include "platform/db/db_engine.h"

#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

DbEngine::DbEngine(DbConnectionConfig config) : m_config(std::move(config)) {}

DbEngine::~DbEngine() = default;

std::u16string_view DbProviderName(DbProvider provider) {
  return provider == DbProvider::Sqlite ? u"SQLite" : u"PostgreSQL";
}

std::int32_t DbKindSize(DbValueKind kind) {
  switch (kind) {
    case DbValueKind::Boolean: return 1;
    case DbValueKind::Integer: return 4;
    case DbValueKind::Double:
    case DbValueKind::Time: return 8;
    default: return 256;
  }
}

// The pointer leads into the engine's own configuration and lives as long as the engine. A listed
// property without a value gives null, just as an unlisted name does.
const std::u16string* DbEngine::DelimiterProperty(std::u16string_view name) const {
  for (std::size_t i = 0; i < kDbDelimiterProperties.size(); ++i)
    if (EqualsNoCase(kDbDelimiterProperties[i], name) && m_config.delimiters[i]) return &*m_config.delimiters[i];
  return nullptr;
}

bool DbEngine::Fail(std::u16string_view text) {
  m_lastError.assign(text);
  while (!m_lastError.empty() && (m_lastError.back() == u'\n' || m_lastError.back() == u' '))
    m_lastError.pop_back();
  LogLine(LogLevel::Error,
          FormatWide(u"Database %s \"%s\": %s", DbProviderName(m_config.provider), m_config.database, m_lastError));
  return false;
}

bool DbEngine::Bind(std::u16string_view sql, std::span<const CDbParameter> parameters, BoundSql& bound) {
  std::vector<std::u16string_view> names;
  names.reserve(parameters.size());
  for (const CDbParameter& parameter : parameters) names.push_back(parameter.name.view());
  std::u16string error;
  // The names keep the order of the parameters, so the indexes in bound.order apply to the
  // parameter span directly.
  return BindNamedParameters(sql, names, Dialect(), bound, error) || Fail(error);
}

}  // namespace zorvik
