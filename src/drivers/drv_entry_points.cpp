#include "drivers/drv_entry_points.h"

#include "platform/win/module_loader.h"

namespace zorvik {
namespace {

// Built-in stand-ins for families a driver leaves out.
std::int32_t DefaultGetType(const char16_t*, const char16_t*) { return kDrvTypeInteger; }
void DefaultOnIdle() {}
std::intptr_t DefaultExecuteMessage(std::uint32_t, std::uintptr_t, std::intptr_t) { return 0; }
std::int32_t DefaultUnsolicitedRead(std::intptr_t, const char16_t*, const char16_t*, const char16_t* const*,
                                    CDrvValue*, const char16_t* const*, std::int32_t, std::int32_t* status) {
  if (status) *status = -1;
  return 0;
}
std::int32_t DefaultUnsolicitedWrite(std::intptr_t, const char16_t*, const char16_t*, const char16_t* const*,
                                     CDrvValue*, std::int32_t, std::int32_t* status) {
  if (status) *status = -1;
  return 0;
}
void DefaultResetGroup(const char16_t*, const char16_t*) {}
std::int32_t DefaultIsGroupConnected(const char16_t*, const char16_t*) { return 1; }

}  // namespace

void DrvEntryPoints::Bind(const LoadedModule& module) {
  *this = DrvEntryPoints{};
#define ZORVIK_BIND(name) name = reinterpret_cast<decltype(name)>(module.FindEntry(#name))
  ZORVIK_BIND(QDrvLoadCommunicationParameters);
  ZORVIK_BIND(QDrvLoadCommunicationParametersA);
  ZORVIK_BIND(QDrvGetDriverInfo);
  ZORVIK_BIND(QDrvPortOpen);
  ZORVIK_BIND(QDrvPortOpenA);
  ZORVIK_BIND(QDrvOpen);
  ZORVIK_BIND(QDrvOpenA);
  ZORVIK_BIND(QDrvClose);
  ZORVIK_BIND(QDrvSetDriverTaskInterface);
  ZORVIK_BIND(QDrvSetAlarmEventInterface);
  ZORVIK_BIND(QDrvSetGroupHeaders);
  ZORVIK_BIND(QDrvSetGroupHeadersA);
  ZORVIK_BIND(QDrvAddGroup);
  ZORVIK_BIND(QDrvAddGroupA);
  ZORVIK_BIND(QDrvRemoveGroup);
  ZORVIK_BIND(QDrvRemoveAllGroups);
  ZORVIK_BIND(QDrvReadGroupStart);
  ZORVIK_BIND(QDrvReadGroupStartA);
  ZORVIK_BIND(QDrvReadGroupStartEx);
  ZORVIK_BIND(QDrvReadGroupStartExA);
  ZORVIK_BIND(QDrvReadGroupStartEx2);
  ZORVIK_BIND(QDrvReadGroupFinish);
  ZORVIK_BIND(QDrvReadGroupFinishA);
  ZORVIK_BIND(QDrvReadGroupFinishExt);
  ZORVIK_BIND(QDrvReadGroupFinishExtA);
  ZORVIK_BIND(QDrvWriteItemStart);
  ZORVIK_BIND(QDrvWriteItemStartA);
  ZORVIK_BIND(QDrvWriteItemStartExt);
  ZORVIK_BIND(QDrvWriteItemStartExtA);
  ZORVIK_BIND(QDrvWriteItemStartExt2);
  ZORVIK_BIND(QDrvWriteItemStartExt2A);
  ZORVIK_BIND(QDrvWriteItemFinish);
  ZORVIK_BIND(QDrvWriteGroupStart);
  ZORVIK_BIND(QDrvWriteGroupStartA);
  ZORVIK_BIND(QDrvWriteGroupStartExt);
  ZORVIK_BIND(QDrvWriteGroupStartExtA);
  ZORVIK_BIND(QDrvWriteGroupStartExt2);
  ZORVIK_BIND(QDrvWriteGroupStartExt2A);
  ZORVIK_BIND(QDrvWriteGroupFinish);
  ZORVIK_BIND(QDrvGetType);
  ZORVIK_BIND(QDrvGetTypeA);
  ZORVIK_BIND(QDrvGetHeaderAddress);
  ZORVIK_BIND(QDrvGetHeaderAddressA);
  ZORVIK_BIND(QDrvCompareAddress);
  ZORVIK_BIND(QDrvCompareAddressA);
  ZORVIK_BIND(QDrvOnIdle);
  ZORVIK_BIND(QDrvExecuteMessage);
  ZORVIK_BIND(QDrvProcessUnsolicitedReadMessage);
  ZORVIK_BIND(QDrvProcessUnsolicitedReadMessageA);
  ZORVIK_BIND(QDrvProcessUnsolicitedReadMessageExt);
  ZORVIK_BIND(QDrvProcessUnsolicitedReadMessageExtA);
  ZORVIK_BIND(QDrvProcessUnsolicitedWriteMessage);
  ZORVIK_BIND(QDrvProcessUnsolicitedWriteMessageA);
  ZORVIK_BIND(QDrvProcessUnsolicitedWriteMessageExt);
  ZORVIK_BIND(QDrvProcessUnsolicitedWriteMessageExtA);
  ZORVIK_BIND(QDrvResetGroup);
  ZORVIK_BIND(QDrvResetGroupA);
  ZORVIK_BIND(QDrvIsGroupConnected);
  ZORVIK_BIND(QDrvIsGroupConnectedA);
#undef ZORVIK_BIND

  // A default stands in only when every form of its family is missing, so an "A"-only
  // driver keeps its own form.
  ownGetType = QDrvGetType || QDrvGetTypeA;
  if (!ownGetType) QDrvGetType = &DefaultGetType;
  ownOnIdle = QDrvOnIdle != nullptr;
  if (!ownOnIdle) QDrvOnIdle = &DefaultOnIdle;
  ownExecuteMessage = QDrvExecuteMessage != nullptr;
  if (!ownExecuteMessage) QDrvExecuteMessage = &DefaultExecuteMessage;
  ownUnsolicitedRead = QDrvProcessUnsolicitedReadMessage || QDrvProcessUnsolicitedReadMessageA ||
                       QDrvProcessUnsolicitedReadMessageExt || QDrvProcessUnsolicitedReadMessageExtA;
  if (!ownUnsolicitedRead) QDrvProcessUnsolicitedReadMessageExt = &DefaultUnsolicitedRead;
  ownUnsolicitedWrite = QDrvProcessUnsolicitedWriteMessage || QDrvProcessUnsolicitedWriteMessageA ||
                        QDrvProcessUnsolicitedWriteMessageExt || QDrvProcessUnsolicitedWriteMessageExtA;
  if (!ownUnsolicitedWrite) QDrvProcessUnsolicitedWriteMessageExt = &DefaultUnsolicitedWrite;
  ownResetGroup = QDrvResetGroup || QDrvResetGroupA;
  if (!ownResetGroup) QDrvResetGroup = &DefaultResetGroup;
  ownIsGroupConnected = QDrvIsGroupConnected || QDrvIsGroupConnectedA;
  if (!ownIsGroupConnected) QDrvIsGroupConnected = &DefaultIsGroupConnected;
}

int DrvEntryPoints::MissingFamilyCode() const {
  if (!HasOpen()) return 5;
  if (!QDrvClose) return 6;
  if (!HasReadStart()) return 7;
  if (!HasReadFinish()) return 8;
  if (HasWriteGroupStart() && !QDrvWriteGroupFinish) return 9;
  if (!HasWriteItemStart()) return 10;
  if (!QDrvWriteItemFinish) return 11;
  return 0;
}

}  // namespace zorvik
