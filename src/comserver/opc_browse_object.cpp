/*
 * Lets a client walk the tags database as a root with one level of branches, and turns listed
 * names into item IDs. ChangeBrowsePosition sets the position that List and GetItemID work from.
 * List picks the ranges of tag numbers that belong to the position and browse type, builds a name
 * for each entry and keeps those that pass the filters; BrowseOPCItemIDs wraps the result in an
 * enumerator. GetItemID checks a name and puts the position in front of it where needed.
 */
#include "comserver/opc_browse_object.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>

#include "comserver/match_wildcard.h"
#include "comserver/opc_enumerators.h"
#include "comserver/opc_error_text.h"
#include "comserver/opc_item_id.h"
#include "comserver/opc_item_value.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/corelib_settings.h"
#include "util/diagnostic_log.h"
#include "util/tag_address_key.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kNameSize = 1028;
constexpr char16_t kSystemTags[] = u"System Tags";
constexpr char16_t kSharedTags[] = u"Shared Tags";
constexpr char16_t kBaseTags[] = u"Base Tags";
constexpr char16_t kApplicationTags[] = u"Application Tags";
// Names that GetItemID returns without a prefix. The comparison there is exact, letter case
// included, and the list also holds Internal Tags, which List does not offer as a branch.
constexpr std::array<std::u16string_view, 6> kBranchIds = {u"Internal Tags", kSystemTags, kApplicationTags,
                                                           kSharedTags,      kBaseTags,   kBrowseRoot};

// The filters of one listed entry: the data type of what the entry names, then the pattern,
// compiled once for the whole listing.
struct Filters {
  WildcardPattern pattern;
  VARTYPE dataType;

  // VT_EMPTY accepts every type and saves the database lookup. In a flat listing the entry carries
  // its branch, so both tests see text such as Shared Tags.Tank1 and not Tank1 alone.
  bool Pass(const std::u16string& entry) const {
    if (dataType != VT_EMPTY) {
      TagAddressKey key;
      DBGetVar(key, entry);
      if (CanonicalTypeOfTag(CVTypeVar(key)) != dataType) return false;
    }
    return pattern.Matches(entry);
  }
};

std::optional<std::u16string> NameOf(const TagAddressKey& key) {
  char16_t name[kNameSize] = {};
  if (DBGetVarName(key, name, kNameSize) == 0) return std::nullopt;
  return std::u16string(name);
}

// The element is stored negated: element 2 gives index -2, and element 0 stands for the tag under
// its own name. Member 0 means no member.
TagAddressKey Reference(int tag, int element, int member) {
  TagAddressKey key;
  key.tag = static_cast<std::uint16_t>(tag);
  key.index = static_cast<std::int16_t>(-element);
  key.member = static_cast<std::uint16_t>(member & kMemberMask);
  return key;
}

// System and shared tags: one name per tag, a plain tag's name without its "[".
void ListPlainRange(int first, const std::function<int()>& last, const std::u16string& prefix,
                    const Filters& filters, std::vector<std::u16string>& names) {
  for (int tag = first; tag <= last(); ++tag) {
    std::optional<std::u16string> name = NameOf(Reference(tag, 0, 0));
    if (!name) continue;
    // find gives npos when there is no bracket, and min then keeps the full length. Tank1[0] is
    // cut to 5 characters, while Tank1 stays as it is.
    if (DBGetTagSize(tag) == 0) name->resize(std::min(name->size(), name->find(u'[')));
    std::u16string entry = prefix + *name;
    if (filters.Pass(entry)) names.push_back(std::move(entry));
  }
}

