// One settings file in ini form, held as its lines so that a change rewrites only the lines
// it touches: comments, order, blank lines, line ends and encoding of the rest stay
// byte for byte as they were.
//
// The form, as the settings functions of the original platform read it:
// - A file that starts with FF FE is UTF-16LE; any other is 8-bit Windows-1252 text.
// - "[name]" starts a section (leading blanks allowed; the name runs to the last ']').
//   "key=value" is an entry of the section above it; a line whose first non-blank character
//   is ';' is a comment; every other line (and any entry before the first section) is kept
//   but means nothing.
// - Section and key names are matched without regard to case; the first section of a name
//   and the first entry of a key within it win.
// - Names and values are read without the blanks (space, tab) around them; a value wholly
//   enclosed in one pair of double or single quotes is read without them. There are no
//   comments at the end of an entry line: "k=1 ; x" reads as "1 ; x".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zorvik {

class IniDocument {
 public:
  enum class Encoding { Ansi, Utf16Le };

  // An empty file; it will be stored as UTF-16LE with the mark FF FE, the system's text form.
  IniDocument() = default;

  // Never fails: every byte sequence is some text. An empty input is an empty document.
  static IniDocument Parse(std::string_view bytes);
  std::string Serialize() const;

  Encoding encoding() const { return encoding_; }

  std::optional<std::u16string> Get(std::u16string_view section, std::u16string_view key) const;
  // The line (from 1) of the entry as parsed, for saying where a value is wrong; 0 for none.
  int LineOf(std::u16string_view section, std::u16string_view key) const;

  // Whether the file form can hold this entry: no line break anywhere, and a key that is not
  // empty, holds no '=' and does not start with ';' or '[' (it would read back as something
  // else). Callers check before changing the document. Blanks around names and values are
  // allowed and, as on reading, do not count.
  static bool CanHold(std::u16string_view section, std::u16string_view key,
                      std::u16string_view value);

  // Each returns whether the document changed. Set keeps the written spelling of an existing
  // key and the blanks around its '='; a new key goes after the last entry of its section,
  // a new section at the end of the file. An 8-bit file that cannot hold a character of the
  // new text is turned into UTF-16LE as a whole, so that no text is lost.
  bool Set(std::u16string_view section, std::u16string_view key, std::u16string_view value);
  bool DeleteKey(std::u16string_view section, std::u16string_view key);
  // The section's header and every line up to the next section header.
  bool DeleteSection(std::u16string_view section);

 private:
  enum class LineEnd : std::uint8_t { None, Lf, CrLf };
  enum class LineKind : std::uint8_t { Other, Section, Key };

  struct Line {
    std::string raw;      // the bytes as read, without the line end; stale once edited
    std::u16string text;  // the decoded line without its end
    LineEnd end = LineEnd::None;
    bool edited = false;
  };

  struct Section {
    std::size_t header = 0;
    std::size_t end = 0;                                   // one past its last line
    std::unordered_map<std::u16string, std::size_t> keys;  // lower-case key -> line
    std::size_t lastKey = 0;                               // the header while it has no entries
  };

  static LineKind Classify(std::u16string_view text, std::u16string& name);
  void Reindex();
  const Section* FindSection(std::u16string_view section) const;
  std::string Encode(std::u16string_view text) const;
  std::string EncodeEnd(LineEnd end) const;
  void MakeRoomFor(std::u16string_view text);
  void InsertLine(std::size_t at, std::u16string text);
  LineEnd NewLineEnd() const;

  Encoding encoding_ = Encoding::Utf16Le;
  bool mark_ = true;  // FF FE at the start
  std::vector<Line> lines_;
  std::string tail_;  // a lone last byte of a UTF-16 file, kept as it was
  std::unordered_map<std::u16string, Section> sections_;  // by lower-case name
};

}  // namespace zorvik
