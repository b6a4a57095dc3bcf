// The QDrv* entry points of one loaded driver library, bound by exact name. A family that a
// driver leaves out entirely gets a built-in default where one exists; the `own*` flags tell
// a driver's own entry point from such a default.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "drivers/drv_interface.h"

namespace zorvik {

class LoadedModule;

// Every entry point: its type and name, in the order the host looks them up.
#define ZORVIK_DRV_ENTRY_POINTS(X) \
  X(QDrvLoadCommunicationParametersFn, QDrvLoadCommunicationParameters) \
  X(QDrvLoadCommunicationParametersAFn, QDrvLoadCommunicationParametersA) \
  X(QDrvGetDriverInfoFn, QDrvGetDriverInfo) \
  X(QDrvPortOpenFn, QDrvPortOpen) \
  X(QDrvPortOpenAFn, QDrvPortOpenA) \
  X(QDrvOpenFn, QDrvOpen) \
  X(QDrvOpenAFn, QDrvOpenA) \
  X(QDrvCloseFn, QDrvClose) \
  X(QDrvSetDriverTaskInterfaceFn, QDrvSetDriverTaskInterface) \
  X(QDrvSetAlarmEventInterfaceFn, QDrvSetAlarmEventInterface) \
  X(QDrvSetGroupHeadersFn, QDrvSetGroupHeaders) \
  X(QDrvSetGroupHeadersAFn, QDrvSetGroupHeadersA) \
  X(QDrvAddGroupFn, QDrvAddGroup) \
  X(QDrvAddGroupAFn, QDrvAddGroupA) \
  X(QDrvRemoveGroupFn, QDrvRemoveGroup) \
  X(QDrvRemoveAllGroupsFn, QDrvRemoveAllGroups) \
  X(QDrvReadGroupStartFn, QDrvReadGroupStart) \
  X(QDrvReadGroupStartAFn, QDrvReadGroupStartA) \
  X(QDrvReadGroupStartExFn, QDrvReadGroupStartEx) \
  X(QDrvReadGroupStartExAFn, QDrvReadGroupStartExA) \
  X(QDrvReadGroupStartEx2Fn, QDrvReadGroupStartEx2) \
  X(QDrvReadGroupFinishFn, QDrvReadGroupFinish) \
  X(QDrvReadGroupFinishFn, QDrvReadGroupFinishA) \
  X(QDrvReadGroupFinishExtFn, QDrvReadGroupFinishExt) \
  X(QDrvReadGroupFinishExtAFn, QDrvReadGroupFinishExtA) \
  X(QDrvWriteItemStartFn, QDrvWriteItemStart) \
  X(QDrvWriteItemStartAFn, QDrvWriteItemStartA) \
  X(QDrvWriteItemStartExtFn, QDrvWriteItemStartExt) \
  X(QDrvWriteItemStartExtAFn, QDrvWriteItemStartExtA) \
  X(QDrvWriteItemStartExt2Fn, QDrvWriteItemStartExt2) \
  X(QDrvWriteItemStartExt2AFn, QDrvWriteItemStartExt2A) \
  X(QDrvWriteItemFinishFn, QDrvWriteItemFinish) \
  X(QDrvWriteGroupStartFn, QDrvWriteGroupStart) \
  X(QDrvWriteGroupStartAFn, QDrvWriteGroupStartA) \
  X(QDrvWriteGroupStartExtFn, QDrvWriteGroupStartExt) \
  X(QDrvWriteGroupStartExtAFn, QDrvWriteGroupStartExtA) \
  X(QDrvWriteGroupStartExt2Fn, QDrvWriteGroupStartExt2) \
  X(QDrvWriteGroupStartExt2AFn, QDrvWriteGroupStartExt2A) \
  X(QDrvWriteGroupFinishFn, QDrvWriteGroupFinish) \
  X(QDrvGetTypeFn, QDrvGetType) \
  X(QDrvGetTypeAFn, QDrvGetTypeA) \
  X(QDrvGetHeaderAddressFn, QDrvGetHeaderAddress) \
  X(QDrvGetHeaderAddressAFn, QDrvGetHeaderAddressA) \
  X(QDrvCompareAddressFn, QDrvCompareAddress) \
  X(QDrvCompareAddressAFn, QDrvCompareAddressA) \
  X(QDrvOnIdleFn, QDrvOnIdle) \
  X(QDrvExecuteMessageFn, QDrvExecuteMessage) \
  X(QDrvProcessUnsolicitedReadMessageFn, QDrvProcessUnsolicitedReadMessage) \
  X(QDrvProcessUnsolicitedReadMessageAFn, QDrvProcessUnsolicitedReadMessageA) \
  X(QDrvProcessUnsolicitedReadMessageExtFn, QDrvProcessUnsolicitedReadMessageExt) \
  X(QDrvProcessUnsolicitedReadMessageExtAFn, QDrvProcessUnsolicitedReadMessageExtA) \
  X(QDrvProcessUnsolicitedWriteMessageFn, QDrvProcessUnsolicitedWriteMessage) \
  X(QDrvProcessUnsolicitedWriteMessageAFn, QDrvProcessUnsolicitedWriteMessageA) \
  X(QDrvProcessUnsolicitedWriteMessageExtFn, QDrvProcessUnsolicitedWriteMessageExt) \
  X(QDrvProcessUnsolicitedWriteMessageExtAFn, QDrvProcessUnsolicitedWriteMessageExtA) \
  X(QDrvResetGroupFn, QDrvResetGroup) \
  X(QDrvResetGroupAFn, QDrvResetGroupA) \
  X(QDrvIsGroupConnectedFn, QDrvIsGroupConnected) \
  X(QDrvIsGroupConnectedAFn, QDrvIsGroupConnectedA)

struct DrvEntryPoints {
#define ZORVIK_DRV_ENTRY_FIELD(type, name) type* name = nullptr;
  ZORVIK_DRV_ENTRY_POINTS(ZORVIK_DRV_ENTRY_FIELD)
#undef ZORVIK_DRV_ENTRY_FIELD

