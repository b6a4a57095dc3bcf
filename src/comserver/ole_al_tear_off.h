// IOleAL, the alarm family: each method converts its inputs, calls the core-library export of
// its name and hands out the results. It keeps no state between calls.
//
// Contract (beyond the calling convention of ole_call.h):
// - A null record, array or out-pointer gives E_POINTER and calls nothing. Record blocks are
//   handed out zeroed, filled only when the export found something.
// - Group numbers, alarm positions, OPC event positions and history handles are checked by
//   the core library: one it did not hand out, or whose entry has gone, gives found 0 or no
//   effect.
// - ALPutGroup, ALPutAlarmItem, ALPutAtOPCAlarmEvent and ALSetAlrItemMessage change live
//   records only through core-library calls that hold the record's lock.
// - Text sizes below 0 count as 0; a packed alarm's block has room for the longest line.
// - ALAckAlarms acknowledges through the core library; its result is what that answers.
#pragma once

#include <memory>

#include "comserver/core_api_object.h"

namespace zorvik {

std::unique_ptr<CCoreApiObject::TearOff> MakeOleALTearOff(CCoreApiObject& owner);

}  // namespace zorvik
