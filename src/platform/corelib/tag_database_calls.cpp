/*
 * Answers tags-database calls by passing them to the core DB, CV and APCorvane calls, or by
 * returning fixed results for the OPC item list, base tags and class edits. Names are cut into
 * parts here, but DBGetVar decides whether a name means anything, so splitting and resolving are
 * separate results. Member lookups turn a tag's type into a class number, search or range-check
 * that class, then build a TagAddressKey. No state is kept between calls, so they need no order
 * among themselves.
 */
#include "platform/corelib/tag_database_calls.h"

#include <algorithm>

#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_remote.h"
#include "platform/corelib/corelib_settings.h"
#include "platform/corelib/corelib_tags.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// A text that is a whole decimal number (an optional sign and digits).
bool ReadWholeNumber(std::u16string_view text, std::int32_t& value) {
  // An empty text is no number. On each false return `value` stays as the caller set it, and
  // DBSplitVar relies on this to keep its index at -1.
  if (text.empty()) return false;
  std::size_t consumed = 0;
  const std::int32_t number = WideToLong(text, &consumed);
  // Stopping early means something other than the number follows: "12a" consumes 2 of 3 characters
  // and is refused.
  if (consumed != text.size()) return false;
  value = number;
  return true;
}

// Lets callers pass a null buffer or a size of 0 for a text they do not want; the copy is then
// skipped.
void CopyOut(std::u16string_view text, char16_t* buffer, int size) {
  if (buffer != nullptr && size > 0) CopyToBuffer(text, buffer, size);
}

constexpr char16_t kTab = u'\t';
constexpr int kTagTextChars = 1025;
constexpr int kMemberNameChars = 1025;

// Logs the refused call by name and returns 0, which the insert calls hand on as their own result.
int RefuseClassEdit(std::u16string_view operation) {
  CVTrace(FormatWide(u"%s refused: the classes are the project's tag list", operation));
  return 0;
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
  // Cleared before the refusal, so a caller that ignores the result does not go on with an old
  // handle.
  handle = 0;
  CVTrace(FormatWide(u"OPC item %s not added: the tags database keeps no OPC item list", itemName));
  return 0;
}

int DBKZTGetItemName(int, char16_t* itemName, int itemSize, char16_t* tagName, int tagSize) {
  CopyOut({}, itemName, itemSize);
  CopyOut({}, tagName, tagSize);
  return 0;
}

int DBKZTRemoveItemByTagName(std::u16string_view, std::u16string_view, int, int) { return 0; }
int DBKZTRemoveItemByItemName(std::u16string_view, std::u16string_view, std::u16string_view, int, int) { return 0; }
void DBKZTAddItemInOPCWorksheets(int) {}
void DBKZTRemoveItemInOPCWorksheets(int, int) {}
void DBKZTSaveAllOPCWorksheets(int) {}
int DBKZTIsVarFromKZT(const TagAddressKey&) { return 0; }

// The entries are views into `list` and are valid no longer than the text behind it. Two tabs in a
// row give an empty entry, so positions still match the client's own list.
std::vector<std::u16string_view> TabClosedEntries(std::u16string_view list, std::size_t most) {
  std::vector<std::u16string_view> entries;
  std::size_t start = 0;
  while (entries.size() < most) {
    const std::size_t tab = list.find(kTab, start);
    if (tab == std::u16string_view::npos) break;
    entries.push_back(list.substr(start, tab - start));
    start = tab + 1;
  }
  return entries;
}

int DBKZTIsTagNameFromKZTList(std::u16string_view list, std::int32_t* results, int count) {
  // A negative count becomes 0 here; cast as it is, it would turn into a huge limit and let
  // results be written past the caller's array.
  const std::vector<std::u16string_view> entries = TabClosedEntries(list, static_cast<std::size_t>(std::max(count, 0)));
  int asked = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // These entries get their 0 but are not counted. For "A", tab, "_", tab, "B" with count 3, the
    // entries are A and _, the return value is 1, and results[2] is not written.
    if (entries[i].empty() || entries[i] == u"_") {
      results[i] = 0;
      continue;
    }
    results[i] = DBKZTIsTagNameFromKZT(entries[i]);
    ++asked;
  }
  return asked;
}

