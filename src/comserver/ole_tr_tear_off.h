// IOleTR, the trend family: a tag's history samples, a group's history records and the names
// its history files hold, read from the same day files as the trend grid source. It keeps no
// state.
//
// Contract (beyond the calling convention of ole_call.h):
// - Samples and records always come out in a block the client frees: when the read fails, one
//   cleared entry (8 or 16 bytes) or one cleared record with its values.
// - A record goes out as OleTrendRecord, whose third word is 0: the values of record i are
//   values[i * p .. i * p + p - 1], p being the values per record (the names the group's files
//   hold, 240 when those cannot be read). The out values per record is then p times the record
//   count, the number of values handed out.
// - A maximum below 0 counts as 0; above kMaxOleTrendSamples (samples) or kMaxOleTrendRecords
//   (records) it is capped there, so a made-up maximum allocates nothing past that bound.
// - The name lists take tab-closed names (characters after the last tab are ignored); a name
//   given twice keeps one entry, numbered by its last place. The names come back in the
//   name map's own order (README).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "comserver/core_api_object.h"
#include "trends/history/trend_engine_reads.h"

namespace zorvik {

inline constexpr std::int32_t kMaxOleTrendSamples = 1 << 20;
inline constexpr std::int32_t kMaxOleTrendRecords = 1 << 16;
inline constexpr std::int32_t kUnknownValuesPerRecord = 240;

std::unique_ptr<CCoreApiObject::TearOff> MakeOleTRTearOff(CCoreApiObject& owner);

// The name map a client's name list gives: each name numbered by the entries before it.
TrendTagIndex TrendNameMap(std::u16string_view list);

}  // namespace zorvik
