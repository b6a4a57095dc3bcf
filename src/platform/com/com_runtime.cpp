/*
 * Keeps a process-wide table of class objects and creates instances through it. Registering stores
 * a factory with its context bits and its apartment under a cookie; CoGetClassObject finds it by
 * class and context, queries it inside that apartment and marshals the answer to the caller's.
 * Both CoCreateInstance functions go through that lookup and then call the factory. One mutex
 * guards the registrations, the cookie counter and the registry pointer, and factories are
 * released only after it is unlocked. The same functions are also published by name as a built-in
 * module.
 */
#include "platform/com/com_runtime.h"

#include <map>
#include <mutex>
#include <vector>

#include "platform/com/com_interface.h"
#include "platform/com/guid_functions.h"
#include "platform/com/task_memory.h"
#include "platform/win/clock.h"
#include "platform/win/module_loader.h"
#include "platform/win/registry.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {

namespace {
// Each registration owns one reference on its factory, taken in CoRegisterClassObject and given
// back by whichever revoke removes the entry. The map is ordered by cookie, so a search meets
// older registrations first.
struct ClassTable {
  struct Registration {
    CLSID clsid;
    IUnknown* factory;
    std::uint32_t context;
    std::shared_ptr<Apartment> apartment;  // where the class object lives
  };
  std::mutex lock;
  std::map<std::uint32_t, Registration> registrations;
  std::uint32_t next = 1;
  RegistryStore* registry = nullptr;
};

// A function-local static is built at first use, and the language makes that first use
// thread-safe, so no start-up order has to be kept.
ClassTable& Classes() {
  static ClassTable table;
  return table;
}

std::u16string GuidText(const GUID& guid) {
  // 32 hex digits, 4 hyphens and 2 braces make 38 characters; the terminator makes 39. One less
  // and StringFromGUID2 writes no text.
  char16_t text[39];
  StringFromGUID2(guid, text, 39);
  return text;
}

template <typename Function>
void* Entry(Function* function) {
  return reinterpret_cast<void*>(function);
}
}  // namespace

HRESULT CoInitializeEx(void* /*reserved*/, std::uint32_t concurrencyModel) {
  return Apartment::Enter(concurrencyModel);
}

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, kCoinitApartmentThreaded); }

void CoUninitialize() { Apartment::Leave(); }

HRESULT CoInitializeSecurity(SecurityDescriptor*, std::int32_t, AuthenticationService*, void*, std::uint32_t,
                             std::uint32_t, void*, std::uint32_t, void*) {
  return kSOk;
}

HRESULT CoFileTimeNow(FileTime* now) {
  if (now == nullptr) return kEPointer;
  // The conversion can come back empty, for a time it cannot express; the caller then gets E_FAIL
  // and `*now` is left as it was.
  const auto fileTime = TimePointToFileTime(WallTime());
  if (!fileTime) return kEFail;
  *now = *fileTime;
  return kSOk;
}

HRESULT CoRegisterClassObject(const CLSID& clsid, IUnknown* factory, std::uint32_t classContext,
                              std::uint32_t /*flags*/, std::uint32_t* registration) {
  if (factory == nullptr || registration == nullptr) return kEPointer;
  ClassTable& table = Classes();
  // The reference is taken before the entry becomes visible, so another thread that finds or
  // revokes the cookie at once still meets a live factory.
  factory->AddRef();
  std::lock_guard guard(table.lock);
  *registration = table.next++;
  // A class may be registered twice: each call gets its own cookie and entry, and lookups use the
  // older one until it is revoked.
  table.registrations[*registration] = {clsid, factory, classContext, Apartment::Current()};
  return kSOk;
}

HRESULT CoRevokeClassObject(std::uint32_t registration) {
  ClassTable& table = Classes();
  IUnknown* factory = nullptr;
  {
    std::lock_guard guard(table.lock);
    const auto found = table.registrations.find(registration);
    if (found == table.registrations.end()) return kEInvalidArg;
    factory = found->second.factory;
    table.registrations.erase(found);
  }
  // Released outside the lock because this may be the last reference: a factory's destructor that
  // called back into this table would deadlock on the non-recursive mutex.
  factory->Release();
  return kSOk;
}

