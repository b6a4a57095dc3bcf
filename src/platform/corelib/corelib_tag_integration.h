// The tags database's side of the tag integration: which integration a tag belongs to.
#pragma once

#include <string_view>

namespace zorvik {

// The prefix of the tag integration that a tag belongs to: its tag line's setting
// "integration.prefix". Nonzero when the tag has a nonempty one, copied into `prefix` of
// `size` characters (terminator included); 0 and an empty text otherwise, also when it does
// not fit.
inline constexpr std::u16string_view kIntegrationPrefixSetting = u"integration.prefix";
int DBTagIntegrationGetTagPrefix(int tagNumber, char16_t* prefix, int size);

}  // namespace zorvik
