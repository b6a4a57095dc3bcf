// A chained hash map from a tag element to a 32-bit count, as the server keeps how many open
// screens of a client show an element and as the TCP client keeps its keys.
//
// Contract:
// - Two keys are the same element when tag number, array index word (signed), member number
//   (the member word's low 13 bits) and field code (the field word's low byte) are equal; the
//   rest of the ten bytes takes no part in hashing or equality.
// - The bucket table is made on the first insertion; associations come from blocks of the
//   map's block size; removing the last one frees the table and the blocks.
// - Not locked: the map belongs to one owner at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "util/tag_address_key.h"

namespace zorvik {

// tag + field + member number + |index|, in unsigned 32-bit arithmetic.
std::uint32_t TagAddressHash(const TagAddressKey& key);
bool SameTagAddress(const TagAddressKey& a, const TagAddressKey& b);

class CTagAddressMap {
 public:
  struct Assoc {
    Assoc* next = nullptr;
    std::uint32_t hash = 0;
    TagAddressKey key;
    std::int32_t value = 0;
  };

  explicit CTagAddressMap(std::uint32_t buckets = 17, std::uint32_t blockSize = 10);
  CTagAddressMap(const CTagAddressMap&) = delete;
  CTagAddressMap& operator=(const CTagAddressMap&) = delete;

  // The association of the element, or null; the bucket and the hash of the key either way.
  Assoc* GetAssocAt(const TagAddressKey& key, std::uint32_t& bucket, std::uint32_t& hash) const;
  // The value of the element, made 0 when it was not in the map.
  std::int32_t& operator[](const TagAddressKey& key);
  bool Lookup(const TagAddressKey& key, std::int32_t& value) const;
  // True when the element was in the map.
  bool RemoveKey(const TagAddressKey& key);
  void RemoveAll();
  std::uint32_t GetCount() const { return m_count; }
  bool HasTable() const { return !m_table.empty(); }
  // Calls `visit` (key, value) with every association, bucket by bucket.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (const Assoc* head : m_table)
      for (const Assoc* assoc = head; assoc != nullptr; assoc = assoc->next) visit(assoc->key, assoc->value);
  }

 private:
  // A free association, zeroed, with the ten key bytes copied and counted.
  Assoc* NewAssoc(const TagAddressKey& key);

  const std::uint32_t m_bucketCount;
  const std::uint32_t m_blockSize;
  std::vector<Assoc*> m_table;
  std::vector<std::unique_ptr<Assoc[]>> m_blocks;
  Assoc* m_free = nullptr;
  std::uint32_t m_count = 0;
};

}  // namespace zorvik
