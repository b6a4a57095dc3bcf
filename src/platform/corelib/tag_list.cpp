/*
 * Turns the text of a tag list into a TagListSpec of classes, tags and errors. ReadTagListFile
 * decodes the file to UTF-16, and ParseTagList cuts the text into lines and hands each to one
 * Parser, which splits it into tokens and treats it as a class, a class member, a shared tag or a
 * plain tag. Order in the list matters: a class comes before its members, and its members before
 * the first tag that uses it. A faulty line is logged, recorded and left out, and parsing goes on
 * with the next. Project tags are numbered in list order after the built-in ones.
 */
#include "platform/corelib/tag_list.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <fstream>
#include <iterator>

#include "util/diagnostic_log.h"
#include "util/no_case_hash.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::size_t kMaxNameLength = 255;
// A member number has to fit the member bits of a TagAddressKey, so the mask is also the highest
// member number.
constexpr int kMaxMembers = kMemberMask;
// Tag numbers are held in 16 bits in a TagAddressKey.
constexpr int kMaxTagNumber = 0xFFFF;
// Each value costs one cache line; this bounds a hand-written list at 128 MB of values.
constexpr long kMaxValues = 1L << 21;

// The order must match the numeric values of TagType, because FindBaseType casts the position
// found here straight to the enum.
constexpr std::u16string_view kTypeNames[] = {u"Boolean", u"Integer", u"Real", u"String"};

// `quoted` is true when the token began with a quote, which marks a description. A setting such as
// unit="bar" is not quoted, though its value was.
struct Token {
  std::u16string text;
  bool quoted = false;
};

// The carriage return counts as a blank, so lines ending in CR LF leave no stray character on
// their last token.
bool IsBlank(char16_t ch) { return ch == u' ' || ch == u'\t' || ch == u'\r'; }

// Splits at blanks; "..." is one token (with "" standing for a quote), also as the value of
// name="...". False on a quote that is not closed.
bool SplitLine(std::u16string_view line, std::vector<Token>& tokens) {
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) return true;
    Token token;
    token.quoted = line[i] == u'"';
    while (i < line.size() && !IsBlank(line[i])) {
      // Quotes met inside an unquoted token are dropped and their content joined on, blanks
      // included: unit="m per s" becomes the single token unit=m per s.
      if (line[i] != u'"') {
        token.text += line[i++];
        continue;
      }
      for (++i;; ++i) {
        if (i == line.size()) return false;
        if (line[i] == u'"') {
          // A doubled quote adds one quote and stays inside the text; a single one ends it. The
          // end of the line is tested first, so a quote in last position closes the text.
          if (i + 1 < line.size() && line[i + 1] == u'"') {
            token.text += u'"';
            ++i;
          } else {
            ++i;
            break;
          }
        } else {
          token.text += line[i];
        }
      }
      // A quoted token ends at its closing quote even with no blank behind it, so "a"b gives the
      // two tokens a and b.
      if (token.quoted) break;
    }
    tokens.push_back(std::move(token));
  }
}

// The names of the list so far (the built-in tags first), for the duplicate check: one flat
// table of cells, each a hash fragment and the name's number, so that a list of many tags
// parses in linear time with no allocation per name.
class TagNameIndex {
 public:
  // A power of two at least twice the names: 115 names give 256 cells and a shift of 56. The table
  // is thus at most half full, so a search always meets an empty cell and ends. The minimum of 16
  // also keeps the shift below 64, as a 64-bit shift needs.
  explicit TagNameIndex(std::size_t names)
      : m_cells(std::bit_ceil(std::max<std::size_t>(16, 2 * names))),
        m_shift(64 - static_cast<unsigned>(std::countr_zero(m_cells.size()))) {}

  // `nameOf(number)` gives the name a number stands for.
  template <typename NameOf>
  bool Contains(std::u16string_view name, const NameOf& nameOf) const {
    const std::uint64_t hash = NoCaseHash{}(name);
    for (std::size_t at = Start(hash);; at = Next(at)) {
      const Cell& cell = m_cells[at];
      // Names are never removed, so an empty cell proves that the name is not further along.
      if (cell.number == kEmpty) return false;
      // The fragment spares most full comparisons; the comparison of the names themselves decides,
      // since different names can share a fragment.
      if (cell.fragment == Fragment(hash) && NoCaseEqual{}(nameOf(cell.number), name)) return true;
    }
  }

  // A name not yet in the table; at most as many as the table was made for.
  void Insert(std::u16string_view name, std::uint32_t number) { Place(NoCaseHash{}(name), number); }

