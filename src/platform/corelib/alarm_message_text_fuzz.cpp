// History lines come back from day files and remote readers: any text either splits into a
// record whose merged line splits again into the same fields, or leaves the record untouched.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/corelib/alarm_message_text.h"
#include "testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  std::u16string line(size / 2, u'\0');
  for (std::size_t i = 0; i < line.size(); ++i)
    line[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  zorvik::CAlarmRecord record;
  record.Message = u"untouched";
  if (zorvik::ALSplitAlarmMessage(line, record) == 0) {
    if (record.Message.view() != u"untouched") std::abort();
    return 0;
  }
  std::vector<char16_t> buffer(16384);
  const int length = zorvik::ALMergeAlarmMessage(buffer.data(), record, 16384);
  if (length <= 0 || length > zorvik::kMaxAlarmLineLength) std::abort();
  zorvik::CAlarmRecord again;
  if (zorvik::ALSplitAlarmMessage(std::u16string_view(buffer.data(), static_cast<std::size_t>(length)), again) == 0)
    std::abort();
  // Short enough texts come back whole.
  if (line.size() < 1500 && (again.Message.view() != record.Message.view() || again.Flags.word != record.Flags.word ||
                             again.GetStation() != record.GetStation()))
    std::abort();
  return 0;
}
