/*
 * Turns a client's item ID into a tag name and its key. The text is trimmed, branches are settled
 * first when allowed, a prefix is cut off, and the tags database decides on the rest.
 */
#include "comserver/opc_item_id.h"

#include <algorithm>
#include <array>

#include "platform/corelib/corelib_tags.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::array<std::u16string_view, 5> kCategories = {u"Internal Tags", u"System Tags", u"Application Tags",
                                                            u"Shared Tags", u"Base Tags"};
constexpr std::u16string_view kRoot = u"*Root*";
constexpr std::u16string_view kRootPrefix = u"*Root*.";

bool IsWhiteSpace(char16_t ch) { return ch == u' ' || (ch >= u'\t' && ch <= u'\r'); }

std::u16string_view Trim(std::u16string_view text) {
  while (!text.empty() && IsWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsWhiteSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool IsCategory(std::u16string_view text) {
  return std::any_of(kCategories.begin(), kCategories.end(),
                     [&](std::u16string_view category) { return EqualsNoCase(text, category); });
}

}  // namespace

bool ParseItemID(std::u16string_view text, std::u16string& name, TagAddressKey& key, bool tagsOnly) {
  text = Trim(text);
  if (!tagsOnly && (text.empty() || EqualsNoCase(text, kRoot) || IsCategory(text))) {
    name.clear();
    return true;
  }
  const std::size_t dot = text.find(u'.');
  const std::size_t blank = text.find(u' ');
  // A blank before the first dot marks a category prefix. In "Shared Tags.Level" the blank is at 6
  // and the dot at 11, so "Shared Tags" must be a category and the name is "Level". "Motor.Speed"
  // has no blank and stays whole.
  if (dot != std::u16string_view::npos && blank != std::u16string_view::npos && blank <= dot) {
    if (!IsCategory(text.substr(0, dot))) return false;
    name = text.substr(dot + 1);
  } else if (text.size() >= kRootPrefix.size() && EqualsNoCase(text.substr(0, kRootPrefix.size()), kRootPrefix)) {
    name = text.substr(kRootPrefix.size());
  } else {
    name = text;
  }
  // When the lookup fails, `name` still holds the text that was tried.
  return DBGetVar(key, name) != 0;
}

}  // namespace zorvik
