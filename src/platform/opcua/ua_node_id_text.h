// The text form of node ids that worksheets and settings carry: an identifier "i=" (number),
// "s=" (string), "g=" (guid) or "b=" (base64 bytes), with "ns=<index>;" or "nsu=<uri>;"
// before it when the namespace is not 0.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/opcua/ua_types.h"

namespace zorvik::opcua {

// Null for a text that is not a node id.
std::optional<ExpandedNodeId> ParseNodeIdText(std::string_view text);
// The text ParseNodeIdText reads back; the namespace URI wins over the index.
std::string FormatNodeIdText(const ExpandedNodeId& node);
std::string FormatNodeIdText(const NodeId& node);

// A guid as 8-4-4-4-12 hexadecimal digits; null for any other text.
std::optional<Guid> ParseGuid(std::string_view text);
std::string FormatGuid(const Guid& guid);

}  // namespace zorvik::opcua
