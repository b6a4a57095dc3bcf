#include "logic/recipe_xml_file.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include "util/diagnostic_log.h"
#include "util/text_file.h"
#include "util/utf16_lanes.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

bool IsWhiteSpace(char16_t ch) { return ch == u' ' || ch == u'\t' || ch == u'\r' || ch == u'\n' || ch == u'\v' || ch == u'\f'; }

std::u16string_view Trimmed(std::u16string_view line) {
  // The layout indents by spaces: four at a time first.
  while (line.size() >= utf16_lanes::kUnits && utf16_lanes::Load(line.data()) == u' ' * utf16_lanes::kLanes)
    line.remove_prefix(utf16_lanes::kUnits);
  while (!line.empty() && IsWhiteSpace(line.front())) line.remove_prefix(1);
  while (!line.empty() && IsWhiteSpace(line.back())) line.remove_suffix(1);
  return line;
}

// '<' doubled, as the scanner reads it back; `storage` holds the text only when it changes.
std::u16string_view Escaped(std::u16string_view text, std::u16string& storage) {
  if (text.find(u'<') == std::u16string_view::npos) return text;
  storage.clear();
  for (char16_t ch : text) {
    storage += ch;
    if (ch == u'<') storage += u'<';
  }
  return storage;
}

// The text of a recipe file after its byte-order mark, decoded as its line reader decodes it
// (an odd last byte of a Unicode file dropped), in a buffer of the whole file's size. A Unicode
// file is read a piece at a time as the lines reach it; an 8-bit one is decoded whole.
class XmlFileText {
 public:
  // `text` receives the buffer, `capacity` its size in units.
  XmlFileText(CKELStdioFile& file, std::unique_ptr<char16_t[]>& text, std::size_t& capacity) : m_file(file) {
    const std::uint64_t length = file.GetLength();
    const std::uint64_t start = file.GetPosition();
    m_size = length > start ? static_cast<std::size_t>(length - start) : 0;
    if (file.IsUnicode()) {
      static_assert(std::endian::native == std::endian::little, "UTF-16LE is read as it stands");
      capacity = (m_size + 1) / 2;
      text = std::make_unique_for_overwrite<char16_t[]>(capacity);
      m_text = text.get();
      return;
    }
    std::string bytes(m_size, '\0');
    bytes.resize(ReadInto(bytes.data(), m_size));
    const std::u16string decoded = Cp1252ToUtf16(bytes);
    capacity = m_units = decoded.size();
    text = std::make_unique_for_overwrite<char16_t[]>(capacity);
    decoded.copy(text.get(), capacity);
    m_text = text.get();
    m_size = m_read = 0;
  }

  const char16_t* Begin() const { return m_text; }
  const char16_t* End() const { return m_text + m_units; }
  // Reads the next piece; false when the file has no more.
  bool ReadMore() {
    const std::size_t got = ReadInto(reinterpret_cast<char*>(m_text) + m_read, std::min(kPieceBytes, m_size - m_read));
    if (got == 0) return false;
    m_read += got;
    m_units = m_read / 2;
    return true;
  }

 private:
  // Large: a read call costs more here than the scan loses to a piece that no longer fits the
  // cache; a recipe of ten thousand elements takes two.
  static constexpr std::size_t kPieceBytes = 1024 * 1024;

  std::size_t ReadInto(char* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const std::size_t read = m_file.Read(into + got, size - got);
      if (read == 0) break;
      got += read;
    }
    return got;
  }

  CKELStdioFile& m_file;
  char16_t* m_text = nullptr;
  std::size_t m_size = 0;  // bytes to read
  std::size_t m_read = 0;
  std::size_t m_units = 0;
};

// A TAG block as the writer writes it, around its name and value. Constants, so that no call
// measures them.
constexpr std::u16string_view kBlockHead = u"    <TAG>\r\n        <NAME>";
constexpr std::u16string_view kNameToValue = u"</NAME>\r\n        <VALUE>";
constexpr std::u16string_view kBlockTail = u"</VALUE>\r\n    </TAG>\r\n";

