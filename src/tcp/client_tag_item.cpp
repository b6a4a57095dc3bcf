#include "tcp/client_tag_item.h"

#include "tcp/tag_address_map.h"
#include "util/wide_text.h"

namespace zorvik {

bool CompareTagSubscriptionKeys(const CClientTagItem& a, const CClientTagItem& b) {
  if (a.owner != b.owner || a.IsFullRefresh() != b.IsFullRefresh()) return false;
  if (a.key != b.key) return false;
  if ((a.name == nullptr) != (b.name == nullptr)) return false;
  return a.name == nullptr || a.name == b.name || EqualsNoCase(*a.name, *b.name);
}

void TagItemChain::PushBack(CClientTagItem* item) {
  item->next = nullptr;
  item->prev = m_tail;
  (m_tail != nullptr ? m_tail->next : m_head) = item;
  m_tail = item;
  item->chain = this;
  ++m_count;
}

CClientTagItem* TagItemChain::PopFront() {
  CClientTagItem* item = m_head;
  if (item != nullptr) Remove(item);
  return item;
}

void TagItemChain::Remove(CClientTagItem* item) {
  (item->prev != nullptr ? item->prev->next : m_head) = item->next;
  (item->next != nullptr ? item->next->prev : m_tail) = item->prev;
  item->prev = item->next = nullptr;
  item->chain = nullptr;
  --m_count;
}

void TagItemChain::SpliceFront(TagItemChain& from) {
  if (from.m_head == nullptr) return;
  for (CClientTagItem* item = from.m_head; item != nullptr; item = item->next) item->chain = this;
  from.m_tail->next = m_head;
  (m_head != nullptr ? m_head->prev : m_tail) = from.m_tail;
  m_head = from.m_head;
  m_count += from.m_count;
  from.m_head = from.m_tail = nullptr;
  from.m_count = 0;
}

void TagItemChain::TakeAll(TagItemChain& from) {
  m_head = from.m_head;
  m_tail = from.m_tail;
  m_count = from.m_count;
  from.m_head = from.m_tail = nullptr;
  from.m_count = 0;
}

namespace {

// The element's address hash with the owner mixed in: every client subscribes the same tags,
// so the address alone would chain the changes of all clients in one bucket.
std::uint32_t ChangeHash(const CClientTagItem& item) {
  const auto owner = reinterpret_cast<std::uintptr_t>(item.owner);
  const auto mixed = static_cast<std::uint32_t>((owner >> 4) ^ (owner >> 32));
  return TagAddressHash(item.key) + mixed * 0x9E3779B1u;
}

}  // namespace

TagChangeMap::TagChangeMap(std::uint32_t buckets) : m_table(buckets == 0 ? 1 : buckets, nullptr) {}

CClientTagItem* TagChangeMap::Find(const CClientTagItem& item) const {
  const std::uint32_t hash = ChangeHash(item);
  for (CClientTagItem* at = m_table[hash % m_table.size()]; at != nullptr; at = at->hashNext)
    if (at->hash == hash && CompareTagSubscriptionKeys(*at, item)) return at;
  return nullptr;
}

void TagChangeMap::Insert(CClientTagItem* item) {
  if (m_count >= 2 * m_table.size()) Grow();
  item->hash = ChangeHash(*item);
  Link(item, m_table[item->hash % m_table.size()]);
  item->mapped = true;
  ++m_count;
}

void TagChangeMap::Link(CClientTagItem* item, CClientTagItem*& bucket) {
  item->hashNext = bucket;
  if (bucket != nullptr) bucket->hashLink = &item->hashNext;
  bucket = item;
  item->hashLink = &bucket;
}

void TagChangeMap::Remove(CClientTagItem* item) {
  if (!item->mapped) return;
  *item->hashLink = item->hashNext;
  if (item->hashNext != nullptr) item->hashNext->hashLink = item->hashLink;
  item->hashNext = nullptr;
  item->hashLink = nullptr;
  item->mapped = false;
  --m_count;
}

void TagChangeMap::Grow() {
  std::vector<CClientTagItem*> table(m_table.size() * 2 + 1, nullptr);
  for (CClientTagItem* head : m_table) {
    while (head != nullptr) {
      CClientTagItem* next = head->hashNext;
      Link(head, table[head->hash % table.size()]);
      head = next;
    }
  }
  m_table = std::move(table);
}

}  // namespace zorvik
