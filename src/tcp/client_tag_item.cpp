/*
 * Stamps the changes of a watched tag for readers that take no lock, and tells whether two
 * subscriptions are the same. TwinKeyOf leaves out item.key, so equal strings alone do not prove
 * that CompareTagSubscriptionKeys holds.
 */
#include "tcp/client_tag_item.h"

#include "tcp/tag_address_map.h"
#include "util/wide_text.h"

namespace zorvik {

// Calls must not overlap: elementChanges is loaded and stored in two steps, and the field array is
// made on first use.
void TagWatch::Stamp(std::uint32_t field, std::uint64_t seq, bool forced) {
  const std::uint64_t stamp = StampOf(seq, forced);
  if (field == 0) {
    elementStamp.store(stamp, std::memory_order_relaxed);
    elementChanges.store(elementChanges.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  } else {
    if (fieldStampsOwner == nullptr) {
      fieldStampsOwner = std::make_unique<FieldStamps>();
      fieldStamps.store(fieldStampsOwner.get(), std::memory_order_relaxed);
    }
    (*fieldStampsOwner)[field].store(stamp, std::memory_order_relaxed);
    // One bit per field: field 70 is bit 6 of word 1.
    fieldsChanged[field / 64].fetch_or(std::uint64_t{1} << (field % 64), std::memory_order_relaxed);
  }
  // Published last: a reader that sees this sequence sees the stamps above.
  latestSeq.store(seq, std::memory_order_release);
}

bool CompareTagSubscriptionKeys(const CClientTagItem& a, const CClientTagItem& b) {
  if (a.owner != b.owner || a.IsFullRefresh() != b.IsFullRefresh()) return false;
  if (a.key != b.key) return false;
  if ((a.name == nullptr) != (b.name == nullptr)) return false;
  return a.name == nullptr || a.name == b.name || EqualsNoCase(*a.name, *b.name);
}

std::u16string TwinKeyOf(const CClientTagItem& item) {
  // The owner's address, the marker bit and whether a name is given, then the name folded.
  const auto owner = reinterpret_cast<std::uintptr_t>(item.owner);
  // The address fills a fixed number of units, four for 64 bits, so the parts need no separators.
  std::u16string key;
  for (std::size_t i = 0; i < sizeof owner / 2; ++i) key += static_cast<char16_t>(owner >> (16 * i));
  key += item.IsFullRefresh() ? u'F' : u'-';
  key += item.name != nullptr ? u'N' : u'-';
  if (item.name != nullptr)
    for (const char16_t ch : *item.name) key += ToLowerWide(ch);
  return key;
}

}  // namespace zorvik
