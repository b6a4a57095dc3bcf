// The system's text of a result code (FormatMessage from the system's table), for the codes
// this system produces. Each text ends with a line end ("\r\n"), as the system's texts do.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "platform/com/com_types.h"

namespace zorvik {

// One entry of a table of texts by result code.
struct CodeText {
  HRESULT code;
  const char16_t* text;
};
// The text of `code` in `table`; null when the table has none.
const char16_t* FindCodeText(std::span<const CodeText> table, HRESULT code);

// Nullopt for a code the system has no text for.
std::optional<std::u16string> FormatSystemMessage(HRESULT code);

}  // namespace zorvik
