// The recipe file writer hands its bytes to the file in chunks: a file of many chunks must come
// out byte for byte in both forms, and a failure in any chunk must leave the old file alone.
#include "logic/recipe_file_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/test_files.h"

namespace zorvik {
namespace {

using test::ReadFileText;
using test::TempFolder;
using test::WriteFileText;

constexpr int kLines = 30000;  // about 1 MB in the Unicode form: many chunks

// Line n: its number, an e acute (in both character sets) and an omega (Unicode only).
std::u16string LineText(int n) {
  std::u16string text;
  for (char ch : std::to_string(n)) text += static_cast<char16_t>(ch);
  return text + u" caf\u00e9 \u03a9";
}

// What the writer must give, spelled out without it.
std::string ExpectedBytes(RecipeFileWriter::Form form) {
  std::string bytes = form == RecipeFileWriter::Form::Unicode ? "\xFF\xFE" : "";
  for (int n = 0; n < kLines; ++n) {
    for (char16_t ch : LineText(n) + u"|end") {
      if (form == RecipeFileWriter::Form::Ansi) {
        bytes += ch == u'\u03a9' ? '?' : static_cast<char>(ch);
      } else {
        bytes += static_cast<char>(ch & 0xFF);
        bytes += static_cast<char>(ch >> 8);
      }
    }
    bytes += form == RecipeFileWriter::Form::Ansi ? std::string("\n") : std::string("\r\0\n\0", 4);
  }
  return bytes;
}

void WriteLines(RecipeFileWriter& file) {
  for (int n = 0; n < kLines; ++n) {
    const std::u16string text = LineText(n);
    if (n % 2 == 0) {
      file.WriteLine({text, u"|end"});
      continue;
    }
    file.Append(text);
    ASSERT_EQ(file.LineLength(), text.size());
    file.Append(u"|end");
    file.EndLine();
  }
}

TEST(RecipeFileWriterTest, AFileOfManyChunksIsWrittenByteForByteInBothForms) {
  TempFolder folder;
  for (RecipeFileWriter::Form form : {RecipeFileWriter::Form::Unicode, RecipeFileWriter::Form::Ansi}) {
    WriteFileText(folder / "RECIPE.DAT", "the old recipe");
    RecipeFileWriter file(form, folder / "RECIPE.DAT");
    WriteLines(file);
    ASSERT_TRUE(file.Commit());
    EXPECT_EQ(ReadFileText(folder / "RECIPE.DAT"), ExpectedBytes(form)) << static_cast<int>(form);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1) << "nothing left beside it";
}

TEST(RecipeFileWriterTest, AFailureOrAnAbandonedWriteKeepsTheOldFile) {
  TempFolder folder;
  // A name so long that the file beside it cannot be made; the old file itself is writable.
  const std::string longName(250, 'k');
  struct Case {
    const char* what;
    std::string name;
    bool commit;
  } const cases[] = {
      {"the file beside it cannot be made", longName, true},
      {"the writer goes before its commit", "RECIPE.DAT", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileText(folder / c.name, "the old recipe");
    {
      RecipeFileWriter file(RecipeFileWriter::Form::Unicode, folder / c.name);
      WriteLines(file);
      if (c.commit) {
        EXPECT_FALSE(file.Commit());
      }
    }
    EXPECT_EQ(ReadFileText(folder / c.name), "the old recipe");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
    std::filesystem::remove(folder / c.name);
  }
}

}  // namespace
}  // namespace zorvik
