/*
 * Links nodes behind a dummy and recycles them through a free list that is refilled a block at a
 * time. Insertions take their node from NewNode and removals give it back to FreeNode, which
 * together keep the count. Because the dummy stays in front, m_head is set once and real entries
 * always have a predecessor. Blocks are released only by the destructor, and what the stored
 * pointers point to is never freed here.
 */
#include "util/sentinel_ptr_list.h"

#include <algorithm>

namespace zorvik {

CSentinelPtrList::CSentinelPtrList(int32_t nodeBlockSize)
    : m_nodeBlockSize(std::max<int32_t>(nodeBlockSize, 1)) {}

CSentinelPtrList::~CSentinelPtrList() {
  while (m_nodeBlocks != nullptr) {
    Node* block = m_nodeBlocks;
    m_nodeBlocks = block->m_next;
    delete[] block;
  }
}

CSentinelPtrList::Node* CSentinelPtrList::NewNode(Node* prev, Node* next, void* data) {
  if (m_freeNodes == nullptr) {
    // Allocated before any field changes, so a throw here leaves this call without effect. With a
    // block size of 10 this makes 11 nodes, index 0 being the chain link.
    Node* block = new Node[static_cast<size_t>(m_nodeBlockSize) + 1];
    block->m_next = m_nodeBlocks;
    m_nodeBlocks = block;
    // Runs backwards so that block[1] is handed out first.
    for (int32_t i = m_nodeBlockSize; i >= 1; --i) {
      block[i].m_next = m_freeNodes;
      m_freeNodes = &block[i];
    }
  }
  Node* node = m_freeNodes;
  m_freeNodes = node->m_next;
  node->m_prev = prev;
  node->m_next = next;
  node->m_data = data;
  ++m_count;
  return node;
}

void CSentinelPtrList::FreeNode(Node* node) {
  node->m_data = nullptr;
  node->m_prev = nullptr;
  node->m_next = m_freeNodes;
  m_freeNodes = node;
  --m_count;
}

void CSentinelPtrList::EnsureDummy() {
  // The dummy is counted and never freed, so zero means that nothing was ever added.
  if (m_count == 0) {
    m_head = m_tail = NewNode(nullptr, nullptr, nullptr);
  }
}

CSentinelPtrList::Node* CSentinelPtrList::AddHead(void* p) {
  EnsureDummy();
  Node* dummy = m_head;
  Node* node = NewNode(dummy, dummy->m_next, p);
  // Without a successor the dummy was alone, and the new node is also the tail.
  if (dummy->m_next != nullptr) {
    dummy->m_next->m_prev = node;
  } else {
    m_tail = node;
  }
  dummy->m_next = node;
  return node;
}

CSentinelPtrList::Node* CSentinelPtrList::AddTail(void* p) {
  EnsureDummy();
  Node* node = NewNode(m_tail, nullptr, p);
  m_tail->m_next = node;
  m_tail = node;
  return node;
}

CSentinelPtrList::Node* CSentinelPtrList::InsertBefore(Node* node, void* p) {
  return InsertAfter(node->m_prev, p);
}

CSentinelPtrList::Node* CSentinelPtrList::InsertAfter(Node* node, void* p) {
  Node* inserted = NewNode(node, node->m_next, p);
  if (node->m_next != nullptr) {
    node->m_next->m_prev = inserted;
  } else {
    m_tail = inserted;
  }
  node->m_next = inserted;
  return inserted;
}

void CSentinelPtrList::TrimToHead() {
  // On a never-used list both ends are null and the loop does not run.
  while (m_tail != m_head) {
    Node* node = m_tail;
    m_tail = node->m_prev;
    m_tail->m_next = nullptr;
    FreeNode(node);
  }
}

void CSentinelPtrList::RemoveAt(Node* node) {
  if (node == nullptr || node == m_head) {
    return;  // the dummy stays for the life of the list
  }
  node->m_prev->m_next = node->m_next;
  if (node->m_next != nullptr) {
    node->m_next->m_prev = node->m_prev;
  } else {
    m_tail = node->m_prev;
  }
  FreeNode(node);
}

void* CSentinelPtrList::RemoveFirst() {
  Node* first = GetFirst();
  if (first == nullptr) {
    return nullptr;
  }
  // Read before RemoveAt, because FreeNode clears the node's data.
  void* data = first->m_data;
  RemoveAt(first);
  return data;
}

}  // namespace zorvik
