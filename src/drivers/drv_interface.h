// The boundary between the run-time and a driver library. A driver is a shared object that
// exports the QDrv* entry points below with C linkage; the run-time binds them by name and
// calls them through the host's worker thread. This header is all a driver's author needs:
// it includes nothing of the run-time.
//
// Contract for a driver:
// - Exports one open form, QDrvClose, one read-group start (QDrvReadGroupStartEx2 alone does
//   not count), one read-group finish, one write-item start and QDrvWriteItemFinish; any
//   write-group start form needs QDrvWriteGroupFinish. Everything else is optional.
// - Texts are NUL-terminated UTF-16 (char16_t); the "A" forms take Windows-1252 bytes.
// - Finish entry points return 0 while the operation is not complete; the host calls them
//   again (2 ms apart) until they return nonzero.
// - A status word is 0 on entry; the driver leaves 0 for success or stores its own code.
//   32000 from a write-item call asks for the whole worksheet to be written, 32001 from a
//   write-group call asks for it to be written line by line.
// - A long text (type 4) handed to a driver is owned by the run-time and valid only during
//   the call; one a driver stores is read before the call's work ends.
// - Group numbers: the default driver task passes worksheet index + 1 and a read block as
//   9999 + its number. A legacy driver task passes worksheet index + 1 too, and its virtual
//   read groups (built from the ".QXM" sheet data, numbered from 1) as their number + 1 to
//   QDrvReadGroupStartEx and their number + 999 to QDrvAddGroup, QDrvReadGroupStartEx2 and
//   QDrvRemoveGroup. These numbers overlap: a group + 1 is also a worksheet's number, and from
//   1000 worksheets on a group + 999 is too. A driver that serves both keeps them apart itself.
// - Driver window messages from 1024 to 1324 that a driver posts to its own thread reach the
//   driver window; the process exports ZorvikPostMessage and friends for that.
//
// Every layout below is fixed byte by byte (little-endian, 64-bit process) and checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

// A FILETIME: 100 ns units since 1601 as two 32-bit halves, so the record keeps 4-byte
// alignment where it sits at offset 180.
struct DrvFileTime {
  std::uint32_t lowDateTime;
  std::uint32_t highDateTime;
};

// Value types of a driver value.
enum : std::int32_t {
  kDrvTypeNone = -1,     // no value: the item is skipped
  kDrvTypeBoolean = 0,
  kDrvTypeInteger = 1,
  kDrvTypeReal = 2,
  kDrvTypeString = 3,    // held in the record, at most 81 characters
  kDrvTypeLongString = 4 // held elsewhere, any length
};

inline constexpr int kDrvStringChars = 81;  // the longest text a record holds
inline constexpr std::uint16_t kDrvQualityGood = 192;

union DrvValueData {
  std::int32_t integer;               // types 0 and 1 (Boolean: 0 or 1)
  double real;                        // type 2
  char16_t text[84];                  // type 3: 81 characters, the terminator at [81]
  const char16_t* longText;           // type 4
  unsigned char bytes[168];
};

// 176 bytes: the value record of the plain entry points and the "Ext2" write forms.
struct LegacyDrvValue {
  std::int32_t type;
  std::int32_t reserved;
  DrvValueData value;
};

// 192 bytes: the value record with the driver's own quality and local time stamp.
struct CDrvValue {
  std::int32_t type;
  std::int32_t reserved;
  DrvValueData value;
  std::uint16_t quality;
  std::uint16_t reserved2;
  DrvFileTime timeStamp;  // local time
  std::int32_t reserved3;
};

// 544 bytes: the driver's communication parameters, copied to the open entry points.
struct DrvCommParameters {
  std::int32_t portIndex;       // the number after "COM", minus 1
  std::int32_t BaudRate;
  std::int32_t DataBits;
  std::int32_t StopBits;
  std::int32_t Parity;
  std::uint16_t timing[4];      // 1000, 0, 500, 100 by default
  std::int32_t valueA;
  std::int32_t valueB;
  std::uint32_t retryAndFlags;  // bits 0-14 retry count, bit 15 flag 1, bit 16 flag 2
  std::uint16_t bufferSize[2];  // 512, 512 by default
  char16_t Station[82];         // [81] is always 0
  char16_t String1[82];
  char16_t String2[82];
  std::int32_t Long1;
  std::int32_t Long2;
};

