#include "drivers/drv_entry_points.h"

#include <mutex>

#include "platform/win/corcomm_module.h"
#include "platform/win/module_loader.h"

namespace zorvik {
namespace {
void DefaultResetGroup(const char16_t*, const char16_t*) {}
// Without the driver's own answer, each group counts as connected.
std::int32_t DefaultIsGroupConnected(const char16_t*, const char16_t*) { return 1; }
}  // namespace

namespace drv_defaults {
std::int32_t GetType(const char16_t*, const char16_t*) { return kDrvTypeInteger; }
void OnIdle() {}
std::intptr_t ExecuteMessage(std::uint32_t, std::uintptr_t, std::intptr_t) { return 0; }
// Fails through the status word alone: the values stay untouched and the return is 0. A null
// status is tolerated.
std::int32_t UnsolicitedRead(std::intptr_t, const char16_t*, const char16_t*, const char16_t* const*, CDrvValue*,
                             const char16_t* const*, std::int32_t, std::int32_t* status) {
  if (status) *status = -1;
  return 0;
}
std::int32_t UnsolicitedWrite(std::intptr_t, const char16_t*, const char16_t*, const char16_t* const*, CDrvValue*,
                              std::int32_t, std::int32_t* status) {
  if (status) *status = -1;
  return 0;
}
}  // namespace drv_defaults

// Starts from a blank table, so a second Bind keeps no pointer or flag from the previous module.
void DrvEntryPoints::Bind(const LoadedModule& module) {
  *this = DrvEntryPoints{};
#define ZORVIK_BIND(type, name) name = reinterpret_cast<type*>(module.FindEntry(#name));
  ZORVIK_DRV_ENTRY_POINTS(ZORVIK_BIND)
#undef ZORVIK_BIND

  // A default stands in only when every form of its family is missing, so an "A"-only
  // driver keeps its own form.
  ownGetType = QDrvGetType || QDrvGetTypeA;
  // With only QDrvGetTypeA exported, this slot stays null although ownGetType is true.
  if (!ownGetType) QDrvGetType = &drv_defaults::GetType;
  ownOnIdle = QDrvOnIdle != nullptr;
  if (!ownOnIdle) QDrvOnIdle = &drv_defaults::OnIdle;
  ownExecuteMessage = QDrvExecuteMessage != nullptr;
  if (!ownExecuteMessage) QDrvExecuteMessage = &drv_defaults::ExecuteMessage;
  ownUnsolicitedRead = QDrvProcessUnsolicitedReadMessage || QDrvProcessUnsolicitedReadMessageA ||
                       QDrvProcessUnsolicitedReadMessageExt || QDrvProcessUnsolicitedReadMessageExtA;
  // One form is enough to cover the family; the other three slots stay null.
  if (!ownUnsolicitedRead) QDrvProcessUnsolicitedReadMessageExt = &drv_defaults::UnsolicitedRead;
  ownUnsolicitedWrite = QDrvProcessUnsolicitedWriteMessage || QDrvProcessUnsolicitedWriteMessageA ||
                        QDrvProcessUnsolicitedWriteMessageExt || QDrvProcessUnsolicitedWriteMessageExtA;
  if (!ownUnsolicitedWrite) QDrvProcessUnsolicitedWriteMessageExt = &drv_defaults::UnsolicitedWrite;
  ownResetGroup = QDrvResetGroup || QDrvResetGroupA;
  if (!ownResetGroup) QDrvResetGroup = &DefaultResetGroup;
  ownIsGroupConnected = QDrvIsGroupConnected || QDrvIsGroupConnectedA;
  if (!ownIsGroupConnected) QDrvIsGroupConnected = &DefaultIsGroupConnected;
}

// A built-in default is reported under the name of the slot it fills. If two names share an
// address, the earlier in the list wins.
const char* DrvEntryPoints::NameOf(const void* entry) const {
#define ZORVIK_NAME_OF(type, name) \
  if (entry != nullptr && reinterpret_cast<const void*>(name) == entry) return #name;
  ZORVIK_DRV_ENTRY_POINTS(ZORVIK_NAME_OF)
#undef ZORVIK_NAME_OF
  return nullptr;
}

int DrvEntryPoints::MissingFamilyCode() const {
  if (!HasOpen()) return 5;
  if (!QDrvClose) return 6;
  if (!HasReadStart()) return 7;
  if (!HasReadFinish()) return 8;
  // A driver with no write-group start passes here even without the finish.
  if (HasWriteGroupStart() && !QDrvWriteGroupFinish) return 9;
  if (!HasWriteItemStart()) return 10;
  if (!QDrvWriteItemFinish) return 11;
  return 0;
}

std::unique_ptr<LoadedModule> LoadModemLibrary(DrvModemEntries& entries, const DrvConnectionBlock& settings) {
  static std::once_flag registered;
  std::call_once(registered, [] { RegisterCorcommModule(); });
  // Cleared before loading, so a failed load leaves no stale pointers.
  entries = DrvModemEntries{};
  std::unique_ptr<LoadedModule> module = LoadModule(u"Corcomm.dll");
  if (!module) return module;
  entries.SCDialOut = reinterpret_cast<SCLineFn*>(module->FindEntry("SCDialOut"));
  entries.SCHangUp = reinterpret_cast<SCLineFn*>(module->FindEntry("SCHangUp"));
  entries.SCReconnect = reinterpret_cast<SCLineFn*>(module->FindEntry("SCReconnect"));
  entries.SCSetConnInfo = reinterpret_cast<SCSetConnInfoFn*>(module->FindEntry("SCSetConnInfo"));
  entries.SCCleanUp = reinterpret_cast<SCCleanUpFn*>(module->FindEntry("SCCleanUp"));
  if (entries.SCSetConnInfo) entries.SCSetConnInfo(0, &settings);
  return module;
}

}  // namespace zorvik
