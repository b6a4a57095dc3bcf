// IOleDB, the tag-database family: each method converts its inputs, calls the core-library
// export of its name and hands out the results; the list methods do their list work here. It
// keeps no state between calls.
//
// Contract (beyond the calling convention of ole_call.h):
// - A null array, tag reference or out-pointer gives E_POINTER and calls nothing; a null input
//   text is the empty text. Inputs that an export fills are the client's own pointers. The key
//   of DBAddressTag and DBAddressMember may be null: the number alone is asked.
// - Text lists from the client count only entries closed by a tab; an entry is handed to the
//   export whole, however long, so a long name is never cut into another tag's name.
// - A count below 0 lists nothing; one above kMostListedTags (more than a tags database can
//   hold) lists nothing either and is logged. Blocks whose size the client gives are held to
//   the longest text the export can give.
// - DBKZTGetTagName gives the export its own buffer's size, never the client's.
// - The ReservedN slots touch only their out values: 0 (slot 3: 1) with S_OK, E_NOTIMPL for
//   113, 128 and 134, E_FAIL for 127.
#pragma once

#include <memory>

#include "comserver/core_api_object.h"

namespace zorvik {

inline constexpr int kMostListedTags = 65536;

std::unique_ptr<CCoreApiObject::TearOff> MakeOleDBTearOff(CCoreApiObject& owner);

}  // namespace zorvik
