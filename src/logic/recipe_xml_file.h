// Recipe XML files: a flat list of tag names and value texts under a TAGLIST root, written line
// by line in a fixed layout and read back by a line scanner (not an XML parser: the files it
// reads are not always well-formed XML, and an element on the "<TAG>" line is not one of the
// block's).
//
// Layout, UTF-16LE with FF FE, every line ended by CR LF:
//   <?xml version="1.0"?>
//   <?xml-stylesheet type="text/xsl" href="recipe.xsl"?>
//   <TAGLIST>
//       <TAG>                      (4 spaces)
//           <NAME>name</NAME>      (8 spaces)
//           <VALUE>value</VALUE>
//       </TAG>
//   </TAGLIST>
// A '<' in a name or value is written "<<", which the scanner reads back as one '<' (a single
// '<' ends the text); nothing else is escaped.
#pragma once

#include <filesystem>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logic/recipe_file_writer.h"
#include "util/no_case_hash.h"

namespace zorvik {

// One name/value entry: views of texts its list holds.
struct CRecipeTag {
  std::u16string_view m_name;
  std::u16string_view m_value;
};

// Entries in insertion order. A list read from a file keeps the file's text and its entries
// view it, so that a load copies no name or value; texts that differ from the file's (a "<<",
// a carriage return inside a line) and those added by AddTail are kept beside it.
class CRecipeTagList {
 public:
  CRecipeTagList() = default;
  CRecipeTagList(const CRecipeTagList&) = delete;
  CRecipeTagList& operator=(const CRecipeTagList&) = delete;

  void AddTail(std::u16string name, std::u16string value);
  void RemoveAll() {
    m_tags.clear();
    m_text.reset();
    m_textSize = 0;
    m_kept.clear();
    m_slots.clear();
    m_hashes.clear();
    m_firstOfName.clear();
    m_indexed = 0;
    m_expected = 0;
  }
  std::size_t GetCount() const { return m_tags.size(); }
  const CRecipeTag& GetAt(std::size_t index) const { return m_tags[index]; }
  // The first entry whose name equals `name` without regard to case; null when none.
  const CRecipeTag* FindNoCase(std::u16string_view name) const;

  // Clears the list and fills it from a recipe XML file. False when the file cannot be opened,
  // has no "<TAGLIST>", no "</TAGLIST>", or ends inside a TAG block. The file is read up to the
  // length it has when opened and cut into lines as CKELStdioFile::ReadString cuts them.
  bool ReadXmlFile(const std::filesystem::path& file);

 private:
  // `text` as the list can hold it: a view of the file's text as it stands, else a kept copy.
  std::u16string_view Durable(std::u16string_view text);
  // Adds an entry of durable texts; its name is hashed now, while it is fresh in the cache.
  void Append(std::u16string_view name, std::u16string_view value);
  // One TAG block after its "<TAG>" line; false when the lines end before "</TAG>".
  template <class Lines>
  bool ReadTagBlock(Lines& lines);
  // Adds the entries added since the last look-up to the index.
  void IndexNewEntries() const;
  // The slot where a probe for `hash` starts.
  std::size_t FirstSlot(std::size_t hash) const;

  std::vector<CRecipeTag> m_tags;
  // The file's text, left uninitialised: it is read over a piece at a time.
  std::unique_ptr<char16_t[]> m_text;
  std::size_t m_textSize = 0;
  // A deque: kept texts stay where they are as more are added.
  std::deque<std::u16string> m_kept;
  // Each entry's name hash, beside the entries.
  std::vector<std::size_t> m_hashes;
  // The first entry of each name without regard to case: a load looks up every tag it writes.
  // An open-addressing table of entry numbers + 1 (0 an empty slot), at most half full, so that
  // a probe touches one array and compares names only when the hashes agree.
  mutable std::vector<std::uint32_t> m_slots;
  mutable std::vector<bool> m_firstOfName;
  mutable int m_slotBits = 0;
  mutable std::size_t m_indexed = 0;
  // A load mostly asks for the entries in the order of the file: the one after the last found
  // is tried before the table.
  mutable std::size_t m_expected = 0;
};

// A recipe XML file as it is written: the head lines first, then one TAG block per entry,
// and the closing line on Commit.
class RecipeXmlWriter {
 public:
  explicit RecipeXmlWriter(std::filesystem::path file);
  void WriteTag(std::u16string_view name, std::u16string_view value);
  // As RecipeFileWriter::Commit.
  bool Commit();

 private:
  RecipeFileWriter m_file;
  std::u16string m_escaped;
};

// One line of a TAG block scanned for an element: its name and text ('<<' in the text read as
// '<'), views of the line, or of `storage` for a text with "<<". Empty name when the line
// holds no element start.
struct RecipeXmlElement {
  std::u16string_view name;
  std::u16string_view text;
};
RecipeXmlElement ScanRecipeXmlLine(std::u16string_view line, std::u16string& storage);

}  // namespace zorvik