 private:
  // Four bytes a cell keep the table of a full list (65,535 tags) within the processor's
  // second-level cache. Numbers stay below kEmpty: the list ends at tag number 65,535.
  static constexpr std::uint16_t kEmpty = 0xFFFF;
  struct Cell {
    std::uint16_t fragment = 0;
    std::uint16_t number = kEmpty;
  };
  static std::uint16_t Fragment(std::uint64_t hash) { return static_cast<std::uint16_t>(hash >> 48); }
  // The high bits of a multiply: the name hash's low bits leave out the last characters of
  // its words, and names that differ only there ("Tag12345", "Tag12346") would pile up.
  std::size_t Start(std::uint64_t hash) const {
    return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ULL) >> m_shift);
  }
  // Wraps from the last cell to the first; the mask works because the size is a power of two.
  std::size_t Next(std::size_t at) const { return (at + 1) & (m_cells.size() - 1); }
  void Place(std::uint64_t hash, std::uint32_t number) {
    std::size_t at = Start(hash);
    while (m_cells[at].number != kEmpty) at = Next(at);
    m_cells[at] = {Fragment(hash), static_cast<std::uint16_t>(number)};
  }
  // Has to stay declared before m_shift, whose initializer reads the size of this table.
  std::vector<Cell> m_cells;
  unsigned m_shift;
};

// A dot is not a name character, which keeps "Class.Member" lines distinct from tag names.
bool IsValidName(std::u16string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (!IsTagNameChar(name[i], i == 0)) return false;
  return true;
}

std::optional<TagType> FindBaseType(std::u16string_view name) {
  for (std::size_t i = 0; i < std::size(kTypeNames); ++i)
    if (EqualsNoCase(name, kTypeNames[i])) return static_cast<TagType>(i);
  return std::nullopt;
}

// Holds the state carried from line to line. Each line is checked in full before anything is added
// to the spec, so a rejected line leaves no half-made class, member or tag. Finish moves the spec
// out, so a parser serves one list.
class Parser {
 public:
  // A list holds at most a tag a line: its tags are reserved at once.
  Parser(std::u16string_view source, std::size_t lines)
      : m_source(source), m_tagNames(BuiltInTags().size() + std::min<std::size_t>(lines, kMaxTagNumber)) {
    m_spec.tags.reserve(std::min<std::size_t>(lines, kMaxTagNumber));
    const std::vector<BuiltInTag>& builtIns = BuiltInTags();
    // The built-in names are entered under their positions 0, 1, 2 and so on, not their tag
    // numbers, which have gaps. m_builtIns ends as their count, the point where NameOf switches to
    // the list's own tags.
    for (; m_builtIns < builtIns.size(); ++m_builtIns) m_tagNames.Insert(builtIns[m_builtIns].name, m_builtIns);
  }

  void ParseLine(int lineNumber, std::u16string_view line) {
    m_line = lineNumber;
    // The vector keeps its room from line to line.
    std::vector<Token>& tokens = m_tokens;
    tokens.clear();
    if (!SplitLine(line, tokens)) return Fail(u"a quoted text is not closed");
    if (tokens.empty() || tokens[0].text.starts_with(u';') || tokens[0].text.starts_with(u'#'))
      return;
    if (tokens[0].quoted) return Fail(u"a line starts with a name, not a quoted text");
    // The two keywords are tested before tags and in any letter case, so a plain tag line cannot
    // begin with either as its name.
    if (EqualsNoCase(tokens[0].text, u"class")) return ParseClass(tokens);
    if (EqualsNoCase(tokens[0].text, u"shared")) return ParseShared(tokens);
    if (tokens.size() < 2) return Fail(FormatWide(u"'%s' has no type", tokens[0].text));
    const std::u16string& name = tokens[0].text;
    // Split at the first dot; a further one stays in the member part and is refused there, so
    // "A.B.C" fails on the member name "B.C".
    std::size_t dot = name.find(u'.');
    if (dot == std::u16string::npos) return ParseTag(tokens);
    ParseMember(std::u16string_view(name).substr(0, dot), std::u16string_view(name).substr(dot + 1),
                tokens);
  }

  TagListSpec Finish() {
    if (m_pastLimit > 0) {
      // Fail reports m_line, so it is set back to the first tag left out. With three tags too many
      // the message names this one and the 2 after it.
      m_line = m_firstPastLimit;
      Fail(FormatWide(u"more than %d tags: this tag and the %d after it are left out", kMaxTagNumber,
                      m_pastLimit - 1));
    }
    return std::move(m_spec);
  }

