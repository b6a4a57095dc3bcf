/*
 * Looks up a declared connection by name in the project settings and returns a snapshot of its
 * kind and properties. FindConnection splits the list of declared names and, on a match, Load
 * reads that name's own section into a new ProjectConnection. The instance holds no state between
 * calls, and a returned connection is not updated when the project changes later. Callers get the
 * instance through the entry point registered with the module.
 */
#include "platform/tagintegration/tag_integration.h"

#include <map>

#include "platform/corelib/corelib_settings.h"
#include "platform/win/module_loader.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::u16string_view kSection = u"TagIntegration";

class ProjectConnection final : public ITagIntegrationConnection {
 public:
  ProjectConnection(int kind, std::map<int, std::u16string> properties)
      : m_kind(kind), m_properties(std::move(properties)) {}
  std::u16string Property(int number) const override {
    const auto found = m_properties.find(number);
    return found == m_properties.end() ? std::u16string() : found->second;
  }
  int Kind() const override { return m_kind; }

 private:
  int m_kind;
  std::map<int, std::u16string> m_properties;
};

std::u16string Trimmed(std::u16string_view text) {
  const auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::u16string(text);
}

class ProjectIntegration final : public ITagIntegration {
 public:
  std::shared_ptr<const ITagIntegrationConnection> FindConnection(std::u16string_view name) const override {
    const std::u16string wanted = Trimmed(name);
    if (wanted.empty()) return nullptr;
    // Kept in a local string because the views cut from it below must not outlive their text.
    const std::u16string list = APGetStr(kSection, u"Connections", u"");
    std::size_t begin = 0;
    // The test is <= so that an empty last piece ends the loop normally. With "A,B" the pieces are
    // [0,1) and [2,3), then begin becomes 4 and the loop stops.
    while (begin <= list.size()) {
      const std::size_t end = std::min(list.find(u',', begin), list.size());
      const std::u16string declared = Trimmed(std::u16string_view(list).substr(begin, end - begin));
      // Load gets the spelling of the list, not the caller's, since that spelling names the
      // section. Of names that differ only in case, the first one wins.
      if (!declared.empty() && EqualsNoCase(declared, wanted)) return Load(declared);
      begin = end + 1;
    }
    return nullptr;
  }

 private:
  static std::shared_ptr<const ITagIntegrationConnection> Load(const std::u16string& name) {
    const std::u16string section = std::u16string(kSection) + u" " + name;
    std::map<int, std::u16string> properties;
    for (const auto& [number, key] : kPropertyKeys) properties[number] = APGetStr(section, key, u"");
    return std::make_shared<ProjectConnection>(WideAtol(APGetStr(section, u"Kind", u"0")), std::move(properties));
  }
};

ITagIntegration* TagIntegrationGetInstance() {
  static ProjectIntegration instance;
  return &instance;
}

}  // namespace

void RegisterTagIntegrationModule() {
  RegisterBuiltinModule(u"Morbel.dll",
                        {{"TagIntegrationGetInstance", reinterpret_cast<void*>(&TagIntegrationGetInstance)}});
}

}  // namespace zorvik