HRESULT CoGetClassObject(const CLSID& clsid, std::uint32_t classContext, ServerInfo* server, const IID& iid,
                         void** object) {
  if (object == nullptr) return kEPointer;
  *object = nullptr;
  // Only a request with the remote bit and a non-empty computer name is refused here. Without a
  // name, the remote bit is simply matched against the registrations like any other context bit.
  if ((classContext & kClsctxRemoteServer) != 0 && server != nullptr && server->name != nullptr &&
      server->name[0] != u'\0') {
    LogLine(LogLevel::Error, FormatWide(u"COM: class %s on computer \"%s\": there are no remote servers on this system",
                                        GuidText(clsid), std::u16string_view(server->name)));
    return kRegdbEClassNotReg;
  }
  IUnknown* factory = nullptr;
  std::shared_ptr<Apartment> home;
  {
    ClassTable& table = Classes();
    std::lock_guard guard(table.lock);
    for (const auto& [cookie, registration] : table.registrations) {
      // One shared context bit is enough: a factory registered for local servers only is found by
      // a caller that passes a mask of several kinds.
      if (registration.clsid == clsid && (registration.context & classContext) != 0) {
        factory = registration.factory;
        // Taken under the lock, so a revoke on another thread cannot drop the last reference
        // between the search and the use below. Copying the apartment pointer keeps that object
        // alive in the same way.
        factory->AddRef();
        home = registration.apartment;
        break;
      }
    }
  }
  if (factory == nullptr) {
    LogLine(LogLevel::Error, FormatWide(u"COM: class %s is not registered in this process", GuidText(clsid)));
    return kRegdbEClassNotReg;
  }
  // The class object is handed over as any interface that leaves its apartment.
  const std::shared_ptr<Apartment> caller = Apartment::Current();
  HRESULT result = home->Run([&] {
    IUnknown* asked = nullptr;
    const HRESULT answer = factory->QueryInterface(iid, reinterpret_cast<void**>(&asked));
    if (Failed(answer)) return answer;
    const HRESULT marshalled = MarshalInterface(iid, asked, home, caller, reinterpret_cast<IUnknown**>(object));
    // Drops the reference from QueryInterface whether or not marshalling worked; the caller's own
    // comes from MarshalInterface. On success the query's code is returned, not the marshaller's.
    asked->Release();
    return Failed(marshalled) ? marshalled : answer;
  });
  factory->Release();
  return result;
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, std::uint32_t classContext, const IID& iid,
                         void** object) {
  if (object == nullptr) return kEPointer;
  *object = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT result = CoGetClassObject(clsid, classContext, nullptr, kIidIClassFactory, reinterpret_cast<void**>(&factory));
  if (Failed(result)) return result;
  result = factory->CreateInstance(outer, iid, object);
  // The factory was needed only for this one call, so its reference goes back whether or not
  // creation worked.
  factory->Release();
  return result;
}

HRESULT CoCreateInstanceEx(const CLSID& clsid, IUnknown* outer, std::uint32_t classContext, ServerInfo* server,
                           std::uint32_t count, MultiQueryInterface* results) {
  if (count == 0 || results == nullptr) return kEInvalidArg;
  // Every slot is filled before anything can fail, so an early return leaves null objects and
  // E_NOINTERFACE, not the caller's old values. A slot with a null IID keeps this result too.
  for (std::uint32_t i = 0; i < count; ++i) {
    results[i].object = nullptr;
    results[i].result = kENoInterface;
  }
  IClassFactory* factory = nullptr;
  HRESULT result = CoGetClassObject(clsid, classContext, server, kIidIClassFactory, reinterpret_cast<void**>(&factory));
  if (Failed(result)) return result;
  IUnknown* made = nullptr;
  // The object is created once, as IUnknown, and all the requested interfaces are then queried
  // from that one instance.
  result = factory->CreateInstance(outer, kIidIUnknown, reinterpret_cast<void**>(&made));
  factory->Release();
  if (Failed(result)) return result;
  std::uint32_t answered = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (results[i].iid == nullptr) continue;
    results[i].result = made->QueryInterface(*results[i].iid, reinterpret_cast<void**>(&results[i].object));
    if (Succeeded(results[i].result)) ++answered;
  }
  // Drops the creation reference. Slots that succeeded hold their own; if none did, nothing here
  // keeps the object any longer.
  made->Release();
  if (answered == 0) return kENoInterface;
  // A slot with a null IID counts in `count` but is never answered. With 1 of 2 answered the
  // result is the partial code, which is a success code, so callers must check each slot.
  return answered == count ? kSOk : MakeHresult(0x00080012u);  // CO_S_NOTALLINTERFACES
}

