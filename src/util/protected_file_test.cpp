/*
 * Checks protected files from both sides: what the class writes is compared with the byte layout,
 * and files built by hand from that layout are read back through the class. The fixture's helpers
 * make either kind in a temporary folder under test settings, and ReadLines and ReadBufferLines
 * drain a file through the two forms of ReadString, which treat the final LF differently. The
 * remaining tests cover refused passwords, damaged headers and lines, plain files, and one object
 * reused for several files, where nothing of the earlier open may remain.
 */
#include "util/protected_file.h"

#include <gtest/gtest.h>

#include <mutex>

#include "util/byte_buffer_hex.h"
#include "testing/data_protection_test_settings.h"
#include "util/diagnostic_log.h"
#include "testing/captured_log.h"
#include "testing/test_files.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using test::Bytes;
using test::Concat;
using test::ReadBytes;
using test::TempFolder;
using test::Utf16Le;
using test::WriteBytes;
using Lines = std::vector<std::u16string>;

using test::kCreateWrite;
constexpr unsigned kReadDenyWrite = CKELStdioFile::modeRead | CKELStdioFile::shareDenyWrite;
// 2 + 1040 = 1042, where the first body line starts.
constexpr std::size_t kBodyOffset = 2 + CDataProtectionCipher::kHeaderSize;

const Bytes kMark = {0xFF, 0xFE};
const Bytes kTagFormat1 = {0xB0, 0x68, 0x9E, 0x55, 0x7F, 0x42, 0x11, 0x4F,
                           0xBF, 0x9E, 0xEE, 0xA5, 0x12, 0x88, 0xF2, 0xAE};

class ProtectedFileTest : public ::testing::Test {
 protected:
  // The file is closed by the destructor at the end of the helper, so its bytes are complete when
  // the test reads them. A failed ASSERT in here leaves only the helper, and the calling test runs
  // on.
  void WriteProtected(const std::filesystem::path& path, const Lines& lines,
                      std::u16string_view password = u"secret") {
    CProtectedFile file;
    ASSERT_TRUE(file.Open(path, kCreateWrite, password));
    ASSERT_TRUE(file.IsEnciphered());
    for (const auto& line : lines) {
      file.WriteString(line);
      file.WriteString(u"\n");
    }
  }

  // The CString form, which keeps each deciphered line's LF.
  static Lines ReadLines(CProtectedFile& file) {
    Lines lines;
    std::u16string line;
    while (file.ReadString(line)) lines.push_back(line);
    return lines;
  }

  static Lines ReadBufferLines(CProtectedFile& file, std::size_t n) {
    Lines lines;
    // The filler makes a missing terminator or a stale buffer show up as '#' in the compared text.
    std::vector<char16_t> buffer(n, u'#');
    while (file.ReadString(buffer.data(), n)) lines.emplace_back(buffer.data());
    return lines;
  }

  // A body line of the format: the enciphered text and LF, hexadecimal, then CR LF.
  static Bytes BodyLine(std::u16string_view bodyKey, std::u16string_view text) {
    // The cipher takes the key text as given, without deriving it. Callers pass the derived key
    // for a format-2 body and the password itself for format 1.
    CDataProtectionCipher cipher(u"", false);
    cipher.SetKeyText(bodyKey);
    return Utf16Le(cipher.EncryptTextToHex(std::u16string(text) + u"\n") + u"\r\n");
  }

  // A 512-byte header field holding `text` enciphered under `key`.
  static Bytes Field(std::u16string_view key, std::u16string_view text) {
    CDataProtectionCipher cipher(u"", false);
    cipher.SetKeyText(key);
    // For "oldpw", six code units with the terminator and the 4-byte trailer make 16 bytes, thus
    // 32 hexadecimal characters or 64 bytes of UTF-16; zeros fill the other 448 bytes, and the
    // first of them terminate the text.
    Bytes field = Utf16Le(cipher.EncryptTextToHex(text));
    field.resize(512, 0);
    return field;
  }

  // A format-1 file built from the layout alone.
  static Bytes FormatOneFile(std::u16string_view password, const Lines& lines) {
    // 2 bytes of mark, 16 of tag and two fields of 512 give the 1042 of kBodyOffset. Field A
    // carries the password under the first key text, field B the second key text under the
    // password; both key texts must be those of the test settings, or the header does not check.
    Bytes file = Concat({kMark, kTagFormat1, Field(u"TestKeyOne-13", password),
                         Field(password, u"TestKeyTwo-15ch")});
    for (const auto& line : lines) file = Concat({file, BodyLine(password, line)});
    return file;
  }

