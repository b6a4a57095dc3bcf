// The enumerators that the OPC DA server hands out: over a copy of their elements made at
// creation, with a position. Each AddRef and Release of an enumerator is also passed to its
// owner (the server object or the group that made it), so the owner outlives it.
//
// Next(count, out, fetched): up to `count` elements from the position; S_OK when `count` came,
// else S_FALSE; `fetched` may be null only when one element is asked for (E_POINTER). Entries
// past those fetched are null. Skip(n): S_FALSE without moving when the position + n reaches
// or passes the end (no wrap for any n), else S_OK. Clone: the same elements and position.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/opc_da.h"
#include "platform/com/standard_interfaces.h"

namespace zorvik {

template <typename Interface, typename Element, typename Traits>
class COPCEnumerator final : public Interface {
 public:
  using Out = typename Traits::Out;

  // The enumerator starts with no reference; `owner` may be null.
  COPCEnumerator(IUnknown* owner, std::vector<Element> elements, std::size_t position = 0)
      : m_owner(owner), m_elements(std::move(elements)), m_position(position) {
    for (Element& element : m_elements) Traits::Hold(element);
  }
  ~COPCEnumerator() {
    for (Element& element : m_elements) Traits::Drop(element);
  }
  COPCEnumerator(const COPCEnumerator&) = delete;
  COPCEnumerator& operator=(const COPCEnumerator&) = delete;

  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (object == nullptr) return kEInvalidArg;
    *object = nullptr;
    if (iid != kIidIUnknown && iid != InterfaceId<Interface>::value) return kENoInterface;
    AddRef();
    *object = static_cast<Interface*>(this);
    return kSOk;
  }
  std::uint32_t AddRef() override {
    if (m_owner != nullptr) m_owner->AddRef();
    return ++m_references;
  }
  std::uint32_t Release() override {
    IUnknown* const owner = m_owner;
    const std::uint32_t left = --m_references;
    if (left == 0) delete this;
    if (owner != nullptr) owner->Release();
    return left;
  }

  HRESULT Next(std::uint32_t count, Out* out, std::uint32_t* fetched) override {
    if (out == nullptr) return kEInvalidArg;
    if (fetched == nullptr && count != 1) return kEPointer;
    for (std::uint32_t i = 0; i < count; ++i) out[i] = Out{};
    std::uint32_t given = 0;
    while (given < count && m_position < m_elements.size()) {
      Out handed = Traits::HandOut(m_elements[m_position]);
      if (handed == Out{}) {
        for (std::uint32_t i = 0; i < given; ++i) Traits::Free(out[i]);
        return kEOutOfMemory;
      }
      out[given++] = handed;
      ++m_position;
    }
    if (fetched != nullptr) *fetched = given;
    return given == count ? kSOk : kSFalse;
  }
  HRESULT Skip(std::uint32_t count) override {
    if (m_elements.empty() || count >= m_elements.size() - m_position) return kSFalse;
    m_position += count;
    return kSOk;
  }
  HRESULT Reset() override {
    m_position = 0;
    return kSOk;
  }
  HRESULT Clone(Interface** copy) override {
    if (copy == nullptr) return kEInvalidArg;
    *copy = nullptr;
    auto* made = new (std::nothrow) COPCEnumerator(m_owner, m_elements, m_position);
    if (made == nullptr) return kEOutOfMemory;
    made->AddRef();
    *copy = made;
    return kSOk;
  }

 private:
  IUnknown* const m_owner;
  std::atomic<std::uint32_t> m_references{0};
  std::vector<Element> m_elements;
  std::size_t m_position;
};

// Interface pointers, each held with one reference and handed out AddRef'd.
struct EnumUnknownTraits {
  using Out = IUnknown*;
  static void Hold(IUnknown* element) { element->AddRef(); }
  static void Drop(IUnknown* element) { element->Release(); }
  static Out HandOut(IUnknown* element) {
    element->AddRef();
    return element;
  }
  static void Free(Out out) { out->Release(); }
};

// Private copies of texts, handed out as copies in task memory.
struct EnumStringTraits {
  using Out = char16_t*;
  static void Hold(const std::u16string&) {}
  static void Drop(const std::u16string&) {}
  static Out HandOut(const std::u16string& element);
  static void Free(Out out);
};

using COPCEnumUnknown = COPCEnumerator<IEnumUnknown, IUnknown*, EnumUnknownTraits>;
using COPCEnumString = COPCEnumerator<IEnumString, std::u16string, EnumStringTraits>;

// What an item-attributes enumerator keeps of an item.
struct ItemAttributes {
  std::u16string accessPath;
  std::u16string itemId;
  bool active = false;
  OPCHANDLE clientHandle = 0;
  OPCHANDLE serverHandle = 0;
  VARTYPE requestedType = VT_EMPTY;
  VARTYPE canonicalType = VT_EMPTY;
};

// The items of a group. Next(count, array out, fetched) hands out one task-memory array of
// the records fetched (null when none), with their texts in task memory; access rights 3, no
// blob, no engineering units.
class COPCEnumItemAttributes final : public IEnumOPCItemAttributes {
 public:
  COPCEnumItemAttributes(IUnknown* owner, std::vector<ItemAttributes> items, std::size_t position = 0)
      : m_owner(owner), m_items(std::move(items)), m_position(position) {}
  COPCEnumItemAttributes(const COPCEnumItemAttributes&) = delete;
  COPCEnumItemAttributes& operator=(const COPCEnumItemAttributes&) = delete;

  HRESULT QueryInterface(const IID& iid, void** object) override;
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  HRESULT Next(std::uint32_t count, OPCITEMATTRIBUTES** records, std::uint32_t* fetched) override;
  HRESULT Skip(std::uint32_t count) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumOPCItemAttributes** copy) override;

 private:
  ~COPCEnumItemAttributes() = default;
  IUnknown* const m_owner;
  std::atomic<std::uint32_t> m_references{0};
  std::vector<ItemAttributes> m_items;
  std::size_t m_position;
};

// Gives `*out` the new enumerator through its own QueryInterface of `iid`; a refusal deletes it.
template <typename Enumerator>
HRESULT HandEnumerator(Enumerator* made, const IID& iid, void** out) {
  if (made == nullptr) return kEOutOfMemory;
  made->AddRef();
  const HRESULT result = made->QueryInterface(iid, out);
  made->Release();
  return result;
}

}  // namespace zorvik
