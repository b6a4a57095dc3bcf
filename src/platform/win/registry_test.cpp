/*
 * Checks RegistryStore through its public methods, the file it leaves behind and the lines it
 * logs. Where persistence matters, a second store is opened on the same path, so the values read
 * have passed through the file and Load and not just through memory. Other tests write the file by
 * hand, to see how the store reads it or whether it touches it. The fixture gives each test a
 * temporary folder of its own.
 */
#include "platform/win/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/captured_log.h"
#include "testing/test_files.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr std::u16string_view kDumpSettings =
    u"HKEY_LOCAL_MACHINE\\System\\ErrorReporting\\DumpSettings";

class RegistryStoreTest : public testing::Test {
 protected:
  // Opens the file anew on each call, so it shows the current state on disk; a missing file gives
  // an empty text.
  std::string FileText() const {
    std::ifstream in(m_file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The order of these members matters: m_folder refers into m_temp, and m_file is built from
  // m_folder.
  test::TempFolder m_temp;
  const std::filesystem::path& m_folder = m_temp.path();
  const std::filesystem::path m_file = m_folder / "registry.ini";
};

// The error-reporting values as start-up and exit use them: read, set to 1, restored.
TEST_F(RegistryStoreTest, DwordSurvivesReloadAndIgnoresCase) {
  {
    RegistryStore store(m_file);
    EXPECT_FALSE(store.GetDword(kDumpSettings, u"DumpEnabled"));
    ASSERT_TRUE(store.SetDword(kDumpSettings, u"DumpEnabled", 0));
    ASSERT_TRUE(store.SetDword(u"hkey_local_machine\\SYSTEM\\errorreporting\\dumpsettings",
                               u"DUMPENABLED", 1));
  }
  RegistryStore reloaded(m_file);
  EXPECT_EQ(reloaded.GetDword(kDumpSettings, u"dumpenabled"), 1u);
  EXPECT_TRUE(reloaded.KeyExists(u"HKEY_LOCAL_MACHINE\\System"));
  EXPECT_TRUE(reloaded.KeyExists(u"\\HKEY_LOCAL_MACHINE\\\\System\\ErrorReporting\\"));
  // "Error" is only the beginning of the component "ErrorReporting"; a lookup matches whole paths.
  EXPECT_FALSE(reloaded.KeyExists(u"HKEY_LOCAL_MACHINE\\System\\Error"));
  // The first spelling is the one kept.
  EXPECT_NE(FileText().find("[HKEY_LOCAL_MACHINE\\System\\ErrorReporting\\DumpSettings]"),
            std::string::npos);
  // The name comes from the first write and the number from the second.
  EXPECT_NE(FileText().find("\"DumpEnabled\"=dword:00000001"), std::string::npos);
}

TEST_F(RegistryStoreTest, StringsOfEveryKindRoundTrip) {
  // Each text strains the format in its own way: empty, quotes and backslashes, line breaks that
  // would split a line, characters of several UTF-8 bytes, and texts that look like a number value
  // or a key line.
  const std::u16string texts[] = {
      u"",
      u"plain",
      u"with \"quotes\" and \\back\\slashes\\",
      u"line\nbreak\ttab\r",
      u"Gr\u00fc\u00dfe \u4e2d\u6587 \U0001F600",
      u"=dword:00000001",
      u"[not a key]",
  };
  {
    RegistryStore store(m_file);
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      // The text is part of the name too, so names go through the same escaping. The index keeps
      // them apart, as in "plain#1".
      ASSERT_TRUE(store.SetString(u"HKEY_CLASSES_ROOT\\Vantor.Scada.OPC",
                                  texts[i] + u"#" + char16_t(u'0' + i), texts[i]));
    }
    // Distinct from the first text in the list, whose name is "#0" and not empty.
    ASSERT_TRUE(store.SetString(u"HKEY_CLASSES_ROOT\\Vantor.Scada.OPC", u"", u"default value"));
  }
  RegistryStore reloaded(m_file);
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_EQ(reloaded.GetString(u"HKEY_CLASSES_ROOT\\Vantor.Scada.OPC",
                                 texts[i] + u"#" + char16_t(u'0' + i)),
              texts[i])
        << i;
  }
  EXPECT_EQ(reloaded.GetString(u"HKEY_CLASSES_ROOT\\vantor.scada.opc", u""), u"default value");
}

