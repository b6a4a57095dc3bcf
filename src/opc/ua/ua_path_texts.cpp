/*
 * Parses endpoint URLs and relative paths, and looks up standard reference types by name. The URL
 * is cut from the outside in: scheme, path, then host and port. A relative path is read left to
 * right by one PathReader, whose position is shared between the loop over the steps and the browse
 * name parser, so each side must leave it exactly where the other expects it. One fault anywhere
 * discards the whole result.
 */
#include "opc/ua/ua_path_texts.h"

#include <array>
#include <charconv>
#include <utility>

namespace zorvik::opcua {

namespace {
constexpr std::string_view kScheme = "opc.tcp://";
constexpr std::string_view kReserved = "/.<>:#!&";

// The whole text must be digits: "48x0" stops at the 'x' and is refused, as are a sign, a blank
// and an empty text. Ten digits are enough for the largest 32-bit value, and from_chars reports
// those that overflow.
std::optional<std::uint32_t> ParseDecimal(std::string_view digits, std::uint32_t maximum) {
  std::uint32_t value = 0;
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value > maximum) return std::nullopt;
  return value;
}

// Reads "[index:]name" up to the next unescaped reserved character that may end it.
class PathReader {
 public:
  explicit PathReader(std::string_view text) : m_text(text) {}

  bool AtEnd() const { return m_position == m_text.size(); }
  char Peek() const { return m_text[m_position]; }
  void Skip() { ++m_position; }

  // Stops in front of the character that ends the name and leaves it for the caller. A returned
  // name is never empty, which lets ParseRelativePath dereference it unchecked.
  std::optional<QualifiedName> BrowseName(char terminator) {
    std::string name;
    std::optional<std::uint16_t> index;
    while (!AtEnd()) {
      const char c = Peek();
      if (c == '&') {
        Skip();
        // Only a reserved character may follow '&': "A&/b" reads as "A/b", while "a&z" and a
        // trailing '&' are refused.
        if (AtEnd() || kReserved.find(Peek()) == std::string_view::npos) return std::nullopt;
        name += Peek();
        Skip();
        continue;
      }
      // The digits gathered so far turn out to be the index: in "2:Plant" the name "2" becomes
      // index 2 and gathering starts afresh. A second unescaped colon, or one after a non-number,
      // falls through to the refusal below.
      if (c == ':' && !index && IsDigits(name)) {
        const auto number = ParseDecimal(name, 0xFFFF);
        if (!number) return std::nullopt;
        index = static_cast<std::uint16_t>(*number);
        name.clear();
        Skip();
        continue;
      }
      if (c == '/' || c == '.' || c == '<' || c == terminator) break;
      if (kReserved.find(c) != std::string_view::npos) return std::nullopt;
      name += c;
      Skip();
    }
    // Catches "/" and also "/2:", where the index was read but no name followed.
    if (name.empty()) return std::nullopt;
    QualifiedName result;
    result.namespaceIndex = index.value_or(0);
    result.name = std::move(name);
    return result;
  }

 private:
  static bool IsDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }

  std::string_view m_text;
  std::size_t m_position = 0;
};
}  // namespace

std::optional<EndpointUrl> ParseEndpointUrl(std::string_view text) {
  if (text.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = text.substr(kScheme.size());
  // The path is cut off first, so a colon inside it cannot be taken for the one before the port.
  // It keeps its leading slash.
  const std::size_t slash = rest.find('/');
  EndpointUrl url;
  if (slash != std::string_view::npos) {
    url.path = std::string(rest.substr(slash));
    rest = rest.substr(0, slash);
  }
  std::size_t colon = std::string_view::npos;
  // Brackets keep the colons of a v6 address apart from the port's: in "[::1]:4840" the bracket
  // closes at 4, the host is the three characters "::1" and the port's colon is at 5.
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return std::nullopt;
    url.host = std::string(rest.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    url.host = std::string(rest.substr(0, colon));
    // "a:b:4840" splits at the last colon and leaves "a:b", which is refused: a v6 address needs
    // its brackets.
    if (url.host.find(':') != std::string::npos) return std::nullopt;
  }
  const auto port = ParseDecimal(rest.substr(colon + 1), 65535);
  if (url.host.empty() || !port || *port == 0) return std::nullopt;
  for (char c : url.host) {
    if (c <= ' ' || c == '@' || c == '/') return std::nullopt;
  }
  url.port = static_cast<std::uint16_t>(*port);
  return url;
}

std::optional<std::vector<RelativePathStep>> ParseRelativePath(std::string_view text) {
  PathReader reader(text);
  std::vector<RelativePathStep> steps;
  if (reader.AtEnd()) return std::nullopt;
  while (!reader.AtEnd()) {
    RelativePathStep step;
    const char kind = reader.Peek();
    reader.Skip();
    if (kind == '/') {
      step.element.referenceTypeId = NodeId::Numeric(0, kHierarchicalReferencesId);
    } else if (kind == '.') {
      step.element.referenceTypeId = NodeId::Numeric(0, kAggregatesId);
    } else if (kind == '<') {
      // The flags may come in either order; the first other character starts the name.
      for (; !reader.AtEnd() && (reader.Peek() == '#' || reader.Peek() == '!'); reader.Skip()) {
        if (reader.Peek() == '#') step.element.includeSubtypes = false;
        else step.element.isInverse = true;
      }
      step.referenceName = reader.BrowseName('>');
      if (!step.referenceName || reader.AtEnd() || reader.Peek() != '>') return std::nullopt;
      reader.Skip();
      // "<Organizes>" becomes node id 35 and drops its name, while "<Unknown>" keeps the name and
      // a null id. A finished step thus has either an id or a name to resolve, not both.
      if (step.referenceName->namespaceIndex == 0) {
        step.element.referenceTypeId = StandardReferenceType(*step.referenceName->name);
        if (!step.element.referenceTypeId.IsNull()) step.referenceName.reset();
      }
    } else {
      return std::nullopt;
    }
    // No terminator is wanted here, so '>' in a target name is refused. A NUL character ends the
    // name and is then refused as the start of a step.
    auto target = reader.BrowseName('\0');
    if (!target) return std::nullopt;
    step.element.targetName = std::move(*target);
    steps.push_back(std::move(step));
  }
  return steps;
}

NodeId StandardReferenceType(std::string_view name) {
  // Keep the size equal to the number of rows: a surplus entry would be empty and would match an
  // empty name.
  static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 17> kTypes{{
      {"References", kReferencesId},
      {"NonHierarchicalReferences", 32},
      {"HierarchicalReferences", kHierarchicalReferencesId},
      {"HasChild", 34},
      {"Organizes", 35},
      {"HasEventSource", 36},
      {"HasModellingRule", 37},
      {"HasEncoding", 38},
      {"HasDescription", 39},
      {"HasTypeDefinition", 40},
      {"GeneratesEvent", 41},
      {"Aggregates", kAggregatesId},
      {"HasSubtype", kHasSubtypeId},
      {"HasProperty", 46},
      {"HasComponent", 47},
      {"HasNotifier", 48},
      {"HasOrderedComponent", 49},
  }};
  for (const auto& [typeName, id] : kTypes) {
    if (typeName == name) return NodeId::Numeric(0, id);
  }
  return NodeId{};
}

}  // namespace zorvik::opcua
