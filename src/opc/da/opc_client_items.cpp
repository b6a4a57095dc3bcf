// The items a set-up group holds on its server, kept in step with the run time: on-screen-only
// items follow the open screens, refused items are offered again from the retry list, and a
// row whose item-ID expression changed swaps its items. Task thread only.
#include <algorithm>

#include "core/resource_strings.h"
#include "opc/da/opc_client_task.h"
#include "platform/corelib/corelib.h"

namespace zorvik {
namespace {

// Two routes change a group's items on the server. UpdateItemStates and ReloadRowItems collect the
// server handles to drop and the definitions to offer, mark those items as not added, and pass
// both lists to ExchangeItems, which keeps an active group inactive during the change.
// RetryFailedItems offers the retry list straight through AddItems and leaves the group's state
// alone. In both routes the reply decides, item by item, between StoreAddedItem and RefuseItem,
// and the retry list remembers what was refused.
constexpr std::uint32_t kScreenAddFailedText = 333;
constexpr std::uint32_t kRetryAddFailedText = 335;
constexpr std::uint32_t kItemRefusedText = 658;

}  // namespace

// Returns the item's position in the list, or -1 when the group has no list. An index already
// present is not added twice: with {2, 7, 1}, adding 7 gives 1.
int COPCClientTask::AddRetryItem(int g, std::uint16_t item) {
  std::vector<std::uint16_t>* retry = CheckedAt(m_groups, g, "group").pRetryItems.get();
  if (retry == nullptr) return -1;
  const auto found = std::find(retry->begin(), retry->end(), item);
  if (found != retry->end()) return static_cast<int>(found - retry->begin());
  retry->push_back(item);
  return static_cast<int>(retry->size()) - 1;
}

// An absent index or a group without a list is no error, so callers need not check first. The
// erase shifts the list, so this must not run while a caller walks it.
void COPCClientTask::RemoveRetryItem(int g, std::uint16_t item) {
  std::vector<std::uint16_t>* retry = CheckedAt(m_groups, g, "group").pRetryItems.get();
  if (retry == nullptr) return;
  const auto found = std::find(retry->begin(), retry->end(), item);
  if (found != retry->end()) retry->erase(found);
}

// Leaves hServer as it was: the old handle counts only while `added` is true, so callers test
// `added` before they reset.
void COPCClientTask::ResetItem(OpcClientItem& item) {
  item.added = false;
  item.valid = false;
  item.canonicalType = kOpcFailedItemType;
}

void COPCClientTask::StoreAddedItem(OpcClientItem& item, const OPCITEMRESULT& result) {
  item.valid = true;
  item.added = true;
  item.hServer = result.hServer;
  item.canonicalType = result.vtCanonicalDataType;
}

// `status` is the result of the whole AddItems call and `error` the item's own: the group's status
// takes the first, the trace the second. Listing the item for the retry is left to the caller.
void COPCClientTask::RefuseItem(int n, int i, HRESULT status, HRESULT error) {
  OpcClientItem& item = Item(n, i);
  WriteStatus(CheckedAt(m_groups, n, "group"), status);
  ResetItem(item);
  TraceOpc(kItemRefusedText, {n + 1, item.row + 1, static_cast<std::uint32_t>(error)});
}

bool COPCClientTask::IsConnected(int n) const {
  const OpcClientGroup& group = CheckedAt(m_groups, n, "group");
  return group.serverProgId.has_value() && m_servers.contains(group.serverKey) && group.pItemMgt != nullptr &&
         !CheckedAt(m_groupItems, n, "group").empty();
}

void COPCClientTask::ExchangeItems(int n, std::vector<OPCHANDLE>& handles, std::vector<OPCITEMDEF>& definitions) {
  if (handles.empty() && definitions.empty()) return;
  OpcClientGroup& group = CheckedAt(m_groups, n, "group");
  OpcGroupState state;
  // A group whose state cannot be read counts as inactive: no state change around the change.
  if (group.pGroupStateMgt == nullptr || Failed(GetGroupState(*group.pGroupStateMgt, state))) state.active = 0;
  const int active = state.active;
  // Only `active` differs from the state just read, so the rate and deadband go back to the server
  // unchanged.
  const auto setActive = [&](int wanted) {
    OpcGroupState changed = state;
    changed.active = wanted;
    std::uint32_t revised = 0;
    SetGroupState(*group.pGroupStateMgt, changed, revised);
  };
  if (active != 0) setActive(0);
  if (!handles.empty()) {
    HRESULT* errors = nullptr;
    group.pItemMgt->RemoveItems(static_cast<std::uint32_t>(handles.size()), handles.data(), &errors);
    // The per-item results are not read, because the callers have already reset these items, but
    // the array still has to be freed here.
    FreeTaskMemory(errors);
  }
  if (!definitions.empty()) {
    AddItemsReply reply(*this);
    const HRESULT result = AddItems(n, definitions, reply);
    const int taskId = GetTaskId();
    if (Failed(result)) {
      WriteStatus(group, result);
      TraceOpc(kScreenAddFailedText, {n + 1, result});
      for (const OPCITEMDEF& definition : definitions) {
        // The upper 16 bits of hClient hold the item's index: 0x00020000 gives item 2.
        const auto i = static_cast<std::uint16_t>(definition.hClient >> 16);
        AddRetryItem(n, i);
        CVSetQuality(Item(n, i).tag, 0, taskId);
      }
    } else {
      for (std::size_t k = 0; k < definitions.size(); ++k) {
        const auto i = static_cast<std::uint16_t>(definitions[k].hClient >> 16);
        if (Failed(reply.errors[k])) {
          RefuseItem(n, i, result, reply.errors[k]);
          AddRetryItem(n, i);
          CVSetQuality(Item(n, i).tag, 0, taskId);
        } else {
          StoreAddedItem(Item(n, i), reply.results[k]);
        }
      }
    }
  }
  if (active != 0) setActive(1);
}

void COPCClientTask::UpdateItemStates() {
  for (int g = 0; g < GetSheetCountLoaded(); ++g) {
    if (!IsConnected(g) || ItemCount(g) == 0) continue;
    std::vector<OPCHANDLE> handles;
    std::vector<OPCITEMDEF> definitions;
    const int count = ItemCount(g);
    handles.reserve(static_cast<std::size_t>(count));
    definitions.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      OpcClientItem& item = Item(g, i);
      if (item.tag.tag == 0 || item.onScreenOnly == 0) continue;
      const bool shown = CVIsVarOnScreen(item.tag) != 0;
      // An item that is neither shown nor added falls through both branches, so a refused one
      // stays on the retry list until RetryFailedItems drops it.
      if (!shown && item.added) {
        handles.push_back(item.hServer);
        RemoveRetryItem(g, static_cast<std::uint16_t>(i));
        ResetItem(item);
      } else if (shown && !item.added) {
        definitions.push_back(ItemDefinition(g, i));
        ResetItem(item);
      }
    }
    ExchangeItems(g, handles, definitions);
  }
}