 private:
  // Description and name=value settings after the type. False (reported) on anything else.
  bool ParseTail(const std::vector<Token>& tokens, std::size_t first, std::u16string& description,
                 std::vector<TagAttribute>& attributes) {
    bool haveDescription = false;
    // The description and the settings may come in any order and mix.
    for (std::size_t i = first; i < tokens.size(); ++i) {
      const Token& token = tokens[i];
      if (token.quoted) {
        // Fail returns nothing; the comma operator reports the error and then makes the return
        // value false.
        if (haveDescription) return Fail(u"more than one description"), false;
        description = token.text;
        haveDescription = true;
        continue;
      }
      // Split at the first '=', so the value may be empty or hold further equals signs. A setting
      // given twice is kept twice, in line order.
      std::size_t equals = token.text.find(u'=');
      std::u16string_view settingName = std::u16string_view(token.text).substr(0, equals);
      bool nameOk = equals != std::u16string::npos && !settingName.empty() &&
                    std::all_of(settingName.begin(), settingName.end(),
                                [](char16_t ch) { return IsTagNameChar(ch, false) || ch == u'.'; });
      if (!nameOk) return Fail(FormatWide(u"unexpected '%s'", token.text)), false;
      attributes.push_back({std::u16string(settingName), token.text.substr(equals + 1)});
    }
    return true;
  }

  void ParseClass(const std::vector<Token>& tokens) {
    if (tokens.size() < 2 || tokens[1].quoted) return Fail(u"class without a name");
    const std::u16string& name = tokens[1].text;
    if (!IsValidName(name)) return Fail(FormatWide(u"'%s' is not a valid name", name));
    // ParseTag looks for a base type first, so a class with such a name could never be reached by
    // a tag.
    if (FindBaseType(name)) return Fail(FormatWide(u"class name '%s' is a type name", name));
    if (FindClass(name) != 0) return Fail(FormatWide(u"duplicate class name '%s'", name));
    TagClassSpec spec;
    spec.name = name;
    // The settings are collected just to refuse them with a message of their own.
    std::vector<TagAttribute> attributes;
    if (!ParseTail(tokens, 2, spec.description, attributes)) return;
    if (!attributes.empty()) return Fail(u"a class takes no settings");
    m_spec.classes.push_back(std::move(spec));
    // Runs parallel to m_spec.classes: one flag for each class, at class number - 1.
    m_classUsed.push_back(false);
  }

  void ParseMember(std::u16string_view className, std::u16string_view memberName,
                   const std::vector<Token>& tokens) {
    int classNumber = FindClass(className);
    if (classNumber == 0)
      return Fail(FormatWide(u"member of an unknown class '%s'", className));
    // A class is closed once a tag uses it, because that tag's values were counted with the
    // members known then.
    if (m_classUsed[static_cast<std::size_t>(classNumber - 1)])
      return Fail(FormatWide(u"class '%s' is already used by a tag above", className));
    if (!IsValidName(memberName))
      return Fail(FormatWide(u"'%s' is not a valid member name", memberName));
    TagClassSpec& cls = m_spec.classes[static_cast<std::size_t>(classNumber - 1)];
    for (const TagMemberSpec& member : cls.members)
      if (EqualsNoCase(member.name, memberName))
        return Fail(FormatWide(u"duplicate member name '%s'", memberName));
    if (static_cast<int>(cls.members.size()) >= kMaxMembers)
      return Fail(FormatWide(u"class '%s' has more than %d members", className, kMaxMembers));
    // Members take the four base types alone; a class name or an array form such as "Integer[3]"
    // is reported as unknown.
    std::optional<TagType> type = FindBaseType(tokens[1].text);
    if (!type) return Fail(FormatWide(u"unknown member type '%s'", tokens[1].text));
    TagMemberSpec member;
    member.name = memberName;
    member.type = *type;
    if (!ParseTail(tokens, 2, member.description, member.attributes)) return;
    cls.members.push_back(std::move(member));
  }

  // "shared Name Type ...": a tag that a soft PLC shares with the run-time; a plain tag of one
  // of the four types.
  void ParseShared(std::vector<Token> tokens) {
    // The token list is a copy, so the keyword can be removed and ParseTag finds the name and type
    // at positions 0 and 1, as on a plain line.
    tokens.erase(tokens.begin());
    if (tokens.size() < 2 || tokens[0].quoted) return Fail(u"shared tag without a name and a type");
    // The bracket of an array size is still part of the text here, so shared arrays are refused
    // along with classes.
    if (!FindBaseType(tokens[1].text))
      return Fail(FormatWide(u"shared tag '%s' must be Boolean, Integer, Real or String", tokens[0].text));
    if (tokens[0].text.find(u'.') != std::u16string::npos)
      return Fail(FormatWide(u"'%s' is not a valid name", tokens[0].text));
    ParseTag(tokens, true);
  }

