// Values between the stack and the connection library's callers: OPC UA Variants and
// DataValues to VARIANTs, qualities and time stamps, VARIANTs back to the type a node holds,
// and the texts of status codes and event ids.
//
// Contract:
// - ToVariant maps by type: Boolean VT_BOOL, SByte .. UInt64 VT_I1 .. VT_UI8, Float VT_R4,
//   Double VT_R8, String and XmlElement VT_BSTR, DateTime VT_DATE, Guid, NodeId,
//   ExpandedNodeId, QualifiedName and LocalizedText their text as VT_BSTR, StatusCode VT_UI4,
//   ByteString a SAFEARRAY of VT_UI1; an array a SAFEARRAY of the element type with the
//   Variant's dimensions (VT_VARIANT for ByteStrings and nested Variants). ExtensionObjects
//   and DiagnosticInfos give BadNotSupported and VT_EMPTY.
// - FromVariant converts to the node's built-in type and value rank: BadTypeMismatch for a
//   value that cannot be that type (an empty VARIANT among them, a scalar for an array node,
//   an array for a scalar node), BadOutOfRange for a number outside the type's range. A type
//   that is no built-in type (BaseDataType, an enumeration, a structure) takes the VARIANT's
//   own type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "opc/ua/ua_connection.h"
#include "platform/opcua/ua_types.h"

namespace zorvik::opcua {

std::uint32_t QualityOf(StatusCode status);
// The source time stamp, else the server's, else none.
FileTime TimeStampOf(const DataValue& value);

// `out` is cleared first; on failure it stays VT_EMPTY.
StatusCode ToVariant(const Variant& value, VARIANT& out);
// Value, quality and time stamp; a value that does not convert gives VT_EMPTY and quality 0.
UaDataValue ToUaDataValue(const DataValue& value);
void ClearUaDataValue(UaDataValue& value);

// The built-in type a DataType node id stands for; null for one that is not built in.
std::optional<BuiltinType> BuiltinTypeOfDataType(const NodeId& dataType);
// `type` null: the VARIANT's own type.
StatusCode FromVariant(const VARIANT& value, std::optional<BuiltinType> type, std::int32_t valueRank, Variant& out);

// "BadTypeMismatch" for the codes the stack knows, else "0x80740000".
std::u16string StatusText(StatusCode status);
// The value as a text for traces: a scalar's text, an array's elements in brackets.
std::u16string ValueText(const VARIANT& value);

std::u16string HexText(std::string_view bytes);
// Null for an odd number of digits or a character that is no hexadecimal digit.
std::optional<std::string> BytesOfHex(std::u16string_view text);

}  // namespace zorvik::opcua
