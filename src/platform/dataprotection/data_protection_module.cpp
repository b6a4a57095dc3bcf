/*
 * Deciphers and enciphers texts with a cipher built anew for each call, and offers DPIsEnabled and
 * DPUnprotect as entries of a built-in module. DPUnprotect hands the text back when it cannot be
 * deciphered, while DataProtectionUnprotect tells its caller so with nullopt.
 */
#include "platform/dataprotection/data_protection_module.h"

#include <stdexcept>

#include "platform/corelib/corelib_settings.h"
#include "platform/win/module_loader.h"
#include "util/data_protection_cipher.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// Both deciphering functions call this inside their try block, because a refused key shows up as
// std::invalid_argument.
CDataProtectionCipher SiteCipher() {
  return CDataProtectionCipher(CDataProtectionCipher::GetKeyText1(2), false);
}

int DPIsEnabled() { return APCorvaneGetInt(u"DataProtection", u"UnprotectSettings", 0) != 0 ? 1 : 0; }

const char16_t* DPUnprotect(const char16_t* text, char16_t* buffer, int size) {
  if (text == nullptr || buffer == nullptr || size < 1) return nullptr;
  std::u16string plain;
  try {
    plain = SiteCipher().DecryptHexText(text);
  } catch (const std::invalid_argument&) {
    plain = text;  // a configured key the cipher refuses deciphers nothing
  }
  CopyToBuffer(plain, buffer, size);
  return buffer;
}

// Naming the function type makes the compiler reject an entry whose signature differs from the
// alias that callers cast the pointer back to.
template <typename Function>
void* Entry(Function* function) {
  return reinterpret_cast<void*>(function);
}

}  // namespace

void RegisterDataProtectionModule() {
  RegisterBuiltinModule(kDataProtectionModule,
                        {{"DPIsEnabled", Entry<DPIsEnabledFn>(&DPIsEnabled)},
                         {"DPUnprotect", Entry<DPUnprotectFn>(&DPUnprotect)}});
}

std::optional<std::u16string> DataProtectionUnprotect(std::u16string_view text) {
  std::u16string plain;
  try {
    if (SiteCipher().TryDecryptHexText(text, plain) < 0) return std::nullopt;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  return plain;
}

std::u16string DataProtectionProtect(std::u16string_view text) { return SiteCipher().EncryptTextToHex(text); }

}  // namespace zorvik
