#include "logic/recipe_xml_file.h"

#include <system_error>

#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

bool IsWhiteSpace(char16_t ch) { return ch == u' ' || ch == u'\t' || ch == u'\r' || ch == u'\n' || ch == u'\v' || ch == u'\f'; }

std::u16string_view Trimmed(std::u16string_view line) {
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

}  // namespace

void CRecipeTagList::AddTail(std::u16string name, std::u16string value) {
  m_tags.push_back(std::make_unique<CRecipeTag>(std::move(name), std::move(value)));
}

const CRecipeTag* CRecipeTagList::FindNoCase(std::u16string_view name) const {
  for (; m_indexed < m_tags.size(); ++m_indexed) m_firstByName.try_emplace(m_tags[m_indexed]->m_name, m_indexed);
  const auto found = m_firstByName.find(name);
  return found != m_firstByName.end() ? m_tags[found->second].get() : nullptr;
}

// Text runs are copied whole: a load scans two such lines per entry.
RecipeXmlElement ScanRecipeXmlLine(std::u16string_view line) {
  RecipeXmlElement element;
  const std::size_t open = line.find(u'<');
  if (open == std::u16string_view::npos) return element;
  line.remove_prefix(open + 1);
  const std::size_t close = line.find(u'>');
  element.name = line.substr(0, close);
  if (close == std::u16string_view::npos) return element;
  line.remove_prefix(close + 1);
  // The text runs to a '<' that is not doubled; "<<" stands for one '<'.
  for (;;) {
    const std::size_t at = line.find(u'<');
    element.text += line.substr(0, at);
    if (at == std::u16string_view::npos || at + 1 == line.size() || line[at + 1] != u'<') return element;
    element.text += u'<';
    line.remove_prefix(at + 2);
  }
}

bool CRecipeTagList::ReadXmlTag(CKELStdioFile& file) {
  std::u16string name, value, line;
  bool nameSeen = false;
  while (file.ReadString(line)) {
    const std::u16string_view trimmed = Trimmed(line);
    if (EqualsNoCase(trimmed, u"</TAG>")) {
      if (nameSeen) AddTail(std::move(name), std::move(value));
      return true;
    }
    RecipeXmlElement element = ScanRecipeXmlLine(trimmed);
    if (EqualsNoCase(element.name, u"NAME")) {
      name = std::move(element.text);
      nameSeen = true;
    } else if (EqualsNoCase(element.name, u"VALUE")) {
      value = std::move(element.text);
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
    std::u16string line;
    bool inList = false;
    while (file.ReadString(line)) {
      const std::u16string_view trimmed = Trimmed(line);
      if (!inList) {
        inList = EqualsNoCase(trimmed, u"<TAGLIST>");
      } else if (EqualsNoCase(trimmed, u"</TAGLIST>")) {
        return true;
      } else if (EqualsNoCase(trimmed, u"<TAG>") && !ReadXmlTag(file)) {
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

void CRecipeTagList::WriteXmlTags(RecipeFileWriter& file) const {
  static constexpr std::size_t kBlockCharacters = 80;  // the block's fixed text and line ends
  std::size_t characters = 0;
  for (const auto& tag : m_tags) characters += kBlockCharacters + tag->m_name.size() + tag->m_value.size();
  file.Reserve(characters);
  std::u16string storage;
  for (const auto& tag : m_tags) {
    file.WriteLine(u"    <TAG>");
    file.WriteLine({u"        <NAME>", Escaped(tag->m_name, storage), u"</NAME>"});
    file.WriteLine({u"        <VALUE>", Escaped(tag->m_value, storage), u"</VALUE>"});
    file.WriteLine(u"    </TAG>");
  }
}

void WriteRecipeXml(RecipeFileWriter& file, const CRecipeTagList& list) {
  file.WriteLine(u"<?xml version=\"1.0\"?>");
  file.WriteLine(u"<?xml-stylesheet type=\"text/xsl\" href=\"recipe.xsl\"?>");
  file.WriteLine(u"<TAGLIST>");
  list.WriteXmlTags(file);
  file.WriteLine(u"</TAGLIST>");
}

}  // namespace zorvik