int DBOpen() { return CVGetTotalCount() > 0 ? 1 : 0; }
void DBClose(int) {}
int DBGetNTag(std::u16string_view tagName, int) { return DBAddressTag(tagName, nullptr); }
int DBBaseGetNTag(std::u16string_view, int) { return 0; }

int DBAddressMember(int tagNumber, std::u16string_view memberName, TagAddressKey* key, int element) {
  int type = 0;
  // The upper bound is that of the key's 16-bit tag field; a larger number would be cut to another
  // tag's number in the cast below.
  if (tagNumber <= 0 || tagNumber > 0xFFFF || DBGetTagType(tagNumber, type) == 0) return 0;
  // Class types are numbered straight after String, so the difference is the 1-based class number.
  // With String at 3, type 4 is class 1, while the base types give 0 or less and are refused.
  const int classNumber = type - static_cast<int>(TagType::String);
  int arraySize = 0;
  // The array size is the highest element number, so it is itself allowed: size 3 takes elements 0
  // to 3, and a plain tag with size 0 takes just element 0.
  if (classNumber <= 0 || DBGetTagSize(tagNumber, arraySize) == 0 || element < 0 || element > arraySize) return 0;
  char16_t name[kMemberNameChars];
  for (int member = 1; member <= DBClassGetMemberCount(classNumber); ++member) {
    // A member whose name cannot be read is passed over and the search goes on. The first match
    // wins, compared without regard to case.
    if (DBClassGetMemberName(classNumber, member, name, kMemberNameChars) == 0 || !EqualsNoCase(name, memberName))
      continue;
    // A null key asks for the number alone. The element goes into the key negated, so element 3 is
    // stored as -3; on a failed search the key is left untouched.
    if (key != nullptr)
      *key = TagAddressKey{.tag = static_cast<std::uint16_t>(tagNumber),
                           .index = static_cast<std::int16_t>(-element),
                           .member = static_cast<std::uint16_t>(member & kMemberMask)};
    return member;
  }
  return 0;
}

int DBLoadVersion() { return DBVersion(); }

void DBClassSave() { RefuseClassEdit(u"DBClassSave"); }
void DBClassDelete(int) { RefuseClassEdit(u"DBClassDelete"); }
int DBBaseClassInsert(std::u16string_view, int) { return RefuseClassEdit(u"DBBaseClassInsert"); }
int DBClassInsert(std::u16string_view, int) { return RefuseClassEdit(u"DBClassInsert"); }
int DBClassIsBase(int) { return 0; }
int DBClassIsInternal(int) { return 0; }

int DBSplitVarExt(std::u16string_view name, const SplitVarTexts& texts, std::int32_t& index, std::int32_t& field,
                  std::int32_t& indirect) {
  const int result = DBSplitVar(name, texts.tagName, texts.size, index, texts.memberName, texts.size, field, indirect,
                                texts.indexText, texts.size, texts.fieldText, texts.size);
  TagAddressKey key;
  // DBSplitVar keeps its resolved key to itself, so the name is resolved again here to reach the
  // tag's class and its written form.
  const bool named = result != 0 && DBGetVar(key, name) != 0;
  std::u16string className;
  int type = 0;
  if (named) DBGetTagType(key.tag, type, &className);
  CopyOut(className, texts.className, texts.size);
  // Emptied first, so the caller gets an empty text when the name does not resolve and
  // DBGetVarName is not called.
  CopyOut({}, texts.fullName, texts.size);
  if (named && texts.fullName != nullptr && texts.size > 0) DBGetVarName(key, texts.fullName, texts.size);
  return result;
}

