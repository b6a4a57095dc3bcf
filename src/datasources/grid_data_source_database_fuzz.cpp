// What the database grid source reads from outside: archives, settings streams and settings
// texts from clients, and filters that become gateway criteria. The first byte picks the
// reader; whatever the rest holds, a reader ends with a result (an archive cut short throws
// its own exception).
#include <cstdint>
#include <string>

#include "datasources/grid_data_source_database.h"
#include "testing/fuzz_support.h"
#include "util/archive.h"

namespace {

const char16_t* const kColumns[] = {u"Name", u"Level", u"Count", u"Time", u"Flag"};
const std::int32_t kKinds[] = {zorvik::kGatewayText, zorvik::kGatewayDouble, zorvik::kGatewayInt,
                               zorvik::kGatewayTime, zorvik::kGatewayBool};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = (zorvik::RegisterGatewayModule(), true);
  (void)installed;
  zorvik::fuzz::SilenceLog();
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  ++data;
  --size;
  zorvik::CGridDataSourceDatabase source;
  zorvik::CByteBuffer buffer;
  buffer.Write(data, size);
  buffer.Rewind();
  switch (mode) {
    case 0: {
      zorvik::CArchive archive(buffer, zorvik::CArchive::load);
      try {
        source.Serialize(archive);
      } catch (const zorvik::CArchiveException&) {
      }
      break;
    }
    case 1:
      source.ReadSettings(buffer);
      break;
    case 2: {
      zorvik::CTextTokenizer tokenizer;
      source.ReadSettingsText(zorvik::fuzz::Utf16(data, size), tokenizer);
      break;
    }
    default: {
      zorvik::GatewayCriteriaList criteria;
      const std::u16string filter = zorvik::fuzz::Utf16(data, size);
      zorvik::VnADOGenerateCriterias(filter.c_str(), 5, kColumns, kKinds, &criteria);
      break;
    }
  }
  return 0;
}
