// "DatabaseDefaults.xml": the connection that database-kept trend groups use, a small form of
// our own read by hand. UTF-8 (a leading EF BB BF skipped) or UTF-16LE with FF FE:
//
//   <?xml version="1.0" encoding="utf-8"?>
//   <DatabaseDefaults>
//     <Primary Provider="SQLite" Database="TrendHistory.db" Table="TrendSamples"
//              Host="" Port="0" User=""/>
//     <Secondary Provider="" Database="" Table="" Host="" Port="0" User=""/>
//     <Options First="0" Second="1"/>
//   </DatabaseDefaults>
//
// Contract:
// - The root element is DatabaseDefaults; Primary, Secondary and Options are empty elements
//   with quoted attributes (either quote), in any order, each at most once; other elements,
//   comments and the declaration are skipped. The five XML entities and numeric character
//   references are decoded.
// - A missing attribute keeps its default: the primary connection is the SQLite file
//   "TrendHistory.db" of the project's Database folder, table "TrendSamples" (where the trend
//   engine stores database groups); the secondary connection is empty; options 0 and 1.
// - Anything else (no root, an unclosed tag or quote, an unknown entity, a number that is
//   not one) is refused with the reason; nothing is half read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/db/gateway_records.h"

namespace zorvik {

inline constexpr std::u16string_view kDatabaseDefaultsFile = u"DatabaseDefaults.xml";

std::optional<GatewayDatabaseConfig> ParseDatabaseDefaults(std::u16string_view text, std::u16string& error);
// The file's bytes decoded and parsed.
std::optional<GatewayDatabaseConfig> ParseDatabaseDefaultsBytes(std::string_view bytes, std::u16string& error);

}  // namespace zorvik
