// The text forms of tag values in the frames of protocol-1 clients: numbers and time stamps
// as those clients read them, the element text of an add-tags reply, and the lines of a
// text command.
//
// Contract:
// - Time stamps travel in UTC, as the tags database keeps them: "high|low", the two 32-bit
//   halves of the FILETIME as signed decimal numbers.
// - A command's text ends at its first zero character; 8-bit text is Windows-1252.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tcp/client_tag_state.h"
#include "util/file_time.h"
#include "util/tag_address_key.h"

namespace zorvik {

void AppendNumber(std::u16string& text, std::int64_t value);
void AppendTimeStamp(std::u16string& text, FileTime stamp);

// The element's value text and, for a client of version 2 or above, "|" and the value of each
// field of the list in its order (24 the quality, 3-12 "%f", 14-23 and 58 whole numbers, 25
// the time stamp); other codes add nothing.
void AppendElementText(std::u16string& text, const TagAddressKey& key, const FieldCodes& fields, int clientVersion);

// The text of a command payload: UTF-16LE when `wide`, else 8-bit.
std::u16string CommandText(std::span<const std::uint8_t> payload, bool wide);

// Calls `visit` with every line of the text, without its LF, in order; the text behind the
// last LF is a line too unless `lastNeedsEnd`.
template <typename Visit>
void ForEachTextLine(std::u16string_view text, bool lastNeedsEnd, Visit&& visit) {
  while (!text.empty()) {
    const std::size_t end = text.find(u'\n');
    if (end == std::u16string_view::npos) {
      if (!lastNeedsEnd) visit(text);
      return;
    }
    visit(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
}

}  // namespace zorvik