inline constexpr std::uint32_t kDrvRetryCountMask = 0x7FFF;
inline constexpr std::uint32_t kDrvCommFlag1 = 1u << 15;
inline constexpr std::uint32_t kDrvCommFlag2 = 1u << 16;

// 5436 bytes: the connection settings that follow the parameters; the modem library gets it.
struct DrvConnectionBlock {
  std::uint32_t connectionKind;  // 0 serial, 1 modem, 2 and 3 network kinds
  char16_t ModemName[257];
  char16_t ModemPhone[257];
  char16_t ModemStatus[257];
  char16_t modemText4[257];
  char16_t DialOut[257];
  char16_t HangUp[257];
  std::uint32_t AutoConn;
  std::uint32_t RetryInterval;
  std::uint32_t AutoDisconn;
  std::uint32_t DisconnSecs;
  std::uint32_t EnableIncomming;
  char16_t NetworkIP[770];
  std::uint32_t NetworkPort;
  char16_t NetworkStatus[258];
  std::uint32_t NetworkServerMode;
  std::int32_t taskId;           // the driver task's core-library task id
  unsigned char reserved[256];
  std::uint32_t reserved2;
};

// Callback interfaces: an object is a pointer to its table; every operation takes the
// object first. Slot order is fixed.

struct IDriverTaskInterface;
struct IDriverTaskInterfaceTable {
  std::int32_t (*ReadItemValue)(IDriverTaskInterface* self, std::int32_t group, std::int32_t item,
                                CDrvValue* value);
  std::int32_t (*WriteItemValue)(IDriverTaskInterface* self, std::int32_t group, std::int32_t item,
                                 CDrvValue* value);
  std::int32_t (*SetItemQuality)(IDriverTaskInterface* self, std::int32_t group, std::int32_t item,
                                 std::int32_t quality);
  std::int32_t (*SetItemTimeStamp)(IDriverTaskInterface* self, std::int32_t group, std::int32_t item,
                                   const DrvFileTime* timeStamp);
};
struct IDriverTaskInterface {
  const IDriverTaskInterfaceTable* table;
};

// The driver's alarm object: the host asks these in a fixed order and keeps no pointer to
// the object afterwards. A text stays valid until the next operation on the same object.
struct IDrvAlarmItem;
struct IDrvAlarmItemTable {
  const char16_t* (*GetTagName)(IDrvAlarmItem* self);            // 0
  std::int32_t (*GetFlagBit0)(IDrvAlarmItem* self);              // 1: set when 1
  std::int32_t (*GetFlagBit2)(IDrvAlarmItem* self);              // 2: lowest bit
  std::int32_t (*GetFlagField6)(IDrvAlarmItem* self);            // 3: 8 bits at 6-13
  std::int32_t (*GetFlagField14)(IDrvAlarmItem* self);           // 4: 10 bits at 14-23
  std::int32_t (*GetShortField)(IDrvAlarmItem* self);            // 5: 16 bits
  void (*GetTimeStamp)(IDrvAlarmItem* self, DrvFileTime* local); // 6
  const char16_t* (*GetText7)(IDrvAlarmItem* self);              // 7: 7 characters kept
  const char16_t* (*GetText1)(IDrvAlarmItem* self);              // 8
  const char16_t* (*GetText2)(IDrvAlarmItem* self);              // 9
  const char16_t* (*GetText4)(IDrvAlarmItem* self);              // 10
  const char16_t* (*GetText15)(IDrvAlarmItem* self);             // 11: 15 characters kept
  const char16_t* (*GetText3)(IDrvAlarmItem* self);              // 12
  std::int64_t (*GetValue1)(IDrvAlarmItem* self);                // 13
  std::int64_t (*GetValue2)(IDrvAlarmItem* self);                // 14
  const char16_t* (*GetIdentifier)(IDrvAlarmItem* self);         // 15: empty for the default
  std::int32_t (*GetExtraCount)(IDrvAlarmItem* self);            // 16
  const char16_t* (*GetExtraText)(IDrvAlarmItem* self, std::int32_t index);  // 17
};
struct IDrvAlarmItem {
  const IDrvAlarmItemTable* table;
};

