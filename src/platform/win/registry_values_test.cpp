/*
 * Checks that the routines put the right root before a path, treat null arguments as intended and
 * report failed reads. Results are compared with direct calls on the same RegistryStore, so a
 * mistake in a path cannot cancel out between a write and a read.
 */
#include "platform/win/registry_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/win/registry.h"
#include "testing/test_files.h"

namespace zorvik {
namespace {

class RegistryValuesTest : public testing::Test {
 protected:
  // Declared before the store, so the folder exists when the store opens its file and is removed
  // only after the store is gone.
  test::TempFolder m_temp;
  RegistryStore m_registry{m_temp.path() / "Registry.txt"};
};

TEST_F(RegistryValuesTest, ClassesRootStringsGoToTheKeyOrItsSubkeyAndTheNamedOrUnnamedValue) {
  // Each case pairs the arguments with the full path and name where the text must turn up.
  const struct {
    const char16_t* subkey;
    const char16_t* valueName;
    std::u16string_view path;
    std::u16string_view name;
  } cases[] = {
      {nullptr, nullptr, u"HKEY_CLASSES_ROOT\\Sample", u""},
      {nullptr, u"AppID", u"HKEY_CLASSES_ROOT\\Sample", u"AppID"},
      {u"Sub\\Deeper", nullptr, u"HKEY_CLASSES_ROOT\\Sample\\Sub\\Deeper", u""},
      {u"Sub", u"RunAs", u"HKEY_CLASSES_ROOT\\Sample\\Sub", u"RunAs"},
  };
  for (const auto& test : cases) {
    // The text names its own destination, so it differs from case to case and a value from another
    // case cannot pass for it.
    const std::u16string text = u"text of " + std::u16string(test.path) + u"/" + std::u16string(test.name);
    EXPECT_TRUE(SetClassesRootString(m_registry, u"Sample", test.subkey, test.valueName, text.c_str()));
    EXPECT_EQ(m_registry.GetString(test.path, test.name), text);
  }
  // No text, or no key: nothing is written.
  EXPECT_FALSE(SetClassesRootString(m_registry, u"Other", nullptr, nullptr, nullptr));
  EXPECT_FALSE(SetClassesRootString(m_registry, nullptr, nullptr, nullptr, u"x"));
  // The call with a null text must not leave an empty key behind either.
  EXPECT_FALSE(m_registry.KeyExists(u"HKEY_CLASSES_ROOT\\Other"));
}

TEST_F(RegistryValuesTest, DwordsRoundTripAndAFailedQueryLeavesTheResult) {
  const std::uint32_t value = 7;
  ASSERT_TRUE(SetRegistryDword(m_registry, u"System\\ErrorReporting\\DumpSettings", u"DumpEnabled", &value));
  EXPECT_EQ(m_registry.GetDword(u"HKEY_LOCAL_MACHINE\\System\\ErrorReporting\\DumpSettings", u"DumpEnabled"), 7u);
  ASSERT_TRUE(m_registry.SetString(u"HKEY_LOCAL_MACHINE\\System\\Text", u"Name", u"not a number"));

  std::uint32_t result = 0;
  EXPECT_TRUE(QueryRegistryDword(m_registry, u"System\\ErrorReporting\\DumpSettings", u"DumpEnabled", &result));
  EXPECT_EQ(result, 7u);
  const struct {
    const char16_t* key;
    const char16_t* name;
  } missing[] = {{u"System\\ErrorReporting\\DumpSettings", u"DontUpload"},
                 {u"System\\Nowhere", u"DumpEnabled"},
                 {u"System\\Text", u"Name"}};  // a value of the other type
  for (const auto& test : missing) {
    // Set again before each query to a number that no value here holds, so any write to `result`
    // would show.
    result = 0xABCD;
    EXPECT_FALSE(QueryRegistryDword(m_registry, test.key, test.name, &result));
    EXPECT_EQ(result, 0xABCDu);
  }
  // This value exists, so the null result pointer alone makes the call fail.
  EXPECT_FALSE(QueryRegistryDword(m_registry, u"System\\ErrorReporting\\DumpSettings", u"DumpEnabled", nullptr));
  EXPECT_FALSE(SetRegistryDword(m_registry, u"System\\X", u"Y", nullptr));
}

}  // namespace
}  // namespace zorvik
