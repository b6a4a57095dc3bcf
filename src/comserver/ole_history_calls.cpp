/*
 * Shared bodies for the history methods of two interface families. Each function checks its
 * out-pointers first, then copies what the core library gives into task memory that the client
 * frees. The HRESULT tells only of bad arguments and lack of memory.
 */
#include "comserver/ole_history_calls.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "comserver/ole_call.h"
#include "platform/corelib/history_day_files.h"

namespace zorvik {

HRESULT OleNextHistory(HistoryKind kind, std::int32_t handle, char16_t** text, std::int32_t* size,
                       std::int32_t flags, std::int32_t* result) {
  if (text == nullptr || size == nullptr || result == nullptr) return kEPointer;
  // A negative size becomes 0, which still leaves one character for the terminator.
  int room = std::clamp(*size, 0, kHistoryBlockChars);
  if (const HRESULT made = EmptyTaskText(text, static_cast<std::size_t>(room) + 1); Failed(made)) return made;
  *result = ReadClientHistory(kind, handle, *text, room, flags);
  *size = room;
  return kSOk;
}

HRESULT OleColumnNames(const char16_t* const* names, std::int32_t count, char16_t** text) {
  if (text == nullptr) return kEPointer;
  std::u16string joined;
  joined.reserve(4096);
  // Null names or a count below 1 give an empty text; two names A and B give "A\tB\t".
  for (std::int32_t i = 0; names != nullptr && i < count; ++i) (joined += names[i]) += u'\t';
  *text = TaskCopyText(joined);
  return *text != nullptr ? kSOk : kEOutOfMemory;
}

HRESULT OleColumnNumbers(const std::int32_t* source, std::int32_t count, std::int32_t** array,
                         std::int32_t* outCount) {
  if (array == nullptr || outCount == nullptr) return kEPointer;
  // A null source counts as no entries, so the copy below never reads from it.
  const std::size_t n = source != nullptr ? static_cast<std::size_t>(std::max(count, 0)) : 0;
  *array = static_cast<std::int32_t*>(CoTaskMemAlloc(std::max<std::size_t>(n, 1) * sizeof(std::int32_t)));
  if (*array == nullptr) return kEOutOfMemory;
  (*array)[0] = 0;
  std::copy_n(source, n, *array);
  *outCount = static_cast<std::int32_t>(n);
  return kSOk;
}

HRESULT OleColumnName(std::u16string_view name, char16_t** text) {
  if (text == nullptr) return kEPointer;
  *text = TaskCopyText(name);
  return *text != nullptr ? kSOk : kEOutOfMemory;
}

HRESULT OleUpdateTags(int (*read)(TagAddressKey*, int), OleTagRef** array, std::int32_t maximum,
                      std::int32_t* count) {
  if (array == nullptr || count == nullptr) return kEPointer;
  // In 64 bits the + 1 below cannot overflow, even for the largest maximum.
  const std::int64_t wanted = std::max(maximum, 0);
  if ((wanted + 1) * static_cast<std::int64_t>(sizeof(OleTagRef)) > std::numeric_limits<std::int32_t>::max())
    return kEInvalidArg;
  std::vector<TagAddressKey> keys(static_cast<std::size_t>(std::min<std::int64_t>(wanted, kMostUpdateTags)));
  // The answer may be negative or exceed the capacity: with room for 10 keys, 12 counts as 10.
  const int n = std::clamp(read(keys.data(), static_cast<int>(keys.size())), 0, static_cast<int>(keys.size()));
  auto* refs = static_cast<OleTagRef*>(CoTaskMemAlloc((static_cast<std::size_t>(n) + 1) * sizeof(OleTagRef)));
  if (refs == nullptr) return kEOutOfMemory;
  // Zeroing the whole array leaves the extra last entry as the end mark.
  std::fill_n(reinterpret_cast<std::uint8_t*>(refs), (static_cast<std::size_t>(n) + 1) * sizeof(OleTagRef),
              std::uint8_t{0});
  for (int i = 0; i < n; ++i) UnpackTagRef(refs[i], keys[static_cast<std::size_t>(i)]);
  *array = refs;
  *count = n;
  return kSOk;
}

}  // namespace zorvik