// The driver's event object; slot 2 is never called.
struct IDrvEventItem;
struct IDrvEventItemTable {
  std::int32_t (*GetShortField)(IDrvEventItem* self);             // 0
  void (*GetTimeStamp)(IDrvEventItem* self, DrvFileTime* local);  // 1
  void* (*Unused)(IDrvEventItem* self);                           // 2
  const char16_t* (*GetText2)(IDrvEventItem* self);               // 3
  const char16_t* (*GetText3)(IDrvEventItem* self);               // 4
  const char16_t* (*GetText1)(IDrvEventItem* self);               // 5: also the fourth text
  double (*GetNumber5)(IDrvEventItem* self);                      // 6: fifth text, "%f"
  double (*GetNumber6)(IDrvEventItem* self);                      // 7: sixth text, "%f"
  const char16_t* (*GetText7)(IDrvEventItem* self);               // 8
  const char16_t* (*GetText8)(IDrvEventItem* self);               // 9
  const char16_t* (*GetText9)(IDrvEventItem* self);               // 10
  std::int32_t (*GetExtraCount)(IDrvEventItem* self);             // 11
  const char16_t* (*GetExtraText)(IDrvEventItem* self, std::int32_t index);  // 12
};
struct IDrvEventItem {
  const IDrvEventItemTable* table;
};

// What the host hands a driver through QDrvSetAlarmEventInterface. Each operation returns 1.
struct IAlarmEventInterface;
struct IAlarmEventInterfaceTable {
  std::int32_t (*AddExternalAlarm)(IAlarmEventInterface* self, IDrvAlarmItem* alarm);
  std::int32_t (*GenerateEvent)(IAlarmEventInterface* self, IDrvEventItem* event);
  std::int32_t (*AddExternalAlarmEx)(IAlarmEventInterface* self, IDrvAlarmItem* alarm);
};
struct IAlarmEventInterface {
  const IAlarmEventInterfaceTable* table;
};

// ---- Entry points (function types; a driver exports functions of these types) ----
// W: UTF-16 text; A: Windows-1252 bytes. Window handles are the run-time's window numbers.

using QDrvWindow = std::uintptr_t;

using QDrvLoadCommunicationParametersFn = std::int32_t(const char16_t* projectPath, std::int32_t* status);
using QDrvLoadCommunicationParametersAFn = std::int32_t(const char* projectPath, std::int32_t* status);
using QDrvGetDriverInfoFn = std::int32_t(char16_t* text1, char16_t* text2, std::int32_t size);
using QDrvPortOpenFn = std::int32_t(DrvCommParameters* parameters, char16_t* info, std::int32_t* status,
                                    QDrvWindow window);
using QDrvPortOpenAFn = std::int32_t(DrvCommParameters* parameters, char* info, std::int32_t* status,
                                     QDrvWindow window);
using QDrvOpenFn = std::int32_t(QDrvWindow window, DrvCommParameters* parameters, char16_t* info,
                                std::int32_t* status);
using QDrvOpenAFn = std::int32_t(QDrvWindow window, DrvCommParameters* parameters, char* info,
                                 std::int32_t* status);
using QDrvCloseFn = void();
using QDrvSetDriverTaskInterfaceFn = void(IDriverTaskInterface* task);
using QDrvSetAlarmEventInterfaceFn = void(IAlarmEventInterface* alarms);
using QDrvSetGroupHeadersFn = void(const char16_t* const* headers, std::int32_t count);
using QDrvSetGroupHeadersAFn = void(const char* const* headers, std::int32_t count);

using QDrvAddGroupFn = std::int32_t(std::int32_t group, const char16_t* station, const char16_t* header,
                                    const char16_t* const* addresses, std::int32_t count);
using QDrvAddGroupAFn = std::int32_t(std::int32_t group, const char* station, const char* header,
                                     const char* const* addresses, std::int32_t count);
using QDrvRemoveGroupFn = void(std::int32_t group);
using QDrvRemoveAllGroupsFn = void();
using QDrvResetGroupFn = void(const char16_t* station, const char16_t* header);
using QDrvResetGroupAFn = void(const char* station, const char* header);
using QDrvIsGroupConnectedFn = std::int32_t(const char16_t* station, const char16_t* header);
using QDrvIsGroupConnectedAFn = std::int32_t(const char* station, const char* header);

