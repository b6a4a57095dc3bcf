// The recipe tag walk that every recipe file operation shares: each worksheet row's tag, the
// array elements its count asks for from the row's index on, and the members of a class tag;
// an indirect row (a tag written "@Name") stands for the tag whose name it holds.
#pragma once

#include "platform/corelib/corelib_tags.h"

namespace zorvik {

enum class RecipeNesting {
  MembersInElements,  // XML: element 0 member 1, element 0 member 2, element 1 member 1 ...
  ElementsInMembers,  // DAT: member 1 element 0, member 1 element 1, member 2 element 0 ...
};

struct RecipeWalkOptions {
  RecipeNesting nesting = RecipeNesting::MembersInElements;
  bool classIndirect = false;  // an indirect class tag is resolved too (XML save and init, DAT init)
  bool load = false;           // a row whose tag is missing is logged
};

// Where an element stands in its row.
struct RecipeElement {
  int index = 0;     // from 0 to count - 1
  int count = 1;
  int position = 0;  // in the array: the row's index + index
  int arraySize = 0;
};

class RecipeWalkVisitor {
 public:
  virtual ~RecipeWalkVisitor() = default;
  // A row whose tag cannot be found (the key as it then stands).
  virtual void MissingRow(const TagAddressKey& /*key*/) {}
  // Before and after the elements of a member (or of a tag without class) in the DAT nesting.
  virtual void BeginMember() {}
  virtual void EndMember(const TagAddressKey& /*last*/) {}
  // One element, or one member of an element of a class tag.
  virtual void Element(const TagAddressKey& key, const RecipeElement& at) = 0;
};

// One row as the walk goes through it.
struct RecipeRowWalk {
  RecipeWalkOptions options;
  int row = 0;  // from 0
  int count = 1;
  TagAddressKey key;     // resolved unless resolved per element
  TagAddressKey rowKey;  // as the worksheet names it
  int base = 0;
  int arraySize = 0;
  int classNumber = -1;
  int memberCount = 0;
  bool resolvePerElement = false;
};

}  // namespace zorvik
