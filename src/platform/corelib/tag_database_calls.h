// Calls of the tags database that remote clients reach beyond the plain name and value calls:
// name splitting, block lookups, member and size checks, the OPC item list, the version, and
// the "local" forms of the core settings.
//
// Contract:
// - This run-time keeps no OPC item list in the tags database: the DBKZT calls answer as an
//   empty, disabled list (0, no names) and DBKZTAddItem refuses with a log line.
// - The core settings file is one file per installation here, so the "Local" setting forms
//   read and write the same file as APCorvaneGetStr / APCorvaneSetStr / APCorvaneGetInt.
// - Text-out forms write at most size - 1 characters and a terminator (size <= 0 writes
//   nothing). Thread-safe, as the calls they build on.
#pragma once

#include <cstdint>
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
