// Tests of the e-mail and FTP settings: a project with a tag list, [CNP] written key by key or
// as a Data block, and the data-protection library bound afresh for each test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logic/mail_ftp_settings.h"
#include "logic/script_task_test_fixture.h"
#include "platform/dataprotection/data_protection_module.h"
#include "platform/mail/mail_functions.h"
#include "util/data_protection_cipher.h"

namespace zorvik {

inline constexpr char kMailTestTags[] = "Count Integer\r\nLabel String\r\nSmtpStatus Integer\r\nFtpStatus Integer\r\n"
                                        "Reload Integer\r\nUserTag String\r\n";

class MailFtpSettingsTest : public CoreTaskTest {
 protected:
  void SetUp() override {
    CoreTaskTest::SetUp();
    test::WriteFileText(projectFolder() / "Database" / "tagl.txt", kMailTestTags);
    ASSERT_TRUE(library_.LoadTagList(projectFolder() / "Database" / "tagl.txt"));
    RegisterMailFunctions();
    RegisterDataProtectionModule();
    ResetDataProtectionBinding();
  }
  void TearDown() override {
    ResetDataProtectionBinding();
    CoreTaskTest::TearDown();
  }
  static void Set(const char16_t* key, std::u16string_view value) {
    ASSERT_NE(APSetStr(u"CNP", key, std::u16string(value).c_str()), 0);
  }
  // No start-up applying unless a test asks for it.
  static void NoStartUp() {
    Set(u"SMTP_RuntimeStartUp", u"0");
    Set(u"FTP_RuntimeStartUp", u"0");
  }
  static std::u16string Tag(std::u16string_view name) {
    TagAddressKey key;
    EXPECT_EQ(DBGetVar(key, name), 1);
    char16_t text[256] = {};
    CVReadString(key, text, 256);
    return text;
  }
  static void WriteTag(std::u16string_view name, std::u16string_view value) {
    TagAddressKey key;
    ASSERT_EQ(DBGetVar(key, name), 1);
    CVWriteString(key, value, -1);
  }
  // The 25 lines of a Data block, enciphered under the key of ConfigurationFlags "{KEY}".
  static std::u16string DataBlock(const std::vector<std::u16string>& lines) {
    std::u16string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? u"\n" : u"") + lines[i];
    return CDataProtectionCipher(u"KEY", false).EncryptTextToHex(text);
  }
};

}  // namespace zorvik
