// The core library's list of OPC alarms and events that automation clients put and read.
//
// Contract:
// - ALAddOPCAlarmEvent copies the record with its texts; the list owns its copies and frees
//   them when an entry goes. The caller keeps (and frees) its own record.
// - A position is a token the list handed out (ALAddOPCAlarmEvent, ALGetHeadPosition...,
//   ALGetNext...): a number never handed out twice while the process runs. A position the list
//   did not hand out, or whose entry has gone, finds nothing. 0 is no position.
// - Entries keep the order of their adds; the head is the oldest.
// - A record is read or written only inside the caller's function, run under the list's lock,
//   so no thread ever sees half a record. The function must not call back into the list.
// - The list is bounded (kMaxOpcAlarmEvents): an add beyond it is refused (0), counted, and the
//   first refusal of a burst (until an add gets in again) writes one log line.
// - Thread-safe.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/corelib/opc_alarm_events.h"

namespace zorvik {

inline constexpr int kMaxOpcAlarmEvents = 10000;

using OpcAlarmEventReader = std::function<void(const OpcAlarmEventRecord&)>;
using OpcAlarmEventWriter = std::function<void(OpcAlarmEventRecord&)>;

// The new entry's position; 0 when the list is full.
int ALAddOPCAlarmEvent(const OpcAlarmEventRecord& event);
// Nonzero when an entry went.
int ALRemoveOPCAlarmEvent(int position);
// Empties the list; the number of entries removed.
int ALClearOPCAlarmEventList();
int ALGetCountOPCAlarmEvent();
// The oldest entry's position; 0 for an empty list.
int ALGetHeadPositionOPCAlarmEvent();
// Nonzero when `position` names an entry, which `read` then sees.
int ALGetAtOPCAlarmEvent(int position, const OpcAlarmEventReader& read);
// As ALGetAtOPCAlarmEvent; `position` then moves on to the next entry (0 after the last). A
// position that names nothing stays as it is.
int ALGetNextOPCAlarmEvent(int& position, const OpcAlarmEventReader& read);
// Nonzero when `position` names an entry, which `write` then changes in place.
int ALPutAtOPCAlarmEvent(int position, const OpcAlarmEventWriter& write);
// Adds refused since the process started.
std::uint64_t ALGetDroppedOPCAlarmEvents();

// A deep copy: the destination's texts are freed, the source's copied as new[] arrays.
void CopyOpcAlarmEvent(OpcAlarmEventRecord& destination, const OpcAlarmEventRecord& source);

}  // namespace zorvik
