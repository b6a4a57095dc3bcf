/*
 * Fills a table of function pointers from the exports of a library that is loaded on first use.
 * Process holds the shared table together with its library and a mutex; the LoadOle32Functions
 * without parameters fills it under that mutex through the other one, which works on any table and
 * library. Ole32 hands the table out without taking the mutex, so the fill has to be finished
 * before other threads read it.
 */
#include "platform/com/ole32_functions.h"

#include <mutex>
#include <utility>

namespace zorvik {
namespace {

// The export, or the fallback already in the slot when the export is missing.
template <typename Function>
void Bind(Function*& slot, std::string_view name, Ole32Library& library) {
  // The address is cast to the slot's type unchecked, so `name` must be the export with exactly
  // that signature.
  if (void* address = library.Resolve(name)) slot = reinterpret_cast<Function*>(address);
}

struct ProcessTable {
  std::mutex lock;
  Ole32Functions table;
  Ole32Library library;
};

ProcessTable& Process() {
  // Built at the first call, so the fallbacks are in place even for a caller that runs during
  // static initialisation.
  static ProcessTable process;
  return process;
}

}  // namespace

Ole32Library::Ole32Library(Loader loader) : m_loader(std::move(loader)) {}

void* Ole32Library::Resolve(std::string_view entryName) {
  if (!m_loadAttempted) {
    // Set before the loader runs. A null m_module alone could not tell a failed load from one not
    // yet tried, and each lookup would load again.
    m_loadAttempted = true;
    m_module = m_loader(u"ole32.dll");
  }
  // A missing export keeps its slot's fallback: expected on this system, not a fault to report.
  return m_module ? m_module->FindEntry(entryName) : nullptr;
}

void LoadOle32Functions(Ole32Functions& table, Ole32Library& library) {
  if (table.loaded == 1) return;
  // Filled apart and copied at the end, so if a lookup throws, the caller's table keeps its old
  // slots and its loaded flag stays 0.
  Ole32Functions filled;  // every slot starts at its fallback
  Bind(filled.CoInitialize, "CoInitialize", library);
  Bind(filled.CoInitializeEx, "CoInitializeEx", library);
  Bind(filled.CoGetMalloc, "CoGetMalloc", library);
  Bind(filled.CoFileTimeNow, "CoFileTimeNow", library);
  Bind(filled.CoRegisterClassObject, "CoRegisterClassObject", library);
  Bind(filled.CoRevokeClassObject, "CoRevokeClassObject", library);
  Bind(filled.CoCreateInstance, "CoCreateInstance", library);
  Bind(filled.CoInitializeSecurity, "CoInitializeSecurity", library);
  Bind(filled.CoCreateInstanceEx, "CoCreateInstanceEx", library);
  Bind(filled.CoGetClassObject, "CoGetClassObject", library);
  Bind(filled.CoTaskMemFree, "CoTaskMemFree", library);
  Bind(filled.CoTaskMemAlloc, "CoTaskMemAlloc", library);
  Bind(filled.CoTaskMemRealloc, "CoTaskMemRealloc", library);
  Bind(filled.CLSIDFromProgID, "CLSIDFromProgID", library);
  Bind(filled.CoUninitialize, "CoUninitialize", library);
  Bind(filled.IsEqualGUID, "IsEqualGUID", library);
  Bind(filled.StringFromGUID2, "StringFromGUID2", library);
  Bind(filled.WdtpInterfacePointer_UserFree, "WdtpInterfacePointer_UserFree", library);
  Bind(filled.WdtpInterfacePointer_UserMarshal, "WdtpInterfacePointer_UserMarshal", library);
  Bind(filled.WdtpInterfacePointer_UserSize, "WdtpInterfacePointer_UserSize", library);
  Bind(filled.WdtpInterfacePointer_UserUnmarshal, "WdtpInterfacePointer_UserUnmarshal", library);
  Bind(filled.CoCreateGuid, "CoCreateGuid", library);
  filled.loaded = 1;
  table = filled;
}

const Ole32Functions& Ole32() { return Process().table; }

void LoadOle32Functions() {
  ProcessTable& process = Process();
  // A second caller waits here, then finds the flag set and returns.
  std::lock_guard guard(process.lock);
  LoadOle32Functions(process.table, process.library);
}

HRESULT CallStartupCoInitializeSecurity(const Ole32Functions& table) {
  // On a table without this export the slot holds ReturnFail, so the result is kEFail.
  return table.CoInitializeSecurity(nullptr, -1, nullptr, nullptr, kRpcAuthnLevelNone,
                                    kRpcImpLevelImpersonate, nullptr, kEoacNone, nullptr);
}

}  // namespace zorvik
