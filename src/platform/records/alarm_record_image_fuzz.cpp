// Record images come back from outside the process: any bytes decode to a record whose fixed
// texts keep their terminators and whose image encodes again within its size.
#include <cstdlib>
#include <vector>

#include "platform/records/alarm_record_image.h"
#include "testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  const std::span<const std::uint8_t> image(data, size);
  zorvik::CAlarmRecord alarm;
  if (zorvik::DecodeAlarmRecordImage(image, alarm) != (size >= zorvik::kAlarmRecordImageSize)) std::abort();
  if (alarm.Selection[7] != u'\0' || alarm.Station[15] != u'\0' || alarm.Station[16] != u'\0') std::abort();
  std::vector<std::uint8_t> again(zorvik::kAlarmRecordImageSize);
  zorvik::EncodeAlarmRecordImage(alarm, std::span<std::uint8_t, zorvik::kAlarmRecordImageSize>(again));
  // Read back, the fields agree; a text of 64 characters without terminator is cut to 63.
  zorvik::CAlarmRecord reread;
  if (!zorvik::DecodeAlarmRecordImage(again, reread)) std::abort();
  if (reread.Message.view() != alarm.Message.view().substr(0, 63) || reread.Flags.word != alarm.Flags.word ||
      reread.GetStation() != alarm.GetStation())
    std::abort();

  zorvik::CEventRecord event;
  if (zorvik::DecodeEventRecordImage(image, event) != (size >= zorvik::kEventRecordImageSize)) std::abort();
  std::vector<std::uint8_t> eventImage(zorvik::kEventRecordImageSize);
  zorvik::EncodeEventRecordImage(event, std::span<std::uint8_t, zorvik::kEventRecordImageSize>(eventImage));
  return 0;
}
