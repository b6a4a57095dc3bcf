// The OPC UA client task's messages: the tag events armed per group (enable, subscription,
// triggers, write enable, reloads), the screens shown, and the active station of a
// redundancy group changed by another task.
#include <algorithm>
#include <vector>

#include "core/resource_strings.h"
#include "opc/ua/ua_client_task.h"
#include "platform/corelib/corelib.h"
#include "util/wide_text.h"

namespace zorvik::opcua {
namespace {

// Ids of the string resources for this file's traces. The first is formatted with the redundancy
// group's name, the second with the group number counted from 1, and the third with the lParam
// that matched no redundancy group.
constexpr std::uint32_t kActiveStationChangedText = 717;
constexpr std::uint32_t kInvalidGroupMessageText = 718;
constexpr std::uint32_t kActiveStationFailedText = 719;
// The longest station name read from a tag. The buffer is one character larger, so that the text
// stays terminated.
constexpr int kStationTextChars = 256;

// The group index sits in the high 16 bits of the lower 32. The cast to a signed type comes before
// the shift, so 0x00050000 gives 5 and 0xFFFF0000 gives -1, which the range check then rejects.
int GroupOfMessage(std::intptr_t lParam) { return static_cast<std::int32_t>(lParam) >> 16; }

}  // namespace

// Handles the three messages that need no group record first, then checks group, connection and
// disabled state for the rest. It returns 0 when one of these checks stops the message and 1
// otherwise, also for ids that have no effect.
std::intptr_t COpcUaClientTask::TaskProc(std::intptr_t sender, std::uint32_t messageId, std::uint16_t /*wParam*/,
                                         std::intptr_t lParam) {
  switch (messageId) {
    case UM_UA_SCREEN_ITEMS:
      UpdateScreenItems();
      return 1;
    case UM_UA_ACTIVE_STATION_CHANGED:
      OnActiveStationChanged(sender, lParam);
      return 1;
    case UM_UA_RELOAD:
      // This reload runs ahead of the checks below, so it also reaches a worksheet group that is
      // disabled or has no connection.
      ReloadGroup(GroupOfMessage(lParam));
      return 1;
    default:
      break;
  }
  const int g = GroupOfMessage(lParam);
  // An index outside the groups is dropped without a trace; the trace below is kept for groups
  // that are counted but have no record or connection.
  if (g < 0 || g >= GroupCount()) return 0;
  UaGroup* group = Group(g);
  UaConnectionSet* connections = group != nullptr ? GetConnectionForGroup(g) : nullptr;
  if (connections == nullptr) {
    Trace(1, 0, FormatWide(LoadResourceString(kInvalidGroupMessageText), g + 1));
    return 0;
  }
  // The message about the disable field has to pass, or a disabled group could not be enabled
  // again.
  if (group->m_nDisabled != 0 && messageId != UM_UA_DISABLE_CHANGED) return 0;
  switch (messageId) {
    case UM_UA_DISABLE_CHANGED:
      // The settings are read afresh first, because both calls below use them, including the
      // m_nDisabled that decides between enabling and disabling.
      LoadGroupSettings(g);
      connections->SetSubscription(g, group->m_bSubscribe == 1 ? 1 : 0, group->m_nPublishRate,
                                   group->m_nSamplingRate, group->m_nSubscriptionParam);
      connections->EnableGroup(g, group->m_nDisabled == 0 ? 1 : 0);
      break;
    case UM_UA_SUBSCRIPTION_CHANGED:
      ReapplyGroupSettings(g);
      break;
    case UM_UA_READ:
    case UM_UA_READ_DEVICE:
      PerformReadGroup(g, messageId == UM_UA_READ_DEVICE ? 1 : 0);
      break;
    case UM_UA_WRITE:
    case UM_UA_WRITE_DEVICE:
      PerformWriteGroup(g, messageId == UM_UA_WRITE_DEVICE ? 1 : 0);
      break;
    case UM_UA_WRITE_ENABLE_CHANGED:
      // Only this one field is evaluated again, and any nonzero result is stored as 1.
      group->m_bWriteEnabled = EvaluateGroupInteger(g, kUaWriteEnableField) != 0 ? 1 : 0;
      break;
    case UM_UA_RELOAD_BY_TAG:
      // The task's own reset of the reload tag must not reload again.
      if (sender == GetTaskId()) break;
      ReloadGroup(g);
      if (IsWorksheetGroup(g)) {
        // The reference is fetched after the reload, which has freed and rebuilt the sheet header.
        // Writing with the task's own id as sender is what lets the check above recognise the
        // message caused by this reset.
        if (const TagAddressKey* reloadTag = GetGroupTagRef(g, kUaReloadTriggerField)) CVWriteInt(*reloadTag, 0, GetTaskId());
      }
      break;
    default:
      // 1036 (a parameter tag changed), 1027, 1028, 1030 and all others: nothing to do.
      break;
  }
  return 1;
}

// The group is taken out while its old sheet is still in memory, then the sheet is freed, loaded
// and set up again. The screen items are asked for last, as the rows may have changed. Groups made
// from communication URLs have no worksheet and are left alone.
void COpcUaClientTask::ReloadGroup(int g) {
  if (!IsWorksheetGroup(g)) return;
  ExitSheet(g);
  FreeSheetHeader(g);
  FreeSheetBody(g);
  // Worksheets are numbered from 1 and groups from 0, so group 0 reloads sheet 1.
  int sheetNumber = g + 1;
  SheetSearchHandle search;
  LoadSheet(sheetNumber, search);
  InitSheet(g);
  RequestScreenItemsUpdate();
}

void COpcUaClientTask::OnActiveStationChanged(std::intptr_t sender, std::intptr_t lParam) {
  if (sender == GetTaskId()) return;
  UaRedundancyGroup* redundancy = nullptr;
  // The lParam is compared with the addresses of the groups held here and is not itself
  // dereferenced, so a value that matches none ends in the trace below.
  for (auto& [name, candidate] : m_mapRedundancyGroups)
    if (reinterpret_cast<std::intptr_t>(&candidate) == lParam) redundancy = &candidate;
  if (redundancy == nullptr) {
    Trace(0, 0, FormatWide(LoadResourceString(kActiveStationFailedText), static_cast<std::uint64_t>(lParam)));
    return;
  }
  TagAddressKey tag;
  char16_t text[kStationTextChars + 1] = {};
  std::u16string unused;
  // If the tag's name cannot be resolved, the text stays empty and is handled as an empty station
  // name.
  if (DBGetVarExplained(tag, redundancy->ActiveStationTag, unused) != 0) CVReadString(tag, text, kStationTextChars);
  std::u16string_view station(text);
  // Stars around the name are cut off: "**A*" becomes "A*" and then "A". A text of stars alone
  // becomes empty, and the second cut then yields empty too, because npos + 1 is 0.
  const std::size_t first = station.find_first_not_of(u'*');
  station = first == std::u16string_view::npos ? std::u16string_view() : station.substr(first);
  station = station.substr(0, station.find_last_not_of(u'*') + 1);
  // The comparison comes first, so naming the station that is already active requests nothing. The
  // change is traced only when the request was accepted.
  if (station == redundancy->ActiveConnectionName() || !redundancy->RequestSwitchByName(station)) return;
  Trace(0, 2, FormatWide(LoadResourceString(kActiveStationChangedText), redundancy->Name));
}

void COpcUaClientTask::UpdateScreenItems() {
  for (const auto& [g, group] : m_mapGroups) {
    if (group->m_screenItems.empty()) continue;
    const UaConnectionSet* connections = GetConnectionForGroup(g);
    if (connections == nullptr) continue;
    std::vector<std::int32_t> onScreen(group->m_screenItems.size());
    // A row whose tag cell names no tag counts as not on screen, which keeps onScreen parallel to
    // m_screenItems.
    std::transform(group->m_screenItems.begin(), group->m_screenItems.end(), onScreen.begin(), [&](std::int32_t row) {
      const TagAddressKey* tag = GetGroupTagRef(g, kUaTagColumn, row);
      return tag != nullptr ? CVIsVarOnScreen(*tag) : 0;
    });
    connections->SetScreenItems(g, group->m_screenItems.data(), onScreen.data(),
                                static_cast<std::int32_t>(onScreen.size()));
  }
}

}  // namespace zorvik::opcua