TEST_F(RegistryStoreTest, TypedReadOfTheOtherTypeFails) {
  RegistryStore store(m_file);
  // The text "1" looks like a number, yet the typed read below must not convert it.
  ASSERT_TRUE(store.SetString(kDumpSettings, u"Text", u"1"));
  ASSERT_TRUE(store.SetDword(kDumpSettings, u"Number", 1));
  EXPECT_FALSE(store.GetDword(kDumpSettings, u"Text"));
  EXPECT_FALSE(store.GetString(kDumpSettings, u"Number"));
  // A value changes type when written with the other type.
  ASSERT_TRUE(store.SetDword(kDumpSettings, u"text", 7));
  // "text" and "Text" are one entry, and SetValue replaces all of it but the name, so the old
  // string is gone.
  EXPECT_EQ(store.GetDword(kDumpSettings, u"Text"), 7u);
  EXPECT_FALSE(store.GetString(kDumpSettings, u"Text"));
}

TEST_F(RegistryStoreTest, DeletesValuesAndKeysWithTheirSubkeys) {
  RegistryStore store(m_file);
  ASSERT_TRUE(store.SetDword(u"HKLM\\A\\B\\C", u"v", 1));
  ASSERT_TRUE(store.SetDword(u"HKLM\\A\\B", u"v", 2));
  // "AB" begins with "A" but is not below it, so it must outlive the deletion of "A".
  ASSERT_TRUE(store.SetDword(u"HKLM\\AB", u"v", 3));
  EXPECT_TRUE(store.DeleteValue(u"hklm\\a\\b", u"V"));
  // The first call removed the value, so there is nothing left to delete, although the key itself
  // remains.
  EXPECT_FALSE(store.DeleteValue(u"HKLM\\A\\B", u"v"));
  EXPECT_FALSE(store.GetDword(u"HKLM\\A\\B", u"v"));
  EXPECT_TRUE(store.DeleteKey(u"HKLM\\a"));
  EXPECT_FALSE(store.DeleteKey(u"HKLM\\A"));
  EXPECT_FALSE(store.KeyExists(u"HKLM\\A\\B\\C"));
  EXPECT_EQ(store.GetDword(u"HKLM\\AB", u"v"), 3u) << "a sibling with the same prefix stays";
  // A key without values still gets its own line in the file, which is how it survives the reload.
  EXPECT_TRUE(store.CreateKey(u"HKLM\\Empty"));
  RegistryStore reloaded(m_file);
  EXPECT_TRUE(reloaded.KeyExists(u"HKLM\\Empty"));
  EXPECT_FALSE(reloaded.KeyExists(u"HKLM\\A"));
}

TEST_F(RegistryStoreTest, ChangeThatCannotBeWrittenStaysInMemoryWithOneErrorLine) {
  test::CapturedLog log;
  // The store's folder is a plain file, so nothing can be written beneath it.
  std::ofstream(m_folder / "not-a-folder") << "x";
  RegistryStore store(m_folder / "not-a-folder" / "registry.ini");
  EXPECT_TRUE(store.SetDword(kDumpSettings, u"DumpEnabled", 1));
  // A second change means a second failed write, and this one must not log again.
  EXPECT_TRUE(store.SetString(u"HKEY_CLASSES_ROOT\\Vantor.OLE.Server\\CLSID", u"", u"{6DF174E4}"));
  EXPECT_EQ(store.GetDword(kDumpSettings, u"DumpEnabled"), 1u);
  EXPECT_EQ(store.GetString(u"HKEY_CLASSES_ROOT\\Vantor.OLE.Server\\CLSID", u""), u"{6DF174E4}");
  EXPECT_TRUE(log.Contains(u"cannot be written"));
  EXPECT_EQ(log.Count(), 1u) << "one line for the run of failures\n" << Utf16ToUtf8(log.Text());
  // These two calls come after the count because AddKey logs an error for each refused path. Two
  // backslashes leave no component at all, and a line feed in a name is a control character.
  EXPECT_FALSE(store.SetDword(u"\\\\", u"Value", 1)) << "a key without a name";
  EXPECT_FALSE(store.SetDword(u"HKLM\\bad\nname", u"Value", 1));
}

