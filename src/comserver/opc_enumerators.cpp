/*
 * Hands a client the strings and item records of an enumeration as task-memory copies that the
 * client must free. The item enumerator works on its own vector and one position: Next and Skip
 * move it forward, Reset rewinds it, and Clone starts a second enumerator from the same place. A
 * failed Next frees what it had built and leaves the position alone, so the same call can be
 * repeated.
 */
#include "comserver/opc_enumerators.h"

#include <algorithm>

#include "comserver/opc_error_text.h"

namespace zorvik {

char16_t* EnumStringTraits::HandOut(const std::u16string& element) {
  return DuplicateWideString(element.c_str(), TaskAllocator());
}

void EnumStringTraits::Free(char16_t* out) { TaskAllocator()->Free(out); }

HRESULT COPCEnumItemAttributes::QueryInterface(const IID& iid, void** object) {
  if (object == nullptr) return kEInvalidArg;
  *object = nullptr;
  if (iid != kIidIUnknown && iid != InterfaceId<IEnumOPCItemAttributes>::value) return kENoInterface;
  AddRef();
  *object = static_cast<IEnumOPCItemAttributes*>(this);
  return kSOk;
}

std::uint32_t COPCEnumItemAttributes::AddRef() {
  if (m_owner != nullptr) m_owner->AddRef();
  return ++m_references;
}

std::uint32_t COPCEnumItemAttributes::Release() {
  // The owner is read into a local because the delete ends the life of m_owner. It is released
  // last, so it still exists while the enumerator is destroyed.
  IUnknown* const owner = m_owner;
  const std::uint32_t left = --m_references;
  if (left == 0) delete this;
  if (owner != nullptr) owner->Release();
  return left;
}

HRESULT COPCEnumItemAttributes::Next(std::uint32_t count, OPCITEMATTRIBUTES** records, std::uint32_t* fetched) {
  if (records == nullptr) return kEInvalidArg;
  if (fetched == nullptr && count != 1) return kEPointer;
  *records = nullptr;
  if (fetched != nullptr) *fetched = 0;
  // With 5 items and the position at 3, a request for 4 gives 2 records, moves the position to 5
  // and returns S_FALSE. A request for 0 returns S_OK with a null array.
  const std::size_t given = std::min<std::size_t>(count, m_items.size() - m_position);
  if (given > 0) {
    OPCITEMATTRIBUTES* made = TaskMemoryArray<OPCITEMATTRIBUTES>(given);
    if (made == nullptr) return kEOutOfMemory;
    for (std::size_t i = 0; i < given; ++i) {
      const ItemAttributes& item = m_items[m_position + i];
      OPCITEMATTRIBUTES& record = made[i];
      record.szAccessPath = DuplicateWideString(item.accessPath.c_str(), TaskAllocator());
      record.szItemID = DuplicateWideString(item.itemId.c_str(), TaskAllocator());
      if (record.szAccessPath == nullptr || record.szItemID == nullptr) {
        // Includes record i, where one of the two texts may have been allocated; the other is
        // null, which Free accepts.
        for (std::size_t j = 0; j <= i; ++j) {
          TaskAllocator()->Free(made[j].szAccessPath);
          TaskAllocator()->Free(made[j].szItemID);
        }
        TaskAllocator()->Free(made);
        return kEOutOfMemory;
      }
      record.bActive = item.active ? 1 : 0;
      record.hClient = item.clientHandle;
      record.hServer = item.serverHandle;
      record.dwAccessRights = OPC_READABLE | OPC_WRITEABLE;
      record.vtRequestedDataType = item.requestedType;
      record.vtCanonicalDataType = item.canonicalType;
    }
    *records = made;
    m_position += given;
  }
  if (fetched != nullptr) *fetched = static_cast<std::uint32_t>(given);
  return given == count ? kSOk : kSFalse;
}

HRESULT COPCEnumItemAttributes::Skip(std::uint32_t count) {
  // Comparing with the remainder avoids an overflowing sum. With 5 items at position 3, Skip(1)
  // moves to 4, while Skip(2) stays at 3.
  if (m_items.empty() || count >= m_items.size() - m_position) return kSFalse;
  m_position += count;
  return kSOk;
}

HRESULT COPCEnumItemAttributes::Reset() {
  m_position = 0;
  return kSOk;
}

HRESULT COPCEnumItemAttributes::Clone(IEnumOPCItemAttributes** copy) {
  if (copy == nullptr) return kEInvalidArg;
  *copy = nullptr;
  // The copy starts with no references; the AddRef below gives it the caller's reference and adds
  // one to the shared owner.
  auto* made = new (std::nothrow) COPCEnumItemAttributes(m_owner, m_items, m_position);
  if (made == nullptr) return kEOutOfMemory;
  made->AddRef();
  *copy = made;
  return kSOk;
}

}  // namespace zorvik