// Application and base tags: every element, and within it every member, by itself.
void ListElementRange(int first, const std::function<int()>& last, bool needsTagName, const std::u16string& prefix,
                      const Filters& filters, std::vector<std::u16string>& names) {
  for (int tag = first; tag <= last(); ++tag) {
    const int size = DBGetTagSize(tag);
    if (size < 0) continue;
    int type = 0;
    DBGetTagType(tag, type);
    // Types from 4 up are classes, and type - 3 is the class number: type 4 is class 1. Their
    // members count from 1, so the class tag by itself is not listed. Other types make one pass
    // with member 0.
    const int firstMember = type >= 4 ? 1 : 0;
    const int lastMember = type >= 4 ? DBClassGetMemberCount(type - 3) : 0;
    // The upper bound is included: a tag of size 2 yields elements 0, 1 and 2, and one of size 0
    // yields just itself.
    for (int element = 0; element <= size; ++element) {
      for (int member = firstMember; member <= lastMember; ++member) {
        char16_t tagName[kNameSize] = {};
        if (needsTagName && (DBGetTagName(tag, tagName, kNameSize) == 0 || tagName[0] == 0)) continue;
        const std::optional<std::u16string> name = NameOf(Reference(tag, element, member));
        // Tested before the prefix is added, since afterwards the first character would belong to
        // the branch name.
        if (!name || name->empty() || name->front() == u'_') continue;
        std::u16string entry = prefix + *name;
        if (filters.Pass(entry)) names.push_back(std::move(entry));
      }
    }
  }
}

}  // namespace

HRESULT COPCBrowseObject::QueryOrganization(OPCNAMESPACETYPE* type) {
  if (type == nullptr) return kEInvalidArg;
  *type = OPC_NS_HIERARCHIAL;
  return kSOk;
}

HRESULT COPCBrowseObject::ChangeBrowsePosition(OPCBROWSEDIRECTION direction, const char16_t* text) {
  const bool atRoot = m_position == kBrowseRoot;
  switch (direction) {
    case OPC_BROWSE_UP:
      // The tree has a single level, so going up from any branch leads to the root.
      if (atRoot) return kEFail;
      m_position = kBrowseRoot;
      return kSOk;
    case OPC_BROWSE_DOWN:
      if (!atRoot || text == nullptr) return kEInvalidArg;
      m_position = text;
      return kSOk;
    case OPC_BROWSE_TO: {
      if (text == nullptr) return kEInvalidArg;
      std::u16string name;
      TagAddressKey key;
      // The text must parse and leave the name empty, which is how a branch differs from a tag:
      // application tags is accepted, Pump is not.
      if (!ParseItemID(text, name, key, false) || !name.empty()) return kEInvalidArg;
      // An empty text means the root. Otherwise the client's own spelling is kept, which is why
      // List compares positions without regard to case.
      m_position = text[0] == 0 ? std::u16string(kBrowseRoot) : std::u16string(text);
      return kSOk;
    }
    default:
      return kEInvalidArg;
  }
}

