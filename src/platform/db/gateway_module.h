// The database gateway "VantorADO.dll" as a built-in module: tables read and edited through
// the engines of db_engine.h, by the records of gateway_records.h.
//
// Contract:
// - No name or value is pasted into SQL: values are bound; the table and column names given
//   to VnADOOpenEx are checked and framed (db_sql_text.h), and a bad one refuses the open.
// - VnADOQuery counts the selection and holds one page of it (kGatewayPageRows rows) at a
//   time: a walk onward in the identity's order reads the next page after the last identity
//   held, any other page is read by position. A record is found again for an update by the
//   engine's row identity (SQLite rowid, PostgreSQL ctid), never by its position.
// - A connection that the server dropped fails the calls on it (a log line each) until the
//   next VnADOQuery, which connects again.
// - Criteria lists are comparisons of a column with a value (0 =, 1 <>, 2 LIKE, 3 NOT LIKE
//   with '*' the wildcard, 4 <, 5 <=, 6 >, 7 >=) joined by 12 AND and 13 OR and grouped by
//   14 "(" and 15 ")". Equality with a null value matches NULL. A list out of that form fails.
// - VnADOSetDecimation answers 0 and leaves the rows as they are: the tables hold samples, not
//   the seven statistic rows of an interval, so a trend data source aggregates them itself.
// - Handles are table indexes with a generation; a stale handle fails. Calls on one handle
//   are serialised. Failures write one log line; nothing throws out of an export.
// - VnADOLoadDBConfigEx reads "DatabaseDefaults.xml" (database_defaults.h) or, for a trend
//   group's worksheet "TRENDnnn.trd", answers that both connections are the defaults' (first
//   word 1); a missing or refused file answers 0 with a log line.
// - VnADOOpenFromConfig opens a database-kept trend group read-only: the defaults' SQLite table
//   of narrow rows (GroupIndex, SampleTime, TagName, Value) that the trend engine fills, seen
//   as one row per sample time: column 0 the time, column i the value stored under name i
//   (NULL where none was). Names and the group are bound; add, update and delete are refused.
// - VnADOXHOpen opens the external historian's store read-only: the rows TRXHAdd keeps in the
//   project's trend database for a group (counted from 0) and the given tag names, each record
//   (time, value, quality, the name's position from 1); VnADOXHQuery selects a time window
//   in time order and answers the count (-1 for a bad handle).
// - VnADOGenerateCriterias reads the run-time's filter grammar, so the module's entry list is
//   completed by the caller that knows it (GatewayModuleEntries takes that export).
#pragma once

#include <cstdint>

#include "platform/db/gateway_records.h"
#include "platform/win/module_loader.h"

namespace zorvik {

using GatewayHandle = std::uint32_t;
inline constexpr std::int32_t kGatewayPageRows = 1024;

using VnADOKeepGatewayOpenFn = void(std::int32_t keep);
using VnADOLoadDefaultsExFn = std::int32_t(GatewayConnectionSettings* settings, const char16_t* projectFile);
using VnADOOpenExFn = GatewayHandle(GatewayConnectionSettings* settings, const char16_t* configFolder,
                                    std::int32_t columnCount, const char16_t* const* columnNames,
                                    const std::int32_t* columnKinds, std::int32_t, std::int32_t, std::int32_t,
                                    std::int32_t, std::int32_t flag);
using VnADOCloseFn = void(GatewayHandle handle);
using VnADOGenerateCriteriasFn = std::int32_t(const char16_t* filter, std::int32_t columnCount,
                                              const char16_t* const* columnNames, const std::int32_t* columnKinds,
                                              GatewayCriteriaList* criteria);
using VnADOQueryFn = std::int32_t(GatewayHandle handle, std::int32_t, std::int32_t, std::int32_t criteriaCount,
                                  const GatewayCriterion* criteria, std::int32_t sortCount,
                                  const GatewaySortEntry* sort, std::int32_t limit, std::int32_t flag);
using VnADONextFn = std::int32_t(GatewayHandle handle, GatewayValue* row);
using VnADOMoveToFn = std::int32_t(GatewayHandle handle, std::int32_t position);
using VnADOGetAtFn = std::int32_t(GatewayHandle handle, GatewayValue* row, std::int32_t position);
using VnADOGetCurrentPosFn = std::int32_t(GatewayHandle handle);
using VnADOGetDoubleFn = double(const GatewayValue* value);
using VnADOGetTSFn = FileTime*(const GatewayValue* value, FileTime* time);
using VnADOGetStringPropertyFn = const char16_t*(const GatewayValue* value, CWideStringHolder<64>* text);
using VnADOGetStringFn = const char16_t*(const GatewayValue* value, char16_t* text, std::int32_t size);
using VnADOSetNullFn = void(GatewayValue* value);
using VnADOSetBoolFn = void(GatewayValue* value, std::int32_t b);
using VnADOSetIntFn = void(GatewayValue* value, std::int32_t n);
using VnADOSetDoubleFn = void(GatewayValue* value, double d);
using VnADOSetStringFn = void(GatewayValue* value, const char16_t* text);
using VnADOSetTSFn = void(GatewayValue* value, const FileTime* time);
using VnADOAddFn = std::int32_t(GatewayHandle handle, const GatewayValue* row);
using VnADOUpdateCurrentFn = std::int32_t(GatewayHandle handle, std::int32_t count, const std::int32_t* columns,
                                          const GatewayValue* values);
using VnADODeleteFn = std::int32_t(GatewayHandle handle, std::int32_t criteriaCount, const GatewayCriterion* criteria);
using VnADOSetDecimationFn = std::int32_t(GatewayHandle handle, std::int32_t decimation);
using VnADOSetCriteriaFn = void(GatewayCriterion* criterion, std::int32_t op);
using VnADOSetDoubleCriteriaFn = void(GatewayCriterion* criterion, std::int32_t column, std::int32_t op, double d);
using VnADOSetTSCriteriaFn = void(GatewayCriterion* criterion, std::int32_t column, std::int32_t op,
                                  const FileTime* time);

// The trend grid source's: a group's configuration read from its worksheet, and the external
// historian.
using VnADOLoadDBConfigExFn = std::int32_t(GatewayDatabaseConfig* config, const char16_t* path);
using VnADOOpenFromConfigFn = GatewayHandle(const char16_t* configPath, const char16_t* configFolder,
                                            std::int32_t columnCount, const char16_t* const* columnNames,
                                            const std::int32_t* columnKinds, std::int32_t flag, std::int32_t* status,
                                            std::int32_t, std::int32_t, std::int32_t mode);
using VnADOLoadXHConfigFn = std::int32_t(GatewayHistorianSettings* settings, const char16_t* path);
using VnADOXHOpenFn = GatewayHandle(std::int32_t group, GatewayHistorianSettings* settings,
                                    const char16_t* configFolder, std::int32_t columnCount,
                                    const char16_t* const* columnNames, const std::int32_t* columnKinds);
using VnADOXHQueryFn = std::int32_t(GatewayHandle handle, FileTime start, FileTime end);

// The module's exports, with VnADOGenerateCriterias as given.
ModuleEntries GatewayModuleEntries(VnADOGenerateCriteriasFn* generateCriterias);

// The display text of a value: what VnADOGetStringProperty gives.
std::u16string GatewayDisplayText(const GatewayValue& value);

}  // namespace zorvik
