// The OPC item IDs of the server: how a client's text names a tag of the tags database.
// After trimming white space, an ID is a tag name ("Level"), "*Root*." and a tag name, or a
// category of the browse tree, a dot and a tag name ("Shared Tags.Level"); a prefix holding a
// blank before its dot must be such a category. With `tagsOnly` false, an empty ID and the
// category names themselves are branches: true with an empty name and the key untouched.
#pragma once

#include <string>
#include <string_view>

#include "util/tag_address_key.h"

namespace zorvik {

// True when `text` names a tag (its name and key out) or, without `tagsOnly`, a branch.
bool ParseItemID(std::u16string_view text, std::u16string& name, TagAddressKey& key, bool tagsOnly);

}  // namespace zorvik