std::vector<std::u16string> COPCBrowseObject::List(OPCBROWSETYPE filterType, const char16_t* filter,
                                                   VARTYPE dataType) const {
  // A null filter becomes an empty pattern. The pattern is compiled here once and used for every
  // name.
  const Filters filters{
      WildcardPattern(filter != nullptr ? std::u16string_view(filter) : std::u16string_view(), false), dataType};
  if (filters.pattern.TooLong()) {
    LogLine(LogLevel::Warning,
            FormatWide(u"OPCServer: a browse filter of %u characters is longer than %u: it matches nothing",
                       static_cast<std::uint32_t>(std::u16string_view(filter).size()),
                       static_cast<std::uint32_t>(kMaxWildcardPattern)));
  }
  std::vector<std::u16string> names;
  const bool atRoot = m_position == kBrowseRoot;
  // Branches exist at the root only. Elsewhere a branch listing adds nothing here and matches none
  // of the ranges below, so it comes back empty.
  if (filterType == OPC_BRANCH && atRoot) {
    for (const char16_t* branch : {kSystemTags, kSharedTags, kBaseTags, kApplicationTags}) {
      // This compares addresses, which works because the list holds the constant arrays
      // themselves.
      if (branch == kBaseTags && CVIsBaseTagsEnabled() == 0) continue;
      if (filters.Pass(branch)) names.emplace_back(branch);
    }
  }
  // Each range is listed at its branch with OPC_LEAF, and at its branch or the root with OPC_FLAT.
  const auto listed = [&](const char16_t* branch) {
    return (filterType == OPC_LEAF && EqualsNoCase(m_position, branch)) ||
           (filterType == OPC_FLAT && (atRoot || EqualsNoCase(m_position, branch)));
  };
  const auto prefix = [&](const char16_t* branch) {
    return filterType == OPC_FLAT ? std::u16string(branch) + u"." : std::u16string();
  };
  // The bounds are read at every step, since the tags database may change under the listing.
  const auto internal = [] { return CVGetInternalCount(); };
  // Tag numbers run in order through internal, shared, base and application tags. With 10
  // internal, 5 shared, 3 base and 4 application tags, 22 in total, the ranges are 1 to 10, 11 to
  // 15, 16 to 18 and 19 to 22.
  const auto shared = [] { return CVGetInternalCount() + CVGetSoftPLCCount(); };
  const auto base = [] { return CVGetTotalCount() - CVGetAppCount(); };
  const auto total = [] { return CVGetTotalCount(); };
  if (listed(kSystemTags)) ListPlainRange(1, internal, prefix(kSystemTags), filters, names);
  if (listed(kSharedTags)) ListPlainRange(internal() + 1, shared, prefix(kSharedTags), filters, names);
  if (listed(kApplicationTags)) {
    ListElementRange(shared() + CVGetBaseAppCount() + 1, total, true, prefix(kApplicationTags), filters, names);
  }
  if (listed(kBaseTags)) ListElementRange(shared() + 1, base, false, prefix(kBaseTags), filters, names);
  return names;
}

HRESULT COPCBrowseObject::BrowseOPCItemIDs(OPCBROWSETYPE filterType, const char16_t* filter, VARTYPE dataType,
                                           std::uint32_t /*accessRights*/, IEnumString** names) {
  if (names == nullptr) return kEInvalidArg;
  *names = nullptr;
  std::vector<std::u16string> listed = List(filterType, filter, dataType);
  // Must be read before the vector is moved into the enumerator.
  const bool any = !listed.empty();
  const HRESULT handed =
      HandEnumerator(new (std::nothrow) COPCEnumString(this, std::move(listed)), InterfaceId<IEnumString>::value,
                     reinterpret_cast<void**>(names));
  if (Failed(handed)) return handed;
  // An empty listing still hands out an enumerator; only the result code differs.
  return any ? kSOk : kSFalse;
}

HRESULT COPCBrowseObject::GetItemID(char16_t* itemDataId, char16_t** itemId) {
  if (itemId == nullptr) return kEInvalidArg;
  *itemId = nullptr;
  const std::u16string_view data = itemDataId != nullptr ? std::u16string_view(itemDataId) : std::u16string_view();
  std::u16string result;
  if (data.empty()) {
    result = m_position;
  } else {
    std::u16string name;
    TagAddressKey key;
    // The name is parsed by itself, without the position, so one that the parser does not know is
    // refused before any text is joined.
    if (!ParseItemID(data, name, key, false)) return kEInvalidArg;
    const bool branch = std::find(kBranchIds.begin(), kBranchIds.end(), data) != kBranchIds.end();
    char16_t hide[5] = {};  // read at every call; a longer text is cut as the setting has room for "TRUE"
    APCorvaneGetStr(u"Compatibility", u"HideOPCRootName", u"FALSE", hide, 5);
    const bool hideRoot = std::u16string_view(hide) == u"TRUE";
    // At the root a name needs no position in front, since flat names already start with their
    // branch. Under Shared Tags, Tank1 becomes Shared Tags.Tank1, or stays Tank1 when the setting
    // is TRUE.
    if (branch || hideRoot || m_position == kBrowseRoot) {
      result = data;
    } else {
      result = m_position + u"." + std::u16string(data);
    }
  }
  *itemId = DuplicateWideString(result.c_str(), TaskAllocator());
  // The string comes from the task allocator and belongs to the caller, who frees it with
  // CoTaskMemFree.
  return *itemId != nullptr ? kSOk : kEOutOfMemory;
}

}  // namespace zorvik
