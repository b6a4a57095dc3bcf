// Expressions, texts with fields and tag names arrive from remote clients: any text must
// compile, run and expand without harm, and any bytes must run as a block without harm.
// The first byte chooses what the rest is.
#include <cstring>
#include <vector>

#include "platform/corelib/core_library.h"
#include "platform/expr/expression_engine.h"
#include "testing/fuzz_support.h"
#include "util/wide_text.h"

namespace {

zorvik::CoreLibrary& Library() {
  static zorvik::CoreLibrary* library = [] {
    auto* made = new zorvik::CoreLibrary();
    made->LoadTagList(zorvik::ParseTagList(u"class Motor\nMotor.Speed Real\nMotor.Name String\n"
                                           u"Level Real\nIdx Integer\nHolder String\nTank Real[5]\n"
                                           u"Pumps Motor[3]\n"));
    made->SetIndexEvaluator(zorvik::EvaluateIndexExpression);
    zorvik::TagAddressKey key;
    zorvik::DBGetVar(key, u"Holder");
    zorvik::CVWriteString(key, u"Tank[@Holder]", -1);
    return made;
  }();
  return *library;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  Library();
  if (size == 0) return 0;
  const std::u16string text = zorvik::Utf8ToUtf16(zorvik::fuzz::Bytes(data + 1, size - 1));
  switch (data[0] % 4) {
    case 0: {
      std::vector<std::uint8_t> code(4096);
      zorvik::MathValue result;
      zorvik::MTCompile(text.c_str(), code.data(), static_cast<int>(code.size()));
      zorvik::MTExecute(code.data(), result);
      char16_t out[zorvik::kMathTextSize];
      if (zorvik::MTGetString(out, result) >= zorvik::kMathTextSize) __builtin_trap();
      break;
    }
    case 1: {
      char16_t out[1025];
      if (zorvik::CVExecuteString(text.c_str(), out, 1025) == 0 && out[0] != u'\0') __builtin_trap();
      break;
    }
    case 2: {
      zorvik::TagAddressKey key;
      if (zorvik::DBGetVar(key, text) != 0) {
        char16_t name[300];
        zorvik::DBGetVarName(key, name, 300);
      }
      break;
    }
    default: {
      // A stored block read back damaged: its length word bounds it, so give it that much room.
      std::vector<std::uint8_t> code(0x10000 + 4, 0);
      std::memcpy(code.data(), data + 1, std::min(size - 1, code.size()));
      zorvik::MathValue result;
      zorvik::MTExecute(code.data(), result);
      break;
    }
  }
  return 0;
}
