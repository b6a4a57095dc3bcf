// Calls of the tags database that remote clients reach beyond the plain name and value calls:
// name splitting, block lookups, member and size checks, the OPC item list, the version, and
// the "local" forms of the core settings.
//
// Contract:
// - This run-time keeps no OPC item list in the tags database: the DBKZT calls answer as an
//   empty, disabled list (0, no names), DBKZTAddItem refuses with a log line and the removes
//   and worksheet calls find nothing to do.
// - The tags database and its classes are the project's tag list, loaded with the project and
//   kept until it ends: a client opens and closes nothing, and class edits are refused with a
//   log line. The list keeps no base tags and no base or built-in classes.
// - The core settings file is one file per installation here, so the "Local" setting forms
//   read and write the same file as APCorvaneGetStr / APCorvaneSetStr / APCorvaneGetInt.
// - Text-out forms write at most size - 1 characters and a terminator (size <= 0 writes
//   nothing). Thread-safe, as the calls they build on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/tag_address_key.h"

namespace zorvik {

int APCorvaneGetStrLocal(const char16_t* section, const char16_t* key, const char16_t* defaultValue,
                         char16_t* text, int size);
int APCorvaneSetStrLocal(const char16_t* section, const char16_t* key, const char16_t* value);
int APCorvaneGetIntLocal(const char16_t* section, const char16_t* key, int defaultValue);

int DBKZTEnabled();
int DBKZTGetTotalCount();
// The index's tag name: always 0 and the empty text (the list is empty).
int DBKZTGetTagName(int index, char16_t* text, int size);
int DBKZTIsTagNameFromKZT(std::u16string_view name);
int DBKZTAddItem(std::u16string_view itemName, std::u16string_view tagName, std::u16string_view serverName,
                 int group, int access, std::int32_t& handle);
// The index's OPC item and tag names: always 0 and two empty texts.
int DBKZTGetItemName(int index, char16_t* itemName, int itemSize, char16_t* tagName, int tagSize);
int DBKZTRemoveItemByTagName(std::u16string_view tagName, std::u16string_view serverName, int group, int save);
int DBKZTRemoveItemByItemName(std::u16string_view itemName, std::u16string_view tagName,
                              std::u16string_view serverName, int group, int save);
void DBKZTAddItemInOPCWorksheets(int handle);
void DBKZTRemoveItemInOPCWorksheets(int handle, int save);
void DBKZTSaveAllOPCWorksheets(int force);
int DBKZTIsVarFromKZT(const TagAddressKey& key);
// The entries of a client's list, each closed by a tab (text after the last tab is no entry);
// at most `most`.
std::vector<std::u16string_view> TabClosedEntries(std::u16string_view list,
                                                  std::size_t most = std::u16string_view::npos);
// Checks the first `count` entries of `list`: an empty entry or "_" gives 0 unasked, any other
// DBKZTIsTagNameFromKZT. Results past the list's entries are not written. The number asked.
int DBKZTIsTagNameFromKZTList(std::u16string_view list, std::int32_t* results, int count);

// Nonzero while the project's tags database is loaded.
int DBOpen();
// The database stays with the run-time: nothing is closed.
void DBClose(int reserved);
// The tag number of a bare tag name (0 when none), as DBAddressTag; `reserved` selects nothing.
int DBGetNTag(std::u16string_view tagName, int reserved);
// The same among base tags: always 0.
int DBBaseGetNTag(std::u16string_view tagName, int reserved);
// The member number (1-based) of `memberName` in the class of tag `tagNumber`, with `key` then
// naming that member of element `element`; 0 when there is none.
int DBAddressMember(int tagNumber, std::u16string_view memberName, TagAddressKey* key, int element);
// The version the tags database was loaded with: the run-time's own.
int DBLoadVersion();
void DBClassSave();
void DBClassDelete(int classNumber);
int DBBaseClassInsert(std::u16string_view className, int memberCount);
int DBClassInsert(std::u16string_view className, int memberCount);
int DBClassIsBase(int classNumber);
int DBClassIsInternal(int classNumber);
// DBSplitVar's parts, with the class name of the tag (empty for a plain tag) and the name as the
// database writes it back (empty when the name names nothing). Nonzero as DBSplitVar.
struct SplitVarTexts {
  char16_t* tagName;
  char16_t* memberName;
  char16_t* indexText;
  char16_t* fieldText;
  char16_t* className;
  char16_t* fullName;
  int size;  // of each text
};
int DBSplitVarExt(std::u16string_view name, const SplitVarTexts& texts, std::int32_t& index, std::int32_t& field,
                  std::int32_t& indirect);

// For the tags first .. first + count - 1: each tag's array size, type and a third word (0) in
// the arrays, and its name, class name and description each closed by a tab in the texts; a
// number beyond the database gets type -1, size 0 and three empty entries. Each tag starts from
// empty texts. The number of tags listed.
struct TagInfoTexts {
  std::u16string names;
  std::u16string classes;
  std::u16string descriptions;
};
int DBGetTagInfoList(std::int64_t first, std::int32_t* sizes, std::int32_t* types, std::int32_t* third, int count,
                     TagInfoTexts& texts);

// "[@]Tag[index].Member->field" into its parts: the tag name, the array index (-1 without
// brackets or when the index is not a number), the member name, the field number (0 without
// "->", -1 when the field is not a number), the indirect mark (1 with '@'), the index text and
// the field text as written. Nonzero when DBGetVar resolves the whole name.
int DBSplitVar(std::u16string_view name, char16_t* tagName, int tagNameSize, std::int32_t& index,
               char16_t* memberName, int memberNameSize, std::int32_t& field, std::int32_t& indirect,
               char16_t* indexText, int indexTextSize, char16_t* fieldText, int fieldTextSize);
// Nonzero when `tagNumber` is a class tag with member `member` (1-based); `key` then names
// that member of the tag's element 0. `reserved` is accepted for the callers' form.
int DBIsMemberValid(int tagNumber, TagAddressKey& key, int reserved, int member);
// Nonzero when `size` elements fit the tag: 0 <= size <= array size + 1 (a plain tag holds 1).
int DBVerifyTagSize(int tagNumber, int size);
// Nonzero for a String tag: only a text tag can hold the name of the tag an '@' reference means.
int DBIsIndirect(int tagNumber);
// keys[i] = DBGetVar(names[i]) for the first n names (a zero key where a name does not
// resolve); the number resolved.
int DBGetVarBlock(TagAddressKey* keys, int n, const std::vector<std::u16string_view>& names);
// The core library's version number (CVGetVersion).
int DBVersion();

}  // namespace zorvik
