/*
 * Allocates and frees UTF-16 buffers on the C heap, counting the live ones, and assigns texts for
 * holders of every inline size. An assignment writes into the current buffer when the text and its
 * terminator fit; otherwise a new heap buffer replaces it.
 */
#include "util/wide_string_holder.h"

#include <atomic>
#include <cstdlib>
#include <limits>

#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {
std::atomic<std::int64_t> g_liveWideTexts{0};
}  // namespace

char16_t* AllocateWideText(std::int64_t count) {
  if (count < 1 || count > std::numeric_limits<std::int32_t>::max()) return nullptr;
  auto* text = static_cast<char16_t*>(std::malloc(static_cast<std::size_t>(count) * sizeof(char16_t)));
  if (text != nullptr) g_liveWideTexts.fetch_add(1, std::memory_order_relaxed);
  return text;
}

void FreeWideText(char16_t* text) {
  if (text == nullptr) return;
  g_liveWideTexts.fetch_sub(1, std::memory_order_relaxed);
  std::free(text);
}

std::int64_t LiveWideTextBuffers() { return g_liveWideTexts.load(std::memory_order_relaxed); }

char16_t* AssignWideString(char16_t*& heapText, char16_t* inlineText, std::int32_t& capacity,
                           std::int32_t inlineSize, std::u16string_view source) {
  const auto length = static_cast<std::int64_t>(source.size());
  // The source may be part of the buffer being written, as when a holder is assigned its own
  // substring, so the copy must allow overlap.
  const auto store = [&](char16_t* buffer) {
    std::char_traits<char16_t>::move(buffer, source.data(), source.size());
    buffer[length] = u'\0';
    return buffer;
  };
  std::int64_t newCapacity = 0;
  if (heapText) {
    if (length <= capacity - 1) return store(heapText);
    // A text that does not fit is longer than the old one, so it cannot be a part of it and the
    // old buffer can go first.
    FreeWideText(heapText);
    heapText = nullptr;
    newCapacity = std::max(2 * std::int64_t{capacity}, length + 1);
  } else {
    if (length <= inlineSize - 1) return store(inlineText);
    // With 64 inline units, length 64 gives max(128, 65) = 128 and length 200 gives 201.
    newCapacity = std::max(2 * std::int64_t{inlineSize}, length + 1);
  }
  char16_t* buffer = AllocateWideText(newCapacity);
  if (!buffer) {
    capacity = 0;
    inlineText[0] = u'\0';
    LogLine(LogLevel::Error, FormatWide(u"No memory for a text of %I64d characters; the text is left empty",
                                        length));
    return inlineText;
  }
  capacity = static_cast<std::int32_t>(newCapacity);
  heapText = buffer;
  return store(buffer);
}

}  // namespace zorvik
