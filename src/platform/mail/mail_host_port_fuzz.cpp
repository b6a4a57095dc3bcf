// Server texts come from the project's settings and tags: any text must parse into a safe
// host and port or be refused, never harm.
#include <string>

#include "platform/mail/mail_transfer.h"
#include "testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  if (const auto parsed = zorvik::ParseHostPort(text, 25)) {
    for (const char c : parsed->host)
      if (c == '/' || c == '@' || c == ' ' || c == '\0') __builtin_trap();
    if (parsed->port < 1 || parsed->port > 65535) __builtin_trap();
  }
  zorvik::ParsePort(text);
  return 0;
}
