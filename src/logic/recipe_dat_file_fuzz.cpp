// Recipe DAT files come from disk in either form: any bytes must read to lines, tokens and
// comments, never to harm.
#include "logic/recipe_dat_file.h"
#include "testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  const std::filesystem::path file = zorvik::fuzz::InputFile("RECIPE.DAT", data, size);
  const zorvik::DatComments comments = zorvik::ReadDatComments(file);
  zorvik::RecipeDatReader reader(true);
  if (!reader.Open(file)) return 0;
  for (std::size_t n = 0; n <= comments.comments.size(); ++n) {
    std::u16string line = reader.NextLine();
    zorvik::DatTokens tokens(line);
    while (!tokens.Next().empty()) {
    }
    line += zorvik::DatCommentTail(n, line.size(), comments);
  }
  return 0;
}
