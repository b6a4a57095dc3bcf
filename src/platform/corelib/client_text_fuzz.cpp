// Field names and dates come from remote clients: any text must be answered without harm.
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/display_queries.h"
#include "platform/corelib/tag_database.h"
#include "testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  const std::u16string text = zorvik::fuzz::Utf16(data, size);
  int code = -1;
  // Each accepted field name must lead to code 24, 25 or a code with a stored field index.
  // Anything else traps, which the fuzzer reports as a crash.
  if (zorvik::DBAddressField(text, code) && code != 24 && code != 25 &&
      zorvik::StoredFieldIndex(static_cast<std::uint32_t>(code)) < 0)
    __builtin_trap();
  int day = 0;
  int month = 0;
  int year = 0;
  // A date that was parsed must also be formattable from the same day, month and year.
  if (zorvik::CVGetDateInFormat(text, day, month, year)) {
    char16_t formatted[32];
    if (!zorvik::CVGetDateFormatedInOrder(u"YMD", u"-", day, month, year, formatted, 32)) __builtin_trap();
  }
  return 0;
}
