// A compiled math file may come with a project made elsewhere, or be cut short: any bytes must
// load to a group or be refused, never read past their end.
#include <cstdlib>

#include "logic/math_sheet.h"
#include "platform/expr/expression_engine.h"
#include "testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  zorvik::CompiledMathGroup group;
  const bool valid = zorvik::ReadCompiledMathFile({data, size}, group);
  // A header code, once read, keeps to its limits; a valid group's rows and special rows agree.
  if (group.headerCode != nullptr && zorvik::CompiledLength(group.headerCode.get()) > zorvik::kMaxHeaderCode) std::abort();
  if (valid && group.rows != nullptr) {
    std::size_t special = 0;
    for (const auto& [row, entry] : group.rows->rows) {
      if (zorvik::CompiledLength(entry->code.get()) > zorvik::kMaxRowCode) std::abort();
      special += entry->tag.tag == zorvik::kMathSpecialTagNumber ? 1 : 0;
    }
    if (special != group.specialRows->size()) std::abort();
  }
  return 0;
}
