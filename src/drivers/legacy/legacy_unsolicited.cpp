// What the legacy driver task's driver reports on its own through the driver window: reads
// and writes of the worksheet that the message's header (and station) names.
#include <optional>
#include <vector>

#include "core/resource_strings.h"
#include "drivers/drv_unsolicited_text.h"
#include "drivers/legacy/legacy_driver_task.h"
#include "drivers/legacy/legacy_drv_values.h"
#include "platform/corelib/corelib.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// The message's header and station; none without a text.
std::optional<UnsolicitedText> MessageText(std::intptr_t lParam) {
  // lParam carries a pointer to text. With a null pointer or an empty text both handlers return
  // before they call the driver.
  const auto* text = reinterpret_cast<const char16_t*>(lParam);
  if (text == nullptr || text[0] == u'\0') return std::nullopt;
  return UnsolicitedText(text);
}

}  // namespace

// Returns the first sheet whose header matches without regard to case; a message with a null
// station matches on the header alone. With no match the result is -1, and the text of resource
// notFound is traced if logging is on.
int CLegacyDriverTask::UnsolicitedSheet(const UnsolicitedText& message, std::uint32_t notFound) const {
  const std::u16string_view header = message.header;
  const char16_t* station = message.WideStation();
  // Bounded by both lists, because the callers use the result as an index into each of them.
  for (std::size_t sheet = 0; sheet < m_sheetRecords.size() && sheet < m_sheetItems.size(); ++sheet) {
    const LegacySheetRecord& record = m_sheetRecords[sheet];
    if (EqualsNoCase(record.header, header) && (station == nullptr || EqualsNoCase(record.station, station)))
      return static_cast<int>(sheet);
  }
  if (LogOn()) CVTrace(FormatWide(LoadResourceString(notFound), message.header));
  return -1;
}

// Lets the driver decode its message into one value per item of the sheet found, then writes those
// values to the tags or marks the items bad. wParam goes to the driver unchanged.
void CLegacyDriverTask::OnUnsolicitedRead(std::uintptr_t wParam, std::intptr_t lParam) {
  const std::optional<UnsolicitedText> message = MessageText(lParam);
  if (!message) return;
  const int sheet = UnsolicitedSheet(*message, 285);
  const auto parameter = static_cast<std::intptr_t>(wParam);
  const char16_t* header = message->header.c_str();
  const char16_t* station = message->WideStation();
  std::int32_t status = 0;
  // With no matching sheet the driver is still called, with null arrays and a count of 0. There is
  // no record to report a status to, so the handler ends here.
  if (sheet < 0) {
    if (m_entries.QDrvProcessUnsolicitedReadMessage)
      Call(m_entries.QDrvProcessUnsolicitedReadMessage, parameter, header, station, nullptr, nullptr, 0, &status);
    else
      Call(m_entries.QDrvProcessUnsolicitedReadMessageExt, parameter, header, station, nullptr, nullptr, nullptr, 0, &status);
    return;
  }
  const std::vector<LegacySheetItem>& items = m_sheetItems[static_cast<std::size_t>(sheet)];
  const auto count = static_cast<std::int32_t>(items.size());
  std::vector<const char16_t*> addresses;
  // These pointers refer to the items' own strings, so m_sheetItems must not change until the
  // driver call has returned.
  for (const LegacySheetItem& item : items) addresses.push_back(item.address.c_str());
  std::vector<CDrvValue> values(items.size(), CDrvValue{});
  std::int32_t accepted = 0;
  // The plain entry comes first when the driver has it. It fills the smaller LegacyDrvValue, and
  // the loop below turns each into a CDrvValue with one common local time.
  if (m_entries.QDrvProcessUnsolicitedReadMessage) {
    std::vector<LegacyDrvValue> plain(items.size(), LegacyDrvValue{});
    accepted = Call(m_entries.QDrvProcessUnsolicitedReadMessage, parameter, header, station, addresses.data(), plain.data(),
                                                           count, &status);
    const DrvFileTime now = LocalNowFileTime();
    for (std::size_t k = 0; k < plain.size(); ++k) ToFullValue(plain[k], values[k], now);
  } else {
    // Sized before the loop on purpose: if the vector grew, its strings would move and pointers
    // already taken could dangle.
    std::vector<std::u16string> names(items.size());
    std::vector<const char16_t*> namePointers;
    char16_t name[kTagNameChars + 1];
    for (std::size_t k = 0; k < items.size(); ++k) {
      // Cleared each time, so that a lookup which writes nothing yields an empty name and not the
      // previous item's.
      name[0] = u'\0';
      DBGetVarName(items[k].tag, name, kTagNameChars);
      names[k] = name;
      namePointers.push_back(names[k].c_str());
    }
    accepted = Call(m_entries.QDrvProcessUnsolicitedReadMessageExt, parameter, header, station, addresses.data(),
                                                              values.data(), namePointers.data(), count, &status);
  }
  // Three outcomes: a message not accepted leaves the tags alone and is only traced, an accepted
  // one with status 0 is written, and an accepted one with another status makes the items bad.
  if (accepted == 0) {
    if (LogOn()) CVTrace(FormatWide(LoadResourceString(286), message->header, status));
  } else if (status == 0) {
    WriteSheetValues(sheet, values.data());
  } else {
    SetItemsBad(sheet);
  }
  // The status is reported in all three cases, also when the message was not accepted.
  const LegacySheetRecord& record = m_sheetRecords[static_cast<std::size_t>(sheet)];
  ReportStatus(record.readStatus, record.readCompleted, status);
}

