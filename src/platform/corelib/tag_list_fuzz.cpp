// The tag list is written by hand, so any text must parse without harm.
#include "platform/corelib/tag_list.h"
#include "testing/fuzz_support.h"
#include "util/wide_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  const zorvik::TagListSpec spec = zorvik::ParseTagList(zorvik::Utf8ToUtf16(zorvik::fuzz::Bytes(data, size)));
  for (const zorvik::TagSpec& tag : spec.tags) {
    if (tag.classNumber < 0 || tag.classNumber > static_cast<int>(spec.classes.size())) __builtin_trap();
  }
  return 0;
}
