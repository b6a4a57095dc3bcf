// Texts that automation clients pass to the math and trend families: tab-closed lists give
// only closed entries and a name map numbered below their count; any text compiles or fails
// with its argument list and, when it compiles, runs and lists its tags within the maximum;
// the trend name list comes back as closed entries.
#include <string>

#include "comserver/ole_call.h"
#include "comserver/ole_family_fuzz_support.h"
#include "comserver/ole_tr_tear_off.h"
#include "platform/com/task_memory.h"
#include "testing/fuzz_support.h"
#include "util/wide_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  zorvik::IOleMT* mt = zorvik::fuzz::OleFamily<zorvik::IOleMT>();
  zorvik::IOleTR* tr = zorvik::fuzz::OleFamily<zorvik::IOleTR>();
  const std::u16string text = zorvik::Utf8ToUtf16(zorvik::fuzz::Bytes(data, size));

  const auto entries = zorvik::TabClosedEntries(text);
  for (const std::u16string_view entry : entries)
    if (entry.find(u'\t') != std::u16string_view::npos) __builtin_trap();
  for (const auto& [name, number] : zorvik::TrendNameMap(text))
    if (number < 0 || static_cast<std::size_t>(number) >= entries.size()) __builtin_trap();

  std::uint8_t code[1024] = {};
  char16_t* error = nullptr;
  std::int32_t result = -1;
  const auto count = static_cast<std::int32_t>(size % 9) - 2;
  mt->MTCompile2(text.c_str(), code, sizeof code, 0, nullptr, 0, 0, &error, text.c_str(), count, 0, 0, 0, 0, &result);
  zorvik::CoTaskMemFree(error);
  if (result == 0) {
    zorvik::OleMathValue value;
    mt->MTExecute(code, 0, &value, -1);
    std::int32_t listed = -1;
    zorvik::OleTagRef* refs = nullptr;
    const std::int32_t maximum = static_cast<std::int32_t>(size % 4);
    mt->MTListVarsExt(code, 0, &listed, &refs, maximum, 0, &result);
    if (listed < 0 || listed > maximum) __builtin_trap();
    zorvik::CoTaskMemFree(refs);
  }

  char16_t* names = nullptr;
  tr->TRGetTrendFileInfo2(1, {}, {}, 0, 0, u"", 0, text.c_str(), &names, &result);
  for (const std::u16string_view name : zorvik::TabClosedEntries(names != nullptr ? names : u""))
    if (name.find(u'\t') != std::u16string_view::npos) __builtin_trap();
  zorvik::CoTaskMemFree(names);
  return 0;
}
