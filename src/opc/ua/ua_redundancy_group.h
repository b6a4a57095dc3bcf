// A redundancy group of OPC UA servers: the ordered entries of its servers, of which one at a
// time is active for every worksheet group that names the redundancy group. The group follows
// each server's state from status reports and data changes, watches that the active server
// keeps delivering (watchdog), picks the server to switch to, and writes each server's status
// and the active server's name into tags.
//
// Contract:
// - Threads: loading, CheckSwitch, RequestSwitchByName and ShowActiveStation run on the task
//   thread; OnServerStatus and FeedWatchdog on the connection library's threads too. Every
//   state field (entry states and ticks, active and requested index, flags, LastCheckTick) is
//   read and changed under the group's own lock; the lock is never held across a tag write.
// - The names, texts, parsed values and the entries vector change only while loading, before
//   any connection exists: readers take them without the lock.
// - Entries are found by name exactly (of two of one name, the later); the active connection
//   name of a status report is compared without regard to case.
// - An entry is eligible for a switch when it is normal and its condition is not above 0.
// - Times are on the injectable clock, as unsigned 32-bit differences.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/sheet_cell.h"
#include "platform/expr/expression_engine.h"

namespace zorvik {
class CKELStdioFile;
}

namespace zorvik::opcua {

struct UaServerEntry {
  static constexpr std::int32_t kNormal = 0;
  static constexpr std::int32_t kFailed = 1;
  static constexpr std::int32_t kWatchdogFailed = 2;
  static constexpr std::int32_t kStarting = 3;

  UaServerEntry();
  explicit UaServerEntry(std::u16string connectionName);

  // The last data change while active.
  std::uint32_t LastChangeTick;
  std::int32_t State = kStarting;
  // Tags of the status code and text; empty for none.
  std::u16string StatusTag;
  std::u16string MessageTag;
  std::u16string ConnectionName;
  std::u16string ConditionText;
  // A number or a tag; above 0 blocks the entry.
  TagConstant Condition;

  bool Blocked() const;
};

// Status codes and texts the group writes into an entry's status tags.
inline constexpr std::int32_t kUaEntryNormalCode = 1;
inline constexpr std::int32_t kUaEntryStartingCode = -1;
inline constexpr std::int32_t kUaEntryWatchdogCode = -2;
inline constexpr char16_t kUaEntryNormalText[] =
    u"The connection to the server is established and is working in normal mode";
inline constexpr char16_t kUaEntryWatchdogResetText[] = u"Watchdog fail has been reset";
inline constexpr char16_t kUaEntryStartingText[] = u"Starting the server";
inline constexpr char16_t kUaEntryWatchdogText[] =
    u"Watchdog failed: The OPC Server stopped reporting changes from the field device (e.g.: PLC)";

class UaRedundancyGroup {
 public:
  UaRedundancyGroup();
  UaRedundancyGroup(const UaRedundancyGroup&) = delete;
  UaRedundancyGroup& operator=(const UaRedundancyGroup&) = delete;

  // Set by a switch until the task has announced it: the active-station tag shows "*" first.
  std::uint8_t ActiveChanged = 0;
  // The file name without ".UaGroup".
  std::u16string Name;
  // Entry index by connection name; rebuilt by SetEntries.
  std::map<std::u16string, std::size_t> EntriesByName;
  // In file order; index 0 is the primary server.
  std::vector<UaServerEntry> Entries;
  std::uint8_t RetryPrimaryEnabled = 0;
  // Minutes.
  std::u16string RetryPrimaryText = u"5";
  std::uint8_t WatchdogEnabled = 0;
  // Seconds.
  std::u16string WatchdogText = u"60";
  // Name of the tag that shows the active connection name; empty for none.
  std::u16string ActiveStationTag;
  std::int32_t ActiveIndex = 0;
  std::int32_t RequestedIndex = 0;
  std::uint8_t SwitchRequested = 0;
  TagConstant RetryPrimaryValue;
  TagConstant WatchdogValue;
  std::uint32_t LastCheckTick;
  // The OPC UA client task's id: the writer of the active-station tag.
  std::int32_t TaskId = -1;

  // Sets the entries and rebuilds EntriesByName.
  void SetEntries(std::vector<UaServerEntry> entries);
  // Takes what a group file gives (names, entries, flags, texts, parsed values, task id) and
  // keeps this group's active and requested index, request flag and last check. An index
  // that the new entries do not reach falls back to the primary.
  void TakeLoaded(UaRedundancyGroup&& loaded);

  // Empty without entries.
  std::u16string ActiveConnectionName() const;
  std::vector<std::u16string> GetConnectionNames() const;
  bool AnyEntryNormal() const;
  std::int32_t EntryState(std::size_t index) const;

  // The reported state of the entry of `name` (none: nothing). The connection library reports
  // an established connection as Good (0): that is the code 1 of the entry's status.
  void OnServerStatus(std::u16string_view name, bool ok, std::int32_t code, std::u16string_view text);
  // The entry of `name` shows that its server is starting; its state stays as it is.
  void MarkStarting(std::u16string_view name);
  // A data change of the active server.
  void FeedWatchdog();
  // True when another entry than the active one is asked for, normal, and so switched to at
  // the next check. An unknown or failed entry sets the active-station tag back; a blocked
  // one leaves the tag with the request.
  bool RequestSwitchByName(std::u16string_view name);
  // The active-station tag shows `name`, with "*" before it while a switch is unannounced.
  void WriteActiveStation(std::u16string_view name) const;
  // The announced state: no "*", the active name in the active-station tag.
  void ShowActiveStation();
  // The switching rule; true when it switched.
  bool CheckSwitch();

  // The groups of the files `folder` + "*" + `extension`, stored in `groups` by name. A file
  // that does not open is skipped; a missing folder gives none. With the reading task's name,
  // a tag name that names no tag is one error with the file and the line (SheetCellTag); the
  // writes of its values then say nothing more.
  static void ReadRedundancyGroupFiles(std::map<std::u16string, UaRedundancyGroup>& groups,
                                       std::u16string_view folder, std::u16string_view extension,
                                       std::int32_t taskId, std::u16string_view task = {});
  // The settings and server lines of one open group file; `place` (its line is set here) names
  // the task and the file for the tag names it checks, null for none.
  void ReadGroupFile(CKELStdioFile& file, SheetCellPlace* place = nullptr);

 private:
  struct TagWrite {
    std::u16string tag;
    bool isText;
    std::int32_t code;
    std::u16string text;
    std::int32_t writer;
  };
  using TagWrites = std::vector<TagWrite>;
  static void Apply(const TagWrites& writes);

  // Under the lock.
  const UaServerEntry* FindEntry(std::u16string_view name) const;
  UaServerEntry* ActiveEntry();
  bool Eligible(std::size_t index) const;
  void SetEntryStatus(UaServerEntry& entry, bool ok, std::int32_t code, std::u16string_view text,
                      TagWrites& writes) const;
  void StationWrite(std::u16string_view name, TagWrites& writes) const;
  void ResetWatchdogFailure(UaServerEntry& entry, TagWrites& writes) const;
  void CheckWatchdog(TagWrites& writes);
  void RefreshStandbyEntries(TagWrites& writes);
  bool RetryPrimaryDue(TagWrites& writes);
  bool RetryPrimaryOn() const;
  void SwitchTo(std::size_t index, TagWrites& writes);

  mutable std::mutex m_lock;
};

}  // namespace zorvik::opcua
