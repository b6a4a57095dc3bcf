// The two conversions between a tag and a VARIANT that every read and write path of the OPC
// DA server uses, and the test of a client's requested data type.
//
// ReadItemValue reads the tag's record once (value, quality, time stamp together), makes the
// value text, and converts it: to the canonical type of the item, then to its requested type.
// Reals read as an integer type drop their fraction (toward zero). Texts of reals carry the
// user's decimal separator, which the conversions read. Time stamps are UTC.
#pragma once

#include <cstdint>

#include "platform/com/opc_da.h"
#include "util/file_time.h"

namespace zorvik {

class COPCItemObject;

// The canonical VARTYPE of a tag's TagType (CVTypeVar): VT_BOOL, VT_I4, VT_R8, else VT_BSTR.
VARTYPE CanonicalTypeOfTag(int tagType);

// VT_I4, or a type to which an integer converts.
bool AcceptsRequestedType(VARTYPE requested);

// OPC_E_INVALIDHANDLE for a tag that has gone (nothing filled). Quality 28 for a cache read
// of an item (or group) that is not active. A failed conversion to the requested type: its
// code, quality 0. Any out pointer may be null.
HRESULT ReadItemValue(const COPCItemObject& item, bool groupActive, OPCDATASOURCE source, VARIANT* value,
                      std::uint16_t* quality, FileTime* timeStamp);

// Writes in the OPC server task's name. OPC_E_BADTYPE for VT_EMPTY; a value that does not
// convert: that failure, the tag unchanged. Texts longer than 1023 characters are cut.
HRESULT WriteItemValue(const COPCItemObject& item, const VARIANT* value);

}  // namespace zorvik
