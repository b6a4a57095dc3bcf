/*
 * Uses the module as a client would: register it, load it by path, look the entries up by name and
 * call them through the header's function types. The path has a folder and other letter case than
 * the registered name, so the lookup must go by file name and ignore case.
 */
#include "platform/dataprotection/data_protection_module.h"

#include <gtest/gtest.h>

#include "platform/corelib/corelib_test_fixture.h"
#include "platform/win/module_loader.h"

namespace zorvik {
namespace {

using DataProtectionModuleTest = CoreLibProjectTest;

TEST_F(DataProtectionModuleTest, ExportsTheTwoEntriesOnly) {
  RegisterDataProtectionModule();
  const std::unique_ptr<LoadedModule> module = LoadModule(u"C:\\Program\\vantordataprotection.dll");
  ASSERT_NE(module, nullptr);
  auto* isEnabled = reinterpret_cast<DPIsEnabledFn*>(module->FindEntry("DPIsEnabled"));
  auto* unprotect = reinterpret_cast<DPUnprotectFn*>(module->FindEntry("DPUnprotect"));
  ASSERT_NE(isEnabled, nullptr);
  ASSERT_NE(unprotect, nullptr);
  EXPECT_EQ(module->FindEntry("DataProtectionIsEnabled"), nullptr);

  EXPECT_EQ(isEnabled(), 0);
  // The entry pointer is kept from before the change, so the second result shows that the setting
  // is read at the call.
  WriteFileText(coreSettings(), "[DataProtection]\r\nUnprotectSettings=1\r\n");
  EXPECT_EQ(isEnabled(), 1);

  const std::u16string stored = DataProtectionProtect(u"valve-7");
  char16_t buffer[64];
  EXPECT_EQ(unprotect(stored.c_str(), buffer, 64), buffer);
  EXPECT_EQ(std::u16string(buffer), u"valve-7");
  // Text that does not decipher comes back unchanged, cut to the buffer.
  EXPECT_EQ(std::u16string(unprotect(u"ABCD", buffer, 64)), u"ABCD");
  // Size 3 holds two characters and the terminator.
  EXPECT_EQ(std::u16string(unprotect(u"ABCD", buffer, 3)), u"AB");
  EXPECT_EQ(unprotect(nullptr, buffer, 64), nullptr);
  EXPECT_EQ(unprotect(u"x", buffer, 0), nullptr);
}

}  // namespace
}  // namespace zorvik
