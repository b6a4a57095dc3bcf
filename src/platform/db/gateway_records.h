// The records that the run-time exchanges with the database gateway "VantorADO.dll": typed
// values, criteria, sort entries and connection records. They pass only in memory between our
// own modules, so they are structs with the named fields in order.
//
// Contract:
// - A GatewayValue is null when its kind is 6, or 5 with a zero time. Equality compares the
//   kind and the field that belongs to it (texts character for character; nulls always equal).
// - A connection record as the gateway reads it: text 1 provider, text 2 database, text 3 user,
//   text 4 host, number A port, the table name; the other fields are carried unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "util/file_time.h"
#include "util/wide_string_holder.h"

namespace zorvik {

enum GatewayValueKind : std::uint8_t {
  kGatewayBool = 0,
  kGatewayInt = 1,
  kGatewayDouble = 2,
  kGatewayText = 3,
  kGatewayTime = 5,
  kGatewayNull = 6,
};

struct GatewayValue {
  std::uint8_t kind = kGatewayNull;
  std::int32_t integer = 0;
  double real = 0;
  CWideStringHolder<64> text;
  FileTime time;
  std::uint32_t reserved = 0;

  bool IsNull() const { return kind == kGatewayNull || (kind == kGatewayTime && time.ticks == 0); }
  void CopyFrom(const GatewayValue& other);
  bool operator==(const GatewayValue& other) const;
};

enum GatewayOperator : std::int32_t {
  kGatewayEqual = 0,
  kGatewayNotEqual = 1,
  kGatewayLike = 2,
  kGatewayNotLike = 3,
  kGatewayLess = 4,
  kGatewayLessOrEqual = 5,
  kGatewayGreater = 6,
  kGatewayGreaterOrEqual = 7,
  // Codes below this compare a column with a value.
  kGatewayComparisonEnd = 11,
  kGatewayAnd = 12,
  kGatewayOr = 13,
  kGatewayOpen = 14,
  kGatewayClose = 15,
  kGatewayInvalid = -1,
};

struct GatewayCriterion {
  std::int32_t column = 0;
  std::int32_t op = kGatewayInvalid;
  GatewayValue value;
};

struct GatewaySortEntry {
  std::int32_t column = 0;
  std::int32_t ascending = 1;
};

// The caller owns it and reads the elements after VnADOGenerateCriterias.
struct GatewayCriteriaList {
  std::vector<GatewayCriterion> items;
  GatewayCriterion* GetData() { return items.empty() ? nullptr : items.data(); }
  std::int32_t GetSize() const { return static_cast<std::int32_t>(items.size()); }
};

struct GatewayConnectionRecord {
  std::int32_t numberA = 0;  // port
  CWideStringHolder<64> text1;  // provider
  CWideStringHolder<64> text2;  // database
  CWideStringHolder<64> text3;  // user
  std::int32_t numberB = 120;
  CWideStringHolder<64> text4;  // host
  CWideStringHolder<64> text5;
  std::int32_t numberC = 0;
  CWideStringHolder<64> text6;
  std::int32_t numberD = 0;
  std::int32_t numberE = 0;
  std::int32_t numberF = 0;
  std::int32_t numberG = 0;
  CWideStringHolder<64> tableName;
  std::int32_t numberH = 1;
  std::int32_t useDefaultTable = 0;
};

struct GatewayConnectionSettings {
  GatewayConnectionRecord records[2];
};

// The configuration of a trend group kept in a database: its primary and secondary
// connection and two option words. Read from a group's worksheet, a record whose first word
// (numberA) is nonzero takes its connection from the defaults.
struct GatewayDatabaseConfig {
  GatewayConnectionRecord records[2];
  std::int32_t options[2] = {0, 0};
};

// The external historian's settings: their layout is the library's own.
struct GatewayHistorianSettings;

}  // namespace zorvik
