/*
 * Orders two station and address pairs by asking the driver through whichever compare entry it
 * has, inside the host's guard.
 */
#include "drivers/drv_compare_address.h"

#include <string>

#include "drivers/drv_dll.h"
#include "util/wide_text.h"

namespace zorvik {

std::int32_t DrvCompareAddress(CDrvDLL& host, std::u16string_view stationA, std::u16string_view addressA,
                               std::u16string_view stationB, std::u16string_view addressB) {
  const DrvEntryPoints& entries = host.EntryPoints();
  std::int32_t result = 0;
  // The entries take zero-terminated texts, which a view does not promise, so each view is copied
  // into a string that outlives the call.
  const std::u16string sA(stationA), aA(addressA), sB(stationB), aB(addressB);
  host.Guarded(FormatWide(u"%s (%s)", host.GuardText(u"DrvCompareAddress"), aA), [&] {
    if (entries.QDrvCompareAddress != nullptr) {
      result = entries.QDrvCompareAddress(sA.c_str(), aA.c_str(), sB.c_str(), aB.c_str());
    } else if (entries.QDrvCompareAddressA != nullptr) {
      result = entries.QDrvCompareAddressA(Utf16ToCp1252(sA).c_str(), Utf16ToCp1252(aA).c_str(),
                                           Utf16ToCp1252(sB).c_str(), Utf16ToCp1252(aB).c_str());
    }
  });
  return result;
}

}  // namespace zorvik
