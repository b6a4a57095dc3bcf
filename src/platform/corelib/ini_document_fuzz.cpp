// Settings files come from projects made elsewhere: any bytes must parse, and what is written
// back must read back the same.
#include "platform/corelib/ini_document.h"
#include "testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  zorvik::IniDocument document = zorvik::IniDocument::Parse(zorvik::fuzz::Bytes(data, size));
  const bool changed = document.Set(u"Fuzz", u"Key", u"Value");
  const zorvik::IniDocument again = zorvik::IniDocument::Parse(document.Serialize());
  if (changed && again.Get(u"Fuzz", u"Key") != std::u16string(u"Value")) __builtin_trap();
  return 0;
}