  void ParseTag(const std::vector<Token>& tokens, bool shared = false) {
    const std::u16string& name = tokens[0].text;
    if (!IsValidName(name)) return Fail(FormatWide(u"'%s' is not a valid name", name));
    // The index covers built-in tags as well, compared without case, so a project tag "second" is
    // a duplicate. Class names are not in it, so a tag may bear the name of a class.
    if (m_tagNames.Contains(name, [this](std::uint32_t number) { return NameOf(number); }))
      return Fail(FormatWide(u"duplicate name '%s'", name));
    TagSpec spec;
    spec.name = name;
    spec.shared = shared;
    std::u16string_view typeText = tokens[1].text;
    std::size_t bracket = typeText.find(u'[');
    if (bracket != std::u16string_view::npos) {
      std::u16string_view sizeText = typeText.substr(bracket + 1);
      typeText = typeText.substr(0, bracket);
      // For "Real[10]" the size text is "10]". Fewer than two characters means that there is no
      // digit before the bracket, as in "Real[]".
      if (sizeText.size() < 2 || sizeText.back() != u']')
        return Fail(FormatWide(u"malformed array size in '%s'", tokens[1].text));
      sizeText.remove_suffix(1);
      // Digits alone are accepted, so a sign or a blank is malformed and not read as part of a
      // number.
      if (!std::all_of(sizeText.begin(), sizeText.end(),
                       [](char16_t ch) { return ch >= u'0' && ch <= u'9'; }))
        return Fail(FormatWide(u"malformed array size in '%s'", tokens[1].text));
      std::int64_t size = WideToInt64(sizeText);
      if (size < 1 || size > kMaxArraySize)
        return Fail(FormatWide(u"array size %s out of range 1..%d", sizeText, kMaxArraySize));
      spec.arraySize = static_cast<int>(size);
    }
    int members = 1;
    if (std::optional<TagType> type = FindBaseType(typeText)) {
      spec.type = *type;
    } else {
      spec.classNumber = FindClass(typeText);
      if (spec.classNumber == 0) return Fail(FormatWide(u"unknown type '%s'", typeText));
      const TagClassSpec& cls = m_spec.classes[static_cast<std::size_t>(spec.classNumber - 1)];
      // A tag of a class without members would hold no values.
      if (cls.members.empty()) return Fail(FormatWide(u"class '%s' has no members", typeText));
      members = static_cast<int>(cls.members.size());
    }
    // The next tag's number is the first project number plus the tags so far. With project tags
    // starting at 27, the tag that finds 65508 before it gets 65535 and is the last to fit.
    if (FirstProjectTagNumber() + static_cast<int>(m_spec.tags.size()) > kMaxTagNumber) {
      // Said once at the end, with the count: a long list would otherwise log a line a tag.
      if (m_pastLimit++ == 0) m_firstPastLimit = m_line;
      return;
    }
    // Element 0 is counted besides the array size: an array of size 10 of a class with 4 members
    // takes 11 * 4 = 44 values.
    long values = static_cast<long>(spec.arraySize + 1) * members;
    if (m_values + values > kMaxValues)
      return Fail(FormatWide(u"the tag list holds more than %d values", kMaxValues));
    // The last check that can fail. The class mark, the value count and the name index are changed
    // after it, so a rejected tag does not touch them.
    if (!ParseTail(tokens, 2, spec.description, spec.attributes)) return;
    if (spec.classNumber != 0) m_classUsed[static_cast<std::size_t>(spec.classNumber - 1)] = true;
    m_values += values;
    // Must come before the push: the number is the position the tag is about to take, and the name
    // is still in `spec` until the move.
    m_tagNames.Insert(spec.name, static_cast<std::uint32_t>(m_builtIns + m_spec.tags.size()));
    m_spec.tags.push_back(std::move(spec));
  }

  // Gives the position plus 1, so 0 is free to mean no class, as in the classNumber of a base-type
  // tag.
  int FindClass(std::u16string_view name) const {
    for (std::size_t i = 0; i < m_spec.classes.size(); ++i)
      if (EqualsNoCase(m_spec.classes[i].name, name)) return static_cast<int>(i + 1);
    return 0;
  }

  void Fail(std::u16string message) {
    // Logged before the message is moved into the error list.
    LogLine(LogLevel::Error, FormatWide(u"%s line %d: %s", m_source, m_line, message));
    m_spec.errors.push_back({m_line, std::move(message)});
  }

