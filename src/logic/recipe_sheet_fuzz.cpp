// Recipe worksheets come from projects made elsewhere (plain or protected): any file must read
// to rows or to a refusal, never to harm.
#include "logic/recipe_sheet.h"
#include "testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  (void)zorvik::ReadRecipeSheet(zorvik::fuzz::InputFile("RECIPE.RCP", data, size));
  return 0;
}
