// The set-up of group n from worksheet n: the group record, the items of its rows and the
// change messages that keep the group in step with its tags.
#include <array>

#include "opc/da/opc_client_sheet_layout.h"
#include "opc/da/opc_client_task.h"
#include "platform/corelib/corelib.h"
#include "platform/expr/expression_engine.h"

namespace zorvik {
using namespace opc_sheet;

// Builds a group record from a worksheet's header, expands its rows into items and hands the group
// over for connection. InitSheet leads: it disarms what an earlier set-up armed, clears the
// record, reads the header, arms the node's tags, evaluates the node, then goes through the rows.
// The arming methods post messages to the task when a tag used in an expression changes, and the
// same methods disarm them from the expression kept in the record. A missing header text is none,
// which differs from an empty one.
std::optional<std::u16string> COPCClientTask::HeaderText(int n, int field) const {
  const auto* text = static_cast<const std::u16string*>(GetHeaderCell(n, field));
  if (text == nullptr) return std::nullopt;
  return *text;
}

std::u16string COPCClientTask::BodyText(int n, int row, int column) const {
  return CellOr<std::u16string>(GetBodyCell(n, row, column));
}

std::u16string COPCClientTask::EvaluatedNode(int n, const std::u16string& expression, std::size_t size) const {
  // The size includes the terminator. The buffer starts zeroed, so it reads as empty text if the
  // engine writes nothing.
  std::vector<char16_t> result(size, u'\0');
  std::u16string why;
  if (CVExecuteStringUnlogged(expression.c_str(), result.data(), static_cast<int>(size), why) == 0)
    LogHeaderMistake(LogLevel::Error, n, kFieldNode, SheetTextMistake(expression, why, u"the server is looked for on this computer"));
  return result.data();
}

void COPCClientTask::ArmNodeTags(int n, const std::u16string& expression, bool arm) {
  std::array<TagAddressKey, kMaxExpressionTags> tags{};
  int count = 0;
  // A node whose fields do not compile is said by EvaluatedNode, with its line.
  std::u16string why;
  // The count is held to the array's 64 entries below, so a larger count cannot lead the loop past
  // its end.
  CVGetVarsInStringUnlogged(expression.c_str(), tags.data(), kMaxExpressionTags, &count, why);
  TaskMessage message;
  // This message carries the group number counted from 1, so group 0 sends 1; the item name
  // message in ArmRowTags carries the index counted from 0.
  CVMakeMessage(message, GetTaskId(), UM_OPC_REINIT_GROUP, static_cast<std::uint16_t>(n + 1), 0, 999, MainWindow());
  for (int i = 0; i < std::min(count, kMaxExpressionTags); ++i)
    CVPrepareEvent(arm ? 1 : 0, tags[static_cast<std::size_t>(i)], message, 0);
}

void COPCClientTask::ArmRowTags(int n, int row, bool arm) {
  std::array<TagAddressKey, kMaxExpressionTags> tags{};
  int count = 0;
  const std::u16string text = BodyText(n, row, kColumnItemId);
  std::u16string why;
  // The mistake is logged only when arming, so disarming the same row does not report it again.
  if (CVGetVarsInStringUnlogged(text.c_str(), tags.data(), kMaxExpressionTags, &count, why) == 0 && arm)
    LogRowMistake(LogLevel::Error, n, row, SheetTextMistake(text, why, u"the item ID is empty"));
  TaskMessage message;
  CVMakeMessage(message, GetTaskId(), UM_OPC_ITEM_NAME_CHANGED, static_cast<std::uint16_t>(n), row, 999, MainWindow());
  for (int i = 0; i < std::min(count, kMaxExpressionTags); ++i)
    CVPrepareEvent(arm ? 1 : 0, tags[static_cast<std::size_t>(i)], message, 1);
}

// Works from the record as it was when the tags were armed, so it has to run before that record is
// overwritten.
void COPCClientTask::ArmSheetTags(int n, const OpcClientGroup& group, bool arm) {
  if (group.nodeExpression.has_value()) ArmNodeTags(n, *group.nodeExpression, arm);
  if (!group.evaluateItemNames) return;
  for (int row = 0; row < GetSheetRowCount(n); ++row) ArmRowTags(n, row, arm);
}

void COPCClientTask::InitSheet(int n) {
  const int rows = GetSheetRowCount(n);
  const int items = static_cast<int>(CheckedAt(m_groupItems, n, "group").size());
  const int total = rows + items;
  if (total == 0) {
    // With neither rows nor items there is nothing to serve; clearing the ProgID marks the group
    // as out of use.
    if (n < static_cast<int>(m_groups.size())) m_groups[static_cast<std::size_t>(n)].serverProgId.reset();
    return;
  }
  if (n < m_groupCount) {
    // A group set up before and not torn down (a failed set-up) keeps what InitSheet armed:
    // disarmed first, so that each tag posts once.
    const OpcClientGroup& earlier = m_groups[static_cast<std::size_t>(n)];
    if (earlier.nodeExpression.has_value()) ArmSheetTags(n, earlier, false);
  } else {
    GrowGroupTables(n + 1);
  }

  // Taken only after the tables have grown, since growing can move the records and leave an
  // earlier reference dangling.
  OpcClientGroup& group = m_groups[static_cast<std::size_t>(n)];
  group = OpcClientGroup{};
  group.serverProgId = HeaderText(n, kFieldProgId);
  group.disable = CellOr<CSheetCellValue>(GetHeaderCell(n, kFieldDisable));
  group.updateRate = CellOr<CSheetCellValue>(GetHeaderCell(n, kFieldUpdateRate));
  group.deadband = CellOr<CSheetCellValue>(GetHeaderCell(n, kFieldDeadband));
  group.statusTag = CellOr<TagAddressKey>(GetHeaderCell(n, kFieldStatusTag));
  group.readAfterWrite = CellOr<std::int32_t>(GetHeaderCell(n, kFieldReadAfterWrite));
  group.readBeforeWrite = CellOr<std::int32_t>(GetHeaderCell(n, kFieldReadBeforeWrite));
  // A missing cell counts as 0, which is not 1, so item IDs are evaluated unless the worksheet
  // asks for literal ones.
  group.evaluateItemNames = CellOr<std::int32_t>(GetHeaderCell(n, kFieldItemNames)) != kLiteralItemNames;
  // Holds a value even when the cell is missing or empty; a later InitSheet takes that as the sign
  // that this group was armed.
  group.nodeExpression = HeaderText(n, kFieldNode).value_or(std::u16string());

  // Armed before the evaluation, so that a node tag changing in between still posts its message.
  ArmNodeTags(n, *group.nodeExpression, true);
  group.nodeName = EvaluatedNode(n, *group.nodeExpression, kOpcNodeNameSize);
  // ProgID and node together name the connection, so groups with the same pair share one. The cut
  // leaves room for a terminator.
  group.serverKey = (group.serverProgId.value_or(std::u16string()) + group.nodeName).substr(0, kOpcServerKeySize - 1);
  if (group.serverProgId.value_or(std::u16string()).empty()) return;

  const int itemCount = CountSheetItems(n);
  m_itemCount[static_cast<std::size_t>(n)] = itemCount;
  std::vector<OpcClientItem>& groupItems = m_groupItems[static_cast<std::size_t>(n)];
  groupItems.resize(static_cast<std::size_t>(std::max(itemCount, 0)));

  std::vector<std::int32_t>& rowFirstItem = m_rowFirstItem[static_cast<std::size_t>(n)];
  // One entry more than there are rows: row r owns the items from entry r up to entry r + 1. Rows
  // giving 2, 0 and 1 items store 0, 2, 2, 3, so the second row has an empty range.
  rowFirstItem.assign(static_cast<std::size_t>(total) + 1, 0);
  int running = 0;
  for (int row = 0; row < total; ++row) {
    if (group.evaluateItemNames) ArmRowTags(n, row, true);
    // Stored before ExpandRow, which advances running past the row's items.
    rowFirstItem[static_cast<std::size_t>(row)] = running;
    ExpandRow(n, row, running, -1);
  }
  rowFirstItem[static_cast<std::size_t>(total)] = running;
  // Has to exist before ConnectGroup, because AddRetryItem cannot record a refused item without a
  // list.
  group.pRetryItems = std::make_unique<std::vector<std::uint16_t>>();
  ConnectGroup(n);
}

}  // namespace zorvik
