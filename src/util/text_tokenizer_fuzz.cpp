// Settings texts arrive in client requests: whatever the text and whatever the delimiter
// sets asked for, every token lies inside the text and holds no delimiter of its set.
#include "testing/fuzz_support.h"
#include "util/text_tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  if (size == 0) return 0;
  // The first byte picks the delimiter set of each read, the rest is the text.
  const std::uint8_t plan = data[0];
  const std::u16string text = zorvik::fuzz::Utf16(data + 1, size - 1);
  zorvik::CTextTokenizer tokenizer;
  tokenizer.StartOrContinue(text);
  for (int step = 0; !tokenizer.AtEnd(); ++step) {
    const bool keepBar = (plan >> (step % 8)) & 1;
    const std::u16string_view delimiters =
        keepBar ? zorvik::CTextTokenizer::kDelimitersKeepingBar : zorvik::CTextTokenizer::kDelimiters;
    const auto token = tokenizer.Next(delimiters);
    if (!token) break;
    if (token->empty() || token->size() > text.size()) __builtin_trap();
    if (token->find_first_of(delimiters) != std::u16string_view::npos) __builtin_trap();
    if (step % 3 == 0) tokenizer.StartOrContinue(u"");
  }
  return 0;
}
