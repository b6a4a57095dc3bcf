/*
 * Exercises CKELStdioFile on files in a temporary folder, with the raw bytes on disk as the
 * reference. A test either plants bytes with WriteBytes and checks what the line or binary calls
 * return, or writes through the class, closes it and compares the result with ReadBytes. SetAnsi
 * has to come before Open, because the encoding is settled there. Line reads, binary reads, Seek
 * and Write all move one shared position.
 */
#include "util/text_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <utility>

#include "testing/test_files.h"

namespace zorvik {
namespace {

using test::Bytes;
using test::Concat;
using test::ReadBytes;
using test::TempFolder;
using test::Utf16Le;
using test::WriteBytes;

using test::kCreateWrite;
using test::kRead;

// Reads on from the current position, so a test can call it in mid-file. Empty lines are kept,
// because the loop ends on the return value and not on an empty line.
std::vector<std::u16string> ReadAllLines(CKELStdioFile& file) {
  std::vector<std::u16string> lines;
  std::u16string line;
  while (file.ReadString(line)) lines.push_back(line);
  return lines;
}

TEST(KelStdioFile, EncodingIsProbedFromTheFirstTwoBytes) {
  struct Case {
    const char* name;
    Bytes content;
    bool unicode;
    std::uint64_t position;
    std::u16string first_line;
  };
  // A zero in either of the first two bytes means UTF-16LE without a mark: 00 41 is read as
  // U+4100. Fewer than two bytes also give Unicode, so the single byte 'A' is half a character and
  // yields no line. FE FF holds no zero and is read as Windows-1252 text.
  const Case cases[] = {
      {"mark", {0xFF, 0xFE, 'a', 0, 'b', 0}, true, 2, u"ab"},
      {"no mark, zero second byte", {'A', 0, 'B', 0}, true, 0, u"AB"},
      {"no mark, zero first byte", {0, 'A'}, true, 0, u"\u4100"},
      {"8-bit", {'A', 'B', 0x80, 0xE9}, false, 0, u"AB\u20AC\u00E9"},
      {"big-endian mark is 8-bit", {0xFE, 0xFF, 'x'}, false, 0, u"\u00FE\u00FFx"},
      {"one byte", {'A'}, true, 0, u""},
      {"empty", {}, true, 0, u""},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = folder / "probe.txt";
    WriteBytes(path, c.content);
    CKELStdioFile file;
    ASSERT_TRUE(file.Open(path, kRead));
    EXPECT_EQ(file.IsUnicode(), c.unicode);
    EXPECT_EQ(file.GetPosition(), c.position);
    std::u16string line;
    const bool read = file.ReadString(line);
    EXPECT_EQ(line, c.first_line);
    EXPECT_EQ(read, !c.first_line.empty());
  }
}

TEST(KelStdioFile, CreatingWritesTheMarkUnlessAnsi) {
  TempFolder folder;
  {
    CKELStdioFile file;
    ASSERT_TRUE(file.Open(folder / "u.txt", kCreateWrite));
    EXPECT_TRUE(file.IsUnicode());
    EXPECT_EQ(file.GetPosition(), 2u);
  }
  EXPECT_EQ(ReadBytes(folder / "u.txt"), (Bytes{0xFF, 0xFE}));
  {
    CKELStdioFile file;
    file.SetAnsi(true);
    ASSERT_TRUE(file.Open(folder / "a.txt", kCreateWrite));
    EXPECT_FALSE(file.IsUnicode());
  }
  EXPECT_TRUE(ReadBytes(folder / "a.txt").empty());
}

TEST(KelStdioFile, NoTruncateKeepsAndProbesAnExistingFile) {
  TempFolder folder;
  const auto path = folder / "keep.txt";
  WriteBytes(path, {'o', 'l', 'd'});
  CKELStdioFile file;
  // The first two bytes, 'o' and 'l', are both non-zero, so the probe takes the file as one-byte
  // text although SetAnsi was not called, and the appended text is encoded to match.
  ASSERT_TRUE(file.Open(path, kCreateWrite | CKELStdioFile::modeNoTruncate));
  EXPECT_FALSE(file.IsUnicode());
  // Open leaves the position at the start of such a file; without this Seek the text would
  // overwrite "old".
  file.Seek(0, CKELStdioFile::end);
  file.WriteString(u"er\n");
  file.Close();
  EXPECT_EQ(ReadBytes(path), (Bytes{'o', 'l', 'd', 'e', 'r', '\r', '\n'}));

  // Without no-truncate the file is made anew.
  ASSERT_TRUE(file.Open(path, kCreateWrite));
  file.Close();
  EXPECT_EQ(ReadBytes(path), (Bytes{0xFF, 0xFE}));
}

TEST(KelStdioFile, WriteStringTurnsEveryCrAndLfIntoCrLf) {
  struct Case {
    std::u16string text;
    bool ansi;
    Bytes body;
  };
  // CR and LF are translated one by one and a pair is not recognised: an existing CR LF gives two
  // line ends, so text should carry a bare LF. U+4E2D has no Windows-1252 code and becomes '?'.
  const Case cases[] = {
      {u"a\nb", false, Utf16Le(u"a\r\nb")},
      {u"a\r\nb", false, Utf16Le(u"a\r\n\r\nb")},
      {u"\rx", false, Utf16Le(u"\r\nx")},
      {u"\u20AC\u00E9\n", true, {0x80, 0xE9, '\r', '\n'}},
      {u"\u4E2D!", true, {'?', '!'}},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    CKELStdioFile file;
    file.SetAnsi(c.ansi);
    ASSERT_TRUE(file.Open(folder / "w.txt", kCreateWrite));
    file.WriteString(c.text);
    file.Close();
    const Bytes expected = c.ansi ? c.body : Concat({{0xFF, 0xFE}, c.body});
    EXPECT_EQ(ReadBytes(folder / "w.txt"), expected);
  }
}

TEST(KelStdioFile, LinesLoseCrAndLf) {
  TempFolder folder;
  const auto path = folder / "lines.txt";
  WriteBytes(path, Concat({{0xFF, 0xFE}, Utf16Le(u"x\r\n\r\ny")}));
  CKELStdioFile file;
  ASSERT_TRUE(file.Open(path, kRead));
  EXPECT_EQ(ReadAllLines(file), (std::vector<std::u16string>{u"x", u"", u"y"}));
  // At the end nothing is read and the position stays.
  const auto end = file.GetPosition();
  std::u16string line = u"kept?";
  EXPECT_FALSE(file.ReadString(line));
  EXPECT_TRUE(line.empty());
  char16_t buffer[8];
  EXPECT_EQ(file.ReadString(buffer, 8), nullptr);
  EXPECT_EQ(file.GetPosition(), end);
}

TEST(KelStdioFile, LinesSplitAcrossTheReadAheadBoundary) {
  // Lines of every length from 0 to 400 characters, with one of 5000 characters: line ends,
  // and CR LF pairs in particular, fall on every offset of the 2048-byte read-ahead.
  std::vector<std::u16string> lines;
  for (int length = 0; length <= 400; ++length) {
    std::u16string line;
    // The starting letter shifts with the length (length 3 gives "def"), so neighbouring lines
    // differ and a lost or repeated character shows in the comparison.
    for (int i = 0; i < length; ++i) line.push_back(static_cast<char16_t>(u'a' + (length + i) % 26));
    lines.push_back(line);
  }
  // In UTF-16 this line takes 10000 bytes, more than four read-ahead buffers, so one ReadString
  // has to refill several times and still return a single line.
  lines.insert(lines.begin() + 300, std::u16string(5000, u'Z'));
  TempFolder folder;
  for (bool ansi : {false, true}) {
    SCOPED_TRACE(ansi ? "8-bit" : "UTF-16");
    const auto path = folder / "long.txt";
    CKELStdioFile writer;
    writer.SetAnsi(ansi);
    ASSERT_TRUE(writer.Open(path, kCreateWrite));
    for (const auto& line : lines) writer.WriteString(line + u"\n");
    writer.Close();

    CKELStdioFile reader;
    // The reader is not told the encoding. The first line is empty, so the one-byte file starts
    // with CR LF, two non-zero bytes, and is probed as one-byte text.
    ASSERT_TRUE(reader.Open(path, kRead));
    EXPECT_EQ(ReadAllLines(reader), lines);

    // The buffer form returns the same lines in pieces of at most n - 1 characters; a
    // shorter piece ends its line.
    ASSERT_TRUE(reader.Open(path, kRead));
    std::vector<std::u16string> rebuilt;
    std::u16string current;
    char16_t buffer[97];
    while (reader.ReadString(buffer, 97)) {
      const std::u16string piece(buffer);
      ASSERT_LE(piece.size(), 96u);
      current += piece;
      // A line whose length is a multiple of 96, such as 192, must be followed by an empty piece,
      // or it would run into the next line here. The line of 5000 comes as 52 full pieces and one
      // of 8.
      if (piece.size() < 96) rebuilt.push_back(std::exchange(current, std::u16string()));
    }
    EXPECT_EQ(rebuilt, lines);
  }
}

TEST(KelStdioFile, BufferReadReturnsALongLineInPieces) {
  TempFolder folder;
  const auto path = folder / "ten.txt";
  WriteBytes(path, Concat({{0xFF, 0xFE}, Utf16Le(u"0123456789\r\nz")}));
  CKELStdioFile file;
  ASSERT_TRUE(file.Open(path, kRead));
  char16_t buffer[5];
  // A size of 0 leaves no room even for the terminator. The call returns null and uses up nothing,
  // as the next read still starts at "0123".
  EXPECT_EQ(file.ReadString(buffer, 0), nullptr);
  // Five elements hold four characters and the terminator, so the ten digits come as 4, 4 and 2.
  // The short piece takes the CR LF with it, and "z" starts a fresh line.
  for (std::u16string expected : {u"0123", u"4567", u"89", u"z"}) {
    ASSERT_EQ(file.ReadString(buffer, 5), buffer);
    EXPECT_EQ(std::u16string(buffer), expected);
  }
  EXPECT_EQ(file.ReadString(buffer, 5), nullptr);
}

TEST(KelStdioFile, OddLastByteOfAUnicodeFileIsDropped) {
  TempFolder folder;
  const auto path = folder / "odd.txt";
  // The last byte is half a character; it must yield neither a character nor an extra line.
  WriteBytes(path, {0xFF, 0xFE, 'a', 0, 'b'});
  CKELStdioFile file;
  ASSERT_TRUE(file.Open(path, kRead));
  EXPECT_EQ(ReadAllLines(file), (std::vector<std::u16string>{u"a"}));
}

TEST(KelStdioFile, ReadSeekAndWriteKeepThePositionCoherent) {
  TempFolder folder;
  const auto path = folder / "bin.dat";
  Bytes content(5000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
  WriteBytes(path, content);
  CKELStdioFile file;
  ASSERT_TRUE(file.Open(path, CKELStdioFile::modeReadWrite));
  EXPECT_EQ(file.GetLength(), 5000u);

  Bytes got(3000);
  EXPECT_EQ(file.Read(got.data(), 10), 10u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 10), Bytes(content.begin(), content.begin() + 10));
  // The buffer holds bytes 0 to 2047 by now. The next read needs 2040 to 2055, of which only the
  // first 8 are held.
  EXPECT_EQ(file.Seek(2040, CKELStdioFile::begin), 2040u);
  EXPECT_EQ(file.Read(got.data(), 16), 16u);  // crosses the buffered range: refilled
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 16), Bytes(content.begin() + 2040, content.begin() + 2056));
  EXPECT_EQ(file.Seek(-6, CKELStdioFile::current), 2050u);  // inside the buffer again
  EXPECT_EQ(file.Read(got.data(), 2), 2u);
  EXPECT_EQ(got[0], content[2050]);
  // A large read bypasses the buffer and stops at the end of the data.
  file.Seek(2500, CKELStdioFile::begin);
  EXPECT_EQ(file.Read(got.data(), 3000), 2500u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 2500), Bytes(content.begin() + 2500, content.end()));
  EXPECT_EQ(file.Read(got.data(), 10), 0u);

  // A write over buffered bytes is seen by the next read.
  file.Seek(0, CKELStdioFile::begin);
  ASSERT_EQ(file.Read(got.data(), 4), 4u);
  file.Seek(0, CKELStdioFile::begin);
  const std::uint8_t patch[4] = {1, 2, 3, 4};
  file.Write(patch, 4);
  EXPECT_EQ(file.GetPosition(), 4u);
  file.Seek(0, CKELStdioFile::begin);
  ASSERT_EQ(file.Read(got.data(), 4), 4u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), Bytes(patch, patch + 4));

  EXPECT_THROW(file.Seek(-1, CKELStdioFile::begin), std::system_error);
}

