// The work items: every call into a driver library is one of these, built on the driver task's
// stack, copied into an item of the class's pool when posted to a host (Create), executed on
// the host's worker (Execute(1)) and given back to the pool by its completion step.
//
// Contract:
// - Each class has one process-wide pool of blocks of 10 items, locked; a class never takes
//   items of another class's pool.
// - Reads, writes and groups retry back to back while the driver answers an error, at most
//   retry count + 1 attempts; a stop request of the host ends the loop, and then no status, no
//   value, no trace, no flag and no list of the task is touched (a task that gave up waiting
//   may be gone), but the item still completes.
// - The driver sees worksheet g as group g + 1 and read block b (item group 10000 + b) as
//   group 9999 + b, in every call.
// - A write item's pending entry leaves the in-progress list before the item goes back to its
//   pool, whatever way the item ends but a stop (the ending task clears that list itself).
// - A driver call that throws fails its item as a driver error would (CDrvDLL::kCallThrew).
// - An item whose host has no work task (drv_work_task.h) completes without calling the driver.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "drivers/drv_dll.h"
#include "util/object_pool.h"

namespace zorvik {

class CDriverReadBlock;
struct CDriverSheetLine;
struct DriverSheetItem;
struct DriverSheetRecord;
struct TaskMessage;

// Item kinds.
enum : std::int32_t {
  kWorkIsGroupConnected = 1,
  kWorkOnIdle = 2,
  kWorkResetGroup = 3,
  kWorkReadGroup = 4,
  kWorkWriteGroup = 5,
  kWorkWriteItem = 6,
  kWorkReadVirtualGroup = 7,
  kWorkUnsolicitedRead = 9,
  kWorkUnsolicitedWrite = 10,
  kWorkExecuteMessage = 11,
  kWorkModemCommand = 12,
  kWorkInitializeGroups = 13,
  kWorkRemoveGroup = 14,
};

inline constexpr std::int32_t kItemsPerPoolBlock = 10;
inline constexpr std::int32_t kWriteWholeSheet = 32000;
inline constexpr std::int32_t kWriteLinesOneByOne = 32001;
inline constexpr std::int32_t kFirstVirtualGroup = 10000;
// The longest unsolicited message text an item carries; longer ones are cut.
inline constexpr std::size_t kUnsolicitedTextChars = 2056;

// The group number the driver sees for an item's group.
inline std::int32_t DriverGroupNumber(std::int32_t group) {
  return group >= kFirstVirtualGroup ? group - 1 : group + 1;
}

// The worksheet a group item works on.
struct DrvSheetGroupFields {
  std::int32_t lineCount = 0;
  const DriverSheetRecord* sheetHeader = nullptr;
  const DriverSheetItem* lines = nullptr;
};

// The read block a virtual-group item works on.
struct DrvReadBlockFields {
  std::int32_t lineCount = 0;
  CDriverReadBlock* readBlock = nullptr;
};

// The message of an unsolicited read or write: the driver's parameter and its text.
struct DrvUnsolicitedFields {
  DrvUnsolicitedFields(std::intptr_t parameter = 0, const char16_t* message = nullptr);
  std::u16string_view Text() const { return std::u16string_view(text.data()); }

  std::intptr_t parameter = 0;
  std::array<char16_t, kUnsolicitedTextChars + 2> text{};
};

// The pool and copy operations of a class, and the completion step.
template <typename T>
class CDrvPooledWork : public CDrvWorkItem {
 public:
  CDrvWorkItem* Create() const override {
    T* copy = Pool().Get();
    if (copy) copy->AssignAll(static_cast<const T&>(*this));
    return copy;
  }
  void Destroy() override { Pool().Release(static_cast<T*>(this)); }
  static auto& Pool() {
    static CObjectPool<T> pool(kItemsPerPoolBlock);
    return pool;
  }

