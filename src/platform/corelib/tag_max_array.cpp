/*
 * Finds the largest array size in the running library's tag database by trying each number from 1
 * to TotalCount; without a library it gives 0.
 */
#include "platform/corelib/core_library.h"
#include "platform/corelib/corelib_tags.h"

namespace zorvik {

int CVGetMaxArray() {
  CoreLibrary* library = RunningCoreLibrary(u"CVGetMaxArray");
  if (library == nullptr) return 0;
  const TagDatabase& tags = library->Tags();
  int largest = 0;
  for (int number = 1; number <= tags.TotalCount(); ++number)
    if (const TagDefinition* definition = tags.Definition(number)) largest = std::max(largest, definition->ArraySize());
  return largest;
}

}  // namespace zorvik
