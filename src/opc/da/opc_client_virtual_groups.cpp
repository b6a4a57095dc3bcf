// The virtual groups: tags whose communication URL names an OPC DA server and item are served
// without a worksheet, at most kMaxVirtualGroupTags per group and server, each group set up
// like a worksheet group and written out in the worksheet layout for whoever looks.
#include <cmath>
#include <filesystem>
#include <iterator>
#include <limits>

#include "drivers/comm_url.h"
#include "opc/da/opc_client_sheet_layout.h"
#include "opc/da/opc_client_task.h"
#include "platform/corelib/corelib.h"
#include "platform/win/file_search.h"
#include "util/text_file.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kFirstClassType = 4;
// Field 6 of a URL, the scan word.
constexpr std::int32_t kScanWordField = 6;

std::u16string VirtualGroupKey(int number, std::u16string_view server) { return FormatWide(u"%d|%s", number, server); }

// The item's scan word as the URL gives it; a URL too short to have one gives an unknown word.
std::int32_t ScanWord(const CCommUrl& url) { return url.fieldCount > kScanWordField ? url.readMode : kReadWhenUsed; }

// A setting's number as a decimal integer, truncated and held to the 32-bit range.
std::int64_t WholeNumber(double number) {
  if (std::isnan(number)) return 0;
  constexpr double kLow = std::numeric_limits<std::int32_t>::min();
  constexpr double kHigh = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int64_t>(std::trunc(std::fmax(kLow, std::fmin(kHigh, number))));
}

// The header lines of a virtual OPC sheet after the status tag and node name: the fields
// that a virtual group leaves empty, the colours and the literal item names.
constexpr std::u16string_view kDumpTrailer =
    u"I\nR\nR\nR\nR\nR\nR\nT\nT\nT\nR\nR\n"
    u"F255.000000\nF16777215.000000\nF65280.000000\nF16777215.000000\nF16711680.000000\nF16777215.000000\n"
    u"I0\n";

}  // namespace

void COPCClientTask::ScanCommUrlTags() {
  m_virtualGroupCount = 0;
  const int last = CVGetTotalCount();
  for (int tag = CVGetAppTagsFirstIndex(); tag <= last; ++tag) {
    TagAddressKey reference{};
    reference.tag = static_cast<std::uint16_t>(tag);
    int type = -1;
    if (DBGetTagType(tag, type) == 0) continue;
    const auto addElements = [&] {
      const int size = DBGetTagSize(tag);
      if (size < 0) return AddCommUrlTag(reference);
      for (int element = 0; element <= size; ++element) {
        reference.index = static_cast<std::int16_t>(-element);
        AddCommUrlTag(reference);
      }
    };
    if (type < kFirstClassType) {
      addElements();
      continue;
    }
    int members = 0;
    DBClassGetMemberCount(type - 3, members);
    for (int member = 1; member <= members; ++member) {
      reference.member = static_cast<std::uint16_t>(member);
      addElements();
    }
  }
}

void COPCClientTask::AddCommUrlTag(TagAddressKey reference) {
  std::u16string url = DBGetVarCommUrl(reference);
  if (url.empty()) return;
  const std::u16string name = TagName(reference, kVirtualTagNameSize);
  if (DBIsTagUsed(name) == kTagUnused) return;
  if (DBGetTagSize(reference.tag) >= 0) url = ReplaceArrayIndex(url, -reference.index);
  const CCommUrl parsed(url.c_str());
  if (parsed.scheme != kSchemeOpc) return;
  m_urlTags[name] = url;
  for (int number = 0; number < m_virtualGroupCount; ++number) {
    const auto found = m_virtualGroups.find(VirtualGroupKey(number, parsed.serverName));
    if (found == m_virtualGroups.end() || found->second.size() >= kMaxVirtualGroupTags) continue;
    found->second.push_back(name);
    return;
  }
  m_virtualGroups[VirtualGroupKey(m_virtualGroupCount, parsed.serverName)] = {name};
  ++m_virtualGroupCount;
}

