// The texts a worksheet or a setting gives the client: an endpoint URL and a relative path
// in the standard text form. Both come from outside, so each parser refuses what does not
// fit the grammar as a whole rather than guessing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/opcua/ua_services.h"

namespace zorvik::opcua {

// "opc.tcp://host:port[/path]"; the host may be a name, a dotted address or "[v6 address]".
struct EndpointUrl {
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

// Null for a text without the scheme, the host or a port from 1 to 65535.
std::optional<EndpointUrl> ParseEndpointUrl(std::string_view text);

// Standard reference types of namespace 0.
constexpr std::uint32_t kReferencesId = 31;
constexpr std::uint32_t kHierarchicalReferencesId = 33;
constexpr std::uint32_t kAggregatesId = 44;
constexpr std::uint32_t kHasSubtypeId = 45;
constexpr std::uint32_t kReferenceTypesFolderId = 91;

// One step of a relative path. A step written "<name>" names its reference type by browse
// name: `referenceName` holds it and element.referenceTypeId stays null until the client
// resolves it.
struct RelativePathStep {
  RelativePathElement element;
  std::optional<QualifiedName> referenceName;
};

// "/2:Plant/2:Area1.2:Level", "<!HasChild>Parent": '/' follows hierarchical references, '.'
// aggregates, "<[#][!]name>" the named reference type ('#' without its subtypes, '!' the
// inverse direction). A browse name is "[index:]name", with '&' escaping the reserved
// characters. Null for an empty text or one that breaks the grammar.
std::optional<std::vector<RelativePathStep>> ParseRelativePath(std::string_view text);

// The reference type of namespace 0 with this browse name ("Organizes", "HasComponent", ...),
// or a null node id when it is not one of the standard ones.
NodeId StandardReferenceType(std::string_view name);

}  // namespace zorvik::opcua
