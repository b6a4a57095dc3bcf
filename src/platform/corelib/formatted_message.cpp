/*
 * Joins a source, a message and a detail with ": " between them; empty parts keep their
 * separators, so three nulls give ": : ".
 */
#include "platform/corelib/formatted_message.h"

#include <string>

#include "util/wide_text.h"

namespace zorvik {

int CVGenerateFormatedMessage(int, const char16_t* source, int, int, int, const char16_t* message,
                              const char16_t* detail, char16_t* result, int size) {
  const auto text = [](const char16_t* part) { return part != nullptr ? std::u16string(part) : std::u16string(); };
  return CopyToBuffer(text(source) + u": " + text(message) + u": " + text(detail), result, size);
}

}  // namespace zorvik
