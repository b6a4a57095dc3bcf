// The entry points of a driver library as the legacy driver task binds them: wide names only
// (no "A" form is looked up), the first form of a pair wins and the second is then not looked
// up, and the families the task cannot run without end the binding with their message.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "drivers/drv_interface.h"

namespace zorvik {

struct LegacyEntryPoints {
  QDrvLoadCommunicationParametersFn* QDrvLoadCommunicationParameters = nullptr;
  QDrvPortOpenFn* QDrvPortOpen = nullptr;
  QDrvOpenFn* QDrvOpen = nullptr;
  QDrvSetGroupHeadersFn* QDrvSetGroupHeaders = nullptr;
  QDrvCloseFn* QDrvClose = nullptr;
  QDrvReadGroupStartFn* QDrvReadGroupStart = nullptr;
  QDrvReadGroupStartExFn* QDrvReadGroupStartEx = nullptr;
  QDrvReadGroupFinishFn* QDrvReadGroupFinish = nullptr;
  QDrvReadGroupFinishExtFn* QDrvReadGroupFinishExt = nullptr;
  QDrvWriteGroupStartFn* QDrvWriteGroupStart = nullptr;
  QDrvWriteGroupStartExtFn* QDrvWriteGroupStartExt = nullptr;
  QDrvWriteGroupStartExt2Fn* QDrvWriteGroupStartExt2 = nullptr;
  QDrvWriteGroupFinishFn* QDrvWriteGroupFinish = nullptr;
  QDrvWriteItemStartFn* QDrvWriteItemStart = nullptr;
  QDrvWriteItemStartExtFn* QDrvWriteItemStartExt = nullptr;
  QDrvWriteItemFinishFn* QDrvWriteItemFinish = nullptr;
  QDrvGetHeaderAddressFn* QDrvGetHeaderAddress = nullptr;
  QDrvAddGroupFn* QDrvAddGroup = nullptr;
  QDrvRemoveGroupFn* QDrvRemoveGroup = nullptr;
  QDrvRemoveAllGroupsFn* QDrvRemoveAllGroups = nullptr;
  QDrvReadGroupStartEx2Fn* QDrvReadGroupStartEx2 = nullptr;
  QDrvGetTypeFn* QDrvGetType = nullptr;
  QDrvOnIdleFn* QDrvOnIdle = nullptr;
  QDrvExecuteMessageFn* QDrvExecuteMessage = nullptr;
  QDrvProcessUnsolicitedReadMessageFn* QDrvProcessUnsolicitedReadMessage = nullptr;
  QDrvProcessUnsolicitedReadMessageExtFn* QDrvProcessUnsolicitedReadMessageExt = nullptr;
  QDrvProcessUnsolicitedWriteMessageFn* QDrvProcessUnsolicitedWriteMessage = nullptr;
  QDrvProcessUnsolicitedWriteMessageExtFn* QDrvProcessUnsolicitedWriteMessageExt = nullptr;
  QDrvCompareAddressFn* QDrvCompareAddress = nullptr;

  // The name of a bound entry point (a built-in stand-in goes by the name it stands in for);
  // null for anything else. Reads memory only: a crash note may call it.
  const char* NameOf(const void* entry) const;

  bool HasWriteGroupStart() const {
    return QDrvWriteGroupStart || QDrvWriteGroupStartExt || QDrvWriteGroupStartExt2;
  }
};

// The address of an entry of the library by name; null when it has none.
using EntryLookup = std::function<void*(std::string_view name)>;

// Binds in the fixed order, stopping at the first family the task needs and the library
// lacks: the answer is then its string (161 open, 162 close, 163 read-group start, 164
// read-group finish, 167 write-group finish beside a write-group start, 165 write-item start,
// 166 write-item finish); 0 when all is bound. The built-in stand-ins fill the optional
// families of the type, idle, window-message and unsolicited calls.
std::uint32_t BindLegacyEntryPoints(const EntryLookup& lookup, LegacyEntryPoints& entries);

}  // namespace zorvik