  std::u16string_view m_source;
  int m_line = 0;
  long m_values = 0;
  int m_pastLimit = 0;  // tags left out past the last tag number, from line m_firstPastLimit
  int m_firstPastLimit = 0;
  TagListSpec m_spec;
  std::vector<bool> m_classUsed;
  std::vector<Token> m_tokens;
  // Numbers below m_builtIns are the built-in tags, the others the list's tags in order.
  std::uint32_t m_builtIns = 0;
  TagNameIndex m_tagNames;

  // With 15 built-in tags, number 14 is the last of them and 15 is the first tag of the list.
  std::u16string_view NameOf(std::uint32_t number) const {
    return number < m_builtIns ? BuiltInTags()[number].name : m_spec.tags[number - m_builtIns].name;
  }
};

}  // namespace

bool IsTagNameChar(char16_t ch, bool first) {
  // Code units from 0x80 up are accepted, which takes in letters outside ASCII and both halves of
  // a surrogate pair.
  if (ch == u'_' || (ch >= u'A' && ch <= u'Z') || (ch >= u'a' && ch <= u'z') || ch >= 0x80)
    return true;
  return !first && ch >= u'0' && ch <= u'9';
}

// Keep the entries in ascending order of number, since FirstProjectTagNumber reads the last one.
// An entry with a higher number shifts the numbers of the project's tags.
const std::vector<BuiltInTag>& BuiltInTags() {
  static const std::vector<BuiltInTag> tags = {
      {1, u"Second", TagType::Integer, u"Second of the current local time"},
      {2, u"Minute", TagType::Integer, u"Minute of the current local time"},
      {3, u"Hour", TagType::Integer, u"Hour of the current local time"},
      {4, u"Day", TagType::Integer, u"Day of the month of the current local date"},
      {5, u"Month", TagType::Integer, u"Month of the current local date"},
      {6, u"Date", TagType::String, u"The current local date"},
      {7, u"Year", TagType::Integer, u"Year of the current local date"},
      {8, u"BlinkSlow", TagType::Boolean, u"Toggles at the slow blink rate"},
      {9, u"BlinkFast", TagType::Boolean, u"Toggles at the fast blink rate"},
      {10, u"Username", TagType::String, u"Name of the user logged on"},
      {16, u"AlarmLastMessage", TagType::String, u"Message of the alarm shown as the last one"},
      {22, u"AlarmAckLast", TagType::Boolean, u"A change acknowledges the last alarm"},
      {23, u"AlarmAckAll", TagType::Boolean, u"A change acknowledges every alarm"},
      {25, u"AlarmSilence", TagType::Boolean, u"1 keeps the alarm beep off"},
      {26, u"AlarmSounding", TagType::Boolean, u"1 while unacknowledged sounding alarms exist"},
  };
  return tags;
}

// Gives 27 with the table above, whose last number is 26.
int FirstProjectTagNumber() { return BuiltInTags().back().number + 1; }

TagListSpec ParseTagList(std::u16string_view text, std::u16string_view source) {
  // One more than the line feeds, as the last line may lack one. The parser sizes its name table
  // by this count, so it must not be lower than the number of lines parsed.
  Parser parser(source, static_cast<std::size_t>(std::count(text.begin(), text.end(), u'\n')) + 1);
  int lineNumber = 0;
  while (!text.empty() || lineNumber == 0) {
    std::size_t end = text.find(u'\n');
    parser.ParseLine(++lineNumber, text.substr(0, end));
    if (end == std::u16string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parser.Finish();
}

// Returns nullopt when the file cannot be opened; an empty file gives an empty text instead.
std::optional<std::u16string> ReadTagListFile(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they are; a translation of line ends would upset the byte pairs
  // of a UTF-16 file.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    LogLine(LogLevel::Error, FormatWide(u"Tag list %s cannot be read", path.string()));
    return std::nullopt;
  }
  std::string bytes(std::istreambuf_iterator<char>(file), {});
  if (bytes.starts_with("\xFF\xFE")) {
    std::u16string text;
    // Starts behind the two-byte mark and reads low byte first, so 41 00 becomes 'A'. The unsigned
    // casts keep a byte such as E9 from being sign-extended over the high byte. An odd last byte
    // is dropped.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
      text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                    (static_cast<unsigned char>(bytes[i + 1]) << 8));
    return text;
  }
  // The UTF-8 mark stands for U+FEFF, which IsTagNameChar would accept as part of the first name.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  return Utf8ToUtf16(bytes);
}

}  // namespace zorvik
