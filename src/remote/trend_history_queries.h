// The stateless trend history requests of remote clients: 'T' (a tag's history samples over a
// time span, binary for protocol 2 and later, text for protocol 1) and '6' (the trend group
// and history format of each named tag).
//
// Contract:
// - A request that the core library cannot answer (TRGetSamples2 returns 0) gets no reply, as
//   does a cut request; both leave a trace.
// - A history file named by the client is taken from the project folder when relative, in
//   both forms, and must lie inside the project folder: else no reply and a log line.
// - The samples asked for are capped so the reply fits half of [TCP] BufferSize; the reply's
//   count says how many came, the maximum echoes the request.
// - The server bias is UTC minus local time, in minutes, at the injectable clock's now.
// - Counts from frames are checked against the bytes left before any loop. Not locked: each
//   request is its client's running command.
#pragma once

#include <cstdint>
#include <string_view>

namespace zorvik {

class CByteBuffer;
class RemoteDataConnection;

std::int32_t ServerTimeZoneBias();

// 'T', binary: the frame from its command byte on.
void ProcessTrend(RemoteDataConnection& client, CByteBuffer& frame);
// 'T', text: the payload after the command byte, starting with 'G', already wide.
void ProcessTrendText(RemoteDataConnection& client, std::u16string_view text);
// '6': the frame from its command byte on.
void ProcessTrendGroupFormat(RemoteDataConnection& client, CByteBuffer& frame);

}  // namespace zorvik
