/*
 * Documents are built from literal bytes, read or changed, and compared with exact expected values
 * or serialised bytes. Comparing whole files shows that an edit left its neighbours alone, which a
 * lookup by itself would not. One 8-bit sample serves the reading, round-trip, in-place edit and
 * insertion tests, so a change to its lines can affect all of them.
 */
#include "platform/corelib/ini_document.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/corelib/corelib_test_fixture.h"

namespace zorvik {
namespace {

// There is no FF FE in front, so this parses as 8-bit text. The second [options] differs in case
// and holds another Port, so a lookup that took the later section would give 9999.
constexpr std::string_view kAnsiFile =
    "; project settings\r\n"
    "orphan=before any section\r\n"
    "[Options]\r\n"
    "  Port = 1234  \r\n"
    "Name=\"quoted value\"\r\n"
    "Single='x'\r\n"
    "Mixed=\"a'\r\n"
    "no equals sign here\r\n"
    "\r\n"
    "; about TCP\r\n"
    "[TCP]\r\n"
    "Empty=\r\n"
    "Inline=1 ; not a comment\r\n"
    "[options]\r\n"
    "Port=9999\r\n"
    "Extra=only in the repeated section\r\n";

TEST(IniDocument, ReadsEntriesAsTheOriginalFunctionsDo) {
  const IniDocument doc = IniDocument::Parse(kAnsiFile);
  EXPECT_EQ(doc.encoding(), IniDocument::Encoding::Ansi);
  // The optional value keeps an entry with empty text, such as Empty, apart from one that is not
  // found.
  struct Case {
    std::u16string_view section, key;
    std::optional<std::u16string> value;
  } cases[] = {
      {u"Options", u"Port", u"1234"},          // blanks around key and value
      {u"OPTIONS", u"port", u"1234"},          // no regard to case; first section wins
      {u" Options ", u" Port ", u"1234"},      // names are matched without blanks
      {u"Options", u"Name", u"quoted value"},  // one pair of quotes removed
      {u"Options", u"Single", u"x"},
      {u"Options", u"Mixed", u"\"a'"},  // quotes that do not pair stay
      {u"TCP", u"Empty", u""},
      {u"TCP", u"Inline", u"1 ; not a comment"},
      {u"Options", u"Extra", std::nullopt},  // a repeated section is not read
      {u"Options", u"orphan", std::nullopt},
      {u"Options", u"no equals sign here", std::nullopt},
      {u"Missing", u"Port", std::nullopt},
      {u"TCP", u"Missing", std::nullopt},
  };
  for (const Case& c : cases) {
    // Narrowing character by character is enough here because the names are plain ASCII.
    SCOPED_TRACE(std::string(c.section.begin(), c.section.end()) + "/" +
                 std::string(c.key.begin(), c.key.end()));
    EXPECT_EQ(doc.Get(c.section, c.key), c.value);
  }
}

// Without edits Serialize uses the stored bytes of each line, so even a lone surrogate or an odd
// last byte must come back as it was.
TEST(IniDocument, UntouchedFilesSerialiseByteForByte) {
  const std::string inputs[] = {
      std::string(kAnsiFile),
      "no line end at the end\n[A]\nk=v",
      std::string("\x81\x8D\x8F\x90\x9D\xFF=undefined code points\r\n", 25),
      "lone\rcarriage return\n\n\n",
      Utf16File(u"[A]\r\nk=\xD800 lone surrogate\r\n") + "\x41",  // odd last byte
  };
  for (const std::string& input : inputs) EXPECT_EQ(IniDocument::Parse(input).Serialize(), input);
}

TEST(IniDocument, ChangingOneKeyRewritesOnlyItsValue) {
  IniDocument doc = IniDocument::Parse(kAnsiFile);
  // The key is passed in another case to show that the spelling in the file is kept.
  EXPECT_TRUE(doc.Set(u"options", u"PORT", u"4321"));
  std::string expected(kAnsiFile);
  // The old line is 15 characters with its two trailing blanks; the new one ends right after the
  // value.
  expected.replace(expected.find("  Port = 1234  "), 15, "  Port = 4321");
  EXPECT_EQ(doc.Serialize(), expected);
  EXPECT_EQ(doc.Get(u"Options", u"Port"), u"4321");
  // The first Set already removed the trailing blanks, so the rebuilt line now equals the stored
  // one.
  EXPECT_FALSE(doc.Set(u"Options", u"Port", u"4321")) << "the same value changes nothing";
}

TEST(IniDocument, NewKeyGoesAfterTheLastEntryOfItsSection) {
  IniDocument doc = IniDocument::Parse(kAnsiFile);
  EXPECT_TRUE(doc.Set(u"Options", u"Added", u"yes"));
  std::string expected(kAnsiFile);
  // Mixed is the last entry of the section. The line after it has no '=', so it does not move the
  // insertion point.
  expected.insert(expected.find("no equals sign here"), "Added=yes\r\n");
  EXPECT_EQ(doc.Serialize(), expected);

  IniDocument headerOnly = IniDocument::Parse("[A]\n; comment\n[B]\nk=1\n");
  // With no entries in [A] the header counts as the last one, so the new line comes before the
  // comment.
  EXPECT_TRUE(headerOnly.Set(u"a", u"x", u"2"));
  EXPECT_EQ(headerOnly.Serialize(), "[A]\nx=2\n; comment\n[B]\nk=1\n")
      << "line end of the file kept";
}

TEST(IniDocument, NewSectionGoesToTheEnd) {
  IniDocument doc = IniDocument::Parse("[A]\r\nk=1");
  EXPECT_TRUE(doc.Set(u"B", u"x", u"2"));
  // The last line had no end and gets the CRLF of the first line; then follow the separating blank
  // line, the header and the entry.
  EXPECT_EQ(doc.Serialize(), "[A]\r\nk=1\r\n\r\n[B]\r\nx=2\r\n");
  EXPECT_EQ(doc.Get(u"b", u"X"), u"2");

  // With no lines to copy an end from, CRLF is used, and no blank line comes first.
  IniDocument empty;
  EXPECT_TRUE(empty.Set(u"S", u"k", u"v"));
  EXPECT_EQ(empty.Serialize(), Utf16File(u"[S]\r\nk=v\r\n")) << "a new file is UTF-16";
}

TEST(IniDocument, Utf16FileStaysUtf16AndKeepsItsOtherLines) {
  const std::u16string text =
      u"; \x65E5\x672C comment\r\n[Sect]\r\nName=\x0416\x0443\r\nOther=1\r\n";
  IniDocument doc = IniDocument::Parse(Utf16File(text));
  EXPECT_EQ(doc.encoding(), IniDocument::Encoding::Utf16Le);
  EXPECT_EQ(doc.Get(u"SECT", u"name"), u"\x0416\x0443");
  EXPECT_TRUE(doc.Set(u"Sect", u"Name", u"\x03A9"));
  std::u16string expected = text;
  // Two characters become one, so the following line moves in the file and must still come out
  // intact.
  expected.replace(expected.find(u"\x0416\x0443"), 2, u"\x03A9");
  EXPECT_EQ(doc.Serialize(), Utf16File(expected));
}

TEST(IniDocument, AnsiFileThatCannotHoldATextBecomesUtf16) {
  IniDocument doc = IniDocument::Parse("; caf\xE9\r\n[A]\r\nk=\x80\r\n");
  // Both characters have an 8-bit code, so the file keeps its encoding.
  EXPECT_TRUE(doc.Set(u"A", u"k", u"\x20AC\xE9"));  // the euro sign is 0x80 in Windows-1252
  EXPECT_EQ(doc.encoding(), IniDocument::Encoding::Ansi);
  EXPECT_EQ(doc.Serialize(), "; caf\xE9\r\n[A]\r\nk=\x80\xE9\r\n");
  EXPECT_TRUE(doc.Set(u"A", u"k", u"\x65E5"));
  EXPECT_EQ(doc.encoding(), IniDocument::Encoding::Utf16Le);
  // The untouched comment must be encoded anew as well: its single byte E9 becomes a two-byte
  // unit.
  EXPECT_EQ(doc.Serialize(), Utf16File(u"; caf\xE9\r\n[A]\r\nk=\x65E5\r\n"));
}

TEST(IniDocument, DeletesKeysAndSections) {
  IniDocument doc = IniDocument::Parse("[A]\nk=1\nj=2\n[B]\nx=1\n[C]\ny=1\n");
  EXPECT_TRUE(doc.DeleteKey(u"a", u"K"));
  EXPECT_FALSE(doc.DeleteKey(u"A", u"k"));
  EXPECT_TRUE(doc.DeleteSection(u"b"));
  EXPECT_FALSE(doc.DeleteSection(u"B"));
  EXPECT_EQ(doc.Serialize(), "[A]\nj=2\n[C]\ny=1\n");
  // The entry moved from position 6 to 3 through the two deletions, so this lookup fails if the
  // index was not rebuilt.
  EXPECT_EQ(doc.Get(u"C", u"y"), u"1");
}

TEST(IniDocument, RefusesEntriesTheFileFormCannotHold) {
  // "A]" fits because a header runs to its last ']', and '=' in a value fits because the first one
  // splits the line. A key of blanks is empty once trimmed.
  struct Case {
    std::u16string_view section, key, value;
    bool fits;
  } cases[] = {
      {u"A", u"k", u"value with = and ; inside", true},
      {u"A]", u"k", u"v", true},
      {u"A", u"k", u"two\nlines", false},
      {u"A", u"k", u"v\r", false},
      {u"A\n[B", u"k", u"v", false},
      {u"A", u"k=j", u"v", false},
      {u"A", u"", u"v", false},
      {u"A", u"  ", u"v", false},
      {u"A", u";k", u"v", false},
      {u"A", u"[k]", u"v", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IniDocument::CanHold(c.section, c.key, c.value), c.fits)
        << std::string(c.key.begin(), c.key.end());
}

}  // namespace
}  // namespace zorvik
