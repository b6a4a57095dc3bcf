#include "opc/ua/ua_redundancy_group.h"

#include "platform/corelib/corelib.h"
#include "util/wide_text.h"

namespace zorvik::opcua {

std::u16string UaRedundancyGroup::ActiveConnectionName() const {
  const std::int32_t active = ActiveIndex.load();
  if (active < 0 || static_cast<std::size_t>(active) >= Entries.size()) return {};
  return Entries[static_cast<std::size_t>(active)].ConnectionName;
}

bool UaRedundancyGroup::AnyEntryNormal() const {
  for (const UaServerEntry& entry : Entries)
    if (entry.State.load() == UaServerEntry::kNormal) return true;
  return false;
}

UaServerEntry* UaRedundancyGroup::FindEntry(std::u16string_view name) {
  // The later of two entries of one name is the one found.
  UaServerEntry* found = nullptr;
  for (UaServerEntry& entry : Entries)
    if (entry.ConnectionName == name) found = &entry;
  return found;
}

void UaRedundancyGroup::OnServerStatus(std::u16string_view name, bool ok, std::int32_t /*code*/,
                                       std::u16string_view /*text*/) {
  UaServerEntry* entry = FindEntry(name);
  if (entry == nullptr) return;
  const std::u16string active = ActiveConnectionName();
  if (ok && EqualsNoCase(name, active)) WriteActiveStation(active);
  entry->State = ok ? UaServerEntry::kNormal : UaServerEntry::kFailed;
}

bool UaRedundancyGroup::RequestSwitchByName(std::u16string_view name) {
  if (name.empty()) return false;
  UaServerEntry* entry = FindEntry(name);
  if (entry == nullptr || entry->State.load() != UaServerEntry::kNormal) {
    WriteActiveStation(ActiveConnectionName());
    return false;
  }
  const auto index = static_cast<std::int32_t>(entry - Entries.data());
  RequestedIndex = index;
  WriteActiveStation(name);
  if (index == ActiveIndex.load()) return false;
  SwitchRequested = 1;
  return true;
}

void UaRedundancyGroup::WriteActiveStation(std::u16string_view name) const {
  if (name.empty() || ActiveStationTag.empty()) return;
  TagAddressKey tag;
  if (DBGetVar(tag, ActiveStationTag) == 0) return;
  CVWriteString(tag, ActiveChanged.load() != 0 ? u"*" + std::u16string(name) : std::u16string(name), TaskId);
}

}  // namespace zorvik::opcua