 protected:
  CDrvPooledWork(std::int32_t itemKind, const char16_t* stationText, const char16_t* headerText,
                 std::int32_t itemGroup) {
    kind = itemKind;
    group = itemGroup;
    station = stationText;
    header = headerText;
  }
  // With notify: done, the host's result and call buffers, then back to the pool.
  void Finish(int notify) {
    if (!notify) return;
    if (host)
      Complete(result);
    else
      done.store(1);
    Destroy();
  }
};

class CDrvIsGroupConnectedWork : public CDrvPooledWork<CDrvIsGroupConnectedWork> {
 public:
  CDrvIsGroupConnectedWork(const char16_t* station = nullptr, const char16_t* header = nullptr, std::int32_t group = -1)
      : CDrvPooledWork(kWorkIsGroupConnected, station, header, group) {}
  void AssignAll(const CDrvIsGroupConnectedWork& source) { Assign(source); }
  void Execute(int notify) override;
};

class CDrvOnIdleWork : public CDrvPooledWork<CDrvOnIdleWork> {
 public:
  CDrvOnIdleWork() : CDrvPooledWork(kWorkOnIdle, nullptr, nullptr, -1) {}
  void AssignAll(const CDrvOnIdleWork& source) { Assign(source); }
  void Execute(int notify) override;
};

class CDrvResetGroupWork : public CDrvPooledWork<CDrvResetGroupWork> {
 public:
  CDrvResetGroupWork(const char16_t* station = nullptr, const char16_t* header = nullptr, std::int32_t group = -1)
      : CDrvPooledWork(kWorkResetGroup, station, header, group) {}
  void AssignAll(const CDrvResetGroupWork& source) { Assign(source); }
  void Execute(int notify) override;
};

// Takes a group the driver registered (its own number, as the driver sees it) out of the driver.
class CDrvRemoveGroupWork : public CDrvPooledWork<CDrvRemoveGroupWork> {
 public:
  explicit CDrvRemoveGroupWork(std::int32_t driverGroup = -1)
      : CDrvPooledWork(kWorkRemoveGroup, nullptr, nullptr, driverGroup) {}
  void AssignAll(const CDrvRemoveGroupWork& source) { Assign(source); }
  void Execute(int notify) override;
};

class CDrvReadGroupWork : public CDrvPooledWork<CDrvReadGroupWork>, public DrvSheetGroupFields {
 public:
  CDrvReadGroupWork() : CDrvPooledWork(kWorkReadGroup, nullptr, nullptr, -1) {}
  CDrvReadGroupWork(const char16_t* station, const char16_t* header, std::int32_t group, std::int32_t lineCount,
                    const DriverSheetRecord* sheetHeader, const DriverSheetItem* lines)
      : CDrvPooledWork(kWorkReadGroup, station, header, group), DrvSheetGroupFields{lineCount, sheetHeader, lines} {}
  void AssignAll(const CDrvReadGroupWork& source) {
    Assign(source);
    static_cast<DrvSheetGroupFields&>(*this) = source;
  }
  void Execute(int notify) override;
};

class CDrvWriteGroupWork : public CDrvPooledWork<CDrvWriteGroupWork>, public DrvSheetGroupFields {
 public:
  CDrvWriteGroupWork() : CDrvPooledWork(kWorkWriteGroup, nullptr, nullptr, -1) {}
  CDrvWriteGroupWork(const char16_t* station, const char16_t* header, std::int32_t group, std::int32_t lineCount,
                     const DriverSheetRecord* sheetHeader, const DriverSheetItem* lines)
      : CDrvPooledWork(kWorkWriteGroup, station, header, group), DrvSheetGroupFields{lineCount, sheetHeader, lines} {}
  void AssignAll(const CDrvWriteGroupWork& source) {
    Assign(source);
    unused = source.unused;
    static_cast<DrvSheetGroupFields&>(*this) = source;
  }
  void Execute(int notify) override;

  std::int32_t unused = 0;

 private:
  // Each line as a write item of its own (each member of a whole-class line); the last error.
  std::int32_t WriteLineByLine();
  void WriteLine(std::int32_t index, const CDrvValue& value, const TagAddressKey& tag, std::int32_t& lastError);
};

class CDrvWriteItemWork : public CDrvPooledWork<CDrvWriteItemWork> {
 public:
  CDrvWriteItemWork() : CDrvPooledWork(kWorkWriteItem, nullptr, nullptr, -1) { value.type = kDrvTypeInteger; }
  CDrvWriteItemWork(const char16_t* station, const char16_t* header, const char16_t* address, std::int32_t group,
                    std::int32_t lineIndex, CDriverSheetLine* virtualLine, const CDrvValue& value,
                    const TagAddressKey* writeStatus, const TagAddressKey* writeCompleted, const TagAddressKey* tag,
                    const TaskMessage* pendingEntry)
      : CDrvPooledWork(kWorkWriteItem, station, header, group),
        lineIndex(lineIndex),
        address(address),
        virtualLine(virtualLine),
        writeStatus(writeStatus),
        writeCompleted(writeCompleted),
        value(value),
        tag(tag),
        pendingEntry(pendingEntry) {}
  void AssignAll(const CDrvWriteItemWork& source);
  void Execute(int notify) override;

  std::int32_t lineIndex = -1;
  CWideStringHolder<64> address;
  CDriverSheetLine* virtualLine = nullptr;
  // The main-sheet line whose queued flag the write set, when `virtualLine` is a copy of it;
  // cleared when the write ends.
  CDriverSheetLine* queuedLine = nullptr;
  const TagAddressKey* writeStatus = nullptr;
  const TagAddressKey* writeCompleted = nullptr;
  CDrvValue value{};
  const TagAddressKey* tag = nullptr;
  const TaskMessage* pendingEntry = nullptr;