// The lines of a text as CKELStdioFile::ReadString gives them: cut at each LF, every CR
// dropped wherever it stands, and a last piece without LF a line unless it is empty.
class XmlLines {
 public:
  explicit XmlLines(XmlFileText& text) : m_text(text), m_next(text.Begin()), m_end(text.End()) {}
  bool Next(std::u16string_view& line) {
    const char16_t* const first = m_next;
    std::size_t returns = 0;
    const char16_t* last = FindLineFeed(first, returns);
    while (last == m_end && m_text.ReadMore()) {
      m_end = m_text.End();
      last = FindLineFeed(last, returns);
    }
    const bool lineFeed = last != m_end;
    m_next = lineFeed ? last + 1 : last;
    line = std::u16string_view(first, static_cast<std::size_t>(last - first));
    if (returns == 1 && line.back() == u'\r') {
      line.remove_suffix(1);
    } else if (returns != 0) {
      m_storage.assign(line);
      std::erase(m_storage, u'\r');
      line = m_storage;
    }
    return lineFeed || !line.empty();
  }

  // The next TAG block when it stands as the writer writes it (CR LF, the layout's indents, a
  // name and value without '<' or line end), taken whole: the line scanner would read the same
  // name and value from its four lines. False, with nothing taken, for any other text, which
  // the lines then give one by one.
  bool TakeWrittenTagBlock(std::u16string_view& name, std::u16string_view& value) {
    const char16_t* at = m_next;
    if (!Skip(at, kBlockHead)) return false;
    const char16_t* const nameBegin = at;
    at = FindTextEnd(at);
    const char16_t* const nameEnd = at;
    if (!Skip(at, kNameToValue)) return false;
    const char16_t* const valueBegin = at;
    at = FindTextEnd(at);
    const char16_t* const valueEnd = at;
    if (!Skip(at, kBlockTail)) return false;
    name = std::u16string_view(nameBegin, static_cast<std::size_t>(nameEnd - nameBegin));
    value = std::u16string_view(valueBegin, static_cast<std::size_t>(valueEnd - valueBegin));
    m_next = at;
    return true;
  }

 private:
  // Moves `at` past `expected` when the text read so far holds it there.
  bool Skip(const char16_t*& at, std::u16string_view expected) const {
    static_assert(std::min({kBlockHead.size(), kNameToValue.size(), kBlockTail.size()}) >= utf16_lanes::kBlockUnits);
    if (static_cast<std::size_t>(m_end - at) < expected.size() ||
        !utf16_lanes::SameUnits(at, expected.data(), expected.size()))
      return false;
    at += expected.size();
    return true;
  }

  // The first '<', carriage return or line feed from `from` on, else the end of the text read so far.
  const char16_t* FindTextEnd(const char16_t* from) const {
    using namespace utf16_lanes;
    for (; m_end - from >= static_cast<std::ptrdiff_t>(kBlockUnits); from += kBlockUnits) {
      const Block block = LoadBlock(from);
      const std::size_t end =
          FirstMarked(BlockEqualTo(block, u'<') | BlockEqualTo(block, u'\r') | BlockEqualTo(block, u'\n'));
      if (end != kBlockUnits) return from + end;
    }
    while (from != m_end && *from != u'<' && *from != u'\r' && *from != u'\n') ++from;
    return from;
  }

  // The first line feed from `from` on, else the end of the text read so far, with the carriage returns before it
  // counted: one pass, four units at a time.
  const char16_t* FindLineFeed(const char16_t* from, std::size_t& returns) const {
    using namespace utf16_lanes;
    for (; m_end - from >= static_cast<std::ptrdiff_t>(kUnits); from += kUnits) {
      const std::uint64_t word = Load(from);
      const std::uint64_t feeds = LanesEqualTo(word, u'\n');
      const std::uint64_t carriageReturns = LanesEqualTo(word, u'\r');
      if (feeds != 0) {
        // The lanes before the first feed: the bits below its own.
        returns += CountLanes(carriageReturns & (feeds - 1));
        return from + FirstLane(feeds);
      }
      returns += CountLanes(carriageReturns);
    }
    for (; from != m_end && *from != u'\n'; ++from) returns += *from == u'\r' ? 1 : 0;
    return from;
  }

