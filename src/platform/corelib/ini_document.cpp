/*
 * Text is cut into lines that hold both their source bytes and their decoded form, and an index
 * from lower-case names to line positions is built over them. Lookups go through the index, and
 * edits change the lines. An edit that adds or removes lines must end in Reindex, because every
 * later position shifts. Serialize then joins the source bytes of unedited lines with freshly
 * encoded edited ones.
 */
#include "platform/corelib/ini_document.h"

#include <algorithm>

#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::string_view kUtf16Mark = "\xFF\xFE";

bool IsBlank(char16_t ch) { return ch == u' ' || ch == u'\t'; }

std::u16string_view Trim(std::u16string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A character fits when it survives the trip to the 8-bit code and back unchanged.
bool FitsCp1252(char16_t ch) { return Cp1252ToChar16(Char16ToCp1252(ch)) == ch; }

}  // namespace

IniDocument IniDocument::Parse(std::string_view bytes) {
  IniDocument doc;
  if (bytes.empty()) return doc;
  std::u16string all;
  std::size_t charSize = 1;
  if (bytes.starts_with(kUtf16Mark)) {
    bytes.remove_prefix(kUtf16Mark.size());
    charSize = 2;
    // With an odd count the last byte is half a unit. After the mark, 41 00 42 gives one unit, and
    // 42 goes to tail_.
    if (bytes.size() % 2 != 0) {
      doc.tail_ = bytes.substr(bytes.size() - 1);
      bytes.remove_suffix(1);
    }
    all.resize(bytes.size() / 2);
    for (std::size_t i = 0; i < all.size(); ++i)
      all[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  } else {
    doc.encoding_ = Encoding::Ansi;
    doc.mark_ = false;
    // The raw slices below use the same offsets for text and bytes, so this must give exactly one
    // unit per byte.
    all = Cp1252ToUtf16(bytes);
  }

  // Text that ends in a line break gives no extra empty line: "a\n" is one line, while "a\nb" is
  // two, the second with LineEnd::None.
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t newline = all.find(u'\n', start);
    Line line;
    std::size_t bodyEnd = newline == std::u16string::npos ? all.size() : newline;
    if (newline != std::u16string::npos) {
      line.end = LineEnd::Lf;
      // The length check keeps an empty first line from indexing before the text. A '\r' without
      // '\n' after it stays part of the line.
      if (bodyEnd > start && all[bodyEnd - 1] == u'\r') {
        line.end = LineEnd::CrLf;
        --bodyEnd;
      }
    }
    line.text = all.substr(start, bodyEnd - start);
    // Offsets count units, so UTF-16 doubles them: units 4 to 6 are the 6 bytes from byte 8.
    line.raw = bytes.substr(start * charSize, (bodyEnd - start) * charSize);
    doc.lines_.push_back(std::move(line));
    start = newline == std::u16string::npos ? all.size() : newline + 1;
  }
  doc.Reindex();
  return doc;
}

std::string IniDocument::Serialize() const {
  std::string out(mark_ ? kUtf16Mark : std::string_view());
  for (const Line& line : lines_) {
    out += line.edited ? Encode(line.text) : line.raw;
    out += EncodeEnd(line.end);
  }
  // The odd byte stays last even after lines were added, so the two-byte units before it keep
  // their alignment.
  return out + tail_;
}

std::string IniDocument::Encode(std::u16string_view text) const {
  if (encoding_ == Encoding::Ansi) return Utf16ToCp1252(text);
  return Utf16ToLeBytes(text);
}

std::string IniDocument::EncodeEnd(LineEnd end) const {
  switch (end) {
    case LineEnd::None:
      return {};
    case LineEnd::Lf:
      return Encode(u"\n");
    case LineEnd::CrLf:
      return Encode(u"\r\n");
  }
  return {};
}

// The name is meaningful only when the result is Section or Key. "[a]b]" gives the section "a]b",
// and "a=b=c" gives the key "a".
IniDocument::LineKind IniDocument::Classify(std::u16string_view text, std::u16string& name) {
  text = Trim(text);
  if (text.empty() || text.front() == u';') return LineKind::Other;
  if (text.front() == u'[') {
    const std::size_t close = text.rfind(u']');
    // A '[' line without ']' is not tried as an entry, even if it holds '='.
    if (close == std::u16string_view::npos || close == 0) return LineKind::Other;
    name = Trim(text.substr(1, close - 1));
    return LineKind::Section;
  }
  const std::size_t equals = text.find(u'=');
  if (equals == std::u16string_view::npos) return LineKind::Other;
  name = Trim(text.substr(0, equals));
  return name.empty() ? LineKind::Other : LineKind::Key;
}

// Rebuilds everything from the line texts, so any Section pointer from FindSection is invalid
// afterwards. The pointer kept here survives later insertions because unordered_map does not move
// its elements.
void IniDocument::Reindex() {
  sections_.clear();
  Section* current = nullptr;  // null before the first section and inside a repeated one
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    std::u16string name;
    const LineKind kind = Classify(lines_[i].text, name);
    if (kind == LineKind::Section) {
      // Any header ends the open section, including a repeated one whose own entries are then
      // skipped.
      if (current) current->end = i;
      auto [it, added] = sections_.try_emplace(ToLowerWide(name));
      current = added ? &it->second : nullptr;
      if (current) current->header = current->lastKey = i;
    } else if (kind == LineKind::Key && current) {
      current->keys.try_emplace(ToLowerWide(name), i);
      // This moves for a duplicate key too, so a new key lands below all entries of the section.
      current->lastKey = i;
    }
  }
  if (current) current->end = lines_.size();
}