using QDrvReadGroupStartFn = void(const char16_t* station, const char16_t* header,
                                  const char16_t* const* addresses, std::int32_t count, std::int32_t* status);
using QDrvReadGroupStartAFn = void(const char* station, const char* header, const char* const* addresses,
                                   std::int32_t count, std::int32_t* status);
using QDrvReadGroupStartExFn = void(const char16_t* station, const char16_t* header,
                                    const char16_t* const* addresses, std::int32_t count, std::int32_t* status,
                                    std::int32_t group);
using QDrvReadGroupStartExAFn = void(const char* station, const char* header, const char* const* addresses,
                                     std::int32_t count, std::int32_t* status, std::int32_t group);
using QDrvReadGroupStartEx2Fn = void(std::int32_t virtualGroup, std::int32_t* status);
using QDrvReadGroupFinishFn = std::int32_t(LegacyDrvValue* values, std::int32_t count, std::int32_t* status);
using QDrvReadGroupFinishExtFn = std::int32_t(CDrvValue* values, const char16_t* const* tagNames,
                                              std::int32_t count, std::int32_t* status);
using QDrvReadGroupFinishExtAFn = std::int32_t(CDrvValue* values, const char* const* tagNames,
                                               std::int32_t count, std::int32_t* status);

using QDrvWriteItemStartFn = void(const char16_t* station, const char16_t* header, const char16_t* address,
                                  LegacyDrvValue* value, std::int32_t* status);
using QDrvWriteItemStartAFn = void(const char* station, const char* header, const char* address,
                                   LegacyDrvValue* value, std::int32_t* status);
using QDrvWriteItemStartExtFn = void(const char16_t* station, const char16_t* header, const char16_t* address,
                                     CDrvValue* value, std::int32_t* status);
using QDrvWriteItemStartExtAFn = void(const char* station, const char* header, const char* address,
                                      CDrvValue* value, std::int32_t* status);
using QDrvWriteItemStartExt2Fn = void(const char16_t* station, const char16_t* header, const char16_t* address,
                                      LegacyDrvValue* value, const char16_t* tagName, std::int32_t* status);
using QDrvWriteItemStartExt2AFn = void(const char* station, const char* header, const char* address,
                                       LegacyDrvValue* value, const char* tagName, std::int32_t* status);
using QDrvWriteItemFinishFn = std::int32_t(std::int32_t* status);

using QDrvWriteGroupStartFn = void(const char16_t* station, const char16_t* header,
                                   const char16_t* const* addresses, LegacyDrvValue* values, std::int32_t count,
                                   std::int32_t* status);
using QDrvWriteGroupStartAFn = void(const char* station, const char* header, const char* const* addresses,
                                    LegacyDrvValue* values, std::int32_t count, std::int32_t* status);
using QDrvWriteGroupStartExtFn = void(const char16_t* station, const char16_t* header,
                                      const char16_t* const* addresses, CDrvValue* values, std::int32_t count,
                                      std::int32_t* status);
using QDrvWriteGroupStartExtAFn = void(const char* station, const char* header, const char* const* addresses,
                                       CDrvValue* values, std::int32_t count, std::int32_t* status);
using QDrvWriteGroupStartExt2Fn = void(const char16_t* station, const char16_t* header,
                                       const char16_t* const* addresses, LegacyDrvValue* values,
                                       const char16_t* const* tagNames, std::int32_t count, std::int32_t* status);
using QDrvWriteGroupStartExt2AFn = void(const char* station, const char* header, const char* const* addresses,
                                        LegacyDrvValue* values, const char* const* tagNames, std::int32_t count,
                                        std::int32_t* status);
using QDrvWriteGroupFinishFn = std::int32_t(std::int32_t* status);

using QDrvGetTypeFn = std::int32_t(const char16_t* header, const char16_t* address);
using QDrvGetTypeAFn = std::int32_t(const char* header, const char* address);
// The outputs are buffers of 1026 characters (bytes for the "A" form), empty on entry.
using QDrvGetHeaderAddressFn = std::int32_t(const char16_t* stationA, const char16_t* addressA,
                                            const char16_t* stationB, const char16_t* addressB,
                                            char16_t* headerOut, char16_t* itemAddressOut);
