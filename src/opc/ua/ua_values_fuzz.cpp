// The Variants a server sends become VARIANTs for the task, and back for a write: whatever
// decodes must convert without fault, and a converted value must read back as text.
#include <cstdlib>
#include <span>

#include "opc/ua/ua_values.h"
#include "platform/opcua/ua_binary.h"
#include "testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorvik;
  using namespace zorvik::opcua;
  fuzz::SilenceLog();
  UaLimits limits;
  limits.maxArrayLength = 4096;
  limits.maxStringLength = 65536;
  limits.maxByteStringLength = 65536;
  limits.maxNestingDepth = 16;
  Variant value;
  if (UaDecode(std::span<const std::uint8_t>(data, size), value, limits) != kGood) return 0;
  VARIANT converted;
  if (ToVariant(value, converted) == kGood) {
    ValueText(converted);
    Variant back;
    const StatusCode status = FromVariant(converted, value.type, value.isArray ? 1 : -1, back);
    if (status == kGood && back.isArray != (value.isArray && value.dimensions.size() <= 1)) std::abort();
    FromVariant(converted, std::nullopt, -2, back);
  } else if (converted.vt != VT_EMPTY) {
    std::abort();
  }
  VariantClear(&converted);
  const std::u16string hex = HexText(fuzz::Bytes(data, size));
  const auto bytes = BytesOfHex(hex);
  if (!bytes || *bytes != fuzz::Bytes(data, size)) std::abort();
  return 0;
}
