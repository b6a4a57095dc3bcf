/*
 * Turns references that are more than a plain name into keys, using DBGetVar for names and
 * CVFindVar to test that a key's element exists. Each function writes its output keys only after
 * its checks have passed, so a caller's keys survive a failure.
 */
#include "platform/corelib/tag_references.h"

#include <array>
#include <string>

#include "platform/corelib/corelib_tags.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::size_t kMaxReferenceNameLength = 1024;

bool Exists(const TagAddressKey& key) { return CVFindVar(key, nullptr, nullptr, 0) != 0; }

}  // namespace

int DBGetVarExt(TagAddressKey& key, std::u16string_view name, std::u16string_view context) {
  // Blanks before the `#` are skipped: for "  #[3]" in the context "Level", `first` is 2 and the
  // text looked up is "Level" + "[3]".
  const std::size_t first = name.find_first_not_of(u" \t\r\n");
  if (first == std::u16string_view::npos || name[first] != u'#') return DBGetVar(key, name);
  if (context.empty()) {
    LogLine(LogLevel::Error, FormatWide(u"DBGetVarExt: \"%s\" needs a context and none is given", name));
    return 0;
  }
  return DBGetVar(key, std::u16string(context) + std::u16string(name.substr(first + 1)));
}

int CVGetIndirectVar(const TagAddressKey& key, int, TagAddressKey& target) {
  if ((key.field & kIndirectMark) == 0) {
    if (!Exists(key)) return 0;
    target = key;
    return 1;
  }
  TagAddressKey holder = key;
  // The mark is cleared so that the read addresses the holder's own text.
  holder.field = static_cast<std::uint16_t>(holder.field & ~kIndirectMark);
  std::array<char16_t, kMaxReferenceNameLength + 1> name{};
  if (CVReadString(holder, name.data(), static_cast<int>(name.size())) == 0) return 0;
  // Resolved into a local key so that `target` stays unchanged if the name is unknown.
  TagAddressKey resolved;
  if (DBGetVar(resolved, name.data()) == 0) return 0;
  target = resolved;
  return 1;
}

int CVGetArrayVar(const TagAddressKey& key, TagAddressKey& element, TagAddressKey& arrayTag) {
  if (!Exists(key)) return 0;
  element = key;
  arrayTag = key;
  arrayTag.index = 0;
  return 1;
}

}  // namespace zorvik