void RevokeClassObjectsOf(const Apartment* apartment) {
  std::vector<IUnknown*> revoked;
  {
    ClassTable& table = Classes();
    std::lock_guard guard(table.lock);
    // The factories are only collected here and released after the lock is dropped, for the same
    // reason as in CoRevokeClassObject.
    std::erase_if(table.registrations, [&](const auto& entry) {
      if (entry.second.apartment.get() != apartment) return false;
      revoked.push_back(entry.second.factory);
      return true;
    });
  }
  for (IUnknown* factory : revoked) factory->Release();
}

void SetClassesRegistry(RegistryStore* registry) {
  ClassTable& table = Classes();
  // Lookups read the store under this lock, so once this returns no lookup is still using the
  // previous one. The table does not own the store: its owner must set null or another store
  // before destroying it.
  std::lock_guard guard(table.lock);
  table.registry = registry;
}

HRESULT CLSIDFromProgID(const char16_t* progId, CLSID* clsid) {
  if (progId == nullptr || clsid == nullptr) return kEPointer;
  std::optional<std::u16string> text;
  {
    ClassTable& table = Classes();
    std::lock_guard guard(table.lock);
    if (table.registry != nullptr) {
      text = table.registry->GetString(u"HKEY_CLASSES_ROOT\\" + std::u16string(progId) + u"\\CLSID", u"");
    }
  }
  // No store set and no such key end the same way. Text that was found is a local copy, so it is
  // parsed without the lock.
  if (!text) return kCoEClassString;
  return CLSIDFromString(text->c_str(), clsid);
}

void RegisterOle32Module() {
  using CoInitializeExFunction = HRESULT(void*, std::uint32_t);
  using CoInitializeFunction = HRESULT(void*);
  using CoTaskMemAllocFunction = void*(std::size_t);
  using CoTaskMemReallocFunction = void*(void*, std::size_t);
  using CoCreateInstanceFunction = HRESULT(const CLSID&, IUnknown*, std::uint32_t, const IID&, void**);
  using CLSIDFromProgIDFunction = HRESULT(const char16_t*, CLSID*);
  // The table holds untyped addresses, so nothing checks a signature after this point: name and
  // function must agree here. Naming the type in Entry<...> makes the compiler accept exactly that
  // signature.
  RegisterBuiltinModule(u"ole32.dll",
                        {
                            {"CoInitialize", Entry<CoInitializeFunction>(&CoInitialize)},
                            {"CoInitializeEx", Entry<CoInitializeExFunction>(&CoInitializeEx)},
                            {"CoUninitialize", Entry(&CoUninitialize)},
                            {"CoGetMalloc", Entry(&CoGetMalloc)},
                            {"CoFileTimeNow", Entry(&CoFileTimeNow)},
                            {"CoRegisterClassObject", Entry(&CoRegisterClassObject)},
                            {"CoRevokeClassObject", Entry(&CoRevokeClassObject)},
                            {"CoCreateInstance", Entry<CoCreateInstanceFunction>(&CoCreateInstance)},
                            {"CoInitializeSecurity", Entry(&CoInitializeSecurity)},
                            {"CoCreateInstanceEx", Entry(&CoCreateInstanceEx)},
                            {"CoGetClassObject", Entry(&CoGetClassObject)},
                            {"CoTaskMemFree", Entry(&CoTaskMemFree)},
                            {"CoTaskMemAlloc", Entry<CoTaskMemAllocFunction>(&CoTaskMemAlloc)},
                            {"CoTaskMemRealloc", Entry<CoTaskMemReallocFunction>(&CoTaskMemRealloc)},
                            {"CLSIDFromProgID", Entry<CLSIDFromProgIDFunction>(&CLSIDFromProgID)},
                            {"IsEqualGUID", Entry(&IsEqualGUID)},
                            {"StringFromGUID2", Entry(&StringFromGUID2)},
                            {"CoCreateGuid", Entry(&CoCreateGuid)},
                        });
}

}  // namespace zorvik