// A file shorter than the read-ahead is read once at the open; seeking back serves the same
// bytes, and reading on at its end still finds what was appended since.
TEST(KelStdioFile, ShortFileReadAgainAfterSeekingBackAndFollowedAsItGrows) {
  TempFolder folder;
  const auto path = folder / "short.txt";
  WriteBytes(path, {'a', 'b', '\r', '\n', 'c'});
  CKELStdioFile file;
  ASSERT_TRUE(file.Open(path, kRead));
  Bytes got(1040);
  EXPECT_EQ(file.Read(got.data(), got.size()), 5u);
  file.Seek(0, CKELStdioFile::begin);
  EXPECT_EQ(file.Read(got.data(), 16), 5u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 5), (Bytes{'a', 'b', '\r', '\n', 'c'}));
  file.Seek(0, CKELStdioFile::begin);
  std::u16string line;
  ASSERT_TRUE(file.ReadString(line));
  EXPECT_EQ(line, u"ab");

  {
    std::ofstream append(path, std::ios::binary | std::ios::app);
    append << "d\r\nef";
  }
  // The buffered 'c' and the appended 'd' must join in one line; stopping at the remembered end of
  // the file would give "c" and then "d".
  EXPECT_EQ(ReadAllLines(file), (std::vector<std::u16string>{u"cd", u"ef"}));
  file.Seek(2, CKELStdioFile::begin);
  Bytes rest;
  for (std::size_t n; (n = file.Read(got.data(), 100)) > 0;) rest.insert(rest.end(), got.begin(), got.begin() + n);
  EXPECT_EQ(rest, (Bytes{'\r', '\n', 'c', 'd', '\r', '\n', 'e', 'f'}));
}

