// The records of the OPC DA client: one per group (the group table), one per item, one per
// server connection, and the connection object that holds a server's interfaces.
//
// Contract:
// - A group is in use while its serverProgId is set (also to an empty text).
// - The client handle of an item is the group index in the low 16 bits and the item index in
//   the high 16 bits.
// - The records own nothing from the server: the interfaces a group holds are released by its
//   teardown before the record is reset. OpcServerEntry owns its connection object.
// - Indexes that come from outside the tables (messages, server handles) are checked with
//   CheckedAt, which throws CInvalidArgException, so the task's exception guard reports them
//   and nothing is read past a table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/sheet_cell.h"
#include "platform/com/com_interface.h"
#include "platform/com/com_object.h"
#include "platform/com/connection_point.h"
#include "platform/com/data_object.h"
#include "platform/com/opc_da.h"
#include "opc/da/opc_cmd_target.h"
#include "platform/corelib/corelib_tags.h"

namespace zorvik {

// The invalid-argument exception of the task's arrays.
class CInvalidArgException : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The element `index` of `table`; CInvalidArgException for an index outside it.
template <typename Table>
auto& CheckedAt(Table& table, std::int64_t index, const char* what) {
  if (index < 0 || static_cast<std::uint64_t>(index) >= table.size())
    throw CInvalidArgException(std::string(what) + " index " + std::to_string(index) + " is outside its table of " +
                               std::to_string(table.size()));
  return table[static_cast<std::size_t>(index)];
}

inline constexpr std::size_t kOpcNodeNameSize = 1024;  // characters with the terminator
inline constexpr std::size_t kOpcServerKeySize = 512;  // characters with the terminator
inline constexpr VARTYPE kOpcFailedItemType = VT_I4;

inline std::uint32_t OpcClientHandle(int group, int item) {
  return (static_cast<std::uint32_t>(group) & 0xFFFFu) | (static_cast<std::uint32_t>(item) << 16);
}

struct OpcClientItem {
  TagAddressKey tag{};
  std::u16string itemId;
  std::int32_t onScreenOnly = 0;
  OPCHANDLE hServer = 0;
  bool valid = false;
  VARTYPE canonicalType = VT_EMPTY;
  bool added = false;
  double scaleFactor = 0;
  double scaleOffset = 0;
  std::int32_t row = 0;
};

// A server group's state as IOPCGroupStateMgt::GetState gives it (without its name).
struct OpcGroupState {
  std::uint32_t rate = 0;
  int active = 0;
  std::int32_t timeBias = 0;
  float deadband = 0;
  LCID locale = 0;
  OPCHANDLE clientGroup = 0;
  OPCHANDLE serverGroup = 0;
};

// IOPCGroupStateMgt::SetState with the rate, active state and deadband of `wanted` and its other
// fields as GetState gave them; the server's rate goes to `revised`.
inline HRESULT SetGroupState(IOPCGroupStateMgt& stateMgt, OpcGroupState wanted, std::uint32_t& revised) {
  return stateMgt.SetState(&wanted.rate, &revised, &wanted.active, &wanted.timeBias, &wanted.deadband,
                           &wanted.locale, &wanted.clientGroup);
}

struct OpcClientGroup {
  // Copies of the worksheet's texts, so that a worksheet read again cannot leave them dangling.
  std::optional<std::u16string> serverProgId;  // none: the group is not in use
  std::optional<std::u16string> nodeExpression;
  std::u16string nodeName;   // at most kOpcNodeNameSize - 1 characters
  std::u16string serverKey;  // at most kOpcServerKeySize - 1 characters
  CSheetCellValue disable;
  CSheetCellValue updateRate;
  CSheetCellValue deadband;
  TagAddressKey statusTag{};
  std::int32_t readAfterWrite = 0;
  std::int32_t readBeforeWrite = 0;
  bool evaluateItemNames = false;
  OPCHANDLE hServerGroup = 0;
  bool groupAdded = false;
  std::uint32_t adviseConnection = 0;
  std::uint32_t writeAdviseConnection = 0;
  IOPCItemMgt* pItemMgt = nullptr;
  IOPCAsyncIO* pAsyncIO = nullptr;
  std::uint32_t refreshCancelId = 0;
  // The transaction id of the refresh whose reply is awaited; 0: none.
  std::uint32_t refreshTransaction = 0;
  IOPCSyncIO* pSyncIO = nullptr;
  IOPCGroupStateMgt* pGroupStateMgt = nullptr;
  IAdviseSink* pAdviseSink = nullptr;
  IDataObject* pDataObject = nullptr;
  IOPCAsyncIO2* pAsyncIO2 = nullptr;
  IConnectionPointContainer* pConnectionPointContainer = nullptr;
  IOPCDataCallback* pDataCallback = nullptr;
  IConnectionPoint* pConnectionPoint = nullptr;
  float specVersion = 0;
  // Null when it could not be made: the group then works without item retries.
  std::unique_ptr<std::vector<std::uint16_t>> pRetryItems;

  bool HasStatusTag() const { return statusTag.tag != 0; }
};

// The value of the task's server map: one per server key.
class OpcServerEntry {
 public:
  OpcServerEntry() = default;
  // Holds a reference of the connection object until the entry goes.
  explicit OpcServerEntry(COPCCmdTarget* connection);
  ~OpcServerEntry();
  OpcServerEntry(OpcServerEntry&& other) noexcept;
  OpcServerEntry& operator=(OpcServerEntry&& other) noexcept;
  OpcServerEntry(const OpcServerEntry&) = delete;
  OpcServerEntry& operator=(const OpcServerEntry&) = delete;

  COPCCmdTarget* connection() const { return m_connection; }

  int references = 0;
  HRESULT connectResult = kEFail;

 private:
  COPCCmdTarget* m_connection = nullptr;
};

}  // namespace zorvik
