#include "platform/corelib/tag_database_calls.h"

#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_tags.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// A text that is a whole decimal number (an optional sign and digits).
bool ReadWholeNumber(std::u16string_view text, std::int32_t& value) {
  if (text.empty()) return false;
  std::size_t consumed = 0;
  const std::int32_t number = WideToLong(text, &consumed);
  if (consumed != text.size()) return false;
  value = number;
  return true;
}

void CopyOut(std::u16string_view text, char16_t* buffer, int size) {
  if (buffer != nullptr && size > 0) CopyToBuffer(text, buffer, size);
}

}  // namespace

int APCorvaneGetStrLocal(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
                         char16_t* text, int size) {
  return APCorvaneGetStr(section, key, defaultValue, text, size);
}

int APCorvaneSetStrLocal(const char16_t* section, const char16_t* key, const char16_t* value) {
  return APCorvaneSetStr(section, key, value);
}

int APCorvaneGetIntLocal(const char16_t* section, const char16_t* key, int defaultValue) {
  return APCorvaneGetInt(section, key, defaultValue);
}

int DBKZTEnabled() { return 0; }
int DBKZTGetTotalCount() { return 0; }

int DBKZTGetTagName(int, char16_t* text, int size) {
  CopyOut({}, text, size);
  return 0;
}

int DBKZTIsTagNameFromKZT(std::u16string_view) { return 0; }

int DBKZTAddItem(std::u16string_view itemName, std::u16string_view, std::u16string_view, int, int,
                 std::int32_t& handle) {
  handle = 0;
  CVTrace(FormatWide(u"OPC item %s not added: the tags database keeps no OPC item list", itemName));
  return 0;
}

int DBSplitVar(std::u16string_view name, char16_t* tagName, int tagNameSize, std::int32_t& index,
               char16_t* memberName, int memberNameSize, std::int32_t& field, std::int32_t& indirect,
               char16_t* indexText, int indexTextSize, char16_t* fieldText, int fieldTextSize) {
  std::u16string_view rest = name;
  indirect = (!rest.empty() && rest.front() == u'@') ? 1 : 0;
  if (indirect != 0) rest.remove_prefix(1);
  std::u16string_view fieldPart;
  if (const std::size_t arrow = rest.find(u"->"); arrow != std::u16string_view::npos) {
    fieldPart = rest.substr(arrow + 2);
    rest = rest.substr(0, arrow);
  }
  std::u16string_view memberPart;
  std::u16string_view indexPart;
  const std::size_t open = rest.find(u'[');
  const std::size_t close = open == std::u16string_view::npos ? open : rest.find(u']', open);
  const std::size_t dot = rest.find(u'.', close == std::u16string_view::npos ? 0 : close);
  if (dot != std::u16string_view::npos) memberPart = rest.substr(dot + 1);
  std::u16string_view tagPart = rest.substr(0, std::min(open, dot));
  if (open != std::u16string_view::npos && close != std::u16string_view::npos && (dot == rest.npos || open < dot))
    indexPart = rest.substr(open + 1, close - open - 1);
  index = -1;
  if (open != std::u16string_view::npos) ReadWholeNumber(indexPart, index);
  field = 0;
  if (!fieldPart.empty() && !ReadWholeNumber(fieldPart, field)) field = -1;
  CopyOut(tagPart, tagName, tagNameSize);
  CopyOut(memberPart, memberName, memberNameSize);
  CopyOut(indexPart, indexText, indexTextSize);
  CopyOut(fieldPart, fieldText, fieldTextSize);
  TagAddressKey key;
  return DBGetVar(key, name);
}

int DBIsMemberValid(int tagNumber, TagAddressKey& key, int, int member) {
  int type = 0;
  if (tagNumber <= 0 || tagNumber > 0xFFFF || DBGetTagType(tagNumber, type) == 0) return 0;
  const int classNumber = type - static_cast<int>(TagType::String);
  if (classNumber <= 0 || member <= 0 || member > DBClassGetMemberCount(classNumber)) return 0;
  key = TagAddressKey{.tag = static_cast<std::uint16_t>(tagNumber),
                      .member = static_cast<std::uint16_t>(member & kMemberMask)};
  return 1;
}

int DBVerifyTagSize(int tagNumber, int size) {
  const int arraySize = DBGetTagSize(tagNumber);
  if (arraySize < 0) return 0;
  return size >= 0 && size <= arraySize + 1 ? 1 : 0;
}

int DBIsIndirect(int tagNumber) {
  int type = 0;
  if (tagNumber <= 0 || DBGetTagType(tagNumber, type) == 0) return 0;
  return type == static_cast<int>(TagType::String) ? 1 : 0;
}

int DBGetVarBlock(TagAddressKey* keys, int n, const std::vector<std::u16string_view>& names) {
  int resolved = 0;
  for (int i = 0; i < n && i < static_cast<int>(names.size()); ++i) {
    keys[i] = TagAddressKey{};
    if (DBGetVar(keys[i], names[i]) != 0) {
      ++resolved;
    } else {
      keys[i] = TagAddressKey{};
    }
  }
  return resolved;
}

int DBVersion() { return CVGetVersion(); }

}  // namespace zorvik
