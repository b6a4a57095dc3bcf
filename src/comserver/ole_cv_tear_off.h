// IOleCV, the general family: each method converts its inputs, calls the core-library export
// of its name once (the block methods once per tag) and hands out the results. It keeps no
// state between calls.
//
// Contract (beyond the calling convention of ole_call.h):
// - A null tag reference, array or out-pointer gives E_POINTER and calls nothing; a block
//   method with a count below 1 does nothing and answers S_OK.
// - Lookups of a tag the core library does not know hand out their prepared outputs: empty
//   texts of (capacity + 1) characters, zeroed records, a display unit reset to the empty one.
// - CVGetSMTPPassFromSmtpServer never hands out the mail password: the text is always empty.
// - Messages whose lParam may carry an address (CVExeSendMessage, CVExePostMessage,
//   CVExePostMessageAllExe, CVGenerateMessage) pass only the ids of the table that the remote
//   calls share (message_parameters); any other id gives result 0 and a log line.
// - The reserved slots call nothing and give their fixed answers; six of them E_NOTIMPL.
#pragma once

#include <memory>

#include "comserver/core_api_object.h"

namespace zorvik {

std::unique_ptr<CCoreApiObject::TearOff> MakeOleCVTearOff(CCoreApiObject& owner);

}  // namespace zorvik
