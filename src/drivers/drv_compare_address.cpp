#include "drivers/drv_compare_address.h"

#include "drivers/drv_dll.h"

namespace zorvik {

std::int32_t DrvCompareAddress(CDrvDLL& host, std::u16string_view stationA, std::u16string_view addressA,
                               std::u16string_view stationB, std::u16string_view addressB) {
  return host.DrvCompareAddress(stationA, addressA, stationB, addressB);
}

}  // namespace zorvik
