// Texts that automation clients pass to the alarm and event families: an alarm packed into one
// text splits into a record that packs back to the same text; an event line reads into a
// record whose line reads back the same; a tag-list text gives exactly one bounded field per
// tag; a list of disabled event types names only types that exist.
#include <cstring>
#include <string>

#include "comserver/ole_call.h"
#include "comserver/ole_family_fuzz_support.h"
#include "comserver/ole_ev_tear_off.h"
#include "platform/com/task_memory.h"
#include "platform/corelib/event_settings.h"
#include "testing/fuzz_support.h"
#include "util/wide_text.h"

namespace {

std::u16string Take(char16_t* text) {
  std::u16string value(text != nullptr ? text : u"");
  zorvik::CoTaskMemFree(text);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  zorvik::IOleAL* al = zorvik::fuzz::OleFamily<zorvik::IOleAL>();
  zorvik::IOleEV* ev = zorvik::fuzz::OleFamily<zorvik::IOleEV>();
  const std::u16string text = zorvik::Utf8ToUtf16(zorvik::fuzz::Bytes(data, size));

  zorvik::OleAlarmRecord* record = nullptr;
  std::int32_t ok = 0;
  al->ALSplitAlarmMessage(text.c_str(), &record, &ok);
  if (ok != 0) {
    char16_t* packed = nullptr;
    std::int32_t length = 0;
    al->ALMergeAlarmMessage(&packed, record, 4096, &length);
    zorvik::OleAlarmRecord* again = nullptr;
    std::int32_t okAgain = 0;
    const std::u16string line = Take(packed);
    al->ALSplitAlarmMessage(line.c_str(), &again, &okAgain);
    if (okAgain == 0 || std::memcmp(again, record, sizeof *record) != 0) __builtin_trap();
    zorvik::CoTaskMemFree(again);
  }
  zorvik::CoTaskMemFree(record);

  zorvik::OleEventRecord event;
  ev->EVStringToEvent(text.c_str(), &event);
  char16_t* line = nullptr;
  ev->EVEventToString(&event, &line);
  zorvik::OleEventRecord back;
  ev->EVStringToEvent(line, &back);
  for (int i = 0; i < 9; ++i)
    if (std::u16string_view(event.Texts[i]) != std::u16string_view(back.Texts[i])) __builtin_trap();
  zorvik::CoTaskMemFree(line);
  zorvik::FreeOleEventTexts(event);
  zorvik::FreeOleEventTexts(back);

  const int tags = static_cast<int>(size % 5);
  const auto fields = zorvik::TagListFields(text, tags);
  if (fields.size() != static_cast<std::size_t>(tags)) __builtin_trap();
  for (const std::u16string& field : fields)
    if (field.size() > static_cast<std::size_t>(zorvik::kEventTagTextChars) || field.find(u'\t') != std::u16string::npos)
      __builtin_trap();

  if ((zorvik::DisabledEventTypes(text) >> zorvik::kNamedEventTypes) != 0) __builtin_trap();
  return 0;
}
