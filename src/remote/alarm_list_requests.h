// Command 'A': a client's alarm groups, its text alarm lists (made, paged, acknowledged,
// removed) and its alarm-control lists (made, acknowledged with a comment, history rows
// deleted), and the periodic build of its text alarm lists.
//
// Request: a sub-command letter ("G", "S", "P", "A", "L", "R"; "C" and "S", "A", "L", "D"),
// the list identifier, and for the sub-commands with fields a TAB and the fields, each ended
// by any run of TAB, LF, FF or '|'; a lone CR stands for an empty text. An 8-bit request is
// widened byte by byte (a byte above 0x7F as a negative 8-bit value).
//
// Contract:
// - Unknown sub-commands, identifiers of no list, unknown tags and alarms that are not there
//   do nothing and answer nothing. Numbers that do not read are 0, missing texts empty.
// - Acknowledgements ("A", "L", "CA", "CL") are writes, "CD" is control, both checked with
//   the access policy on the socket's own address; a refusal writes one log line per burst.
// - An acknowledgement writes 0 to the tag's acknowledge field only while the field reads
//   nonzero: a repeated request never writes the field back to unacknowledged.
// - Lists of each kind per connection stop at MaxClientObjects: a request for one more new
//   list is ignored with one log line (until a list is removed).
// - Texts are cut where the list keeps them: the selection pattern at 8 characters, the type
//   filter and the three patterns at 1025, the filter text at 2050.
// - Runs in the client's receive job or periodic job, with the client's second lock held
//   for the lists.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "remote/client_alarm_list.h"
#include "tcp/tcp_services.h"

namespace zorvik {

class CClientSocket;

// `wide`: UTF-16LE text; else 8-bit. The text ends at `text`'s end or its first terminator.
void ProcessAlarmCommand(CClientSocket& client, std::span<const std::uint8_t> text, bool wide,
                         const AlarmListSettings& settings);
// "G": the group list, and the client's alarm flag set.
void SendAlarmGroups(CClientSocket& client);
// The periodic check of the client's text alarm lists (once its alarm flag is set).
void CheckAllAlarmLists(CClientSocket& client);

// 'A' and the periodic checks of both kinds of list in the table (alarm_list_checks.h).
void InstallAlarmListServices(TcpServiceTable& table);

}  // namespace zorvik
