// The secret values of the Data Protection format: the key texts, the configuration-script
// password and the constants of the key derivation. Protected files can be exchanged only
// between programs configured with the same values, so a site sets those its files were
// made with; the core settings reader fills them at start-up. None of them is ever logged.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace zorvik {

struct DataProtectionSettings {
  std::u16string keyText1;              // 13 printable ASCII characters
  std::u16string keyText2;              // 15 printable ASCII characters
  std::u16string configScriptPassword;  // 11 printable ASCII characters
  // Key derivation: the salt is saltBase with nine characters overwritten, step i taking
  // saltSourceEven (even i) or saltSourceOdd (odd i) at sourcePositions[i] into
  // saltPositions[i]; the digest input is digestPrefix + text + salt.
  std::u16string saltBase;
  std::u16string saltSourceEven;
  std::u16string saltSourceOdd;
  std::u16string digestPrefix;
  std::array<std::uint16_t, 9> saltPositions{};
  std::array<std::uint16_t, 9> sourcePositions{};
};

DataProtectionSettings DefaultDataProtectionSettings();

// Thread-safe. Readers keep the snapshot they got while a new one is installed.
void SetDataProtectionSettings(const DataProtectionSettings& settings);
std::shared_ptr<const DataProtectionSettings> GetDataProtectionSettings();

}  // namespace zorvik
