/*
 * Turns node id text into an ExpandedNodeId and back. Parsing strips an optional namespace prefix,
 * then chooses by the identifier's letter among a number, plain text, a guid and base64, and
 * answers nullopt at the first rule broken. Formatting writes the prefix and the identifier in the
 * same shape, so the helpers come in pairs: ParseGuid with FormatGuid, DecodeBase64 with
 * EncodeBase64. Nothing is kept between calls.
 */
#include "platform/opcua/ua_node_id_text.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstdio>

namespace zorvik::opcua {

namespace {
// Decimal digits and nothing else, in the range of T: from_chars reports 65536 as out of range for
// 16 bits, and stops short of the end on "1 ", so both are tested.
template <typename T>
std::optional<T> ParseNumber(std::string_view digits) {
  T value{};
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// ParseGuid dereferences the result unchecked, which holds because it has already tested every
// digit and passes at most eight.
std::optional<std::uint64_t> ParseHex(std::string_view digits) {
  std::uint64_t value = 0;
  if (digits.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool IsBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=' count as padding; in "====" the other two then fail the alphabet test below.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    if (!IsBase64Character(text[i])) return std::nullopt;
  }
  std::string bytes(text.size() / 4 * 3, '\0');
  if (text.empty()) return bytes;
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock counts three bytes for each four characters, padding included: "AQ==" gives 3,
  // less 2 is the one real byte.
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

std::string EncodeBase64(const std::string& bytes) {
  // Four characters per started group of three bytes, and one more for the NUL that
  // EVP_EncodeBlock appends: 4 bytes need 8 + 1. The resize drops the NUL.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}
}  // namespace

std::optional<Guid> ParseGuid(std::string_view text) {
  // The length is tested first, so the fixed indexes stay inside the text.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-' && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return std::nullopt;
  }
  Guid guid;
  guid.data1 = static_cast<std::uint32_t>(*ParseHex(text.substr(0, 8)));
  guid.data2 = static_cast<std::uint16_t>(*ParseHex(text.substr(9, 4)));
  guid.data3 = static_cast<std::uint16_t>(*ParseHex(text.substr(14, 4)));
  // The last two groups without their dash are 16 digits, two for each of data4's eight bytes, in
  // text order.
  const std::string tail = std::string(text.substr(19, 4)) + std::string(text.substr(24, 12));
  for (std::size_t i = 0; i < guid.data4.size(); ++i) {
    guid.data4[i] = static_cast<std::uint8_t>(*ParseHex(std::string_view(tail).substr(2 * i, 2)));
  }
  return guid;
}

std::string FormatGuid(const Guid& guid) {
  char text[37];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.data1, guid.data2,
                guid.data3, guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3], guid.data4[4], guid.data4[5],
                guid.data4[6], guid.data4[7]);
  return text;
}


std::optional<ExpandedNodeId> ParseNodeIdText(std::string_view text) {
  ExpandedNodeId node;
  if (text.starts_with("ns=") || text.starts_with("nsu=")) {
    // The first ';' ends the prefix, so a string identifier may hold more of them:
    // "ns=3;s=Line1.Motor;Speed" keeps its second.
    const std::size_t end = text.find(';');
    if (end == std::string_view::npos) return std::nullopt;
    if (text.starts_with("nsu=")) {
      if (end == 4) return std::nullopt;
      node.namespaceUri = std::string(text.substr(4, end - 4));
    } else {
      const auto index = ParseNumber<std::uint16_t>(text.substr(3, end - 3));
      if (!index) return std::nullopt;
      node.nodeId.namespaceIndex = *index;
    }
    text.remove_prefix(end + 1);
  }
  // An empty identifier passes here: "s=" is an empty string id, while ParseNumber refuses "i=".
  if (text.size() < 2 || text[1] != '=') return std::nullopt;
  const std::string_view identifier = text.substr(2);
  switch (text[0]) {
    case 'i': {
      const auto number = ParseNumber<std::uint32_t>(identifier);
      if (!number) return std::nullopt;
      node.nodeId.numeric = *number;
      return node;
    }
    case 's':
      node.nodeId.kind = NodeId::Kind::String;
      node.nodeId.text = std::string(identifier);
      return node;
    case 'g': {
      const auto guid = ParseGuid(identifier);
      if (!guid) return std::nullopt;
      node.nodeId.kind = NodeId::Kind::Guid;
      node.nodeId.guid = *guid;
      return node;
    }
    case 'b': {
      auto bytes = DecodeBase64(identifier);
      if (!bytes) return std::nullopt;
      node.nodeId.kind = NodeId::Kind::Opaque;
      // Opaque bytes share the `text` member with string ids; `kind` tells them apart.
      node.nodeId.text = std::move(*bytes);
      return node;
    }
    default: return std::nullopt;
  }
}

std::string FormatNodeIdText(const ExpandedNodeId& node) {
  std::string text;
  if (node.namespaceUri) {
    text = "nsu=" + *node.namespaceUri + ";";
  } else if (node.nodeId.namespaceIndex != 0) {
    text = "ns=" + std::to_string(node.nodeId.namespaceIndex) + ";";
  }
  switch (node.nodeId.kind) {
    case NodeId::Kind::Numeric: return text + "i=" + std::to_string(node.nodeId.numeric);
    case NodeId::Kind::String: return text + "s=" + node.nodeId.text;
    case NodeId::Kind::Guid: return text + "g=" + FormatGuid(node.nodeId.guid);
    case NodeId::Kind::Opaque: return text + "b=" + EncodeBase64(node.nodeId.text);
  }
  return text;
}

std::string FormatNodeIdText(const NodeId& node) { return FormatNodeIdText(ExpandedNodeId{node, std::nullopt, 0}); }

}  // namespace zorvik::opcua