  static Lines WithLineFeeds(Lines lines) {
    for (auto& line : lines) line += u"\n";
    return lines;
  }

  test::ScopedTestDataProtectionSettings settings_;
  TempFolder folder_;
};

// The lines cover what could get lost on the way: an empty line, characters outside ASCII, a tab,
// quotes and a text of many cipher blocks. The buffer of 4000 exceeds the longest line, 3000
// characters, so nothing is cut and both forms of ReadString must agree apart from the LF.
TEST_F(ProtectedFileTest, FormatTwoWrittenAndReadBack) {
  const auto path = folder_ / "alarm001.alr";
  const Lines lines = {u"abc", u"", u"\u00E9t\u00E9 \u4E2D | tab\there", std::u16string(3000, u'L'),
                       u"with \"quotes\" and \"\""};
  WriteProtected(path, lines);

  const Bytes bytes = ReadBytes(path);
  ASSERT_GT(bytes.size(), kBodyOffset);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 2), kMark);
  EXPECT_EQ(CDataProtectionCipher::FormatFromTag(Bytes(bytes.begin() + 2, bytes.begin() + 18)), 2);

  CProtectedFile file;
  ASSERT_TRUE(file.Open(path, kReadDenyWrite, u"secret"));
  EXPECT_TRUE(file.IsEnciphered());
  EXPECT_EQ(ReadLines(file), WithLineFeeds(lines));
  ASSERT_TRUE(file.Open(path, kReadDenyWrite, u"secret"));
  EXPECT_EQ(ReadBufferLines(file, 4000), lines);
  EXPECT_EQ(file.GetUndecipherableLine(), 0u);

  EXPECT_EQ(GetProtectedFilePassword(path), u"secret");
}

TEST_F(ProtectedFileTest, OneLineIsItsEncipheredTextInHex) {
  const auto path = folder_ / "one.txt";
  WriteProtected(path, {u"abc"});
  const Bytes bytes = ReadBytes(path);
  // 16 bytes of plaintext give 32 hexadecimal characters, then CR LF.
  ASSERT_EQ(bytes.size(), kBodyOffset + 2 * 34);
  ASSERT_EQ(Bytes(bytes.end() - 4, bytes.end()), Utf16Le(u"\r\n"));
  std::u16string hex;
  // Joins the low and the high byte of each code unit. The bound leaves out the last 4 bytes, CR
  // and LF, so 32 characters are collected.
  for (std::size_t i = kBodyOffset; i + 4 < bytes.size(); i += 2)
    hex.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
  EXPECT_EQ(hex, ToUpperWide(hex));

  CDataProtectionCipher raw(u"", true);
  raw.SetKeyText(CDataProtectionCipher::DeriveProtectionKey(u"secret"));
  Bytes plain(16);
  Bytes cipher;
  ASSERT_TRUE(HexToBytes(hex, cipher));
  ASSERT_EQ(raw.DecryptBuffer(cipher, plain), 16);
  // "abc", the LF and the zero unit take 10 bytes, two zero bytes pad the block, and the last four
  // hold the length 10, low byte first.
  EXPECT_EQ(plain, (Bytes{'a', 0, 'b', 0, 'c', 0, '\n', 0, 0, 0, 0, 0, 10, 0, 0, 0}));
}