const IniDocument::Section* IniDocument::FindSection(std::u16string_view section) const {
  const auto it = sections_.find(ToLowerWide(Trim(section)));
  return it == sections_.end() ? nullptr : &it->second;
}

int IniDocument::LineOf(std::u16string_view section, std::u16string_view key) const {
  const Section* found = FindSection(section);
  if (!found) return 0;
  const auto entry = found->keys.find(ToLowerWide(Trim(key)));
  return entry == found->keys.end() ? 0 : static_cast<int>(entry->second) + 1;
}

std::optional<std::u16string> IniDocument::Get(std::u16string_view section,
                                               std::u16string_view key) const {
  const Section* found = FindSection(section);
  if (!found) return std::nullopt;
  const auto entry = found->keys.find(ToLowerWide(Trim(key)));
  if (entry == found->keys.end()) return std::nullopt;
  const std::u16string& text = lines_[entry->second].text;
  // Classify accepted this line as an entry, so the '=' is there, and the first one splits it.
  std::u16string_view value = Trim(std::u16string_view(text).substr(text.find(u'=') + 1));
  // Two characters are needed so that a lone quote is not taken as its own partner. Blanks inside
  // the quotes survive, since trimming came first.
  if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
      value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return std::u16string(value);
}

bool IniDocument::CanHold(std::u16string_view section, std::u16string_view key,
                          std::u16string_view value) {
  const auto hasBreak = [](std::u16string_view text) {
    return text.find_first_of(u"\r\n") != std::u16string_view::npos;
  };
  if (hasBreak(section) || hasBreak(key) || hasBreak(value)) return false;
  key = Trim(key);
  return !key.empty() && key.find(u'=') == std::u16string_view::npos && key.front() != u';' &&
         key.front() != u'[';
}

// Run before new text is stored. The raw bytes are in the 8-bit code, so every line must be marked
// edited to be encoded again from its text.
void IniDocument::MakeRoomFor(std::u16string_view text) {
  if (encoding_ != Encoding::Ansi || std::all_of(text.begin(), text.end(), FitsCp1252)) return;
  encoding_ = Encoding::Utf16Le;
  mark_ = true;
  for (Line& line : lines_) line.edited = true;
}

IniDocument::LineEnd IniDocument::NewLineEnd() const {
  for (const Line& line : lines_)
    if (line.end != LineEnd::None) return line.end;
  return LineEnd::CrLf;
}

// Leaves the index out of date; the caller runs Reindex after its last insertion.
void IniDocument::InsertLine(std::size_t at, std::u16string text) {
  const LineEnd end = NewLineEnd();
  // Without an end on the previous line the new text would be joined to it. That line need not be
  // marked edited, as raw excludes the line end.
  if (at > 0 && lines_[at - 1].end == LineEnd::None) lines_[at - 1].end = end;
  Line line;
  line.text = std::move(text);
  line.end = end;
  line.edited = true;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
}

bool IniDocument::Set(std::u16string_view section, std::u16string_view key,
                      std::u16string_view value) {
  section = Trim(section);
  key = Trim(key);
  if (const Section* found = FindSection(section)) {
    const auto entry = found->keys.find(ToLowerWide(key));
    if (entry != found->keys.end()) {
      Line& line = lines_[entry->second];
      // For "  Port = 1234  " the '=' is at 7 and the value starts at 9, so "  Port = " is kept.
      // Blanks after the old value go, which alone counts as a change.
      std::size_t valueStart = line.text.find(u'=') + 1;
      while (valueStart < line.text.size() && IsBlank(line.text[valueStart])) ++valueStart;
      std::u16string text = line.text.substr(0, valueStart).append(value);
      if (text == line.text) return false;
      MakeRoomFor(text);
      line.text = std::move(text);
      line.edited = true;
      // No Reindex is needed: the key and all line positions are the same.
      return true;
    }
    std::u16string text = std::u16string(key).append(u"=").append(value);
    MakeRoomFor(text);
    // In a section without entries lastKey is the header, so the line goes directly below it.
    InsertLine(found->lastKey + 1, std::move(text));
  } else {
    std::u16string header = std::u16string(u"[").append(section).append(u"]");
    std::u16string entry = std::u16string(key).append(u"=").append(value);
    MakeRoomFor(header);
    MakeRoomFor(entry);
    // One blank line sets the new section apart, unless the document is empty or already ends in a
    // blank line.
    if (!lines_.empty() && !Trim(lines_.back().text).empty()) InsertLine(lines_.size(), u"");
    InsertLine(lines_.size(), std::move(header));
    InsertLine(lines_.size(), std::move(entry));
  }
  Reindex();
  return true;
}

bool IniDocument::DeleteKey(std::u16string_view section, std::u16string_view key) {
  const Section* found = FindSection(section);
  if (!found) return false;
  const auto entry = found->keys.find(ToLowerWide(Trim(key)));
  if (entry == found->keys.end()) return false;
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(entry->second));
  // If the section holds the same key again further down, that entry is now the one found.
  Reindex();
  return true;
}

bool IniDocument::DeleteSection(std::u16string_view section) {
  const Section* found = FindSection(section);
  if (!found) return false;
  // The range is half open and reaches the next header, so a comment written just above that
  // header goes too.
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(found->header),
               lines_.begin() + static_cast<std::ptrdiff_t>(found->end));
  Reindex();
  return true;
}

}  // namespace zorvik