 private:
  // The retry loop; true when the driver asked for the whole worksheet instead.
  bool WriteWithRetries();
  void WriteWholeSheet();
};

class CDrvReadVirtualGroupWork : public CDrvPooledWork<CDrvReadVirtualGroupWork>, public DrvReadBlockFields {
 public:
  CDrvReadVirtualGroupWork() : CDrvPooledWork(kWorkReadVirtualGroup, nullptr, nullptr, -1) {}
  CDrvReadVirtualGroupWork(const char16_t* station, const char16_t* header, std::int32_t group, std::int32_t lineCount,
                           CDriverReadBlock* readBlock)
      : CDrvPooledWork(kWorkReadVirtualGroup, station, header, group), DrvReadBlockFields{lineCount, readBlock} {}
  void AssignAll(const CDrvReadVirtualGroupWork& source) {
    Assign(source);
    static_cast<DrvReadBlockFields&>(*this) = source;
  }
  void Execute(int notify) override;

 private:
  void ClearQueuedFlags();
};

// Kinds 9 and 10: one message each, of the same fields.
template <typename T, std::int32_t Kind>
class CDrvUnsolicitedWork : public CDrvPooledWork<T>, public DrvUnsolicitedFields {
 public:
  explicit CDrvUnsolicitedWork(std::intptr_t parameter = 0, const char16_t* text = nullptr)
      : CDrvPooledWork<T>(Kind, nullptr, nullptr, -1), DrvUnsolicitedFields(parameter, text) {}
  void AssignAll(const T& source) {
    this->Assign(source);
    static_cast<DrvUnsolicitedFields&>(*this) = source;
  }
};

class CDrvUnsolicitedReadWork : public CDrvUnsolicitedWork<CDrvUnsolicitedReadWork, kWorkUnsolicitedRead> {
 public:
  using CDrvUnsolicitedWork::CDrvUnsolicitedWork;
  void Execute(int notify) override;
};

class CDrvUnsolicitedWriteWork : public CDrvUnsolicitedWork<CDrvUnsolicitedWriteWork, kWorkUnsolicitedWrite> {
 public:
  using CDrvUnsolicitedWork::CDrvUnsolicitedWork;
  void Execute(int notify) override;
};

class CDrvExecuteMessageWork : public CDrvPooledWork<CDrvExecuteMessageWork> {
 public:
  CDrvExecuteMessageWork(std::uint32_t message = 0, std::uintptr_t wParam = 0, std::intptr_t lParam = 0)
      : CDrvPooledWork(kWorkExecuteMessage, nullptr, nullptr, -1), message(message), wParam(wParam), lParam(lParam) {}
  void AssignAll(const CDrvExecuteMessageWork& source);
  void Execute(int notify) override;

  std::uint32_t message = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
};

class CDrvModemCommandWork : public CDrvPooledWork<CDrvModemCommandWork> {
 public:
  enum : std::int32_t { kDialOut = 0, kHangUp = 1, kReconnect = 2, kCleanUp = 3 };
  explicit CDrvModemCommandWork(std::int32_t subCommand = 0)
      : CDrvPooledWork(kWorkModemCommand, nullptr, nullptr, -1), subCommand(subCommand) {}
  void AssignAll(const CDrvModemCommandWork& source);
  void Execute(int notify) override;

  std::int32_t subCommand = 0;
};

class CDrvInitializeGroupsWork : public CDrvPooledWork<CDrvInitializeGroupsWork>, public DrvSheetGroupFields {
 public:
  CDrvInitializeGroupsWork() : CDrvPooledWork(kWorkInitializeGroups, nullptr, nullptr, -1) {}
  CDrvInitializeGroupsWork(const char16_t* station, const char16_t* header, std::int32_t group, std::int32_t lineCount,
                           const DriverSheetRecord* sheetHeader, const DriverSheetItem* lines)
      : CDrvPooledWork(kWorkInitializeGroups, station, header, group), DrvSheetGroupFields{lineCount, sheetHeader, lines} {}
  void AssignAll(const CDrvInitializeGroupsWork& source) {
    Assign(source);
    static_cast<DrvSheetGroupFields&>(*this) = source;
  }
  void Execute(int notify) override;
};

class CDrvInitializeVirtualGroupsWork : public CDrvPooledWork<CDrvInitializeVirtualGroupsWork>, public DrvReadBlockFields {
 public:
  CDrvInitializeVirtualGroupsWork() : CDrvPooledWork(kWorkInitializeGroups, nullptr, nullptr, -1) {}
  CDrvInitializeVirtualGroupsWork(const char16_t* station, const char16_t* header, std::int32_t group, std::int32_t lineCount,
                                  CDriverReadBlock* readBlock)
      : CDrvPooledWork(kWorkInitializeGroups, station, header, group), DrvReadBlockFields{lineCount, readBlock} {}
  void AssignAll(const CDrvInitializeVirtualGroupsWork& source) {
    Assign(source);
    static_cast<DrvReadBlockFields&>(*this) = source;
  }
  void Execute(int notify) override;
};

}  // namespace zorvik