  XmlFileText& m_text;
  const char16_t* m_next;
  const char16_t* m_end;
  std::u16string m_storage;
};

// EqualsNoCase with ASCII folded inline: every line is compared with the block's keywords.
bool SameNoCase(std::u16string_view a, std::u16string_view b) { return NoCaseEqual{}(a, b); }

}  // namespace

void CRecipeTagList::AddTail(std::u16string name, std::u16string value) {
  const std::u16string_view keptName = m_kept.emplace_back(std::move(name));
  Append(keptName, m_kept.emplace_back(std::move(value)));
}

void CRecipeTagList::Append(std::u16string_view name, std::u16string_view value) {
  m_tags.push_back({name, value});
  m_hashes.push_back(NoCaseHash{}(name));
}

std::u16string_view CRecipeTagList::Durable(std::u16string_view text) {
  const std::less<const char16_t*> before;
  const char16_t* const begin = m_text.get();
  if (!before(text.data(), begin) && !before(begin + m_textSize, text.data() + text.size())) return text;
  return m_kept.emplace_back(text);
}

std::size_t CRecipeTagList::FirstSlot(std::size_t hash) const {
  // The hash's high bits, mixed: the low bits of names that differ in one digit vary little.
  return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ULL) >> (64 - m_slotBits));
}

void CRecipeTagList::IndexNewEntries() const {
  if (m_indexed == m_tags.size()) return;
  if (m_slots.size() < 2 * m_tags.size()) {
    m_slotBits = std::bit_width(2 * m_tags.size() - 1);
    m_slots.assign(std::size_t{1} << m_slotBits, 0);
    m_indexed = 0;
  }
  m_firstOfName.resize(m_tags.size());
  const std::size_t mask = m_slots.size() - 1;
  for (; m_indexed < m_tags.size(); ++m_indexed) {
    const std::u16string_view name = m_tags[m_indexed].m_name;
    const std::size_t hash = m_hashes[m_indexed];
    std::size_t at = FirstSlot(hash);
    // A later entry of a name already indexed is never found: the first one counts.
    bool seen = false;
    for (; m_slots[at] != 0 && !seen; at = (at + 1) & mask) {
      const std::size_t entry = m_slots[at] - 1;
      seen = m_hashes[entry] == hash && NoCaseEqual{}(m_tags[entry].m_name, name);
    }
    if (!seen) m_slots[at] = static_cast<std::uint32_t>(m_indexed + 1);
    m_firstOfName[m_indexed] = !seen;
  }
}

const CRecipeTag* CRecipeTagList::FindNoCase(std::u16string_view name) const {
  IndexNewEntries();
  if (m_slots.empty()) return nullptr;
  if (m_expected < m_tags.size() && m_firstOfName[m_expected] && NoCaseEqual{}(m_tags[m_expected].m_name, name))
    return &m_tags[m_expected++];
  const std::size_t hash = NoCaseHash{}(name);
  const std::size_t mask = m_slots.size() - 1;
  for (std::size_t at = FirstSlot(hash); m_slots[at] != 0; at = (at + 1) & mask) {
    const std::size_t entry = m_slots[at] - 1;
    if (m_hashes[entry] == hash && NoCaseEqual{}(m_tags[entry].m_name, name)) {
      m_expected = entry + 1;
      return &m_tags[entry];
    }
  }
  return nullptr;
}

RecipeXmlElement ScanRecipeXmlLine(std::u16string_view line, std::u16string& storage) {
  RecipeXmlElement element;
  const std::size_t open = line.find(u'<');
  if (open == std::u16string_view::npos) return element;
  line.remove_prefix(open + 1);
  const std::size_t close = line.find(u'>');
  element.name = line.substr(0, close);
  if (close == std::u16string_view::npos) return element;
  line.remove_prefix(close + 1);
  // The text runs to a '<' that is not doubled; "<<" stands for one '<'.
  std::size_t at = line.find(u'<');
  if (at == std::u16string_view::npos || at + 1 == line.size() || line[at + 1] != u'<') {
    element.text = line.substr(0, at);
    return element;
  }
  storage.clear();
  for (;;) {
    storage += line.substr(0, at);
    if (at == std::u16string_view::npos || at + 1 == line.size() || line[at + 1] != u'<') break;
    storage += u'<';
    line.remove_prefix(at + 2);
    at = line.find(u'<');
  }
  element.text = storage;
  return element;
}