// The reverse of the read: the sheet's tag values are collected first and handed to the driver
// with their addresses, in the driver's own type for each address.
void CLegacyDriverTask::OnUnsolicitedWrite(std::uintptr_t wParam, std::intptr_t lParam) {
  const std::optional<UnsolicitedText> message = MessageText(lParam);
  if (!message) return;
  const int sheet = UnsolicitedSheet(*message, 287);
  const auto parameter = static_cast<std::intptr_t>(wParam);
  const char16_t* header = message->header.c_str();
  const char16_t* station = message->WideStation();
  std::int32_t status = 0;
  if (sheet < 0) {
    if (m_entries.QDrvProcessUnsolicitedWriteMessage)
      Call(m_entries.QDrvProcessUnsolicitedWriteMessage, parameter, header, station, nullptr, nullptr, 0, &status);
    else
      Call(m_entries.QDrvProcessUnsolicitedWriteMessageExt, parameter, header, station, nullptr, nullptr, 0, &status);
    return;
  }
  const std::vector<LegacySheetItem>& items = m_sheetItems[static_cast<std::size_t>(sheet)];
  const auto count = static_cast<std::int32_t>(items.size());
  std::vector<const char16_t*> addresses;
  std::vector<CDrvValue> values(items.size(), CDrvValue{});
  for (std::size_t k = 0; k < items.size(); ++k) {
    addresses.push_back(items[k].address.c_str());
    // An item without a tag is not looked up with the driver at all; it gets kDrvTypeNone
    // directly.
    const std::int32_t type = items[k].tag.tag == 0 ? kDrvTypeNone : DriverType(message->header, items[k].address);
    if (type == kDrvTypeNone ||
        !RowWriteValue(items[k].tag, type, SheetScaling(sheet, static_cast<int>(k)), values[k])) {
      // An item that has no value keeps its place as an empty kDrvTypeNone entry, so that
      // values[k] still belongs to addresses[k]. The reset also drops whatever a failed conversion
      // may have left behind.
      values[k] = CDrvValue{};
      values[k].type = kDrvTypeNone;
    }
  }
  std::int32_t accepted = 0;
  if (m_entries.QDrvProcessUnsolicitedWriteMessage) {
    std::vector<LegacyDrvValue> plain;
    // Converted in the same order, so the plain array lines up with the addresses too.
    for (const CDrvValue& value : values) plain.push_back(ToPlainValue(value));
    accepted = Call(m_entries.QDrvProcessUnsolicitedWriteMessage, parameter, header, station, addresses.data(), plain.data(),
                                                            count, &status);
  } else {
    accepted = Call(m_entries.QDrvProcessUnsolicitedWriteMessageExt, parameter, header, station, addresses.data(),
                                                               values.data(), count, &status);
  }
  if (accepted == 0 && LogOn()) CVTrace(FormatWide(LoadResourceString(288), message->header, status));
  const LegacySheetRecord& record = m_sheetRecords[static_cast<std::size_t>(sheet)];
  ReportStatus(record.writeStatus, record.writeCompleted, status);
}

}  // namespace zorvik
