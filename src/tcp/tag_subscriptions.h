// The tag commands of the binary protocol that build a client's subscriptions: 'F' the
// fields that follow every value, '0' add tags (with their values in the reply), '1' remove
// a tag, 'S' a screen of the client opened or closed, 'X' the client asks to disconnect;
// and the write of one typed value on a client's behalf.
//
// Contract:
// - The handlers run as the client's one running job. Readers stop at the first read that
//   the frame cannot satisfy, trace it and keep what was read before.
// - '0' answers in frames of at most a quarter of [TCP] BufferSize, each with its count, and
//   sends nothing more once the client begins closing.
// - Every write for a client names it: the writer identity (task id | slot << 16), its
//   station ("Local" for a local thin-client viewer, else its address) and its kind.
#pragma once

#include <cstdint>

#include "util/byte_buffer.h"
#include "util/file_time.h"
#include "util/tag_address_key.h"

namespace zorvik {

class CClientSocket;
class TcpServiceTable;

void InstallTagSubscriptionServices(TcpServiceTable& table);

std::int32_t WriterIdentity(const CClientSocket& client);
// Reads one typed value from the message and writes it; false when the message ended inside
// it (nothing written). A type above 3 is traced and writes nothing.
bool WriteRemoteTagValue(CClientSocket& client, CByteBuffer& message, const TagAddressKey& key,
                         std::uint16_t quality, FileTime stamp, int force);

}  // namespace zorvik
