// How every method of the automation families calls its core-library export: input texts as
// they come (a null text as the empty text), tag references packed into keys, output texts
// in task memory that the client frees, the export's own result in the last out-parameter,
// and S_OK whatever the export answered.
//
// Contract:
// - A null out-pointer gives E_POINTER before anything is called.
// - A text capacity below 0 counts as 0; the block holds capacity + 1 characters, the first
//   set to 0 before the export fills at most `capacity` of them.
// - When the task allocator refuses the block, the out-pointer stays null, the export is not
//   called and the method answers E_OUTOFMEMORY.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comserver/ole_records.h"
#include "platform/com/task_memory.h"
#include "platform/corelib/tag_database_calls.h"

namespace zorvik {

inline const char16_t* OleInputText(const char16_t* text) { return text != nullptr ? text : u""; }

inline TagAddressKey OleKey(const OleTagRef& ref) {
  TagAddressKey key;
  PackTagRef(key, ref);
  return key;
}

template <typename T>
HRESULT Put(T* out, T value) {
  if (out == nullptr) return kEPointer;
  *out = value;
  return kSOk;
}

// A zeroed record in task memory, or null.
template <typename Record>
Record* NewTaskRecord(std::size_t bytes = sizeof(Record)) {
  void* block = CoTaskMemAlloc(bytes);
  if (block == nullptr) return nullptr;
  std::fill_n(static_cast<std::uint8_t*>(block), bytes, std::uint8_t{0});
  return new (block) Record();
}

// An empty task text of `chars` characters.
inline HRESULT EmptyTaskText(char16_t** text, std::size_t chars) {
  if (text == nullptr) return kEPointer;
  *text = static_cast<char16_t*>(CoTaskMemAlloc(chars * sizeof(char16_t)));
  if (*text == nullptr) return kEOutOfMemory;
  (*text)[0] = u'\0';
  return kSOk;
}

// The export's result into `result`; S_OK.
template <typename Result, typename Export>
HRESULT OleCall(Result* result, Export&& call) {
  if (result == nullptr) return kEPointer;
  *result = static_cast<Result>(std::forward<Export>(call)());
  return kSOk;
}

// A text the export fills: call(buffer, capacity) gives the export's result.
template <typename Result, typename Export>
HRESULT OleCallFillingText(char16_t** text, std::int32_t capacity, Result* result, Export&& call) {
  if (text == nullptr || result == nullptr) return kEPointer;
  const std::int32_t room = std::max<std::int32_t>(capacity, 0);
  *text = static_cast<char16_t*>(CoTaskMemAlloc((static_cast<std::size_t>(room) + 1) * sizeof(char16_t)));
  if (*text == nullptr) return kEOutOfMemory;
  (*text)[0] = u'\0';
  *result = static_cast<Result>(std::forward<Export>(call)(*text, room));
  return kSOk;
}

// The same for an export whose result the method does not hand out.
template <typename Export>
HRESULT OleCallFillingText(char16_t** text, std::int32_t capacity, Export&& call) {
  std::int32_t ignored = 0;
  return OleCallFillingText(text, capacity, &ignored, [&](char16_t* buffer, std::int32_t room) {
    call(buffer, room);
    return 0;
  });
}

// A record the export fills and `convert(client record, core record)` turns into its client
// form, in a block of task memory: call(core record) gives the export's result.
template <typename OleRecord, typename CoreRecord, typename Result, typename Export, typename Convert>
HRESULT OleCallFillingRecord(OleRecord** record, Result* result, Export&& call, Convert&& convert) {
  if (record == nullptr || result == nullptr) return kEPointer;
  void* block = CoTaskMemAlloc(sizeof(OleRecord));
  if (block == nullptr) {
    *record = nullptr;
    return kEOutOfMemory;
  }
  *record = new (block) OleRecord();
  CoreRecord core{};
  *result = static_cast<Result>(std::forward<Export>(call)(core));
  std::forward<Convert>(convert)(**record, core);
  return kSOk;
}

}  // namespace zorvik
