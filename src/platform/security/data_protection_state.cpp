/*
 * Answers through a chain of checks that ends with 0 at the first one to fail: application path,
 * protection file, settings, both key texts.
 */
#include "platform/security/data_protection_state.h"

#include <filesystem>
#include <memory>
#include <string>

#include "platform/corelib/corelib.h"
#include "platform/win/file_search.h"
#include "util/data_protection_settings.h"

namespace zorvik {

int DataProtectionGetState() {
  if (APGetAppPath().empty()) return 0;
  std::error_code error;
  // The error_code overload reports a failed lookup as false instead of throwing.
  if (!std::filesystem::is_regular_file(ResolvePathNoCase(APAppPath(kDataProtectionStateFile)), error)) return 0;
  const std::shared_ptr<const DataProtectionSettings> settings = GetDataProtectionSettings();
  return settings && !settings->keyText1.empty() && !settings->keyText2.empty() ? 1 : 0;
}

}  // namespace zorvik
