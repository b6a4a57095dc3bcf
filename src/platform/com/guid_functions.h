// GUIDs as text ("{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", upper case) and new ones.
#pragma once

#include "platform/com/com_types.h"

namespace zorvik {

// The text with its braces and terminator (39 characters); 0 when `capacity` is smaller.
int StringFromGUID2(const GUID& guid, char16_t* text, int capacity);
// S_OK; CO_E_CLASSSTRING for a text that is not a braced GUID; E_POINTER for null.
HRESULT CLSIDFromString(const char16_t* text, CLSID* clsid);
int IsEqualGUID(const GUID& a, const GUID& b);
// A random (version 4) GUID.
HRESULT CoCreateGuid(GUID* guid);

}  // namespace zorvik
