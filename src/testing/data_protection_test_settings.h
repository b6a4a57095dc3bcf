// Data Protection settings of the tests' own, installed for one test and then replaced by
// the defaults again.
#pragma once

#include "util/data_protection_settings.h"

namespace zorvik::test {

class ScopedTestDataProtectionSettings {
 public:
  ScopedTestDataProtectionSettings() {
    DataProtectionSettings settings;
    settings.keyText1 = u"TestKeyOne-13";
    settings.keyText2 = u"TestKeyTwo-15ch";
    settings.configScriptPassword = u"#TestScript";
    settings.saltBase = u"abcdefghij";
    settings.saltSourceEven = u"0123";
    settings.saltSourceOdd = u"WXYZ";
    settings.digestPrefix = u"PFX:";
    // The last two steps lie beyond their texts and are skipped.
    settings.saltPositions = {0, 1, 2, 3, 4, 5, 6, 7, 99};
    settings.sourcePositions = {0, 0, 1, 1, 2, 2, 3, 99, 0};
    SetDataProtectionSettings(settings);
  }
  ~ScopedTestDataProtectionSettings() { SetDataProtectionSettings(DefaultDataProtectionSettings()); }
  ScopedTestDataProtectionSettings(const ScopedTestDataProtectionSettings&) = delete;
  ScopedTestDataProtectionSettings& operator=(const ScopedTestDataProtectionSettings&) = delete;
};

}  // namespace zorvik::test
