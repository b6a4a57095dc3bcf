// The TCP server's and client's traces: resource-string texts written to the run-time log
// while trace category 8 is on.
#pragma once

#include <cstdint>

#include "core/resource_strings.h"
#include "platform/corelib/corelib_log.h"
#include "util/wide_text.h"

namespace zorvik {

// TcpTraceOn below passes this to the log, so both trace functions follow one switch.
inline constexpr int kTcpTraceCategory = 8;
// The priority of the messages the TCP tasks post, and the room of a caught exception's
// description that their guards record.
inline constexpr int kTcpMessagePriority = 999;
// TcpServiceTable::Run hands this to RecordCaughtException together with the guard text.
inline constexpr int kGuardBufferSize = 260;
// What the guard of a server worker's job records.
inline constexpr std::u16string_view kWorkerGuard = u"CMyThreadPool::Do work function exception";

// TcpTrace loads its format text by an id like these. A number must therefore match its resource
// string, and the placeholders in that string decide which arguments a caller has to pass, and in
// what order.
inline constexpr std::uint32_t kTraceInvalidCommand = 124;
inline constexpr std::uint32_t kTraceNoBinaryControl = 447;
inline constexpr std::uint32_t kTraceNotPermitted = 449;
inline constexpr std::uint32_t kTraceConnected = 451;
inline constexpr std::uint32_t kTraceVersionNotSent = 452;
inline constexpr std::uint32_t kTraceSendFailed = 466;
inline constexpr std::uint32_t kTraceNotCompatible = 630;

// The TCP client's.
inline constexpr std::uint32_t kTraceClientMessageSize = 265;
inline constexpr std::uint32_t kTraceClientDisconnected = 398;
inline constexpr std::uint32_t kTraceClientStarted = 478;
inline constexpr std::uint32_t kTraceClientFinished = 479;
inline constexpr std::uint32_t kTraceClientBlocked = 481;
inline constexpr std::uint32_t kTraceClientSendingTag = 480;
inline constexpr std::uint32_t kTraceClientSendingBuffered = 482;
inline constexpr std::uint32_t kTraceClientCannotRead = 483;
inline constexpr std::uint32_t kTraceClientReceiving = 484;
inline constexpr std::uint32_t kTraceClientCannotWrite = 485;
inline constexpr std::uint32_t kTraceClientReceivedWrite = 486;
inline constexpr std::uint32_t kTraceClientUpdated = 487;
inline constexpr std::uint32_t kTraceClientLinkFailed = 491;
inline constexpr std::uint32_t kTraceClientReceived = 492;
inline constexpr std::uint32_t kTraceClientInvalidFrame = 495;
inline constexpr std::uint32_t kTraceClientInvalidGroup = 496;
inline constexpr std::uint32_t kTraceClientWriting = 502;
inline constexpr std::uint32_t kTraceClientWriteError = 503;
inline constexpr std::uint32_t kTraceClientSendingValue = 504;
inline constexpr std::uint32_t kTraceClientSendingTags = 508;
inline constexpr std::uint32_t kTraceClientRegistering = 509;
// The values do not run in order: 488 follows 509 here, and 481 stands before 480 above. Search
// the whole list before adding an id, as two names with one number would write the same text.
inline constexpr std::uint32_t kTraceClientConnected = 488;
inline constexpr std::uint32_t kTraceClientConnecting = 489;
inline constexpr std::uint32_t kTraceClientInvalidCommand = 490;
inline constexpr std::uint32_t kTraceClientFrameError = 493;
inline constexpr std::uint32_t kTraceClientInvalidId = 494;
inline constexpr std::uint32_t kTraceClientInvalidStart = 497;
inline constexpr std::uint32_t kTraceClientInvalidNumber = 498;
inline constexpr std::uint32_t kTraceClientSendError = 499;
inline constexpr std::uint32_t kTraceClientSendFailed = 500;
inline constexpr std::uint32_t kTraceClientConnectError = 505;
inline constexpr std::uint32_t kTraceClientReceiveError = 506;
inline constexpr std::uint32_t kTraceClientNoSocket = 507;
inline constexpr std::uint32_t kTraceClientVersionNotSent = 510;
inline constexpr std::uint32_t kTraceClientNotCompatible = 631;

// The switch is asked at each trace and not kept here, so no caller needs to refresh anything
// after the category is turned on or off.
inline bool TcpTraceOn() { return CVGetLogDebug(kTcpTraceCategory) != 0; }

// Arguments are taken by reference and used only during the call, so temporaries are fine. The
// caller evaluates them before the switch is tested, so a costly argument is paid for even when
// nothing is written.
template <typename... Args>
void TcpTrace(std::uint32_t id, const Args&... args) {
  // The test comes first so that a disabled trace skips the resource lookup and the formatting.
  if (TcpTraceOn()) CVTrace(FormatWide(LoadResourceString(id), args...));
}

// A trace of this system's own (bad input), under the same switch.
template <typename... Args>
void TcpTraceText(std::u16string_view format, const Args&... args) {
  // The format comes from the caller, whose arguments must fit it: the tag commands cast tick
  // counts to long for %ld and sizes to int for %d.
  if (TcpTraceOn()) CVTrace(FormatWide(format, args...));
}

}  // namespace zorvik
