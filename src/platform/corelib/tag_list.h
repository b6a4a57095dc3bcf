// The project's tag list (tagl.txt): a text file that a person can write by hand. Its format
// is described in the README (section "The tag list"). Parsing never stops at a bad line: the line is reported (log
// line with its number) and left out, and the rest loads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/corelib/corelib_tags.h"

namespace zorvik {

struct TagMemberSpec {
  std::u16string name;
  TagType type = TagType::Integer;
  std::u16string description;
  std::vector<TagAttribute> attributes;
};

struct TagClassSpec {
  std::u16string name;
  std::u16string description;
  std::vector<TagMemberSpec> members;
};

struct TagSpec {
  std::u16string name;
  TagType type = TagType::Integer;  // of a plain tag
  int classNumber = 0;              // 1-based index into TagListSpec::classes, 0 for none
  int arraySize = 0;                // 0 plain, N for elements 0..N
  std::u16string description;
  std::vector<TagAttribute> attributes;
  bool shared = false;  // a soft-PLC tag: numbered before the project's other tags
};

struct TagListError {
  int line = 0;
  std::u16string message;
};

struct TagListSpec {
  std::vector<TagClassSpec> classes;
  std::vector<TagSpec> tags;  // the project's tags in file order
  std::vector<TagListError> errors;
};

// Letters (any script), digits and '_'; not a digit first.
bool IsTagNameChar(char16_t ch, bool first);

// A tag that every project has, at a fixed number.
struct BuiltInTag {
  int number;
  std::u16string_view name;
  TagType type;
  std::u16string_view description;
};
const std::vector<BuiltInTag>& BuiltInTags();
// The first number after the built-in tags: where the shared tags, then the project's others
// start.
int FirstProjectTagNumber();

// Parses the text of a tag list; each error is also logged as "<source> line N: ...".
TagListSpec ParseTagList(std::u16string_view text, std::u16string_view source = u"tagl.txt");
// Reads a tag-list file: UTF-16LE with its byte-order mark, else UTF-8 (mark optional).
// Empty when the file cannot be read (logged).
std::optional<std::u16string> ReadTagListFile(const std::filesystem::path& path);

}  // namespace zorvik