void COPCClientTask::RetryFailedItems() {
  const int taskId = GetTaskId();
  for (int g = 0; g < GetSheetCountLoaded(); ++g) {
    if (!IsConnected(g)) continue;
    const std::vector<std::uint16_t>* retry = m_groups[static_cast<std::size_t>(g)].pRetryItems.get();
    if (retry == nullptr || retry->empty()) continue;
    std::vector<OPCITEMDEF> definitions;
    definitions.reserve(retry->size());
    for (const std::uint16_t i : *retry) {
      // Stale indexes are skipped but not erased: with three items and the list {2, 9}, 2 is
      // offered and 9 stays.
      if (i >= ItemCount(g) || Item(g, i).tag.tag == 0) continue;
      definitions.push_back(ItemDefinition(g, i));
      ResetItem(Item(g, i));
    }
    if (definitions.empty()) continue;
    AddItemsReply reply(*this);
    const HRESULT result = AddItems(g, definitions, reply);
    if (Failed(result)) {
      WriteStatus(m_groups[static_cast<std::size_t>(g)], result);
      TraceOpc(kRetryAddFailedText, {g + 1, result});
      for (const OPCITEMDEF& definition : definitions)
        CVSetQuality(Item(g, static_cast<int>(definition.hClient >> 16)).tag, 0, taskId);
      continue;
    }
    // This walks the definitions and not the list, so RemoveRetryItem may erase while it runs.
    for (std::size_t k = 0; k < definitions.size(); ++k) {
      const auto i = static_cast<std::uint16_t>(definitions[k].hClient >> 16);
      OpcClientItem& item = Item(g, i);
      if (Failed(reply.errors[k])) {
        RefuseItem(g, i, result, reply.errors[k]);
        // Offered again by the screens once its tag is shown.
        if (item.onScreenOnly != 0 && CVIsVarOnScreen(item.tag) == 0) RemoveRetryItem(g, i);
        CVSetQuality(item.tag, 0, taskId);
      } else {
        StoreAddedItem(item, reply.results[k]);
        RemoveRetryItem(g, i);
      }
    }
  }
}

void COPCClientTask::ReloadRowItems(int g, std::intptr_t row) {
  if (!IsConnected(g) || ItemCount(g) == 0) return;
  const std::vector<std::int32_t>& rowFirst = RowFirstItem(g);
  // Each entry is a row's first item and the next entry ends that row, so the last row needs one
  // entry after it: {0, 4, 5} gives row 0 the items 0 to 3 and row 1 item 4.
  const int first = CheckedAt(rowFirst, row, "row");
  const int last = CheckedAt(rowFirst, row + 1, "row") - 1;
  // A row that gives no item has nothing to swap.
  if (first > last || Item(g, first).tag.tag == 0) return;
  // The row's first item decides for the whole row: if it is on-screen-only and not shown, the
  // added items are taken out and nothing is offered.
  bool replace = true;
  if (Item(g, first).onScreenOnly != 0 && CVIsVarOnScreen(Item(g, first).tag) == 0) {
    if (!Item(g, first).added) return;
    replace = false;
  }
  std::vector<OPCITEMDEF> definitions;
  if (replace) {
    int next = first;
    // The definitions are built from the new item IDs, so the row is expanded before them.
    ExpandRow(g, static_cast<int>(row), next, last);
    definitions.reserve(static_cast<std::size_t>(last - first + 1));
    for (int i = first; i <= last; ++i) definitions.push_back(ItemDefinition(g, i));
  }
  std::vector<OPCHANDLE> handles;
  for (int i = first; i <= last; ++i) {
    OpcClientItem& item = Item(g, i);
    if (item.added) handles.push_back(item.hServer);
    if (replace || item.added) RemoveRetryItem(g, static_cast<std::uint16_t>(i));
    ResetItem(item);
  }
  ExchangeItems(g, handles, definitions);
}

}  // namespace zorvik
