// The byte images of the alarm and event records: the form in which a record leaves the
// process (remote clients receive alarm images) and comes back. Little-endian, every field at
// its fixed offset; one field table serves both directions.
//
// Contract:
// - A text holder's image is 140 bytes: a zero word, 64 characters (the text cut to 63 and
//   terminated, zero-filled behind), two zero words. A longer text is cut in the image only.
// - Unused bytes, the event record's table word and whatever follows the terminator of a text
//   are zero.
// - Decoding needs the whole image: a shorter one decodes to false and leaves the record as it
//   was. A holder's text ends at its first 0 (at most 64 characters); the selection and station
//   keep their terminators whatever the image holds there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/records/alarm_event_records.h"

namespace zorvik {

inline constexpr std::size_t kAlarmRecordImageSize = 1112;
inline constexpr std::size_t kEventRecordImageSize = 1452;

void EncodeAlarmRecordImage(const CAlarmRecord& record, std::span<std::uint8_t, kAlarmRecordImageSize> image);
bool DecodeAlarmRecordImage(std::span<const std::uint8_t> image, CAlarmRecord& record);

void EncodeEventRecordImage(const CEventRecord& record, std::span<std::uint8_t, kEventRecordImageSize> image);
bool DecodeEventRecordImage(std::span<const std::uint8_t> image, CEventRecord& record);

}  // namespace zorvik
