/*
 * Tracks the state of an ordered list of servers and decides which one is active. Status reports
 * and data changes update the entry states; a switch by name is only recorded, and CheckSwitch
 * later carries it out or else runs the watchdog and looks for a better entry. Public methods that
 * write tags collect the writes in a list under m_lock and hand it to Apply once the lock is
 * released. The private helpers take no lock themselves and rely on the caller to hold it.
 */
#include "opc/ua/ua_redundancy_group.h"

#include <utility>

#include "platform/corelib/corelib.h"
#include "platform/win/clock.h"
#include "util/wide_text.h"

namespace zorvik::opcua {
namespace {

// Floors for the configured times after conversion to milliseconds: a watchdog of 2 s gives 2000
// and runs as 5000, a retry of half a minute gives 30000 and runs as 60000. Settings of 0 or less
// never get this far, as the callers treat them as off.
constexpr std::uint32_t kMinimumWatchdogMs = 5000;
constexpr std::uint32_t kMinimumRetryPrimaryMs = 60000;

TagConstant ConstantOf(double number, std::u16string_view text) {
  TagConstant constant;
  constant.number = number;
  constant.text = text;
  return constant;
}

// `ms` milliseconds, at least `floor`, within the tick counter's range.
std::uint32_t MillisecondsAtLeast(double ms, std::uint32_t floor) {
  // The upper bound is tested before the cast, because converting a double beyond the range of the
  // integer type is undefined. For example, 80000 minutes are 4800000000 ms and become 4294967295.
  if (ms <= floor) return floor;
  return ms >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(ms);
}

double CurrentNumber(const TagConstant& constant) {
  // Starts at 0, so a constant whose reading stores nothing blocks no entry and leaves its timer
  // off.
  double number = 0;
  CVGetCteVC(constant, number);
  return number;
}

}  // namespace

// Starting from the current tick keeps a new entry from looking as if it had been silent since
// tick 0.
UaServerEntry::UaServerEntry() : LastChangeTick(TickCount()) {}

UaServerEntry::UaServerEntry(std::u16string connectionName)
    : LastChangeTick(TickCount()), ConnectionName(std::move(connectionName)) {}

// Reads the condition anew on each call, so a changed tag value counts from the next call on.
bool UaServerEntry::Blocked() const { return CurrentNumber(Condition) > 0; }

UaRedundancyGroup::UaRedundancyGroup()
    : RetryPrimaryValue(ConstantOf(5, u"5")), WatchdogValue(ConstantOf(60, u"60")), LastCheckTick(TickCount()) {}

void UaRedundancyGroup::SetEntries(std::vector<UaServerEntry> entries) {
  Entries = std::move(entries);
  // The map holds positions in Entries, so it must be rebuilt whenever the vector is replaced; old
  // positions could point at other servers or past the end.
  EntriesByName.clear();
  for (std::size_t i = 0; i < Entries.size(); ++i) EntriesByName[Entries[i].ConnectionName] = i;
}

void UaRedundancyGroup::TakeLoaded(UaRedundancyGroup&& loaded) {
  // Locks this group only. The lock of `loaded` is not taken, so no other thread may be using that
  // object.
  const std::lock_guard lock(m_lock);
  Name = std::move(loaded.Name);
  SetEntries(std::move(loaded.Entries));
  RetryPrimaryEnabled = loaded.RetryPrimaryEnabled;
  WatchdogEnabled = loaded.WatchdogEnabled;
  RetryPrimaryText = std::move(loaded.RetryPrimaryText);
  WatchdogText = std::move(loaded.WatchdogText);
  ActiveStationTag = std::move(loaded.ActiveStationTag);
  RetryPrimaryValue = loaded.RetryPrimaryValue;
  WatchdogValue = loaded.WatchdogValue;
  TaskId = loaded.TaskId;
  // A file that lost entries since the last load must not leave an index beyond them.
  const auto count = static_cast<std::int32_t>(Entries.size());
  // With entry 2 active and a new file of two entries, the index becomes 0. With no entries it is
  // 0 as well, and ActiveEntry then returns null because 0 is not below the size.
  if (ActiveIndex >= count) ActiveIndex = 0;
  if (RequestedIndex >= count) {
    RequestedIndex = 0;
    // The request is dropped along with its index; otherwise the next CheckSwitch would move to
    // the primary, which nobody asked for.
    SwitchRequested = 0;
  }
}

// --- Reading ----------------------------------------------------------------------------------

std::u16string UaRedundancyGroup::ActiveConnectionName() const {
  const std::lock_guard lock(m_lock);
  if (ActiveIndex < 0 || static_cast<std::size_t>(ActiveIndex) >= Entries.size()) return {};
  return Entries[static_cast<std::size_t>(ActiveIndex)].ConnectionName;
}

std::vector<std::u16string> UaRedundancyGroup::GetConnectionNames() const {
  std::vector<std::u16string> names;
  names.reserve(Entries.size());
  for (const UaServerEntry& entry : Entries) names.push_back(entry.ConnectionName);
  return names;
}

bool UaRedundancyGroup::AnyEntryNormal() const {
  const std::lock_guard lock(m_lock);
  for (const UaServerEntry& entry : Entries)
    if (entry.State == UaServerEntry::kNormal) return true;
  return false;
}

std::int32_t UaRedundancyGroup::EntryState(std::size_t index) const {
  const std::lock_guard lock(m_lock);
  // An index past the end reads as starting, so callers need no range check.
  return index < Entries.size() ? Entries[index].State : UaServerEntry::kStarting;
}

const UaServerEntry* UaRedundancyGroup::FindEntry(std::u16string_view name) const {
  const auto found = EntriesByName.find(std::u16string(name));
  // The pointer leads into Entries and holds only until the vector is replaced.
  return found == EntriesByName.end() ? nullptr : &Entries[found->second];
}

UaServerEntry* UaRedundancyGroup::ActiveEntry() {
  if (ActiveIndex < 0 || static_cast<std::size_t>(ActiveIndex) >= Entries.size()) return nullptr;
  return &Entries[static_cast<std::size_t>(ActiveIndex)];
}

bool UaRedundancyGroup::Eligible(std::size_t index) const {
  // Does not check the index, so callers must keep it below the number of entries. Starting and
  // watchdog-failed entries are excluded along with failed ones.
  return Entries[index].State == UaServerEntry::kNormal && !Entries[index].Blocked();
}

// --- Tag writes, made after the lock is left ----------------------------------------------------

void UaRedundancyGroup::Apply(const TagWrites& writes) {
  for (const TagWrite& write : writes) {
    TagAddressKey tag;
    // A name that names no tag was said when the group file was read, with its line.
    std::u16string unused;
    if (DBGetVarExplained(tag, write.tag, unused) == 0) continue;
    if (write.isText)
      CVWriteString(tag, write.text, write.writer);
    else
      CVWriteInt(tag, write.code, write.writer);
  }
}

void UaRedundancyGroup::SetEntryStatus(UaServerEntry& entry, bool ok, std::int32_t code, std::u16string_view text,
                                       TagWrites& writes) const {
  // A starting or watchdog-failed entry changes state here only with code 1. Any other code still
  // goes to the tags but leaves the state: a starting entry reported with code 5 shows 5 and stays
  // starting. Normal and failed entries follow `ok` whatever the code.
  const bool followsReports = entry.State == UaServerEntry::kNormal || entry.State == UaServerEntry::kFailed;
  if (code == kUaEntryNormalCode || followsReports) entry.State = ok ? UaServerEntry::kNormal : UaServerEntry::kFailed;
  if (!entry.StatusTag.empty()) writes.push_back({entry.StatusTag, false, code, {}, 0});
  if (!entry.MessageTag.empty()) writes.push_back({entry.MessageTag, true, 0, std::u16string(text), 0});
}

void UaRedundancyGroup::StationWrite(std::u16string_view name, TagWrites& writes) const {
  // An empty name writes nothing, so callers may pass the name of a missing active entry.
  if (name.empty() || ActiveStationTag.empty()) return;
  writes.push_back({ActiveStationTag, true, 0, ActiveChanged != 0 ? u"*" + std::u16string(name) : std::u16string(name),
                    TaskId});
}

void UaRedundancyGroup::WriteActiveStation(std::u16string_view name) const {
  TagWrites writes;
  {
    const std::lock_guard lock(m_lock);
    StationWrite(name, writes);
  }
  Apply(writes);
}

void UaRedundancyGroup::ShowActiveStation() {
  TagWrites writes;
  {
    const std::lock_guard lock(m_lock);
    // Cleared before StationWrite, which would otherwise put the "*" in front of the name again.
    ActiveChanged = 0;
    if (const UaServerEntry* active = ActiveEntry()) StationWrite(active->ConnectionName, writes);
  }
  Apply(writes);
}

// --- What the connections report ----------------------------------------------------------------

void UaRedundancyGroup::OnServerStatus(std::u16string_view name, bool ok, std::int32_t code,
                                       std::u16string_view text) {
  // Good is how the connection library tells that the connection is up.
  if (ok && code == 0) code = kUaEntryNormalCode;
  TagWrites writes;
  {
    const std::lock_guard lock(m_lock);
    const UaServerEntry* found = FindEntry(name);
    if (found == nullptr) return;
    // FindEntry returns a const pointer; its distance from the start of the vector gives the index
    // of the same entry for writing.
    UaServerEntry& entry = Entries[static_cast<std::size_t>(found - Entries.data())];
    // Read once, so both decisions below rest on the same value even if the condition's tag
    // changes in between.
    const bool blocked = entry.Blocked();
    const UaServerEntry* active = ActiveEntry();
    if (ok && !blocked && active != nullptr && EqualsNoCase(name, active->ConnectionName))
      StationWrite(active->ConnectionName, writes);
    // Must come before the next test, which looks at the updated states. `active` points into the
    // same vector, so when the starting active server itself reports normal, it no longer counts
    // as starting and its name is not queued a second time.
    SetEntryStatus(entry, ok, code, text, writes);
    // The next check switches to it; until then the tag already names it.
    if (!blocked && entry.State == UaServerEntry::kNormal && active != nullptr &&
        active->State == UaServerEntry::kStarting)
      StationWrite(name, writes);
  }
  Apply(writes);
}

void UaRedundancyGroup::MarkStarting(std::u16string_view name) {
  TagWrites writes;
  {
    const std::lock_guard lock(m_lock);
    const UaServerEntry* found = FindEntry(name);
    if (found == nullptr) return;
    // Loaded entries are starting, and stay so until their server reports.
    SetEntryStatus(Entries[static_cast<std::size_t>(found - Entries.data())], true, kUaEntryStartingCode,
                   kUaEntryStartingText, writes);
  }
  Apply(writes);
}

void UaRedundancyGroup::ResetWatchdogFailure(UaServerEntry& entry, TagWrites& writes) const {
  entry.State = UaServerEntry::kNormal;
  // Restarts the watchdog time, so the entry gets a full interval before it can fail again.
  entry.LastChangeTick = TickCount();
  // Both writes are applied in order, so the message tag passes through the normal text and ends
  // on the reset text.
  SetEntryStatus(entry, true, kUaEntryNormalCode, kUaEntryNormalText, writes);
  SetEntryStatus(entry, true, kUaEntryNormalCode, kUaEntryWatchdogResetText, writes);
}

void UaRedundancyGroup::FeedWatchdog() {
  TagWrites writes;
  {
    const std::lock_guard lock(m_lock);
    UaServerEntry* active = ActiveEntry();
    if (active == nullptr) return;
    // The call names no server, so a data change counts for whichever entry is active. A starting
    // or failed entry only gets the new tick; its state waits for a status report.
    active->LastChangeTick = TickCount();
    if (active->State == UaServerEntry::kWatchdogFailed)
      ResetWatchdogFailure(*active, writes);
    else if (active->State == UaServerEntry::kNormal)
      SetEntryStatus(*active, true, kUaEntryNormalCode, kUaEntryNormalText, writes);
  }
  Apply(writes);
}

// --- Switching --------------------------------------------------------------------------------

bool UaRedundancyGroup::RequestSwitchByName(std::u16string_view name) {
  if (name.empty()) return false;
  TagWrites writes;
  bool requested = false;
  {
    const std::lock_guard lock(m_lock);
    std::size_t index = 0;
    while (index < Entries.size() && Entries[index].ConnectionName != name) ++index;
    const UaServerEntry* active = ActiveEntry();
    // Stays empty without an active entry, and StationWrite then leaves the tag alone.
    const std::u16string activeName = active != nullptr ? active->ConnectionName : std::u16string();
    if (index == Entries.size()) {
      StationWrite(activeName, writes);
    } else if (Entries[index].Blocked()) {
      // The tag keeps the requested text.
    } else if (Entries[index].State != UaServerEntry::kNormal) {
      StationWrite(activeName, writes);
    } else {
      RequestedIndex = static_cast<std::int32_t>(index);
      StationWrite(name, writes);
      // Asking for the server that is already active rewrites the tag but requests no switch.
      if (RequestedIndex != ActiveIndex) {
        SwitchRequested = 1;
        requested = true;
      }
    }
  }
  Apply(writes);
  return requested;
}

void UaRedundancyGroup::CheckWatchdog(TagWrites& writes) {
  if (WatchdogEnabled == 0) return;
  const double seconds = CurrentNumber(WatchdogValue);
  if (seconds <= 0) return;
  // The watchdog never fires in less than 5 s.
  const std::uint32_t limit = MillisecondsAtLeast(seconds * 1000, kMinimumWatchdogMs);
  UaServerEntry* active = ActiveEntry();
  // Only a normal entry can fail the watchdog, so one failure is reported once and not again on
  // each check.
  if (active == nullptr || active->State != UaServerEntry::kNormal) return;
  const std::uint32_t now = TickCount();
  // With a last change at 4294967000 and now at 500, the last change becomes 500, the difference
  // 0, and the interval starts over.
  if (now < active->LastChangeTick) active->LastChangeTick = now;  // the counter wrapped
  // With 60 s the limit is 60000, so the entry fails from 60001 ms without a data change.
  if (now - active->LastChangeTick > limit) {
    // Set before SetEntryStatus, which is called with `ok` true and would otherwise leave the
    // entry normal.
    active->State = UaServerEntry::kWatchdogFailed;
    SetEntryStatus(*active, true, kUaEntryWatchdogCode, kUaEntryWatchdogText, writes);
  }
}

// A standby server is not expected to deliver data, so a watchdog failure does not stay on it.
void UaRedundancyGroup::RefreshStandbyEntries(TagWrites& writes) {
  if (WatchdogEnabled == 0) return;
  for (std::size_t i = 0; i < Entries.size(); ++i) {
    if (static_cast<std::int32_t>(i) == ActiveIndex) continue;
    UaServerEntry& entry = Entries[i];
    if (entry.State == UaServerEntry::kWatchdogFailed)
      ResetWatchdogFailure(entry, writes);
    else if (entry.State == UaServerEntry::kNormal)
      SetEntryStatus(entry, true, kUaEntryNormalCode, kUaEntryNormalText, writes);
  }
}

bool UaRedundancyGroup::RetryPrimaryOn() const { return RetryPrimaryEnabled != 0 && CurrentNumber(RetryPrimaryValue) > 0; }

bool UaRedundancyGroup::RetryPrimaryDue(TagWrites& writes) {
  const double minutes = CurrentNumber(RetryPrimaryValue);
  if (RetryPrimaryEnabled == 0 || minutes <= 0) return false;
  const std::uint32_t limit = MillisecondsAtLeast(minutes * 60000, kMinimumRetryPrimaryMs);
  const std::uint32_t now = TickCount();
  // A tick below the last one means that the counter wrapped, and that counts as due. With 5
  // minutes the limit is 300000 ms.
  if (now >= LastCheckTick && now - LastCheckTick <= limit) return false;
  // Restarts the interval even when no switch follows, so the next attempt comes a full interval
  // later.
  LastCheckTick = now;
  RefreshStandbyEntries(writes);
  // The standby entries are refreshed even while the primary is active, but then there is no
  // earlier server to return to.
  return ActiveIndex >= 1;
}

void UaRedundancyGroup::SwitchTo(std::size_t index, TagWrites& writes) {
  // Runs while ActiveIndex still names the old server, so a watchdog failure of that one is kept
  // for now and not reset with the standby entries.
  RefreshStandbyEntries(writes);
  // Set before StationWrite, so that the tag shows the new name with "*" in front until
  // ShowActiveStation clears the flag.
  ActiveChanged = 1;
  ActiveIndex = static_cast<std::int32_t>(index);
  StationWrite(Entries[index].ConnectionName, writes);
  SetEntryStatus(Entries[index], true, kUaEntryNormalCode, kUaEntryNormalText, writes);
  // The next attempt to return to an earlier server waits a full retry interval from this switch.
  LastCheckTick = TickCount();
}

bool UaRedundancyGroup::CheckSwitch() {
  TagWrites writes;
  bool switched = false;
  {
    const std::lock_guard lock(m_lock);
    const std::size_t count = Entries.size();
    // A request takes precedence: the watchdog and the automatic choice are left out of this call.
    // The flag is cleared first, so a request is handled once even if its index is out of range.
    if (SwitchRequested != 0) {
      SwitchRequested = 0;
      if (RequestedIndex >= 0 && static_cast<std::size_t>(RequestedIndex) < count) {
        SwitchTo(static_cast<std::size_t>(RequestedIndex), writes);
        switched = true;
      }
    } else if (count > 0) {
      // Runs before the active state is read, so a server that fails the watchdog now can be left
      // in this same call.
      CheckWatchdog(writes);
      const UaServerEntry* active = ActiveEntry();
      if (active == nullptr || active->State != UaServerEntry::kNormal) {
        // Without retry primary the search goes on after the active entry; with it the lowest
        // eligible index wins.
        const std::size_t start = RetryPrimaryOn() || active == nullptr ? 0 : static_cast<std::size_t>(ActiveIndex);
        // With three entries and a failed entry 1 active, the order is 1, 2, 0 without retry
        // primary and 0, 1, 2 with it. The active entry is not normal here, so it is passed over.
        // If none is eligible, nothing changes and the next call searches again.
        for (std::size_t k = 0; k < count && !switched; ++k) {
          const std::size_t i = (start + k) % count;
          if (Eligible(i)) {
            SwitchTo(i, writes);
            switched = true;
          }
        }
      } else {
        // Called even when the active server is blocked, so the interval keeps running. It may
        // also reset a watchdog failure on a standby entry, which makes that entry eligible for
        // the loop below.
        const bool due = RetryPrimaryDue(writes);
        // A normal active server is left only for a server listed before it.
        if ((due || active->Blocked()) && ActiveIndex >= 1) {
          // Takes the first eligible entry ahead of the active one: with entry 2 active, 0 failed
          // and 1 normal, it switches to 1.
          for (std::size_t i = 0; i < static_cast<std::size_t>(ActiveIndex) && !switched; ++i) {
            if (Eligible(i)) {
              SwitchTo(i, writes);
              switched = true;
            }
          }
        }
      }
    }
  }
  Apply(writes);
  return switched;
}

}  // namespace zorvik::opcua
