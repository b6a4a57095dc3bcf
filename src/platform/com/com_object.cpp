#include "platform/com/com_object.h"

namespace zorvik {

std::uint32_t ComObject::ReleaseObject() {
  // The hook runs while this reference still keeps the object alive: after the decrement
  // another thread's release may delete it. Objects with a hook live in one apartment, where
  // releases come one at a time, so the count it is given is the one that will be left.
  const std::uint32_t before = m_references.load();
  if (before > 1) OnReleased(before - 1);
  const std::uint32_t left = --m_references;
  if (left == 0) delete this;
  return left;
}

void ComObject::AddInterface(const IID& iid, IUnknown* part) { m_entries.push_back({iid, part, nullptr}); }

HRESULT ComObject::QueryObject(const IID& iid, void** object) {
  if (object == nullptr) return kEPointer;
  *object = nullptr;
  for (std::size_t i = 0; i < m_entries.size(); ++i) {
    const Entry& entry = m_entries[i];
    if (entry.iid != iid && !(i == 0 && iid == kIidIUnknown)) continue;
    IUnknown* part = entry.part;
    if (entry.makeTearOff) {
      std::lock_guard guard(m_tearOffLock);
      for (const auto& [index, made] : m_tearOffs) {
        if (index == i) part = made->Part();
      }
      if (part == nullptr) {
        m_tearOffs.emplace_back(i, entry.makeTearOff());
        part = m_tearOffs.back().second->Part();
      }
    }
    AddRefObject();
    *object = part;
    return kSOk;
  }
  return kENoInterface;
}

HRESULT ComObject::Hand(ComObject* object, const IID& iid, void** out) {
  object->AddRefObject();
  const HRESULT result = object->QueryObject(iid, out);
  object->ReleaseObject();
  return result;
}

}  // namespace zorvik
