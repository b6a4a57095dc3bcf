// The forms in which the core library hands an alarm item or an event to a remote client's
// alarm-control list: the event as one text, and the binary records of both.
//
// Binary alarm record (ALMergeAlarmMessage2), little-endian, field after field:
//   u16 tag, i16 index, u16 member, u16 field, u16 extra   the tag's key
//   u32 flags                                              the packed flag word
//   u16 group
//   f64 value
//   u64 activation time, u64 acknowledgement time, u64 return-to-normal time (FILETIME, UTC)
//   text selection, text message, text user, text comment, text user text, text station
//   f64 previous value
//   i32 bias                                               minutes
//   text key text, text text 6, text custom fields
//   u32 source definition
//   i32 source kind
// Binary event record (EVEventToString2):
//   u16 event type, u16 second word
//   u64 event time (FILETIME, UTC)
//   i32 header word
//   ten texts: tag name, user, text 3, message, value, previous value, station, comment,
//   text 9, custom fields
// A text is in the archive form (CByteBuffer::WriteString): UTF-16 in wide mode, else 8-bit.
//
// Contract:
// - Texts go out whole; a record's bytes depend only on the record and the mode.
// - EVEventToString is the event's history line (EventHistoryLine): its texts escaped, so its
//   only TABs are those between the fields.
// - Pure functions: thread-safe.
#pragma once

#include <string>

#include "platform/records/alarm_event_records.h"
#include "util/byte_buffer.h"

namespace zorvik {

// Appends the record at the buffer's cursor; nonzero unless the buffer could not grow.
int ALMergeAlarmMessage2(CByteBuffer& buffer, const CAlarmRecord& record, bool wide);
int EVEventToString2(const CEventRecord& record, CByteBuffer& buffer, bool wide);

// The event as one text, at most size - 1 characters and a terminator; its length.
int EVEventToString(const CEventRecord& record, char16_t* text, int size);

}  // namespace zorvik
