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

struct DrvEntryPoints {
  QDrvLoadCommunicationParametersFn* QDrvLoadCommunicationParameters = nullptr;
  QDrvLoadCommunicationParametersAFn* QDrvLoadCommunicationParametersA = nullptr;
  QDrvGetDriverInfoFn* QDrvGetDriverInfo = nullptr;
  QDrvPortOpenFn* QDrvPortOpen = nullptr;
  QDrvPortOpenAFn* QDrvPortOpenA = nullptr;
  QDrvOpenFn* QDrvOpen = nullptr;
  QDrvOpenAFn* QDrvOpenA = nullptr;
  QDrvCloseFn* QDrvClose = nullptr;
  QDrvSetDriverTaskInterfaceFn* QDrvSetDriverTaskInterface = nullptr;
  QDrvSetAlarmEventInterfaceFn* QDrvSetAlarmEventInterface = nullptr;
  QDrvSetGroupHeadersFn* QDrvSetGroupHeaders = nullptr;
  QDrvSetGroupHeadersAFn* QDrvSetGroupHeadersA = nullptr;
  QDrvAddGroupFn* QDrvAddGroup = nullptr;
  QDrvAddGroupAFn* QDrvAddGroupA = nullptr;
  QDrvRemoveGroupFn* QDrvRemoveGroup = nullptr;
  QDrvRemoveAllGroupsFn* QDrvRemoveAllGroups = nullptr;
  QDrvReadGroupStartFn* QDrvReadGroupStart = nullptr;
  QDrvReadGroupStartAFn* QDrvReadGroupStartA = nullptr;
  QDrvReadGroupStartExFn* QDrvReadGroupStartEx = nullptr;
  QDrvReadGroupStartExAFn* QDrvReadGroupStartExA = nullptr;
  QDrvReadGroupStartEx2Fn* QDrvReadGroupStartEx2 = nullptr;
  QDrvReadGroupFinishFn* QDrvReadGroupFinish = nullptr;
  QDrvReadGroupFinishFn* QDrvReadGroupFinishA = nullptr;  // values only: same signature
  QDrvReadGroupFinishExtFn* QDrvReadGroupFinishExt = nullptr;
  QDrvReadGroupFinishExtAFn* QDrvReadGroupFinishExtA = nullptr;
  QDrvWriteItemStartFn* QDrvWriteItemStart = nullptr;
  QDrvWriteItemStartAFn* QDrvWriteItemStartA = nullptr;
  QDrvWriteItemStartExtFn* QDrvWriteItemStartExt = nullptr;
  QDrvWriteItemStartExtAFn* QDrvWriteItemStartExtA = nullptr;
  QDrvWriteItemStartExt2Fn* QDrvWriteItemStartExt2 = nullptr;
  QDrvWriteItemStartExt2AFn* QDrvWriteItemStartExt2A = nullptr;
  QDrvWriteItemFinishFn* QDrvWriteItemFinish = nullptr;
  QDrvWriteGroupStartFn* QDrvWriteGroupStart = nullptr;
  QDrvWriteGroupStartAFn* QDrvWriteGroupStartA = nullptr;
  QDrvWriteGroupStartExtFn* QDrvWriteGroupStartExt = nullptr;
  QDrvWriteGroupStartExtAFn* QDrvWriteGroupStartExtA = nullptr;
  QDrvWriteGroupStartExt2Fn* QDrvWriteGroupStartExt2 = nullptr;
  QDrvWriteGroupStartExt2AFn* QDrvWriteGroupStartExt2A = nullptr;
  QDrvWriteGroupFinishFn* QDrvWriteGroupFinish = nullptr;
  QDrvGetTypeFn* QDrvGetType = nullptr;
  QDrvGetTypeAFn* QDrvGetTypeA = nullptr;
  QDrvGetHeaderAddressFn* QDrvGetHeaderAddress = nullptr;
  QDrvGetHeaderAddressAFn* QDrvGetHeaderAddressA = nullptr;
  QDrvCompareAddressFn* QDrvCompareAddress = nullptr;
  QDrvCompareAddressAFn* QDrvCompareAddressA = nullptr;
  QDrvOnIdleFn* QDrvOnIdle = nullptr;
  QDrvExecuteMessageFn* QDrvExecuteMessage = nullptr;
  QDrvProcessUnsolicitedReadMessageFn* QDrvProcessUnsolicitedReadMessage = nullptr;
  QDrvProcessUnsolicitedReadMessageAFn* QDrvProcessUnsolicitedReadMessageA = nullptr;
  QDrvProcessUnsolicitedReadMessageExtFn* QDrvProcessUnsolicitedReadMessageExt = nullptr;
  QDrvProcessUnsolicitedReadMessageExtAFn* QDrvProcessUnsolicitedReadMessageExtA = nullptr;
  QDrvProcessUnsolicitedWriteMessageFn* QDrvProcessUnsolicitedWriteMessage = nullptr;
  QDrvProcessUnsolicitedWriteMessageAFn* QDrvProcessUnsolicitedWriteMessageA = nullptr;
  QDrvProcessUnsolicitedWriteMessageExtFn* QDrvProcessUnsolicitedWriteMessageExt = nullptr;
  QDrvProcessUnsolicitedWriteMessageExtAFn* QDrvProcessUnsolicitedWriteMessageExtA = nullptr;
  QDrvResetGroupFn* QDrvResetGroup = nullptr;
  QDrvResetGroupAFn* QDrvResetGroupA = nullptr;
  QDrvIsGroupConnectedFn* QDrvIsGroupConnected = nullptr;
  QDrvIsGroupConnectedAFn* QDrvIsGroupConnectedA = nullptr;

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