int DBGetTagInfoList(std::int64_t first, std::int32_t* sizes, std::int32_t* types, std::int32_t* third, int count,
                     TagInfoTexts& texts) {
  int listed = 0;
  char16_t text[kTagTextChars];
  const std::int64_t total = CVGetTotalCount();
  for (int i = 0; i < count; ++i) {
    // Computed in 64 bits, because first + i may exceed the range of an int before it is compared
    // with the total.
    const std::int64_t number = first + i;
    if (number > total) {
      sizes[i] = 0;
      types[i] = -1;
      third[i] = 0;
    } else {
      const int tag = static_cast<int>(number);
      text[0] = 0;
      if (DBGetTagName(tag, text, kTagTextChars) != 0) texts.names += text;
      // The caller's value goes in as the start value, so it is what comes back if DBGetTagType
      // does not set one. The size below works the same way.
      int type = types[i];
      std::u16string className;
      DBGetTagType(tag, type, &className);
      types[i] = type;
      texts.classes += className;
      int size = sizes[i];
      DBGetTagSize(tag, size);
      sizes[i] = size;
      // The buffer still holds the tag's name; without this reset a tag whose description is not
      // written would be listed with its name as description.
      text[0] = 0;
      DBGetTagDesc(tag, text, kTagTextChars);
      texts.descriptions += text;
      third[i] = 0;
      ++listed;
    }
    // The tabs are added for numbers past the end too, so each text gains exactly `count` entries
    // and entry i lines up with sizes[i] and types[i].
    texts.names += kTab;
    texts.classes += kTab;
    texts.descriptions += kTab;
  }
  return listed;
}

// Cuts from the outside in: '@' in front, then "->", then brackets and dot. "@Tank[3].Level->2"
// gives indirect 1, field 2, tag "Tank", index 3 and member "Level". The parts are written even
// when the name does not resolve; the return value alone tells that.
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
  // The search starts at the closing bracket, so a dot inside the index does not split the name:
  // "A[B.C].D" has index text "B.C" and member "D".
  const std::size_t dot = rest.find(u'.', close == std::u16string_view::npos ? 0 : close);
  if (dot != std::u16string_view::npos) memberPart = rest.substr(dot + 1);
  // npos is the largest size, so the minimum picks whichever of bracket and dot exists and comes
  // first, or the whole rest when neither does.
  std::u16string_view tagPart = rest.substr(0, std::min(open, dot));
  if (open != std::u16string_view::npos && close != std::u16string_view::npos && (dot == rest.npos || open < dot))
    indexPart = rest.substr(open + 1, close - open - 1);
  index = -1;
  // An index that is not a number, such as a tag name, leaves -1 here and is still handed out as
  // text in indexText.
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

// Uses the type-to-class step of DBAddressMember, but checks the member by number, so no names are
// read. The key is written on success only.
int DBIsMemberValid(int tagNumber, TagAddressKey& key, int, int member) {
  int type = 0;
  if (tagNumber <= 0 || tagNumber > 0xFFFF || DBGetTagType(tagNumber, type) == 0) return 0;
  const int classNumber = type - static_cast<int>(TagType::String);
  if (classNumber <= 0 || member <= 0 || member > DBClassGetMemberCount(classNumber)) return 0;
  key = TagAddressKey{.tag = static_cast<std::uint16_t>(tagNumber),
                      .member = static_cast<std::uint16_t>(member & kMemberMask)};
  return 1;
}

// An array size counts the elements after element 0, hence the + 1: size 3 accepts 0 to 4
// elements, and a plain tag with size 0 accepts 0 or 1.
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
  // Stops at the shorter of n and the names given; keys past that point are not written.
  for (int i = 0; i < n && i < static_cast<int>(names.size()); ++i) {
    keys[i] = TagAddressKey{};
    if (DBGetVar(keys[i], names[i]) != 0) {
      ++resolved;
    } else {
      // Cleared again, so nothing that DBGetVar may have put in the key before failing reaches the
      // caller.
      keys[i] = TagAddressKey{};
    }
  }
  return resolved;
}

int DBVersion() { return CVGetVersion(); }

}  // namespace zorvik
