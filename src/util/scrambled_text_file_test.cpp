/*
 * Checks the transform on fixed values and on all 256 bytes, then the file class on real files in
 * temporary folders. The file tests cover the exact bytes written, both read forms, a file cut
 * inside a pair, and equality with the base class when the flag is clear.
 */
#include "util/scrambled_text_file.h"

#include <gtest/gtest.h>

#include "testing/test_files.h"

namespace zorvik {
namespace {

using test::Bytes;
using test::ReadBytes;
using test::TempFolder;
using test::WriteBytes;
using test::kCreateWrite;
using test::kRead;

TEST(ByteScrambler, ComplementsAndSwapsHalves) {
  CByteScrambler scrambler;
  // 0x00 and 0xFF map to each other; 0x41 shows the swap as well, going by way of 0xBE to 0xEB.
  const Bytes source = {0x41, 0x00, 0xFF};
  Bytes encoded(3);
  ASSERT_TRUE(scrambler.Encode(source, encoded));
  EXPECT_EQ(encoded, (Bytes{0xEB, 0xFF, 0x00}));
  Bytes decoded(3);
  ASSERT_TRUE(scrambler.Decode(encoded, decoded));
  EXPECT_EQ(decoded, source);

  // A byte has few enough values to prove for each that the transform undoes itself.
  for (int byte = 0; byte < 256; ++byte) {
    const auto b = static_cast<std::uint8_t>(byte);
    EXPECT_EQ(CByteScrambler::Transform(CByteScrambler::Transform(b)), b);
  }

  // A destination too small is refused and left alone.
  Bytes small = {1, 2};
  EXPECT_FALSE(scrambler.Encode(source, small));
  EXPECT_EQ(small, (Bytes{1, 2}));
}

TEST(ScrambledTextFile, WritesAGoldenByteSequence) {
  TempFolder folder;
  const auto path = folder / "golden.alh";
  CScrambledTextFile file(true);
  ASSERT_TRUE(file.Open(path, kCreateWrite));
  file.WriteString(u"AB\r\n");
  // The low byte of this letter maps to itself: 0x78 is complemented to 0x87 and swapped back to
  // 0x78.
  file.WriteString(u"x");
  file.Close();
  // FF FE stays; then A 00 B 00 CR 00 LF 00 x 00, each byte transformed.
  EXPECT_EQ(ReadBytes(path),
            (Bytes{0xFF, 0xFE, 0xEB, 0xFF, 0xDB, 0xFF, 0x2F, 0xFF, 0x5F, 0xFF, 0x78, 0xFF}));
}

TEST(ScrambledTextFile, RoundTripInBothReadForms) {
  TempFolder folder;
  const auto path = folder / "round.alh";
  {
    CScrambledTextFile file(true);
    ASSERT_TRUE(file.Open(path, kCreateWrite));
    file.WriteString(u"x\r\n");
    // The character 4E2D has a high byte that is not zero, so a mistake in byte order would show.
    // The doubled line end makes an empty line.
    file.WriteString(u"\u00E9t\u00E9 \u4E2D\r\n\r\n");
    file.WriteString(u"last");
  }
  CScrambledTextFile file(true);
  ASSERT_TRUE(file.Open(path, kRead));
  // Position 2 is the first transformed byte, just behind the mark.
  EXPECT_EQ(file.GetPosition(), 2u);
  std::u16string line;
  for (std::u16string expected : {u"x", u"\u00E9t\u00E9 \u4E2D", u"", u"last"}) {
    ASSERT_TRUE(file.ReadString(line));
    EXPECT_EQ(line, expected);
  }
  // The last line had no LF and was still returned as true; only the read after it fails.
  EXPECT_FALSE(file.ReadString(line));

  // The buffer form keeps the LF, stops after n - 1 characters and gives an empty text,
  // never null, at the end.
  ASSERT_TRUE(file.Open(path, kRead));
  char16_t buffer[4];
  // A buffer of 4 holds three characters. The second text fills it before its line end, so the
  // next call goes on with the rest of that line, where the dropped CR takes no place. "las" stops
  // at the limit and "t" at the end of the file.
  for (std::u16string expected : {u"x\n", u"\u00E9t\u00E9", u" \u4E2D\n", u"\n", u"las", u"t", u""}) {
    ASSERT_EQ(file.ReadString(buffer, 4), buffer);
    EXPECT_EQ(std::u16string(buffer), expected);
  }
}

TEST(ScrambledTextFile, OddLastByteIsIgnored) {
  TempFolder folder;
  const auto path = folder / "odd.alh";
  // Behind the mark, EB FF decodes to 41 00, the letter A; the last EB has no partner.
  WriteBytes(path, {0xFF, 0xFE, 0xEB, 0xFF, 0xEB});
  CScrambledTextFile file(true);
  ASSERT_TRUE(file.Open(path, kRead));
  std::u16string line;
  ASSERT_TRUE(file.ReadString(line));
  EXPECT_EQ(line, u"A");
  EXPECT_FALSE(file.ReadString(line));
}

TEST(ScrambledTextFile, WithoutTheFlagItIsAPlainTextFile) {
  TempFolder folder;
  // The bare CR and the bare LF go through both objects, so any difference in line-end handling
  // would make the files differ.
  const std::u16string texts[] = {u"one\n", u"t\rwo", u"\n"};
  {
    CScrambledTextFile scrambled(false);
    CKELStdioFile plain;
    ASSERT_TRUE(scrambled.Open(folder / "s.txt", kCreateWrite));
    ASSERT_TRUE(plain.Open(folder / "p.txt", kCreateWrite));
    for (const auto& text : texts) {
      scrambled.WriteString(text);
      plain.WriteString(text);
    }
  }
  EXPECT_EQ(ReadBytes(folder / "s.txt"), ReadBytes(folder / "p.txt"));

  CScrambledTextFile file(false);
  ASSERT_TRUE(file.Open(folder / "s.txt", kRead));
  std::u16string line;
  ASSERT_TRUE(file.ReadString(line));
  EXPECT_EQ(line, u"one");
  // The buffer form goes on where the line form stopped, at the second text.
  char16_t buffer[16];
  ASSERT_EQ(file.ReadString(buffer, 16), buffer);
  EXPECT_EQ(std::u16string(buffer), u"t");  // the base form: CR LF ends the line, no LF kept
}

}  // namespace
}  // namespace zorvik