// Neither open truncates, so it is the lack of content alone that makes the file a new protected
// one. One case starts with the mark in place and the other without it.
TEST_F(ProtectedFileTest, SmallFilesOpenedForWritingBecomeProtected) {
  struct Case {
    const char* name;
    Bytes content;
    unsigned flags;
  };
  const Case cases[] = {
      {"only the mark", kMark, kCreateWrite | CKELStdioFile::modeNoTruncate},
      {"empty, no mark", {}, CKELStdioFile::modeReadWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = folder_ / "small.txt";
    WriteBytes(path, c.content);
    {
      CProtectedFile file;
      ASSERT_TRUE(file.Open(path, c.flags, u"pw"));
      EXPECT_TRUE(file.IsEnciphered());
      file.WriteString(u"x");
      file.WriteString(u"\n");
    }
    // "x" and its LF also fill just one block, hence 34 code units after the header. The equal
    // size in both cases shows that the mark was written where it was missing and not doubled
    // where it stood.
    EXPECT_EQ(ReadBytes(path).size(), kBodyOffset + 2 * 34);
    CProtectedFile file;
    ASSERT_TRUE(file.Open(path, kReadDenyWrite, u"pw"));
    EXPECT_EQ(ReadLines(file), (Lines{u"x\n"}));
  }

  // Two bytes of other text are content: the file stays plain and keeps them.
  const auto path = folder_ / "ab.txt";
  // As long as the mark but with other values, so the length alone must not decide.
  WriteBytes(path, {'A', 'B'});
  {
    CProtectedFile file;
    ASSERT_TRUE(file.Open(path, CKELStdioFile::modeReadWrite, u"pw"));
    EXPECT_FALSE(file.IsEnciphered());
  }
  EXPECT_EQ(ReadBytes(path), (Bytes{'A', 'B'}));
}

// A header holds a password of at most 53 characters. A longer one is refused before the
// open can truncate the file it would replace; a file that keeps its content opens as before.
TEST_F(ProtectedFileTest, APasswordTooLongForTheHeaderIsRefusedBeforeTheFileIsTouched) {
  const std::u16string fits(53, u'p');
  const std::u16string tooLong(54, u'p');
  const Bytes content = Utf16Le(u"\uFEFFkeep me\r\n");
  struct Case {
    const char* name;
    bool exists;
    unsigned flags;
    const std::u16string* password;
    bool opens;
    bool keepsContent;
  };
  // Only opens that would have to write a header are refused. Reading, or writing into existing
  // content, never puts the password into a header, so the 54 characters are accepted there and
  // the file opens as plain text.
  const Case cases[] = {
      {"truncating write", true, kCreateWrite, &tooLong, false, true},
      {"new file", false, kCreateWrite, &tooLong, false, false},
      {"file with content, not truncated", true, CKELStdioFile::modeReadWrite, &tooLong, true, true},
      {"reading", true, kReadDenyWrite, &tooLong, true, true},
      {"53 characters fit", true, kCreateWrite, &fits, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = folder_ / "refused.txt";
    // The cases share one path, so a file left by the previous case must go before the "new file"
    // case can mean anything.
    std::filesystem::remove(path);
    if (c.exists) WriteBytes(path, content);
    test::CapturedLog log;
    std::error_code error;
    {
      CProtectedFile file;
      EXPECT_EQ(file.Open(path, c.flags, *c.password, &error), c.opens);
      if (c.opens && c.password == &fits) {
        EXPECT_TRUE(file.IsEnciphered());
      }
    }
    // The message has to appear for the refused opens and for no others.
    EXPECT_EQ(log.Contains(u"longer than 53 characters"), !c.opens);
    if (!c.opens) {
      EXPECT_EQ(error, std::errc::invalid_argument);
      EXPECT_EQ(CKELStdioFile::IsExistingFile(path), c.exists) << "no file is made for a refused write";
    }
    if (c.keepsContent) {
      EXPECT_EQ(ReadBytes(path), content);
    }
  }
}

// "ta" and "il" must come back as one line, since nothing but a lone "\n" ends a line. In the
// round with Close the destructor closes a second time, and no extra line may result from it.
TEST_F(ProtectedFileTest, PendingLineIsWrittenOnCloseAndOnDestruction) {
  for (bool close : {true, false}) {
    const auto path = folder_ / "pending.txt";
    {
      CProtectedFile file;
      ASSERT_TRUE(file.Open(path, kCreateWrite, u"pw"));
      file.WriteString(u"first");
      file.WriteString(u"\n");
      file.WriteString(u"ta");
      file.WriteString(u"il");
      if (close) file.Close();
    }
    CProtectedFile file;
    ASSERT_TRUE(file.Open(path, kReadDenyWrite, u"pw"));
    EXPECT_EQ(ReadLines(file), (Lines{u"first\n", u"tail\n"}));
  }
}

// Opens the hand-built file twice: with the known password, then with the one
// GetProtectedFilePassword finds in it, which shows that its result can be passed straight to
// Open.
TEST_F(ProtectedFileTest, FormatOneFileReads) {
  const auto path = folder_ / "old.drv";
  const Lines lines = {u"header line", u"", u"body \u00E9"};
  WriteBytes(path, FormatOneFile(u"oldpw", lines));

  CProtectedFile file;
  ASSERT_TRUE(file.Open(path, kReadDenyWrite, u"oldpw"));
  EXPECT_TRUE(file.IsEnciphered());
  EXPECT_EQ(ReadLines(file), WithLineFeeds(lines));
  ASSERT_TRUE(file.Open(path, kReadDenyWrite, GetProtectedFilePassword(path)));
  EXPECT_EQ(ReadBufferLines(file, 100), lines);
}

// The dividing line is whether each character fits one byte: U+03A9 does not, so that password
// comes back derived, while U+00E4 does and comes back as it stands. A plain file and a missing
// one both give the empty text, the missing one without any retries.
TEST_F(ProtectedFileTest, PasswordsTheFilesCarry) {
  // A password that is not plain bytes comes back in its derived form.
  WriteBytes(folder_ / "omega.txt", FormatOneFile(u"\u03A9mega", {u"l"}));
  EXPECT_EQ(GetProtectedFilePassword(folder_ / "omega.txt"),
            CDataProtectionCipher::DeriveProtectionKey(u"\u03A9mega"));
  WriteBytes(folder_ / "latin.txt", FormatOneFile(u"p\u00E4ss", {u"l"}));
  EXPECT_EQ(GetProtectedFilePassword(folder_ / "latin.txt"), u"p\u00E4ss");

  WriteBytes(folder_ / "plain.txt", Concat({kMark, Utf16Le(u"just text\r\n")}));
  EXPECT_EQ(GetProtectedFilePassword(folder_ / "plain.txt"), u"");
  EXPECT_EQ(GetProtectedFilePassword(folder_ / "missing.txt"), u"");

  EXPECT_EQ(GetConfigScriptPassword(), CDataProtectionCipher::DeriveProtectionKey(u"#TestScript"));
  EXPECT_EQ(GetConfigScriptPassword().size(), 32u);
}

TEST_F(ProtectedFileTest, OpenToReadTakesThePasswordTheFileCarries) {
  const Lines lines = {u"first", u"second"};
  WriteProtected(folder_ / "two.txt", lines);
  WriteBytes(folder_ / "one.txt", FormatOneFile(u"oldpw", lines));
  WriteBytes(folder_ / "plain.txt", Concat({kMark, Utf16Le(u"first\r\nsecond\r\n")}));
  struct Case {
    const char* name;
    bool enciphered;
  };
  // One object for every file: each open must take its own file's password, not the last one's.
  CProtectedFile file;
  // The plain file comes last on purpose: if the enciphered state of the file before it remained,
  // its lines would fail to decipher and read as empty.
  for (const Case& c : {Case{"two.txt", true}, Case{"one.txt", true}, Case{"plain.txt", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(file.OpenToRead(folder_ / c.name));
    EXPECT_EQ(file.IsEnciphered(), c.enciphered);
    EXPECT_EQ(ReadBufferLines(file, 100), lines);
  }
  std::error_code error;
  EXPECT_FALSE(file.OpenToRead(folder_ / "missing.txt", &error));
  EXPECT_TRUE(error);
}

// The last line has no line end and must still be returned. The text is pure ASCII, so each
// character can be copied into one byte for the 8-bit case without loss.
TEST_F(ProtectedFileTest, PlainFilesReadUnchanged) {
  const std::u16string text = u"first line\r\n\r\n0123456789\r\nlast";
  const Lines expected = {u"first line", u"", u"0123456789", u"last"};
  for (bool ansi : {false, true}) {
    SCOPED_TRACE(ansi ? "8-bit" : "UTF-16");
    const auto path = folder_ / "plain.txt";
    WriteBytes(path, ansi ? Bytes(text.begin(), text.end()) : Concat({kMark, Utf16Le(text)}));
    test::CapturedLog log;
    CProtectedFile file;
    ASSERT_TRUE(file.Open(path, kReadDenyWrite, u"pw"));
    EXPECT_FALSE(file.IsEnciphered());
    EXPECT_EQ(file.IsUnicode(), !ansi);
    EXPECT_EQ(ReadLines(file), expected);
    // A file without a known tag is no damaged protected file, so opening it gives no warning.
    EXPECT_TRUE(log.Text().empty());

    // The buffer form copies at most n - 1 characters; the cut is logged.
    ASSERT_TRUE(file.Open(path, kReadDenyWrite));
    EXPECT_EQ(ReadBufferLines(file, 5), (Lines{u"firs", u"", u"0123", u"last"}));
    EXPECT_TRUE(log.Contains(u"line 3 is longer than 4 characters"));
  }
}

TEST_F(ProtectedFileTest, WrongPasswordLeavesTheFilePlainAndSaysSo) {
  const auto path = folder_ / "locked.txt";
  WriteProtected(path, {u"hidden"});
  test::CapturedLog log;
  CProtectedFile file;
  ASSERT_TRUE(file.Open(path, kReadDenyWrite, u"wrong"));
  EXPECT_FALSE(file.IsEnciphered());
  EXPECT_TRUE(log.Contains(u"locked.txt"));
  EXPECT_TRUE(log.Contains(u"read as plain text"));
  // The log may name the file but must not show the password that was tried, nor the right one.
  EXPECT_FALSE(log.Contains(u"wrong"));
  EXPECT_FALSE(log.Contains(u"secret"));
  // A reused object does not keep a password from an earlier open.
  ASSERT_TRUE(file.Open(path, kReadDenyWrite, u"secret"));
  EXPECT_TRUE(file.IsEnciphered());
  // Opened without a password just after a successful open with one: had the key survived, the
  // file would be enciphered again.
  ASSERT_TRUE(file.Open(path, kReadDenyWrite));
  EXPECT_FALSE(file.IsEnciphered());
}

TEST_F(ProtectedFileTest, UndecipherableLineIsAnErrorWithItsNumber) {
  const auto header_path = folder_ / "header.txt";
  WriteProtected(header_path, {});
  const Bytes header = ReadBytes(header_path);
  // With no lines written, the file is the mark and the header alone, ready to be put before
  // hand-made body lines.
  ASSERT_EQ(header.size(), kBodyOffset);
  const std::u16string body_key = CDataProtectionCipher::DeriveProtectionKey(u"secret");
  const Bytes good = BodyLine(body_key, u"one");
  std::u16string good_hex;
  // Hexadecimal text is ASCII, so the low byte of each code unit is the whole character; the bound
  // again leaves out CR and LF.
  for (std::size_t i = 0; i + 4 < good.size(); i += 2) good_hex.push_back(good[i]);

  struct Case {
    const char* name;
    Bytes line;
  };
  const Case cases[] = {
      {"not hexadecimal", Utf16Le(u"Z" + good_hex.substr(1) + u"\r\n")},
      {"odd length, not whole blocks", Utf16Le(good_hex.substr(0, 31) + u"\r\n")},
      {"another key", BodyLine(u"another key", u"two")},
      {"plain text", Utf16Le(u"two\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = folder_ / "damaged.txt";
    // The damaged line stands between two good ones, so the test also sees that reading goes on
    // behind it and that the numbering stays right.
    WriteBytes(path, Concat({header, good, c.line, BodyLine(body_key, u"three")}));
    test::CapturedLog log;
    CProtectedFile file;
    ASSERT_TRUE(file.Open(path, kReadDenyWrite, u"secret"));
    ASSERT_TRUE(file.IsEnciphered());
    // The damaged line comes back without an LF, which tells it from a genuine empty line, read as
    // "\n" in this form.
    EXPECT_EQ(ReadLines(file), (Lines{u"one\n", u"", u"three\n"}));
    EXPECT_EQ(file.GetUndecipherableLine(), 2u);
    EXPECT_TRUE(log.Contains(u"damaged.txt: line 2 cannot be deciphered"));

    ASSERT_TRUE(file.Open(path, kReadDenyWrite, u"secret"));
    EXPECT_EQ(ReadBufferLines(file, 50), (Lines{u"one", u"", u"three"}));
    EXPECT_EQ(file.GetUndecipherableLine(), 2u);
    EXPECT_FALSE(log.Contains(u"secret"));

    // DecryptLine leaves such a line alone and says so.
    std::u16string line = u"Z0";
    EXPECT_FALSE(file.DecryptLine(line));
    EXPECT_EQ(line, u"Z0");
  }
}

TEST_F(ProtectedFileTest, BadHeadersGiveAPlainFile) {
  const auto good_path = folder_ / "good.txt";
  WriteProtected(good_path, {u"x"});
  const Bytes good = ReadBytes(good_path);
  Bytes other_tag = good;
  // Offset 2 is the first byte of the tag, right behind the mark.
  other_tag[2] ^= 0xFF;
  Bytes format_one_tag = good;
  std::copy(kTagFormat1.begin(), kTagFormat1.end(), format_one_tag.begin() + 2);

  struct Case {
    const char* name;
    Bytes content;
    bool warned;
  };
  // The warning depends on the 16 tag bytes alone. 300 bytes and even 18, the mark and the tag,
  // hold a known tag and are reported; a changed tag looks like ordinary text and is not. In the
  // last case the tag is known but the fields behind it do not check.
  const Case cases[] = {
      {"truncated header", Bytes(good.begin(), good.begin() + 300), true},
      {"tag only", Bytes(good.begin(), good.begin() + 18), true},
      {"unknown tag", other_tag, false},
      {"format 1 tag on a format 2 header", format_one_tag, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = folder_ / "bad.txt";
    WriteBytes(path, c.content);
    test::CapturedLog log;
    CProtectedFile file;
    ASSERT_TRUE(file.Open(path, kReadDenyWrite, u"secret"));
    EXPECT_FALSE(file.IsEnciphered());
    // The failed header checks must put the position back behind the mark, or the start of the
    // text would be skipped.
    EXPECT_EQ(file.GetPosition(), 2u);
    EXPECT_EQ(log.Contains(u"read as plain text"), c.warned);
    std::u16string line;
    EXPECT_TRUE(file.ReadString(line));  // the raw header text, read without harm
    EXPECT_EQ(GetProtectedFilePassword(path), u"");
  }
}

// The line has 30 characters and the buffer takes 9. The remaining 21 are dropped, not returned by
// the next call, and a cut line does not count as undecipherable.
TEST_F(ProtectedFileTest, LongEncipheredLineIsCutForASmallBuffer) {
  const auto path = folder_ / "long.txt";
  WriteProtected(path, {u"abcdefghijklmnopqrstuvwxyz0123", u"next"});
  test::CapturedLog log;
  CProtectedFile file;
  ASSERT_TRUE(file.Open(path, kReadDenyWrite, u"secret"));
  EXPECT_EQ(ReadBufferLines(file, 10), (Lines{u"abcdefghi", u"next"}));
  EXPECT_TRUE(log.Contains(u"line 1 is longer than 9 characters"));
  EXPECT_EQ(file.GetUndecipherableLine(), 0u);
}

// The line feed between "p" and "q" stands inside quotes and stays in its line, while the pair of
// quotes before it is closed again and protects nothing. "end" is finished by the separate "\n";
// "more" and "buf" join into one line that the destructor writes.
TEST_F(ProtectedFileTest, WriteTextSplitsAtUnquotedLineFeedsOnly) {
  const std::u16string text = u"a\nx = \"\"\n\"p\nq\"\nend";
  const auto path = folder_ / "text.txt";
  {
    CProtectedFile file;
    ASSERT_TRUE(file.Open(path, kCreateWrite, u"pw"));
    file.WriteText(text);
    file.WriteText(u"\n");
    file.WriteText(u"more");
    const char16_t buffer[] = u"buf\0junk";
    // The size covers all 9 code units, but the text ends at the first zero, so "junk" is not
    // written.
    file.WriteBuffer(buffer, sizeof buffer, true);
  }
  CProtectedFile file;
  ASSERT_TRUE(file.Open(path, kReadDenyWrite, u"pw"));
  EXPECT_EQ(ReadLines(file), (Lines{u"a\n", u"x = \"\"\n", u"\"p\nq\"\n", u"end\n", u"morebuf\n"}));

  // A plain file gets the same lines as text, and the binary form writes bytes as they are.
  const auto plain_path = folder_ / "plain.txt";
  {
    // Made through the base class, because a CProtectedFile that creates a file would write a
    // header.
    CKELStdioFile creator;
    ASSERT_TRUE(creator.Open(plain_path, kCreateWrite));
    creator.WriteString(u"start\n");
  }
  {
    CProtectedFile plain;
    ASSERT_TRUE(plain.Open(plain_path, CKELStdioFile::modeReadWrite));
    ASSERT_FALSE(plain.IsEnciphered());
    // The open leaves the position at the start of the text, and writing there would overwrite
    // "start".
    plain.Seek(0, CKELStdioFile::end);
    plain.WriteText(u"a\nb");
    // These two bytes are '!' in UTF-16LE, so the raw write can be checked as part of the text.
    const std::uint8_t raw[] = {'!', 0};
    plain.WriteBuffer(raw, 2, false);
  }
  // In a plain file the LF goes out as CR LF and "b" is written at once, with nothing pending, so
  // the raw bytes follow it directly.
  EXPECT_EQ(ReadBytes(plain_path), Concat({kMark, Utf16Le(u"start\r\na\r\nb!")}));
}

}  // namespace
}  // namespace zorvik
