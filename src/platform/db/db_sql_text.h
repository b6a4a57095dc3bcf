// The SQL texts the database library builds or rewrites itself. Values never enter a text:
// "@name" placeholders become the engine's numbered parameters, and names of tables and
// columns are checked and framed before they are used.
//
// Contract:
// - BindNamedParameters replaces every "@name" outside quotes, comments (and, for SQLite,
//   bracketed names; for PostgreSQL, dollar-quoted and E'' texts) whose name is one of the
//   given names (without regard to case) by the engine's marker and the number of that name
//   in the order of first use ("?1", "$1"). Other "@" texts stay as written. A name given
//   twice is an error.
// - CheckDbName refuses a name that is empty, longer than kMaxDbNameLength, or holds '"',
//   '[', ']', '`', ';' or a control character; FrameDbName frames a checked name in '"'
//   (a table name part by part at its dots).
// - Times are written "YYYY-MM-DD hh:mm:ss.fffffff" and read in that form or shorter
//   ("YYYY-MM-DD", without seconds or with 1 to 9 fraction digits, 'T' for the blank).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/file_time.h"

namespace zorvik {

enum class SqlDialect { Sqlite, Postgres };

struct BoundSql {
  std::u16string text;
  // order[i]: the index, in the given names, of engine parameter i + 1.
  std::vector<std::size_t> order;
};

// False with an error text for a name given twice.
bool BindNamedParameters(std::u16string_view sql, std::span<const std::u16string_view> names,
                         SqlDialect dialect, BoundSql& bound, std::u16string& error);

inline constexpr std::size_t kMaxDbNameLength = 128;

// Empty when the name can be used, else why not.
std::u16string CheckDbName(std::u16string_view name);
std::u16string FrameDbName(std::u16string_view name);
// The same for a table, which may name its schema: "plant.orders".
std::u16string CheckDbTableName(std::u16string_view name);
std::u16string FrameDbTableName(std::u16string_view name);

// An ORDER BY list "name [ASC|DESC], ..." framed; false with an error text for a bad entry.
bool FrameDbOrderList(std::u16string_view list, std::u16string& framed, std::u16string& error);

std::u16string FormatDbTime(FileTime time);
std::optional<FileTime> ParseDbTime(std::u16string_view text);

}  // namespace zorvik