using QDrvGetHeaderAddressAFn = std::int32_t(const char* stationA, const char* addressA, const char* stationB,
                                             const char* addressB, char* headerOut, char* itemAddressOut);
using QDrvCompareAddressFn = std::int32_t(const char16_t* stationA, const char16_t* addressA,
                                          const char16_t* stationB, const char16_t* addressB);
using QDrvCompareAddressAFn = std::int32_t(const char* stationA, const char* addressA, const char* stationB,
                                           const char* addressB);

using QDrvOnIdleFn = void();
using QDrvExecuteMessageFn = std::intptr_t(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

using QDrvProcessUnsolicitedReadMessageFn = std::int32_t(std::intptr_t parameter, const char16_t* header,
                                                         const char16_t* station, const char16_t* const* addresses,
                                                         LegacyDrvValue* values, std::int32_t count,
                                                         std::int32_t* status);
using QDrvProcessUnsolicitedReadMessageAFn = std::int32_t(std::intptr_t parameter, const char* header,
                                                          const char* station, const char* const* addresses,
                                                          LegacyDrvValue* values, std::int32_t count,
                                                          std::int32_t* status);
using QDrvProcessUnsolicitedReadMessageExtFn = std::int32_t(std::intptr_t parameter, const char16_t* header,
                                                            const char16_t* station,
                                                            const char16_t* const* addresses, CDrvValue* values,
                                                            const char16_t* const* tagNames, std::int32_t count,
                                                            std::int32_t* status);
using QDrvProcessUnsolicitedReadMessageExtAFn = std::int32_t(std::intptr_t parameter, const char* header,
                                                             const char* station, const char* const* addresses,
                                                             CDrvValue* values, const char* const* tagNames,
                                                             std::int32_t count, std::int32_t* status);
using QDrvProcessUnsolicitedWriteMessageFn = std::int32_t(std::intptr_t parameter, const char16_t* header,
                                                          const char16_t* station,
                                                          const char16_t* const* addresses, LegacyDrvValue* values,
                                                          std::int32_t count, std::int32_t* status);
using QDrvProcessUnsolicitedWriteMessageAFn = std::int32_t(std::intptr_t parameter, const char* header,
                                                           const char* station, const char* const* addresses,
                                                           LegacyDrvValue* values, std::int32_t count,
                                                           std::int32_t* status);
using QDrvProcessUnsolicitedWriteMessageExtFn = std::int32_t(std::intptr_t parameter, const char16_t* header,
                                                             const char16_t* station,
                                                             const char16_t* const* addresses, CDrvValue* values,
                                                             std::int32_t count, std::int32_t* status);
using QDrvProcessUnsolicitedWriteMessageExtAFn = std::int32_t(std::intptr_t parameter, const char* header,
                                                              const char* station, const char* const* addresses,
                                                              CDrvValue* values, std::int32_t count,
                                                              std::int32_t* status);

// ---- Calls the run-time process exports to its drivers ----

// Posts a message to a window of the process (the driver window given at open); 0 when the
// window is gone.
std::int32_t ZorvikPostMessage(QDrvWindow window, std::uint32_t message, std::uintptr_t wParam,
                               std::intptr_t lParam);
// Runs the window's procedure on its owner thread and returns its result; 0 when the window
// is gone. Never send to the driver window from a work item: the task may be waiting for it.
std::intptr_t ZorvikSendMessage(QDrvWindow window, std::uint32_t message, std::uintptr_t wParam,
                                std::intptr_t lParam);
// Posts a message to a host worker thread's own queue (see ZorvikCurrentThreadId); 0 when
// that thread has no queue.
std::int32_t ZorvikPostThreadMessage(std::uint32_t threadId, std::uint32_t message, std::uintptr_t wParam,
                                     std::intptr_t lParam);
std::uint32_t ZorvikCurrentThreadId();

}  // extern "C"

