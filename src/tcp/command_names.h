// The names of a remove-tags or delete-expressions command: 8-bit text whose names stand
// between line feeds, ending at the payload's end or its first zero byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zorvik {

// Calls `visit` with each name that is not empty, in order, converted from Windows-1252;
// `scratch` holds the converted name (reused, so a steady stream of names allocates nothing).
template <typename Visit>
void ForEachLineName(std::span<const std::uint8_t> text, std::u16string& scratch, Visit&& visit);

void WidenName(std::span<const std::uint8_t> bytes, std::u16string& scratch);

template <typename Visit>
void ForEachLineName(std::span<const std::uint8_t> text, std::u16string& scratch, Visit&& visit) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t stop = begin;
    while (stop < text.size() && text[stop] != '\n' && text[stop] != 0) ++stop;
    if (stop > begin) {
      WidenName(text.subspan(begin, stop - begin), scratch);
      visit(std::u16string_view(scratch));
    }
    if (stop < text.size() && text[stop] == 0) return;
    begin = stop + 1;
  }
}

}  // namespace zorvik
