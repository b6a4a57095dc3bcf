// What IOleAL and IOleEV do alike: history day files by handle, the columns of a history
// database, and the tags that tell of new history rows. Each follows the calling convention
// of ole_call.h.
#pragma once

#include <cstdint>

#include "comserver/ole_records.h"
#include "platform/corelib/history_client_handles.h"
#include "platform/com/task_memory.h"

namespace zorvik {

// More update tags than any history engine keeps: the temporary array never grows past it.
inline constexpr std::int32_t kMostUpdateTags = 65536;

// The next block of lines into a task text of (*size + 1) characters (the size clamped to
// 0..kHistoryBlockChars); *size becomes the count read.
HRESULT OleNextHistory(HistoryKind kind, std::int32_t handle, char16_t** text, std::int32_t* size,
                       std::int32_t flags, std::int32_t* result);
// The names, each followed by a TAB, as one task text.
HRESULT OleColumnNames(const char16_t* const* names, std::int32_t count, char16_t** text);
// `count` entries of `source` as a task array (one zero entry when there are none).
HRESULT OleColumnNumbers(const std::int32_t* source, std::int32_t count, std::int32_t** array,
                         std::int32_t* outCount);
// A name as a task text.
HRESULT OleColumnName(std::u16string_view name, char16_t** text);
// At most `maximum` keys from `read(keys, capacity)` as (count + 1) tag references of task
// memory, the last zero. A maximum whose array would not fit 32 bits is E_INVALIDARG, with
// nothing called; one below 0 counts as 0.
HRESULT OleUpdateTags(int (*read)(TagAddressKey*, int), OleTagRef** array, std::int32_t maximum,
                      std::int32_t* count);

}  // namespace zorvik
