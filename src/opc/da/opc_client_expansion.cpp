// Rows of array and class tags into items: one item per array element and class member when
// [OPC] ExpandTag is on. The count and the expansion share one reading of the row, so the
// row-first-item table always matches the items written.
#include <algorithm>
#include <vector>

#include "opc/da/opc_client_sheet_layout.h"
#include "opc/da/opc_client_task.h"
#include "platform/corelib/corelib.h"
#include "platform/expr/expression_engine.h"
#include "platform/expr/text_fields.h"
#include "util/wide_text.h"

namespace zorvik {
using namespace opc_sheet;

namespace {
constexpr int kFirstClassType = 4;
constexpr std::uint16_t kMemberFlags = 0xE000;
constexpr int kMemberNameSize = 256;
}  // namespace

struct COPCClientTask::RowExpansion {
  TagAddressKey tag;  // the row's reference
  int from = 0;       // elements from .. to
  int to = 0;
  int classNumber = 0;
  bool classMembers = false;  // one pass per member of the class
  bool fixedMember = false;   // the row names one member
  std::vector<int> passes;    // member numbers; 0 is the pass without one

  int Count() const { return (to - from + 1) * static_cast<int>(passes.size()); }
};

std::optional<COPCClientTask::RowExpansion> COPCClientTask::ExpandedRow(int n, int row) {
  RowExpansion expansion;
  expansion.tag = CellOr<TagAddressKey>(GetBodyCell(n, row, kColumnTag));
  int size = 0;
  int type = 0;
  std::u16string className;
  if (DBGetTagSize(expansion.tag.tag, size) == 0 || DBGetTagType(expansion.tag.tag, type, &className) == 0)
    return std::nullopt;
  int memberCount = 0;
  if (type >= kFirstClassType) {
    if (DBClassFindName(className, expansion.classNumber) == 0) return std::nullopt;
    memberCount = DBClassGetMemberCount(expansion.classNumber);
  }
  const int index = expansion.tag.index;
  if (index != 0) {
    expansion.from = expansion.to = std::abs(index);
  } else if (size > 0 && m_expandTag) {
    // "Level[0]" in the worksheet means element 0 alone, although the key is that of "Level".
    std::u16string written;
    ReadSheetLine(n, row, kColumnTag, written);
    expansion.to = written.find(u"[0]") == std::u16string::npos ? size : 0;
  }
  const int member = expansion.tag.member & kMemberMask;
  if (member != 0) {
    expansion.fixedMember = true;
    expansion.passes = {member};
  } else if (memberCount > 0 && m_expandTag) {
    expansion.classMembers = true;
    for (int k = 1; k <= memberCount; ++k) expansion.passes.push_back(k);
  } else if (type < kFirstClassType || !m_expandTag) {
    expansion.passes = {0};
  }
  // A class without members, expanded, gives no item.
  return expansion;
}

std::u16string COPCClientTask::RowItemIdText(int n, int row) const {
  std::u16string text = BodyText(n, row, kColumnItemId);
  if (CheckedAt(m_groups, n, "group").evaluateItemNames) {
    // Evaluated whole, then cut: a long result is cut, not lost.
    std::u16string evaluated;
    std::u16string error;
    // Fields that do not compile were said with the row's line when the row was armed.
    std::u16string compileError;
    if (!ExpandTextFields(text, evaluated, error) &&
        CVGetVarsInStringUnlogged(text.c_str(), nullptr, 0, nullptr, compileError) != 0)
      CVTrace(FormatWide(u"OPCClient: Group %d, row %d: the item ID \"%s\" does not evaluate: %s", n + 1, row + 1, text,
                         error));
    text = std::move(evaluated);
  }
  if (text.size() > kMaxItemIdText) text.resize(kMaxItemIdText);
  return text;
}

int COPCClientTask::CountSheetItems(int n) {
  const int rows = GetSheetRowCount(n) + static_cast<int>(CheckedAt(m_groupItems, n, "group").size());
  int total = 0;
  for (int row = 0; row < rows; ++row) {
    if (const std::optional<RowExpansion> expansion = ExpandedRow(n, row)) total += expansion->Count();
  }
  return total;
}

void COPCClientTask::ExpandRow(int n, int row, int& next, int last) {
  std::vector<OpcClientItem>& items = CheckedAt(m_groupItems, n, "group");
  const std::optional<RowExpansion> expansion = ExpandedRow(n, row);
  if (!expansion) return;
  // Never past the group's items, whatever `last` says.
  const int limit = last >= 0 ? std::min(last, static_cast<int>(items.size()) - 1) : static_cast<int>(items.size()) - 1;
  const std::u16string text = RowItemIdText(n, row);
  const std::size_t dot = text.rfind(u'.');
  const std::u16string prefix = dot == std::u16string::npos ? text : text.substr(0, dot);
  const std::optional<std::u16string> suffix =
      dot == std::u16string::npos ? std::nullopt : std::optional(text.substr(dot + 1));
  const TagAddressKey& tag = expansion->tag;
  const bool elements = expansion->to > 0 && tag.index == 0;
  const std::int32_t onScreenOnly = CellOr<std::int32_t>(GetBodyCell(n, row, kColumnOnScreenOnly));
  const double scaleFactor = CellOr<double>(GetBodyCell(n, row, kColumnScaleFactor));
  const double scaleOffset = CellOr<double>(GetBodyCell(n, row, kColumnScaleOffset));
  for (int element = expansion->from; element <= expansion->to; ++element) {
    if (next > limit) return;
    std::u16string base = prefix;
    // A named member moves behind the element: "PLC.M.Speed" gives "PLC.M[0].Speed".
    if (suffix && !(elements && expansion->fixedMember)) base += u"." + *suffix;
    if (elements) base += FormatWide(u"[%d]", element);
    for (const int member : expansion->passes) {
      std::u16string name = base;
      if (expansion->classMembers) {
        char16_t memberName[kMemberNameSize] = {};
        DBClassGetMemberName(expansion->classNumber, member, memberName, kMemberNameSize);
        name += FormatWide(u".%s", memberName);
      } else if (expansion->fixedMember && elements && suffix) {
        name += u"." + *suffix;
      }
      OpcClientItem& item = items[static_cast<std::size_t>(next)];
      item.itemId = std::move(name);
      item.tag = tag;
      item.tag.index = static_cast<std::int16_t>(tag.index > 0 ? tag.index : -element);
      item.tag.member = static_cast<std::uint16_t>((tag.member & kMemberFlags) | member);
      item.onScreenOnly = onScreenOnly;
      item.scaleFactor = scaleFactor;
      item.scaleOffset = scaleOffset;
      item.row = row;
      if (++next > limit) return;
    }
  }
}

}  // namespace zorvik
