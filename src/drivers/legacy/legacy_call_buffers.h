// The buffers the legacy driver task hands its driver for a group call: one address text,
// one plain value record and one tag-name text per item, sized for the largest sheet or group
// (plus one). Every copy into them is cut to the room they were made with, so a text longer
// than the sizes they were made for (an item address the driver gave) cannot overrun them.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "drivers/drv_interface.h"

namespace zorvik {

class LegacyCallBuffers {
 public:
  // `items` + 1 entries, texts of `addressChars` + 1 and `tagNameChars` + 1 characters.
  // Throws std::bad_alloc, leaving the buffers freed.
  void Allocate(std::size_t items, std::size_t addressChars, std::size_t tagNameChars);
  void Free();
  bool IsAllocated() const { return !m_values.empty(); }
  // Entries available (0 when freed).
  std::size_t Entries() const { return m_values.size(); }

  // Copy `text` into entry `index`, cut to the room (logged when cut); false for an index
  // beyond the entries.
  bool SetAddress(std::size_t index, std::u16string_view text);
  bool SetTagName(std::size_t index, std::u16string_view text);

  const char16_t* const* Addresses() const { return m_addressPointers.data(); }
  const char16_t* const* TagNames() const { return m_tagNamePointers.data(); }
  LegacyDrvValue* Values() { return m_values.data(); }

 private:
  static void MakeTexts(std::vector<char16_t>& storage, std::vector<const char16_t*>& pointers, std::size_t items,
                        std::size_t room);
  static bool Copy(std::vector<char16_t>& storage, std::size_t room, std::size_t entries, std::size_t index,
                   std::u16string_view text, const char* what);

  std::size_t m_addressRoom = 0;
  std::size_t m_tagNameRoom = 0;
  std::vector<char16_t> m_addressStorage;
  std::vector<const char16_t*> m_addressPointers;
  std::vector<char16_t> m_tagNameStorage;
  std::vector<const char16_t*> m_tagNamePointers;
  std::vector<LegacyDrvValue> m_values;
};

}  // namespace zorvik
