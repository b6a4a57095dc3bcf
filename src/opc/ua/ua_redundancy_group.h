// A redundancy group of OPC UA servers: the entries of its servers, of which one is active.
// Only what the task's messages and connection statuses need is here: whether an entry is
// normal, the status a connection reports for its entry, and a switch asked for by name.
// Loading the group files, the checks, the watchdog and the switch itself come with the
// redundancy groups' own step.
//
// Contract:
// - Task thread: RequestSwitchByName. Library threads: OnServerStatus. Each field is one word
//   or flag written whole; the vectors change only while loading, before any connection.
// - Names of entries are compared exactly; the active connection name of a status without
//   regard to case.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::opcua {

struct UaServerEntry {
  static constexpr std::int32_t kNormal = 0;
  static constexpr std::int32_t kFailed = 1;
  static constexpr std::int32_t kWatchdogFailed = 2;
  static constexpr std::int32_t kStarting = 3;

  std::atomic<std::int32_t> State{kStarting};
  std::u16string ConnectionName;

  UaServerEntry() = default;
  explicit UaServerEntry(std::u16string name) : ConnectionName(std::move(name)) {}
  UaServerEntry(const UaServerEntry& other) : State(other.State.load()), ConnectionName(other.ConnectionName) {}
  UaServerEntry& operator=(const UaServerEntry& other) {
    State = other.State.load();
    ConnectionName = other.ConnectionName;
    return *this;
  }
};

struct UaRedundancyGroup {
  std::atomic<std::uint8_t> ActiveChanged{0};
  std::u16string Name;
  std::vector<UaServerEntry> Entries;
  // Name of the tag that shows the active connection name; empty for none.
  std::u16string ActiveStationTag;
  std::atomic<std::int32_t> ActiveIndex{0};
  std::atomic<std::int32_t> RequestedIndex{0};
  std::atomic<std::uint8_t> SwitchRequested{0};
  // The OPC UA client task's id: the writer of the active-station tag.
  std::int32_t TaskId = -1;

  // Empty without entries.
  std::u16string ActiveConnectionName() const;
  bool AnyEntryNormal() const;
  // The reported state of the entry of `name` (none: nothing); the active-station tag shows
  // the active name again once that entry is good.
  void OnServerStatus(std::u16string_view name, bool ok, std::int32_t code, std::u16string_view text);
  // True when another entry than the active one is asked for, normal, and so switched to at
  // the next check. An unknown or failed entry sets the active-station tag back.
  bool RequestSwitchByName(std::u16string_view name);
  // The active-station tag shows `name`, with "*" before it while a switch is unannounced.
  void WriteActiveStation(std::u16string_view name) const;

 private:
  UaServerEntry* FindEntry(std::u16string_view name);
};

}  // namespace zorvik::opcua
