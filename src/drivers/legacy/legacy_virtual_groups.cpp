// The legacy driver task's sheet data and the virtual groups it builds from it: one write
// group of every row, and read groups of the rows the driver reads in one request.
#include <exception>
#include <string>

#include "core/resource_strings.h"
#include "drivers/driver_main_sheet.h"
#include "drivers/driver_task.h"
#include "drivers/legacy/legacy_driver_task.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_queue_clean.h"
#include "platform/win/clock.h"
#include "util/diagnostic_log.h"

namespace zorvik {
namespace {

// The room of each text QDrvGetHeaderAddress fills.
constexpr std::size_t kHeaderAddressChars = 1026;
// An entry number travels in the upper 16 bits of a write message's lParam, so 65535 is the
// highest that fits.
constexpr std::size_t kRowsWithIdentity = 0x10000;

// Stops at the first terminator or at the end of the buffer, so a text that fills all the room is
// not read past its end.
std::u16string Terminated(const std::array<char16_t, kHeaderAddressChars>& buffer) {
  std::size_t length = 0;
  while (length < buffer.size() && buffer[length] != u'\0') ++length;
  return std::u16string(buffer.data(), length);
}

// Write-state messages also serve worksheet items; their wParam tells the two apart, and only the
// virtual ones match here.
bool IsVirtualMessage(const TaskMessage& message) {
  return message.messageId == UM_DRV_READ_BLOCK || message.messageId == UM_DRV_WRITE_MAIN_ITEM ||
         (message.messageId == UM_DRV_WRITE_STATE && message.wParam == kLegacyVirtualWrite);
}

}  // namespace

// The two are cleared together because m_rowOrder holds indexes into the rows.
void CLegacyDriverTask::ResetSheetData() {
  m_sheetData.Reset();
  m_rowOrder.clear();
}

// Reads the sheet and fixes the row order that both group builders follow. loaded is set last, so
// BuildVirtualGroups does nothing unless every step before it succeeded.
void CLegacyDriverTask::LoadSheetDataFile() {
  const std::u16string path = MainSheetPath(m_name);
  try {
    if (!ReadLegacySheetData(m_name, path, m_sheetData, m_compileBuffer.data())) {
      ResetSheetData();
      return;
    }
    // Sorting needs both the setting and a driver that can compare addresses.
    const bool sorted = m_unsortedQxm && m_entries.QDrvCompareAddress != nullptr;
    m_rowOrder = OrderSheetDataRows(m_sheetData.rows, sorted, [this](const CThreeStringRecord& a,
                                                                     const CThreeStringRecord& b) {
      // Starts as "equal", which is the answer if the guarded call delivers none.
      std::int32_t order = 0;
      Guarded(u"QDrvCompareAddress", [&] {
        order = Call(m_entries.QDrvCompareAddress, a.station.c_str(), a.address.c_str(), b.station.c_str(),
                                             b.address.c_str());
      });
      return order;
    });
    if (CVGetLogDebug(1) != 0 || CVGetLogDebug(2) != 0)
      CVTrace(FormatWide(LoadResourceString(281), SheetPrefix(), static_cast<long>(m_sheetData.RowCount()),
                         m_sheetData.description));
    m_sheetData.loaded = 1;
  } catch (const std::exception& error) {
    DiscardSheetData(path, error.what());
  } catch (...) {
    DiscardSheetData(path, "an unknown error");
  }
}

// Both catch branches end here. Rows read before the failure are dropped as well, so the task goes
// on with no virtual rows and not with part of them.
void CLegacyDriverTask::DiscardSheetData(std::u16string_view path, const char* reason) {
  LogLine(LogLevel::Error, FormatWide(u"Driver %s: %s cannot be read (%hs); the task has no virtual rows", m_name,
                                      path, std::string(reason)));
  ResetSheetData();
}

// Asks the driver about two rows at once. A result other than 0 means that the second can share a
// request with the first; giving the same row twice just fetches its header and item address. If
// the call yields nothing, the zeroed buffers give empty texts and the result stays 0.
std::int32_t CLegacyDriverTask::HeaderAddress(std::u16string_view stationA, std::u16string_view addressA,
                                              std::u16string_view stationB, std::u16string_view addressB,
                                              std::u16string& header, std::u16string& itemAddress) {
  std::array<char16_t, kHeaderAddressChars> headerOut{};
  std::array<char16_t, kHeaderAddressChars> itemOut{};
  // Copied because a view need not end in a terminator, which the driver's C-style parameters rely
  // on.
  const std::u16string sA(stationA), aA(addressA), sB(stationB), aB(addressB);
  std::int32_t result = 0;
  Guarded(u"QDrvGetHeaderAddress", [&] {
    result = Call(m_entries.QDrvGetHeaderAddress, sA.c_str(), aA.c_str(), sB.c_str(), aB.c_str(), headerOut.data(),
                                            itemOut.data());
  });
  header = Terminated(headerOut);
  itemAddress = Terminated(itemOut);
  return result;
}

// kFirst and kAllAgain build the write group and the read groups, any other value only the read
// groups. Groups are appended, so those of an earlier build have to be removed with
// RemoveVirtualGroups beforehand.
void CLegacyDriverTask::BuildVirtualGroups(VirtualBuild build) {
  if (m_entries.QDrvGetHeaderAddress == nullptr || m_sheetData.loaded == 0 || m_sheetData.rows.empty()) return;
  if (build == VirtualBuild::kFirst || build == VirtualBuild::kAllAgain) BuildWriteGroup();
  // The call buffers are released before the read groups are built and allocated after, because
  // the build can raise the largest address, tag name and item count.
  if (build != VirtualBuild::kFirst) FreeCallBuffers();
  BuildReadGroups();
  if (build != VirtualBuild::kFirst) AllocCallBuffers();
  m_lastVirtualBuild = TickCount();
  // The flag limits this warning to one, however often the groups are rebuilt.
  if (m_sheetCount >= kSheetsOverlappingGroups && m_virtualGroups.size() > 1 && !m_overlapLogged) {
    m_overlapLogged = true;
    LogLine(LogLevel::Warning,
            FormatWide(u"Driver %s: %d worksheets share their group numbers with the virtual groups (%d and up)",
                       m_name, m_sheetCount, kVirtualGroupRegistration + 1));
  }
}

// Makes one entry for each index in m_rowOrder, including rows that can't be written;
// ArmVirtualGroup leaves those out. Row order 2, 0, 1 gives entryOfRow[2] = 0, entryOfRow[0] = 1
// and entryOfRow[1] = 2.
void CLegacyDriverTask::BuildWriteGroup() {
  LegacyVirtualGroup& group = m_virtualGroups.emplace_back();
  group.kind = LegacyVirtualGroup::kWriteGroup;
  group.number = 0;
  // -1 stands for a row without an entry, which VirtualWriteWaits takes as no write waiting.
  group.entryOfRow.assign(m_sheetData.rows.size(), -1);
  for (const std::int32_t index : m_rowOrder) {
    // Taken before the entry is appended, when the size is still the index it will get.
    group.entryOfRow[static_cast<std::size_t>(index)] = static_cast<std::int32_t>(group.entries.size());
    const CThreeStringRecord& row = m_sheetData.rows[static_cast<std::size_t>(index)];
    LegacyVirtualGroup::WriteEntry& entry = group.entries.emplace_back();
    entry.row = index;
    entry.station = Evaluate(row.station, kStationChars);
    if (!row.address.empty())
      HeaderAddress(entry.station, row.address, entry.station, row.address, entry.header, entry.itemAddress);
    // A driver that gives no item address addresses the row by its own.
    if (entry.itemAddress.empty()) entry.itemAddress = row.address;
    NoteAddress(entry.itemAddress.size());
  }
  ArmVirtualGroup(group);
}

// Walks the rows in order and adds each to the group being filled or opens a new one. Earlier
// groups are not revisited, so the order decides the number of requests: if rows 1, 2 and 4 fit
// together but 3 doesn't, the result is three groups.
void CLegacyDriverTask::BuildReadGroups() {
  LegacyVirtualGroup* group = nullptr;
  std::u16string header;
  std::u16string itemAddress;
  for (const std::int32_t index : m_rowOrder) {
    const CThreeStringRecord& row = m_sheetData.rows[static_cast<std::size_t>(index)];
    if (row.access == kSheetDataWriteOnly || row.address.empty()) continue;
    // A row that isn't always read is left out while its tag is on no screen, so the groups hold
    // the state of the screens at build time.
    if (row.readAlways == 0 && CVIsVarOnScreen(row.tag) == 0) continue;
    const std::u16string station = Evaluate(row.station, kStationChars);
    bool joins = false;
    if (group != nullptr) {
      const CThreeStringRecord& first = m_sheetData.rows[static_cast<std::size_t>(group->rows.front())];
      // The comparison is with the group's first row. A full group refuses the row even if the
      // driver would accept it, and the row then opens the next group.
      joins = HeaderAddress(group->station, first.address, station, row.address, header, itemAddress) != 0 &&
              group->rows.size() < kVirtualGroupRows;
    }
    if (!joins) {
      group = &m_virtualGroups.emplace_back();
      group->kind = LegacyVirtualGroup::kReadGroup;
      group->trigger = m_blinkSlow;
      group->station = station;
      // The earlier call, if there was one, compared against another group, so header and item
      // address are fetched again for this row alone.
      HeaderAddress(station, row.address, station, row.address, header, itemAddress);
      group->header = header;
    }
    // itemAddresses and rows grow together; index k means the same row in both and in the values
    // read later.
    group->itemAddresses.push_back(itemAddress.empty() ? row.address : itemAddress);
    group->rows.push_back(index);
    // One row read only while on screen moves the whole group to the fast trigger.
    if (row.readAlways == 0) group->trigger = m_blinkFast;
    NoteAddress(group->itemAddresses.back().size());
    NoteTagName(row.tag);
  }
  std::int32_t number = 0;
  // Arming waits for this second pass because the event carries the group's number and its
  // trigger, which later rows could still have changed.
  for (LegacyVirtualGroup& each : m_virtualGroups) {
    if (each.kind != LegacyVirtualGroup::kReadGroup) continue;
    // Its place in the list, behind the write group.
    each.number = ++number;
    ArmVirtualGroup(each);
    m_largestItemCount = std::max(m_largestItemCount, each.rows.size());
  }
}

// A read group gets one event on its trigger; the write group gets one for each row that can be
// written.
void CLegacyDriverTask::ArmVirtualGroup(LegacyVirtualGroup& group) {
  if (group.kind == LegacyVirtualGroup::kReadGroup) {
    PrepareEvent(true, group.trigger, UM_DRV_READ_BLOCK, static_cast<std::uint16_t>(group.number), 0,
                 kRequestPriority, m_mainWindowHandle);
    return;
  }
  group.writeStates.clear();
  // One slot per entry, so writeStates[k] belongs to entries[k]; slots stay null where no record
  // is needed.
  group.writeStates.resize(group.entries.size());
  for (std::size_t k = 0; k < group.entries.size(); ++k) {
    const CThreeStringRecord& row = m_sheetData.rows[static_cast<std::size_t>(group.entries[k].row)];
    // DisarmVirtualGroup repeats this test and must stay in step with it, or events would be left
    // armed.
    if (row.access == kSheetDataReadOnly || row.address.empty() || row.tag.tag == 0) continue;
    if (k >= kRowsWithIdentity) {
      LogLine(LogLevel::Warning, FormatWide(u"Driver %s: sheet-data rows from %u on cannot be written (%u rows)",
                                            m_name, static_cast<unsigned>(kRowsWithIdentity),
                                            static_cast<unsigned>(group.entries.size())));
      break;
    }
    const std::uint32_t identity = SheetLineIdentity(0, static_cast<int>(k));
    if (m_driverAndOpc) {
      // The armed event is given the record's address, so the record must stay where it is until
      // it is disarmed.
      group.writeStates[k] = std::make_unique<WriteStateRecord>();
      ArmRowWrite(true, row.tag, kWriteStateMessage, kLegacyVirtualWrite, identity, group.writeStates[k].get(),
                  m_mainWindowHandle);
    } else {
      ArmRowWrite(true, row.tag, UM_DRV_WRITE_MAIN_ITEM, 0, identity, nullptr, m_mainWindowHandle);
    }
  }
}

// Passes the same trigger, number, identity and record as the arming did, so none of them may
// change in between.
void CLegacyDriverTask::DisarmVirtualGroup(LegacyVirtualGroup& group) {
  if (group.kind == LegacyVirtualGroup::kReadGroup) {
    PrepareEvent(false, group.trigger, UM_DRV_READ_BLOCK, static_cast<std::uint16_t>(group.number), 0,
                 kRequestPriority, m_mainWindowHandle);
    return;
  }
  for (std::size_t k = 0; k < group.entries.size() && k < kRowsWithIdentity; ++k) {
    const CThreeStringRecord& row = m_sheetData.rows[static_cast<std::size_t>(group.entries[k].row)];
    if (row.access == kSheetDataReadOnly || row.address.empty() || row.tag.tag == 0) continue;
    const std::uint32_t identity = SheetLineIdentity(0, static_cast<int>(k));
    // A record shows that the row was armed with a write-state message.
    WriteStateRecord* state = k < group.writeStates.size() ? group.writeStates[k].get() : nullptr;
    if (state != nullptr)
      ArmRowWrite(false, row.tag, kWriteStateMessage, kLegacyVirtualWrite, identity, state, m_mainWindowHandle);
    else if (!m_driverAndOpc)
      ArmRowWrite(false, row.tag, UM_DRV_WRITE_MAIN_ITEM, 0, identity, nullptr, m_mainWindowHandle);
  }
  // Freed only now that nothing armed points at them.
  group.writeStates.clear();
}

// For each group the driver's registration goes first, then the events, then the group itself. The
// queue is cleaned last, when the disarmed events can no longer add messages for groups that are
// gone.
void CLegacyDriverTask::RemoveVirtualGroups(bool readGroupsOnly) {
  for (auto it = m_virtualGroups.begin(); it != m_virtualGroups.end();) {
    if (readGroupsOnly && it->kind == LegacyVirtualGroup::kWriteGroup) {
      ++it;
      continue;
    }
    if (m_entries.QDrvRemoveGroup != nullptr && it->registered != 0) {
      // The same sum that ReadVirtualStart registered the group under.
      const std::int32_t number = it->number + kVirtualGroupRegistration;
      Guarded(u"QDrvRemoveGroup", [&] { Call(m_entries.QDrvRemoveGroup, number); });
    }
    DisarmVirtualGroup(*it);
    it = m_virtualGroups.erase(it);
  }
  // Without a task id there is no queue to clean.
  if (m_taskId < 0) return;
  if (readGroupsOnly) {
    CVCleanMessage(m_taskId, UM_DRV_READ_BLOCK);
    return;
  }
  // Only the groups' own messages: the worksheets' writes that wait stay.
  CVCleanMessagesWhere(m_taskId, IsVirtualMessage);
}

}  // namespace zorvik
