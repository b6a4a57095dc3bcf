// The OPC UA client task's groups made from the tags whose communication URL has the OPCUA
// scheme: one group per tag-integration prefix, in tags database order.
#include <string>

#include "drivers/comm_url.h"
#include "opc/ua/ua_client_task.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_tag_integration.h"

namespace zorvik::opcua {
namespace {

// CollectCommUrlTags treats a type of 4 or more as a class and subtracts 3 to get the class
// number, so type 4 asks for the members of class 1.
constexpr int kFirstClassType = 4;
constexpr int kClassTypeBase = 3;
constexpr int kCommTagNameChars = 256;
constexpr int kPrefixChars = 256;

}  // namespace

// Walks the application's tags by number and offers AddCommUrlItem one key per scalar, array
// element and class member. The order of this walk decides the order of groups and of the items
// within them.
void COpcUaClientTask::CollectCommUrlTags() {
  const int last = CVGetTotalCount();
  for (int number = CVGetAppTagsFirstIndex(); number <= last; ++number) {
    int type = 0;
    if (DBGetTagType(number, type) == 0) continue;
    TagAddressKey key;
    key.tag = static_cast<std::uint16_t>(number);
    const bool isClass = type >= kFirstClassType;
    const int members = isClass ? DBClassGetMemberCount(type - kClassTypeBase) : 0;
    const int size = DBGetTagSize(number);
    // A class runs through members 1 to its count, while a plain tag makes a single pass with
    // member 0.
    for (int member = isClass ? 1 : 0; member <= members; ++member) {
      // Replaces just the bits under kMemberMask and keeps the others in the field.
      key.member = static_cast<std::uint16_t>((key.member & ~kMemberMask) | member);
      if (size <= 0) {
        key.index = 0;
        AddCommUrlItem(key, false);
        continue;
      }
      // The size itself is a valid index: size 4 yields the five elements 0 to 4, stored as index
      // 0 to -4.
      for (int element = 0; element <= size; ++element) {
        key.index = static_cast<std::int16_t>(-element);
        AddCommUrlItem(key, true);
      }
    }
  }
}

// Filters one key and files it under its prefix. A tag that is unused, has no URL, has another
// scheme or has no integration prefix is skipped without a trace.
void COpcUaClientTask::AddCommUrlItem(const TagAddressKey& key, bool arrayElement) {
  char16_t name[kCommTagNameChars] = {};
  DBGetVarName(key, name, kCommTagNameChars);
  if (DBIsTagUsed(name) == 0) return;
  std::u16string url = DBGetVarCommUrl(key);
  if (url.empty()) return;
  if (arrayElement) url = ReplaceArrayIndex(url, -key.index);
  const CCommUrl parsed(url.c_str());
  if (parsed.scheme != kSchemeOpcUa) return;
  char16_t prefix[kPrefixChars] = {};
  if (DBTagIntegrationGetTagPrefix(key.tag, prefix, kPrefixChars) == 0) return;
  // Numbers continue after the worksheet groups: with 3 worksheets and 2 groups already made, a
  // new prefix gets 5. A known prefix keeps its number. The size must be read before the next
  // statement inserts the new group.
  const auto [entry, added] = m_mapCommUrlPrefixes.try_emplace(
      prefix, WorksheetGroupCount() + static_cast<int>(m_mapCommUrlGroups.size()));
  std::unique_ptr<UaVirtualGroup>& group = m_mapCommUrlGroups[entry->second];
  // The group's settings come from the first tag found for its prefix.
  if (added) {
    group = std::make_unique<UaVirtualGroup>();
    group->m_strConnection = u"." + entry->first;
    group->m_nPublishRate = parsed.integrationValue2;
    group->m_bAddressIsName = parsed.integrationValue1 != 0 ? 1 : 0;
  }
  // The three lists are parallel, with one row per item, so they must grow together.
  group->m_itemTags.push_back(key);
  group->m_itemAddresses.push_back(parsed.address);
  group->m_itemScales.emplace_back(parsed.scale1, parsed.scale2);
}

}  // namespace zorvik::opcua