// Driver window messages.
inline constexpr std::uint32_t kDrvMessageFirst = 1024;
inline constexpr std::uint32_t kDrvMessageLast = 1324;
inline constexpr std::uint32_t kDrvUnsolicitedRead = 0x600;
inline constexpr std::uint32_t kDrvUnsolicitedWrite = 0x601;

static_assert(sizeof(DrvFileTime) == 8 && alignof(DrvFileTime) == 4);
static_assert(sizeof(DrvValueData) == 168);
static_assert(std::is_standard_layout_v<LegacyDrvValue> && sizeof(LegacyDrvValue) == 176);
static_assert(offsetof(LegacyDrvValue, type) == 0 && offsetof(LegacyDrvValue, reserved) == 4 &&
              offsetof(LegacyDrvValue, value) == 8);
static_assert(std::is_standard_layout_v<CDrvValue> && sizeof(CDrvValue) == 192);
static_assert(offsetof(CDrvValue, type) == 0 && offsetof(CDrvValue, reserved) == 4 &&
              offsetof(CDrvValue, value) == 8 && offsetof(CDrvValue, quality) == 176 &&
              offsetof(CDrvValue, reserved2) == 178 && offsetof(CDrvValue, timeStamp) == 180 &&
              offsetof(CDrvValue, reserved3) == 188);
static_assert(std::is_standard_layout_v<DrvCommParameters> && sizeof(DrvCommParameters) == 544);
static_assert(offsetof(DrvCommParameters, portIndex) == 0 && offsetof(DrvCommParameters, BaudRate) == 4 &&
              offsetof(DrvCommParameters, DataBits) == 8 && offsetof(DrvCommParameters, StopBits) == 12 &&
              offsetof(DrvCommParameters, Parity) == 16 && offsetof(DrvCommParameters, timing) == 20 &&
              offsetof(DrvCommParameters, valueA) == 28 && offsetof(DrvCommParameters, valueB) == 32 &&
              offsetof(DrvCommParameters, retryAndFlags) == 36 && offsetof(DrvCommParameters, bufferSize) == 40 &&
              offsetof(DrvCommParameters, Station) == 44 && offsetof(DrvCommParameters, String1) == 208 &&
              offsetof(DrvCommParameters, String2) == 372 && offsetof(DrvCommParameters, Long1) == 536 &&
              offsetof(DrvCommParameters, Long2) == 540);
static_assert(std::is_standard_layout_v<DrvConnectionBlock> && sizeof(DrvConnectionBlock) == 5436);
static_assert(offsetof(DrvConnectionBlock, connectionKind) == 0 && offsetof(DrvConnectionBlock, ModemName) == 4 &&
              offsetof(DrvConnectionBlock, ModemPhone) == 518 && offsetof(DrvConnectionBlock, ModemStatus) == 1032 &&
              offsetof(DrvConnectionBlock, modemText4) == 1546 && offsetof(DrvConnectionBlock, DialOut) == 2060 &&
              offsetof(DrvConnectionBlock, HangUp) == 2574 && offsetof(DrvConnectionBlock, AutoConn) == 3088 &&
              offsetof(DrvConnectionBlock, RetryInterval) == 3092 &&
              offsetof(DrvConnectionBlock, AutoDisconn) == 3096 &&
              offsetof(DrvConnectionBlock, DisconnSecs) == 3100 &&
              offsetof(DrvConnectionBlock, EnableIncomming) == 3104 &&
              offsetof(DrvConnectionBlock, NetworkIP) == 3108 && offsetof(DrvConnectionBlock, NetworkPort) == 4648 &&
              offsetof(DrvConnectionBlock, NetworkStatus) == 4652 &&
              offsetof(DrvConnectionBlock, NetworkServerMode) == 5168 &&
              offsetof(DrvConnectionBlock, taskId) == 5172 && offsetof(DrvConnectionBlock, reserved) == 5176 &&
              offsetof(DrvConnectionBlock, reserved2) == 5432);
static_assert(sizeof(IAlarmEventInterfaceTable) == 3 * sizeof(void*) &&
              sizeof(IDriverTaskInterfaceTable) == 4 * sizeof(void*) &&
              sizeof(IDrvAlarmItemTable) == 18 * sizeof(void*) && sizeof(IDrvEventItemTable) == 13 * sizeof(void*));
