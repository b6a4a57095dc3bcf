// The tag commands of protocol-1 clients, in text (8-bit, or UTF-16 after 'W'): 'F' appends
// fields to the client's list, '0' subscribes tags and answers one line per tag, "1" alias
// TAB element texts or "0" alias, and '2' queues "name TAB value" lines for the server task.
//
// Contract:
// - The handlers run as the client's one running job; subscriptions are the same entries as
//   those of the binary protocol.
// - '0' answers in groups of at most 100 ms of work and a quarter of [TCP] BufferSize
//   characters; the element texts of one tag may take half of it, beyond that the tag is
//   refused and a TCP client gets 'E' "01" instead of the group's reply.
// - A client below version 2 subscribes a tag's elements under its alias, once: a second
//   request of the alias is refused.
// - '2' writes nothing itself: the server task writes the queued lines (pending_text_write.h).
#pragma once

#include <string>
#include <string_view>

namespace zorvik {

class CClientSocket;
class TcpServiceTable;

void InstallTextTagServices(TcpServiceTable& table);

// One tag of '0': subscribes its elements and writes their texts, TAB between them. 1 when
// accepted; 0 when refused, with `overflow` set when the texts outgrew half of BufferSize.
int SubscribeTagText(CClientSocket& client, std::u16string& elementText, std::u16string_view name,
                     std::u16string_view alias, bool& overflow);

}  // namespace zorvik
