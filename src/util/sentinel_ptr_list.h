// A doubly linked list of untyped pointers whose first node is a permanent dummy holding null.
// Pools keep their free and block lists in it and other code uses it as a plain queue
// (AddTail, then RemoveFirst). Nodes come from blocks and are reused, so a list in steady use
// makes no heap call. It is not locked: its users lock around it.
#pragma once

#include <cstdint>

namespace zorvik {

class CSentinelPtrList {
 public:
  class Node {
   public:
    Node* Next() const { return m_next; }
    // The node before; the dummy for the first real entry.
    Node* Prev() const { return m_prev; }
    void* Data() const { return m_data; }

   private:
    friend class CSentinelPtrList;
    Node* m_next = nullptr;
    Node* m_prev = nullptr;
    void* m_data = nullptr;
  };

  static constexpr int32_t kDefaultNodeBlockSize = 10;

  // nodeBlockSize: nodes allocated at a time; values below 1 are taken as 1.
  explicit CSentinelPtrList(int32_t nodeBlockSize = kDefaultNodeBlockSize);
  ~CSentinelPtrList();
  CSentinelPtrList(const CSentinelPtrList&) = delete;
  CSentinelPtrList& operator=(const CSentinelPtrList&) = delete;

  // Both create the dummy first on a never-used list. AddHead inserts directly behind the
  // dummy. Throw std::bad_alloc when a node block cannot be allocated; the list is unchanged.
  Node* AddHead(void* p);
  Node* AddTail(void* p);
  // Next to a real entry of this list (never the dummy); same failure as AddHead.
  Node* InsertBefore(Node* node, void* p);
  Node* InsertAfter(Node* node, void* p);

  // Leaves only the dummy; the removed nodes are kept for reuse.
  void TrimToHead();

  // The first real entry (behind the dummy), or null when there is none.
  Node* GetFirst() const { return m_head != nullptr ? m_head->m_next : nullptr; }
  // The last real entry, or null when there is none.
  Node* GetLast() const { return m_tail != m_head ? m_tail : nullptr; }
  bool IsDummy(const Node* node) const { return node == m_head; }
  // Unlinks a real entry of this list (never the dummy) and keeps its node for reuse.
  void RemoveAt(Node* node);
  // Unlinks the first real entry and returns its pointer; null when the list is empty.
  void* RemoveFirst();

  // Number of nodes, the dummy included.
  int32_t GetCount() const { return m_count; }
  bool IsEmpty() const { return m_count <= 1; }
  int32_t GetNodeBlockSize() const { return m_nodeBlockSize; }

 private:
  Node* NewNode(Node* prev, Node* next, void* data);
  void FreeNode(Node* node);
  void EnsureDummy();

  Node* m_head = nullptr;
  Node* m_tail = nullptr;
  int32_t m_count = 0;
  Node* m_freeNodes = nullptr;
  // Each block is an array of nodeBlockSize + 1 nodes; the first one only links the chain.
  Node* m_nodeBlocks = nullptr;
  int32_t m_nodeBlockSize;
};

}  // namespace zorvik
