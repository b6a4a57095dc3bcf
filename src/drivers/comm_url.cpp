/*
 * Splits a tag's communication URL into fields and stores them in a CCommUrl by position. The
 * first field sets the scheme, which decides whether the second is taken as a name directly or
 * looked up as a connection of the tag-integration library. That lookup can replace the scheme and
 * fill the integration members. The library is loaded at the first request and shared by the whole
 * process.
 */
#include "drivers/comm_url.h"

#include <memory>
#include <mutex>
#include <vector>

#include "platform/tagintegration/tag_integration.h"
#include "platform/win/module_loader.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// The six characters as typed in the URL, not the slash itself.
constexpr std::u16string_view kEscapedSlash = u"\\u002F";
constexpr std::u16string_view kArrayIndexMark = u"%%i%%";

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, or the loop would not end.
std::u16string ReplaceAll(std::u16string text, std::u16string_view from, std::u16string_view to) {
  for (std::size_t at = text.find(from); at != std::u16string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::vector<std::u16string> SplitFields(std::u16string_view url) {
  std::vector<std::u16string> fields;
  std::size_t begin = 0;
  while (begin < url.size()) {
    // Without a further slash, find gives npos, and the minimum turns it into the end of the text.
    const std::size_t end = std::min(url.find(u'/', begin), url.size());
    if (end > begin) {
      std::u16string field(url.substr(begin, end - begin));
      // Done after the split, so an escaped slash stays inside its field.
      if (!fields.empty()) field = ReplaceAll(std::move(field), kEscapedSlash, u"/");
      fields.push_back(std::move(field));
    }
    begin = end + 1;
  }
  return fields;
}

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::int32_t SchemeOf(std::u16string_view field) {
  if (StartsWithNoCase(field, u"DRIVER")) return kSchemeDriver;
  // Must be tested before OPC, which is also a prefix of OPCUA.
  if (StartsWithNoCase(field, u"OPCUA")) return kSchemeOpcUa;
  if (StartsWithNoCase(field, u"OPC")) return kSchemeOpc;
  if (StartsWithNoCase(field, u"SOURCE")) return kSchemeSource;
  return kSchemeNone;
}

}  // namespace

CCommUrl::CCommUrl(const char16_t* text) : source(text) {
  std::u16string_view url = text != nullptr ? std::u16string_view(text) : std::u16string_view();
  if (url.size() > kMaxChars) url = url.substr(0, kMaxChars);
  const std::vector<std::u16string> fields = SplitFields(url);
  fieldCount = static_cast<std::int32_t>(fields.size());
  // Gives null for a field the URL does not have, so the member keeps its default.
  const auto field = [&](std::size_t k) -> const std::u16string* { return k < fields.size() ? &fields[k] : nullptr; };
  if (const std::u16string* first = field(0)) scheme = SchemeOf(*first);
  if (const std::u16string* name = field(1)) {
    if (scheme == kSchemeDriver)
      driverName = *name;
    else if (scheme == kSchemeOpc)
      serverName = *name;
    else
      ResolveConnection(*name);
  }
  // Empty fields are dropped, so a middle one cannot be skipped: in "DRIVER/x//2" the 2 becomes
  // the address.
  if (const std::u16string* f = field(2)) address = *f;
  if (const std::u16string* f = field(3)) scale1 = WideToDouble(*f);
  if (const std::u16string* f = field(4)) scale2 = WideToDouble(*f);
  // An unknown word gives read and write, while a missing field leaves kAccessRead.
  if (const std::u16string* f = field(5))
    access = EqualsNoCase(*f, u"Read") ? kAccessRead : EqualsNoCase(*f, u"Write") ? kAccessWrite : kAccessReadWrite;
  if (const std::u16string* f = field(6))
    readMode = EqualsNoCase(*f, u"Always") ? kReadAlways : EqualsNoCase(*f, u"Screen") ? kReadOnScreen : kReadWhenUsed;
  if (const std::u16string* f = field(7)) extraText = *f;
}

// Without the library or the connection it returns before changing a member.
void CCommUrl::ResolveConnection(std::u16string_view name) {
  ITagIntegration* integration = GetTagIntegration();
  if (integration == nullptr) return;
  const std::shared_ptr<const ITagIntegrationConnection> connection = integration->FindConnection(name);
  if (!connection) return;
  scheme = connection->Kind();
  integrationName = name;
  driverName = connection->Property(3);
  station = connection->Property(4);
  serverName = connection->Property(5);
  integrationText = connection->Property(6);
  integrationNumber = WideAtol(connection->Property(7));
  integrationValue1 = WideAtol(connection->Property(19));
  integrationValue2 = WideAtol(connection->Property(20));
  integrationReal = static_cast<float>(WideToDouble(connection->Property(21)));
  integrationValue3 = WideAtol(connection->Property(22));
}

// With index 12, "M%%i%%" becomes "M12".
std::u16string ReplaceArrayIndex(std::u16string_view url, int index) {
  return ReplaceAll(std::u16string(url), kArrayIndexMark, Utf8ToUtf16(std::to_string(index)));
}

ITagIntegration* GetTagIntegration() {
  static std::once_flag once;
  static std::unique_ptr<LoadedModule> module;  // stays loaded for the process
  static ITagIntegration* instance = nullptr;
  // Runs once even when the module or its entry is missing; later calls then return null without
  // another attempt.
  std::call_once(once, [] {
    module = LoadModuleIfPresent(u"Morbel.dll");
    if (!module) return;
    if (auto* get = reinterpret_cast<TagIntegrationGetInstanceFn*>(module->FindEntry("TagIntegrationGetInstance")))
      instance = get();
  });
  return instance;
}

}  // namespace zorvik