void COPCClientTask::BuildVirtualGroup(int g) {
  // A rescan may find more groups than the start made room for.
  GrowGroupTables(g + 1);
  if (m_virtualGroups.empty()) return;
  const int position = g - GetSheetCountLoaded();
  if (position < 0 || position >= static_cast<int>(m_virtualGroups.size())) return;
  const auto entry = std::next(m_virtualGroups.begin(), position);

  OpcClientGroup& group = MutableGroup(g);
  group = OpcClientGroup{};
  // Neither number nor tag: the setting cells of a virtual group are empty.
  for (CSheetCellValue* cell : {&group.disable, &group.updateRate, &group.deadband}) cell->kind = 0;
  const std::u16string key = entry->first.substr(0, kMaxVirtualGroupKey);
  const std::size_t bar = key.find(u'|');
  group.serverKey = bar == std::u16string::npos ? std::u16string() : key.substr(bar + 1, kOpcServerKeySize - 1);
  if (group.serverKey.empty()) return;
  group.serverProgId = group.serverKey;
  group.evaluateItemNames = false;

  const std::vector<std::u16string>& names = entry->second;
  MutableItemCount(g) = static_cast<std::int32_t>(names.size());
  std::vector<OpcClientItem>& items = MutableGroupItems(g);
  items.assign(names.size(), OpcClientItem{});
  std::vector<std::int32_t>& rowFirstItem = m_rowFirstItem[static_cast<std::size_t>(g)];
  rowFirstItem.assign(names.size() + 1, 0);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::u16string& url = m_urlTags[names[i]];
    const CCommUrl parsed(url.c_str());
    rowFirstItem[i] = static_cast<std::int32_t>(i);
    OpcClientItem& item = items[i];
    DBGetVar(item.tag, names[i]);
    item.itemId = parsed.address.substr(0, kMaxItemIdText);
    switch (ScanWord(parsed)) {
      case kReadAlways:
        item.onScreenOnly = 0;
        break;
      case kReadOnScreen:
        item.onScreenOnly = 1;
        break;
      default:
        item.onScreenOnly = DBIsTagUsed(names[i]) == kTagUsedByTasks ? 0 : 1;
        if (item.onScreenOnly == 0) CVTrace(names[i]);
    }
    // A factor of exactly 1 divides by nothing.
    item.scaleFactor = parsed.scale1 == 1.0 ? 0 : parsed.scale1;
    item.scaleOffset = parsed.scale2;
    item.row = static_cast<std::int32_t>(i);
  }
  DumpVirtualSheet(g);
  ConnectGroup(g);
}

void COPCClientTask::DumpVirtualSheet(int g) {
  const std::u16string name = FormatWide(u"Dump\\OPCCL%03d.OPC", g + 1);
  const std::filesystem::path path(Utf16ToUtf8(NormalizeSeparators(APAppWebPath(name))));
  CKELStdioFile file;
  if (!file.Open(path, CKELStdioFile::modeCreate | CKELStdioFile::modeWrite | CKELStdioFile::shareExclusive |
                           CKELStdioFile::typeText))
    return;
  const OpcClientGroup& group = Group(g);
  const std::vector<OpcClientItem>& items = GroupItems(g);
  std::u16string text = u"Virtual OPC Sheet\nOpcCl\n0|0\n";
  text += FormatWide(u"%d\nS%s\n", static_cast<std::int64_t>(items.size()), group.serverProgId.value_or(u""));
  for (const CSheetCellValue* cell : {&group.disable, &group.updateRate, &group.deadband})
    text += FormatWide(u"V%d\n", WholeNumber(opc_sheet::CellNumber(*cell)));
  text += FormatWide(u"T%s\nS%s\nI%d\n", group.HasStatusTag() ? TagName(group.statusTag, kVirtualTagNameSize) : u"",
                     group.nodeName, group.readAfterWrite);
  text += kDumpTrailer;
  text += u'\f';
  for (const OpcClientItem& item : items)
    text += FormatWide(u"T%s\tS%s\tR%d\n", TagName(item.tag, kVirtualTagNameSize), item.itemId, item.onScreenOnly);
  file.WriteString(text);
  file.Close();
}

}  // namespace zorvik