  // False where the built-in default stands in for the whole family.
  bool ownGetType = false;
  bool ownOnIdle = false;
  bool ownExecuteMessage = false;
  bool ownUnsolicitedRead = false;
  bool ownUnsolicitedWrite = false;
  bool ownResetGroup = false;
  bool ownIsGroupConnected = false;

  // Looks up every name in the module (a missing one stays null) and installs the defaults.
  void Bind(const LoadedModule& module);
  // The name of the bound entry point `entry`, null for none. Reads memory only: a fatal
  // signal's handler asks it.
  const char* NameOf(const void* entry) const;

  bool HasOpen() const { return QDrvPortOpen || QDrvPortOpenA || QDrvOpen || QDrvOpenA; }
  bool HasReadStart() const {
    return QDrvReadGroupStart || QDrvReadGroupStartA || QDrvReadGroupStartEx || QDrvReadGroupStartExA;
  }
  bool HasReadFinish() const {
    return QDrvReadGroupFinish || QDrvReadGroupFinishA || QDrvReadGroupFinishExt || QDrvReadGroupFinishExtA;
  }
  bool HasWriteItemStart() const {
    return QDrvWriteItemStart || QDrvWriteItemStartA || QDrvWriteItemStartExt || QDrvWriteItemStartExtA ||
           QDrvWriteItemStartExt2 || QDrvWriteItemStartExt2A;
  }
  bool HasWriteGroupStart() const {
    return QDrvWriteGroupStart || QDrvWriteGroupStartA || QDrvWriteGroupStartExt || QDrvWriteGroupStartExtA ||
           QDrvWriteGroupStartExt2 || QDrvWriteGroupStartExt2A;
  }
  // 0 when every required family is there, else the code of the first one missing (5 to 11).
  int MissingFamilyCode() const;
};

// The built-in stand-ins for families a driver leaves out: every address an integer, an idle
// call and window messages that do nothing, unsolicited calls that fail with status -1.
namespace drv_defaults {
std::int32_t GetType(const char16_t* header, const char16_t* address);
void OnIdle();
std::intptr_t ExecuteMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);
std::int32_t UnsolicitedRead(std::intptr_t parameter, const char16_t* header, const char16_t* station,
                             const char16_t* const* addresses, CDrvValue* values, const char16_t* const* tagNames,
                             std::int32_t count, std::int32_t* status);
std::int32_t UnsolicitedWrite(std::intptr_t parameter, const char16_t* header, const char16_t* station,
                              const char16_t* const* addresses, CDrvValue* values, std::int32_t count,
                              std::int32_t* status);
}  // namespace drv_defaults

// The modem library "Corcomm.dll"; each entry may be absent.
using SCLineFn = std::int32_t(std::int32_t line);
using SCSetConnInfoFn = std::int32_t(std::int32_t line, const DrvConnectionBlock* settings);
using SCCleanUpFn = void();
struct DrvModemEntries {
  SCLineFn* SCDialOut = nullptr;
  SCLineFn* SCHangUp = nullptr;
  SCLineFn* SCReconnect = nullptr;
  SCSetConnInfoFn* SCSetConnInfo = nullptr;
  SCCleanUpFn* SCCleanUp = nullptr;
};

// Loads "Corcomm.dll", binds its entries into `entries` (each may be absent) and hands it the
// connection settings (SCSetConnInfo with line 0). Null, with no entries, when it does not load.
std::unique_ptr<LoadedModule> LoadModemLibrary(DrvModemEntries& entries, const DrvConnectionBlock& settings);

}  // namespace zorvik
