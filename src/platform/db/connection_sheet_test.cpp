/*
 * Runs the loader on real files in a temporary folder and looks at the record, the error text and
 * the log. The cases cover a good sheet, refused sheets that must leave the record alone, a
 * protected sheet whose password reaches the config but not the log, and a record with a provider
 * nobody knows. The extras live in a process-wide store, so what one test loads is still there for
 * the next test in the same process.
 */
#include "platform/db/connection_sheet.h"

#include <gtest/gtest.h>

#include "testing/captured_log.h"
#include "testing/data_protection_test_settings.h"
#include "testing/test_files.h"
#include "util/protected_file.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

class ConnectionSheetTest : public ::testing::Test {
 protected:
  // The folder belongs to the fixture, which GoogleTest builds anew for each test, so file names
  // cannot clash between tests.
  std::filesystem::path Write(std::string_view name, std::string_view text) {
    const std::filesystem::path path = folder_ / name;
    test::WriteFileText(path, text);
    return path;
  }

  test::TempFolder folder_;
};

TEST_F(ConnectionSheetTest, FillsTheRecordAndKeepsTheOtherNumbers) {
  CDbConnectionSettings settings;
  // Values unlike one another, so that a number overwritten or swapped by the load shows up below.
  settings.number3 = 11;
  settings.number4 = 12;
  settings.number6 = -1;
  std::u16string error;
  ASSERT_TRUE(LoadConnectionSheet(Write("a.xdc",
                                        "; plant database\r\n[Connection]\r\nProvider=postgresql\r\nDatabase=plant\r\n"
                                        "Host=/run/db\r\nUser=scada\r\nStatementTimeout=30\r\nConnectTimeout=3\r\n"),
                                  settings, error))
      << Utf16ToUtf8(error);
  // The sheet says "postgresql"; the record gets the standard spelling.
  EXPECT_EQ(settings.text1.view(), u"PostgreSQL");
  EXPECT_EQ(settings.text2.view(), u"plant");
  EXPECT_EQ(settings.text3.view(), u"scada");
  EXPECT_EQ(settings.text4.view(), u"/run/db");
  EXPECT_EQ((std::array{settings.number1, settings.number2, settings.number3, settings.number4, settings.number5,
                        settings.number6}),
            (std::array{5432, 30, 11, 12, 3, -1}));

  ASSERT_TRUE(LoadConnectionSheet(Write("b.xdc", "[Connection]\nDatabase=plant.db\nPort=6000\n"), settings, error));
  EXPECT_EQ(settings.text1.view(), u"SQLite");
  EXPECT_EQ(settings.text3.view(), u"");
  EXPECT_EQ(settings.text4.view(), u"127.0.0.1");
  EXPECT_EQ(settings.number1, 6000);
  EXPECT_EQ(settings.number2, 120);
  EXPECT_EQ(settings.number5, 5);
}

TEST_F(ConnectionSheetTest, BadSheetsLeaveTheRecordAndSayWhy) {
  struct Case {
    const char* name;
    std::string text;  // empty: no file
    // A part of the expected message, searched for in both the error and the log.
    const char16_t* error;
  };
  const Case cases[] = {
      {"missing", "", u"cannot be opened"},
      {"garbled", std::string("\x01\x02\xFF garbage\n=\n[", 15), u"no [Connection] section"},
      {"unknown provider", "[Connection]\nProvider=Oracle\nDatabase=x\n", u"unknown provider \"Oracle\""},
      {"clear password", "[Connection]\nProvider=PostgreSQL\nDatabase=x\nPassword=hunter2\n",
       u"a password in clear text is refused"},
      {"port", "[Connection]\nDatabase=x\nPort=70000\n", u"Port=70000 is not a whole number from 1 to 65535"},
      {"time-out", "[Connection]\nDatabase=x\nConnectTimeout=5s\n", u"ConnectTimeout=5s is not a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case without text points at a file that was not written, which reaches the branch for a
    // missing file.
    const std::filesystem::path path = c.text.empty() ? folder_ / "absent.xdc" : Write("bad.xdc", c.text);
    CDbConnectionSettings settings;
    settings.text2 = u"kept";
    std::u16string error;
    test::CapturedLog log;
    EXPECT_FALSE(LoadConnectionSheet(path, settings, error));
    EXPECT_NE(error.find(c.error), std::u16string::npos) << Utf16ToUtf8(error);
    EXPECT_TRUE(log.Has({u"Connection sheet", c.error}));
    // Matters for the clear password case, whose sheet holds this text: the refusal is logged, the
    // value is not.
    EXPECT_FALSE(log.Contains(u"hunter2"));
    EXPECT_EQ(settings.text2.view(), u"kept");
    // In the port and time-out cases the provider has already been accepted when the number fails,
    // so an empty text1 shows that nothing is copied before the last check.
    EXPECT_EQ(settings.text1.view(), u"");
  }
}

TEST_F(ConnectionSheetTest, AProtectedSheetMayCarryThePasswordForItsConnection) {
  test::ScopedTestDataProtectionSettings protection;
  const std::filesystem::path path = folder_ / "secret.xdc";
  {
    // The inner block destroys the file object, and with it ends the writing, before the sheet is
    // loaded.
    CProtectedFile file;
    ASSERT_TRUE(file.Open(path, CKELStdioFile::modeCreate | CKELStdioFile::modeWrite, u"sheet-pw"));
    for (std::u16string_view line : {u"[Connection]", u"Provider=PostgreSQL", u"Database=plant", u"User=scada",
                                     u"Password=hunter2", u"InitScript=ignored.sql"}) {
      file.WriteString(line);
      file.WriteString(u"\n");
    }
  }
  CDbConnectionSettings settings;
  std::u16string error;
  test::CapturedLog log;
  ASSERT_TRUE(LoadConnectionSheet(path, settings, error)) << Utf16ToUtf8(error);
  // Gets just the record, so the password can only come from the store that the load filled.
  std::optional<DbConnectionConfig> config = MakeConnectionConfig(settings, error);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->provider, DbProvider::Postgres);
  EXPECT_EQ(config->password, u"hunter2");
  EXPECT_EQ(config->user, u"scada");
  EXPECT_FALSE(log.Contains(u"hunter2"));

  // Another connection gets nothing of it.
  settings.text3 = u"other";
  // The user is part of the store's key, so changing it misses the entry and leaves the default
  // empty password.
  config = MakeConnectionConfig(settings, error);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->password, u"");
}

// The provider is set on the record directly, without a sheet, so this reaches
// MakeConnectionConfig's own check and not the one made while loading.
TEST_F(ConnectionSheetTest, ARecordWithAnUnknownProviderMakesNoConnection) {
  CDbConnectionSettings settings;
  settings.text1 = u"Access";
  std::u16string error;
  EXPECT_FALSE(MakeConnectionConfig(settings, error));
  EXPECT_NE(error.find(u"unknown provider \"Access\""), std::u16string::npos);
}

}  // namespace
}  // namespace zorvik
