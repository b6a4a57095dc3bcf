/*
 * Implements a chained hash map whose keys match on a masked part of their bytes. Lookup and
 * insertion share one search, which also yields the bucket and hash an insertion needs, while
 * removal walks the chain itself so that it can relink it. Associations live in blocks owned by
 * the map and move between bucket chains and a free list; removing the last one releases
 * everything.
 */
#include "tcp/tag_address_map.h"

#include <cstdlib>

#include "platform/corelib/corelib_tags.h"

namespace zorvik {
namespace {

constexpr std::uint16_t kFieldCodeMask = 0x00FF;

}  // namespace

std::uint32_t TagAddressHash(const TagAddressKey& key) {
  // Widening the index to int first keeps abs defined for -32768. The sign is lost here, so
  // indexes -2 and 2 share a hash and only SameTagAddress tells them apart.
  return static_cast<std::uint32_t>(key.tag) + (key.field & kFieldCodeMask) + (key.member & kMemberMask) +
         static_cast<std::uint32_t>(std::abs(static_cast<int>(key.index)));
}

bool SameTagAddress(const TagAddressKey& a, const TagAddressKey& b) {
  return a.tag == b.tag && a.index == b.index && (a.member & kMemberMask) == (b.member & kMemberMask) &&
         (a.field & kFieldCodeMask) == (b.field & kFieldCodeMask);
}

CTagAddressMap::CTagAddressMap(std::uint32_t buckets, std::uint32_t blockSize)
    : m_bucketCount(buckets == 0 ? 1 : buckets), m_blockSize(blockSize == 0 ? 1 : blockSize) {}

CTagAddressMap::Assoc* CTagAddressMap::GetAssocAt(const TagAddressKey& key, std::uint32_t& bucket,
                                                  std::uint32_t& hash) const {
  hash = TagAddressHash(key);
  bucket = hash % m_bucketCount;
  // Bucket and hash are already set at this point, because operator[] inserts with them even when
  // no table exists yet.
  if (m_table.empty()) return nullptr;
  for (Assoc* assoc = m_table[bucket]; assoc != nullptr; assoc = assoc->next)
    if (assoc->hash == hash && SameTagAddress(assoc->key, key)) return assoc;
  return nullptr;
}

CTagAddressMap::Assoc* CTagAddressMap::NewAssoc(const TagAddressKey& key) {
  if (m_free == nullptr) {
    m_blocks.push_back(std::make_unique<Assoc[]>(m_blockSize));
    Assoc* block = m_blocks.back().get();
    for (std::uint32_t i = 0; i < m_blockSize; ++i) {
      block[i].next = m_free;
      m_free = &block[i];
    }
  }
  Assoc* assoc = m_free;
  // The free list must advance before the reset below, which clears next.
  m_free = assoc->next;
  *assoc = Assoc{};
  assoc->key = key;
  ++m_count;
  return assoc;
}

std::int32_t& CTagAddressMap::operator[](const TagAddressKey& key) {
  std::uint32_t bucket = 0;
  std::uint32_t hash = 0;
  if (Assoc* found = GetAssocAt(key, bucket, hash)) return found->value;
  if (m_table.empty()) m_table.assign(m_bucketCount, nullptr);
  Assoc* assoc = NewAssoc(key);
  assoc->hash = hash;
  assoc->next = m_table[bucket];
  m_table[bucket] = assoc;
  return assoc->value;
}

bool CTagAddressMap::Lookup(const TagAddressKey& key, std::int32_t& value) const {
  std::uint32_t bucket = 0;
  std::uint32_t hash = 0;
  const Assoc* found = GetAssocAt(key, bucket, hash);
  if (found == nullptr) return false;
  value = found->value;
  return true;
}

bool CTagAddressMap::RemoveKey(const TagAddressKey& key) {
  if (m_table.empty()) return false;
  const std::uint32_t hash = TagAddressHash(key);
  // Walking the address of each link lets the head of a chain and a later association be unlinked
  // the same way.
  for (Assoc** link = &m_table[hash % m_bucketCount]; *link != nullptr; link = &(*link)->next) {
    Assoc* assoc = *link;
    if (assoc->hash != hash || !SameTagAddress(assoc->key, key)) continue;
    *link = assoc->next;
    assoc->next = m_free;
    m_free = assoc;
    // This frees the block that holds assoc and drops the free list with it, so references from
    // operator[] end here too.
    if (--m_count == 0) RemoveAll();
    return true;
  }
  return false;
}

void CTagAddressMap::RemoveAll() {
  m_table.clear();
  m_table.shrink_to_fit();
  m_blocks.clear();
  m_free = nullptr;
  m_count = 0;
}

}  // namespace zorvik
