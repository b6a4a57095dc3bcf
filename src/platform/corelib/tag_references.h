// References resolved beyond a plain name: a name read in a context, the tag an indirect
// reference ("@Name") points to, and the array tag of an element.
//
// Contract:
// - DBGetVarExt reads a name that starts with '#' as the context text followed by the rest of
//   the name ("#.Speed" in the context "Pumps[2]" is "Pumps[2].Speed"); any other name as
//   DBGetVar reads it. An empty context leaves a '#' name unresolved.
// - CVGetIndirectVar follows one indirection: a reference carrying kIndirectMark gives the
//   element named by the text its tag holds; any other reference is copied unchanged.
// - CVGetArrayVar gives the element itself and the array tag it belongs to (index 0, same
//   member and field).
// - Each answers nonzero when the reference it gives names an existing element; a failure is
//   one log line and leaves the outputs untouched.
#pragma once

#include <string_view>

#include "util/tag_address_key.h"

namespace zorvik {

int DBGetVarExt(TagAddressKey& key, std::u16string_view name, std::u16string_view context);
int CVGetIndirectVar(const TagAddressKey& key, int flag, TagAddressKey& target);
int CVGetArrayVar(const TagAddressKey& key, TagAddressKey& element, TagAddressKey& arrayTag);

}  // namespace zorvik
