/*
 * Carries interface pointers between apartments. Static initialisers fill a locked table of proxy
 * factories by IID; MarshalInterface then passes on the object, unwraps a returning proxy or
 * exports the object and builds a proxy. MarshalFrame applies this to a call's parameters in both
 * directions.
 */
#include "platform/com/com_interface.h"

#include <map>
#include <mutex>

#include "platform/com/guid_functions.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {

struct FactoryTable {
  std::mutex lock;
  std::map<std::tuple<std::uint32_t, std::uint16_t, std::uint16_t, std::uint64_t>, ProxyFactory> factories;
};

// Built on first use, because registrations run during static initialisation of other source
// files.
FactoryTable& Factories() {
  static FactoryTable table;
  return table;
}

auto Key(const IID& iid) {
  std::uint64_t tail = 0;
  // Packs the eight bytes with the first highest: 1, 2, ... 8 becomes 0x0102030405060708.
  for (const std::uint8_t byte : iid.Data4) tail = tail << 8 | byte;
  return std::make_tuple(iid.Data1, iid.Data2, iid.Data3, tail);
}

ProxyFactory FindFactory(const IID& iid) {
  FactoryTable& table = Factories();
  std::lock_guard guard(table.lock);
  const auto found = table.factories.find(Key(iid));
  return found == table.factories.end() ? nullptr : found->second;
}

// Null for an object that is not a proxy. The result carries no reference and lives only as long
// as the proxy.
const ProxyCore* CoreOf(IUnknown* object) {
  void* core = nullptr;
  if (Failed(object->QueryInterface(kIidProxyCore, &core))) return nullptr;
  return static_cast<const ProxyCore*>(core);
}

}  // namespace

bool RegisterProxyFactory(const IID& iid, ProxyFactory factory) {
  FactoryTable& table = Factories();
  std::lock_guard guard(table.lock);
  // The first factory registered for an IID stays; a repeat changes nothing.
  table.factories.emplace(Key(iid), factory);
  return true;
}

HRESULT MarshalInterface(const IID& iid, IUnknown* object, const std::shared_ptr<Apartment>& from,
                         const std::shared_ptr<Apartment>& to, IUnknown** out) {
  *out = nullptr;
  if (object == nullptr) return kSOk;
  if (from == to) {
    object->AddRef();
    *out = object;
    return kSOk;
  }
  // A proxy for another interface, or whose home is a third apartment, falls through and is itself
  // exported.
  if (const ProxyCore* core = CoreOf(object); core != nullptr && core->home == to && core->iid == iid) {
    core->object->AddRef();
    *out = core->object;
    return kSOk;
  }
  const ProxyFactory factory = FindFactory(iid);
  if (factory == nullptr) {
    char16_t text[39];
    StringFromGUID2(iid, text, 39);
    LogLine(LogLevel::Error, FormatWide(u"COM: interface %s has no proxy and cannot leave its apartment",
                                        std::u16string_view(text)));
    return kENoInterface;
  }
  object->AddRef();
  const std::uint64_t exportId = from->Export(object);
  // Export has already released the reference added above.
  if (exportId == 0) return kRpcEDisconnected;
  *out = factory(from, exportId, object);
  return kSOk;
}

IUnknown* MarshalFrame::WrapIn(const IID& iid, IUnknown* object) {
  IUnknown* wrapped = nullptr;
  if (Failed(MarshalInterface(iid, object, m_caller, m_home, &wrapped))) return nullptr;
  // The frame releases this when it is destroyed, after the call.
  if (wrapped != nullptr) m_wrappedIn.push_back(wrapped);
  return wrapped;
}

void MarshalFrame::WrapOut(const IID& iid, IUnknown** object) {
  if (*object == nullptr) return;
  IUnknown* wrapped = nullptr;
  // Wrapped before the original reference is released, since that may be the last one. On failure
  // the caller gets null.
  const HRESULT result = MarshalInterface(iid, *object, m_home, m_caller, &wrapped);
  (*object)->Release();
  *object = wrapped;
  if (Failed(result) && Succeeded(m_failure)) m_failure = result;
}

ZORVIK_COM_PROXY(IClassFactory, ZORVIK_ICLASSFACTORY_METHODS)

}  // namespace zorvik
