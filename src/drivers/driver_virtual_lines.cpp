/*
 * Finds the tags a driver serves through their communication URLs and turns such URLs into sheet
 * lines. Each application tag is expanded into element references, and those whose URL parses to
 * the wanted driver enter a map of name and URL text. FillLineFromUrl later parses one such URL
 * again, so the map carries no parsed state.
 */
#include "drivers/driver_virtual_lines.h"

#include <vector>

#include "drivers/comm_url.h"
#include "platform/corelib/corelib_tags.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr int kNameChars = 256;
constexpr int kFirstClassType = 4;

// The element references of one tag: one for a plain tag, one per element 0..size of an array,
// and so for each member of a class tag.
std::vector<TagAddressKey> References(int tagNumber) {
  std::vector<TagAddressKey> keys;
  int type = -1;
  if (DBGetTagType(tagNumber, type) == 0) return keys;
  int size = 0;
  DBGetTagSize(tagNumber, size);
  // A plain tag has the single member 0; a class tag replaces it with members 1 to count.
  std::vector<std::uint16_t> members{0};
  if (type >= kFirstClassType) {
    members.clear();
    // Class types begin at 4 and classes at 1, so type 4 asks for class 1.
    const int count = DBClassGetMemberCount(type - 3);
    for (int member = 1; member <= count; ++member) members.push_back(static_cast<std::uint16_t>(member));
  }
  for (std::uint16_t member : members) {
    TagAddressKey key{};
    key.tag = static_cast<std::uint16_t>(tagNumber);
    key.member = member;
    if (size < 1) {
      keys.push_back(key);
      continue;
    }
    // Elements are held as negated indexes: size 3 gives four keys, with index 0, -1, -2 and -3.
    for (int i = 0; i <= size; ++i) {
      key.index = static_cast<std::int16_t>(-i);
      keys.push_back(key);
    }
  }
  return keys;
}

}  // namespace

VirtualLineMap BuildVirtualLines(std::u16string_view driverName) {
  VirtualLineMap lines;
  const int last = CVGetTotalCount();
  for (int tag = CVGetAppTagsFirstIndex(); tag <= last; ++tag) {
    for (const TagAddressKey& key : References(tag)) {
      const std::u16string url = DBGetVarCommUrl(key);
      if (url.empty()) continue;
      char16_t name[kNameChars] = {};
      if (DBGetVarName(key, name, kNameChars) == 0) continue;
      // Negating again restores the element number: index -2 puts 2 into the URL.
      const std::u16string element = ReplaceArrayIndex(url, -key.index);
      const CCommUrl parsed(element.c_str());
      if (parsed.scheme == kSchemeDriver && EqualsNoCase(parsed.driverName, driverName)) lines[name] = element;
    }
  }
  return lines;
}

void FillLineFromUrl(CDriverSheetLine& line, std::u16string_view tagName, const std::u16string& url) {
  const CCommUrl parsed(url.c_str());
  // Cleared first, so a tag from an earlier use of the line is not carried over.
  line.tag = TagAddressKey{};
  DBGetVar(line.tag, tagName);
  line.station = parsed.station;
  line.address = parsed.address;
  line.access = parsed.access;
  line.readMode = parsed.readMode;
  line.scale1 = parsed.scale1 == 1 ? 0 : parsed.scale1;
  line.scale2 = parsed.scale2;
}

}  // namespace zorvik