TEST(KelStdioFile, OpenFailuresAreReported) {
  TempFolder folder;
  CKELStdioFile file;
  std::error_code error;
  EXPECT_FALSE(file.Open(folder / "missing.txt", kRead, &error));
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  // On Linux a plain read-only open of a directory succeeds, so this refusal is not something the
  // system call gives by itself.
  EXPECT_FALSE(file.Open(folder.path(), kRead, &error));
  EXPECT_EQ(error, std::errc::is_a_directory);
  EXPECT_FALSE(file.Open(folder / "no" / "such" / "dir.txt", kCreateWrite, &error));
  EXPECT_TRUE(error);
  EXPECT_FALSE(file.IsOpen());
}

TEST(KelStdioFile, DenyWriteLocksOutOtherWritersUntilClose) {
  constexpr unsigned kWriteDenyWrite = CKELStdioFile::modeReadWrite | CKELStdioFile::modeCreate |
                                       CKELStdioFile::modeNoTruncate | CKELStdioFile::shareDenyWrite;
  TempFolder folder;
  const auto path = folder / "locked.txt";
  WriteBytes(path, {'a', '\r', '\n'});
  CKELStdioFile first;
  ASSERT_TRUE(first.Open(path, kWriteDenyWrite));

  CKELStdioFile second;
  std::error_code error;
  // Both objects live in one process, so the lock has to belong to the open file. Classic POSIX
  // record locks belong to the process and would let this open through.
  EXPECT_FALSE(second.Open(path, kWriteDenyWrite, &error));
  EXPECT_EQ(error.value(), EWOULDBLOCK);
  EXPECT_EQ(FileErrorCauseOf(error.value()), FileErrorCause::sharingViolation);
  // A truncating writer that is refused leaves the file whole.
  EXPECT_FALSE(second.Open(path, CKELStdioFile::modeWrite | CKELStdioFile::modeCreate | CKELStdioFile::shareDenyWrite));
  // The lock must be held before the file is cut to zero length: truncating as part of the system
  // open would empty the first writer's file even though the open fails.
  EXPECT_EQ(ReadBytes(path), (Bytes{'a', '\r', '\n'}));
  // Readers and writers that deny nothing are not held back.
  EXPECT_TRUE(second.Open(path, kRead | CKELStdioFile::shareDenyWrite));
  EXPECT_TRUE(second.Open(path, CKELStdioFile::modeReadWrite));
  second.Close();

  first.Close();
  EXPECT_TRUE(second.Open(path, kWriteDenyWrite));
}

