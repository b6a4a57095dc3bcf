// The token readers split the text payloads of remote clients: any text must split safely.
#include "core/zorvik_app.h"
#include "testing/fuzz_support.h"
#include "util/wide_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  const std::u16string text = zorvik::fuzz::Utf16(data, size);
  int value = 0;
  std::u16string token;
  if (!zorvik::CZorvikApp::GetFirstTokenInt(value, token, text)) return 0;
  char16_t buffer[16];
  double number = 0;
  // Every reader in turn; past the end they all answer false.
  for (int round = 0; round < 64; ++round) {
    switch (round % 4) {
      case 0: zorvik::CZorvikApp::GetNextTokenDouble(number); break;
      case 1:
        if (zorvik::CZorvikApp::GetNextTokenString(token, round % 8 == 1) && token.empty()) __builtin_trap();
        break;
      case 2:
        if (zorvik::CZorvikApp::GetNextTokenText(buffer, 16) && zorvik::WideLength(buffer) >= 16) __builtin_trap();
        break;
      default: zorvik::CZorvikApp::GetNextTokenInt(value); break;
    }
    if (token.find_first_of(u"\t\n\f") != std::u16string::npos) __builtin_trap();
  }
  return 0;
}
