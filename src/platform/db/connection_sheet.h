// Connection sheets (".xdc"): the settings of one database connection, in ini form:
//
//   [Connection]
//   Provider=SQLite            ; or PostgreSQL; SQLite when absent
//   Database=plant.db          ; SQLite: the file, relative to the project's Database folder;
//                              ; PostgreSQL: the database name
//   Host=db1                   ; name, address or socket folder (default 127.0.0.1)
//   Port=5432                  ; PostgreSQL (default 5432)
//   User=scada
//   ConnectTimeout=5           ; s
//   StatementTimeout=120       ; s, 0: none
//   InitScript=plant.sql       ; SQLite: run once when the file is created
//   TableDelimiterPrefix="     ; the quotes of table and column names: TableDelimiterSuffix,
//                              ; ColumnDelimiterPrefix, ColumnDelimiterSuffix likewise
//
// Contract:
// - LoadConnectionSheet fills texts 1-4 and numbers 1, 2 and 5 of the record and keeps the
//   others; on failure the record is left as it was and `error` says why (also logged).
// - A password is taken only from a sheet protected with Data Protection; a clear
//   "Password=" refuses the whole sheet. Without one, PostgreSQL's client reads its own
//   password file. The password and the set-up script are kept in the process for the
//   connection the record names (provider, database, user, host, port), never in the record,
//   never logged.
// - A sheet without any of the four delimiter keys quotes with '"'; one that sets any of them
//   leaves the others unknown, so a name is quoted only as the sheet says.
// - Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/db/db_engine.h"
#include "platform/db/db_records.h"

namespace zorvik {

bool LoadConnectionSheet(const std::filesystem::path& path, CDbConnectionSettings& settings, std::u16string& error);

// The key whose value a text of the record (1-4) holds, and the sheet's line of it (from 1; 0
// when the sheet cannot be read or lacks it).
std::u16string_view ConnectionSheetTextKey(int text);
int ConnectionSheetLine(const std::filesystem::path& path, std::u16string_view key);

// The connection a record names, with what its sheet gave beyond the record; nullopt (and
// `error`) for an unknown provider.
std::optional<DbConnectionConfig> MakeConnectionConfig(const CDbConnectionSettings& settings, std::u16string& error);

}  // namespace zorvik