TEST(KelStdioFile, EncodeStringIsWhatWriteStringWrites) {
  TempFolder folder;
  for (const bool ansi : {false, true}) {
    const auto path = folder / (ansi ? "ansi.txt" : "wide.txt");
    CKELStdioFile file;
    file.SetAnsi(ansi);
    ASSERT_TRUE(file.Open(path, kCreateWrite));
    // The starting "x" shows that EncodeString appends and keeps what the string already holds;
    // substr(1) drops it again below.
    std::string encoded = "x";
    file.EncodeString(encoded, u"\u20AC a\n");
    file.WriteString(u"\u20AC a\n");
    file.Close();
    const Bytes written = ReadBytes(path);
    // EncodeString gives the text without the mark: here 10 bytes in UTF-16 and 5 in one-byte
    // text, as the LF turns into two characters.
    const std::size_t mark = ansi ? 0 : 2;
    EXPECT_EQ(std::string(written.begin() + static_cast<std::ptrdiff_t>(mark), written.end()), encoded.substr(1));
  }
}

TEST(KelStdioFile, IsExistingFileWantsAFile) {
  TempFolder folder;
  // An empty file counts as existing; a folder or a missing name does not.
  WriteBytes(folder / "f", {});
  EXPECT_TRUE(CKELStdioFile::IsExistingFile(folder / "f"));
  EXPECT_FALSE(CKELStdioFile::IsExistingFile(folder.path()));
  EXPECT_FALSE(CKELStdioFile::IsExistingFile(folder / "none"));
}

}  // namespace
}  // namespace zorvik
