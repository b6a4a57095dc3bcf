/*
 * Reads the database defaults from a small XML text. The bytes are first turned into UTF-16,
 * ReadElements then makes a flat list of tags with decoded attributes, and ParseDatabaseDefaults
 * lays the known ones over built-in defaults. Nesting is not recorded: after the root, elements
 * are recognised by name wherever they stand. The first error ends the work; its text travels up
 * through `error` and the caller gets nullopt.
 */
#include "platform/db/database_defaults.h"

#include <charconv>
#include <cstdint>
#include <vector>

#include "util/wide_text.h"

namespace zorvik {
namespace {

struct Attribute {
  std::u16string name;
  std::u16string value;
};

struct Element {
  std::u16string name;
  std::vector<Attribute> attributes;
  // Set for an end tag such as </Primary>; a self-closing tag is stored like a start tag.
  bool closing = false;
};

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

bool IsXmlNameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
         c == u'-' || c == u'.' || c == u':';
}

// Decodes the entities of an attribute value.
bool Decode(std::u16string_view raw, std::u16string& value, std::u16string& error) {
  // For "a&amp;b" the '&' is at 1 and the ';' at 5, so the entity is "amp"; `at` moves to 5, the
  // loop steps on to 'b', and the value is "a&b".
  value.clear();
  for (std::size_t at = 0; at < raw.size(); ++at) {
    if (raw[at] != u'&') {
      if (raw[at] == u'<') return error = u"a '<' inside an attribute value", false;
      value += raw[at];
      continue;
    }
    const std::size_t end = raw.find(u';', at);
    if (end == std::u16string_view::npos) return error = u"an entity without ';'", false;
    const std::u16string_view entity = raw.substr(at + 1, end - at - 1);
    static constexpr std::pair<std::u16string_view, char16_t> kNamed[] = {
        {u"amp", u'&'}, {u"lt", u'<'}, {u"gt", u'>'}, {u"quot", u'"'}, {u"apos", u'\''}};
    bool known = false;
    for (const auto& [name, c] : kNamed)
      if (entity == name) {
        value += c;
        known = true;
      }
    // The size check comes first because entity[1] is read next.
    if (!known && entity.size() > 1 && entity[0] == u'#') {
      const bool hex = entity[1] == u'x' || entity[1] == u'X';
      const std::string digits = Utf16ToUtf8(entity.substr(hex ? 2 : 1));
      std::uint32_t code = 0;
      // from_chars takes no "0x" prefix, hence the cut of "#x" above. An empty, overlong or partly
      // numeric text leaves `known` false and ends as an unknown entity, as do zero, surrogate
      // codes and codes above 0x10FFFF.
      const auto [end2, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      if (failure == std::errc() && end2 == digits.data() + digits.size() && !digits.empty() && code > 0 &&
          code < 0x110000 && (code < 0xD800 || code > 0xDFFF)) {
        // Beyond 16 bits a character needs a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
        // upper part 0x3D gives 0xD83D and whose lower ten bits 0x200 give 0xDE00.
        if (code >= 0x10000) {
          code -= 0x10000;
          value += static_cast<char16_t>(0xD800 + (code >> 10));
          value += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
          value += static_cast<char16_t>(code);
        }
        known = true;
      }
    }
    if (!known) return error = u"unknown entity &" + std::u16string(entity) + u";", false;
    // Stops on the ';' itself, as the loop's increment steps past it.
    at = end;
  }
  return true;
}

// The elements of the text in order; comments, declarations and text between tags skipped.
bool ReadElements(std::u16string_view text, std::vector<Element>& elements, std::u16string& error) {
  std::size_t at = 0;
  while ((at = text.find(u'<', at)) != std::u16string_view::npos) {
    // Must be tested before "<!" below, which also matches a comment and would end it at the first
    // '>' inside. The search starts after the four opening characters, so their dashes cannot
    // serve as part of the end mark.
    if (text.substr(at, 4) == u"<!--") {
      const std::size_t end = text.find(u"-->", at + 4);
      if (end == std::u16string_view::npos) return error = u"an unclosed comment", false;
      at = end + 3;
      continue;
    }
    if (text.substr(at, 2) == u"<?" || text.substr(at, 2) == u"<!") {
      const std::size_t end = text.find(u'>', at);
      if (end == std::u16string_view::npos) return error = u"an unclosed declaration", false;
      at = end + 1;
      continue;
    }
    Element element;
    ++at;
    if (at < text.size() && text[at] == u'/') {
      element.closing = true;
      ++at;
    }
    const std::size_t nameStart = at;
    while (at < text.size() && IsXmlNameChar(text[at])) ++at;
    element.name = text.substr(nameStart, at - nameStart);
    if (element.name.empty()) return error = u"a tag without a name", false;
    // Each turn either ends the tag or reads one whole attribute. A lone '/' is no name character,
    // so it gives an empty attribute name and is refused.
    for (;;) {
      while (at < text.size() && IsBlank(text[at])) ++at;
      if (at >= text.size()) return error = u"an unclosed tag <" + element.name, false;
      if (text[at] == u'>') {
        ++at;
        break;
      }
      if (text.substr(at, 2) == u"/>") {
        at += 2;
        break;
      }
      const std::size_t attributeStart = at;
      while (at < text.size() && IsXmlNameChar(text[at])) ++at;
      Attribute attribute{std::u16string(text.substr(attributeStart, at - attributeStart)), {}};
      while (at < text.size() && IsBlank(text[at])) ++at;
      if (attribute.name.empty() || at >= text.size() || text[at] != u'=')
        return error = u"a malformed attribute in <" + element.name, false;
      ++at;
      while (at < text.size() && IsBlank(text[at])) ++at;
      if (at >= text.size() || (text[at] != u'"' && text[at] != u'\''))
        return error = u"an unquoted attribute in <" + element.name, false;
      // The value ends at the same kind of quote that opened it, so the other kind may stand
      // inside.
      const char16_t quote = text[at++];
      const std::size_t end = text.find(quote, at);
      if (end == std::u16string_view::npos) return error = u"an unclosed quote in <" + element.name, false;
      // Decoded after the closing quote is found, so a &quot; in the value cannot end it early.
      if (!Decode(text.substr(at, end - at), attribute.value, error)) return false;
      at = end + 1;
      element.attributes.push_back(std::move(attribute));
    }
    elements.push_back(std::move(element));
  }
  return true;
}

// Names are compared with case, and the first of two equal attributes wins. The pointer leads into
// the element and lives no longer than it does.
const std::u16string* Find(const Element& element, std::u16string_view name) {
  for (const Attribute& attribute : element.attributes)
    if (attribute.name == name) return &attribute.value;
  return nullptr;
}

// An absent attribute is a success that leaves `number` at its default. One that is present must
// be a number throughout: "" and "12x" are both refused.
bool Number(const Element& element, std::u16string_view name, std::int32_t& number, std::u16string& error) {
  const std::u16string* text = Find(element, name);
  if (text == nullptr) return true;
  std::size_t used = 0;
  const std::int32_t value = WideToLong(*text, &used, 10);
  if (used == 0 || used != text->size()) return error = u"\"" + *text + u"\" is no number", false;
  number = value;
  return true;
}

// Attributes that are missing leave their field as it was, which lets the defaults show through;
// of those present, only Port can fail.
bool Connection(const Element& element, GatewayConnectionRecord& record, std::u16string& error) {
  const auto text = [&](std::u16string_view name, CWideStringHolder<64>& field) {
    if (const std::u16string* value = Find(element, name)) field = *value;
  };
  text(u"Provider", record.text1);
  text(u"Database", record.text2);
  text(u"User", record.text3);
  text(u"Host", record.text4);
  text(u"Table", record.tableName);
  return Number(element, u"Port", record.numberA, error);
}

}  // namespace

std::optional<GatewayDatabaseConfig> ParseDatabaseDefaults(std::u16string_view text, std::u16string& error) {
  std::vector<Element> elements;
  if (!ReadElements(text, elements, error)) return std::nullopt;
  if (elements.empty() || elements.front().name != u"DatabaseDefaults" || elements.front().closing) {
    error = u"the root element is not DatabaseDefaults";
    return std::nullopt;
  }
  // Defaults go in before the elements are read: <Primary Table="T"/> changes the table and keeps
  // SQLite and TrendHistory.db.
  GatewayDatabaseConfig config;
  config.records[0].text1 = u"SQLite";
  config.records[0].text2 = u"TrendHistory.db";
  config.records[0].tableName = u"TrendSamples";
  config.options[0] = 0;
  config.options[1] = 1;
  bool seen[3] = {false, false, false};
  // The position is the meaning: 0 and 1 are also the indexes into config.records, and 2 stands
  // for the options.
  static constexpr std::u16string_view kNames[] = {u"Primary", u"Secondary", u"Options"};
  for (std::size_t i = 1; i < elements.size(); ++i) {
    const Element& element = elements[i];
    // Without this, <Primary></Primary> would count as given twice.
    if (element.closing) continue;
    for (std::size_t kind = 0; kind < 3; ++kind) {
      // Goes on to the next name; an element that matches none of the three is passed over without
      // an error.
      if (element.name != kNames[kind]) continue;
      if (seen[kind]) {
        error = u"<" + element.name + u"> given twice";
        return std::nullopt;
      }
      seen[kind] = true;
      const bool read = kind < 2 ? Connection(element, config.records[kind], error)
                                 : Number(element, u"First", config.options[0], error) &&
                                       Number(element, u"Second", config.options[1], error);
      if (!read) return std::nullopt;
    }
  }
  return config;
}

std::optional<GatewayDatabaseConfig> ParseDatabaseDefaultsBytes(std::string_view bytes, std::u16string& error) {
  std::u16string text;
  // The casts matter where char is signed: a byte 0xFF would otherwise be -1 and not match.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    // Joins the bytes in pairs, low byte first: 3C 00 becomes '<'. The bound on at + 1 drops a
    // single byte left at the end.
    for (std::size_t at = 2; at + 1 < bytes.size(); at += 2)
      text += static_cast<char16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
  } else {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    text = Utf8ToUtf16(bytes);
  }
  return ParseDatabaseDefaults(text, error);
}

}  // namespace zorvik