template <class Lines>
bool CRecipeTagList::ReadTagBlock(Lines& lines) {
  std::u16string_view name, value, line;
  std::u16string storage;
  bool nameSeen = false;
  while (lines.Next(line)) {
    const std::u16string_view trimmed = Trimmed(line);
    if (SameNoCase(trimmed, u"</TAG>")) {
      if (nameSeen) Append(name, value);
      return true;
    }
    // Made durable at once: the line and the storage are used again by the next line.
    const RecipeXmlElement element = ScanRecipeXmlLine(trimmed, storage);
    if (SameNoCase(element.name, u"NAME")) {
      name = Durable(element.text);
      nameSeen = true;
    } else if (SameNoCase(element.name, u"VALUE")) {
      value = Durable(element.text);
    }
  }
  return false;
}

bool CRecipeTagList::ReadXmlFile(const std::filesystem::path& path) {
  RemoveAll();
  CKELStdioFile file;
  std::error_code error;
  if (!file.Open(path, CKELStdioFile::modeRead | CKELStdioFile::shareDenyWrite, &error)) {
    LogLine(LogLevel::Error, FormatWide(u"Recipe: the file %s cannot be read: %s", path.string(), error.message()));
    return false;
  }
  try {
    XmlFileText text(file, m_text, m_textSize);
    // As many entries as the file holds blocks as written: the lists do not grow while read.
    m_tags.reserve(m_textSize / (kBlockHead.size() + kNameToValue.size() + kBlockTail.size()));
    m_hashes.reserve(m_tags.capacity());
    XmlLines lines(text);
    std::u16string_view line, name, value;
    bool inList = false;
    for (;;) {
      if (inList && lines.TakeWrittenTagBlock(name, value)) {
        Append(name, value);
        continue;
      }
      if (!lines.Next(line)) break;
      const std::u16string_view trimmed = Trimmed(line);
      if (!inList) {
        inList = SameNoCase(trimmed, u"<TAGLIST>");
      } else if (SameNoCase(trimmed, u"</TAGLIST>")) {
        return true;
      } else if (SameNoCase(trimmed, u"<TAG>") && !ReadTagBlock(lines)) {
        break;
      }
    }
  } catch (const std::system_error& failure) {
    LogLine(LogLevel::Error, FormatWide(u"Recipe: the file %s cannot be read: %hs", path.string(), failure.what()));
    return false;
  }
  LogLine(LogLevel::Error, FormatWide(u"Recipe: the file %s is not a whole recipe (no TAGLIST, or it ends early)",
                                      path.string()));
  return false;
}

RecipeXmlWriter::RecipeXmlWriter(std::filesystem::path file)
    : m_file(RecipeFileWriter::Form::Unicode, std::move(file)) {
  m_file.WriteLine(u"<?xml version=\"1.0\"?>");
  m_file.WriteLine(u"<?xml-stylesheet type=\"text/xsl\" href=\"recipe.xsl\"?>");
  m_file.WriteLine(u"<TAGLIST>");
}

void RecipeXmlWriter::WriteTag(std::u16string_view name, std::u16string_view value) {
  // The block's four lines in five pieces: its fixed text holds the line ends already.
  m_file.Append(kBlockHead);
  m_file.Append(Escaped(name, m_escaped));
  m_file.Append(kNameToValue);
  m_file.Append(Escaped(value, m_escaped));
  m_file.Append(kBlockTail);
}

bool RecipeXmlWriter::Commit() {
  m_file.WriteLine(u"</TAGLIST>");
  return m_file.Commit();
}

}  // namespace zorvik