// The user's own folder was refused: the values live in memory for the run, without more lines.
TEST_F(RegistryStoreTest, WithoutAFileTheValuesLiveInMemoryQuietly) {
  test::CapturedLog log;
  RegistryStore store({});
  EXPECT_TRUE(store.SetDword(kDumpSettings, u"DumpEnabled", 1));
  // With an empty path Commit takes over the change and returns before it tries to write, so there
  // is no failure to log.
  EXPECT_EQ(store.GetDword(kDumpSettings, u"DumpEnabled"), 1u);
  EXPECT_EQ(log.Count(), 0u) << Utf16ToUtf8(log.Text());
}

TEST_F(RegistryStoreTest, OnlyAChangeIsWritten) {
  RegistryStore store(m_file);
  ASSERT_TRUE(store.SetDword(kDumpSettings, u"DumpEnabled", 1));
  ASSERT_TRUE(store.SetString(u"HKCR\\Vantor.OLE.Server", u"", u"Vantor OLE Server"));
  // A marker the store would overwrite with any write of its own.
  std::ofstream(m_file) << "; marker\n";
  // Commit compares with the registry in memory and not with the file, so repeating a value leaves
  // the marker alone. The CreateKey call returns even earlier, as the key exists.
  EXPECT_TRUE(store.SetDword(kDumpSettings, u"DumpEnabled", 1));
  EXPECT_TRUE(store.SetString(u"HKCR\\Vantor.OLE.Server", u"", u"Vantor OLE Server"));
  EXPECT_TRUE(store.CreateKey(kDumpSettings));
  EXPECT_EQ(FileText(), "; marker\n");
  // A real change rewrites the whole file, which also removes the marker.
  EXPECT_TRUE(store.SetDword(kDumpSettings, u"DumpEnabled", 0));
  EXPECT_NE(FileText().find("dword:00000000"), std::string::npos) << FileText();
}

TEST_F(RegistryStoreTest, UnreadableLinesAreSkippedAndTheRestKept) {
  {
    std::ofstream out(m_file);
    // "orphan" comes before any key line. "b" has two digits where eight are required, and "c" has
    // eight characters, but from_chars takes no minus sign for an unsigned number. "d" lacks its
    // closing quote, and "\q" is not a known escape.
    out << "; comment\n"
           "\"orphan\"=dword:00000001\n"
           "[HKLM\\Good]\r\n"
           "\"a\"=dword:0000002a\r\n"
           "\"b\"=dword:2a\n"
           "\"c\"=dword:-0000001\n"
           "\"d\"=\"unterminated\n"
           "\"e\"=\"bad \\q escape\"\n"
           "garbage\n"
           "\"f\"=\"fine\"\n";
  }
  RegistryStore store(m_file);
  // 0x2a is 2 * 16 + 10 = 42.
  EXPECT_EQ(store.GetDword(u"HKLM\\Good", u"a"), 42u);
  EXPECT_EQ(store.GetString(u"HKLM\\Good", u"f"), u"fine");
  // Both typed reads are tried, because a value stored with the other type would make one of them
  // fail as well. "orphan" is looked up here to show that it was not attached to the key that
  // follows it.
  for (std::u16string_view name : {u"orphan", u"b", u"c", u"d", u"e"}) {
    EXPECT_FALSE(store.GetDword(u"HKLM\\Good", name));
    EXPECT_FALSE(store.GetString(u"HKLM\\Good", name));
  }
}

}  // namespace
}  // namespace zorvik
