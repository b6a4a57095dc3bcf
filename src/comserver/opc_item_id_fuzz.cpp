// Item IDs arrive from OPC clients: any text is parsed without harm, and a text that names a
// tag names one the tags database knows.
#include "comserver/opc_item_id.h"
#include "platform/corelib/core_library.h"
#include "testing/fuzz_support.h"
#include "util/wide_text.h"

namespace {

void MakeLibrary() {
  static zorvik::CoreLibrary* library = [] {
    auto* made = new zorvik::CoreLibrary();
    made->LoadTagList(zorvik::ParseTagList(u"class Motor\nMotor.Speed Real\nLevel Real\nTank Real[5]\n"
                                           u"Pumps Motor[3]\n"));
    return made;
  }();
  (void)library;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  MakeLibrary();
  if (size == 0) return 0;
  const std::u16string text = zorvik::Utf8ToUtf16(zorvik::fuzz::Bytes(data + 1, size - 1));
  std::u16string name;
  zorvik::TagAddressKey key;
  if (zorvik::ParseItemID(text, name, key, (data[0] & 1) != 0) && !name.empty()) {
    zorvik::TagAddressKey again;
    if (zorvik::DBGetVar(again, name) == 0 || !(again == key)) __builtin_trap();
  }
  return 0;
}
