/*
 * Lays out the texts of a group call in one flat block per kind, with a table of pointers to the
 * start of each slot. Allocate has to come before the Set calls, which find a slot as index times
 * room and overwrite it in place, so the pointer tables stay valid until Free or the next
 * Allocate. After Free the rooms and entry counts are zero and a copy is refused.
 */
#include "drivers/legacy/legacy_call_buffers.h"

#include <algorithm>
#include <new>

#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

// With 4 items and a room of 6, the pointers stand at offsets 0, 6, 12 and 18. They are taken
// after the block has its final size, because resizing it could move it.
void LegacyCallBuffers::MakeTexts(std::vector<char16_t>& storage, std::vector<const char16_t*>& pointers,
                                  std::size_t items, std::size_t room) {
  storage.assign(items * room, u'\0');
  pointers.resize(items);
  for (std::size_t i = 0; i < items; ++i) pointers[i] = storage.data() + i * room;
}

void LegacyCallBuffers::Allocate(std::size_t items, std::size_t addressChars, std::size_t tagNameChars) {
  Free();
  try {
    const std::size_t entries = items + 1;
    m_addressRoom = addressChars + 1;
    m_tagNameRoom = tagNameChars + 1;
    MakeTexts(m_addressStorage, m_addressPointers, entries, m_addressRoom);
    MakeTexts(m_tagNameStorage, m_tagNamePointers, entries, m_tagNameRoom);
    m_values.assign(entries, LegacyDrvValue{});
  } catch (const std::bad_alloc&) {
    Free();
    throw;
  }
}

void LegacyCallBuffers::Free() {
  m_addressRoom = m_tagNameRoom = 0;
  // Swapping with an empty temporary gives the memory back, where clear() would keep the capacity.
  std::vector<char16_t>().swap(m_addressStorage);
  std::vector<const char16_t*>().swap(m_addressPointers);
  std::vector<char16_t>().swap(m_tagNameStorage);
  std::vector<const char16_t*>().swap(m_tagNamePointers);
  std::vector<LegacyDrvValue>().swap(m_values);
}

bool LegacyCallBuffers::Copy(std::vector<char16_t>& storage, std::size_t room, std::size_t entries, std::size_t index,
                             std::u16string_view text, const char* what) {
  if (index >= entries || room == 0) return false;
  // One character of the room is kept for the terminator: a room of 6 keeps 5 characters. The room
  // == 0 test above stops this subtraction from wrapping.
  const std::size_t length = std::min(text.size(), room - 1);
  if (length < text.size())
    LogLine(LogLevel::Warning, FormatWide(u"Legacy driver call: %hs of %u characters cut to %u", std::string(what),
                                          static_cast<unsigned>(text.size()), static_cast<unsigned>(length)));
  char16_t* target = storage.data() + index * room;
  std::copy_n(text.data(), length, target);
  target[length] = u'\0';
  return true;
}

bool LegacyCallBuffers::SetAddress(std::size_t index, std::u16string_view text) {
  return Copy(m_addressStorage, m_addressRoom, m_addressPointers.size(), index, text, "an address");
}

bool LegacyCallBuffers::SetTagName(std::size_t index, std::u16string_view text) {
  return Copy(m_tagNameStorage, m_tagNameRoom, m_tagNamePointers.size(), index, text, "a tag name");
}

}  // namespace zorvik
